// ravlin_consumer_perf: a consumer on the public C interface, the
// counterpart of Kafka's ConsumerPerformance for scripts/bench-consumer.sh.
// It reads --records records from the beginning of a topic and prints one line:
//   records=N bytes=B seconds=S records_per_s=R mb_per_s=M cpu_us_per_record=C
//   first_record_s=F threads: NAME=SECONDS ...
// where CPU is this process's user plus system time, the seconds run from
// the first start (or the subscription) to the last record, F to the first
// one (the join and the first fetch), and the threads' list each thread's
// CPU seconds up to the last record. With --group G
// it is a member of consumer group G (a fresh one reads from the earliest
// offset and commits automatically, as ConsumerPerformance does) taking the
// group's queue in batches; without, the simple consumer reads partitions 0
// to --partitions - 1, each forwarded to one queue, taken in batches.
//
//   ravlin_consumer_perf --bootstrap HOST:PORT --topic T --records N
//                        [--group G | --partitions P] [--set name=value ...]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "perf_threads.h"
#include "ravlin.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: ravlin_consumer_perf --bootstrap HOST:PORT --topic T --records N [--group G | "
               "--partitions P] [--set name=value]...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  std::string bootstrap, topic, group;
  long records = 0;
  int partitions = 1;
  std::vector<std::pair<std::string, std::string>> props;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--bootstrap") {
      bootstrap = v;
    } else if (a == "--topic") {
      topic = v;
    } else if (a == "--records") {
      records = std::atol(v.c_str());
    } else if (a == "--group") {
      group = v;
    } else if (a == "--partitions") {
      partitions = std::atoi(v.c_str());
    } else if (a == "--set") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) Usage();
      props.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      Usage();
    }
  }
  if (bootstrap.empty() || topic.empty() || records <= 0 || partitions <= 0) Usage();
  char errstr[512];
  ravlin_conf_t *conf = ravlin_conf_new();
  if (ravlin_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr) != RAVLIN_CONF_OK) {
    std::fprintf(stderr, "%s\n", errstr);
    return 1;
  }
  if (!group.empty()) {
    props.insert(props.begin(), {{"group.id", group}, {"auto.offset.reset", "earliest"}});
  }
  for (const auto &[k, v] : props)
    if (ravlin_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RAVLIN_CONF_OK) {
      std::fprintf(stderr, "%s: %s\n", k.c_str(), errstr);
      return 1;
    }
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    std::fprintf(stderr, "ravlin_new: %s\n", errstr);
    return 1;
  }
  ravlin_topic_t *rkt = nullptr;
  ravlin_queue_t *q;
  auto t0 = std::chrono::steady_clock::now();
  if (!group.empty()) {
    ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(topics, topic.c_str(), RAVLIN_PARTITION_UA);
    ravlin_resp_err_t err = ravlin_subscribe(rk, topics);
    ravlin_topic_partition_list_destroy(topics);
    if (err) {
      std::fprintf(stderr, "subscribe: %s\n", ravlin_err2str(err));
      return 1;
    }
    q = ravlin_queue_get_consumer(rk);
  } else {
    rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
    q = ravlin_queue_new(rk);
    for (int p = 0; p < partitions; p++)
      if (ravlin_consume_start_queue(rkt, p, RAVLIN_OFFSET_BEGINNING, q) == -1) {
        std::fprintf(stderr, "start %d: %s\n", p, ravlin_err2str(ravlin_last_error()));
        return 1;
      }
  }
  long got = 0, bytes = 0, errors = 0;
  std::vector<ravlin_message_t *> batch(10000);
  auto last = t0;
  auto first = t0;
  while (got < records) {
    ssize_t n = ravlin_consume_batch_queue(q, 1000, batch.data(), batch.size());
    for (ssize_t i = 0; i < n; i++) {
      ravlin_message_t *m = batch[static_cast<size_t>(i)];
      if (m->err) {
        if (m->err != RAVLIN_RESP_ERR__PARTITION_EOF && errors++ < 5)
          std::fprintf(stderr, "consumer error: %s\n", ravlin_err2str(m->err));
      } else {
        got++;
        bytes += static_cast<long>(m->len + m->key_len);
      }
      ravlin_message_destroy(m);
    }
    if (n > 0) {
      last = std::chrono::steady_clock::now();
      if (first == t0) first = last;
    }
    if (std::chrono::steady_clock::now() - last > std::chrono::seconds(30)) {
      std::fprintf(stderr, "no records for 30 s after %ld\n", got);
      break;
    }
  }
  double secs = std::chrono::duration<double>(last - t0).count();
  double cpu = CpuSeconds();
  std::string threads = perf_threads::Format(perf_threads::Read());
  std::printf("records=%ld bytes=%ld seconds=%.3f records_per_s=%.0f mb_per_s=%.2f cpu_us_per_record=%.3f "
              "first_record_s=%.3f threads:%s\n",
              got, bytes, secs, got / secs, bytes / secs / 1048576.0,
              got ? cpu * 1e6 / static_cast<double>(got) : 0.0,
              std::chrono::duration<double>(first - t0).count(), threads.c_str());
  if (rkt) {
    for (int p = 0; p < partitions; p++) ravlin_consume_stop(rkt, p);
    ravlin_queue_destroy(q);
    ravlin_topic_destroy(rkt);
  } else {
    ravlin_queue_destroy(q);
    ravlin_consumer_close(rk);
  }
  ravlin_destroy(rk);
  return got == records ? 0 : 1;
}

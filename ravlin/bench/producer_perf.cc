// ravlin_producer_perf: an unthrottled producer on the public C interface,
// the counterpart of Kafka's ProducerPerformance for scripts/bench-producer.sh.
// It sends --records values of --size bytes (random upper-case letters, as
// the Java tool sends) with null keys, waits for every delivery report, and
// prints one line:
//   records=N errors=E seconds=S records_per_s=R mb_per_s=M cpu_us_per_record=C
//   produce_ns_per_record=P queue_full=Q threads: NAME=SECONDS ...
// where CPU is this process's user plus system time, P the calling thread's
// own CPU time inside the produce calls per record (its polls, and with them
// the delivery reports, left out), Q the calls refused with a full queue
// (each followed by a poll of 1 ms), and the threads' list each thread's CPU
// seconds up to the last report. With
// --transaction-duration-ms (and --set transactional.id=...) the records go
// in transactions, each committed once it has been open that long, as the
// Java tool's --transaction-duration-ms does; transactions=T is added.
//
//   ravlin_producer_perf --bootstrap HOST:PORT --topic T --records N --size B
//                        [--set name=value ...] [--transaction-duration-ms MS]
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "perf_threads.h"
#include "ravlin.h"

namespace {

std::atomic<long> g_delivered{0};
std::atomic<long> g_errors{0};

void OnDelivery(ravlin_t *, const ravlin_message_t *m, void *) {
  if (m->err) {
    if (g_errors.fetch_add(1) < 5) std::fprintf(stderr, "delivery failed: %s\n", ravlin_err2str(m->err));
  }
  g_delivered.fetch_add(1, std::memory_order_relaxed);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* This thread's CPU time in nanoseconds. */
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: ravlin_producer_perf --bootstrap HOST:PORT --topic T --records N --size B [--set name=value]...\n"
               "                            [--transaction-duration-ms MS]\n");
  std::exit(2);
}

/* Ends a failed transactional call: prints its error and leaves. */
void Check(const char *what, ravlin_error_t *error) {
  if (!error) return;
  std::fprintf(stderr, "%s: %s\n", what, ravlin_error_string(error));
  ravlin_error_destroy(error);
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  std::string bootstrap, topic;
  long records = 0;
  size_t size = 0;
  long txn_ms = 0;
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
    } else if (a == "--size") {
      size = static_cast<size_t>(std::atol(v.c_str()));
    } else if (a == "--transaction-duration-ms") {
      txn_ms = std::atol(v.c_str());
      if (txn_ms <= 0) Usage();
    } else if (a == "--set") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) Usage();
      props.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      Usage();
    }
  }
  if (bootstrap.empty() || topic.empty() || records <= 0 || size == 0) Usage();

  char errstr[512];
  ravlin_conf_t *conf = ravlin_conf_new();
  props.insert(props.begin(), {"bootstrap.servers", bootstrap});
  for (const auto &[k, v] : props) {
    if (ravlin_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RAVLIN_CONF_OK) {
      std::fprintf(stderr, "%s: %s\n", k.c_str(), errstr);
      return 2;
    }
  }
  ravlin_conf_set_dr_msg_cb(conf, OnDelivery);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    std::fprintf(stderr, "ravlin_new: %s\n", errstr);
    return 1;
  }
  ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);

  // Random upper-case letters, like ProducerPerformance's payload.
  std::mt19937 rng(42);
  std::string payload(size, 'A');
  for (char &c : payload) c = static_cast<char>('A' + rng() % 26);

  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  long transactions = 0;
  bool in_txn = false;
  auto txn_start = t0;
  if (txn_ms) Check("init_transactions", ravlin_init_transactions(rk, 60000));
  // The produce calls are timed on this thread's CPU clock in runs that end
  // before each poll, so what the polls serve is not counted.
  int64_t produce_ns = 0;
  long queue_full = 0;
  int64_t run_start = ThreadCpuNs();
  for (long i = 0; i < records;) {
    if (txn_ms && !in_txn) {
      Check("begin_transaction", ravlin_begin_transaction(rk));
      in_txn = true;
      txn_start = std::chrono::steady_clock::now();
    }
    if (ravlin_produce(rkt, RAVLIN_PARTITION_UA, RAVLIN_MSG_F_COPY, payload.data(), payload.size(), nullptr, 0,
                       nullptr) == 0) {
      i++;
      if (txn_ms && (i == records || std::chrono::steady_clock::now() - txn_start >= std::chrono::milliseconds(txn_ms))) {
        produce_ns += ThreadCpuNs() - run_start;
        Check("commit_transaction", ravlin_commit_transaction(rk, 60000));
        run_start = ThreadCpuNs();
        in_txn = false;
        transactions++;
      }
      if ((i & 1023) == 0) {
        produce_ns += ThreadCpuNs() - run_start;
        ravlin_poll(rk, 0);
        run_start = ThreadCpuNs();
      }
      continue;
    }
    if (ravlin_last_error() != RAVLIN_RESP_ERR__QUEUE_FULL) {
      std::fprintf(stderr, "produce: %s\n", ravlin_err2str(ravlin_last_error()));
      return 1;
    }
    queue_full++;
    produce_ns += ThreadCpuNs() - run_start;
    ravlin_poll(rk, 1); /* queue full: serve reports and try again */
    run_start = ThreadCpuNs();
  }
  produce_ns += ThreadCpuNs() - run_start;
  while (ravlin_flush(rk, 1000) == RAVLIN_RESP_ERR__TIMED_OUT) {
  }
  while (g_delivered.load() < records) ravlin_poll(rk, 10);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  std::string threads = perf_threads::Format(perf_threads::Read());
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);

  std::printf("records=%ld errors=%ld seconds=%.2f records_per_s=%.0f mb_per_s=%.2f cpu_us_per_record=%.3f", records,
              g_errors.load(), secs, static_cast<double>(records) / secs,
              static_cast<double>(records) * static_cast<double>(size) / secs / (1024.0 * 1024.0),
              cpu * 1e6 / static_cast<double>(records));
  if (txn_ms) std::printf(" transactions=%ld", transactions);
  std::printf(" produce_ns_per_record=%.0f queue_full=%ld threads:%s\n",
              static_cast<double>(produce_ns) / static_cast<double>(records), queue_full, threads.c_str());
  return g_errors.load() ? 1 : 0;
}

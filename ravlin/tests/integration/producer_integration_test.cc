// Producing to real Apache Kafka 4.3.1 brokers, read back with Kafka's own
// consumer and log dump tool: every codec, the delivery-report paths,
// acks=0, missing topics and size limits, flush and purge, broker restarts
// with and without idempotence, a leader moved to a second broker, and
// produce errors injected through the Produce-response test hook.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_conf.h"
#include "eos/ravlin_idempotence.h"
#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "msgset_test_util.h"
#include "msg/ravlin_msg.h"
#include "ravlin_test_util.h"
#include "ravlin_wire_util.h"
#include "test/peers/peers.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

using ravlin_test::Hex;
using ravlin_test::KafkaInstance;
using ravlin_test::Classpath;
using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::JavaUntil;
using ravlin_test::UniqueTopic;
using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {


std::string Unhex(const std::string &h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

/* One record as Kafka's consumer saw it. */
struct Rec {
  int32_t partition;
  int64_t offset, timestamp;
  std::string tstype, key, value, headers; /* "-" null; key/value hex after "k"/"v" */
};

std::vector<Rec> ConsumeOnce(const std::string &bootstrap, const std::string &topic, size_t count, int timeout_ms) {
  char path[] = "/tmp/ravlin-consume-XXXXXX";
  int fd = mkstemp(path);
  std::string cmd = "consume " + bootstrap + " " + topic + " " + std::to_string(count) + " " + std::to_string(timeout_ms) + "\n";
  EXPECT_EQ(write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  close(fd);
  std::istringstream out(Java(std::string("KafkaWire ") + path));
  unlink(path);
  std::vector<Rec> recs;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("rec ", 0) != 0) continue;
    std::istringstream l(line.substr(4));
    Rec r;
    l >> r.partition >> r.offset >> r.timestamp >> r.tstype >> r.key >> r.value >> r.headers;
    recs.push_back(r);
  }
  return recs;
}

/* Kafka's consumer reads the topic from the beginning by assignment, so a
 * read can be repeated. On a loaded machine its JVM can come back with
 * nothing at all (a metadata time-out before the first poll): an empty read
 * is tried once more before it counts. */
std::vector<Rec> Consume(const std::string &bootstrap, const std::string &topic, size_t count, int timeout_ms = 60000) {
  std::vector<Rec> recs = ConsumeOnce(bootstrap, topic, count, timeout_ms);
  if (recs.empty() && count > 0) recs = ConsumeOnce(bootstrap, topic, count, timeout_ms);
  return recs;
}

/* The batch lines of Kafka's log dump of one partition. */
std::vector<std::string> DumpBatches(const std::string &state, const std::string &topic, int partition,
                                     const std::string &node_dir = "") {
  std::string dir = state + node_dir + "/kraft/" + topic + "-" + std::to_string(partition);
  std::vector<std::string> lines;
  std::string raw;
  /* The dump tool is a JVM of its own; on a loaded machine one run can come back
   * without output, so an empty dump is tried again before it counts. */
  for (int attempt = 0; attempt < 3 && lines.empty(); attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    int st = 0;
    raw = Java("org.apache.kafka.tools.DumpLogSegments --files " + dir + "/00000000000000000000.log", &st);
    std::istringstream out(raw);
    for (std::string line; std::getline(out, line);)
      if (line.rfind("baseOffset:", 0) == 0) lines.push_back(line);
    if (lines.empty())
      std::fprintf(stderr, "DumpLogSegments of %s (attempt %d, status %d) printed no batch:\n%.2000s\n", dir.c_str(),
                   attempt + 1, st, raw.c_str());
  }
  return lines;
}

std::string Field(const std::string &line, const std::string &name) {
  size_t at = line.find(name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

/* A delivery report as the application saw it. */
struct Report {
  ravlin_resp_err_t err;
  int32_t partition;
  int64_t offset;
  ravlin_msg_status_t status;
};

/* A producer with a delivery-report callback that records one report per
 * message opaque (an index), and counts duplicates. */
struct Producer {
  ravlin_t *rk = nullptr;
  std::mutex lock;
  std::map<intptr_t, Report> reports;
  std::vector<intptr_t> order;
  int duplicates = 0;
  int yield_every = 0; /* ravlin_yield after so many reports of one poll */
  int since_poll = 0;

  Producer(const std::string &bootstrap, std::initializer_list<std::pair<const char *, const char *>> props,
           const std::function<void(ravlin_conf_t *)> &hook = nullptr) {
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()}});
    char errstr[256];
    for (const auto &[k, v] : props) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << k;
    if (hook) hook(conf);
    ravlin_conf_set_opaque(conf, this);
    ravlin_conf_set_dr_msg_cb(conf, [](ravlin_t *rk, const ravlin_message_t *m, void *opaque) {
      auto *p = static_cast<Producer *>(opaque);
      std::lock_guard lk(p->lock);
      intptr_t id = reinterpret_cast<intptr_t>(m->_private);
      if (p->reports.count(id)) p->duplicates++;
      p->reports[id] = Report{m->err, m->partition, m->offset, ravlin_message_status(m)};
      p->order.push_back(id);
      if (p->yield_every && ++p->since_poll == p->yield_every) ravlin_yield(rk);
    });
    rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
  }
  ~Producer() {
    if (rk) ravlin_destroy(rk);
  }
  size_t Reported() {
    std::lock_guard lk(lock);
    return reports.size();
  }
  /* Polls until n messages were reported or the time is up. */
  bool WaitReports(size_t n, int timeout_ms) {
    return WaitUntil(
        [&] {
          since_poll = 0;
          ravlin_poll(rk, 50);
          return Reported() >= n;
        },
        timeout_ms);
  }
};

using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;

ravlin_resp_err_t Produce(ravlin_t *rk, const std::string &topic, int32_t partition, intptr_t id,
                          const std::optional<std::string> &key, const std::optional<std::string> &value,
                          int64_t ts = 0, const Headers &headers = {}, int flags = RAVLIN_MSG_F_COPY) {
  ravlin_headers_t *hdrs = nullptr;
  if (!headers.empty()) {
    hdrs = ravlin_headers_new(headers.size());
    for (const auto &[n, v] : headers)
      ravlin_header_add(hdrs, n.c_str(), -1, v ? v->data() : nullptr, v ? static_cast<ssize_t>(v->size()) : -1);
  }
  ravlin_resp_err_t err = ravlin_producev(
      rk, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, partition, RAVLIN_VTYPE_MSGFLAGS, flags,
      RAVLIN_VTYPE_VALUE, value ? value->data() : nullptr, value ? value->size() : static_cast<size_t>(0),
      RAVLIN_VTYPE_KEY, key ? key->data() : nullptr, key ? key->size() : static_cast<size_t>(0),
      RAVLIN_VTYPE_TIMESTAMP, ts, RAVLIN_VTYPE_HEADERS, hdrs, RAVLIN_VTYPE_OPAQUE, reinterpret_cast<void *>(id),
      RAVLIN_VTYPE_END);
  if (err && hdrs) ravlin_headers_destroy(hdrs);
  return err;
}

std::string KeyField(const std::optional<std::string> &k) { return k ? "k" + Hex(*k) : "-"; }
std::string ValueField(const std::optional<std::string> &v) { return v ? "v" + Hex(*v) : "-"; }
std::string HeaderField(const Headers &h) {
  std::string s;
  for (const auto &[n, v] : h) s += (s.empty() ? "" : ",") + n + ":" + (v ? Hex(*v) : "-");
  return s.empty() ? "-" : s;
}

/* Delivery reports seen as events. */
struct DrSeen {
  std::mutex lock;
  std::vector<intptr_t> ids;
  int errors = 0;
  int count_mismatch = 0;
};

void TakeDr(ravlin_event_t *ev, DrSeen *s) {
  if (ravlin_event_type(ev) != RAVLIN_EVENT_DR) return;
  size_t cnt = ravlin_event_message_count(ev), got = 0;
  std::lock_guard lk(s->lock);
  while (const ravlin_message_t *m = ravlin_event_message_next(ev)) {
    if (m->err) s->errors++;
    s->ids.push_back(reinterpret_cast<intptr_t>(m->_private));
    got++;
  }
  if (got != cnt) s->count_mismatch++;
}

#define SHARED(var)                         \
  std::string var;                          \
  RAVLIN_SHARED_KAFKA_OR_SKIP(var);         \
  if (Classpath().empty()) GTEST_SKIP() << "no Kafka classpath"

}  // namespace

/* Every codec: keys null, empty and binary, null values, explicit
 * timestamps, headers with null values and repeated names; Kafka's consumer
 * reads the same in partition order at the reported offsets, and the log
 * dump shows each batch's codec and a valid CRC. */
TEST(ProduceShared, EveryCodecReadBackByKafka) {
  SHARED(bootstrap);
  const char *state = std::getenv("OSTREL_KAFKA_STATE");
  struct Msg {
    std::optional<std::string> key, value;
    int64_t ts;
    Headers headers;
  };
  std::vector<Msg> msgs;
  for (int i = 0; i < 60; i++) {
    std::optional<std::string> key = i % 4 == 0   ? std::nullopt
                                     : i % 4 == 1 ? std::optional<std::string>("")
                                     : i % 4 == 2 ? std::optional<std::string>(std::string("\x00\xff\x01", 3) + char(i))
                                                  : std::optional<std::string>("key-" + std::to_string(i));
    std::optional<std::string> value =
        i % 5 == 0 ? std::nullopt : std::optional<std::string>("value-" + std::to_string(i) + std::string(300, 'x'));
    Headers h;
    if (i % 3 == 0) h = {{"rep", "a"}, {"rep", std::nullopt}, {"bin", std::string("\x00\x01", 2)}};
    msgs.push_back({key, value, 1700000000000 + i * 7, h});
  }
  for (const char *codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    std::string topic = UniqueTopic(std::string("codec-") + codec);
    // The records carry timestamps of 2023: without unlimited retention the
    // broker's periodic retention check may roll and delete the segment
    // before it is dumped.
    CreateTopic(bootstrap, topic, "--partitions 3 --replication-factor 1 --config retention.ms=-1");
    // One batch per partition, after the linger: a flush would send the
    // messages as the topic's metadata spreads them over the partitions, and
    // a batch of a message or two may not shrink (it then goes uncompressed).
    Producer p(bootstrap, {{"compression.codec", codec}, {"linger.ms", "2000"}});
    for (size_t i = 0; i < msgs.size(); i++)
      ASSERT_EQ(Produce(p.rk, topic, static_cast<int32_t>(i % 3), static_cast<intptr_t>(i), msgs[i].key, msgs[i].value,
                        msgs[i].ts, msgs[i].headers),
                RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_TRUE(p.WaitReports(msgs.size(), 60000));
    ASSERT_EQ(p.Reported(), msgs.size());
    EXPECT_EQ(p.duplicates, 0);
    std::vector<Rec> recs = Consume(bootstrap, topic, msgs.size());
    ASSERT_EQ(recs.size(), msgs.size());
    std::map<int32_t, std::vector<Rec>> by_partition;
    for (const Rec &r : recs) by_partition[r.partition].push_back(r);
    for (int32_t part = 0; part < 3; part++) {
      const auto &got = by_partition[part];
      size_t j = 0;
      for (size_t i = static_cast<size_t>(part); i < msgs.size(); i += 3, j++) {
        ASSERT_LT(j, got.size());
        const Report &rep = p.reports[static_cast<intptr_t>(i)];
        EXPECT_EQ(rep.err, RAVLIN_RESP_ERR_NO_ERROR);
        EXPECT_EQ(rep.status, RAVLIN_MSG_STATUS_PERSISTED);
        EXPECT_EQ(rep.offset, got[j].offset) << "message " << i;
        EXPECT_EQ(got[j].key, KeyField(msgs[i].key)) << "message " << i;
        EXPECT_EQ(got[j].value, ValueField(msgs[i].value)) << "message " << i;
        EXPECT_EQ(got[j].headers, HeaderField(msgs[i].headers)) << "message " << i;
        EXPECT_EQ(got[j].timestamp, msgs[i].ts) << "message " << i;
        EXPECT_EQ(got[j].tstype, "CreateTime");
      }
    }
    if (state) {
      for (int32_t part = 0; part < 3; part++) {
        auto batches = DumpBatches(state, topic, part);
        EXPECT_FALSE(batches.empty());
        for (const auto &b : batches) {
          EXPECT_EQ(Field(b, "compresscodec"), codec) << b;
          EXPECT_EQ(Field(b, "isvalid"), "true") << b;
        }
      }
    }
  }
}

/* One report per message through the callback (with a yield after each
 * report, resuming in order), as events, and on the background thread. */
/* Our reader on the log segments Kafka's console producer wrote, one per
 * codec: the same offsets, keys, values, headers and timestamps as Kafka's
 * consumer prints. */
TEST(ProduceShared, ReaderReadsSegmentsKafkaWrote) {
  SHARED(bootstrap);
  const char *state = std::getenv("OSTREL_KAFKA_STATE");
  if (!state) GTEST_SKIP() << "no OSTREL_KAFKA_STATE";
  ravlin_test::TestHandle th;
  ravlin_test::TestTopic rtopic(&th.rk, "segments");
  for (const char *codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    std::string topic = UniqueTopic(std::string("segment-") + codec);
    CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
    char path[] = "/tmp/ravlin-lines-XXXXXX";
    int fd = mkstemp(path);
    std::string lines;
    for (int i = 0; i < 40; i++)
      lines += "h" + std::to_string(i % 3) + ":x" + std::to_string(i) + ",rep:r\tkey-" + std::to_string(i) + "\tvalue-" +
               std::to_string(i) + std::string(static_cast<size_t>(i) * 10, 'v') + "\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    int st;
    std::string out = Java(std::string("org.apache.kafka.tools.ConsoleProducer --bootstrap-server ") + bootstrap +
                               " --topic " + topic + " --compression-codec " + codec +
                               " --property parse.key=true --property parse.headers=true < " + path,
                           &st);
    unlink(path);
    ASSERT_EQ(st, 0) << out;
    std::vector<Rec> recs = Consume(bootstrap, topic, 40);
    ASSERT_EQ(recs.size(), 40u);

    std::string seg = std::string(state) + "/kraft/" + topic + "-0/00000000000000000000.log";
    FILE *f = std::fopen(seg.c_str(), "rb");
    ASSERT_NE(f, nullptr) << seg;
    std::string data;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    std::fclose(f);
    if (std::string(codec) != "none") {
      // The dump confirms the codec of what we read.
      std::vector<std::string> batches = DumpBatches(state, topic, 0);
      ASSERT_FALSE(batches.empty());
      EXPECT_EQ(Field(batches[0], "compresscodec"), codec);
    }
    ravlin_toppar_t *rktp = rtopic.NewPartition(0);
    EXPECT_EQ(ravlin_test::Parse(rktp, data, 0), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_test::Got g = ravlin_test::Drain(rktp);
    ravlin_toppar_destroy(rktp);
    ASSERT_EQ(g.offsets.size(), recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(g.offsets[i], recs[i].offset);
      EXPECT_EQ(g.timestamps[i], recs[i].timestamp);
      EXPECT_EQ("k" + Hex(g.keys[i]), recs[i].key);
      EXPECT_EQ("v" + Hex(g.values[i]), recs[i].value);
      std::string h;
      for (size_t at = 0; at < g.headers[i].size();) {
        size_t end = g.headers[i].find(',', at);
        if (end == std::string::npos) end = g.headers[i].size();
        std::string one = g.headers[i].substr(at, end - at);
        size_t colon = one.find(':');
        h += (h.empty() ? "" : ",") + one.substr(0, colon) + ":" + Hex(one.substr(colon + 1));
        at = end + 1;
      }
      EXPECT_EQ(h, recs[i].headers) << i;
    }
  }
}

TEST(ProduceShared, DeliveryReportsByCallbackEventsAndBackground) {
  SHARED(bootstrap);
  std::string topic = UniqueTopic("dr");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  const int n = 200;
  {
    Producer p(bootstrap, {{"linger.ms", "20"}});
    p.yield_every = 1;
    for (int i = 0; i < n; i++) ASSERT_EQ(Produce(p.rk, topic, 0, i, std::nullopt, "cb"), RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_TRUE(p.WaitReports(n, 60000));
    EXPECT_EQ(p.duplicates, 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(p.order[static_cast<size_t>(i)], i) << "reports resume in order";
    for (int i = 1; i < n; i++) EXPECT_EQ(p.reports[i].offset, p.reports[i - 1].offset + 1);
  }
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "events");
    DrSeen seen;
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()}, {"linger.ms", "20"}});
    ravlin_conf_set_events(conf, RAVLIN_EVENT_DR);
    ravlin_conf_set_opaque(conf, &seen);
    if (background)
      ravlin_conf_set_background_event_cb(conf, [](ravlin_t *, ravlin_event_t *ev, void *opaque) {
        TakeDr(ev, static_cast<DrSeen *>(opaque));
        ravlin_event_destroy(ev);
      });
    char errstr[256];
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    ravlin_queue_t *mainq = ravlin_queue_get_main(rk);
    if (background) {
      // The application hands its main queue to the background thread.
      ravlin_queue_t *bgq = ravlin_queue_get_background(rk);
      ravlin_queue_forward(mainq, bgq);
      ravlin_queue_destroy(bgq);
    }
    for (int i = 0; i < n; i++) ASSERT_EQ(Produce(rk, topic, 0, i, std::nullopt, "ev"), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_TRUE(WaitUntil(
        [&] {
          if (!background)
            while (ravlin_event_t *ev = ravlin_queue_poll(mainq, 20)) {
              TakeDr(ev, &seen);
              ravlin_event_destroy(ev);
            }
          std::lock_guard lk(seen.lock);
          return seen.ids.size() >= static_cast<size_t>(n);
        },
        60000));
    if (background) ravlin_queue_forward(mainq, nullptr);
    ravlin_queue_destroy(mainq);
    ravlin_destroy(rk);
    std::lock_guard lk(seen.lock);
    ASSERT_EQ(seen.ids.size(), static_cast<size_t>(n));
    EXPECT_EQ(seen.errors, 0);
    EXPECT_EQ(seen.count_mismatch, 0) << "ravlin_event_message_count";
    for (int i = 0; i < n; i++) EXPECT_EQ(seen.ids[static_cast<size_t>(i)], i);
  }
}

TEST(ProduceShared, AcksZeroReportsPossiblyPersistedWithoutOffsets) {
  SHARED(bootstrap);
  std::string topic = UniqueTopic("acks0");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  // One batch of the five, however slow the machine: it leaves when full.
  Producer p(bootstrap, {{"acks", "0"}, {"linger.ms", "10000"}, {"batch.num.messages", "5"}});
  for (int i = 0; i < 5; i++) ASSERT_EQ(Produce(p.rk, topic, 0, i, std::nullopt, "a0"), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(p.WaitReports(5, 30000));
  // No response, no base offset: the batch counts up from RAVLIN_OFFSET_INVALID.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(p.reports[i].err, RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(p.reports[i].status, RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED);
    EXPECT_EQ(p.reports[i].offset, -1001 + i);
  }
  EXPECT_EQ(Consume(bootstrap, topic, 5).size(), 5u);
}

TEST(ProduceShared, MissingTopicPartitionsAndSizeLimits) {
  SHARED(bootstrap);
  {
    Producer p(bootstrap, {{"topic.metadata.propagation.max.ms", "1000"}});
    std::string missing = UniqueTopic("missing");
    for (int i = 0; i < 3; i++) ASSERT_EQ(Produce(p.rk, missing, RAVLIN_PARTITION_UA, i, std::nullopt, "m"), 0);
    ASSERT_TRUE(p.WaitReports(3, 30000));
    // The broker's answer fails the queued messages once the grace time is over ...
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(p.reports[i].err, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART) << ravlin_err2str(p.reports[i].err);
    // ... and later calls fail at once.
    ravlin_topic_t *rkt = ravlin_topic_new(p.rk, missing.c_str(), nullptr);
    errno = 0;
    EXPECT_EQ(ravlin_produce(rkt, RAVLIN_PARTITION_UA, RAVLIN_MSG_F_COPY, const_cast<char *>("x"), 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__UNKNOWN_TOPIC);
    EXPECT_EQ(errno, ENOENT);
    ravlin_topic_destroy(rkt);
  }
  std::string topic = UniqueTopic("limits");
  CreateTopic(bootstrap, topic, "--partitions 3 --replication-factor 1");
  Producer p(bootstrap, {});
  ASSERT_EQ(Produce(p.rk, topic, 0, 0, std::nullopt, "first"), 0);
  ASSERT_TRUE(p.WaitReports(1, 30000));
  ravlin_topic_t *rkt = ravlin_topic_new(p.rk, topic.c_str(), nullptr);
  errno = 0;
  EXPECT_EQ(ravlin_produce(rkt, 5, RAVLIN_MSG_F_COPY, const_cast<char *>("x"), 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  EXPECT_EQ(errno, ESRCH);
  std::string largest(1000000 - 36, 'L'), too_large(1000000 - 35, 'L');
  EXPECT_EQ(ravlin_produce(rkt, 1, RAVLIN_MSG_F_COPY, largest.data(), largest.size(), nullptr, 0,
                           reinterpret_cast<void *>(1)),
            0);
  errno = 0;
  EXPECT_EQ(ravlin_produce(rkt, 1, RAVLIN_MSG_F_COPY, too_large.data(), too_large.size(), nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  ASSERT_TRUE(p.WaitReports(2, 30000));
  EXPECT_EQ(p.reports[1].err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_err2str(p.reports[1].err);
  ravlin_topic_destroy(rkt);

  // A queue of one message: the second fails with ENOBUFS, or waits with RAVLIN_MSG_F_BLOCK.
  Producer q(bootstrap, {{"queue.buffering.max.messages", "1"}, {"linger.ms", "300"}});
  ASSERT_EQ(Produce(q.rk, topic, 0, 0, std::nullopt, "one"), 0);
  EXPECT_EQ(Produce(q.rk, topic, 0, 1, std::nullopt, "two"), RAVLIN_RESP_ERR__QUEUE_FULL);
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    EXPECT_EQ(Produce(q.rk, topic, 0, 2, std::nullopt, "three", 0, {}, RAVLIN_MSG_F_COPY | RAVLIN_MSG_F_BLOCK), 0);
    done = true;
  });
  EXPECT_FALSE(done.load()) << "waits while the queue is full";
  EXPECT_TRUE(q.WaitReports(2, 30000));
  blocked.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(q.reports.count(1), 0u);
}

TEST(ProduceOwn, FlushPurgeAndOutqLen) {
  RAVLIN_OWN_KAFKA(kafka, "ravlin-purge");
  std::string topic = UniqueTopic("purge");
  CreateTopic(kafka.Bootstrap(), topic, "--partitions 1 --replication-factor 1");
  Producer p(kafka.Bootstrap(), {{"linger.ms", "0"}, {"message.timeout.ms", "120000"}, {"debug", "broker,topic,metadata,msg"}});
  ASSERT_EQ(Produce(p.rk, topic, 0, 0, std::nullopt, "known"), 0);
  EXPECT_EQ(ravlin_flush(p.rk, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_outq_len(p.rk), 0);
  EXPECT_EQ(ravlin_purge(p.rk, 0x8), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_purge(p.rk, 0), RAVLIN_RESP_ERR_NO_ERROR);

  // Queued with the broker stopped: purged from the queues.
  ASSERT_TRUE(kafka.Stop());
  for (int i = 1; i <= 5; i++) ASSERT_EQ(Produce(p.rk, topic, 0, i, std::nullopt, "queued"), 0);
  EXPECT_GE(ravlin_outq_len(p.rk), 5) << "the messages, and the broker's error events not yet served";
  EXPECT_EQ(ravlin_flush(p.rk, 200), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_EQ(ravlin_purge(p.rk, RAVLIN_PURGE_F_QUEUE), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(p.WaitReports(6, 10000));
  for (int i = 1; i <= 5; i++) EXPECT_EQ(p.reports[i].err, RAVLIN_RESP_ERR__PURGE_QUEUE) << i;
  EXPECT_EQ(ravlin_curr_msgs_cnt(p.rk), 0u);

  // In flight to a paused broker: purged as in flight.
  ASSERT_TRUE(kafka.Start(false));
  ASSERT_EQ(Produce(p.rk, topic, 0, 6, std::nullopt, "up again"), 0);
  if (!p.WaitReports(7, 60000)) {
    for (const auto &l : LogCapture::Get().Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    FAIL() << "not delivered after the restart";
  }
  ASSERT_TRUE(kafka.Pause()) << "the broker did not stop";
  for (int i = 7; i <= 9; i++) ASSERT_EQ(Produce(p.rk, topic, 0, i, std::nullopt, "inflight"), 0);
  ravlin_t *rk = p.rk;
  if (!WaitUntil(
          [rk] {
            std::shared_lock lk(rk->lock);
            for (ravlin_topic_t *t = rk->topics_head; t; t = t->rkt_next)
              if (t->rkt_partition_cnt > 0 && t->rkt_p[0]->rktp_msgs_inflight.load() == 3) return true;
            return false;
          },
          10000)) {
    for (const auto &l : LogCapture::Get().Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    FAIL() << "the three messages never were in flight together";
  }
  EXPECT_EQ(ravlin_purge(p.rk, RAVLIN_PURGE_F_INFLIGHT), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_TRUE(p.WaitReports(10, 10000));
  for (int i = 7; i <= 9; i++) EXPECT_EQ(p.reports[i].err, RAVLIN_RESP_ERR__PURGE_INFLIGHT) << i;
  kafka.Resume();
}

namespace {

/* Produces `total` numbered messages over the topic's partitions while
 * `disturb` runs once a third is reported; then checks what Kafka's
 * consumer and log dump show, and passes the producer to `after`. */
void ProduceThrough(KafkaInstance &kafka, const std::string &topic, int partitions, bool idempotent,
                    const std::function<void()> &disturb, int total,
                    const std::function<void(ravlin_t *)> &after = nullptr, bool second_half_after = false) {
  Producer p(kafka.Bootstrap(), {{"enable.idempotence", idempotent ? "true" : "false"},
                                 {"acks", "all"},
                                 {"linger.ms", "5"},
                                 {"message.timeout.ms", "300000"},
                                 {"reconnect.backoff.max.ms", "1000"}});
  std::atomic<int> produced{0};
  std::atomic<bool> disturbed{false};
  std::thread producer([&] {
    for (int i = 0; i < total; i++) {
      if (second_half_after && i == total / 2)
        while (!disturbed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (Produce(p.rk, topic, i % partitions, i, std::nullopt, std::to_string(i), 0, {},
                     RAVLIN_MSG_F_COPY | RAVLIN_MSG_F_BLOCK) != RAVLIN_RESP_ERR_NO_ERROR) {
      }
      produced = i + 1;
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5)); /* steady, not all at once */
    }
  });
  ASSERT_TRUE(p.WaitReports(static_cast<size_t>(total / 3), 120000));
  disturb();
  disturbed = true;
  producer.join();
  EXPECT_EQ(ravlin_flush(p.rk, 240000), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(p.Reported(), static_cast<size_t>(total));
  for (const auto &[id, r] : p.reports) EXPECT_EQ(r.err, RAVLIN_RESP_ERR_NO_ERROR) << id << ": " << ravlin_err2str(r.err);
  EXPECT_EQ(p.duplicates, 0);

  std::vector<Rec> recs = Consume(kafka.Bootstrap(), topic, idempotent ? static_cast<size_t>(total) : 1000000, 60000);
  std::map<int, int> seen;
  std::map<int32_t, int> last;
  for (const Rec &r : recs) {
    int v = std::stoi(Unhex(r.value.substr(1)));
    seen[v]++;
    if (idempotent) {
      auto it = last.find(r.partition);
      if (it != last.end()) { EXPECT_GT(v, it->second) << "in order in partition " << r.partition; }
      last[r.partition] = v;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(total)) << "every message read back";
  if (idempotent) {
    for (const auto &[v, n] : seen) EXPECT_EQ(n, 1) << "message " << v << " exactly once";
    // One producer id; within each epoch the base sequences follow each other without gaps.
    std::set<std::string> pids;
    for (int part = 0; part < partitions; part++) {
      std::map<std::string, int64_t> next_seq;
      for (const auto &b : DumpBatches(kafka.State(), topic, part)) {
        pids.insert(Field(b, "producerId"));
        std::string epoch = Field(b, "producerEpoch");
        int64_t base = std::stoll(Field(b, "baseSequence")), lastseq = std::stoll(Field(b, "lastSequence"));
        if (next_seq.count(epoch)) { EXPECT_EQ(base, next_seq[epoch]) << b; }
        next_seq[epoch] = lastseq + 1;
        EXPECT_EQ(Field(b, "isvalid"), "true");
      }
    }
    EXPECT_EQ(pids.size(), 1u);
  }
  if (after) after(p.rk);
}

}  // namespace

TEST(ProduceOwn, BrokerRestartsUnderProduce) {
  RAVLIN_OWN_KAFKA(kafka, "ravlin-restart");
  for (bool idempotent : {false, true}) {
    SCOPED_TRACE(idempotent ? "idempotent" : "plain");
    std::string topic = UniqueTopic(idempotent ? "restart-idemp" : "restart");
    CreateTopic(kafka.Bootstrap(), topic, "--partitions 3 --replication-factor 1");
    ProduceThrough(kafka, topic, 3, idempotent, [&] {
      ASSERT_TRUE(kafka.Stop());
      ASSERT_TRUE(kafka.Start(false));
      std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* more produced between the two */
      kafka.Kill();
      ASSERT_TRUE(kafka.Start(false));
    }, 20000);
  }
}

TEST(ProduceOwn, LeaderMovedToTheSecondBroker) {
  KafkaInstance kafka("ravlin-leader-move");
  if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !ravlin_test::KafkaRequired()) GTEST_SKIP() << "no broker peers";
  ASSERT_TRUE(kafka.Start(true, true));
  std::string topic = UniqueTopic("move");
  CreateTopic(kafka.Bootstrap(), topic, "--replica-assignment 1:2");
  char path[] = "/tmp/ravlin-reassign-XXXXXX";
  int fd = mkstemp(path);
  std::string json = "{\"version\":1,\"partitions\":[{\"topic\":\"" + topic + "\",\"partition\":0,\"replicas\":[2,1]}]}";
  EXPECT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
  close(fd);
  ProduceThrough(kafka, topic, 1, true, [&] {
    // Node 1 refuses node 2 as a replica ("Unknown broker id 2") while it does not see node 2 as a live broker:
    // on a loaded machine a heartbeat of node 2 can come late and the controller fences it for a while.
    int st;
    std::string out = JavaUntil(
        "org.apache.kafka.tools.reassign.ReassignPartitionsCommand --bootstrap-server " + kafka.Bootstrap() +
            " --reassignment-json-file " + path + " --execute",
        [](const std::string &o, int s) { return s == 0 || o.find("Unknown broker id") == std::string::npos; }, &st,
        60000);
    EXPECT_EQ(st, 0) << out;
    // The preferred leader (node 2) takes over once it is in sync.
    EXPECT_TRUE(WaitUntil(
        [&] {
          Java("org.apache.kafka.tools.LeaderElectionCommand --bootstrap-server " + kafka.Bootstrap() +
               " --election-type preferred --topic " + topic + " --partition 0");
          return Java("org.apache.kafka.tools.TopicCommand --bootstrap-server " + kafka.Bootstrap() +
                      " --describe --topic " + topic)
                     .find("Leader: 2") != std::string::npos;
        },
        90000))
        << "the leader did not move to node 2";
  }, 6000, [&](ravlin_t *rk) {
    // The partition followed its leader to node 2.
    ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, topic.c_str(), 0, false, false);
    ASSERT_NE(rktp, nullptr);
    ravlin_broker_t *rkb = ravlin_toppar_broker(rktp, true);
    ASSERT_NE(rkb, nullptr);
    EXPECT_EQ(ravlin_broker_id(rkb), 2);
    ravlin_broker_destroy(rkb);
    ravlin_toppar_destroy(rktp);
  }, true);
  unlink(path);
}

namespace {

/* The Produce-response hook puts an error in place of the broker's answer.
 * The broker stored every batch, so a rule must lie consistently: once a
 * batch "failed", every later batch of the epoch must fail too, as the broker
 * would have rejected them for the gap. */
using InjectRule = std::function<ravlin_resp_err_t(uint64_t msgid, int16_t epoch, ravlin_resp_err_t err)>;
std::mutex g_inject_lock;
InjectRule g_rule;
int g_injected = 0;

ravlin_resp_err_t InjectHook(ravlin_t *rk, int32_t, uint64_t msgid, ravlin_resp_err_t err) {
  int16_t epoch;
  {
    std::shared_lock lk(rk->lock);
    epoch = rk->eos.pid.epoch;
  }
  std::lock_guard lk(g_inject_lock);
  ravlin_resp_err_t out = g_rule ? g_rule(msgid, epoch, err) : err;
  if (out != err) g_injected++;
  return out;
}

}  // namespace

/* An idempotent producer's answers to injected Produce errors (five batches
 * of ten in flight): a duplicate is delivered; batches out of order behind a
 * failed one and an unknown producer id are retried in a bumped epoch; no
 * message is lost, none reported twice, no fatal error. */
TEST(ProduceShared, InjectedIdempotentProduceErrors) {
  SHARED(bootstrap);
  struct Case {
    const char *name;
    InjectRule rule;
    bool exactly_once; /* else the first sends stay in the log beside the retries */
    int16_t epoch;
  };
  auto once = [](uint64_t at, ravlin_resp_err_t injected) {
    auto used = std::make_shared<bool>(false);
    return [=](uint64_t msgid, int16_t epoch, ravlin_resp_err_t err) {
      if (msgid != at || epoch != 0 || *used) return err;
      *used = true;
      return injected;
    };
  };
  auto failing = std::make_shared<int>(0);
  Case cases[] = {
      {"duplicate", once(1, RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER), true, 0},
      {"out of order behind a failed batch",
       // The batch of message 11 fails; those behind it fail for the gap
       // until the retry of 11 is answered.
       [failing](uint64_t msgid, int16_t epoch, ravlin_resp_err_t err) {
         if (epoch != 0 || msgid < 11) return err;
         if (msgid == 11) {
           if (*failing == 0) {
             *failing = 1;
             return RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS;
           }
           *failing = 2;
           return err;
         }
         return *failing == 1 ? RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER : err;
       },
       false, 1},
      {"unknown producer id",
       [](uint64_t msgid, int16_t epoch, ravlin_resp_err_t err) {
         return epoch == 0 && msgid >= 21 ? RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID : err;
       },
       false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string topic = UniqueTopic("inject");
    CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
    {
      std::lock_guard lk(g_inject_lock);
      g_rule = c.rule;
      g_injected = 0;
    }
    // The 50 messages queue while the producer looks up its id and the
    // leader, then leave as five batches back to back.
    Producer p(bootstrap, {{"enable.idempotence", "true"}, {"batch.num.messages", "10"}, {"linger.ms", "100"}, {"debug", "eos,msg"}},
               [](ravlin_conf_t *conf) {
                 ravlin_conf_set_ptr_internal(conf, "ut_handle_ProduceResponse",
                                              reinterpret_cast<const void *>(&InjectHook));
               });
    for (int i = 0; i < 50; i++) ASSERT_EQ(Produce(p.rk, topic, 0, i, std::nullopt, std::to_string(i)), 0);
    EXPECT_EQ(ravlin_flush(p.rk, 60000), RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_EQ(p.Reported(), 50u);
    for (const auto &[id, r] : p.reports) EXPECT_EQ(r.err, RAVLIN_RESP_ERR_NO_ERROR) << id << " " << ravlin_err2str(r.err);
    EXPECT_EQ(p.duplicates, 0);
    EXPECT_EQ(p.rk->fatal.err.load(), 0);
    EXPECT_EQ(ravlin_idemp_get_pid(p.rk).epoch, c.epoch);
    if (HasFailure())
      for (const auto &l : LogCapture::Get().Lines())
        if (l.find(topic) != std::string::npos || l.find("DRAIN") != std::string::npos ||
            l.find("FATAL") != std::string::npos)
          std::fprintf(stderr, "%s\n", l.c_str());
    {
      std::lock_guard lk(g_inject_lock);
      EXPECT_GT(g_injected, 0);
      g_rule = nullptr;
    }
    std::vector<Rec> recs = Consume(bootstrap, topic, c.exactly_once ? 50 : 1000, c.exactly_once ? 60000 : 10000);
    if (c.exactly_once) {
      ASSERT_EQ(recs.size(), 50u);
      for (int i = 0; i < 50; i++) EXPECT_EQ(Unhex(recs[static_cast<size_t>(i)].value.substr(1)), std::to_string(i));
    } else {
      std::set<std::string> values;
      for (const Rec &r : recs) values.insert(Unhex(r.value.substr(1)));
      EXPECT_EQ(values.size(), 50u) << "every message written";
    }
  }
}

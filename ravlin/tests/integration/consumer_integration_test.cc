// The simple consumer against real Apache Kafka 4.3.1 brokers: it starts,
// reads, seeks, batches and stops on the shared broker; auto.offset.reset
// earliest, latest and error after an out-of-range start; read_committed
// skips the aborted transactions of Kafka's Java transactional producer and
// read_uncommitted sees them; the cluster id is the one the storage was
// formatted with; and on three brokers in racks r1-r3 a consumer with
// client.rack r2 fetches from the follower in its rack.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "ravlin_test_util.h"
#include "test/peers/peers.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

std::string Classpath() {
  const char *cp = std::getenv("OSTREL_KAFKA_CLASSPATH");
  if (cp && *cp) return cp;
  return ostrel::peers::Classpath("kafka").value_or("");
}

std::string Shell(const std::string &cmd, int *status = nullptr) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p ? pclose(p) : -1;
  if (status) *status = st;
  return out;
}

std::string Java(const std::string &args, int *status = nullptr) {
  return Shell(ostrel::peers::Java() + " -Xmx256m -cp '" + Classpath() + "' " + args, status);
}

std::string UniqueTopic(const std::string &what) {
  static std::atomic<int> seq{0};
  return "ravlin-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
}

void CreateTopic(const std::string &bootstrap, const std::string &topic, const std::string &how) {
  int st;
  std::string out = Java("org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap + " --create --topic " +
                             topic + " " + how,
                         &st);
  ASSERT_EQ(st, 0) << out;
}

void Produce(const std::string &bootstrap, const std::string &topic, int n) {
  char errstr[256];
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", bootstrap.c_str()}, {"linger.ms", "5"}}),
                           errstr, sizeof errstr);
  ASSERT_NE(p, nullptr) << errstr;
  for (int i = 0; i < n; i++) {
    std::string v = "value-" + std::to_string(i);
    ASSERT_EQ(ravlin_producev(p, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, 0, RAVLIN_VTYPE_MSGFLAGS,
                              RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(), RAVLIN_VTYPE_END),
              0);
  }
  EXPECT_EQ(ravlin_flush(p, 60000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(p);
}

ravlin_t *NewConsumer(const std::string &bootstrap, std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()}, {"fetch.wait.max.ms", "200"}});
  char errstr[256];
  for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << k;
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  return rk;
}

ravlin_topic_t *TopicWithReset(ravlin_t *rk, const std::string &topic, const char *reset) {
  ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
  char errstr[256];
  EXPECT_EQ(ravlin_topic_conf_set(tconf, "auto.offset.reset", reset, errstr, sizeof errstr), RAVLIN_CONF_OK);
  return ravlin_topic_new(rk, topic.c_str(), tconf);
}

/* Messages until n are read or timeout_ms pass; a consumer error ends the read into *err. */
std::vector<ravlin_message_t *> Read(ravlin_topic_t *rkt, int32_t partition, size_t n, int timeout_ms,
                                     ravlin_resp_err_t *err = nullptr) {
  std::vector<ravlin_message_t *> out;
  int64_t deadline = ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  while (out.size() < n && ravlin_clock() < deadline) {
    ravlin_message_t *m = ravlin_consume(rkt, partition, 200);
    if (!m) continue;
    if (m->err) {
      if (err) *err = m->err;
      ravlin_message_destroy(m);
      if (err) break;
      continue;
    }
    out.push_back(m);
  }
  return out;
}

void Free(std::vector<ravlin_message_t *> &v) {
  for (auto *m : v) ravlin_message_destroy(m);
  v.clear();
}

/* The fetcher's lines of the log, the last 80 of them. */
std::string FetchLog() {
  std::vector<std::string> keep;
  for (const auto &l : ravlin_test::LogCapture::Get().Lines())
    for (const char *fac : {"|FETCH|", "|OFFSET|", "|TOPICUPD|", "|BACKOFF|", "|FETCHERR|", "|OFFREQ|", "|BROKER|"})
      if (l.find(fac) != std::string::npos) {
        keep.push_back(l);
        break;
      }
  std::string out;
  for (size_t i = keep.size() > 80 ? keep.size() - 80 : 0; i < keep.size(); i++) out += keep[i] + "\n";
  return out;
}

std::string Value(const ravlin_message_t *m) { return std::string(static_cast<const char *>(m->payload), m->len); }

}  // namespace

TEST(ConsumerShared, StartsSeeksBatchesAndStops) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("consume");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  Produce(bootstrap, topic, 200);
  ravlin_t *rk = NewConsumer(bootstrap);
  ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  auto msgs = Read(rkt, 0, 200, 60000);
  ASSERT_EQ(msgs.size(), 200u);
  for (size_t i = 0; i < msgs.size(); i++) {
    EXPECT_EQ(msgs[i]->offset, static_cast<int64_t>(i));
    EXPECT_EQ(Value(msgs[i]), "value-" + std::to_string(i));
  }
  Free(msgs);
  EXPECT_EQ(ravlin_seek(rkt, 0, 150, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  msgs = Read(rkt, 0, 1, 30000);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]->offset, 150);
  Free(msgs);
  ravlin_message_t *batch[64];
  ssize_t got = 0;
  for (int i = 0; i < 100 && got == 0; i++) got = ravlin_consume_batch(rkt, 0, 500, batch, 64);
  ASSERT_GT(got, 0);
  for (ssize_t i = 0; i < got; i++) {
    EXPECT_EQ(batch[i]->offset, 151 + i);
    ravlin_message_destroy(batch[i]);
  }
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);

  int64_t lo = -9, hi = -9;
  EXPECT_EQ(ravlin_query_watermark_offsets(rk, topic.c_str(), 0, &lo, &hi, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 200);

  // Offsets for times: the first record at or after time 0 is offset 0; none is after an hour from now.
  ravlin_topic_partition_list_t *times = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(times, topic.c_str(), 0)->offset = 0;
  EXPECT_EQ(ravlin_offsets_for_times(rk, times, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(times->elems[0].offset, 0);
  times->elems[0].offset = (static_cast<int64_t>(time(nullptr)) + 3600) * 1000;
  EXPECT_EQ(ravlin_offsets_for_times(rk, times, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(times->elems[0].offset, -1);
  ravlin_topic_partition_list_destroy(times);

  // The cluster id is the one the broker's storage was formatted with.
  const char *state = std::getenv("OSTREL_KAFKA_STATE");
  if (state && *state) {
    const std::string path = std::string(state) + "/kraft/meta.properties";
    std::ifstream meta(path);
    std::string line, id;
    while (std::getline(meta, line))
      if (line.rfind("cluster.id=", 0) == 0) id = line.substr(11);
    ASSERT_FALSE(id.empty()) << "no cluster.id in " << path;
    char *cid = ravlin_clusterid(rk, 10000);
    ASSERT_NE(cid, nullptr);
    EXPECT_EQ(id, cid);
    std::free(cid);
  } else if (ravlin_test::KafkaRequired()) {
    ADD_FAILURE() << "OSTREL_KAFKA_STATE unset: the formatted cluster id is not known";
  }
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

TEST(ConsumerShared, OffsetResetEarliestLatestError) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("reset");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  Produce(bootstrap, topic, 10);
  struct Case {
    const char *reset;
    int64_t first; /* -1: an error instead */
  } cases[] = {{"earliest", 0}, {"latest", 10}, {"error", -1}};
  for (const auto &k : cases) {
    ravlin_t *rk = NewConsumer(bootstrap);
    ravlin_topic_t *rkt = TopicWithReset(rk, topic, k.reset);
    // Offset 1000 is out of range: the broker says so and the policy decides.
    ASSERT_EQ(ravlin_consume_start(rkt, 0, 1000), 0);
    if (k.first == 10) {
      // After a reset to the end nothing comes until the next record.
      ASSERT_TRUE(WaitUntil([&] {
        std::shared_lock lk(rkt->rkt_lock);
        bool at_end = false;
        if (rkt->rkt_partition_cnt > 0) {
          std::lock_guard plk(rkt->rkt_p[0]->rktp_lock);
          at_end = rkt->rkt_p[0]->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_ACTIVE &&
                   rkt->rkt_p[0]->rktp_next_fetch_start.offset == 10;
        }
        return at_end;
      }, 30000)) << k.reset;
      Produce(bootstrap, topic, 1);
    }
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    auto msgs = Read(rkt, 0, 1, 30000, &err);
    if (k.first < 0) {
      EXPECT_EQ(err, RAVLIN_RESP_ERR__AUTO_OFFSET_RESET) << k.reset;
      EXPECT_TRUE(msgs.empty());
    } else {
      ASSERT_EQ(msgs.size(), 1u) << k.reset << ": " << ravlin_err2str(err);
      EXPECT_EQ(msgs[0]->offset, k.first) << k.reset;
    }
    Free(msgs);
    EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);
  }
}

TEST(ConsumerShared, ReadCommittedSkipsAbortedTransactions) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::string topic = UniqueTopic("txn");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  std::string out = Java("TxnProducer " + bootstrap + " " + topic + " c5,a4,c3,a2,c1");
  ASSERT_NE(out.find("ok"), std::string::npos) << out;
  for (const char *iso : {"read_committed", "read_uncommitted"}) {
    bool committed = std::string(iso) == "read_committed";
    ravlin_t *rk = NewConsumer(bootstrap, {{"isolation.level", iso}});
    ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
    ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
    size_t want = committed ? 9 : 15;
    auto msgs = Read(rkt, 0, want, 60000);
    auto more = Read(rkt, 0, 1, 2000); /* nothing beyond them */
    msgs.insert(msgs.end(), more.begin(), more.end());
    std::vector<std::string> values;
    for (auto *m : msgs) values.push_back(Value(m));
    EXPECT_EQ(values.size(), want) << iso;
    int aborted = 0;
    for (const auto &v : values) aborted += v[0] == 'a';
    EXPECT_EQ(aborted, committed ? 0 : 6) << iso;
    if (committed && values.size() == 9) {
      EXPECT_EQ(values[0], "c0-0");
      EXPECT_EQ(values[5], "c2-0");
      EXPECT_EQ(values[8], "c4-0");
    }
    Free(msgs);
    EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);
  }
}

TEST(ConsumerRacks, FetchesFromTheFollowerInItsRack) {
  std::string shared;
  RAVLIN_SHARED_KAFKA_OR_SKIP(shared);
  // Three brokers of the test's own (racks r1-r3, the rack-aware replica selector).
  std::string instance = "ravlin-racks-" + std::to_string(getpid());
  std::string start = "bash " OSTREL_SOURCE_DIR "/test/peers/kafka/start.sh --env --fresh --profile cluster3 --instance " + instance;
  int st;
  std::string env = Shell(start, &st);
  struct Stop {
    std::string instance;
    ~Stop() { Shell("bash " OSTREL_SOURCE_DIR "/test/peers/kafka/stop.sh --fresh --instance " + instance); }
  } stop{instance};
  ASSERT_EQ(st, 0) << env;
  std::string bootstrap;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "export OSTREL_KAFKA_CLUSTER_BOOTSTRAP=";
    if (line.rfind(key, 0) == 0) bootstrap = line.substr(key.size());
  }
  if (!bootstrap.empty() && bootstrap.front() == '\'') bootstrap = bootstrap.substr(1, bootstrap.size() - 2);
  ASSERT_FALSE(bootstrap.empty()) << env;
  std::string topic = UniqueTopic("rack");
  // Leader on node 1 (rack r1), followers on 2 and 3.
  CreateTopic(bootstrap, topic, "--replica-assignment 1:2:3");
  Produce(bootstrap, topic, 50);
  ravlin_test::LogCapture::Get().Clear();
  ravlin_t *rk = NewConsumer(bootstrap, {{"client.rack", "r2"}, {"debug", "fetch,topic"}});
  ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  auto msgs = Read(rkt, 0, 50, 60000);
  ASSERT_EQ(msgs.size(), 50u) << FetchLog();
  int from_follower = 0;
  for (auto *m : msgs) from_follower += ravlin_message_broker_id(m) == 2;
  EXPECT_GT(from_follower, 0) << "no record came from the follower in rack r2";
  Free(msgs);
  {
    std::shared_lock lk(rkt->rkt_lock);
    std::lock_guard plk(rkt->rkt_p[0]->rktp_lock);
    EXPECT_EQ(rkt->rkt_p[0]->rktp_leader_id, 1);
    EXPECT_EQ(rkt->rkt_p[0]->rktp_broker_id, 2);
  }
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

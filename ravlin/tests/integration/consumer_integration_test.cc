// The simple consumer against real Apache Kafka 4.3.1 brokers: it starts,
// reads, seeks, batches and stops on the shared broker; auto.offset.reset
// earliest, latest and error after an out-of-range start; with a group.id
// the stored start offset is the group's committed offset; read_committed
// skips the aborted transactions of Kafka's Java transactional producer and
// read_uncommitted sees them; the cluster id is the one the storage was
// formatted with; and on three brokers of its own in racks r1-r3 a consumer
// with client.rack r2 fetches from the follower in its rack and goes back to
// the leader when that follower stops, and a leader change that loses records
// moves or stops the consumers as their auto.offset.reset says.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin_test_util.h"
#include "test/peers/kafka_cluster.h"
#include "test/peers/peers.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

std::string ProcessUniqueTopic(const std::string &what) {
  static std::atomic<int> seq{0};
  return "ravlin-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
}

void ProducePrefixed(const std::string &bootstrap, const std::string &topic, int n, const std::string &prefix = "value-") {
  char errstr[256];
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", bootstrap.c_str()}, {"linger.ms", "5"}}),
                           errstr, sizeof errstr);
  ASSERT_NE(p, nullptr) << errstr;
  for (int i = 0; i < n; i++) {
    std::string v = prefix + std::to_string(i);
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
                                     ravlin_resp_err_t *err = nullptr, std::string *errstr = nullptr) {
  std::vector<ravlin_message_t *> out;
  int64_t deadline = ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  while (out.size() < n && ravlin_clock() < deadline) {
    ravlin_message_t *m = ravlin_consume(rkt, partition, 200);
    if (!m) continue;
    if (m->err) {
      if (err) *err = m->err;
      if (errstr) *errstr = ravlin_message_errstr(m);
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
    for (const char *fac : {"|FETCH|", "|OFFSET|", "|TOPICUPD|", "|BACKOFF|", "|FETCHERR|", "|OFFREQ|", "|BROKER|",
                            "|VALIDATE|", "|OFFSETVALID|"})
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
  std::string topic = ProcessUniqueTopic("consume");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  ProducePrefixed(bootstrap, topic, 200);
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
  std::string topic = ProcessUniqueTopic("reset");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  ProducePrefixed(bootstrap, topic, 10);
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
      ProducePrefixed(bootstrap, topic, 1);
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

/* With a group.id the stored start offset is the group's committed offset:
 * a stop commits the stored position, ravlin_commit_message the message it is
 * given (here without automatic stores), and Kafka's own group tool sees the
 * result. */
TEST(ConsumerShared, StoredOffsetIsTheGroupsCommittedOffset) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = ProcessUniqueTopic("stored");
  std::string group = ProcessUniqueTopic("legacy-group");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  ProducePrefixed(bootstrap, topic, 10);
  struct Round {
    const char *auto_store;
    int64_t start;
    size_t read;
    bool commit_message;
  } rounds[] = {{"true", 0, 4, false}, {"false", 4, 3, true}, {"true", 7, 1, false}};
  for (const Round &r : rounds) {
    ravlin_t *rk = NewConsumer(bootstrap, {{"group.id", group.c_str()}, {"enable.auto.offset.store", r.auto_store}});
    ravlin_topic_t *rkt = TopicWithReset(rk, topic, "earliest");
    ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_STORED), 0);
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    auto msgs = Read(rkt, 0, r.read, 30000, &err);
    ASSERT_EQ(msgs.size(), r.read) << ravlin_err2name(err);
    EXPECT_EQ(msgs.front()->offset, r.start);
    if (r.commit_message) {
      EXPECT_EQ(ravlin_commit_message(rk, msgs.back(), 0), RAVLIN_RESP_ERR_NO_ERROR);
    }
    Free(msgs);
    EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);
  }
  int st;
  std::string out = Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " + bootstrap +
                             " --describe --offsets --group " + group,
                         &st);
  ASSERT_EQ(st, 0) << out;
  /* GROUP TOPIC PARTITION CURRENT-OFFSET ... */
  bool found = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string g, t, partition, current;
    if (fields >> g >> t >> partition >> current && g == group && t == topic) {
      found = true;
      EXPECT_EQ(current, "8") << out;
    }
  }
  EXPECT_TRUE(found) << out;
}

TEST(ConsumerShared, ReadCommittedSkipsAbortedTransactions) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::string topic = ProcessUniqueTopic("txn");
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

namespace {

/* Leader and in-sync replica count of partition 0 as the cluster tells the
 * handle; leader -2 when no answer came. */
std::pair<int32_t, int> LeaderAndIsr(ravlin_t *rk, const std::string &topic) {
  ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
  const ravlin_metadata_t *md = nullptr;
  std::pair<int32_t, int> r{-2, 0};
  if (ravlin_metadata(rk, 0, rkt, &md, 3000) == RAVLIN_RESP_ERR_NO_ERROR) {
    if (md->topic_cnt == 1 && md->topics[0].partition_cnt > 0)
      r = {md->topics[0].partitions[0].leader, md->topics[0].partitions[0].isr_cnt};
    ravlin_metadata_destroy(md);
  }
  ravlin_topic_destroy(rkt);
  return r;
}

/* Stopped (SIGSTOP) nodes carry on when the test ends, however it ends. */
struct Paused {
  std::vector<int> pids;
  void Stop(int pid) {
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    pids.push_back(pid);
  }
  void Resume() {
    for (int pid : pids) kill(pid, SIGCONT);
    pids.clear();
  }
  ~Paused() { Resume(); }
};

}  // namespace

/* Three brokers of the test's own (racks r1-r3, the rack-aware replica
 * selector), in two acts that share them.
 * A consumer with client.rack r2 fetches from the follower in its rack; that
 * node stops answering, and the consumer goes on from the leader.
 * Then a partition on nodes 1 and 2 loses records: node 2 falls behind while
 * stopped, the consumers read what only the leader (node 1) has, node 1 dies
 * and node 2 is elected without them. Consumers with a reset policy go on at
 * node 2's end; the one with auto.offset.reset error is told of the
 * truncation. */
TEST(ConsumerOwnCluster, FollowerStopsThenTheNewLeaderLacksRecords) {
  std::string shared;
  RAVLIN_SHARED_KAFKA_OR_SKIP(shared);
  ostrel::peers::OwnCluster own(OSTREL_SOURCE_DIR, "ravlin-fetchfail");
  std::optional<ostrel::peers::KafkaCluster> c = own.Start();
  ASSERT_TRUE(c) << "start.sh --profile cluster3 failed";
  const ostrel::peers::KafkaNode &n1 = c->nodes[0], &n2 = c->nodes[1], &n3 = c->nodes[2];
  ASSERT_GT(n1.pid, 0);
  ASSERT_GT(n2.pid, 0);
  Paused paused;
  char errstr[256];
  ravlin_t *observer =
      ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", (n1.bootstrap + "," + n3.bootstrap).c_str()},
                                            {"socket.timeout.ms", "3000"}}),
                 errstr, sizeof errstr);
  ASSERT_NE(observer, nullptr) << errstr;
  struct Destroy {
    ravlin_t *rk;
    ~Destroy() { ravlin_destroy(rk); }
  } destroy_observer{observer};

  // Act 1: the leader is node 1 (rack r1), followers 2 and 3.
  std::string racks = ProcessUniqueTopic("rack");
  CreateTopic(c->bootstrap, racks, "--replica-assignment 1:2:3");
  ProducePrefixed(n1.bootstrap, racks, 50);
  ravlin_test::LogCapture::Get().Clear();
  ravlin_t *rk = NewConsumer(c->bootstrap, {{"client.rack", "r2"}, {"debug", "fetch,topic"}, {"socket.timeout.ms", "3000"}});
  ravlin_topic_t *rkt = ravlin_topic_new(rk, racks.c_str(), nullptr);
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
  paused.Stop(n2.pid);
  ProducePrefixed(n1.bootstrap, racks, 50, "later-");
  msgs = Read(rkt, 0, 50, 90000);
  ASSERT_EQ(msgs.size(), 50u) << "stuck on the stopped follower\n" << FetchLog();
  EXPECT_EQ(msgs.front()->offset, 50);
  EXPECT_EQ(Value(msgs.back()), "later-49");
  EXPECT_EQ(ravlin_message_broker_id(msgs.back()), 1);
  Free(msgs);
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
  paused.Resume();
  // Node 2 is back in sync before the second act places a partition on it.
  ASSERT_TRUE(WaitUntil([&] { return LeaderAndIsr(observer, racks) == std::pair<int32_t, int>{1, 3}; }, 120000));

  // Act 2: records only the leader holds.
  std::string trunc = ProcessUniqueTopic("trunc");
  CreateTopic(n1.bootstrap, trunc, "--replica-assignment 1:2 --config unclean.leader.election.enable=true");
  ProducePrefixed(n1.bootstrap, trunc, 10, "kept-");
  paused.Stop(n2.pid);
  ASSERT_TRUE(WaitUntil([&] { return LeaderAndIsr(observer, trunc) == std::pair<int32_t, int>{1, 1}; }, 60000));
  ProducePrefixed(n1.bootstrap, trunc, 10, "lost-");
  struct Case {
    const char *reset;
    bool error; /* told of the truncation rather than moved */
    ravlin_t *rk = nullptr;
    ravlin_topic_t *rkt = nullptr;
  } cases[] = {{"latest", false}, {"earliest", false}, {"error", true}};
  for (Case &k : cases) {
    k.rk = NewConsumer(n1.bootstrap + "," + n3.bootstrap, {{"debug", "fetch,topic"}, {"socket.timeout.ms", "3000"}});
    k.rkt = TopicWithReset(k.rk, trunc, k.reset);
    ASSERT_EQ(ravlin_consume_start(k.rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
    msgs = Read(k.rkt, 0, 20, 60000);
    ASSERT_EQ(msgs.size(), 20u) << k.reset;
    EXPECT_EQ(Value(msgs.back()), "lost-9") << k.reset;
    Free(msgs);
  }
  ravlin_test::LogCapture::Get().Clear();
  ASSERT_EQ(kill(n1.pid, SIGKILL), 0);
  paused.Resume();
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (LeaderAndIsr(observer, trunc).first == 2) return true;
        Java("org.apache.kafka.tools.LeaderElectionCommand --bootstrap-server " + n3.bootstrap +
             " --election-type UNCLEAN --topic " + trunc + " --partition 0");
        return LeaderAndIsr(observer, trunc).first == 2;
      },
      120000))
      << "node 2 was not elected";
  ProducePrefixed(n3.bootstrap, trunc, 5, "new-");
  for (Case &k : cases) {
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    std::string errstr;
    msgs = Read(k.rkt, 0, 5, 60000, &err, &errstr);
    if (k.error) {
      EXPECT_EQ(err, RAVLIN_RESP_ERR__AUTO_OFFSET_RESET) << ravlin_err2name(err) << "\n" << FetchLog();
      // Told by the epoch check, not by a fetch beyond the new leader's end.
      EXPECT_NE(errstr.find("Partition log truncation detected"), std::string::npos) << errstr;
      EXPECT_TRUE(msgs.empty());
    } else {
      EXPECT_EQ(err, RAVLIN_RESP_ERR_NO_ERROR) << k.reset << ": " << ravlin_err2name(err);
      ASSERT_EQ(msgs.size(), 5u) << k.reset << "\n" << FetchLog();
      EXPECT_EQ(msgs.front()->offset, 10) << k.reset;
      EXPECT_EQ(Value(msgs.front()), "new-0") << k.reset;
    }
    Free(msgs);
    EXPECT_EQ(ravlin_consume_stop(k.rkt, 0), 0);
    ravlin_topic_destroy(k.rkt);
    ravlin_destroy(k.rk);
  }
}

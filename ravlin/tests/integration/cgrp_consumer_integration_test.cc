// Next-generation groups (group.protocol=consumer) on a real Apache Kafka
// 4.3.1 broker, checked with Kafka's ConsumerGroupCommand: two of our members
// share a topic's partitions and read every record once; a leaving member's
// partitions move to the other; a static member leaves with epoch -2 and its
// replacement takes its partitions back; a member fenced by a session
// time-out (its process stopped) rejoins; and a group mixed with Kafka's Java
// consumer on the same protocol ends with disjoint, complete assignments.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin_test_util.h"

extern char **environ;

using ravlin_test::Classpath;
using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;
using ravlin_test::WaitUntil;

namespace {

std::string DescribeNextGenGroup(const std::string &bootstrap, const std::string &group, const std::string &what) {
  return Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " + bootstrap +
              " --describe --group " + group + " " + what);
}

/* Client id -> the partitions of the member's current assignment as the
 * broker shows it (columns GROUP CONSUMER-ID GROUP-INSTANCE-ID HOST CLIENT-ID
 * #PARTITIONS CURRENT-EPOCH CURRENT-ASSIGNMENT ...; the instance id is blank
 * for a dynamic member, the host starts with "/", the assignment is
 * "topic:p,q" or "-"). */
std::map<std::string, std::set<int>> BrokerView(const std::string &bootstrap, const std::string &group) {
  std::map<std::string, std::set<int>> out;
  std::istringstream in(DescribeNextGenGroup(bootstrap, group, "--members --verbose"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("GROUP", 0) == 0) continue;
    std::istringstream cols(line);
    std::vector<std::string> c;
    for (std::string w; cols >> w;) c.push_back(w);
    size_t host = 0;
    while (host < c.size() && c[host].rfind("/", 0) != 0) host++;
    if (host < 2 || host + 4 >= c.size() || !std::isdigit(static_cast<unsigned char>(c[host + 2][0]))) continue;
    std::set<int> &ps = out[c[host + 1]];
    const std::string &a = c[host + 4];
    auto colon = a.rfind(':');
    if (colon == std::string::npos) continue;
    std::stringstream list(a.substr(colon + 1));
    for (std::string p; std::getline(list, p, ',');)
      if (!p.empty() && std::isdigit(static_cast<unsigned char>(p[0]))) ps.insert(std::stoi(p));
  }
  return out;
}

/* The ASSIGNMENT-STRATEGY column of --state (the server-side assignor). */
std::string BrokerAssignor(const std::string &bootstrap, const std::string &group) {
  std::istringstream in(DescribeNextGenGroup(bootstrap, group, "--state"));
  static const std::regex row(R"(^\S+\s+\S+\s+\(\d+\)\s+(\S+)\s+\S+\s+\d+\s*$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) return m[1];
  }
  return "";
}

void ProduceAcross(const std::string &bootstrap, const std::string &topic, int n, int partitions) {
  char errstr[256];
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", bootstrap.c_str()}, {"linger.ms", "5"}}),
                           errstr, sizeof errstr);
  ASSERT_NE(p, nullptr) << errstr;
  for (int i = 0; i < n; i++) {
    std::string v = "r" + std::to_string(i);
    ASSERT_EQ(ravlin_producev(p, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, i % partitions,
                              RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(),
                              RAVLIN_VTYPE_END),
              0);
  }
  EXPECT_EQ(ravlin_flush(p, 60000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(p);
}

/* Rebalance events of every member of a test, in the order they happened. */
struct NextGenJournal {
  struct Event {
    std::string member;
    bool assign;
    std::set<int> partitions;
    bool lost = false; /* a revocation of an assignment counted as lost */
  };
  std::mutex lock;
  std::vector<Event> events;
};

struct NextGenMember;
void NextGenRebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque);

struct NextGenMember {
  ravlin_t *rk = nullptr;
  std::string client_id;
  NextGenJournal *journal = nullptr;
  std::vector<std::string> values;
  std::set<int> read_from;
  NextGenMember(const std::string &bootstrap, const std::string &group, const char *client_id, const char *strategy,
         std::initializer_list<std::pair<const char *, const char *>> extra = {}, NextGenJournal *journal = nullptr)
      : client_id(client_id), journal(journal) {
    char errstr[512];
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()},
                                    {"group.id", group.c_str()},
                                    {"group.protocol", "consumer"},
                                    {"client.id", client_id},
                                    {"partition.assignment.strategy", strategy},
                                    {"auto.offset.reset", "earliest"},
                                    {"fetch.wait.max.ms", "100"}});
    for (const auto &[k, v] : extra)
      EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << errstr;
    if (const char *d = std::getenv("CGRP_TEST_DEBUG")) ravlin_conf_set(conf, "debug", d, nullptr, 0);
    if (journal) {
      ravlin_conf_set_rebalance_cb(conf, NextGenRebalanceCb);
      ravlin_conf_set_opaque(conf, this);
    }
    rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    if (!rk) ravlin_conf_destroy(conf);
  }
  ~NextGenMember() { Close(); }
  void Close() {
    if (!rk) return;
    EXPECT_EQ(ravlin_consumer_close(rk), 0);
    ravlin_destroy(rk);
    rk = nullptr;
  }
  void Subscribe(const std::string &topic) {
    auto *l = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(l, topic.c_str(), RAVLIN_PARTITION_UA);
    EXPECT_EQ(ravlin_subscribe(rk, l), 0);
    ravlin_topic_partition_list_destroy(l);
  }
  std::set<int> Assigned() {
    ravlin_topic_partition_list_t *a = nullptr;
    std::set<int> ps;
    if (ravlin_assignment(rk, &a)) return ps;
    for (int i = 0; i < a->cnt; i++) ps.insert(a->elems[i].partition);
    ravlin_topic_partition_list_destroy(a);
    return ps;
  }
  void Poll() {
    ravlin_message_t *m = ravlin_consumer_poll(rk, 20);
    if (!m) return;
    if (!m->err) {
      values.emplace_back(static_cast<const char *>(m->payload), m->len);
      read_from.insert(m->partition);
    }
    ravlin_message_destroy(m);
  }
};

/* Records the event, then applies it the way the rebalance protocol asks. */
void NextGenRebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
  auto *m = static_cast<NextGenMember *>(opaque);
  const bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  {
    NextGenJournal::Event e{m->client_id, assign, {}, !assign && ravlin_assignment_lost(rk) != 0};
    for (int i = 0; parts && i < parts->cnt; i++) e.partitions.insert(parts->elems[i].partition);
    std::lock_guard lk(m->journal->lock);
    m->journal->events.push_back(std::move(e));
  }
  if (std::string(ravlin_rebalance_protocol(rk)) == "COOPERATIVE") {
    ravlin_error_t *e = assign ? ravlin_incremental_assign(rk, parts) : ravlin_incremental_unassign(rk, parts);
    EXPECT_EQ(e, nullptr) << ravlin_error_string(e);
    if (e) ravlin_error_destroy(e);
  } else {
    EXPECT_EQ(ravlin_assign(rk, assign ? parts : nullptr), 0);
  }
}

std::set<int> Range(int n) {
  std::set<int> s;
  for (int i = 0; i < n; i++) s.insert(i);
  return s;
}

bool Disjoint(const std::set<int> &a, const std::set<int> &b) {
  for (int p : a)
    if (b.count(p)) return false;
  return true;
}

TEST(CgrpConsumerKafka, TwoMembersShareThePartitionsAndReadEveryRecordOnce) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  LogCapture::Get().Clear();
  const int kParts = 6, kRecords = 600;
  std::string topic = UniqueTopic("kip848");
  CreateTopic(bootstrap, topic, "--partitions 6 --replication-factor 1");
  std::string group = topic + "-g";
  NextGenJournal journal;
  NextGenMember a(bootstrap, group, "a", "cooperative-sticky", {{"debug", "cgrp"}}, &journal),
      b(bootstrap, group, "b", "cooperative-sticky", {}, &journal);
  a.Subscribe(topic);
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        return a.Assigned() == Range(kParts);
      },
      60000))
      << LogCapture::Get().Dump();
  b.Subscribe(topic);
  std::set<int> pa, pb;
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        b.Poll();
        pa = a.Assigned();
        pb = b.Assigned();
        return pa.size() == 3 && pb.size() == 3;
      },
      60000))
      << "a " << pa.size() << " b " << pb.size() << "\n"
      << LogCapture::Get().Dump();
  EXPECT_TRUE(Disjoint(pa, pb));
  /* Revoke before assign: b is given a partition only after a revoked it,
   * and a revoked none of those it kept. */
  {
    std::lock_guard lk(journal.lock);
    const auto &ev = journal.events;
    for (size_t i = 0; i < ev.size(); i++) {
      if (ev[i].member != "b" || !ev[i].assign) continue;
      for (int p : ev[i].partitions) {
        bool revoked_before = false;
        for (size_t j = 0; j < i; j++)
          revoked_before |= ev[j].member == "a" && !ev[j].assign && ev[j].partitions.count(p);
        EXPECT_TRUE(revoked_before) << "partition " << p;
      }
    }
    for (const auto &e : ev)
      if (e.member == "a" && !e.assign) {
        for (int p : e.partitions) EXPECT_FALSE(pa.count(p)) << "a revoked " << p << " that it keeps";
      }
  }
  /* The broker's view: the same split, and its uniform assignor. */
  std::map<std::string, std::set<int>> view;
  EXPECT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        b.Poll();
        view = BrokerView(bootstrap, group);
        return view["a"] == pa && view["b"] == pb;
      },
      30000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose");
  EXPECT_EQ(BrokerAssignor(bootstrap, group), "uniform") << DescribeNextGenGroup(bootstrap, group, "--state");

  /* Every record once, each from its member's partitions. */
  ProduceAcross(bootstrap, topic, kRecords, kParts);
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        b.Poll();
        return a.values.size() + b.values.size() >= static_cast<size_t>(kRecords);
      },
      60000))
      << a.values.size() << " + " << b.values.size();
  for (int i = 0; i < 20; i++) { /* nothing more arrives */
    a.Poll();
    b.Poll();
  }
  std::multiset<std::string> all(a.values.begin(), a.values.end());
  all.insert(b.values.begin(), b.values.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(a.read_from, pa);
  EXPECT_EQ(b.read_from, pb);

  /* a leaves (a heartbeat with epoch -1 that the coordinator answers): its
   * partitions move to b, which reads what follows from all six. */
  a.Close();
  EXPECT_TRUE(LogCapture::Get().Has("LEAVEGROUP|ConsumerGroupHeartbeat response received in state up"))
      << LogCapture::Get().Dump();
  ASSERT_TRUE(WaitUntil(
      [&] {
        b.Poll();
        return b.Assigned() == Range(kParts);
      },
      60000))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(WaitUntil(
      [&] {
        b.Poll();
        view = BrokerView(bootstrap, group);
        return view.size() == 1 && view["b"] == Range(kParts);
      },
      30000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose");
  b.values.clear();
  b.read_from.clear();
  ProduceAcross(bootstrap, topic, 60, kParts);
  EXPECT_TRUE(WaitUntil(
      [&] {
        b.Poll();
        return b.values.size() >= 60;
      },
      60000));
  EXPECT_EQ(b.values.size(), 60u);
  EXPECT_EQ(b.read_from, Range(kParts)) << LogCapture::Get().Dump();
}

/* A static member (group.instance.id) leaves with epoch -2: the coordinator
 * keeps its partitions for the session time-out instead of moving them to
 * the other member, and a new process with the same instance id takes them
 * back as they were; the other member's assignment never changes. */
TEST(CgrpConsumerKafka, StaticMemberLeavesWithEpochMinusTwoAndIsReplaced) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  LogCapture::Get().Clear();
  const int kParts = 6;
  std::string topic = UniqueTopic("kip848-static");
  CreateTopic(bootstrap, topic, "--partitions 6 --replication-factor 1");
  std::string group = topic + "-g";
  auto a = std::make_unique<NextGenMember>(bootstrap, group, "a", "cooperative-sticky",
                                    std::initializer_list<std::pair<const char *, const char *>>{
                                        {"group.instance.id", "static-a"}, {"debug", "cgrp"}});
  NextGenMember b(bootstrap, group, "b", "cooperative-sticky");
  a->Subscribe(topic);
  b.Subscribe(topic);
  std::set<int> pa, pb;
  std::map<std::string, std::set<int>> view;
  ASSERT_TRUE(WaitUntil(
      [&] {
        a->Poll();
        b.Poll();
        pa = a->Assigned();
        pb = b.Assigned();
        view = BrokerView(bootstrap, group);
        return pa.size() == 3 && pb.size() == 3 && view["a"] == pa && view["b"] == pb;
      },
      90000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose") << LogCapture::Get().Dump();

  a->Close();
  a.reset();
  EXPECT_TRUE(LogCapture::Get().Has("generation id -2, group instance id \"static-a\""))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("LEAVEGROUP|ConsumerGroupHeartbeat response received in state"))
      << LogCapture::Get().Dump();

  // The coordinator holds a's partitions for it: b gains none of them while
  // it keeps polling (a member that left with -1 would have its partitions
  // moved within a heartbeat or two, 500 ms each).
  std::set<int> seen_by_b;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    b.Poll();
    for (int p : b.Assigned()) seen_by_b.insert(p);
  }
  EXPECT_EQ(seen_by_b, pb) << LogCapture::Get().Dump();

  // Still inside the broker's session time-out (10 s) the replacement is in.
  NextGenMember a2(bootstrap, group, "a2", "cooperative-sticky", {{"group.instance.id", "static-a"}});
  a2.Subscribe(topic);
  ASSERT_TRUE(WaitUntil(
      [&] {
        a2.Poll();
        b.Poll();
        for (int p : b.Assigned()) seen_by_b.insert(p);
        return a2.Assigned() == pa;
      },
      60000))
      << LogCapture::Get().Dump();
  EXPECT_EQ(seen_by_b, pb) << "b never held a partition of the member that left";
  EXPECT_TRUE(WaitUntil(
      [&] {
        a2.Poll();
        b.Poll();
        view = BrokerView(bootstrap, group);
        return view.size() == 2 && view["a2"] == pa && view["b"] == pb;
      },
      30000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose");
  std::set<int> all = pa;
  all.insert(pb.begin(), pb.end());
  EXPECT_EQ(all, Range(kParts));
}

/* A child process the test started, stopped by its id at the end. */
struct Child {
  pid_t pid = -1;
  explicit Child(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
};

TEST(CgrpConsumerKafka, MixedGroupWithJavaConsumerOnTheSameProtocol) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  LogCapture::Get().Clear();
  const int kParts = 4;
  std::string topic = UniqueTopic("kip848-mixed");
  CreateTopic(bootstrap, topic, "--partitions 4 --replication-factor 1");
  std::string group = topic + "-g";
  NextGenMember ours(bootstrap, group, "ours", "range");
  ours.Subscribe(topic);
  ASSERT_TRUE(WaitUntil(
      [&] {
        ours.Poll();
        return ours.Assigned() == Range(kParts);
      },
      60000))
      << LogCapture::Get().Dump();
  /* Kafka's Java consumer joins with the same protocol; both use the range assignor. */
  Child java(ostrel::peers::KafkaToolArgv(
      Classpath(), {"org.apache.kafka.tools.consumer.ConsoleConsumer", "--bootstrap-server", bootstrap, "--topic", topic,
                    "--group", group, "--consumer-property", "group.protocol=consumer", "--consumer-property",
                    "group.remote.assignor=range", "--consumer-property", "client.id=java"}));
  ASSERT_GT(java.pid, 0);
  std::set<int> mine;
  std::map<std::string, std::set<int>> view;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ours.Poll();
        mine = ours.Assigned();
        view = BrokerView(bootstrap, group);
        return mine.size() == 2 && view.size() == 2 && view["ours"] == mine && view["java"].size() == 2;
      },
      90000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose") << LogCapture::Get().Dump();
  EXPECT_TRUE(Disjoint(view["ours"], view["java"]));
  std::set<int> all = view["ours"];
  all.insert(view["java"].begin(), view["java"].end());
  EXPECT_EQ(all, Range(kParts));
  EXPECT_EQ(BrokerAssignor(bootstrap, group), "range");
}

/* The coordinator stalls right after b left: a's next heartbeat, the one the
 * coordinator answers with a's new epoch (a takes b's partitions), times out
 * before the answer comes. The heartbeat a sends after it carries the epoch
 * before; the coordinator accepts it as a full request with what a owns, so
 * a keeps its partitions instead of losing them to a fence (and reading
 * their records again from the last commit). */
TEST(CgrpConsumerKafka, HeartbeatWhoseAnswerIsLostKeepsThePartitions) {
  RAVLIN_OWN_KAFKA(kafka, "ravlin-cgrp-lost-answer");
  const std::string bootstrap = kafka.Bootstrap();
  LogCapture::Get().Clear();
  std::string topic = UniqueTopic("kip848-lost");
  CreateTopic(bootstrap, topic, "--partitions 4 --replication-factor 1");
  std::string group = topic + "-g";
  NextGenJournal journal;
  NextGenMember a(bootstrap, group, "a", "cooperative-sticky", {{"debug", "cgrp"}}, &journal),
      b(bootstrap, group, "b", "cooperative-sticky", {}, &journal);
  a.Subscribe(topic);
  b.Subscribe(topic);
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        b.Poll();
        return a.Assigned().size() == 2 && b.Assigned().size() == 2;
      },
      60000))
      << LogCapture::Get().Dump();
  b.Close();
  ASSERT_TRUE(kafka.Pause());
  // Stalled until a's heartbeat has timed out.
  EXPECT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        return LogCapture::Get().Has("Timed out ConsumerGroupHeartbeatRequest");
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  kafka.Resume();
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        return a.Assigned() == Range(4);
      },
      60000))
      << LogCapture::Get().Dump();
  std::lock_guard lk(journal.lock);
  for (const auto &e : journal.events)
    EXPECT_FALSE(e.lost) << e.member << " lost its partitions\n" << LogCapture::Get().Dump();
}

/* A member whose process stops past the session time-out is fenced; once it
 * runs again it rejoins and takes its partitions back. The member runs in a
 * child process of its own so that the stop freezes it whole. */
TEST(CgrpConsumerKafka, FencedMemberRejoinsAfterItsProcessWasStopped) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  const int kParts = 2;
  std::string topic = UniqueTopic("kip848-fence");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  std::string group = topic + "-g";
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  setenv("CGRP_FENCE_BOOTSTRAP", bootstrap.c_str(), 1);
  setenv("CGRP_FENCE_TOPIC", topic.c_str(), 1);
  Child member({exe, "--gtest_filter=CgrpConsumerKafkaChild.DISABLED_RunMember", "--gtest_also_run_disabled_tests"});
  unsetenv("CGRP_FENCE_BOOTSTRAP");
  unsetenv("CGRP_FENCE_TOPIC");
  ASSERT_GT(member.pid, 0);
  std::map<std::string, std::set<int>> view;
  ASSERT_TRUE(WaitUntil(
      [&] {
        view = BrokerView(bootstrap, group);
        return view["fenced"] == Range(kParts);
      },
      90000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose");
  /* Stopped past the broker's session time-out, the member is removed. */
  kill(member.pid, SIGSTOP);
  EXPECT_TRUE(WaitUntil([&] { return BrokerView(bootstrap, group).empty(); }, 60000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose");
  kill(member.pid, SIGCONT);
  EXPECT_TRUE(WaitUntil(
      [&] {
        view = BrokerView(bootstrap, group);
        return view["fenced"] == Range(kParts);
      },
      60000))
      << DescribeNextGenGroup(bootstrap, group, "--members --verbose");
}

/* The member of the test above, run only as its child. */
TEST(CgrpConsumerKafkaChild, DISABLED_RunMember) {
  const char *bootstrap = std::getenv("CGRP_FENCE_BOOTSTRAP");
  const char *topic = std::getenv("CGRP_FENCE_TOPIC");
  if (!bootstrap || !topic) GTEST_SKIP() << "run by FencedMemberRejoinsAfterItsProcessWasStopped";
  NextGenMember m(bootstrap, std::string(topic) + "-g", "fenced", "cooperative-sticky");
  m.Subscribe(topic);
  for (;;) m.Poll(); /* until the parent ends it */
}

}  // namespace

// The consumer group service on a real Apache Kafka 4.3.1 broker, checked
// with Kafka's ConsumerGroupCommand: a classic range group of three members
// (client ids a, b, c) on a 7-partition topic, and synchronous, automatic
// and queued commits that the broker shows as the group's offsets (a group
// without commits starting at the earliest offset); a member whose
// application stops polling leaves the group and comes back with the next
// poll; round-robin and cooperative-sticky groups mixed with Kafka's Java
// consumer end with disjoint, complete assignments whichever member leads,
// and in the cooperative rebalance our member gives up none of the
// partitions it keeps; a cooperative member that loses a topic (a new
// subscription, the topic deleted) gives back exactly its partitions; a
// read_uncommitted member is not held up by a transaction's pending
// offsets; a changed assignor drops the old one's state; a leader without
// a rack assigns by the other members' racks (the shared three-node
// cluster); on three brokers of the test's own, a commit survives killing
// the broker of the group's coordinator; and on a broker of its own that
// creates topics on request, a subscription creates one only when the
// consumer allows it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assignor/ravlin_assignor.h"
#include "core/ravlin_handle.h"
#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "test/peers/kafka_cluster.h"
#include "ravlin_test_util.h"

extern char **environ;

using ravlin_test::Classpath;
using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;
using ravlin_test::WaitUntil;

namespace {

std::string DescribeClassicGroup(const std::string &bootstrap, const std::string &group, const std::string &what) {
  int st;
  std::string out = Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " + bootstrap +
                             " --describe --group " + group + " " + what,
                         &st);
  return out;
}

/* Client id -> the "topic:p,q" current assignment ConsumerGroupCommand shows
 * (columns GROUP CONSUMER-ID HOST CLIENT-ID #PARTITIONS CURRENT-EPOCH
 * CURRENT-ASSIGNMENT ...). */
std::map<std::string, std::string> MemberAssignments(const std::string &bootstrap, const std::string &group) {
  std::map<std::string, std::string> out;
  std::istringstream in(DescribeClassicGroup(bootstrap, group, "--members --verbose"));
  static const std::regex row(R"(^\S+\s+\S+\s+\S+\s+(\S+)\s+\d+\s+\S+\s+(\S+).*$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.rfind("GROUP", 0) == 0 || !std::regex_match(line, m, row)) continue;
    out[m[1]] = m[2];
  }
  return out;
}

/* Rebalance events of the members that keep one, in the order they happened. */
struct Journal {
  struct Event {
    std::string member;
    bool assign;
    std::set<int> partitions;
    std::set<std::string> tps; /* "topic:partition" */
    bool lost = false;         /* the assignment was lost when the event came */
  };
  std::mutex lock;
  std::vector<Event> events;
};

void RebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque);

struct ClassicMember {
  ravlin_t *rk = nullptr;
  std::string client_id;
  Journal *journal = nullptr;
  ClassicMember(const std::string &bootstrap, const std::string &group, const char *client_id, const char *strategy,
         std::initializer_list<std::pair<const char *, const char *>> extra = {}, Journal *journal = nullptr)
      : client_id(client_id), journal(journal) {
    char errstr[512];
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()},
                                    {"group.id", group.c_str()},
                                    {"client.id", client_id},
                                    {"partition.assignment.strategy", strategy},
                                    {"session.timeout.ms", "10000"},
                                    {"heartbeat.interval.ms", "500"},
                                    {"enable.auto.commit", "false"}});
    for (const auto &[k, v] : extra)
      EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << errstr;
    if (journal) {
      ravlin_conf_set_rebalance_cb(conf, RebalanceCb);
      ravlin_conf_set_opaque(conf, this);
    }
    rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
  }
  ~ClassicMember() {
    if (rk) {
      EXPECT_EQ(ravlin_consumer_close(rk), 0);
      ravlin_destroy(rk);
    }
  }
  void Subscribe(const std::string &topic) {
    auto *l = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(l, topic.c_str(), RAVLIN_PARTITION_UA);
    EXPECT_EQ(ravlin_subscribe(rk, l), 0);
    ravlin_topic_partition_list_destroy(l);
  }
  std::vector<int32_t> Assigned() {
    ravlin_topic_partition_list_t *a = nullptr;
    std::vector<int32_t> ps;
    if (ravlin_assignment(rk, &a)) return ps;
    for (int i = 0; i < a->cnt; i++) ps.push_back(a->elems[i].partition);
    ravlin_topic_partition_list_destroy(a);
    std::sort(ps.begin(), ps.end());
    return ps;
  }
  void Poll() {
    if (ravlin_message_t *m = ravlin_consumer_poll(rk, 20)) ravlin_message_destroy(m);
  }
};

TEST(CgrpKafka, RangeGroupOfThreeAsConsumerGroupCommandShows) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("range7");
  CreateTopic(bootstrap, topic, "--partitions 7 --replication-factor 1");
  std::string group = topic + "-g";
  ClassicMember a(bootstrap, group, "a", "range"), b(bootstrap, group, "b", "range"), c(bootstrap, group, "c", "range");
  for (ClassicMember *m : {&a, &b, &c}) m->Subscribe(topic);
  using V = std::vector<int32_t>;
  bool settled = WaitUntil(
      [&] {
        for (ClassicMember *m : {&a, &b, &c}) m->Poll();
        return a.Assigned() == V{0, 1, 2} && b.Assigned() == V{3, 4} && c.Assigned() == V{5, 6};
      },
      60000);
  ASSERT_TRUE(settled) << "a " << a.Assigned().size() << " b " << b.Assigned().size() << " c "
                       << c.Assigned().size();
  /* The broker's view, once every member synced this generation. */
  std::map<std::string, std::string> want = {
      {"a", topic + ":0,1,2"}, {"b", topic + ":3,4"}, {"c", topic + ":5,6"}};
  std::map<std::string, std::string> got;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (ClassicMember *m : {&a, &b, &c}) m->Poll();
        got = MemberAssignments(bootstrap, group);
        return got == want;
      },
      30000))
      << DescribeClassicGroup(bootstrap, group, "--members --verbose");

  /* A synchronous commit shows as the group's offset. */
  auto *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(offsets, topic.c_str(), 4)->offset = 0;
  EXPECT_EQ(ravlin_commit(b.rk, offsets, 0), 0);
  ravlin_topic_partition_list_destroy(offsets);
  std::string desc = DescribeClassicGroup(bootstrap, group, "--offsets");
  std::regex committed(group + R"(\s+)" + topic + R"(\s+4\s+0\s)");
  EXPECT_TRUE(std::regex_search(desc, committed)) << desc;
}

/* A member whose application stops polling leaves the group as the broker
 * sees it, and is back once the application polls again. */
TEST(CgrpKafka, MaxPollIntervalExceededLeavesTheGroupUntilThePollAfter) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("maxpoll");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  std::string group = topic + "-g";
  ClassicMember m(bootstrap, group, "mp", "range", {{"session.timeout.ms", "6000"}, {"max.poll.interval.ms", "6000"}});
  ASSERT_NE(m.rk, nullptr);
  m.Subscribe(topic);
  /* The application polls on a thread of its own: a look through ConsumerGroupCommand takes seconds. */
  std::atomic<bool> polling{false};
  std::thread poller;
  auto start_polling = [&] {
    polling = true;
    poller = std::thread([&] {
      while (polling.load()) m.Poll();
    });
  };
  auto stop_polling = [&] {
    polling = false;
    poller.join();
  };
  std::map<std::string, std::string> want = {{"mp", topic + ":0,1"}};
  start_polling();
  bool joined = WaitUntil(
      [&] { return m.Assigned() == std::vector<int32_t>{0, 1} && MemberAssignments(bootstrap, group) == want; },
      60000);
  stop_polling();
  ASSERT_TRUE(joined) << DescribeClassicGroup(bootstrap, group, "--members --verbose");

  /* No poll from here on: the broker's group loses its member. */
  EXPECT_TRUE(WaitUntil([&] { return MemberAssignments(bootstrap, group).empty(); }, 60000))
      << DescribeClassicGroup(bootstrap, group, "--members --verbose");

  ravlin_message_t *err = nullptr;
  for (int i = 0; i < 50 && !err; i++) err = ravlin_consumer_poll(m.rk, 100);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->err, RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED);
  ravlin_message_destroy(err);
  start_polling();
  EXPECT_TRUE(WaitUntil([&] { return MemberAssignments(bootstrap, group) == want; }, 60000))
      << DescribeClassicGroup(bootstrap, group, "--members --verbose");
  stop_polling();
}

/* Records the event, then applies it the way the rebalance protocol asks. */
void RebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
  auto *m = static_cast<ClassicMember *>(opaque);
  const bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  {
    Journal::Event e{m->client_id, assign, {}, {}, ravlin_assignment_lost(rk) != 0};
    for (int i = 0; parts && i < parts->cnt; i++) {
      e.partitions.insert(parts->elems[i].partition);
      e.tps.insert(std::string(parts->elems[i].topic) + ":" + std::to_string(parts->elems[i].partition));
    }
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

/* Kafka's Java console consumer as a classic member of the group with the
 * given assignor class, stopped by its process id at the end. */
struct JavaMember {
  pid_t pid = -1;
  JavaMember(const std::string &bootstrap, const std::string &topic, const std::string &group,
             const std::string &assignor) {
    std::vector<std::string> argv = ostrel::peers::KafkaToolArgv(
        Classpath(), {"org.apache.kafka.tools.consumer.ConsoleConsumer", "--bootstrap-server", bootstrap, "--topic",
                      topic, "--group", group, "--consumer-property", "partition.assignment.strategy=" + assignor,
                      "--consumer-property", "client.id=java", "--consumer-property", "session.timeout.ms=10000",
                      "--consumer-property", "heartbeat.interval.ms=500"});
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~JavaMember() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
};

/* "topic:p,q" (or "-") as a set of partitions. */
std::set<int> Partitions(const std::string &assignment) {
  std::set<int> ps;
  auto colon = assignment.rfind(':');
  if (colon == std::string::npos) return ps;
  std::stringstream list(assignment.substr(colon + 1));
  for (std::string p; std::getline(list, p, ',');)
    if (!p.empty() && std::isdigit(static_cast<unsigned char>(p[0]))) ps.insert(std::stoi(p));
  return ps;
}

std::set<int> AssignedSet(ClassicMember &m) {
  std::vector<int32_t> v = m.Assigned();
  return {v.begin(), v.end()};
}

/* Two of our members and a Java member on a 6-partition topic, with the
 * leader ours (first to join) or Java's. The broker's view ends with every
 * partition owned by exactly one member, ours as our members see them. */
void MixedGroup(const char *strategy, const char *java_assignor, bool java_leads, Journal *journal) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  const int kParts = 6;
  std::string topic = UniqueTopic(std::string("mixed-") + strategy);
  CreateTopic(bootstrap, topic, "--partitions 6 --replication-factor 1");
  std::string group = topic + "-g";
  std::set<int> all;
  for (int p = 0; p < kParts; p++) all.insert(p);
  std::unique_ptr<JavaMember> java;
  if (java_leads) {
    java = std::make_unique<JavaMember>(bootstrap, topic, group, java_assignor);
    ASSERT_GT(java->pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Partitions(MemberAssignments(bootstrap, group)["java"]) == all; }, 90000))
        << DescribeClassicGroup(bootstrap, group, "--members --verbose");
  }
  ClassicMember a(bootstrap, group, "a", strategy, {}, journal), b(bootstrap, group, "b", strategy, {}, journal);
  a.Subscribe(topic);
  if (!java_leads) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          a.Poll();
          return AssignedSet(a) == all;
        },
        60000));
  }
  b.Subscribe(topic);
  if (!java_leads) {
    java = std::make_unique<JavaMember>(bootstrap, topic, group, java_assignor);
    ASSERT_GT(java->pid, 0);
  }
  /* A look through ConsumerGroupCommand takes seconds: our members poll on a thread of their own meanwhile. */
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling.load()) {
      a.Poll();
      b.Poll();
    }
  });
  std::map<std::string, std::set<int>> view;
  bool settled = WaitUntil(
      [&] {
        view.clear();
        for (const auto &[id, as] : MemberAssignments(bootstrap, group)) view[id] = Partitions(as);
        if (view.size() != 3 || view["a"].empty() || view["b"].empty() || view["java"].empty()) return false;
        size_t n = 0;
        std::set<int> u;
        for (const auto &[id, ps] : view) {
          n += ps.size();
          u.insert(ps.begin(), ps.end());
        }
        return n == static_cast<size_t>(kParts) && u == all && view["a"] == AssignedSet(a) &&
               view["b"] == AssignedSet(b);
      },
      120000);
  polling = false;
  poller.join();
  ASSERT_TRUE(settled) << DescribeClassicGroup(bootstrap, group, "--members --verbose");
  /* Two partitions each: both assignors balance a single topic evenly. */
  for (const auto &[id, ps] : view) EXPECT_EQ(ps.size(), 2u) << id;
  if (journal) {
    /* Our members gave up none of the partitions they hold in the end. */
    std::map<std::string, std::set<int>> final_ = {{"a", AssignedSet(a)}, {"b", AssignedSet(b)}};
    std::lock_guard lk(journal->lock);
    bool revoked_any = false;
    for (const auto &e : journal->events) {
      if (e.assign) continue;
      revoked_any |= !e.partitions.empty();
      for (int p : e.partitions)
        EXPECT_FALSE(final_[e.member].count(p)) << e.member << " revoked " << p << " that it keeps";
    }
    /* Joining after a held the whole topic, b and Java made it give some up. */
    if (!java_leads) {
      EXPECT_TRUE(revoked_any);
    }
  }
}

TEST(CgrpKafka, RoundRobinGroupMixedWithJavaMembers) {
  for (bool java_leads : {false, true}) {
    SCOPED_TRACE(java_leads ? "the Java member leads" : "our member leads");
    MixedGroup("roundrobin", "org.apache.kafka.clients.consumer.RoundRobinAssignor", java_leads, nullptr);
  }
}

TEST(CgrpKafka, CooperativeStickyGroupMixedWithJavaMembers) {
  for (bool java_leads : {false, true}) {
    SCOPED_TRACE(java_leads ? "the Java member leads" : "our member leads");
    Journal journal;
    MixedGroup("cooperative-sticky", "org.apache.kafka.clients.consumer.CooperativeStickyAssignor", java_leads,
               &journal);
  }
}

/* n records "v<i>" into the partition, acknowledged by every in-sync replica. */
void ProduceTo(const std::string &bootstrap, const std::string &topic, int32_t partition, int n) {
  char errstr[256];
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER,
                           MakeConf({{"bootstrap.servers", bootstrap.c_str()}, {"linger.ms", "5"}, {"acks", "all"}}),
                           errstr, sizeof errstr);
  ASSERT_NE(p, nullptr) << errstr;
  for (int i = 0; i < n; i++) {
    std::string v = "v" + std::to_string(i);
    ASSERT_EQ(ravlin_producev(p, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, partition,
                              RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(),
                              RAVLIN_VTYPE_END),
              0);
  }
  EXPECT_EQ(ravlin_flush(p, 60000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(p);
}

/* Partition -> committed offset, as ConsumerGroupCommand --offsets shows the group. */
std::map<int, long> CommittedOffsets(const std::string &bootstrap, const std::string &group,
                                     const std::string &topic) {
  std::map<int, long> out;
  std::istringstream in(DescribeClassicGroup(bootstrap, group, "--offsets"));
  const std::regex row("^" + group + R"(\s+)" + topic + R"(\s+(\d+)\s+(\d+)\s.*$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) out[std::stoi(m[1])] = std::stol(m[2]);
  }
  return out;
}

/* A member with automatic commits starts at the earliest offset (nothing
 * committed) and its automatic commits become the group's offsets; another
 * group's queued commit is reported to its callback and shows too. */
TEST(CgrpKafka, AutomaticAndQueuedCommitsShowAsTheGroupsOffsets) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("commits");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  ProduceTo(bootstrap, topic, 0, 10);
  ProduceTo(bootstrap, topic, 1, 6);

  std::string group = topic + "-auto";
  ClassicMember a(bootstrap, group, "auto", "range",
           {{"enable.auto.commit", "true"}, {"auto.commit.interval.ms", "200"}, {"auto.offset.reset", "earliest"}});
  ASSERT_NE(a.rk, nullptr);
  a.Subscribe(topic);
  std::map<int32_t, std::vector<int64_t>> read;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (ravlin_message_t *m = ravlin_consumer_poll(a.rk, 50)) {
          if (!m->err) read[m->partition].push_back(m->offset);
          ravlin_message_destroy(m);
        }
        return read[0].size() == 10 && read[1].size() == 6;
      },
      60000))
      << "read " << read[0].size() << " and " << read[1].size();
  EXPECT_EQ(read[0].front(), 0);
  EXPECT_EQ(read[1].front(), 0);
  std::map<int, long> committed;
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling.load()) a.Poll();
  });
  EXPECT_TRUE(WaitUntil(
      [&] {
        committed = CommittedOffsets(bootstrap, group, topic);
        return committed == std::map<int, long>{{0, 10}, {1, 6}};
      },
      60000))
      << DescribeClassicGroup(bootstrap, group, "--offsets");
  polling = false;
  poller.join();

  std::string qgroup = topic + "-queued";
  ClassicMember b(bootstrap, qgroup, "queued", "range", {{"auto.offset.reset", "earliest"}});
  ASSERT_NE(b.rk, nullptr);
  b.Subscribe(topic);
  ASSERT_TRUE(WaitUntil(
      [&] {
        b.Poll();
        return b.Assigned() == std::vector<int32_t>{0, 1};
      },
      60000));
  struct Done {
    std::atomic<int> calls{0};
    std::atomic<int> err{-1};
  } done;
  auto *offsets = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(offsets, topic.c_str(), 0)->offset = 4;
  ravlin_topic_partition_list_add(offsets, topic.c_str(), 1)->offset = 2;
  ASSERT_EQ(ravlin_commit_queue(
                b.rk, offsets, nullptr,
                [](ravlin_t *, ravlin_resp_err_t err, ravlin_topic_partition_list_t *, void *opaque) {
                  auto *d = static_cast<Done *>(opaque);
                  d->err = err;
                  d->calls++;
                },
                &done),
            RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(offsets);
  /* The callback runs from the application's polls. */
  ASSERT_TRUE(WaitUntil(
      [&] {
        b.Poll();
        return done.calls.load() > 0;
      },
      60000));
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.err.load(), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(CommittedOffsets(bootstrap, qgroup, topic), (std::map<int, long>{{0, 4}, {1, 2}}))
      << DescribeClassicGroup(bootstrap, qgroup, "--offsets");
}

/* The coordinator's id as ConsumerGroupCommand --state shows it ("host:port (id)"), or -1. */
int CoordinatorId(const std::string &bootstrap, const std::string &group) {
  std::smatch m;
  std::string out = DescribeClassicGroup(bootstrap, group, "--state");
  static const std::regex id(R"(\S+:\d+\s+\((\d+)\))");
  return std::regex_search(out, m, id) ? std::stoi(m[1]) : -1;
}

/* Three brokers of the test's own, the offsets topic on all three: the
 * broker of the group's coordinator is killed. The commit made before is
 * what the new coordinator gives the member, a commit made after reaches
 * the new coordinator, and a new member of the group starts there. */
TEST(CgrpKafkaCluster, CommitSurvivesTheCoordinatorsBrokerBeingKilled) {
  std::string shared;
  RAVLIN_SHARED_KAFKA_OR_SKIP(shared);
  ostrel::peers::OwnCluster own(OSTREL_SOURCE_DIR, "ravlin-coordkill");
  std::optional<ostrel::peers::KafkaCluster> c = own.Start();
  ASSERT_TRUE(c) << "start.sh --profile cluster3 failed";
  const std::string topic = UniqueTopic("coordkill");
  CreateTopic(c->bootstrap, topic, "--partitions 1 --replication-factor 3");
  ProduceTo(c->bootstrap, topic, 0, 20);
  const std::string group = topic + "-g";
  const std::initializer_list<std::pair<const char *, const char *>> earliest = {{"auto.offset.reset", "earliest"}};
  auto m = std::make_unique<ClassicMember>(c->bootstrap, group, "k", "range", earliest);
  ASSERT_NE(m->rk, nullptr);
  m->Subscribe(topic);
  ASSERT_TRUE(WaitUntil(
      [&] {
        m->Poll();
        return m->Assigned() == std::vector<int32_t>{0};
      },
      90000));
  auto commit = [&](int64_t offset) {
    auto *o = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(o, topic.c_str(), 0)->offset = offset;
    ravlin_resp_err_t err = ravlin_commit(m->rk, o, 0);
    ravlin_topic_partition_list_destroy(o);
    return err;
  };
  ASSERT_EQ(commit(5), RAVLIN_RESP_ERR_NO_ERROR);
  const int coord = CoordinatorId(c->bootstrap, group);
  ASSERT_GE(coord, 1) << DescribeClassicGroup(c->bootstrap, group, "--state");
  ASSERT_LE(coord, 3);
  ASSERT_GT(c->nodes[coord - 1].pid, 0);
  ASSERT_EQ(kill(c->nodes[coord - 1].pid, SIGKILL), 0);
  std::string survivor = c->nodes[coord % 3].bootstrap;

  /* The member finds the new coordinator, which has the offset. */
  int64_t seen = -1;
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling.load()) m->Poll();
  });
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto *o = ravlin_topic_partition_list_new(1);
        ravlin_topic_partition_list_add(o, topic.c_str(), 0);
        if (ravlin_committed(m->rk, o, 5000) == RAVLIN_RESP_ERR_NO_ERROR && !o->elems[0].err)
          seen = o->elems[0].offset;
        ravlin_topic_partition_list_destroy(o);
        return seen == 5;
      },
      120000))
      << "committed offset " << seen;
  /* A commit after the move reaches the new coordinator (asked again while it is being elected). */
  ravlin_resp_err_t err = RAVLIN_RESP_ERR__FAIL;
  EXPECT_TRUE(WaitUntil([&] { return (err = commit(8)) == RAVLIN_RESP_ERR_NO_ERROR; }, 120000))
      << ravlin_err2name(err);
  polling = false;
  poller.join();
  EXPECT_NE(CoordinatorId(survivor, group), coord);
  EXPECT_EQ(CommittedOffsets(survivor, group, topic), (std::map<int, long>{{0, 8}}))
      << DescribeClassicGroup(survivor, group, "--offsets");
  m.reset();

  ClassicMember next(c->bootstrap, group, "next", "range");
  ASSERT_NE(next.rk, nullptr);
  next.Subscribe(topic);
  int64_t first = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (ravlin_message_t *msg = ravlin_consumer_poll(next.rk, 50)) {
          if (!msg->err && first < 0) first = msg->offset;
          ravlin_message_destroy(msg);
        }
        return first >= 0;
      },
      120000));
  EXPECT_EQ(first, 8);
}

/* Our member's current assignment as "topic:partition" entries. */
std::set<std::string> AssignedTps(ClassicMember &m) {
  std::set<std::string> out;
  ravlin_topic_partition_list_t *a = nullptr;
  if (ravlin_assignment(m.rk, &a)) return out;
  for (int i = 0; i < a->cnt; i++)
    out.insert(std::string(a->elems[i].topic) + ":" + std::to_string(a->elems[i].partition));
  ravlin_topic_partition_list_destroy(a);
  return out;
}

std::set<std::string> TopicTps(const std::string &topic, std::initializer_list<int> partitions) {
  std::set<std::string> out;
  for (int p : partitions) out.insert(topic + ":" + std::to_string(p));
  return out;
}

std::vector<Journal::Event> Events(Journal &j) {
  std::lock_guard lk(j.lock);
  return j.events;
}

/* A cooperative member subscribed to two topics loses one of them, by a new
 * subscription or by the topic's deletion. Exactly that topic's partitions
 * are revoked through the application's callback (as lost when the topic
 * left the cluster), the broker's group then holds only the other topic's,
 * the loss makes the member join once, and its close revokes only what it
 * still holds. */
TEST(CgrpKafka, CooperativeMemberGivesBackOnlyTheTopicItLost) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "topic deleted" : "subscription changed");
    const std::string keep = UniqueTopic("coop-keep"), lose = UniqueTopic("coop-lose");
    CreateTopic(bootstrap, keep, "--partitions 2 --replication-factor 1");
    CreateTopic(bootstrap, lose, "--partitions 2 --replication-factor 1");
    const std::string group = keep + "-g";
    Journal journal;
    ClassicMember m(bootstrap, group, "coop", "cooperative-sticky",
             {{"topic.metadata.refresh.interval.ms", "500"}, {"fetch.wait.max.ms", "100"}, {"debug", "cgrp"}},
             &journal);
    ASSERT_NE(m.rk, nullptr);
    auto *both = ravlin_topic_partition_list_new(2);
    ravlin_topic_partition_list_add(both, keep.c_str(), RAVLIN_PARTITION_UA);
    ravlin_topic_partition_list_add(both, lose.c_str(), RAVLIN_PARTITION_UA);
    ASSERT_EQ(ravlin_subscribe(m.rk, both), 0);
    ravlin_topic_partition_list_destroy(both);
    std::set<std::string> all = TopicTps(keep, {0, 1}), lost = TopicTps(lose, {0, 1});
    all.insert(lost.begin(), lost.end());
    ASSERT_TRUE(WaitUntil(
        [&] {
          m.Poll();
          return AssignedTps(m) == all;
        },
        60000));
    const size_t before = Events(journal).size();
    /* The joins the loss itself asks for (the periodic metadata refresh may
     * add joins of its own, with its own reason). */
    auto joins = [&] {
      const std::string g = "|REJOIN|Group \"" + group + "\": ";
      int n = 0;
      for (const auto &l : ravlin_test::LogCapture::Get().Lines()) {
        const bool join = l.find(g + "Rejoining group") != std::string::npos ||
                          l.find(g + "Joining group") != std::string::npos;
        for (const char *reason : {"Incremental unassignment done", "Subscription modified", "topics not available"})
          n += join && l.find(reason) != std::string::npos;
      }
      return n;
    };
    const int joins_before = joins();

    std::atomic<bool> polling{true};
    std::thread poller([&] {
      while (polling.load()) m.Poll();
    });
    if (deleted) {
      int st;
      std::string out = Java("org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap +
                                 " --delete --topic " + lose,
                             &st);
      EXPECT_EQ(st, 0) << out;
    } else {
      m.Subscribe(keep);
    }
    /* The revocation of the lost topic, then the broker's view of a group that holds the other one. */
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto ev = Events(journal);
          for (size_t i = before; i < ev.size(); i++)
            if (!ev[i].assign && ev[i].tps == lost) return true;
          return false;
        },
        60000));
    const std::set<std::string> kept = TopicTps(keep, {0, 1});
    EXPECT_TRUE(WaitUntil(
        [&] {
          return AssignedTps(m) == kept && MemberAssignments(bootstrap, group)["coop"] == keep + ":0,1";
        },
        60000))
        << DescribeClassicGroup(bootstrap, group, "--members --verbose");
    polling = false;
    poller.join();
    EXPECT_EQ(joins() - joins_before, 1);
    if (!deleted) {
      EXPECT_TRUE(ravlin_test::LogCapture::Get().Has("Group \"" + group + "\" revoking 2 of 4 partition(s)"));
    } else {
      EXPECT_TRUE(ravlin_test::LogCapture::Get().Has("lost: 1 subscribed topic(s) no longer exist"));
    }

    ASSERT_EQ(ravlin_consumer_close(m.rk), 0);
    auto ev = Events(journal);
    std::vector<std::set<std::string>> revoked;
    for (size_t i = before; i < ev.size(); i++)
      if (!ev[i].assign) {
        revoked.push_back(ev[i].tps);
        if (ev[i].tps == lost) {
          EXPECT_EQ(ev[i].lost, deleted);
        }
      }
    EXPECT_EQ(revoked, (std::vector<std::set<std::string>>{lost, kept}));
    ravlin_destroy(m.rk);
    m.rk = nullptr;
  }
}

/* A read_uncommitted member starts where its group committed, even while a
 * transaction holds newer offsets of the group: it does not ask for stable
 * offsets, which a transaction that stays open would withhold. */
TEST(CgrpKafka, ReadUncommittedMemberStartsAtTheCommittedOffsetBesideAnOpenTransaction) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = UniqueTopic("unstable");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  ProduceTo(bootstrap, topic, 0, 10);
  const std::string group = topic + "-g";
  {
    ClassicMember first(bootstrap, group, "first", "range");
    ASSERT_NE(first.rk, nullptr);
    auto *o = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(o, topic.c_str(), 0)->offset = 2;
    ASSERT_EQ(ravlin_commit(first.rk, o, 0), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_topic_partition_list_destroy(o);
  }
  char errstr[512];
  ravlin_t *txn = ravlin_new(RAVLIN_PRODUCER,
                             MakeConf({{"bootstrap.servers", bootstrap.c_str()},
                                       {"transactional.id", (topic + "-txn").c_str()},
                                       {"transaction.timeout.ms", "300000"}}),
                             errstr, sizeof errstr);
  ASSERT_NE(txn, nullptr) << errstr;
  auto ok = [](ravlin_error_t *e) {
    std::string s = e ? ravlin_error_string(e) : "ok";
    if (e) ravlin_error_destroy(e);
    return s;
  };
  ASSERT_EQ(ok(ravlin_init_transactions(txn, 60000)), "ok");
  ASSERT_EQ(ok(ravlin_begin_transaction(txn)), "ok");
  ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata_new(group.c_str());
  auto *pending = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(pending, topic.c_str(), 0)->offset = 5;
  ASSERT_EQ(ok(ravlin_send_offsets_to_transaction(txn, pending, cgmd, 30000)), "ok");
  ravlin_topic_partition_list_destroy(pending);
  ravlin_consumer_group_metadata_destroy(cgmd);

  ClassicMember m(bootstrap, group, "uncommitted", "range", {{"isolation.level", "read_uncommitted"}});
  ASSERT_NE(m.rk, nullptr);
  m.Subscribe(topic);
  int64_t first_offset = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (ravlin_message_t *msg = ravlin_consumer_poll(m.rk, 50)) {
          if (!msg->err && first_offset < 0) first_offset = msg->offset;
          ravlin_message_destroy(msg);
        }
        return first_offset >= 0;
      },
      30000))
      << "the transaction holds the group's offset";
  EXPECT_EQ(first_offset, 2);
  EXPECT_EQ(ok(ravlin_abort_transaction(txn, 60000)), "ok");
  ravlin_destroy(txn);
}

/* A second cooperative assignor, "one-by-one": partition p of a topic goes
 * to its p-th subscriber (modulo their count). It keeps no state of its
 * own and counts the assignments it is handed with a state in the group's
 * slot, which could only be another assignor's. */
struct OneByOne {
  std::atomic<int> assignments{0}, foreign_state{0};
  static ravlin_resp_err_t Assign(ravlin_t *, const ravlin_assignor_t *, const char *, const ravlin_metadata_t *,
                                  ravlin_group_member_t *, size_t, ravlin_assignor_topic_t **topics, size_t topic_cnt,
                                  char *, size_t, void *) {
    for (size_t t = 0; t < topic_cnt; t++) {
      const ravlin_metadata_topic_t *md = topics[t]->metadata;
      const int n = topics[t]->members.cnt;
      for (int p = 0; n && p < md->partition_cnt; p++)
        ravlin_topic_partition_list_add(
            static_cast<ravlin_group_member_t *>(topics[t]->members.elems[p % n])->rkgm_assignment, md->topic, p);
    }
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  static void OnAssignment(const ravlin_assignor_t *rkas, void **state, const ravlin_topic_partition_list_t *,
                           const ravlin_proto_bytes_t *, const ravlin_consumer_group_metadata_t *) {
    auto *self = static_cast<OneByOne *>(rkas->rkas_opaque);
    self->assignments++;
    if (*state) self->foreign_state++;
  }
  /* Registered and enabled as the handle's creation does for the built-in
   * ones (there is no public registration), before the member subscribes:
   * after the handle's own assignors, or instead of them. */
  void Enable(ravlin_t *rk, bool only) {
    ASSERT_EQ(ravlin_assignor_add(rk, "consumer", "one-by-one", RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE, Assign,
                                  ravlin_assignor_get_metadata_with_empty_userdata, OnAssignment, nullptr, this),
              RAVLIN_RESP_ERR_NO_ERROR);
    kes_list_t *l = &rk->conf.partition_assignors;
    int enabled = 0;
    for (int i = 0; i < l->cnt; i++) {
      auto *rkas = static_cast<ravlin_assignor_t *>(l->elems[i]);
      if (rkas->rkas_enabled && only) {
        rkas->rkas_enabled = 0;
        rkas->rkas_index = INT32_MAX;
      }
      enabled += rkas->rkas_enabled;
    }
    auto *mine = static_cast<ravlin_assignor_t *>(ravlin_assignor_find(rk, "one-by-one"));
    mine->rkas_enabled = 1;
    mine->rkas_index = enabled;
    rk->conf.enabled_assignor_cnt = enabled + 1;
    kes_list_sort(l, [](const void *a, const void *b) {
      const int x = static_cast<const ravlin_assignor_t *>(a)->rkas_index;
      const int y = static_cast<const ravlin_assignor_t *>(b)->rkas_index;
      return x < y ? -1 : x > y ? 1 : 0;
    });
    l->flags &= ~KES_LIST_F_SORTED;
  }
};

/* A member whose group changes assignor (cooperative-sticky while it is
 * alone, "one-by-one" once a member that knows only that one joins) drops
 * the old assignor's state: the new assignor is never handed it, and none
 * of it outlives the member (the sanitizer build's leak check). */
TEST(CgrpKafka, ChangedAssignorDropsTheOldOnesState) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = UniqueTopic("assignor-change");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  const std::string group = topic + "-g";
  OneByOne at_a, at_b;
  ClassicMember a(bootstrap, group, "a", "cooperative-sticky");
  ASSERT_NE(a.rk, nullptr);
  at_a.Enable(a.rk, false);
  a.Subscribe(topic);
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        return a.Assigned() == std::vector<int32_t>{0, 1};
      },
      60000));
  EXPECT_EQ(at_a.assignments.load(), 0) << "the group began with cooperative-sticky";
  ClassicMember b(bootstrap, group, "b", "cooperative-sticky");
  ASSERT_NE(b.rk, nullptr);
  at_b.Enable(b.rk, true);
  b.Subscribe(topic);
  EXPECT_TRUE(WaitUntil(
      [&] {
        a.Poll();
        b.Poll();
        return a.Assigned().size() == 1 && b.Assigned().size() == 1;
      },
      60000))
      << DescribeClassicGroup(bootstrap, group, "--members --verbose");
  EXPECT_GT(at_a.assignments.load(), 0) << "the group moved to one-by-one";
  EXPECT_EQ(at_a.foreign_state.load(), 0);
  EXPECT_EQ(at_b.foreign_state.load(), 0);
  EXPECT_STREQ(ravlin_rebalance_protocol(a.rk), "COOPERATIVE");
}

/* On the three-node cluster (node N in rack rN), a leader without
 * "client.rack" assigns by the racks of the other members: it asks for the
 * partitions' racks because they have one. The members' ids begin with
 * their client ids, so without racks range would give "b" the first two
 * partitions; by rack it gets those of its rack r2. */
TEST(CgrpKafkaCluster, LeaderWithoutRackAssignsByTheMembersRacks) {
  std::optional<ostrel::peers::KafkaCluster> c = ostrel::peers::ClusterFromEnv();
  if (!c) {
    if (ravlin_test::KafkaRequired()) FAIL() << "no cluster: OSTREL_KAFKA_CLUSTER_BOOTSTRAP unset";
    GTEST_SKIP() << "no cluster (start.sh --profile cluster3 --instance cluster3)";
  }
  const std::string topic = UniqueTopic("racks"), own = UniqueTopic("racks-leader");
  CreateTopic(c->bootstrap, topic, "--replica-assignment 1,1,2,2");
  CreateTopic(c->bootstrap, own, "--partitions 1 --replication-factor 1");
  const std::string group = topic + "-g";
  ClassicMember lead(c->bootstrap, group, "lead", "range", {{"debug", "cgrp"}});
  ASSERT_NE(lead.rk, nullptr);
  lead.Subscribe(own);
  ASSERT_TRUE(WaitUntil(
      [&] {
        lead.Poll();
        return lead.Assigned() == std::vector<int32_t>{0};
      },
      60000));
  ClassicMember b(c->bootstrap, group, "b", "range", {{"client.rack", "r2"}});
  ClassicMember r1(c->bootstrap, group, "c", "range", {{"client.rack", "r1"}});
  ASSERT_NE(b.rk, nullptr);
  ASSERT_NE(r1.rk, nullptr);
  b.Subscribe(topic);
  r1.Subscribe(topic);
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (ClassicMember *m : {&lead, &b, &r1}) m->Poll();
        return AssignedTps(b) == TopicTps(topic, {2, 3}) && AssignedTps(r1) == TopicTps(topic, {0, 1});
      },
      90000))
      << "b " << AssignedTps(b).size() << " c " << AssignedTps(r1).size();
  EXPECT_TRUE(
      ravlin_test::LogCapture::Get().Has("I am elected leader for group \"" + group + "\" with 3 member(s)"));
}

/* Whether Kafka's topic tool lists topic on the broker. */
bool TopicListed(const std::string &bootstrap, const std::string &topic) {
  int st;
  std::string out = Java("org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap + " --list", &st);
  EXPECT_EQ(st, 0) << out;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line == topic) return true;
  return false;
}

/* On a broker that creates every topic a client asks about (Kafka's
 * default), a consumer's subscription creates none: a mistyped name is
 * reported to the application and stays no topic, though the periodic
 * metadata refresh keeps asking about it. Only a consumer that allows it
 * (allow.auto.create.topics=true) has the broker make the topic, and then
 * gets its partition. */
TEST(CgrpKafka, SubscriptionCreatesATopicOnlyWhenTheConsumerAllowsIt) {
  if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !ravlin_test::KafkaRequired())
    GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";
  ravlin_test::KafkaInstance kafka("autocreate");
  ASSERT_TRUE(kafka.Start(true, false, true)) << "test/peers/kafka/start.sh --auto-create-topics failed";
  const std::string bootstrap = kafka.Bootstrap();
  const std::string topic = UniqueTopic("autocreate");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allow.auto.create.topics=true" : "allow.auto.create.topics=false");
    const std::string typo = UniqueTopic("autocreate-typo");
    ravlin_test::LogCapture::Get().Clear();
    ClassicMember m(bootstrap, typo + "-g", "autocreate", "range",
             {{"allow.auto.create.topics", allow ? "true" : "false"},
              {"topic.metadata.refresh.interval.ms", "500"},
              {"debug", "metadata"}});
    ASSERT_NE(m.rk, nullptr);
    auto *both = ravlin_topic_partition_list_new(2);
    ravlin_topic_partition_list_add(both, topic.c_str(), RAVLIN_PARTITION_UA);
    ravlin_topic_partition_list_add(both, typo.c_str(), RAVLIN_PARTITION_UA);
    ASSERT_EQ(ravlin_subscribe(m.rk, both), 0);
    ravlin_topic_partition_list_destroy(both);
    if (!allow) {
      /* Both names in the periodic refresh, twice: the first one was answered. */
      const std::string periodic = "Requesting metadata for 2/2 topics: periodic topic and broker list refresh";
      std::string err;
      EXPECT_TRUE(WaitUntil(
          [&] {
            if (ravlin_message_t *msg = ravlin_consumer_poll(m.rk, 50)) {
              const std::string text = msg->err ? ravlin_message_errstr(msg) : "";
              if (err.empty() && text.find(typo) != std::string::npos) err = text;
              ravlin_message_destroy(msg);
            }
            return !err.empty() && m.Assigned().size() == 2 &&
                   ravlin_test::LogCapture::Get().Count(periodic) >= 2;
          },
          60000))
          << ravlin_test::LogCapture::Get().Dump();
      EXPECT_EQ(err, "Subscribed topic not available: " + typo + ": Broker: Unknown topic or partition");
      EXPECT_FALSE(TopicListed(bootstrap, typo));
    } else {
      /* The broker's default of one partition. */
      EXPECT_TRUE(WaitUntil(
          [&] {
            m.Poll();
            return AssignedTps(m) == std::set<std::string>{topic + ":0", topic + ":1", typo + ":0"};
          },
          60000))
          << ravlin_test::LogCapture::Get().Dump();
      EXPECT_TRUE(TopicListed(bootstrap, typo));
    }
  }
}

}  // namespace

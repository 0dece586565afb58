// The consumer group service on a real Apache Kafka 4.3.1 broker, checked
// with Kafka's ConsumerGroupCommand: a classic range group of three members
// (client ids a, b, c) on a 7-partition topic, and synchronous, automatic
// and queued commits that the broker shows as the group's offsets (a group
// without commits starting at the earliest offset); a member whose
// application stops polling leaves the group and comes back with the next
// poll; round-robin and cooperative-sticky groups mixed with Kafka's Java
// consumer end with disjoint, complete assignments whichever member leads,
// and in the cooperative rebalance our member gives up none of the
// partitions it keeps; and on three brokers of the test's own, a commit
// survives killing the broker of the group's coordinator.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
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

std::string Describe(const std::string &bootstrap, const std::string &group, const std::string &what) {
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
  std::istringstream in(Describe(bootstrap, group, "--members --verbose"));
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
  };
  std::mutex lock;
  std::vector<Event> events;
};

void RebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque);

struct Member {
  ravlin_t *rk = nullptr;
  std::string client_id;
  Journal *journal = nullptr;
  Member(const std::string &bootstrap, const std::string &group, const char *client_id, const char *strategy,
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
  ~Member() {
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
  Member a(bootstrap, group, "a", "range"), b(bootstrap, group, "b", "range"), c(bootstrap, group, "c", "range");
  for (Member *m : {&a, &b, &c}) m->Subscribe(topic);
  using V = std::vector<int32_t>;
  bool settled = WaitUntil(
      [&] {
        for (Member *m : {&a, &b, &c}) m->Poll();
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
        for (Member *m : {&a, &b, &c}) m->Poll();
        got = MemberAssignments(bootstrap, group);
        return got == want;
      },
      30000))
      << Describe(bootstrap, group, "--members --verbose");

  /* A synchronous commit shows as the group's offset. */
  auto *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(offsets, topic.c_str(), 4)->offset = 0;
  EXPECT_EQ(ravlin_commit(b.rk, offsets, 0), 0);
  ravlin_topic_partition_list_destroy(offsets);
  std::string desc = Describe(bootstrap, group, "--offsets");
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
  Member m(bootstrap, group, "mp", "range", {{"session.timeout.ms", "6000"}, {"max.poll.interval.ms", "6000"}});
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
  ASSERT_TRUE(joined) << Describe(bootstrap, group, "--members --verbose");

  /* No poll from here on: the broker's group loses its member. */
  EXPECT_TRUE(WaitUntil([&] { return MemberAssignments(bootstrap, group).empty(); }, 60000))
      << Describe(bootstrap, group, "--members --verbose");

  ravlin_message_t *err = nullptr;
  for (int i = 0; i < 50 && !err; i++) err = ravlin_consumer_poll(m.rk, 100);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->err, RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED);
  ravlin_message_destroy(err);
  start_polling();
  EXPECT_TRUE(WaitUntil([&] { return MemberAssignments(bootstrap, group) == want; }, 60000))
      << Describe(bootstrap, group, "--members --verbose");
  stop_polling();
}

/* Records the event, then applies it the way the rebalance protocol asks. */
void RebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
  auto *m = static_cast<Member *>(opaque);
  const bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  {
    Journal::Event e{m->client_id, assign, {}};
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

/* Kafka's Java console consumer as a classic member of the group with the
 * given assignor class, stopped by its process id at the end. */
struct JavaMember {
  pid_t pid = -1;
  JavaMember(const std::string &bootstrap, const std::string &topic, const std::string &group,
             const std::string &assignor) {
    std::vector<std::string> argv = {ostrel::peers::Java(),
                                     "-Xmx256m",
                                     "-cp",
                                     Classpath(),
                                     "org.apache.kafka.tools.consumer.ConsoleConsumer",
                                     "--bootstrap-server",
                                     bootstrap,
                                     "--topic",
                                     topic,
                                     "--group",
                                     group,
                                     "--consumer-property",
                                     "partition.assignment.strategy=" + assignor,
                                     "--consumer-property",
                                     "client.id=java",
                                     "--consumer-property",
                                     "session.timeout.ms=10000",
                                     "--consumer-property",
                                     "heartbeat.interval.ms=500"};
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

std::set<int> AssignedSet(Member &m) {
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
        << Describe(bootstrap, group, "--members --verbose");
  }
  Member a(bootstrap, group, "a", strategy, {}, journal), b(bootstrap, group, "b", strategy, {}, journal);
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
  ASSERT_TRUE(settled) << Describe(bootstrap, group, "--members --verbose");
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
  std::istringstream in(Describe(bootstrap, group, "--offsets"));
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
  Member a(bootstrap, group, "auto", "range",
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
      << Describe(bootstrap, group, "--offsets");
  polling = false;
  poller.join();

  std::string qgroup = topic + "-queued";
  Member b(bootstrap, qgroup, "queued", "range", {{"auto.offset.reset", "earliest"}});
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
      << Describe(bootstrap, qgroup, "--offsets");
}

/* The coordinator's id as ConsumerGroupCommand --state shows it ("host:port (id)"), or -1. */
int CoordinatorId(const std::string &bootstrap, const std::string &group) {
  std::smatch m;
  std::string out = Describe(bootstrap, group, "--state");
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
  auto m = std::make_unique<Member>(c->bootstrap, group, "k", "range", earliest);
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
  ASSERT_GE(coord, 1) << Describe(c->bootstrap, group, "--state");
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
      << Describe(survivor, group, "--offsets");
  m.reset();

  Member next(c->bootstrap, group, "next", "range");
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

}  // namespace

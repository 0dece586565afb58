// The consumer group service on a real Apache Kafka 4.3.1 broker, checked
// with Kafka's ConsumerGroupCommand: a classic range group of three members
// (client ids a, b, c) on a 7-partition topic, and commits that the broker
// shows as the group's offsets; a member whose application stops polling
// leaves the group and comes back with the next poll.
#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin_test_util.h"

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

struct Member {
  ravlin_t *rk = nullptr;
  Member(const std::string &bootstrap, const std::string &group, const char *client_id, const char *strategy,
         std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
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

}  // namespace

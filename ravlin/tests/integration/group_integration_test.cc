// Consumer groups on a real Apache Kafka 4.3.1 broker, compared with Kafka's
// ConsumerGroupCommand: the group listing of every broker.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin_test_util.h"

using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;

namespace {

/* The group names ConsumerGroupCommand lists. */
std::set<std::string> ListedGroups(const std::string &bootstrap) {
  int st;
  std::string out = Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " + bootstrap +
                             " --list",
                         &st);
  EXPECT_EQ(st, 0) << out;
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.insert(line);
  return names;
}

/* A classic group with committed offsets and no members ("Empty"). */
void MakeEmptyGroup(const std::string &bootstrap, const std::string &group, const std::string &topic) {
  int st;
  std::string out = Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " + bootstrap +
                             " --reset-offsets --to-earliest --execute --group " + group + " --topic " + topic,
                         &st);
  ASSERT_EQ(st, 0) << out;
}

struct Client {
  ravlin_t *rk = nullptr;
  explicit Client(const std::string &bootstrap) {
    char errstr[512];
    rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", bootstrap.c_str()}}), errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
  }
  ~Client() {
    if (rk) ravlin_destroy(rk);
  }
};

}  // namespace

/* Every group ConsumerGroupCommand lists is in ours (groups of other tests
 * may come and go between the two listings); a named group comes alone with
 * its state and protocol type; a group nobody has comes back empty. */
TEST(GroupListing, MatchesConsumerGroupCommand) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("listgroups");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  std::string g1 = topic + "-g1", g2 = topic + "-g2";
  MakeEmptyGroup(bootstrap, g1, topic);
  MakeEmptyGroup(bootstrap, g2, topic);
  std::set<std::string> theirs = ListedGroups(bootstrap);
  ASSERT_TRUE(theirs.count(g1) && theirs.count(g2));

  Client c(bootstrap);
  const ravlin_group_list *all = nullptr;
  // The shared broker answers slowly while the whole suite runs under ThreadSanitizer.
  ASSERT_EQ(ravlin_list_groups(c.rk, nullptr, &all, 60000), RAVLIN_RESP_ERR_NO_ERROR);
  std::set<std::string> ours;
  for (int i = 0; i < all->group_cnt; i++) ours.insert(all->groups[i].group);
  ravlin_group_list_destroy(all);
  for (const auto &g : theirs)
    if (g.rfind("ravlin-listgroups-", 0) == 0) { EXPECT_TRUE(ours.count(g)) << g; }
  EXPECT_TRUE(ours.count(g1) && ours.count(g2));

  const ravlin_group_list *one = nullptr;
  ASSERT_EQ(ravlin_list_groups(c.rk, g2.c_str(), &one, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(one->group_cnt, 1);
  EXPECT_EQ(std::string(one->groups[0].group), g2);
  EXPECT_STREQ(one->groups[0].state, "Empty");
  EXPECT_STREQ(one->groups[0].protocol_type, ""); /* offsets only, no member ever joined */
  EXPECT_EQ(one->groups[0].member_cnt, 0);
  EXPECT_EQ(one->groups[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_GE(one->groups[0].broker.id, 1);
  ravlin_group_list_destroy(one);

  const ravlin_group_list *none = nullptr;
  ASSERT_EQ(ravlin_list_groups(c.rk, (topic + "-nobody").c_str(), &none, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(none->group_cnt, 0);
  ravlin_group_list_destroy(none);

  /* no wait: the requests go out, nothing is served */
  const ravlin_group_list *quick = nullptr;
  EXPECT_EQ(ravlin_list_groups(c.rk, nullptr, &quick, 0), RAVLIN_RESP_ERR__TIMED_OUT);
}

/* Without any reachable broker the call ends at its deadline. */
TEST(GroupListing, NoMetadataTimesOut) {
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", "127.0.0.1:1"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  const ravlin_group_list *l = nullptr;
  EXPECT_EQ(ravlin_list_groups(rk, nullptr, &l, 300), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_EQ(l, nullptr);
  ravlin_destroy(rk);
}

// The group listing against the in-process mock cluster: three brokers, two
// of them coordinating a classic group each. Every broker's ListGroups and
// DescribeGroups answer: the whole list; one broker's request failed, or was
// not answered in time, while groups were collected: the list, marked
// partial; nothing collected: the failure's code, or the time-out; a group
// described with an error keeps it as its own.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlin.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

constexpr int16_t kDescribeGroups = 15, kListGroups = 16;

int AssignedCount(ravlin_t *rk) {
  ravlin_topic_partition_list_t *a = nullptr;
  if (ravlin_assignment(rk, &a)) return -1;
  int n = a->cnt;
  ravlin_topic_partition_list_destroy(a);
  return n;
}

struct Cluster {
  ravlin_t *host = nullptr;   /* holds the mock cluster */
  ravlin_t *lister = nullptr; /* connects once the brokers speak the listing */
  ravlin_mock_cluster_t *mc = nullptr;
  std::vector<ravlin_t *> members;

  Cluster() {
    char errstr[256];
    host = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"test.mock.num.brokers", "3"}}), errstr, sizeof errstr);
    EXPECT_NE(host, nullptr) << errstr;
    mc = ravlin_handle_mock_cluster(host);
    ravlin_mock_group_initial_rebalance_delay_ms(mc, 0);
    EXPECT_EQ(ravlin_mock_topic_create(mc, "t", 2, 1), 0);
    EXPECT_EQ(ravlin_mock_coordinator_set(mc, "group", "ga", 1), 0);
    EXPECT_EQ(ravlin_mock_coordinator_set(mc, "group", "gb", 2), 0);
    EXPECT_EQ(ravlin_mock_set_apiversion(mc, kListGroups, 0, 0), 0);
    EXPECT_EQ(ravlin_mock_set_apiversion(mc, kDescribeGroups, 0, 0), 0);
    lister = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(mc)}}), errstr,
                        sizeof errstr);
    EXPECT_NE(lister, nullptr) << errstr;
  }
  ~Cluster() {
    for (ravlin_t *rk : members) {
      ravlin_consumer_close(rk);
      ravlin_destroy(rk);
    }
    ravlin_destroy(lister);
    ravlin_destroy(host);
  }
  /* A member of group that polls until it holds both partitions of "t". */
  bool Join(const char *group, const char *client_id) {
    char errstr[256];
    ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                              MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(mc)},
                                        {"group.id", group},
                                        {"client.id", client_id},
                                        {"partition.assignment.strategy", "range"},
                                        {"session.timeout.ms", "30000"},
                                        {"heartbeat.interval.ms", "500"}}),
                              errstr, sizeof errstr);
    if (!rk) {
      ADD_FAILURE() << errstr;
      return false;
    }
    members.push_back(rk);
    ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(topics, "t", RAVLIN_PARTITION_UA);
    EXPECT_EQ(ravlin_subscribe(rk, topics), 0);
    ravlin_topic_partition_list_destroy(topics);
    return WaitUntil(
        [&] {
          if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) ravlin_message_destroy(m);
          return AssignedCount(rk) == 2;
        },
        ravlin_test::kEventWaitMs);
  }
};

/* The listed groups by name. */
std::map<std::string, const ravlin_group_info *> ByName(const ravlin_group_list *l) {
  std::map<std::string, const ravlin_group_info *> m;
  for (int i = 0; i < l->group_cnt; i++) m[l->groups[i].group] = &l->groups[i];
  return m;
}

TEST(GroupList, EveryBrokersGroupsAndTheirMembers) {
  Cluster c;
  ASSERT_TRUE(c.Join("ga", "member-a"));
  ASSERT_TRUE(c.Join("gb", "member-b"));

  const ravlin_group_list *l = nullptr;
  ASSERT_EQ(ravlin_list_groups(c.lister, nullptr, &l, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  auto groups = ByName(l);
  ASSERT_EQ(groups.size(), 2u);
  struct {
    const char *group, *client_id;
    int32_t broker;
  } want[] = {{"ga", "member-a", 1}, {"gb", "member-b", 2}};
  for (const auto &w : want) {
    SCOPED_TRACE(w.group);
    const ravlin_group_info *g = groups[w.group];
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->err, RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(g->broker.id, w.broker);
    EXPECT_STREQ(g->state, "Stable");
    EXPECT_STREQ(g->protocol_type, "consumer");
    EXPECT_STREQ(g->protocol, "range");
    ASSERT_EQ(g->member_cnt, 1);
    EXPECT_STREQ(g->members[0].client_id, w.client_id);
    EXPECT_GT(std::strlen(g->members[0].member_id), 0u);
    EXPECT_GT(g->members[0].member_metadata_size, 0);
    EXPECT_GT(g->members[0].member_assignment_size, 0);
  }
  ravlin_group_list_destroy(l);

  ASSERT_EQ(ravlin_list_groups(c.lister, "gb", &l, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(l->group_cnt, 1);
  EXPECT_STREQ(l->groups[0].group, "gb");
  ravlin_group_list_destroy(l);
}

TEST(GroupList, FailedBrokersMakeTheListPartialOrAreTheAnswer) {
  Cluster c;
  ASSERT_TRUE(c.Join("ga", "member-a"));
  ASSERT_TRUE(c.Join("gb", "member-b"));

  constexpr ravlin_resp_err_t kLoading = RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS, kOk = RAVLIN_RESP_ERR_NO_ERROR;
  constexpr int kLate = 60000; /* an answer held past the call's time-out */
  struct Failure {
    int32_t broker;
    int16_t api_key;
    ravlin_resp_err_t err = kLoading;
    int rtt = 0;
  };
  struct Case {
    const char *what;
    const char *group; /* nullptr: every group */
    std::vector<Failure> failures;
    ravlin_resp_err_t err;
    std::map<std::string, ravlin_resp_err_t> listed; /* with each group's own error, when a list comes back */
    int timeout_ms = 30000;
  } cases[] = {
      {"a broker without groups fails", nullptr, {{3, kListGroups}}, RAVLIN_RESP_ERR__PARTIAL, {{"ga", kOk}, {"gb", kOk}}},
      {"a coordinator fails", nullptr, {{1, kListGroups}}, RAVLIN_RESP_ERR__PARTIAL, {{"gb", kOk}}},
      {"every broker fails", nullptr, {{1, kListGroups}, {2, kListGroups}, {3, kListGroups}}, kLoading, {}},
      {"the named group's coordinator fails", "ga", {{1, kListGroups}}, kLoading, {}},
      {"another broker fails, the named group is listed", "ga", {{2, kListGroups}}, RAVLIN_RESP_ERR__PARTIAL,
       {{"ga", kOk}}},
      // DescribeGroups has no request-level error: a group's own error is the group's, not the call's.
      {"a group described with an error", nullptr, {{2, kDescribeGroups}}, kOk, {{"ga", kOk}, {"gb", kLoading}}},
      // A broker's answer held past the time-out: what was collected, marked partial, else the time-out. (The held
      // answers come after the call, so these go last.)
      {"a broker without groups answers late", nullptr, {{3, kListGroups, kOk, kLate}}, RAVLIN_RESP_ERR__PARTIAL,
       {{"ga", kOk}, {"gb", kOk}}, 5000},
      {"both coordinators answer late", nullptr, {{1, kListGroups, kOk, kLate}, {2, kListGroups, kOk, kLate}},
       RAVLIN_RESP_ERR__TIMED_OUT, {}, 5000},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto &f : k.failures)
      ASSERT_EQ(ravlin_mock_broker_push_request_error_rtts(c.mc, f.broker, f.api_key, 1, f.err, f.rtt),
                RAVLIN_RESP_ERR_NO_ERROR);
    const ravlin_group_list *l = nullptr;
    ravlin_resp_err_t err = ravlin_list_groups(c.lister, k.group, &l, k.timeout_ms);
    EXPECT_EQ(err, k.err) << ravlin_err2str(err);
    if (!err || err == RAVLIN_RESP_ERR__PARTIAL) {
      ASSERT_NE(l, nullptr);
      std::map<std::string, ravlin_resp_err_t> listed;
      for (const auto &[name, g] : ByName(l)) listed[name] = g->err;
      EXPECT_EQ(listed, k.listed);
      ravlin_group_list_destroy(l);
    } else {
      EXPECT_EQ(l, nullptr);
    }
    // Each injected failure was used by this call.
    for (const auto &f : k.failures) {
      size_t left = 99;
      EXPECT_EQ(ravlin_mock_broker_error_stack_cnt(c.mc, f.broker, f.api_key, &left), RAVLIN_RESP_ERR_NO_ERROR);
      EXPECT_EQ(left, 0u);
    }
  }
}

}  // namespace

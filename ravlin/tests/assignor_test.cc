// The partition assignors: enabling from partition.assignment.strategy,
// registration, eligible topics, member order, the rack-aware decision, and
// the range, round-robin and cooperative-sticky assignors over tables of
// cases, with the cooperative-sticky invariants over generated groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "assignor/ravlin_assignor.h"
#include "assignor_test_util.h"
#include "core/ravlin_pattern.h"
#include "kes/kes_alloc.h"
#include "ravlin_test_util.h"
#include "ravlin_wire_util.h"

using namespace ravlin_test;

namespace {

// Renders the registered assignors in list order, one string each: the protocol name, with "#" and
// the index added when the assignor is enabled. An enabled range in first place reads "range#0", a
// disabled one just "range", so one comparison covers order, enabling and index.
std::vector<std::string> ListOrder(ravlin_t *rk) {
  std::vector<std::string> out;
  const kes_list_t *l = &rk->conf.partition_assignors;
  for (int i = 0; i < l->cnt; i++) {
    const auto *a = static_cast<const ravlin_assignor_t *>(l->elems[i]);
    out.push_back(std::string(a->rkas_protocol_name->str) + (a->rkas_enabled ? "#" + std::to_string(a->rkas_index) : ""));
  }
  return out;
}

// Each case runs init on its own handle and compares return code, error text and resulting list.
// The accepted cases show that spaces around a name are dropped and that a repeated name counts
// once: "range,range" enables one assignor. The refused ones show that names are case-sensitive
// and that an eager and a cooperative assignor can't be mixed.
TEST(AssignorFramework, StrategyEnablesAssignorsInOrder) {
  struct Case {
    const char *strategy;
    int rc;
    std::vector<std::string> order; /* enabled ones carry #index */
    // Serves twice: as the expected enabled_assignor_cnt, and as the split point in the order,
    // before which positions must match exactly and after which both lists are sorted before
    // comparing.
    int enabled;
    const char *err;
  } cases[] = {
      {"range,roundrobin", 0, {"range#0", "roundrobin#1", "cooperative-sticky"}, 2, ""},
      {"roundrobin, range", 0, {"roundrobin#0", "range#1", "cooperative-sticky"}, 2, ""},
      {"range,range", 0, {"range#0", "roundrobin", "cooperative-sticky"}, 1, ""},
      {"cooperative-sticky", 0, {"cooperative-sticky#0", "range", "roundrobin"}, 1, ""},
      {"  roundrobin  ", 0, {"roundrobin#0", "range", "cooperative-sticky"}, 1, ""},
      {"", 0, {"range", "roundrobin", "cooperative-sticky"}, 0, ""},
      {"range, bogus", -1, {}, 0, "Unsupported partition.assignment.strategy: bogus"},
      {"Range", -1, {}, 0, "Unsupported partition.assignment.strategy: Range"},
      {"range,cooperative-sticky", -1, {}, 0,
       "All partition.assignment.strategy (range,cooperative-sticky) assignors must have the same protocol type, "
       "online migration between assignors with different protocol types is not supported"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.strategy);
    // The empty strategy isn't passed through the configuration here. The handle is built with
    // "range" and the string is then swapped in the conf, the old one being freed first and the
    // new one allocated with kes_strdup.
    TestHandle th({{"partition.assignment.strategy", *c.strategy ? c.strategy : "range"}});
    if (!*c.strategy) {
      std::free(th.rk.conf.partition_assignment_strategy);
      th.rk.conf.partition_assignment_strategy = kes_strdup("");
    }
    char errstr[512] = "";
    EXPECT_EQ(ravlin_assignors_init(&th.rk, errstr, sizeof errstr), c.rc);
    EXPECT_STREQ(errstr, c.err);
    if (c.rc == 0) {
      std::vector<std::string> order = ListOrder(&th.rk);
      /* Disabled assignors come last in no defined order. */
      std::sort(order.begin() + c.enabled, order.end());
      std::vector<std::string> want = c.order;
      std::sort(want.begin() + c.enabled, want.end());
      EXPECT_EQ(order, want);
      EXPECT_EQ(th.rk.conf.enabled_assignor_cnt, c.enabled);
    }
    // Runs for the refused strategies too, so a failed init has to leave the assignor list in a
    // state that term can take.
    ravlin_assignors_term(&th.rk);
  }
}

TEST(AssignorFramework, ConsumerCreationFailsOnABadStrategy) {
  char errstr[512] = "";
  ravlin_conf_t *conf = MakeConf({{"partition.assignment.strategy", "range,nope"}});
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  EXPECT_EQ(rk, nullptr);
  ravlin_conf_destroy(conf); /* still the caller's after a failure */
  EXPECT_STREQ(errstr, "Unsupported partition.assignment.strategy: nope");

  // No ravlin_conf_destroy follows this creation: when ravlin_new succeeds the handle takes over
  // the conf, whereas after the failure above the caller had to destroy it.
  rk = ravlin_new(RAVLIN_CONSUMER, MakeConf({{"partition.assignment.strategy", "cooperative-sticky"}}), errstr,
                  sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  const auto *rkas = static_cast<const ravlin_assignor_t *>(ravlin_assignor_find(rk, "cooperative-sticky"));
  ASSERT_NE(rkas, nullptr);
  EXPECT_TRUE(rkas->rkas_enabled);
  EXPECT_EQ(rkas->rkas_protocol, RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE);
  // One letter short of a registered name: the lookup has to compare whole names, not prefixes.
  EXPECT_EQ(ravlin_assignor_find(rk, "cooperative-stick"), nullptr);
  ravlin_destroy(rk);
}

/* A producer has no group to assign partitions in, but its strategy is
 * checked as a consumer's is: a bad one fails the creation with the
 * assignors' text, a good one is taken with the warning that this producer
 * does not use it. */
TEST(AssignorFramework, ProducerRefusesABadStrategyAndIgnoresAGoodOne) {
  struct {
    const char *strategy;
    const char *err;
  } bad[] = {
      {"bogus", "Unsupported partition.assignment.strategy: bogus"},
      {"range,cooperative-sticky",
       "All partition.assignment.strategy (range,cooperative-sticky) assignors must have the same "
       "protocol type, "
       "online migration between assignors with different protocol types is not supported"},
  };
  for (const auto &c : bad) {
    // The same strategy goes through both client types with the same expectations, so a check made
    // for consumers alone would fail the producer half.
    for (ravlin_type_t type : {RAVLIN_PRODUCER, RAVLIN_CONSUMER}) {
      SCOPED_TRACE(std::string(c.strategy) +
                   (type == RAVLIN_PRODUCER ? " on a producer" : " on a consumer"));
      char errstr[512] = "";
      ravlin_conf_t *conf = MakeConf({{"partition.assignment.strategy", c.strategy}});
      // Zeroed so that the EINVAL seen below must have been set during this ravlin_new call and
      // not left by an earlier iteration.
      errno = 0;
      EXPECT_EQ(ravlin_new(type, conf, errstr, sizeof errstr), nullptr);
      EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__INVALID_ARG);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_STREQ(errstr, c.err);
      ravlin_conf_destroy(conf); /* still the caller's after a failure */
    }
  }
  // Drops the messages captured so far, so the warning found below comes from the creation of this
  // producer.
  LogCapture::Get().Clear();
  char errstr[512] = "";
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER,
                            MakeConf({{"partition.assignment.strategy", "cooperative-sticky"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  EXPECT_TRUE(LogCapture::Get().Has("Configuration property partition.assignment.strategy is a consumer property and "
                                    "will be ignored by this producer instance"));
  ravlin_destroy(rk);
}

// An assign callback that fails without touching the members. The registration test uses it both
// as a filler argument and, through ravlin_assignor_run0, to see its text and code reach the
// caller.
ravlin_resp_err_t NoAssign(ravlin_t *, const ravlin_assignor_t *, const char *, const ravlin_metadata_t *,
                           ravlin_group_member_t *, size_t, ravlin_assignor_topic_t **, size_t, char *errstr,
                           size_t errstr_size, void *) {
  std::snprintf(errstr, errstr_size, "refused");
  return RAVLIN_RESP_ERR__INVALID_ARG;
}

// Tries the refusals first, checks that they left the list alone, then adds a valid assignor "x"
// and runs it. The order matters: the count of 3 holds only while nothing has been added to the
// built-in assignors.
TEST(AssignorFramework, RegistrationRefusesForeignTypesAndDuplicates) {
  AssignorHandle h;
  EXPECT_EQ(ravlin_assignor_add(h.rk(), "connect", "x", RAVLIN_REBALANCE_PROTOCOL_EAGER, NoAssign, nullptr, nullptr,
                                nullptr, nullptr),
            RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL);
  // Starts with the accepted type "consumer" but is longer, so the protocol type must be matched
  // in full.
  EXPECT_EQ(ravlin_assignor_add(h.rk(), "consumerx", "x", RAVLIN_REBALANCE_PROTOCOL_EAGER, NoAssign, nullptr, nullptr,
                                nullptr, nullptr),
            RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL);
  // The type is right here and the rebalance protocol is what gets refused; both faults share one
  // error code.
  EXPECT_EQ(ravlin_assignor_add(h.rk(), "consumer", "x", RAVLIN_REBALANCE_PROTOCOL_NONE, NoAssign, nullptr, nullptr,
                                nullptr, nullptr),
            RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL);
  // The name is already taken by the built-in range assignor, which gives a conflict and not the
  // protocol error of the calls above.
  EXPECT_EQ(ravlin_assignor_add(h.rk(), "consumer", "range", RAVLIN_REBALANCE_PROTOCOL_EAGER, NoAssign, nullptr,
                                nullptr, nullptr, nullptr),
            RAVLIN_RESP_ERR__CONFLICT);
  EXPECT_EQ(h.rk()->conf.partition_assignors.cnt, 3);
  EXPECT_EQ(ravlin_assignor_add(h.rk(), "consumer", "x", RAVLIN_REBALANCE_PROTOCOL_EAGER, NoAssign, nullptr, nullptr,
                                nullptr, nullptr),
            RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_NE(h.Find("x"), nullptr);
  // An assignor added by hand carries the largest int32 value in place of a strategy position such
  // as 0 or 1.
  EXPECT_EQ(h.Find("x")->rkas_index, INT32_MAX);

  /* A failing assign callback leaves its text and code. */
  Snapshot md({{"t", 1}});
  MemberArray members(std::vector<MemberSpec>{{"a", {"t"}}});
  char errstr[512] = "";
  LogCapture::Get().Clear();
  // The debug context and log level are written straight into the live handle's conf, and before
  // the run, because the log line of that run is checked below.
  h.rk()->conf.log.debug = RAVLIN_DBG_ASSIGNOR;
  h.rk()->conf.log.log_level = RAVLIN_LOG_DEBUG;
  EXPECT_EQ(ravlin_assignor_run0(h.rk(), "g", nullptr, h.Find("x"), md.md(), members.data(), 1, errstr, sizeof errstr),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "refused");
  EXPECT_TRUE(LogCapture::Get().Has("Group \"g\" x assignment failed for 1 member(s): refused")) << LogCapture::Get().Dump();
}

// Of the four topics, hidden1 is blacklisted although a asks for it, and nobody has no subscriber,
// which leaves audit and orders. Both a and b match orders, so its two partitions are split one
// each; audit matches only b's pattern and goes there whole. Member c matches nothing, yet is
// counted in the "3 member(s)" of the log line.
TEST(AssignorFramework, EligibleTopicsFollowSubscriptionsAndTheBlacklist) {
  AssignorHandle h({{"topic.blacklist", "^hidden.*"}, {"debug", "assignor"}});
  Snapshot md({{"orders", 2}, {"hidden1", 2}, {"audit", 1}, {"nobody", 3}});
  LogCapture::Get().Clear();
  /* Regex and exact entries; a member matching no metadata topic still counts. */
  Assignment got = h.Run("range", md,
                         {{"a", {"orders", "hidden1"}}, {"b", {"^(orders|audit)$"}}, {"c", {"missing"}}});
  EXPECT_EQ(got["a"], (TPs{{"orders", 0}}));
  EXPECT_EQ(got["b"], (TPs{{"audit", 0}, {"orders", 1}}));
  EXPECT_EQ(got["c"], TPs{});
  EXPECT_TRUE(LogCapture::Get().Has("Assignor ignoring blacklisted topic \"hidden1\""));
  EXPECT_TRUE(LogCapture::Get().Has("running range assignor for 3 member(s) and 2 eligible subscribed topic(s):"))
      << LogCapture::Get().Dump();
  EXPECT_FALSE(LogCapture::Get().Has("nobody"));
}

TEST(AssignorFramework, MemberOrder) {
  struct Case {
    // The values are given in the order member id, topics, owned partitions, generation, rack,
    // group instance id. Giving the last one makes the member static.
    MemberSpec x, y;
    int sign;
  } cases[] = {
      {{"b", {}, {}, -1, {}, "x"}, {"a", {}, {}, -1, {}, "y"}, -1}, /* both static: instance ids */
      {{"b", {}, {}, -1, {}, "x"}, {"a", {}, {}, -1, {}, {}}, 1},   /* one static: member ids */
      {{"b", {}}, {"a", {}}, 1},
      {{"ab", {}}, {"a", {}}, 1}, /* a prefix sorts first */
      {{"a", {}}, {"a", {}}, 0},
  };
  for (const auto &c : cases) {
    MemberArray m(std::vector<MemberSpec>{c.x, c.y});
    int r = ravlin_group_member_cmp(&m.data()[0], &m.data()[1]);
    // Reduces the result to -1, 0 or 1, so the test depends on the comparator's sign and not on
    // its magnitude. In the first case x sorts before y, giving -1 although member id b sorts
    // after a.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.x.id << " vs " << c.y.id;
  }
}

// The decision is true only in the case where the member has a rack that some partition is on and
// the partitions differ in their racks. A missing or empty member rack, a rack without partitions,
// or partitions all on the same set of racks each turn it off.
TEST(AssignorFramework, RackAwareDecision) {
  struct Case {
    const char *name;
    // The outer list has one entry per partition, the inner one the racks that partition is on.
    std::vector<std::vector<std::string>> racks;
    std::optional<std::string> member_rack;
    bool want;
  } cases[] = {
      {"every partition on every rack", {{"r1", "r2"}, {"r1", "r2"}}, "r1", false},
      {"one partition on r2 only", {{"r1", "r2"}, {"r2"}}, "r1", true},
      {"member without rack", {{"r1"}, {"r2"}}, std::nullopt, false},
      {"member with empty rack", {{"r1"}, {"r2"}}, "", false},
      {"member rack nowhere", {{"r1"}, {"r2"}}, "r3", false},
      {"no partition racks", {{}, {}}, "r1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot md({{"t", 2, c.racks}});
    MemberArray m(std::vector<MemberSpec>{{"a", {"t"}, {}, -1, c.member_rack}});
    // The eligible topic is built by hand from the public metadata topic and its internal
    // counterpart, which must have the same index. It points into the snapshot, and its member
    // list into the member array, so both have to outlive it.
    ravlin_assignor_topic_t et{&md.md()->topics[0],
                               &reinterpret_cast<const ravlin_metadata_internal_t *>(md.md())->topics[0], {}};
    kes_list_init(&et.members, 1, nullptr);
    kes_list_add(&et.members, &m.data()[0]);
    // The function takes an array of topic pointers and a count; the address of this one pointer
    // serves as an array of length 1.
    ravlin_assignor_topic_t *p = &et;
    EXPECT_EQ(ravlin_use_rack_aware_assignment(&p, 1), c.want);
    kes_list_destroy(&et.members);
  }
}

/* ------------------------------------------------------------------------ */
/* Range, round-robin and cooperative-sticky over the tables of examples. */

struct AssignCase {
  const char *name;
  const char *assignor;
  // Each topic is a name, a partition count and, where racks matter, a list of racks per
  // partition.
  std::vector<TopicSpec> topics;
  std::vector<MemberSpec> members;
  // Compared whole, keys included, so a member expected to get nothing still needs an entry with
  // an empty list, as c has in MoreMembersThanPartitions.
  Assignment want;
  bool keep_order = false; /* compare in assignment order */
};

// One test body for the three assignors; the tables below supply the cases. GoogleTest builds test
// names from the case names, so these must be unique within a table and hold just letters, digits
// and underscores.
class AssignTable : public ::testing::TestWithParam<AssignCase> {};

TEST_P(AssignTable, Assigns) {
  const AssignCase &c = GetParam();
  AssignorHandle h;
  Snapshot md(c.topics);
  EXPECT_EQ(h.Run(c.assignor, md, c.members, c.keep_order), c.want);
}

// Three partitions, with 0 and 2 on r1 and 1 on r2. Two topics share it, so that they match in
// both count and racks.
const std::vector<std::vector<std::string>> kR1R2R1 = {{"r1"}, {"r2"}, {"r1"}};

// Members are sorted first, then each topic is cut into runs, the first members taking the
// remainder: 7 partitions over 3 members give 3, 2 and 2. With static members y sorts before z, so
// m2 gets the extra partition. With racks, the quotas stay but matching partitions go first: in
// RackAwareFillsUpToQuota both members may hold 2, a takes 0 and 1, and b takes 2 and then
// partition 3 from the other rack.
INSTANTIATE_TEST_SUITE_P(
    Range, AssignTable,
    ::testing::Values(
        AssignCase{"SevenPartitionsThreeMembers", "range", {{"t", 7}}, {{"c", {"t"}}, {"a", {"t"}}, {"b", {"t"}}},
                   {{"a", {{"t", 0}, {"t", 1}, {"t", 2}}}, {"b", {{"t", 3}, {"t", 4}}}, {"c", {{"t", 5}, {"t", 6}}}}},
        AssignCase{"CoPartitionedWithoutRacks", "range", {{"t1", 3}, {"t2", 3}},
                   {{"a", {"t1", "t2"}}, {"b", {"t1", "t2"}}},
                   {{"a", {{"t1", 0}, {"t1", 1}, {"t2", 0}, {"t2", 1}}}, {"b", {{"t1", 2}, {"t2", 2}}}}},
        AssignCase{"CoPartitionedOnRacks", "range", {{"t1", 3, kR1R2R1}, {"t2", 3, kR1R2R1}},
                   {{"a", {"t1", "t2"}, {}, -1, "r1"}, {"b", {"t1", "t2"}, {}, -1, "r2"}},
                   {{"a", {{"t1", 0}, {"t1", 2}, {"t2", 0}, {"t2", 2}}}, {"b", {{"t1", 1}, {"t2", 1}}}}},
        AssignCase{"DifferentPartitionCountsSeparateRanges", "range", {{"t1", 3}, {"t2", 4}},
                   {{"a", {"t1", "t2"}}, {"b", {"t1", "t2"}}},
                   {{"a", {{"t1", 0}, {"t1", 1}, {"t2", 0}, {"t2", 1}}}, {"b", {{"t1", 2}, {"t2", 2}, {"t2", 3}}}}},
        AssignCase{"MoreMembersThanPartitions", "range", {{"t", 2}}, {{"a", {"t"}}, {"b", {"t"}}, {"c", {"t"}}},
                   {{"a", {{"t", 0}}}, {"b", {{"t", 1}}}, {"c", {}}}},
        AssignCase{"StaticMembersByInstanceId", "range", {{"t", 3}},
                   {{"m1", {"t"}, {}, -1, {}, "z"}, {"m2", {"t"}, {}, -1, {}, "y"}},
                   {{"m2", {{"t", 0}, {"t", 1}}}, {"m1", {{"t", 2}}}}},
        AssignCase{"SingleTopicRackAware", "range", {{"t", 4, {{"r2"}, {"r1"}, {"r2"}, {"r1"}}}},
                   {{"a", {"t"}, {}, -1, "r1"}, {"b", {"t"}}},
                   {{"a", {{"t", 1}, {"t", 3}}}, {"b", {{"t", 0}, {"t", 2}}}}},
        AssignCase{"RackAwareFillsUpToQuota", "range", {{"t", 4, {{"r1"}, {"r1"}, {"r1"}, {"r2"}}}},
                   {{"a", {"t"}, {}, -1, "r1"}, {"b", {"t"}, {}, -1, "r1"}},
                   {{"a", {{"t", 0}, {"t", 1}}}, {"b", {{"t", 2}, {"t", 3}}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Partitions are dealt out topic by topic in sorted order to the sorted members in turn. In the
// first case x:0 goes to a, x:1 to b, x:2 to a, y:0 to b and y:1 to a. A member not subscribed to
// the topic is passed over, so b gets both partitions of y in the second. Byte order puts "B"
// before "a".
INSTANTIATE_TEST_SUITE_P(
    RoundRobin, AssignTable,
    ::testing::Values(
        AssignCase{"TwoTopicsTwoMembers", "roundrobin", {{"y", 2}, {"x", 3}}, {{"b", {"x", "y"}}, {"a", {"x", "y"}}},
                   {{"a", {{"x", 0}, {"x", 2}, {"y", 1}}}, {"b", {{"x", 1}, {"y", 0}}}},
                   true},
        AssignCase{"SkipsNonSubscribers", "roundrobin", {{"x", 2}, {"y", 2}}, {{"a", {"x"}}, {"b", {"x", "y"}}},
                   {{"a", {{"x", 0}}}, {"b", {{"x", 1}, {"y", 0}, {"y", 1}}}},
                   true},
        AssignCase{"TopicsInByteOrder", "roundrobin", {{"a", 1}, {"B", 1}}, {{"m1", {"a", "B"}}, {"m2", {"a", "B"}}},
                   {{"m1", {{"B", 0}}}, {"m2", {{"a", 0}}}}},
        AssignCase{"StaticMembersByInstanceId", "roundrobin", {{"t", 3}},
                   {{"m1", {"t"}, {}, -1, {}, "y"}, {"m2", {"t"}, {}, -1, {}, "x"}},
                   {{"m2", {{"t", 0}, {"t", 2}}}, {"m1", {{"t", 1}}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// All of topic t as the earlier holding of member a, so that a second member can join only by
// taking partitions away from it.
const TPs kT0to3 = {{"t", 0}, {"t", 1}, {"t", 2}, {"t", 3}};

// Earlier holdings count as far as balance, subscription and rack allow. In SecondMemberJoins a
// owned four partitions, the share is now 4 / 2 = 2, so it keeps two and b gets the others. When
// two members claim t:0, generation 6 beats 5. With racks, a on r1 loses t:0, which is on r2, but
// without a rack of its own it keeps it. The last case gives t:1 to the empty c before a gets t:2.
INSTANTIATE_TEST_SUITE_P(
    CooperativeSticky, AssignTable,
    ::testing::Values(
        AssignCase{"FreshTwoMembers", "cooperative-sticky", {{"t", 4}}, {{"a", {"t"}}, {"b", {"t"}}},
                   {{"a", {{"t", 0}, {"t", 2}}}, {"b", {{"t", 1}, {"t", 3}}}},
                   true},
        AssignCase{"SecondMemberJoins", "cooperative-sticky", {{"t", 4}}, {{"a", {"t"}, kT0to3, 1}, {"b", {"t"}}},
                   {{"a", {{"t", 2}, {"t", 3}}}, {"b", {{"t", 0}, {"t", 1}}}}},
        AssignCase{"HigherGenerationOwns", "cooperative-sticky", {{"t", 2}},
                   {{"a", {"t"}, {{"t", 0}}, 5}, {"b", {"t"}, {{"t", 0}}, 6}},
                   {{"a", {{"t", 1}}}, {"b", {{"t", 0}}}}},
        AssignCase{"UnsubscribedTopicIsRevoked", "cooperative-sticky", {{"x", 1}, {"y", 1}},
                   {{"a", {"y"}, {{"x", 0}}, 3}, {"b", {"x"}}},
                   {{"a", {{"y", 0}}}, {"b", {{"x", 0}}}}},
        AssignCase{"RackMismatchLosesOwnedPartition", "cooperative-sticky", {{"t", 2, {{"r2"}, {"r1"}}}},
                   {{"a", {"t"}, {{"t", 0}}, 2, "r1"}, {"b", {"t"}, {{"t", 1}}, 2, "r2"}},
                   {{"a", {{"t", 1}}}, {"b", {{"t", 0}}}}},
        AssignCase{"MemberWithoutRackKeepsOwned", "cooperative-sticky", {{"t", 2, {{"r2"}, {"r1"}}}},
                   {{"a", {"t"}, {{"t", 0}}, 2}, {"b", {"t"}, {{"t", 1}}, 2, "r2"}},
                   {{"a", {{"t", 0}}}, {"b", {{"t", 1}}}}},
        AssignCase{"MemberWithoutPotentialPartitions", "cooperative-sticky", {{"t", 3}},
                   {{"a", {"t"}, {{"t", 0}}, 1}, {"b", {"gone"}}, {"c", {"t"}}},
                   {{"a", {{"t", 0}, {"t", 2}}}, {"b", {}}, {"c", {{"t", 1}}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Unlike HigherGenerationOwns, both claims here carry generation 5, so neither wins and the
// partition is treated as unowned.
TEST(CooperativeSticky, SameGenerationClaimIsLoggedAndHandedOutAgain) {
  AssignorHandle h;
  Snapshot md({{"t", 1}});
  LogCapture::Get().Clear();
  // Member b is listed first, yet a receives the partition: list order and the earlier claims have
  // no say once both claims are dropped.
  Assignment got = h.Run("cooperative-sticky", md, {{"b", {"t"}, {{"t", 0}}, 5}, {"a", {"t"}, {{"t", 0}}, 5}});
  EXPECT_TRUE(LogCapture::Get().Has(
      "3|STICKY|Sticky assignor: Found multiple consumers b and a claiming the same topic partition t:0 in the same "
      "generation 5, this will be invalidated and removed from their previous assignment."))
      << LogCapture::Get().Dump();
  /* Unowned, it goes to the member with fewest partitions, then lowest id. */
  EXPECT_EQ(got["a"], (TPs{{"t", 0}}));
  EXPECT_EQ(got["b"], TPs{});
}

/* ------------------------------------------------------------------------ */
/* Cooperative-sticky invariants over generated groups and generations. */

struct Gen {
  // Each seed gets its own engine, so a group can be rebuilt from the seed in the failure message.
  // The standard fixes the engine's output but not that of uniform_int_distribution, so another
  // standard library may build other groups from the same seed.
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  // Both ends are included: Int(0, 2) gives 0, 1 or 2.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

// Checks what must hold for any subscriptions: no partition has two holders, holders subscribe to
// what they get, and a partition is held exactly when its topic has a subscriber. Topics are
// compared by name, so the members must not use patterns, and each id in the result must occur in
// members because the lookup result is dereferenced unchecked.
void CheckValid(const Assignment &got, const std::vector<MemberSpec> &members, const std::vector<TopicSpec> &topics,
                const std::string &what) {
  std::map<std::pair<std::string, int>, std::string> holder;
  for (const auto &[m, tps] : got)
    for (const auto &tp : tps) {
      // emplace leaves an existing entry alone, so on a duplicate the iterator points at the first
      // holder and the message can name both.
      auto [it, fresh] = holder.emplace(tp, m);
      EXPECT_TRUE(fresh) << what << ": " << tp.first << "/" << tp.second << " to " << it->second << " and " << m;
      const auto &spec = *std::find_if(members.begin(), members.end(), [&](const auto &s) { return s.id == m; });
      EXPECT_NE(std::find(spec.topics.begin(), spec.topics.end(), tp.first), spec.topics.end())
          << what << ": " << m << " got unsubscribed " << tp.first;
    }
  for (const auto &t : topics) {
    bool subscribed = std::any_of(members.begin(), members.end(), [&](const auto &s) {
      return std::find(s.topics.begin(), s.topics.end(), t.name) != s.topics.end();
    });
    // The comparison works both ways: a subscribed topic's partition must be held, and a partition
    // nobody subscribed to must not be.
    for (int p = 0; p < t.partitions; p++)
      EXPECT_EQ(holder.count({t.name, p}) == 1, subscribed) << what << ": " << t.name << "/" << p;
  }
}

// Each seed fixes a set of topics and a starting group, then plays six rebalances, feeding each
// result back as the members' owned partitions and changing the group in between.
TEST(CooperativeSticky, InvariantsOverGeneratedGenerations) {
  AssignorHandle h;
  for (unsigned seed = 1; seed <= 60; seed++) {
    Gen g(seed);
    std::vector<TopicSpec> topics;
    int topic_cnt = g.Int(1, 3);
    for (int t = 0; t < topic_cnt; t++) topics.push_back({"t" + std::to_string(t), g.Int(1, 9)});
    std::vector<std::string> all;
    for (const auto &t : topics) all.push_back(t.name);
    // Every third seed gives members differing subscriptions. Those runs get just the validity
    // check, since an even spread may be impossible: a sole subscriber of a topic with 9
    // partitions must take all 9.
    bool same_subscriptions = seed % 3 != 0;
    std::vector<MemberSpec> members;
    int next_id = 0;
    auto add_member = [&] {
      // Numbers are not reused, so a newcomer can't be mistaken for a member that left. Starting
      // at 10 keeps ids at two digits, since at most 5 + 6 members are created, and string order
      // then equals join order.
      MemberSpec m{"m" + std::to_string(10 + next_id++), all};
      if (!same_subscriptions) {
        m.topics.clear();
        for (const auto &t : all)
          if (g.Int(0, 1)) m.topics.push_back(t);
        // The random draw can come out empty; the first topic is then used, so that each member
        // subscribes to something.
        if (m.topics.empty()) m.topics.push_back(all[0]);
      }
      members.push_back(m);
    };
    for (int i = g.Int(1, 5); i > 0; i--) add_member();
    Snapshot md(topics);
    int total = 0;
    for (const auto &t : topics) total += t.partitions;

    Assignment prev;
    bool unchanged = false;
    for (int generation = 1; generation <= 6; generation++) {
      std::string what = "seed " + std::to_string(seed) + " generation " + std::to_string(generation);
      for (auto &m : members) {
        // A member in the previous result reports those partitions with the generation before this
        // one; a newcomer reports none, with generation -1.
        m.owned = prev.count(m.id) ? prev[m.id] : TPs{};
        m.generation = prev.count(m.id) ? generation - 1 : -1;
      }
      Assignment got = h.Run("cooperative-sticky", md, members);
      CheckValid(got, members, topics, what);
      if (same_subscriptions) {
        /* Balanced, and sticky: a member keeps what it owned up to its fair share. */
        size_t min = SIZE_MAX, max = 0;
        for (const auto &[m, tps] : got) {
          min = std::min(min, tps.size());
          max = std::max(max, tps.size());
        }
        // Sizes may differ by one at most: 7 partitions over 3 members can be 3, 2, 2 but not 4,
        // 2, 1.
        EXPECT_LE(max, min + 1) << what;
        // Integer division gives the share each member is sure to get. With 7 partitions and 3
        // members it is 2: one that owned 3 must keep at least 2 of them, one that owned 1 must
        // keep it. With more members than partitions it is 0 and demands nothing.
        size_t floor_share = static_cast<size_t>(total) / members.size();
        for (const auto &m : members) {
          size_t kept = 0;
          for (const auto &tp : m.owned)
            if (std::find(got[m.id].begin(), got[m.id].end(), tp) != got[m.id].end()) kept++;
          EXPECT_GE(kept, std::min(m.owned.size(), floor_share)) << what << " member " << m.id;
        }
        /* Nothing moves when the group did not change. */
        if (generation > 1 && unchanged) {
          EXPECT_EQ(got, prev) << what;
        }
      }
      prev = got;
      /* The group changes: a member leaves, a member joins, or nothing. */
      int change = g.Int(0, 2);
      // Drawing "leave" with a single member changes nothing, because the removal below is skipped
      // to keep the group from becoming empty. That round therefore counts as unchanged as well.
      unchanged = change == 2 || (change == 0 && members.size() == 1);
      if (change == 0 && members.size() > 1) {
        int victim = g.Int(0, static_cast<int>(members.size()) - 1);
        // Must come before the erase from members, as the id is read from the entry about to go.
        prev.erase(members[static_cast<size_t>(victim)].id);
        members.erase(members.begin() + victim);
      } else if (change == 1) {
        add_member();
      }
    }
  }
}

/* ------------------------------------------------------------------------ */
/* The cooperative-sticky state and its user data. */

TEST(CooperativeSticky, StateAndUserData) {
  AssignorHandle h;
  const ravlin_assignor_t *rkas = h.Find("cooperative-sticky");
  ASSERT_NE(rkas, nullptr);
  kes_list_t topics;
  kes_list_init(&topics, 1, nullptr);
  // The list is handed the string literal itself, so nothing may write through this pointer or
  // free it.
  kes_list_add(&topics, const_cast<char *>("t"));

  /* Without a state: no user data, generation -1. */
  ravlin_proto_bytes_t *md = rkas->rkas_get_metadata_cb(rkas, nullptr, &topics, nullptr, nullptr);
  EXPECT_EQ(Hex(std::string(static_cast<const char *>(md->data), static_cast<size_t>(md->len))),
            "0003" "00000001" "0001" "74" "00000000" "00000000" "ffffffff" "ffff");
  ravlin_proto_bytes_destroy(md);

  void *state = nullptr;
  ravlin_topic_partition_list_t *assignment = ravlin_topic_partition_list_new(3);
  ravlin_topic_partition_list_add(assignment, "t", 1);
  ravlin_topic_partition_list_add(assignment, "u", 0);
  // Added after u on purpose: the two partitions of t are then not adjacent in the list.
  ravlin_topic_partition_list_add(assignment, "t", 2);
  ravlin_consumer_group_metadata_t cgmd{const_cast<char *>("g"), 7, const_cast<char *>("m"), nullptr};
  rkas->rkas_on_assignment_cb(rkas, &state, assignment, nullptr, &cgmd);
  // The second call passes the same state pointer with generation 8, so the 8 read back below
  // shows that the newer assignment replaced the one stored under 7.
  cgmd.generation_id = 8;
  rkas->rkas_on_assignment_cb(rkas, &state, assignment, nullptr, &cgmd); /* replaces */
  ASSERT_NE(state, nullptr);
  ravlin_proto_bytes_t *ud = ravlin_sticky_assignor_userdata(static_cast<ravlin_sticky_assignor_state_t *>(state));
  /* Topic t appears in two runs, so in two entries. */
  EXPECT_EQ(Hex(std::string(static_cast<const char *>(ud->data), static_cast<size_t>(ud->len))),
            "00000003" "000174" "00000001" "00000001" "000175" "00000001" "00000000" "000174" "00000001" "00000002"
            "00000008");
  // With a state and an assignment, the metadata is now read back through the consumer's own
  // parser, to check that generation, user data and owned partitions survive the round trip.
  md = rkas->rkas_get_metadata_cb(rkas, state, &topics, assignment, nullptr);
  ravlin_group_member_t m{};
  m.rkgm_member_id = ravlin_proto_str_new("m", -1);
  ASSERT_EQ(ravlin_group_MemberMetadata_consumer_read(nullptr, &m, md->data, static_cast<size_t>(md->len)), 0);
  EXPECT_EQ(m.rkgm_generation, 8);
  ASSERT_NE(m.rkgm_userdata, nullptr);
  // Compares just the length; the content of the user data was checked against the expected bytes
  // above.
  EXPECT_EQ(m.rkgm_userdata->len, ud->len);
  // The owned partitions come back in the order they were added, with t still split around u.
  EXPECT_EQ(ListTPs(m.rkgm_owned), (TPs{{"t", 1}, {"u", 0}, {"t", 2}}));
  ravlin_group_member_clear(&m);
  ravlin_proto_bytes_destroy(md);
  ravlin_proto_bytes_destroy(ud);
  // The state was created by the assignment callback, so it is released through the assignor's
  // matching callback, after its last use.
  rkas->rkas_destroy_state_cb(state);
  ravlin_topic_partition_list_destroy(assignment);
  kes_list_destroy(&topics);
}

}  // namespace

// Consumers of the next-generation group protocol (group.protocol=consumer)
// against the in-process mock cluster: a member joins by heartbeat and takes
// the coordinator's assignment (topic ids resolved through metadata); the
// local assignor setting picks the rebalance protocol; a second member gets
// partitions only after the first revoked them; a leaving member's
// partitions move; a fenced member revokes as lost and rejoins; a member that
// stops polling leaves and sends no heartbeat until it polls again.
#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::kEventWaitMs;
using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

/* Rebalance events of all members, in the order they happened. */
struct Journal {
  struct Event {
    int member;
    ravlin_resp_err_t err;
    std::set<int32_t> partitions;
    bool lost; /* the assignment counted as lost when delivered */
  };
  std::mutex lock;
  std::vector<Event> events;
  void Add(int member, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *parts, bool lost) {
    Event e{member, err, {}, lost};
    for (int i = 0; parts && i < parts->cnt; i++) e.partitions.insert(parts->elems[i].partition);
    std::lock_guard lk(lock);
    events.push_back(std::move(e));
  }
  std::vector<Event> Get() {
    std::lock_guard lk(lock);
    return events;
  }
};

struct Member {
  Journal *journal;
  int id;
};

void RebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
  auto *m = static_cast<Member *>(opaque);
  m->journal->Add(m->id, err, parts, ravlin_assignment_lost(rk) != 0);
  if (std::string(ravlin_rebalance_protocol(rk)) == "COOPERATIVE") {
    ravlin_error_t *e = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS ? ravlin_incremental_assign(rk, parts)
                                                                  : ravlin_incremental_unassign(rk, parts);
    EXPECT_EQ(e, nullptr) << ravlin_error_string(e);
    if (e) ravlin_error_destroy(e);
  } else {
    EXPECT_EQ(ravlin_assign(rk, err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS ? parts : nullptr), 0);
  }
}

ravlin_topic_partition_list_t *Topics(std::initializer_list<const char *> names) {
  auto *l = ravlin_topic_partition_list_new(static_cast<int>(names.size()));
  for (const char *n : names) ravlin_topic_partition_list_add(l, n, RAVLIN_PARTITION_UA);
  return l;
}

std::set<int32_t> Assigned(ravlin_t *rk) {
  std::set<int32_t> out;
  ravlin_topic_partition_list_t *a = nullptr;
  if (ravlin_assignment(rk, &a)) return {-1};
  for (int i = 0; i < a->cnt; i++) out.insert(a->elems[i].partition);
  ravlin_topic_partition_list_destroy(a);
  return out;
}

void PollOnce(ravlin_t *rk) {
  if (ravlin_message_t *m = ravlin_consumer_poll(rk, 20)) ravlin_message_destroy(m);
}

/* Polls every consumer until the predicate holds. */
bool PollUntil(std::initializer_list<ravlin_t *> rks, const std::function<bool()> &pred, int timeout_ms) {
  return WaitUntil(
      [&] {
        for (ravlin_t *rk : rks) PollOnce(rk);
        return pred();
      },
      timeout_ms);
}

size_t Requests(ravlin_mock_cluster_t *mc, int16_t key) {
  size_t cnt, n = 0;
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc, &cnt);
  for (size_t i = 0; i < cnt; i++) n += ravlin_mock_request_api_key(reqs[i]) == key;
  ravlin_mock_request_destroy_array(reqs, cnt);
  return n;
}

constexpr int16_t kConsumerGroupHeartbeat = 68;

/* A mock cluster of one broker owned by a handle of its own, topic "t" of four partitions. */
class ConsumerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    char errstr[256];
    /* The mock's debug lines tell how members left. */
    owner_ = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"debug", "mock"}}), errstr, sizeof errstr);
    ASSERT_NE(owner_, nullptr) << errstr;
    mc_ = ravlin_mock_cluster_new(owner_, 1);
    ASSERT_NE(mc_, nullptr);
    ravlin_mock_set_group_consumer_heartbeat_interval_ms(mc_, 100);
    ravlin_mock_set_group_consumer_session_timeout_ms(mc_, 3000);
    ASSERT_EQ(ravlin_mock_topic_create(mc_, "t", 4, 1), 0);
  }
  void TearDown() override {
    for (ravlin_t *rk : consumers_) ravlin_destroy(rk);
    if (mc_) ravlin_mock_cluster_destroy(mc_);
    if (owner_) ravlin_destroy(owner_);
  }
  ravlin_t *Consumer(Member *m, std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(mc_)},
                                    {"group.id", "cg"},
                                    {"group.protocol", "consumer"},
                                    {"enable.auto.commit", "false"},
                                    {"auto.offset.reset", "earliest"}});
    char err[256];
    for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, err, sizeof err), RAVLIN_CONF_OK) << err;
    if (const char *d = std::getenv("CGRP_TEST_DEBUG")) ravlin_conf_set(conf, "debug", d, nullptr, 0);
    if (m) {
      ravlin_conf_set_rebalance_cb(conf, RebalanceCb);
      ravlin_conf_set_opaque(conf, m);
    }
    char errstr[256];
    ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    if (rk)
      consumers_.push_back(rk);
    else
      ravlin_conf_destroy(conf);
    return rk;
  }
  static void Subscribe(ravlin_t *rk) {
    ravlin_topic_partition_list_t *topics = Topics({"t"});
    EXPECT_EQ(ravlin_subscribe(rk, topics), 0);
    ravlin_topic_partition_list_destroy(topics);
  }
  void Close(ravlin_t *rk) {
    EXPECT_EQ(ravlin_consumer_close(rk), 0);
    ravlin_destroy(rk);
    consumers_.erase(std::find(consumers_.begin(), consumers_.end(), rk));
  }
  /* Polls both until each holds two of the four partitions; sa and sb get
   * what they hold. */
  static bool TwoEach(ravlin_t *a, ravlin_t *b, std::set<int32_t> &sa, std::set<int32_t> &sb, int timeout_ms) {
    return PollUntil(
        {a, b},
        [&] {
          sa = Assigned(a);
          sb = Assigned(b);
          return sa.size() == 2 && sb.size() == 2;
        },
        timeout_ms);
  }
  /* No member of the journal gave up its partitions as lost. */
  static void ExpectNoneLost(Journal &journal) {
    for (const auto &e : journal.Get())
      EXPECT_FALSE(e.lost) << "member " << e.member << " lost its partitions\n" << LogCapture::Get().Dump();
  }
  /* A member recording into the journal; both outlive the consumers. */
  Member *NewMember(Journal *journal, int id) { return &members_.emplace_back(Member{journal, id}); }
  Journal *NewJournal() { return &journals_.emplace_back(); }
  ravlin_t *owner_ = nullptr;
  ravlin_mock_cluster_t *mc_ = nullptr;
  std::list<Journal> journals_;
  std::list<Member> members_;
  std::vector<ravlin_t *> consumers_;
};

const std::set<int32_t> kAll{0, 1, 2, 3};

TEST_F(ConsumerProtocolTest, MemberJoinsByHeartbeatAndTakesTheAssignment) {
  /* The local strategy picks the rebalance protocol once subscribed. */
  struct Case {
    const char *strategy;
    const char *protocol;
    const char *warning; /* logged at creation, or nullptr */
  };
  const Case cases[] = {
      {"cooperative-sticky", "COOPERATIVE", nullptr},
      {"range", "EAGER", "ASSIGNOR|\"range\" assignor is sticky with group protocol CONSUMER"},
      {"roundrobin", "EAGER", "ASSIGNOR|roundrobin assignor isn't available with group protocol CONSUMER"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.strategy);
    LogCapture::Get().Clear();
    Journal &journal = *NewJournal();
    ravlin_t *rk = Consumer(NewMember(&journal, 0), {{"partition.assignment.strategy", c.strategy}});
    ASSERT_NE(rk, nullptr);
    EXPECT_TRUE(LogCapture::Get().Has("CGRP|KIP-848 Consumer Group Protocol is in Early Access"));
    if (c.warning) { EXPECT_TRUE(LogCapture::Get().Has(c.warning)) << LogCapture::Get().Dump(); }
    EXPECT_STREQ(ravlin_rebalance_protocol(rk), "NONE");
    Subscribe(rk);
    ASSERT_TRUE(PollUntil(
        {rk}, [&] { return Assigned(rk) == kAll; }, ravlin_test::kEventWaitMs))
        << LogCapture::Get().Dump();
    EXPECT_STREQ(ravlin_rebalance_protocol(rk), c.protocol);
    auto events = journal.Get();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().err, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS);
    EXPECT_EQ(events.back().partitions, kAll);
    /* The member id comes from the coordinator, the epoch is the generation. */
    char *member = ravlin_memberid(rk);
    ASSERT_NE(member, nullptr);
    EXPECT_GT(std::strlen(member), 0u);
    std::free(member);
    ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata(rk);
    ASSERT_NE(cgmd, nullptr);
    EXPECT_GE(ravlin_consumer_group_metadata_generation_id(cgmd), 1);
    ravlin_consumer_group_metadata_destroy(cgmd);
    /* Commits carry the member epoch, which the coordinator accepts. */
    ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(offsets, "t", 2)->offset = 3;
    EXPECT_EQ(ravlin_commit(rk, offsets, 0), 0) << LogCapture::Get().Dump();
    ravlin_topic_partition_list_destroy(offsets);
    Close(rk);
    /* The close revoked everything before leaving. */
    events = journal.Get();
    EXPECT_EQ(events.back().err, RAVLIN_RESP_ERR__REVOKE_PARTITIONS);
    EXPECT_EQ(events.back().partitions, kAll);
  }
}

TEST_F(ConsumerProtocolTest, SecondMemberGetsPartitionsOnlyAfterTheFirstRevokedThem) {
  Journal &journal = *NewJournal();
  ravlin_t *a = Consumer(NewMember(&journal, 1), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ravlin_t *b = Consumer(NewMember(&journal, 2), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ASSERT_TRUE(a && b);
  Subscribe(a);
  ASSERT_TRUE(PollUntil(
      {a}, [&] { return Assigned(a) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  Subscribe(b);
  std::set<int32_t> sa, sb;
  ASSERT_TRUE(TwoEach(a, b, sa, sb, 20000)) << LogCapture::Get().Dump();
  std::set<int32_t> all = sa;
  all.insert(sb.begin(), sb.end());
  EXPECT_EQ(all, kAll); /* disjoint and complete */

  /* b's assignment of a partition comes after a's revocation of it; a never
   * loses a partition it keeps. */
  auto events = journal.Get();
  for (size_t i = 0; i < events.size(); i++) {
    const auto &e = events[i];
    if (e.member != 2 || e.err != RAVLIN_RESP_ERR__ASSIGN_PARTITIONS) continue;
    for (int32_t p : e.partitions) {
      bool revoked_before = false;
      for (size_t j = 0; j < i; j++)
        revoked_before |= events[j].member == 1 && events[j].err == RAVLIN_RESP_ERR__REVOKE_PARTITIONS &&
                          events[j].partitions.count(p);
      EXPECT_TRUE(revoked_before) << "partition " << p;
    }
  }
  for (const auto &e : events)
    if (e.member == 1 && e.err == RAVLIN_RESP_ERR__REVOKE_PARTITIONS) {
      for (int32_t p : e.partitions) EXPECT_FALSE(sa.count(p)) << "a revoked " << p << " that it keeps";
    }

  /* a leaves: its partitions move to b. */
  Close(a);
  ASSERT_TRUE(PollUntil(
      {b}, [&] { return Assigned(b) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
}

TEST_F(ConsumerProtocolTest, FencedMemberRevokesAsLostAndRejoins) {
  Journal &journal = *NewJournal();
  ravlin_t *rk = Consumer(NewMember(&journal, 0), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ASSERT_NE(rk, nullptr);
  /* A coordinator error before the first answer is retried. */
  ravlin_mock_push_request_errors(mc_, kConsumerGroupHeartbeat, 1, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
  Subscribe(rk);
  ASSERT_TRUE(PollUntil(
      {rk}, [&] { return Assigned(rk) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  const size_t before = journal.Get().size();

  for (ravlin_resp_err_t fence : {RAVLIN_RESP_ERR_FENCED_MEMBER_EPOCH, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID}) {
    SCOPED_TRACE(ravlin_err2name(fence));
    const size_t seen = journal.Get().size();
    ravlin_mock_push_request_errors(mc_, kConsumerGroupHeartbeat, 1, fence);
    ASSERT_TRUE(PollUntil(
        {rk},
        [&] {
          auto ev = journal.Get();
          return ev.size() >= seen + 2 && ev.back().err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS && Assigned(rk) == kAll;
        },
        ravlin_test::kEventWaitMs))
        << LogCapture::Get().Dump();
    auto ev = journal.Get();
    EXPECT_EQ(ev[seen].err, RAVLIN_RESP_ERR__REVOKE_PARTITIONS);
    EXPECT_EQ(ev[seen].partitions, kAll);
    EXPECT_TRUE(ev[seen].lost);
    EXPECT_FALSE(ev.back().lost);
    EXPECT_EQ(ravlin_assignment_lost(rk), 0);
  }
  EXPECT_GT(journal.Get().size(), before);
  Close(rk);
}

// A coordinator slower than the heartbeat's request time-out: heartbeats
// time out (the connection with them) while the coordinator still acts on
// them, a second member joins meanwhile, and once the coordinator answers in
// time again the group settles with both members.
TEST_F(ConsumerProtocolTest, SlowCoordinatorTimesOutHeartbeatsAndTheGroupStillSettles) {
  /* Not the session: on a busy machine the connections that time out keep a
   * from the coordinator for longer than the fixture's 3 s session. */
  ravlin_mock_set_group_consumer_session_timeout_ms(mc_, 15000);
  Journal &journal = *NewJournal();
  ravlin_t *a = Consumer(NewMember(&journal, 1), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ravlin_t *b = Consumer(NewMember(&journal, 2), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ASSERT_TRUE(a && b);
  Subscribe(a);
  ASSERT_TRUE(PollUntil(
      {a}, [&] { return Assigned(a) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, 1500), 0);
  Subscribe(b);
  /* Slow until a heartbeat has timed out, and at least as long as b takes to join. */
  PollUntil({a, b}, [] { return false; }, 3000);
  EXPECT_TRUE(PollUntil(
      {a, b}, [] { return LogCapture::Get().Has("REQTMOUT"); }, kEventWaitMs))
      << LogCapture::Get().Dump();
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, 0), 0);
  std::set<int32_t> sa, sb;
  ASSERT_TRUE(TwoEach(a, b, sa, sb, 30000))
      << "a holds " << sa.size() << ", b " << sb.size() << "\n" << LogCapture::Get().Dump();
  std::set<int32_t> all = sa;
  all.insert(sb.begin(), sb.end());
  EXPECT_EQ(all, kAll);
  /* A heartbeat that timed out while the coordinator acted on it is followed
   * by one the coordinator accepts: a is never fenced, so it loses nothing
   * (a lost partition's records would be read again from the last commit). */
  ExpectNoneLost(journal);
}

// The coordinator moves a to a new epoch (b left, so a takes all four) in an
// answer that comes after the heartbeat timed out. a's next heartbeat still
// carries the previous epoch; it must be one the coordinator accepts (a full
// request with what a owns), not the lost request again, which it fences: a
// fenced member gives up its partitions as lost, without the commit of what
// it consumed of them.
TEST_F(ConsumerProtocolTest, HeartbeatWhoseAnswerIsLostKeepsThePartitions) {
  /* Not the session: connections that time out while they start keep a
   * from the coordinator for seconds on a busy machine. */
  ravlin_mock_set_group_consumer_session_timeout_ms(mc_, 15000);
  Journal &journal = *NewJournal();
  ravlin_t *a = Consumer(NewMember(&journal, 1), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ravlin_t *b = Consumer(NewMember(&journal, 2), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ASSERT_TRUE(a && b);
  Subscribe(a);
  Subscribe(b);
  std::set<int32_t> sa, sb;
  ASSERT_TRUE(TwoEach(a, b, sa, sb, 20000)) << LogCapture::Get().Dump();
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, 1500), 0);
  /* From b's leave on: on a busy machine the close itself outlasts a's
   * heartbeat that times out. */
  LogCapture::Get().Clear();
  Close(b);
  /* Until a's heartbeat after b's leave has timed out, and long enough for
   * the one after it to reach the coordinator. */
  PollUntil({a}, [] { return false; }, 2500);
  EXPECT_TRUE(PollUntil(
      {a}, [] { return LogCapture::Get().Has("Timed out ConsumerGroupHeartbeatRequest"); },
      kEventWaitMs))
      << LogCapture::Get().Dump();
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, 0), 0);
  ASSERT_TRUE(PollUntil(
      {a}, [&] { return Assigned(a) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  ExpectNoneLost(journal);
  Close(a);
}

TEST_F(ConsumerProtocolTest, SubscriptionChangeGoesOutAndMovesTheAssignment) {
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "u", 2, 1), 0);
  Journal &journal = *NewJournal();
  ravlin_t *rk = Consumer(NewMember(&journal, 0), {{"partition.assignment.strategy", "cooperative-sticky"}});
  ASSERT_NE(rk, nullptr);
  Subscribe(rk);
  ASSERT_TRUE(PollUntil(
      {rk}, [&] { return Assigned(rk) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  const size_t seen = journal.Get().size();
  ravlin_topic_partition_list_t *topics = Topics({"u"});
  ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  auto only_u = [&] {
    ravlin_topic_partition_list_t *a = nullptr;
    if (ravlin_assignment(rk, &a)) return false;
    bool ok = a->cnt == 2;
    for (int i = 0; i < a->cnt; i++) ok &= std::string(a->elems[i].topic) == "u";
    ravlin_topic_partition_list_destroy(a);
    return ok;
  };
  ASSERT_TRUE(PollUntil({rk}, only_u, ravlin_test::kEventWaitMs)) << LogCapture::Get().Dump();
  /* The partitions of "t" were revoked before those of "u" were assigned. */
  auto ev = journal.Get();
  ASSERT_GE(ev.size(), seen + 2);
  EXPECT_EQ(ev[seen].err, RAVLIN_RESP_ERR__REVOKE_PARTITIONS);
  EXPECT_EQ(ev[seen].partitions, kAll);
  EXPECT_FALSE(ev[seen].lost);
  EXPECT_EQ(ev.back().err, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS);
  EXPECT_EQ(ev.back().partitions, (std::set<int32_t>{0, 1}));
  Close(rk);
}

/* A pattern goes out as the names of the topics it matches, which the
 * member takes from the cluster's metadata, and again when a new topic
 * starts to match. */
TEST_F(ConsumerProtocolTest, PatternSubscriptionSendsTheTopicsItMatches) {
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "x1", 2, 1), 0);
  Journal &journal = *NewJournal();
  ravlin_t *rk = Consumer(NewMember(&journal, 0), {{"partition.assignment.strategy", "cooperative-sticky"},
                                                   {"topic.metadata.refresh.interval.ms", "200"}});
  ASSERT_NE(rk, nullptr);
  ravlin_topic_partition_list_t *topics = Topics({"^x.*"});
  ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  auto topic_partitions = [&] {
    std::set<std::string> out;
    ravlin_topic_partition_list_t *a = nullptr;
    if (ravlin_assignment(rk, &a)) return out;
    for (int i = 0; i < a->cnt; i++) out.insert(std::string(a->elems[i].topic) + ":" + std::to_string(a->elems[i].partition));
    ravlin_topic_partition_list_destroy(a);
    return out;
  };
  ASSERT_TRUE(PollUntil(
      {rk},
      [&] {
        return topic_partitions() == std::set<std::string>{"x1:0", "x1:1"};
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "x2", 2, 1), 0);
  ASSERT_TRUE(PollUntil(
      {rk},
      [&] {
        return topic_partitions() == std::set<std::string>{"x1:0", "x1:1", "x2:0", "x2:1"};
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  Close(rk);
}

TEST_F(ConsumerProtocolTest, LeaveEpochTellsDynamicFromStaticMembers) {
  /* A dynamic member leaves with epoch -1, a static one with -2. */
  struct Case {
    const char *instance; /* group.instance.id, or nullptr */
    const char *is_static;
  };
  for (const Case &c : {Case{nullptr, "false"}, Case{"static-1", "true"}}) {
    SCOPED_TRACE(c.is_static);
    ravlin_t *rk = c.instance ? Consumer(nullptr, {{"group.instance.id", c.instance}}) : Consumer(nullptr);
    ASSERT_NE(rk, nullptr);
    Subscribe(rk);
    ASSERT_TRUE(PollUntil(
        {rk}, [&] { return Assigned(rk) == kAll; }, ravlin_test::kEventWaitMs))
        << LogCapture::Get().Dump();
    char *member = ravlin_memberid(rk);
    ASSERT_NE(member, nullptr);
    const std::string line =
        std::string("MOCK|Member ") + member + " is leaving group cg, is static: " + c.is_static;
    std::free(member);
    EXPECT_FALSE(LogCapture::Get().Has(line));
    Close(rk);
    EXPECT_TRUE(WaitUntil([&] { return LogCapture::Get().Has(line); }, ravlin_test::kEventWaitMs))
        << LogCapture::Get().Dump();
  }
}

TEST_F(ConsumerProtocolTest, StalledApplicationLeavesAndHeartbeatsAgainOnlyAfterPolling) {
  ravlin_t *rk = Consumer(nullptr, {{"max.poll.interval.ms", "1500"},
                                    {"session.timeout.ms", "1500"},
                                    {"heartbeat.interval.ms", "500"},
                                    {"debug", "cgrp"}});
  ASSERT_NE(rk, nullptr);
  ravlin_mock_start_request_tracking(mc_);
  Subscribe(rk);
  ASSERT_TRUE(PollUntil(
      {rk}, [&] { return Assigned(rk) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  char *member = ravlin_memberid(rk);
  ASSERT_NE(member, nullptr);
  const std::string leave = std::string("MOCK|Member ") + member + " is leaving group cg";
  std::free(member);

  /* No poll: the member leaves, and its heartbeats stop. */
  ASSERT_TRUE(WaitUntil([&] { return LogCapture::Get().Has("MAXPOLL|Application maximum poll interval (1500ms)"); },
                        kEventWaitMs));
  /* The mock took the leave (tracked before it is logged), and the
   * assignment is given up: every heartbeat counted from here on came after
   * the leave. */
  ASSERT_TRUE(WaitUntil([&] { return LogCapture::Get().Has(leave); }, kEventWaitMs)) << LogCapture::Get().Dump();
  EXPECT_TRUE(WaitUntil([&] { return Assigned(rk).empty(); }, kEventWaitMs)) << LogCapture::Get().Dump();
  const size_t stalled = Requests(mc_, kConsumerGroupHeartbeat);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Requests(mc_, kConsumerGroupHeartbeat), stalled);

  /* Polling again delivers the error, then the member rejoins. */
  ravlin_message_t *msg = nullptr;
  for (int i = 0; i < 50 && !msg; i++) {
    msg = ravlin_consumer_poll(rk, 100);
    if (msg && msg->err != RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED) {
      ravlin_message_destroy(msg);
      msg = nullptr;
    }
  }
  ASSERT_NE(msg, nullptr);
  ravlin_message_destroy(msg);
  ASSERT_TRUE(PollUntil(
      {rk}, [&] { return Assigned(rk) == kAll; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_GT(Requests(mc_, kConsumerGroupHeartbeat), stalled);
  /* The poll itself asked for the heartbeat. */
  EXPECT_TRUE(LogCapture::Get().Has("app polled after poll interval exceeded"));
  Close(rk);
}

}  // namespace

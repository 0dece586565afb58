// Mock classic groups over raw sockets: held JoinGroup responses and the
// election, SyncGroup with the leader's assignments (also when a member's
// SyncGroup comes after the leader's), Heartbeat and LeaveGroup by state,
// coordinator errors, session time-outs, OffsetCommit checks against the
// group, and the protocol limit; a consumer of ours beside a raw member
// whose assignment or metadata it cannot read, or that subscribes by
// regular expression.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mock_test_util.h"
#include "proto/ravlin_protocol.h"

using namespace ravlin_mock_test;
using ravlin_test::kEventWaitMs;
using ravlin_test::WaitUntil;

namespace {

/* A hold on the thread that logs a line of the mock's log: armed with the
 * line, that thread waits in the log callback until the test lets it go (at
 * most the event bound). */
class LogHold {
 public:
  static LogHold &Get() {
    static LogHold h;
    return h;
  }
  static void Cb(const ravlin_t *rk, int level, const char *fac, const char *buf) {
    ravlin_test::LogCapture::Cb(rk, level, fac, buf);
    Get().Hold(buf);
  }
  void Arm(const std::string &line) {
    std::lock_guard lk(mu_);
    line_ = line;
    held_ = released_ = false;
  }
  /* Whether a thread came to the line and is held (waited for up to the event bound). */
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(kEventWaitMs), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    line_.clear();
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Hold(const char *buf) {
    std::unique_lock lk(mu_);
    if (line_.empty() || !std::strstr(buf, line_.c_str())) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::milliseconds(kEventWaitMs), [&] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string line_;
  bool held_ = false, released_ = false;
};

struct JoinResult {
  int16_t err = -9;
  int32_t generation = -9;
  std::string protocol, leader, member_id;
  std::vector<std::pair<std::string, std::string>> members; /* id, metadata */
};

class MockCgrpTest : public MockTest {
 protected:
  void SetUp() override {
    Make(3, {{"debug", "mock"}}, LogHold::Cb);
    ports_ = Ports();
    ravlin_mock_group_initial_rebalance_delay_ms(mc_, 200);
    ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "g", 1), 0);
  }
  /* JoinGroup v5 (or v6, flexible) with protocols (name, metadata). */
  static std::string JoinBody(int16_t ver, const std::string &group, const std::string &member,
                              const std::optional<std::string> &instance,
                              const std::vector<std::pair<std::string, std::string>> &protos,
                              int32_t session_ms = 10000) {
    Req q(ver >= 6);
    q.str(group).i32(session_ms).i32(session_ms).str(member).str(instance).str("consumer");
    q.cnt(static_cast<int32_t>(protos.size()));
    for (const auto &[n, md] : protos) q.str(n).bytes(md).tags();
    q.tags();
    return q.s();
  }
  static JoinResult ParseJoin(Reader r, int16_t ver) {
    JoinResult j;
    EXPECT_EQ(r.i32(), 0);
    j.err = r.i16();
    j.generation = r.i32();
    j.protocol = r.str().value_or("<null>");
    j.leader = r.str().value_or("<null>");
    j.member_id = r.str().value_or("<null>");
    int32_t n = r.cnt();
    for (int i = 0; i < n; i++) {
      std::string id = r.str().value_or("");
      if (ver >= 5) r.str();
      std::string md = r.bytes().value_or("<null>");
      r.tags();
      j.members.emplace_back(id, md);
    }
    r.tags();
    EXPECT_TRUE(r.done());
    return j;
  }
  static std::string SyncBody(const std::string &group, int32_t generation, const std::string &member,
                              const std::vector<std::pair<std::string, std::string>> &assignments) {
    Req q(false);
    q.str(group).i32(generation).str(member).str(std::nullopt).i32(static_cast<int32_t>(assignments.size()));
    for (const auto &[id, a] : assignments) q.str(id).bytes(a);
    return q.s();
  }
  static std::pair<int16_t, std::string> ParseSync(Reader r) {
    EXPECT_EQ(r.i32(), 0);
    int16_t err = r.i16();
    std::string a = r.bytes().value_or("<null>");
    EXPECT_TRUE(r.done());
    return {err, a};
  }
  int16_t Heartbeat(int broker, const std::string &group, int32_t generation, const std::string &member) {
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(12, 3, Req(false).str(group).i32(generation).str(member).str(std::nullopt).s(), false);
    auto r = c.Recv(false);
    if (!r) return -9;
    EXPECT_EQ(r->i32(), 0);
    return r->i16();
  }
  /* The request-level error of an OffsetCommit: its one partition's. */
  int16_t CommitError(const std::string &group, int32_t generation, const std::string &member) {
    Client c(ports_[0]);
    Req q(false);
    q.str(group).i32(generation).str(member).str(std::nullopt).i32(1).str("t").i32(1).i32(0).i64(1).i32(-1).str("");
    c.Send(8, 7, q.s(), false);
    auto r = c.Recv(false);
    if (!r) return -9;
    r->i32();
    r->i32();
    r->str();
    r->i32();
    r->i32();
    return r->i16();
  }
  /* Tracked requests of an ApiKey. */
  size_t Requests(int16_t key) {
    size_t cnt, n = 0;
    ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc_, &cnt);
    for (size_t i = 0; i < cnt; i++) n += ravlin_mock_request_api_key(reqs[i]) == key;
    ravlin_mock_request_destroy_array(reqs, cnt);
    return n;
  }
  std::vector<uint16_t> ports_;
};

TEST_F(MockCgrpTest, JoinSyncHeartbeatLeave) {
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "t", 1, 1), 0);
  Client a(ports_[0]), b(ports_[0]);
  // Each connection answered once: the mock took both in and polls them.
  for (Client *c : {&a, &b}) {
    c->Send(18, 0, "", false);
    ASSERT_TRUE(c->Recv(false));
  }
  // Two members in the first window: held until it ends; b has the lower instance id and leads.
  // The mock's thread is held in a command it serves, which it does after its poll and before it
  // reads the sockets that poll found ready: both joins are in its sockets at its next poll, and
  // it reads both in that round before it runs its timers. The window the first join opens so
  // has the second, however long this thread takes between its sends.
  LogHold &hold = LogHold::Get();
  hold.Arm("Set t [0] preferred follower to -1");
  std::thread command([&] { EXPECT_EQ(ravlin_mock_partition_set_follower(mc_, "t", 0, -1), 0); });
  struct Released {
    LogHold &hold;
    std::thread &command;
    ~Released() {
      hold.Release();
      command.join();
    }
  } released{hold, command};
  ASSERT_TRUE(hold.WaitHeld());
  a.Send(11, 5, JoinBody(5, "g", "", "inst-b", {{"range", "md-a"}, {"other", "x"}}), false);
  b.Send(11, 5, JoinBody(5, "g", "", "inst-a", {{"range", "md-b"}}), false);
  ASSERT_TRUE(WaitUntil([&] { return a.Delivered() && b.Delivered(); }, kEventWaitMs));
  auto t0 = std::chrono::steady_clock::now();
  hold.Release();
  auto ra = a.Recv(false), rb = b.Recv(false);
  ASSERT_TRUE(ra && rb);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  JoinResult ja = ParseJoin(*ra, 5), jb = ParseJoin(*rb, 5);
  EXPECT_EQ(ja.err, 0);
  EXPECT_EQ(ja.generation, 2);
  EXPECT_EQ(jb.generation, 2);
  EXPECT_EQ(ja.protocol, "range");
  EXPECT_EQ(ja.leader, jb.member_id);
  EXPECT_NE(ja.member_id, jb.member_id);
  EXPECT_TRUE(ja.members.empty());
  // The leader's list holds every member with its first protocol's metadata (join order may vary).
  std::stable_partition(jb.members.begin(), jb.members.end(), [&](const auto &x) { return x.first == ja.member_id; });
  ASSERT_EQ(jb.members.size(), 2u);
  EXPECT_EQ(jb.members[0], std::make_pair(ja.member_id, std::string("md-a")));
  EXPECT_EQ(jb.members[1], std::make_pair(jb.member_id, std::string("md-b")));

  // Heartbeats while syncing; SyncGroup rules of the leader and the follower.
  EXPECT_EQ(Heartbeat(1, "g", 2, ja.member_id), RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS);
  EXPECT_EQ(Heartbeat(1, "g", 1, ja.member_id), RAVLIN_RESP_ERR_ILLEGAL_GENERATION);
  a.Send(14, 3, SyncBody("g", 2, ja.member_id, {{"x", "y"}}), false);
  auto rs = a.Recv(false);
  ASSERT_TRUE(rs);
  EXPECT_EQ(ParseSync(*rs).first, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  b.Send(14, 3, SyncBody("g", 2, jb.member_id, {}), false);
  rs = b.Recv(false);
  ASSERT_TRUE(rs);
  EXPECT_EQ(ParseSync(*rs).first, RAVLIN_RESP_ERR_INVALID_PARTITIONS);
  // The follower waits; the leader's assignments complete the sync for both.
  a.Send(14, 3, SyncBody("g", 2, ja.member_id, {}), false);
  EXPECT_FALSE(a.Recv(false, 200));
  b.Send(14, 3, SyncBody("g", 2, jb.member_id, {{ja.member_id, "for-a"}, {jb.member_id, "for-b"}, {"nobody", "z"}}),
         false);
  rs = b.Recv(false);
  ASSERT_TRUE(rs);
  EXPECT_EQ(ParseSync(*rs), std::make_pair(int16_t{0}, std::string("for-b")));
  rs = a.Recv(false);
  ASSERT_TRUE(rs);
  EXPECT_EQ(ParseSync(*rs), std::make_pair(int16_t{0}, std::string("for-a")));
  // A SyncGroup after the sync completed gets the member's assignment of this generation.
  Client late(ports_[0]);
  late.Send(14, 3, SyncBody("g", 2, ja.member_id, {}), false);
  rs = late.Recv(false);
  ASSERT_TRUE(rs);
  EXPECT_EQ(ParseSync(*rs), std::make_pair(int16_t{0}, std::string("for-a")));

  EXPECT_EQ(Heartbeat(1, "g", 2, ja.member_id), 0);
  EXPECT_EQ(Heartbeat(2, "g", 2, ja.member_id), RAVLIN_RESP_ERR_NOT_COORDINATOR);
  EXPECT_EQ(Heartbeat(1, "g", 2, "nobody"), RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "nosuch", 1), 0);
  EXPECT_EQ(Heartbeat(1, "nosuch", 2, ja.member_id), RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "lost", 7), 0);
  EXPECT_EQ(Heartbeat(1, "lost", 2, ja.member_id), RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);

  // OffsetCommit checks the member and generation of the group.
  EXPECT_EQ(CommitError("g", 2, ja.member_id), 0);
  EXPECT_EQ(CommitError("g", 1, ja.member_id), RAVLIN_RESP_ERR_ILLEGAL_GENERATION);
  EXPECT_EQ(CommitError("g", 2, "nobody"), RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID);
  EXPECT_EQ(CommitError("nogroup", -1, ""), 0);

  // LeaveGroup v3 with both members and a stranger: answered per member; the group rejoins, then empties.
  Client l(ports_[0]);
  Req q(false);
  q.str("g").i32(3).str(ja.member_id).str(std::nullopt).str(jb.member_id).str(std::nullopt).str("nobody").str(
      std::nullopt);
  l.Send(13, 3, q.s(), false);
  auto rl = l.Recv(false);
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->i32(), 0);
  EXPECT_EQ(rl->i16(), 0);
  ASSERT_EQ(rl->i32(), 3);
  std::vector<int16_t> errs;
  for (int i = 0; i < 3; i++) {
    rl->str();
    rl->str();
    errs.push_back(rl->i16());
  }
  EXPECT_EQ(errs, (std::vector<int16_t>{0, 0, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID}));
  EXPECT_EQ(CommitError("g", 3, ja.member_id), RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID);
}

TEST_F(MockCgrpTest, HeldResponsesTimersAndLimits) {
  ravlin_mock_group_initial_rebalance_delay_ms(mc_, 0);
  // A JoinGroup without protocols, and one whose protocol differs from the group's.
  Client c(ports_[0]);
  c.Send(11, 6, JoinBody(6, "g", "", std::nullopt, {}), true);
  auto r = c.Recv(true);
  ASSERT_TRUE(r);
  r->flex = true;
  JoinResult j = ParseJoin(*r, 6);
  EXPECT_EQ(j.err, RAVLIN_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL);
  EXPECT_EQ(j.generation, -1);
  EXPECT_EQ(j.member_id, "");
  // One member joins (session 1000 ms), and joins again from a second
  // connection while the first is held: the first is answered at once with 27.
  c.Send(11, 6, JoinBody(6, "g", "m1", std::nullopt, {{"range", ""}}, 1000), true);
  r = c.Recv(true);
  ASSERT_TRUE(r);
  r->flex = true;
  j = ParseJoin(*r, 6);
  ASSERT_EQ(j.err, 0);
  EXPECT_EQ(j.member_id, "m1");
  Client c2(ports_[0]);
  c2.Send(11, 5, JoinBody(5, "g", "m1", std::nullopt, {{"other", ""}}), false);
  r = c2.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseJoin(*r, 5).err, RAVLIN_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL);
  ravlin_mock_start_request_tracking(mc_);
  c.Send(11, 5, JoinBody(5, "g", "m1", std::nullopt, {{"range", ""}}, 1000), false);
  EXPECT_TRUE(WaitUntil([&] { return Requests(11) == 1; },
                        ravlin_test::kEventWaitMs)); /* c's JoinGroup is held before c2's comes */
  c2.Send(11, 5, JoinBody(5, "g", "m1", std::nullopt, {{"range", ""}}, 1000), false);
  r = c.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseJoin(*r, 5).err, RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS);
  r = c2.Recv(false);
  ASSERT_TRUE(r) << ravlin_test::LogCapture::Get().Dump();
  j = ParseJoin(*r, 5);
  EXPECT_EQ(j.err, 0);
  EXPECT_EQ(j.generation, 3);
  // The member never syncs nor heartbeats: its session lapses and the group empties.
  EXPECT_TRUE(
      WaitUntil([&] { return CommitError("g", 3, "m1") == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID; },
                ravlin_test::kEventWaitMs));
  // 1000 protocols are accepted, 1001 close the connection.
  std::vector<std::pair<std::string, std::string>> protos(1000, {"range", ""});
  Client d(ports_[0]);
  d.Send(11, 5, JoinBody(5, "g", "", std::nullopt, protos), false);
  EXPECT_TRUE(d.Recv(false));
  protos.emplace_back("range", "");
  Client e(ports_[0]);
  e.Send(11, 5, JoinBody(5, "g", "", std::nullopt, protos), false);
  EXPECT_TRUE(e.Closed());
}

// A held JoinGroup outlasts the member's session: the first window (2200 ms)
// is longer than the session (1000 ms), and two session ticks pass before it
// ends. The member is answered and its session counts from the answer.
TEST_F(MockCgrpTest, HeldJoinOutlastsSession) {
  ravlin_mock_group_initial_rebalance_delay_ms(mc_, 2200);
  Client c(ports_[0]);
  auto t0 = std::chrono::steady_clock::now();
  c.Send(11, 5, JoinBody(5, "g", "m1", std::nullopt, {{"range", ""}}, 1000), false);
  auto r = c.Recv(false, 10000);
  ASSERT_TRUE(r) << ravlin_test::LogCapture::Get().Dump();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2200));
  JoinResult j = ParseJoin(*r, 5);
  EXPECT_EQ(j.err, 0);
  EXPECT_EQ(j.member_id, "m1");
  EXPECT_EQ(j.leader, "m1");
}

/* ------------------------------------------------------------------------ */
/* A consumer of ours in a group with a raw-socket member that sends what
 * our consumer cannot read. */

class MixedGroupTest : public MockCgrpTest {
 protected:
  void SetUp() override {
    MockCgrpTest::SetUp();
    ASSERT_EQ(ravlin_mock_topic_create(mc_, "t", 2, 1), 0);
    ravlin_mock_start_request_tracking(mc_);
  }
  void TearDown() override {
    if (rk_c_) {
      ravlin_consumer_close(rk_c_);
      ravlin_destroy(rk_c_);
    }
    MockCgrpTest::TearDown();
  }
  /* Our consumer of group "g", subscribed to "t". */
  void StartConsumer(const char *debug = "cgrp") {
    char errstr[256];
    rk_c_ = ravlin_new(RAVLIN_CONSUMER,
                       MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(mc_)},
                                 {"group.id", "g"},
                                 {"partition.assignment.strategy", "range"},
                                 {"session.timeout.ms", "10000"},
                                 {"heartbeat.interval.ms", "300"},
                                 {"debug", debug}}),
                       errstr, sizeof errstr);
    ASSERT_NE(rk_c_, nullptr) << errstr;
    ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(topics, "t", RAVLIN_PARTITION_UA);
    ASSERT_EQ(ravlin_subscribe(rk_c_, topics), 0);
    ravlin_topic_partition_list_destroy(topics);
  }
  void Poll() {
    if (ravlin_message_t *m = ravlin_consumer_poll(rk_c_, 50)) ravlin_message_destroy(m);
  }
  int Assigned() {
    ravlin_topic_partition_list_t *a = nullptr;
    if (ravlin_assignment(rk_c_, &a)) return -1;
    int n = a->cnt;
    ravlin_topic_partition_list_destroy(a);
    return n;
  }
  /* The raw member "raw" joins (held until the group's members are in). */
  std::optional<JoinResult> RawJoin(Client &c, const std::string &metadata) {
    // The group's join window is the session time-out less a second.
    c.Send(11, 5, JoinBody(5, "g", "raw", std::nullopt, {{"range", metadata}}, 10000), false);
    auto r = c.Recv(false, 30000);
    if (!r) return std::nullopt;
    return ParseJoin(*r, 5);
  }
  /* Heartbeats of "raw" (our consumer polled meanwhile) until the group rebalances. */
  bool RawSeesRebalance(int32_t generation) {
    return WaitUntil(
        [&] {
          Poll();
          return Heartbeat(1, "g", generation, "raw") == RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS;
        },
        ravlin_test::kEventWaitMs);
  }
  ravlin_t *rk_c_ = nullptr;
};

/* The leader's assignment for our consumer cannot be read: the consumer
 * takes nothing and joins again. */
TEST_F(MixedGroupTest, UnreadableAssignmentMakesTheMemberRejoin) {
  Client a(ports_[0]);
  auto j1 = RawJoin(a, "raw-metadata");
  ASSERT_TRUE(j1);
  ASSERT_EQ(j1->err, 0);
  a.Send(14, 3, SyncBody("g", j1->generation, "raw", {{"raw", ""}}), false);
  ASSERT_TRUE(a.Recv(false));

  StartConsumer();
  ASSERT_TRUE(RawSeesRebalance(j1->generation)) << "our consumer's join";
  auto j2 = RawJoin(a, "raw-metadata");
  ASSERT_TRUE(j2);
  ASSERT_EQ(j2->err, 0);
  ASSERT_EQ(j2->leader, "raw") << "the first member in leads";
  ASSERT_EQ(j2->members.size(), 2u);
  std::string ours = j2->members[0].first == "raw" ? j2->members[1].first : j2->members[0].first;
  // Version 0, then five topics that are not there.
  a.Send(14, 3, SyncBody("g", j2->generation, "raw", {{"raw", ""}, {ours, std::string("\0\0\0\0\0\5", 6)}}), false);
  ASSERT_TRUE(a.Recv(false));
  size_t joins_before = Requests(RAVLINP_JoinGroup);
  // "raw" heartbeats meanwhile: on a slow machine the wait can outlast its
  // session, and a lapsed "raw" would join again as a new member, not lead.
  ASSERT_TRUE(WaitUntil(
      [&] {
        Poll();
        Heartbeat(1, "g", j2->generation, "raw");
        return ravlin_test::LogCapture::Get().Has("synchronization failed") &&
               Requests(RAVLINP_JoinGroup) > joins_before;
      },
      ravlin_test::kEventWaitMs))
      << "our consumer joins again";
  EXPECT_EQ(Assigned(), 0);
  // A readable assignment settles the group again (and lets the consumer leave at the end).
  auto j3 = RawJoin(a, "raw-metadata");
  ASSERT_TRUE(j3);
  ASSERT_EQ(j3->err, 0);
  if (j3->leader == "raw") {
    ASSERT_EQ(j3->members.size(), 2u);
    a.Send(14, 3, SyncBody("g", j3->generation, "raw", {{"raw", ""}, {ours, ""}}), false);
  } else {
    // On a busy machine our consumer's join can open the round and lead it:
    // "raw" then syncs as a follower and our leader assigns.
    EXPECT_EQ(j3->leader, ours);
    a.Send(14, 3, SyncBody("g", j3->generation, "raw", {}), false);
  }
  ASSERT_TRUE(a.Recv(false));
}

/* A member whose metadata our leader cannot read is left out of the
 * assignment; the readable rest is assigned. */
TEST_F(MixedGroupTest, UnreadableMemberMetadataIsLeftOut) {
  StartConsumer();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Poll();
        return Assigned() == 2;
      },
      ravlin_test::kEventWaitMs));
  char *ours = ravlin_memberid(rk_c_);
  ASSERT_NE(ours, nullptr);
  std::string our_id = ours;
  std::free(ours);

  Client a(ports_[0]);
  ravlin_test::LogCapture::Get().Clear();
  // Version 0 and a topic count of 5 with no topics behind it.
  auto j = RawJoin(a, std::string("\0\0\0\0\0\5", 6));
  ASSERT_TRUE(j);
  ASSERT_EQ(j->err, 0);
  EXPECT_EQ(j->leader, our_id);
  a.Send(14, 3, SyncBody("g", j->generation, "raw", {}), false);
  auto rs = a.Recv(false, 30000);
  ASSERT_TRUE(rs);
  auto [err, assignment] = ParseSync(*rs);
  EXPECT_EQ(err, 0) << ravlin_test::LogCapture::Get().Dump();
  EXPECT_TRUE(assignment.empty() || assignment == "<null>") << "nothing for the unreadable member";
  EXPECT_TRUE(ravlin_test::LogCapture::Get().Has("Failed to parse MemberMetadata for \"raw\""))
      << ravlin_test::LogCapture::Get().Dump();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Poll();
        return Assigned() == 2;
      },
      ravlin_test::kEventWaitMs))
      << "our leader keeps every partition";
}

/* A member that subscribes by regular expression: our leader asks the
 * cluster only for the named topics and the assignor matches the
 * expression itself. */
TEST_F(MixedGroupTest, MembersExpressionIsNoTopicToLookUp) {
  StartConsumer("cgrp,metadata");
  ASSERT_TRUE(WaitUntil(
      [&] {
        Poll();
        return Assigned() == 2;
      },
      ravlin_test::kEventWaitMs));
  Client a(ports_[0]);
  ravlin_test::LogCapture::Get().Clear();
  // Version 0, topics "t" and "^t.*", no user data.
  std::string md("\0\0\0\0\0\2", 6);
  md += std::string("\0\1t", 3) + std::string("\0\4^t.*", 6) + std::string("\0\0\0\0", 4);
  auto j = RawJoin(a, md);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->err, 0);
  a.Send(14, 3, SyncBody("g", j->generation, "raw", {}), false);
  auto rs = a.Recv(false, 30000);
  ASSERT_TRUE(rs);
  auto [err, assignment] = ParseSync(*rs);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(assignment.empty() || assignment == "<null>") << ravlin_test::LogCapture::Get().Dump();
  auto &log = ravlin_test::LogCapture::Get();
  EXPECT_TRUE(log.Has("I am elected leader for group \"g\" with 2 member(s)")) << log.Dump();
  EXPECT_TRUE(log.Has("Request metadata for 1 topic(s): partition assignor")) << log.Dump();
  EXPECT_FALSE(log.Has("Request metadata for 2 topic(s): partition assignor")) << log.Dump();
  ASSERT_TRUE(WaitUntil(
      [&] {
        Poll();
        return Assigned() == 1;
      },
      ravlin_test::kEventWaitMs))
      << "the partitions are shared";
}

/* ------------------------------------------------------------------------ */
/* Next-generation groups */

struct Hb {
  int16_t err = -9;
  std::optional<std::string> member_id;
  int32_t epoch = -9, interval = -9;
  std::optional<std::vector<int32_t>> assignment; /* partitions of the one topic */
};

class MockConsumerGroupTest : public MockCgrpTest {
 protected:
  /* One heartbeat on the member's own connection (a closed one makes the member forget its partitions). */
  Hb Heartbeat(Client &c, const std::string &group, const std::string &member, int32_t epoch,
               const std::optional<std::vector<std::string>> &topics,
               const std::optional<std::vector<int32_t>> &owned, const std::optional<std::string> &instance = {}) {
    Req q(true);
    q.str(group).str(member).i32(epoch).str(instance).str(std::nullopt).i32(-1);
    if (!topics) {
      q.uv(0);
    } else {
      q.cnt(static_cast<int32_t>(topics->size()));
      for (const auto &t : *topics) q.str(t);
    }
    q.str(std::nullopt);
    if (!owned) {
      q.uv(0);
    } else if (owned->empty()) {
      q.cnt(0);
    } else {
      q.cnt(1).raw(TopicId("t4")).cnt(static_cast<int32_t>(owned->size()));
      for (int32_t p : *owned) q.i32(p);
      q.tags();
    }
    q.tags();
    c.Send(68, 0, q.s(), true);
    auto r = c.Recv(true);
    Hb hb;
    if (!r) return hb;
    EXPECT_EQ(r->i32(), 0);
    hb.err = r->i16();
    r->str();
    hb.member_id = r->str();
    hb.epoch = r->i32();
    hb.interval = r->i32();
    if (r->i8() == 1) {
      hb.assignment.emplace();
      int32_t tn = r->cnt();
      for (int t = 0; t < tn; t++) {
        r->skip(16);
        int32_t pn = r->cnt();
        for (int i = 0; i < pn; i++) hb.assignment->push_back(r->i32());
        r->tags();
      }
      r->tags();
    }
    r->tags();
    EXPECT_TRUE(r->done());
    return hb;
  }
  /* Read once the topic exists; the mock thread never changes a topic's id. */
  std::string TopicId(const char *name) {
    const ravlin_mock_topic_t *t = ravlin_mock_topic_find(mc_, name);
    return t ? std::string(reinterpret_cast<const char *>(t->id), 16) : std::string(16, '\0');
  }
};

TEST_F(MockConsumerGroupTest, RevokeThenAssign) {
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "t4", 4, 1), 0);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "cg", 1), 0);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "cg2", 1), 0);
  using V = std::vector<int32_t>;
  Client ca(ports_[0]), cb(ports_[0]), cx(ports_[0]);
  // Without a subscription a new member is refused.
  Hb none = Heartbeat(cx, "cg2", "", 0, std::nullopt, std::nullopt);
  EXPECT_EQ(none.err, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID);
  EXPECT_FALSE(none.member_id.has_value());
  EXPECT_EQ(none.epoch, 0);
  EXPECT_EQ(none.interval, 0);
  // The first member gets a generated id, epoch 2 and every partition.
  Hb a = Heartbeat(ca, "cg", "", 0, std::vector<std::string>{"t4"}, std::nullopt);
  ASSERT_EQ(a.err, 0);
  ASSERT_TRUE(a.member_id);
  EXPECT_EQ(a.member_id->size(), 22u);
  EXPECT_EQ(a.epoch, 2);
  EXPECT_EQ(a.interval, 3000);
  EXPECT_EQ(a.assignment, V({0, 1, 2, 3}));
  // A second member waits at epoch 0 while the first still holds 2 and 3.
  Hb b = Heartbeat(cb, "cg", "", 0, std::vector<std::string>{"t4", "t4"}, V{});
  ASSERT_EQ(b.err, 0);
  EXPECT_EQ(b.epoch, 0);
  EXPECT_FALSE(b.assignment.has_value());
  // The first is told to keep 0 and 1, then moves to epoch 3 with nothing new.
  Hb a2 = Heartbeat(ca, "cg", *a.member_id, 2, std::nullopt, V{0, 1, 2, 3});
  EXPECT_EQ(a2.epoch, 2);
  EXPECT_EQ(a2.assignment, V({0, 1}));
  Hb a3 = Heartbeat(ca, "cg", *a.member_id, 2, std::nullopt, V{0, 1});
  EXPECT_EQ(a3.epoch, 3);
  EXPECT_FALSE(a3.assignment.has_value());
  // Now the second gets 2 and 3.
  Hb b2 = Heartbeat(cb, "cg", *b.member_id, 0, std::nullopt, V{});
  EXPECT_EQ(b2.epoch, 3);
  EXPECT_EQ(b2.assignment, V({2, 3}));
  // A stale epoch is fenced (the member stays); OffsetCommit compares member epochs.
  Hb f = Heartbeat(cb, "cg", *b.member_id, 5, std::nullopt, std::nullopt);
  EXPECT_EQ(f.err, RAVLIN_RESP_ERR_FENCED_MEMBER_EPOCH);
  EXPECT_EQ(f.epoch, -1);
  EXPECT_FALSE(f.member_id.has_value());
  EXPECT_EQ(CommitError("cg", 3, *b.member_id), RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART); /* accepted; no topic "t" */
  EXPECT_EQ(CommitError("cg", 2, *b.member_id), RAVLIN_RESP_ERR_STALE_MEMBER_EPOCH);
  EXPECT_EQ(CommitError("cg", 3, "nobody"), RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID);
  // The first leaves: the second's target becomes every partition at epoch 4.
  Hb l = Heartbeat(ca, "cg", *a.member_id, -1, std::nullopt, std::nullopt);
  EXPECT_EQ(l.err, 0);
  EXPECT_EQ(l.epoch, -1);
  Hb b3 = Heartbeat(cb, "cg", *b.member_id, 3, std::nullopt, V{2, 3});
  EXPECT_EQ(b3.epoch, 4);
  EXPECT_EQ(b3.assignment, V({0, 1, 2, 3}));
  // A manual target assignment holds until cleared.
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(parts, "t4", 1);
  char *ids[] = {const_cast<char *>(b.member_id->c_str())};
  ravlin_mock_cgrp_consumer_target_assignment_t *ta = ravlin_mock_cgrp_consumer_target_assignment_new(ids, 1, &parts);
  ravlin_topic_partition_list_destroy(parts);
  ASSERT_EQ(ravlin_mock_cgrp_consumer_target_assignment(mc_, "cg", ta), 0);
  ravlin_mock_cgrp_consumer_target_assignment_destroy(ta);
  Hb b4 = Heartbeat(cb, "cg", *b.member_id, 4, std::nullopt, V{0, 1, 2, 3});
  EXPECT_EQ(b4.assignment, V({1}));
  ASSERT_EQ(ravlin_mock_cgrp_consumer_target_assignment(mc_, "cg", nullptr), 0);
  Hb b5 = Heartbeat(cb, "cg", *b.member_id, 4, std::nullopt, V{1});
  EXPECT_EQ(b5.epoch, 6);
  EXPECT_EQ(b5.assignment, V({0, 1, 2, 3}));
  // Bad input is refused: a null member id, an epoch below -2.
  EXPECT_EQ(Heartbeat(cx, "cg", "x", -3, std::nullopt, std::nullopt).err, RAVLIN_RESP_ERR_INVALID_REQUEST);
}

}  // namespace

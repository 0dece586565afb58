// The consumer group service against the in-process mock cluster: a classic
// member joins, receives its assignment through the rebalance callback,
// commits and closes (its revocation delivered first); the close's
// revocation and commit reaching the application through its queue or the
// plain close, the close of a fatal or unclosed consumer; the application's
// bad input; a cooperative member's incremental events, and the partitions
// of a topic that left the cluster freed once revoked; the service under
// concurrent subscribe, poll, commit and close from several threads; a
// subscription that creates no topic, and finds a late one by the periodic
// refresh; the metadata stored with offsets committed at revocation; the
// assignment's stages and a failed commit in the log; a member taken as a
// new one by its coordinator, rebalance events polled without a callback,
// and the leader's cooperative adjustment over a table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assignor_test_util.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_handle.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

struct Events {
  std::mutex lock;
  std::vector<std::pair<ravlin_resp_err_t, int>> seen; /* code, partition count */
  std::vector<std::map<int32_t, int64_t>> commits;     /* partition -> offset of each commit result */
  std::vector<bool> revoked_lost;                      /* per revocation: the assignment counted as lost */
  void Add(ravlin_resp_err_t err, int cnt, bool lost = false) {
    std::lock_guard lk(lock);
    seen.emplace_back(err, cnt);
    if (err == RAVLIN_RESP_ERR__REVOKE_PARTITIONS) revoked_lost.push_back(lost);
  }
  std::vector<bool> RevokedLost() {
    std::lock_guard lk(lock);
    return revoked_lost;
  }
  std::vector<std::pair<ravlin_resp_err_t, int>> Get() {
    std::lock_guard lk(lock);
    return seen;
  }
  void AddCommit(ravlin_resp_err_t err, const ravlin_topic_partition_list_t *offsets) {
    std::map<int32_t, int64_t> m;
    for (int i = 0; offsets && i < offsets->cnt; i++)
      m[offsets->elems[i].partition] = offsets->elems[i].err ? -1 : offsets->elems[i].offset;
    if (err) m[-1] = err;
    std::lock_guard lk(lock);
    commits.push_back(std::move(m));
  }
  std::vector<std::map<int32_t, int64_t>> Commits() {
    std::lock_guard lk(lock);
    return commits;
  }
};

/* Records the event and answers it the way the rebalance protocol asks. */
void RecordingRebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
  static_cast<Events *>(opaque)->Add(err, parts ? parts->cnt : -1, ravlin_assignment_lost(rk) != 0);
  bool coop = std::string(ravlin_rebalance_protocol(rk)) == "COOPERATIVE";
  if (coop) {
    ravlin_error_t *e = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS ? ravlin_incremental_assign(rk, parts)
                                                                  : ravlin_incremental_unassign(rk, parts);
    EXPECT_EQ(e, nullptr) << ravlin_error_string(e);
    if (e) ravlin_error_destroy(e);
  } else {
    EXPECT_EQ(ravlin_assign(rk, err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS ? parts : nullptr), 0);
  }
}

ravlin_topic_partition_list_t *TopicList(std::initializer_list<const char *> names) {
  auto *l = ravlin_topic_partition_list_new(static_cast<int>(names.size()));
  for (const char *n : names) ravlin_topic_partition_list_add(l, n, RAVLIN_PARTITION_UA);
  return l;
}

int AssignmentSize(ravlin_t *rk) {
  ravlin_topic_partition_list_t *a = nullptr;
  if (ravlin_assignment(rk, &a)) return -1;
  int n = a->cnt;
  ravlin_topic_partition_list_destroy(a);
  return n;
}

/* A consumer on a mock cluster of its own with topic "t" of the given partitions. */
ravlin_t *MockConsumer(const char *strategy, Events *ev, int partitions = 4,
                       std::initializer_list<std::pair<const char *, const char *>> extra = {},
                       const std::function<void(ravlin_conf_t *)> &tweak = nullptr) {
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"group.id", "g1"},
                                  {"partition.assignment.strategy", strategy},
                                  {"session.timeout.ms", "6000"},
                                  {"heartbeat.interval.ms", "200"},
                                  {"enable.auto.commit", "false"}});
  char err[256];
  for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, err, sizeof err), RAVLIN_CONF_OK) << err;
  if (const char *d = std::getenv("CGRP_TEST_DEBUG")) ravlin_conf_set(conf, "debug", d, nullptr, 0);
  if (ev) {
    ravlin_conf_set_rebalance_cb(conf, RecordingRebalanceCb);
    ravlin_conf_set_opaque(conf, ev);
  }
  if (tweak) tweak(conf);
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  if (rk) {
    EXPECT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", partitions, 1), 0);
  }
  return rk;
}

bool PollConsumerUntil(ravlin_t *rk, const std::function<bool()> &pred, int timeout_ms) {
  return WaitUntil(
      [&] {
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) ravlin_message_destroy(m);
        return pred();
      },
      timeout_ms);
}

/* Subscribes to "t" and polls until the whole topic is assigned. */
bool SubscribeAndSettle(ravlin_t *rk, int partitions) {
  ravlin_topic_partition_list_t *topics = TopicList({"t"});
  EXPECT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  bool ok = PollConsumerUntil(rk, [&] { return AssignmentSize(rk) == partitions; }, 20000);
  if (!ok) ADD_FAILURE() << LogCapture::Get().Dump();
  return ok;
}

TEST(Cgrp, ClassicMemberJoinsCommitsAndCloses) {
  Events ev;
  ravlin_t *rk = MockConsumer("range", &ev);
  ASSERT_NE(rk, nullptr);
  ravlin_topic_partition_list_t *topics = TopicList({"t"});
  ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  ASSERT_TRUE(PollConsumerUntil(
      rk, [&] { return AssignmentSize(rk) == 4; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(ev.Get(), (std::vector<std::pair<ravlin_resp_err_t, int>>{{RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, 4}}));
  EXPECT_STREQ(ravlin_rebalance_protocol(rk), "EAGER");
  ravlin_queue_t *cq = ravlin_queue_get_consumer(rk); /* the group's queue */
  ASSERT_NE(cq, nullptr);
  ravlin_queue_destroy(cq);

  char *member = ravlin_memberid(rk);
  ASSERT_NE(member, nullptr);
  EXPECT_GT(std::strlen(member), 0u);
  ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata(rk);
  ASSERT_NE(cgmd, nullptr);
  EXPECT_STREQ(ravlin_consumer_group_metadata_member_id(cgmd), member);
  EXPECT_GE(ravlin_consumer_group_metadata_generation_id(cgmd), 1);
  ravlin_consumer_group_metadata_destroy(cgmd);
  std::free(member);

  ravlin_topic_partition_list_t *sub = nullptr;
  ASSERT_EQ(ravlin_subscription(rk, &sub), 0);
  ASSERT_EQ(sub->cnt, 1);
  EXPECT_STREQ(sub->elems[0].topic, "t");
  ravlin_topic_partition_list_destroy(sub);

  /* A synchronous commit of given offsets; without positions nothing to commit. */
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(offsets, "t", 0)->offset = 5;
  ravlin_topic_partition_list_add(offsets, "t", 3)->offset = 7;
  EXPECT_EQ(ravlin_commit(rk, offsets, 0), 0);
  ravlin_topic_partition_list_destroy(offsets);
  EXPECT_EQ(ravlin_commit(rk, nullptr, 0), RAVLIN_RESP_ERR__NO_OFFSET);
  /* The committed offsets read back, into the caller's list in its order; a
   * partition without a commit has none. */
  ravlin_topic_partition_list_t *asked = ravlin_topic_partition_list_new(3);
  ravlin_topic_partition_list_add(asked, "t", 3);
  ravlin_topic_partition_list_add(asked, "t", 1);
  ravlin_topic_partition_list_add(asked, "t", 0);
  ASSERT_EQ(ravlin_committed(rk, asked, 10000), 0);
  EXPECT_EQ(asked->elems[0].offset, 7);
  EXPECT_EQ(asked->elems[1].offset, RAVLIN_OFFSET_INVALID);
  EXPECT_EQ(asked->elems[2].offset, 5);
  for (int i = 0; i < 3; i++) EXPECT_EQ(asked->elems[i].err, RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(asked);

  EXPECT_EQ(ravlin_consumer_closed(rk), 0);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  EXPECT_EQ(ravlin_consumer_closed(rk), 1);
  auto seen = ev.Get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(RAVLIN_RESP_ERR__REVOKE_PARTITIONS, 4));
  EXPECT_EQ(ravlin_consumer_close(rk), RAVLIN_RESP_ERR__DESTROY); /* already closed */
  ravlin_destroy(rk);
}

void CommitCb(ravlin_t *, ravlin_resp_err_t err, ravlin_topic_partition_list_t *offsets, void *opaque) {
  static_cast<Events *>(opaque)->AddCommit(err, offsets);
}

/* A member closes with offsets stored for its partitions: the revocation
 * reaches the application and the revoked partitions' offsets are
 * committed, their result reported to it. The queue form returns at once
 * and all of that happens in the application's polls of its queue, as
 * events; the plain form serves it itself, through the callbacks. */
TEST(Cgrp, CloseRevokesAndCommitsThroughTheApplication) {
  for (bool queue : {true, false}) {
    SCOPED_TRACE(queue ? "ravlin_consumer_close_queue" : "ravlin_consumer_close");
    Events ev;
    ravlin_t *rk = MockConsumer("range", &ev, 4,
                                {{"enable.auto.commit", "true"},
                                 {"auto.commit.interval.ms", "600000"},
                                 {"enable.auto.offset.store", "false"}},
                                [](ravlin_conf_t *conf) { ravlin_conf_set_offset_commit_cb(conf, CommitCb); });
    ASSERT_NE(rk, nullptr);
    ASSERT_EQ(ravlin_poll_set_consumer(rk), RAVLIN_RESP_ERR_NO_ERROR); /* commit results on the group's queue too */
    ASSERT_TRUE(SubscribeAndSettle(rk, 4));
    ravlin_topic_partition_list_t *stored = ravlin_topic_partition_list_new(4);
    for (int32_t p = 0; p < 4; p++) ravlin_topic_partition_list_add(stored, "t", p)->offset = 10 + p;
    ASSERT_EQ(ravlin_offsets_store(rk, stored), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_topic_partition_list_destroy(stored);
    if (queue) {
      ravlin_queue_t *q = ravlin_queue_new(rk);
      ravlin_error_t *e = ravlin_consumer_close_queue(rk, q);
      ASSERT_EQ(e, nullptr) << ravlin_error_string(e);
      /* Nothing of the close has happened behind the application's back. */
      EXPECT_EQ(ravlin_consumer_closed(rk), 0);
      EXPECT_EQ(ev.Get().size(), 1u);
      EXPECT_TRUE(ev.Commits().empty());
      auto serve = [&](int timeout_ms) {
        ravlin_event_t *rkev = ravlin_queue_poll(q, timeout_ms);
        if (!rkev) return false;
        if (ravlin_event_type(rkev) == RAVLIN_EVENT_REBALANCE)
          RecordingRebalanceCb(rk, ravlin_event_error(rkev), ravlin_event_topic_partition_list(rkev), &ev);
        else if (ravlin_event_type(rkev) == RAVLIN_EVENT_OFFSET_COMMIT)
          ev.AddCommit(ravlin_event_error(rkev), ravlin_event_topic_partition_list(rkev));
        ravlin_event_destroy(rkev);
        return true;
      };
      EXPECT_TRUE(WaitUntil(
          [&] {
            serve(50);
            return ravlin_consumer_closed(rk) == 1;
          },
          ravlin_test::kEventWaitMs))
          << LogCapture::Get().Dump();
      /* The close ends once its commit is answered: that answer may still wait in the queue. */
      while (serve(0)) {
      }
      ravlin_queue_destroy(q);
    } else {
      EXPECT_EQ(ravlin_consumer_close(rk), RAVLIN_RESP_ERR_NO_ERROR);
      EXPECT_EQ(ravlin_consumer_closed(rk), 1);
    }
    auto seen = ev.Get();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::make_pair(RAVLIN_RESP_ERR__REVOKE_PARTITIONS, 4));
    EXPECT_EQ(ev.Commits(), (std::vector<std::map<int32_t, int64_t>>{{{0, 10}, {1, 11}, {2, 12}, {3, 13}}}));
    ravlin_destroy(rk);
  }
}

/* A close refuses a consumer with a fatal error (the queue form with the
 * fatal error object); destroying that consumer, or any consumer without
 * its close, shuts the group down without the application: no revocation
 * reaches it, and the destroy returns. */
TEST(Cgrp, CloseOfAFatalOrUnclosedConsumer) {
  for (bool fatal : {true, false}) {
    SCOPED_TRACE(fatal ? "fatal error" : "NoConsumerClose");
    Events ev;
    ravlin_t *rk = MockConsumer("range", &ev, 2, {{"debug", "consumer"}});
    ASSERT_NE(rk, nullptr);
    ASSERT_TRUE(SubscribeAndSettle(rk, 2));
    LogCapture::Get().Clear();
    if (fatal) {
      ASSERT_EQ(ravlin_test_fatal_error(rk, RAVLIN_RESP_ERR__FAIL, "close"), RAVLIN_RESP_ERR_NO_ERROR);
      EXPECT_EQ(ravlin_consumer_close(rk), RAVLIN_RESP_ERR__FATAL);
      ravlin_queue_t *q = ravlin_queue_new(rk);
      ravlin_error_t *e = ravlin_consumer_close_queue(rk, q);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(ravlin_error_is_fatal(e));
      EXPECT_EQ(ravlin_error_code(e), RAVLIN_RESP_ERR__FAIL);
      ravlin_error_destroy(e);
      ravlin_queue_destroy(q);
      EXPECT_EQ(ravlin_consumer_closed(rk), 0);
      ravlin_destroy(rk);
    } else {
      ravlin_destroy_flags(rk, RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE);
    }
    EXPECT_TRUE(LogCapture::Get().Has("Disabling and purging temporary queue to quench close events"))
        << LogCapture::Get().Dump();
    EXPECT_EQ(ev.Get().size(), 1u) << "the application saw no revocation";
  }
}

TEST(Cgrp, ApplicationInputIsChecked) {
  ravlin_t *rk = MockConsumer("range", nullptr);
  ASSERT_NE(rk, nullptr);
  ravlin_topic_partition_list_t *empty = ravlin_topic_partition_list_new(0);
  EXPECT_EQ(ravlin_subscribe(rk, empty), RAVLIN_RESP_ERR__INVALID_ARG);
  ravlin_topic_partition_list_t *bad_re = TopicList({"^("});
  EXPECT_EQ(ravlin_subscribe(rk, bad_re), RAVLIN_RESP_ERR__INVALID_ARG);
  ravlin_topic_partition_list_t *twice = TopicList({"t", "t"});
  EXPECT_EQ(ravlin_subscribe(rk, twice), RAVLIN_RESP_ERR__INVALID_ARG);
  ravlin_topic_partition_list_t *noname = TopicList({""});
  EXPECT_EQ(ravlin_subscribe(rk, noname), RAVLIN_RESP_ERR__INVALID_ARG);

  /* A partition assigned twice; an incremental call before any protocol is chosen is allowed. */
  ravlin_topic_partition_list_t *dup = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(dup, "t", 1);
  ravlin_topic_partition_list_add(dup, "t", 1);
  EXPECT_EQ(ravlin_assign(rk, dup), RAVLIN_RESP_ERR__INVALID_ARG);
  ravlin_error_t *e = ravlin_incremental_assign(rk, nullptr);
  EXPECT_STREQ(ravlin_error_string(e), "partitions must not be NULL");
  ravlin_error_destroy(e);
  EXPECT_EQ(ravlin_commit(rk, nullptr, 0), RAVLIN_RESP_ERR__NO_OFFSET);
  EXPECT_EQ(ravlin_committed(rk, nullptr, 1000), RAVLIN_RESP_ERR__INVALID_ARG);
  for (auto *l : {empty, bad_re, twice, noname, dup}) ravlin_topic_partition_list_destroy(l);
  ravlin_destroy(rk);

  /* Without group.id every group call says so. */
  char errstr[256];
  ravlin_t *plain = ravlin_new(RAVLIN_CONSUMER, MakeConf({{"test.mock.num.brokers", "1"}}), errstr, sizeof errstr);
  ASSERT_NE(plain, nullptr) << errstr;
  ravlin_topic_partition_list_t *t = TopicList({"t"});
  EXPECT_EQ(ravlin_subscribe(plain, t), RAVLIN_RESP_ERR__UNKNOWN_GROUP);
  EXPECT_EQ(ravlin_commit(plain, t, 0), RAVLIN_RESP_ERR__UNKNOWN_GROUP);
  EXPECT_EQ(ravlin_assign(plain, t), RAVLIN_RESP_ERR__UNKNOWN_GROUP);
  EXPECT_EQ(ravlin_committed(plain, t, 1000), RAVLIN_RESP_ERR__UNKNOWN_GROUP);
  EXPECT_EQ(ravlin_memberid(plain), nullptr);
  EXPECT_EQ(ravlin_consumer_group_metadata(plain), nullptr);
  ravlin_topic_partition_list_destroy(t);
  ravlin_destroy(plain);
}

TEST(Cgrp, EagerGroupRefusesIncrementalAssign) {
  LogCapture::Get().Clear();
  Events ev;
  ravlin_t *rk = MockConsumer("roundrobin", &ev, 2);
  ASSERT_NE(rk, nullptr);
  ASSERT_TRUE(SubscribeAndSettle(rk, 2));
  ravlin_topic_partition_list_t *one = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(one, "t", 0);
  ravlin_error_t *e = ravlin_incremental_unassign(rk, one);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ravlin_error_code(e), RAVLIN_RESP_ERR__STATE);
  EXPECT_STREQ(ravlin_error_string(e), "Changes to the current assignment must be made using assign() when rebalance "
                                       "protocol type is EAGER");
  ravlin_error_destroy(e);
  ravlin_topic_partition_list_destroy(one);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

size_t CountRequests(ravlin_t *rk, int16_t key);

TEST(Cgrp, CooperativeMemberGetsIncrementalEvents) {
  Events ev;
  ravlin_t *rk = MockConsumer("cooperative-sticky", &ev, 3);
  ASSERT_NE(rk, nullptr);
  ravlin_mock_start_request_tracking(ravlin_handle_mock_cluster(rk));
  ASSERT_TRUE(SubscribeAndSettle(rk, 3));
  EXPECT_STREQ(ravlin_rebalance_protocol(rk), "COOPERATIVE");
  ravlin_topic_partition_list_t *all = ravlin_topic_partition_list_new(3);
  ravlin_error_t *e = ravlin_incremental_assign(rk, all); /* nothing: allowed */
  EXPECT_EQ(e, nullptr);
  ravlin_topic_partition_list_destroy(all);
  EXPECT_EQ(ravlin_assign(rk, nullptr), RAVLIN_RESP_ERR__STATE);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  EXPECT_EQ(CountRequests(rk, 13), 1u); /* the close revoked, then left the group */
  auto seen = ev.Get();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), std::make_pair(RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, 3));
  EXPECT_EQ(seen.back(), std::make_pair(RAVLIN_RESP_ERR__REVOKE_PARTITIONS, 3));
  ravlin_destroy(rk);
}

/* A cooperative member whose subscribed topic leaves the cluster gives its
 * partitions back through the application as lost; once revoked, those
 * partition objects go away (nothing of theirs is left holding them, so the
 * handle's brokers can stop at its destruction). */
TEST(Cgrp, GoneTopicsPartitionsAreFreedOnceRevoked) {
  Events ev;
  ravlin_t *rk = MockConsumer("cooperative-sticky", &ev, 2, {{"topic.metadata.refresh.interval.ms", "200"}});
  ASSERT_NE(rk, nullptr);
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "gone", 2, 1), 0);
  ravlin_topic_partition_list_t *topics = TopicList({"t", "gone"});
  ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  ASSERT_TRUE(PollConsumerUntil(
      rk, [&] { return AssignmentSize(rk) == 4; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  ravlin_toppar_t *watched = ravlin_toppar_find(rk, "gone", 0);
  ASSERT_NE(watched, nullptr);

  ravlin_mock_topic_set_error(mc, "gone", RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  EXPECT_TRUE(PollConsumerUntil(
      rk, [&] { return AssignmentSize(rk) == 2; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  const auto seen = ev.Get();
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(RAVLIN_RESP_ERR__REVOKE_PARTITIONS, 2)), seen.end());
  /* Only the test's own reference is left, and nothing waits in the partition's queue. */
  EXPECT_TRUE(PollConsumerUntil(
      rk, [&] { return watched->rktp_refcnt.load() == 1 && ravlin_q_len(watched->rktp_fetchq) == 0; },
      ravlin_test::kEventWaitMs))
      << "references " << watched->rktp_refcnt.load() << ", queued " << ravlin_q_len(watched->rktp_fetchq);
  ravlin_q_purge(watched->rktp_fetchq); /* should this fail: the handle can still go */
  ravlin_toppar_destroy(watched);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* The same partition when the internal broker refuses its final join only
 * after its fetch has stopped (the order a loaded machine can give): the
 * version barrier left in its own fetch queue must not keep it alive, or the
 * broker it still names could never stop. */
TEST(Cgrp, RemovedPartitionsLateRefusedJoinFreesIt) {
  ravlin_t *rk = MockConsumer("cooperative-sticky", nullptr, 1);
  ASSERT_NE(rk, nullptr);
  ravlin_topic_t *rkt = ravlin_topic_new0(rk, "removed", nullptr, nullptr, true);
  ASSERT_NE(rkt, nullptr);
  ravlin_toppar_t *rktp = ravlin_toppar_new(rkt, 0);
  ravlin_broker_t *internal = ravlin_broker_internal(rk);
  {
    std::lock_guard lk(rktp->rktp_lock);
    rktp->rktp_flags |= RAVLIN_TOPPAR_F_REMOVE;
    rktp->rktp_next_broker = ravlin_broker_keep(internal); /* the final join on its way */
    ravlin_toppar_op_version_bump(rktp, 2);                 /* the stop's barrier */
  }
  ravlin_op_t *join = ravlin_op_new(RAVLIN_OP_PARTITION_JOIN);
  join->rktp = ravlin_toppar_keep(rktp);
  ravlin_q_enq(internal->ops, join);
  ravlin_broker_destroy(internal);
  EXPECT_TRUE(WaitUntil([&] { return rktp->rktp_refcnt.load() == 1 && ravlin_q_len(rktp->rktp_fetchq) == 0; },
                        ravlin_test::kEventWaitMs))
      << "references " << rktp->rktp_refcnt.load() << ", queued " << ravlin_q_len(rktp->rktp_fetchq);
  {
    std::lock_guard lk(rktp->rktp_lock);
    EXPECT_EQ(rktp->rktp_next_broker, nullptr);
  }
  ravlin_q_purge(rktp->rktp_fetchq); /* should this fail: the handle can still go */
  ravlin_toppar_destroy(rktp);
  ravlin_topic_destroy0(rkt);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* A cooperative member gives back the partitions it no longer subscribes to
 * once the metadata of its new subscription is in: those of a topic that
 * only left the subscription are revoked (the application may commit them
 * for their next owner), those of a topic that left the cluster are lost. */
TEST(Cgrp, CooperativeMemberRevokesLeftTopicsAndLosesGoneOnes) {
  struct Case {
    const char *name;
    bool delete_u;       /* u leaves the cluster, not the subscription */
    int assigned_after;  /* t's and, when subscribed, v's partitions */
  };
  const Case cases[] = {
      {"u left the subscription", false, 4},
      {"u left the cluster", true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    /* A short session: the coordinator's rebalances wait for less. */
    ravlin_t *rk = MockConsumer("cooperative-sticky", &ev, 2,
                                {{"topic.metadata.refresh.interval.ms", "200"}, {"session.timeout.ms", "1500"}});
    ASSERT_NE(rk, nullptr);
    ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
    ravlin_mock_group_initial_rebalance_delay_ms(mc, 0);
    ASSERT_EQ(ravlin_mock_topic_create(mc, "u", 2, 1), 0);
    ravlin_topic_partition_list_t *topics = TopicList({"t", "u"});
    ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
    ravlin_topic_partition_list_destroy(topics);
    ASSERT_TRUE(PollConsumerUntil(
        rk, [&] { return AssignmentSize(rk) == 4; }, ravlin_test::kEventWaitMs))
        << LogCapture::Get().Dump();
    if (c.delete_u) {
      ravlin_mock_topic_set_error(mc, "u", RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
    } else {
      /* v is new to the member: the change waits for its metadata. */
      ASSERT_EQ(ravlin_mock_topic_create(mc, "v", 2, 1), 0);
      topics = TopicList({"t", "v"});
      ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
      ravlin_topic_partition_list_destroy(topics);
    }
    ASSERT_TRUE(PollConsumerUntil(
        rk, [&] { return !ev.RevokedLost().empty() && AssignmentSize(rk) == c.assigned_after; },
        ravlin_test::kEventWaitMs))
        << LogCapture::Get().Dump();
    const auto seen = ev.Get();
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(RAVLIN_RESP_ERR__REVOKE_PARTITIONS, 2)), seen.end());
    EXPECT_EQ(ev.RevokedLost(), std::vector<bool>{c.delete_u});
    EXPECT_EQ(ravlin_consumer_close(rk), 0);
    ravlin_destroy(rk);
  }
}

/* A group's leader syncs although answers to the group's other metadata
 * requests arrive while it waits for the metadata of its assignor run: only
 * a change of the subscribed topics makes it join again. */
TEST(Cgrp, LeaderSyncsWhileOtherMetadataAnswersArrive) {
  for (const char *strategy : {"range", "cooperative-sticky"}) {
    SCOPED_TRACE(strategy);
    Events ev;
    /* The periodic refresh of the subscribed topics asks far more often
     * than the broker answers, so answers arrive during every wait. */
    ravlin_t *rk = MockConsumer(strategy, &ev, 2, {{"topic.metadata.refresh.interval.ms", "20"}});
    ASSERT_NE(rk, nullptr);
    ravlin_mock_group_initial_rebalance_delay_ms(ravlin_handle_mock_cluster(rk), 0);
    ASSERT_EQ(ravlin_mock_broker_set_rtt(ravlin_handle_mock_cluster(rk), 1, 200), RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_TRUE(SubscribeAndSettle(rk, 2));
    ravlin_destroy(rk);
  }
}

/* A cooperative member that lost its member id joins again with an empty
 * one; a subscribe that arrives while that join waits is postponed and
 * applied once the join has settled. */
TEST(Cgrp, CooperativeSubscribeDuringAJoinWithoutMemberIdIsPostponed) {
  Events ev;
  ravlin_t *rk = MockConsumer("cooperative-sticky", &ev, 2, {{"debug", "cgrp"}});
  ASSERT_NE(rk, nullptr);
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "u", 2, 1), 0);
  ASSERT_TRUE(SubscribeAndSettle(rk, 2));
  ASSERT_STREQ(ravlin_rebalance_protocol(rk), "COOPERATIVE");

  // The coordinator forgets the member; its next JoinGroup is answered late.
  LogCapture::Get().Clear();
  ASSERT_EQ(ravlin_mock_broker_push_request_error_rtts(mc, 1, 11 /* JoinGroup */, 1, RAVLIN_RESP_ERR_NO_ERROR, 3000),
            RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_mock_push_request_errors(mc, 12 /* Heartbeat */, 1, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID);
  ASSERT_TRUE(PollConsumerUntil(
      rk, [] { return LogCapture::Get().Has("-> wait-join"); }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  char *member = ravlin_memberid(rk);
  ASSERT_NE(member, nullptr);
  EXPECT_STREQ(member, "") << "the join goes out without a member id";
  std::free(member);

  ravlin_topic_partition_list_t *topics = TopicList({"t", "u"});
  ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  ASSERT_TRUE(PollConsumerUntil(
      rk, [] { return LogCapture::Get().Has("postponing subscribe until previous rebalance completes"); },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("(join-state wait-join)")) << LogCapture::Get().Dump();
  // Once the late join settles, the new subscription brings u's partitions too.
  ASSERT_TRUE(PollConsumerUntil(
      rk, [&] { return AssignmentSize(rk) == 4; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  ravlin_topic_partition_list_t *sub = nullptr;
  ASSERT_EQ(ravlin_subscription(rk, &sub), 0);
  EXPECT_EQ(sub->cnt, 2);
  ravlin_topic_partition_list_destroy(sub);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* Application threads subscribe, poll, commit and ask while another closes. */
TEST(Cgrp, ConcurrentSubscribePollCommitClose) {
  ravlin_t *rk = MockConsumer("range", nullptr);
  ASSERT_NE(rk, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load())
      if (ravlin_message_t *m = ravlin_consumer_poll(rk, 20)) ravlin_message_destroy(m);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20 && !stop.load(); i++) {
      ravlin_topic_partition_list_t *t = TopicList({i % 2 ? "t" : "u"});
      EXPECT_EQ(ravlin_subscribe(rk, t), 0);
      ravlin_topic_partition_list_destroy(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      ravlin_topic_partition_list_t *o = ravlin_topic_partition_list_new(1);
      ravlin_topic_partition_list_add(o, "t", 0)->offset = 1;
      ravlin_resp_err_t err = ravlin_commit(rk, o, 0);
      EXPECT_TRUE(err == 0 || err == RAVLIN_RESP_ERR__WAIT_COORD || err == RAVLIN_RESP_ERR__DESTROY ||
                  err == RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS || err == RAVLIN_RESP_ERR_ILLEGAL_GENERATION ||
                  err == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID)
          << ravlin_err2name(err);
      ravlin_topic_partition_list_destroy(o);
      (void)AssignmentSize(rk);
      (void)ravlin_assignment_lost(rk);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  threads[1].join();
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  stop = true;
  threads[0].join();
  threads[2].join();
  ravlin_destroy(rk);
}

/* Messages per partition that one poll round of about ms milliseconds returns. */
std::map<int32_t, int> PollCount(ravlin_t *rk, int ms) {
  std::map<int32_t, int> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
    if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) {
      if (!m->err) got[m->partition]++;
      ravlin_message_destroy(m);
    }
  return got;
}

/* n messages into each of the listed partitions of the topic through a producer on the consumer's mock cluster. */
void ProduceTo(ravlin_t *consumer, std::initializer_list<int32_t> partitions, int n, const char *topic = "t") {
  char errstr[256];
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER,
                           MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(
                                                               ravlin_handle_mock_cluster(consumer))},
                                     {"linger.ms", "1"}}),
                           errstr, sizeof errstr);
  ASSERT_NE(p, nullptr) << errstr;
  for (int32_t part : partitions)
    for (int i = 0; i < n; i++)
      EXPECT_EQ(ravlin_producev(p, RAVLIN_VTYPE_TOPIC, topic, RAVLIN_VTYPE_PARTITION, part, RAVLIN_VTYPE_MSGFLAGS,
                                RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, "v", static_cast<size_t>(1), RAVLIN_VTYPE_END),
                0);
  EXPECT_EQ(ravlin_flush(p, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(p);
}

/* A partition the application paused stays paused through an eager rebalance
 * (the library pauses and resumes the whole assignment around it), and the
 * application's resume starts it again. */
TEST(Cgrp, ApplicationPauseSurvivesARebalance) {
  Events ev;
  ravlin_t *rk = MockConsumer("range", &ev, 2, {{"auto.offset.reset", "earliest"}});
  ASSERT_NE(rk, nullptr);
  ASSERT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "u", 1, 1), 0);
  ASSERT_TRUE(SubscribeAndSettle(rk, 2));

  ravlin_topic_partition_list_t *p0 = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(p0, "t", 0);
  ravlin_topic_partition_list_add(p0, "t", 9); /* no such partition */
  EXPECT_EQ(ravlin_pause_partitions(rk, p0), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(p0->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(p0->elems[1].err, RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  ravlin_topic_partition_list_del(p0, "t", 9);

  ProduceTo(rk, {0, 1}, 5);
  std::map<int32_t, int> got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto [part, n] : PollCount(rk, 50)) got[part] += n;
        return got[1] == 5;
      },
      ravlin_test::kEventWaitMs))
      << "t [1] " << got[1] << "\n"
      << LogCapture::Get().Dump();
  EXPECT_EQ(got.count(0), 0u) << "a paused partition delivers nothing";

  /* A new subscription revokes everything and assigns t again (plus u). */
  ravlin_topic_partition_list_t *tu = TopicList({"t", "u"});
  got.clear();
  ASSERT_EQ(ravlin_subscribe(rk, tu), 0);
  ravlin_topic_partition_list_destroy(tu);
  /* Reassigned from the earliest offset (nothing committed): t [1] again, t [0] not at all. */
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto [part, n] : PollCount(rk, 50)) got[part] += n;
        return ev.Get().size() >= 3 && AssignmentSize(rk) == 3 && got[1] == 5;
      },
      ravlin_test::kEventWaitMs))
      << "events " << ev.Get().size() << ", t [1] " << got[1] << "\n"
      << LogCapture::Get().Dump();
  EXPECT_EQ(ev.Get()[1], std::make_pair(RAVLIN_RESP_ERR__REVOKE_PARTITIONS, 2));
  EXPECT_EQ(ev.Get()[2], std::make_pair(RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, 3));
  /* t [0] is fetchable again (its start offset is known): only its pause keeps it quiet. */
  ravlin_toppar_t *rktp0 = ravlin_toppar_get2(rk, "t", 0, false, false);
  ASSERT_NE(rktp0, nullptr);
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto [part, n] : PollCount(rk, 50)) got[part] += n;
        std::lock_guard lk(rktp0->rktp_lock);
        return rktp0->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_ACTIVE;
      },
      ravlin_test::kEventWaitMs));
  ravlin_toppar_destroy(rktp0);
  for (auto [part, n] : PollCount(rk, 1500)) got[part] += n;
  EXPECT_EQ(got.count(0), 0u) << "the pause outlives the rebalance";

  EXPECT_EQ(ravlin_resume_partitions(rk, p0), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(p0->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  got.clear();
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto [part, n] : PollCount(rk, 50)) got[part] += n;
        return got[0] == 5;
      },
      ravlin_test::kEventWaitMs))
      << "resumed: " << got[0];
  ravlin_topic_partition_list_destroy(p0);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

size_t CountRequests(ravlin_t *rk, int16_t key) {
  size_t cnt, n = 0;
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(ravlin_handle_mock_cluster(rk), &cnt);
  for (size_t i = 0; i < cnt; i++) n += ravlin_mock_request_api_key(reqs[i]) == key;
  ravlin_mock_request_destroy_array(reqs, cnt);
  return n;
}

/* An application that does not poll within max.poll.interval.ms gets the
 * error, loses its assignment, the member leaves the group (forgetting its
 * member id) and joins again only once the application polls. */
TEST(Cgrp, MaxPollIntervalExceededLeavesAndRejoinsOnPoll) {
  LogCapture::Get().Clear();
  ravlin_t *rk = MockConsumer("range", nullptr, 2,
                              {{"session.timeout.ms", "1500"}, {"max.poll.interval.ms", "1500"}, {"debug", "cgrp"}});
  ASSERT_NE(rk, nullptr);
  ravlin_mock_start_request_tracking(ravlin_handle_mock_cluster(rk));
  ASSERT_TRUE(SubscribeAndSettle(rk, 2));
  char *first = ravlin_memberid(rk);
  ASSERT_NE(first, nullptr);
  size_t joins = CountRequests(rk, 11);
  EXPECT_EQ(CountRequests(rk, 13), 0u);

  /* The application stalls: the member leaves, and no JoinGroup follows while it stalls. */
  ASSERT_TRUE(WaitUntil([&] { return CountRequests(rk, 13) == 1; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("MAXPOLL|Application maximum poll interval (1500ms) exceeded by "));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(CountRequests(rk, 11), joins);
  EXPECT_EQ(AssignmentSize(rk), 0);
  char *none = ravlin_memberid(rk); /* forgotten with the leave */
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, "");
  std::free(none);

  /* The next poll returns the error; polling again rejoins with a new member id. */
  ravlin_message_t *m = nullptr;
  for (int i = 0; i < 20 && !m; i++) m = ravlin_consumer_poll(rk, 100);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->err, RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED);
  EXPECT_EQ(m->offset, RAVLIN_OFFSET_INVALID);
  EXPECT_EQ(std::string(static_cast<char *>(m->payload), m->len).rfind(
                "Application maximum poll interval (1500ms) exceeded by ", 0),
            0u);
  ravlin_message_destroy(m);
  ASSERT_TRUE(PollConsumerUntil(
      rk, [&] { return AssignmentSize(rk) == 2; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_GT(CountRequests(rk, 11), joins);
  /* The poll itself brought the main thread back to the group, not its next tick. */
  EXPECT_TRUE(LogCapture::Get().Has("application polled after the maximum poll interval was exceeded: rejoining"));
  char *second = ravlin_memberid(rk); /* the mock may hand out the same text again */
  ASSERT_NE(second, nullptr);
  EXPECT_GT(std::strlen(second), 0u);
  std::free(first);
  std::free(second);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* A partition assigned before the handle knows its topic (the cluster has
 * no such topic yet) gets its partition object at once and waits as desired;
 * once the topic exists and its metadata is in, it is fetched from the given
 * start offset. Both start offsets are valid in an empty log, so a fetch
 * before the records arrive is not out of range. The committed offset cannot
 * be asked for here: the mock answers an OffsetFetch of a topic it does not
 * have with UNKNOWN_TOPIC_OR_PART. */
TEST(Cgrp, PartitionAssignedBeforeItsTopicsMetadataIsFetchedOnceItArrives) {
  struct Case {
    const char *name;
    int64_t offset;
  } cases[] = {{"beginning", RAVLIN_OFFSET_BEGINNING}, {"an absolute offset", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    ravlin_t *rk = MockConsumer("range", nullptr, 1,
                                {{"auto.offset.reset", "earliest"}, {"topic.metadata.refresh.interval.ms", "500"}});
    ASSERT_NE(rk, nullptr);
    ravlin_topic_partition_list_t *late = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(late, "late", 0)->offset = c.offset;
    ASSERT_EQ(ravlin_assign(rk, late), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, "late", 0, false, false);
    ASSERT_NE(rktp, nullptr) << "no partition object for the assigned partition";
    {
      std::lock_guard lk(rktp->rktp_lock);
      EXPECT_TRUE(rktp->rktp_flags & RAVLIN_TOPPAR_F_ASSIGNED);
      EXPECT_TRUE(rktp->rktp_flags & RAVLIN_TOPPAR_F_DESIRED);
      EXPECT_TRUE(rktp->rktp_flags & RAVLIN_TOPPAR_F_UNKNOWN);
    }
    for (auto [part, n] : PollCount(rk, 1000)) ADD_FAILURE() << "late [" << part << "]: " << n << " before it exists";

    ASSERT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "late", 1, 1), 0);
    ProduceTo(rk, {0}, 5, "late");
    std::map<int32_t, int> got;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (auto [part, n] : PollCount(rk, 50)) got[part] += n;
          return got[0] >= 5;
        },
        ravlin_test::kEventWaitMs))
        << "late [0]: " << got[0] << "\n"
        << LogCapture::Get().Dump();
    for (auto [part, n] : PollCount(rk, 300)) got[part] += n;
    EXPECT_EQ(got[0], 5);
    {
      std::lock_guard lk(rktp->rktp_lock);
      EXPECT_FALSE(rktp->rktp_flags & RAVLIN_TOPPAR_F_UNKNOWN);
    }
    ravlin_toppar_destroy(rktp);
    ravlin_topic_partition_list_destroy(late);
    EXPECT_EQ(ravlin_consumer_close(rk), 0);
    ravlin_destroy(rk);
  }
}

/* Unassigned before its topic ever showed up, the partition is no longer
 * desired, and the consumer's assignment is empty and closes. */
TEST(Cgrp, PartitionUnassignedBeforeItsTopicExistsIsNoLongerDesired) {
  ravlin_t *rk = MockConsumer("range", nullptr, 1);
  ASSERT_NE(rk, nullptr);
  ravlin_topic_partition_list_t *late = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(late, "late", 0)->offset = RAVLIN_OFFSET_BEGINNING;
  ASSERT_EQ(ravlin_assign(rk, late), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(late);
  PollCount(rk, 300);
  ASSERT_EQ(ravlin_assign(rk, nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  /* Looked up without marking it desired again. */
  EXPECT_TRUE(PollConsumerUntil(
      rk,
      [&] {
        ravlin_topic_t *rkt = ravlin_topic_find(rk, "late", true);
        if (!rkt) return true;
        bool desired;
        {
          std::shared_lock lk(rkt->rkt_lock);
          desired = !kes_list_empty(&rkt->rkt_desp);
        }
        ravlin_topic_destroy0(rkt);
        return !desired;
      },
      ravlin_test::kEventWaitMs));
  EXPECT_EQ(AssignmentSize(rk), 0);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* The first offset each partition delivers within about ms milliseconds (-1 when none came). */
std::map<int32_t, int64_t> FirstOffsets(ravlin_t *rk, int ms) {
  std::map<int32_t, int64_t> first;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
    if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) {
      if (!m->err && !first.count(m->partition)) first[m->partition] = m->offset;
      ravlin_message_destroy(m);
    }
  return first;
}

/* What an assignment accepts as start offsets, and where each starts:
 * absolute, beginning, end and tail offsets at once, stored and invalid at
 * the committed offset (the reset policy without one); refused offsets,
 * duplicates (in any order) and partitions already assigned change nothing. */
TEST(Cgrp, AssignmentStartOffsets) {
  ravlin_t *rk = MockConsumer("range", nullptr, 6, {{"auto.offset.reset", "earliest"}});
  ASSERT_NE(rk, nullptr);
  ProduceTo(rk, {0, 1, 2, 3, 4, 5}, 10);
  ravlin_topic_partition_list_t *commit = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(commit, "t", 0)->offset = 3;
  ravlin_topic_partition_list_add(commit, "t", 1)->offset = 7;
  ASSERT_EQ(ravlin_commit(rk, commit, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(commit);

  struct Bad {
    std::vector<std::pair<int32_t, int64_t>> parts;
    ravlin_resp_err_t err;
    const char *text;
  } bad[] = {
      {{{0, -5}}, RAVLIN_RESP_ERR__INVALID_ARG, "t [0] has invalid start offset -5"},
      {{{0, -1999}}, RAVLIN_RESP_ERR__INVALID_ARG, "t [0] has invalid start offset -1999"},
      {{{2, 0}, {1, 0}, {2, 4}}, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate t [2] in input list"},
  };
  for (const Bad &b : bad) {
    ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(3);
    for (auto [p, off] : b.parts) ravlin_topic_partition_list_add(l, "t", p)->offset = off;
    ravlin_error_t *e = ravlin_incremental_assign(rk, l);
    EXPECT_EQ(ravlin_error_code(e), b.err) << b.text;
    EXPECT_STREQ(ravlin_error_string(e), b.text);
    if (e) ravlin_error_destroy(e);
    ravlin_topic_partition_list_destroy(l);
  }
  EXPECT_EQ(AssignmentSize(rk), 0) << "a refused list assigns nothing";

  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(6);
  ravlin_topic_partition_list_add(l, "t", 5)->offset = RAVLIN_OFFSET_END;
  ravlin_topic_partition_list_add(l, "t", 0)->offset = RAVLIN_OFFSET_INVALID;
  ravlin_topic_partition_list_add(l, "t", 1)->offset = RAVLIN_OFFSET_STORED;
  ravlin_topic_partition_list_add(l, "t", 2)->offset = RAVLIN_OFFSET_TAIL(2);
  ravlin_topic_partition_list_add(l, "t", 3)->offset = RAVLIN_OFFSET_BEGINNING;
  ravlin_topic_partition_list_add(l, "t", 4)->offset = RAVLIN_OFFSET_STORED; /* nothing committed */
  ravlin_error_t *e = ravlin_incremental_assign(rk, l);
  ASSERT_EQ(e, nullptr) << ravlin_error_string(e);
  ravlin_topic_partition_list_destroy(l);
  /* Kept sorted, whatever order the list came in. */
  ravlin_topic_partition_list_t *a = nullptr;
  ASSERT_EQ(ravlin_assignment(rk, &a), 0);
  ASSERT_EQ(a->cnt, 6);
  for (int i = 0; i < a->cnt; i++) EXPECT_EQ(a->elems[i].partition, i);
  ravlin_topic_partition_list_destroy(a);

  std::map<int32_t, int64_t> first;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto [p, off] : FirstOffsets(rk, 50)) first.emplace(p, off);
        return first.size() == 5;
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(first, (std::map<int32_t, int64_t>{{0, 3}, {1, 7}, {2, 8}, {3, 0}, {4, 0}}));
  /* Once the end is looked up, the next record is the first. */
  ravlin_toppar_t *p5 = ravlin_toppar_get2(rk, "t", 5, false, false);
  ASSERT_NE(p5, nullptr);
  EXPECT_TRUE(PollConsumerUntil(
      rk,
      [&] {
        std::lock_guard lk(p5->rktp_lock);
        return p5->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_ACTIVE && p5->rktp_next_fetch_start.offset == 10;
      },
      ravlin_test::kEventWaitMs));
  ravlin_toppar_destroy(p5);
  ProduceTo(rk, {5}, 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto [p, off] : FirstOffsets(rk, 50)) first.emplace(p, off);
        return first.count(5) > 0;
      },
      ravlin_test::kEventWaitMs));
  EXPECT_EQ(first[5], 10) << "the end: only what came after the start";

  l = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(l, "t", 3)->offset = RAVLIN_OFFSET_BEGINNING;
  e = ravlin_incremental_assign(rk, l);
  EXPECT_EQ(ravlin_error_code(e), RAVLIN_RESP_ERR__CONFLICT);
  EXPECT_STREQ(ravlin_error_string(e), "t [3] is already part of the current assignment");
  if (e) ravlin_error_destroy(e);
  ravlin_topic_partition_list_destroy(l);
  EXPECT_EQ(AssignmentSize(rk), 6);
  ravlin_destroy(rk);
}

/* Partitions added while the committed offsets of earlier ones are still
 * being fetched: the late answer still starts the earlier partitions (the
 * assignment changed since it was asked for), and the later ones are asked
 * for next. */
TEST(Cgrp, PartitionsAddedWhileCommittedOffsetsAreFetchedAllStart) {
  LogCapture::Get().Clear();
  ravlin_t *rk = MockConsumer("range", nullptr, 2, {{"auto.offset.reset", "earliest"}});
  ASSERT_NE(rk, nullptr);
  ProduceTo(rk, {0, 1}, 4);
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  /* Through the coordinator's own connection first, then slow answers. */
  ravlin_topic_partition_list_t *commit = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(commit, "t", 0)->offset = 2;
  ASSERT_EQ(ravlin_commit(rk, commit, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(commit);
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc, 1, 400), RAVLIN_RESP_ERR_NO_ERROR);
  for (int32_t p : {0, 1}) {
    ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(l, "t", p)->offset = RAVLIN_OFFSET_STORED;
    ravlin_error_t *e = ravlin_incremental_assign(rk, l);
    EXPECT_EQ(e, nullptr) << ravlin_error_string(e);
    ravlin_topic_partition_list_destroy(l);
  }
  std::map<int32_t, int64_t> first;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto [p, off] : FirstOffsets(rk, 50)) first.emplace(p, off);
        return first.size() == 2;
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(first, (std::map<int32_t, int64_t>{{0, 2}, {1, 0}}));
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc, 1, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(rk);
}

/* A manual assignment made before the group's coordinator is known keeps
 * its stored start offsets pending until the committed offsets can be
 * fetched, and starts there, not at the reset offset. */
TEST(Cgrp, StoredPartitionsWaitForTheCoordinator) {
  LogCapture::Get().Clear();
  ravlin_t *owner = MockConsumer("range", nullptr, 2, {{"auto.offset.reset", "earliest"}});
  ASSERT_NE(owner, nullptr);
  ProduceTo(owner, {0, 1}, 5);
  ravlin_topic_partition_list_t *commit = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(commit, "t", 0)->offset = 3;
  ravlin_topic_partition_list_add(commit, "t", 1)->offset = 2;
  ASSERT_EQ(ravlin_commit(owner, commit, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(commit);

  /* The next consumer of the group finds its coordinator only after a few tries. */
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(owner);
  ravlin_mock_push_request_errors(mc, 10 /* FindCoordinator */, 3, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                            MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(mc)},
                                      {"group.id", "g1"},
                                      {"enable.auto.commit", "false"},
                                      {"auto.offset.reset", "earliest"},
                                      {"debug", "cgrp"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(l, "t", 0)->offset = RAVLIN_OFFSET_STORED;
  ravlin_topic_partition_list_add(l, "t", 1)->offset = RAVLIN_OFFSET_STORED;
  ASSERT_EQ(ravlin_assign(rk, l), 0);
  ravlin_topic_partition_list_destroy(l);
  std::map<int32_t, int64_t> first;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto [p, off] : FirstOffsets(rk, 50)) first.emplace(p, off);
        return first.size() == 2;
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(first, (std::map<int32_t, int64_t>{{0, 3}, {1, 2}}));
  EXPECT_TRUE(LogCapture::Get().Has("can't fetch committed offset yet")) << "assigned before the coordinator was up";
  ravlin_destroy(rk);
  ravlin_destroy(owner);
}

/* A member whose JoinGroup the coordinator no longer knows joins again as a
 * new member (UNKNOWN_MEMBER_ID, then MEMBER_ID_REQUIRED for the empty id):
 * by then its partitions may be another member's, so a cooperative member
 * gives them all back as lost, in no generation, before it joins. */
struct RevokeGenerations {
  Events ev;
  std::mutex lock;
  std::vector<int32_t> generations; /* at each revocation */
};

void RevokeGenerationCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
  auto *rg = static_cast<RevokeGenerations *>(opaque);
  if (err == RAVLIN_RESP_ERR__REVOKE_PARTITIONS) {
    ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata(rk);
    std::lock_guard lk(rg->lock);
    rg->generations.push_back(cgmd ? ravlin_consumer_group_metadata_generation_id(cgmd) : -2);
    if (cgmd) ravlin_consumer_group_metadata_destroy(cgmd);
  }
  RecordingRebalanceCb(rk, err, parts, &rg->ev);
}

TEST(Cgrp, CooperativeMemberRejoiningAsNewMemberLosesItsPartitions) {
  RevokeGenerations rg;
  ravlin_t *rk = MockConsumer("cooperative-sticky", nullptr, 3, {{"session.timeout.ms", "1500"}},
                              [&](ravlin_conf_t *conf) {
                                ravlin_conf_set_rebalance_cb(conf, RevokeGenerationCb);
                                ravlin_conf_set_opaque(conf, &rg);
                              });
  ASSERT_NE(rk, nullptr);
  ASSERT_TRUE(SubscribeAndSettle(rk, 3));
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ravlin_mock_push_request_errors(mc, 11 /* JoinGroup */, 2, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID,
                                  RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED);
  ravlin_mock_push_request_errors(mc, 12 /* Heartbeat */, 1, RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS);
  ASSERT_TRUE(PollConsumerUntil(
      rk, [&] { return rg.ev.RevokedLost().size() == 1; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(rg.ev.RevokedLost(), std::vector<bool>{true});
  {
    std::lock_guard lk(rg.lock);
    EXPECT_EQ(rg.generations, std::vector<int32_t>{-1});
  }
  /* The new member gets the partitions again. */
  EXPECT_TRUE(PollConsumerUntil(
      rk, [&] { return AssignmentSize(rk) == 3; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* An application that enables rebalance events but has no rebalance
 * callback and polls for messages, not events, still gets the group's
 * partitions: the poll applies each rebalance for it, eager or incremental.
 * Left unassigned, the member would keep its partitions in the group and
 * consume none of them. */
TEST(Cgrp, RebalanceEventsPolledWithoutACallbackAreApplied) {
  for (const char *strategy : {"range", "cooperative-sticky"}) {
    SCOPED_TRACE(strategy);
    ravlin_t *rk = MockConsumer(strategy, nullptr, 2, {},
                                [](ravlin_conf_t *conf) { ravlin_conf_set_events(conf, RAVLIN_EVENT_REBALANCE); });
    ASSERT_NE(rk, nullptr);
    ASSERT_TRUE(SubscribeAndSettle(rk, 2));
    EXPECT_EQ(ravlin_consumer_close(rk), 0);
    ravlin_destroy(rk);
  }
}

/* The leader's cooperative adjustment of the assignor's result, over a table
 * of owned, kept, moved, new and no longer assigned partitions: a partition
 * moved from its owner goes to nobody this round, one the assignor left out
 * stays with its owner, the rest goes where the assignor put it. */
TEST(Cgrp, LeaderCooperativeAdjustment) {
  using ravlin_test::TPs;
  struct Member {
    const char *id;
    TPs owned, assigned, want;
  };
  struct Case {
    const char *name;
    std::vector<Member> members;
  } cases[] = {
      {"nothing owned yet", {{"a", {}, {{"t", 0}, {"t", 1}}, {{"t", 0}, {"t", 1}}}, {"b", {}, {{"t", 2}}, {{"t", 2}}}}},
      {"kept", {{"a", {{"t", 0}, {"t", 1}}, {{"t", 0}, {"t", 1}}, {{"t", 0}, {"t", 1}}}}},
      {"moved to a new member",
       {{"a", {{"t", 0}, {"t", 1}, {"t", 2}, {"t", 3}}, {{"t", 0}, {"t", 1}}, {{"t", 0}, {"t", 1}}},
        {"b", {}, {{"t", 2}, {"t", 3}}, {}}}},
      {"moved and new",
       {{"a", {{"t", 0}, {"t", 1}}, {{"t", 0}, {"u", 0}}, {{"t", 0}, {"u", 0}}},
        {"b", {{"t", 2}}, {{"t", 1}, {"t", 2}, {"t", 3}}, {{"t", 2}, {"t", 3}}}}},
      {"swapped", {{"a", {{"t", 0}}, {{"t", 1}}, {}}, {"b", {{"t", 1}}, {{"t", 0}}, {}}}},
      {"owned but not assigned",
       {{"a", {{"t", 0}, {"gone", 0}, {"gone", 1}}, {{"t", 0}}, {{"gone", 0}, {"gone", 1}, {"t", 0}}},
        {"b", {{"t", 1}}, {}, {{"t", 1}}}}},
  };
  LogCapture::Get().Clear();
  ravlin_test::TestHandle th({{"debug", "cgrp"}, {"log_level", "7"}});
  ravlin_cgrp_t cg{};
  cg.rkcg_rk = &th.rk;
  cg.rkcg_group_id = ravlin_proto_str_new("g", -1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ravlin_test::MemberSpec> specs;
    for (const auto &m : c.members) specs.push_back({m.id, {"t", "u", "gone"}, m.owned});
    ravlin_test::MemberArray members(specs);
    for (size_t i = 0; i < c.members.size(); i++)
      for (const auto &[t, p] : c.members[i].assigned)
        ravlin_topic_partition_list_add(members.data()[i].rkgm_assignment, t.c_str(), p);
    ravlin_cgrp_leader_cooperative_adjust(&cg, members.data(), members.size());
    for (size_t i = 0; i < c.members.size(); i++) {
      const ravlin_topic_partition_list_t *got = members.data()[i].rkgm_assignment;
      TPs have;
      for (int k = 0; k < got->cnt; k++) have.emplace_back(got->elems[k].topic, got->elems[k].partition);
      std::sort(have.begin(), have.end());
      EXPECT_EQ(have, c.members[i].want) << c.members[i].id;
    }
  }
  /* "moved and new": three owned, five assigned. */
  EXPECT_TRUE(LogCapture::Get().Has("|CGRP|Group \"g\": Partitions owned by members: 3, partitions assigned by "
                                    "assignor: 5"))
      << LogCapture::Get().Dump();
  ravlin_proto_str_destroy(cg.rkcg_group_id);
}

/* The text of the first consumer error on topic within ms milliseconds, or "". */
std::string ConsumerErrorOn(ravlin_t *rk, const std::string &topic, const std::function<bool()> &also, int ms) {
  std::string text;
  WaitUntil(
      [&] {
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) {
          std::string s = m->err ? ravlin_message_errstr(m) : "";
          if (text.empty() && s.find(": " + topic + ": ") != std::string::npos) text = s;
          ravlin_message_destroy(m);
        }
        return !text.empty() && also();
      },
      ms);
  return text;
}

bool ClusterHasTopic(ravlin_t *rk, const char *topic) {
  const ravlin_metadata_t *md = nullptr;
  EXPECT_EQ(ravlin_metadata(rk, 1, nullptr, &md, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  bool has = false;
  for (int i = 0; md && i < md->topic_cnt; i++) has = has || std::strcmp(md->topics[i].topic, topic) == 0;
  if (md) ravlin_metadata_destroy(md);
  return has;
}

/* A subscription never creates the topics it names: a missing one is
 * reported to the application and left alone, also by the periodic metadata
 * refresh, which keeps asking for it; once the topic is made, that refresh
 * finds it and the member rejoins for it, without any other cause for a
 * join. */
TEST(Cgrp, SubscribedTopicIsNotCreatedAndThePeriodicRefreshFindsItOnceMade) {
  LogCapture::Get().Clear();
  Events ev;
  ravlin_t *rk = MockConsumer("range", &ev, 2, {{"topic.metadata.refresh.interval.ms", "200"}, {"debug", "metadata"}});
  ASSERT_NE(rk, nullptr);
  ravlin_topic_partition_list_t *topics = TopicList({"t", "late"});
  ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  /* Both names in the periodic refresh, twice: the first one was answered. */
  const std::string periodic = "Requesting metadata for 2/2 topics: periodic topic and broker list refresh";
  std::string err = ConsumerErrorOn(
      rk, "late", [&] { return AssignmentSize(rk) == 2 && LogCapture::Get().Count(periodic) >= 2; }, 20000);
  EXPECT_EQ(err, "Subscribed topic not available: late: Broker: Unknown topic or partition")
      << LogCapture::Get().Dump();
  EXPECT_GE(LogCapture::Get().Count(periodic), 2);
  EXPECT_FALSE(ClusterHasTopic(rk, "late"));

  ASSERT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "late", 2, 1), 0);
  EXPECT_TRUE(PollConsumerUntil(
      rk, [&] { return AssignmentSize(rk) == 4; }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* What the application stored with its offsets goes with them into the
 * commit of the partitions it gives up, and reads back from the group. */
TEST(Cgrp, RevokedPartitionsCommitTheMetadataStoredWithTheirOffsets) {
  Events ev;
  ravlin_t *rk = MockConsumer("range", &ev, 2,
                              {{"enable.auto.commit", "true"},
                               {"auto.commit.interval.ms", "600000"},
                               {"enable.auto.offset.store", "false"}},
                              [](ravlin_conf_t *conf) { ravlin_conf_set_offset_commit_cb(conf, CommitCb); });
  ASSERT_NE(rk, nullptr);
  ASSERT_EQ(ravlin_poll_set_consumer(rk), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(SubscribeAndSettle(rk, 2));
  const std::string meta[] = {"first-meta", "second-meta"};
  ravlin_topic_partition_list_t *stored = ravlin_topic_partition_list_new(2);
  for (int32_t p = 0; p < 2; p++) {
    ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(stored, "t", p);
    e->offset = 5 + p;
    e->metadata = std::malloc(meta[p].size());
    std::memcpy(e->metadata, meta[p].data(), meta[p].size());
    e->metadata_size = meta[p].size();
  }
  ASSERT_EQ(ravlin_offsets_store(rk, stored), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(stored);
  ASSERT_EQ(ravlin_unsubscribe(rk), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(PollConsumerUntil(
      rk, [&] { return !ev.Commits().empty(); }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_EQ(ev.Commits(), (std::vector<std::map<int32_t, int64_t>>{{{0, 5}, {1, 6}}}));

  ravlin_topic_partition_list_t *committed = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(committed, "t", 0);
  ravlin_topic_partition_list_add(committed, "t", 1);
  ASSERT_EQ(ravlin_committed(rk, committed, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  for (int32_t p = 0; p < 2; p++) {
    const ravlin_topic_partition_t *e = &committed->elems[p];
    EXPECT_EQ(e->offset, 5 + p);
    EXPECT_EQ(std::string(static_cast<const char *>(e->metadata), e->metadata_size), meta[p]) << "t [" << p << "]";
  }
  ravlin_topic_partition_list_destroy(committed);
  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  ravlin_destroy(rk);
}

/* The debug lines of the assignment's stages, and the warning of an
 * automatic commit that failed with nobody told: the failed entries are
 * named. */
TEST(Cgrp, AssignmentStagesAndAFailedCommitInTheLog) {
  LogCapture::Get().Clear();
  Events ev;
  ravlin_t *rk = MockConsumer("range", &ev, 2,
                              {{"debug", "cgrp"},
                               {"enable.auto.commit", "true"},
                               {"auto.commit.interval.ms", "200"},
                               {"enable.auto.offset.store", "false"}});
  ASSERT_NE(rk, nullptr);
  ASSERT_TRUE(SubscribeAndSettle(rk, 2));
  auto &log = LogCapture::Get();
  for (const char *line : {"|SRVPEND|Querying committed offset for pending assigned partition t [1]",
                           "|OFFSETFETCH|Fetching committed offsets for 2 pending partition(s) in assignment",
                           "|ASSIGNMENT|Current assignment of 2 partition(s) with 0 pending adds, 2 offset queries, "
                           "0 partitions awaiting stop and 0 offset commits in progress",
                           "|DUMP|Assignment dump (started_cnt=0, wait_stop_cnt=0)",
                           "|DUMP_PND|List with 2 partition(s):"})
    EXPECT_TRUE(log.Has(line)) << line;

  ravlin_mock_push_request_errors(ravlin_handle_mock_cluster(rk), 8 /* OffsetCommit */, 1,
                                  RAVLIN_RESP_ERR_OFFSET_METADATA_TOO_LARGE);
  ravlin_topic_partition_list_t *stored = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(stored, "t", 0)->offset = 3;
  ravlin_topic_partition_list_add(stored, "t", 1)->offset = 4;
  ASSERT_EQ(ravlin_offsets_store(rk, stored), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(stored);
  const std::string failed = std::string("4|COMMITFAIL|Offset commit (cgrp auto commit timer) failed for 2/2 "
                                         "partition(s) in join-state steady: ") +
                             ravlin_err2str(RAVLIN_RESP_ERR_OFFSET_METADATA_TOO_LARGE) + ": t(";
  EXPECT_TRUE(PollConsumerUntil(
      rk, [&] { return log.Has(failed); }, ravlin_test::kEventWaitMs))
      << log.Dump();
  EXPECT_TRUE(log.Has("[1]@4(" + std::string(ravlin_err2str(RAVLIN_RESP_ERR_OFFSET_METADATA_TOO_LARGE)) + ")"))
      << log.Dump();

  EXPECT_EQ(ravlin_consumer_close(rk), 0);
  for (const char *line : {"|CLEARASSIGN|Clearing current assignment of 2 partition(s)",
                           "|REMOVE|Removing t [0] from assignment (started=true, pending=false, queried=false, "
                           "stored offset=",
                           "|STOPSERVE|All partitions awaiting stop are now stopped: serving assignment"})
    EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Dump();
  ravlin_destroy(rk);
}

/* A revocation whose commit fails before it is sent (here: the consumer has
 * raised a fatal error) gets the commit's result on a later turn: the
 * removed partitions are served once, and each serve of the assignment ends
 * it at most once. The partitions never start (their committed offsets
 * cannot be read), so their removal waits for no fetcher to stop. */
TEST(Cgrp, RevocationCommitFailingAtOnceEndsTheAssignmentOncePerServe) {
  LogCapture::Get().Clear();
  ravlin_t *rk = MockConsumer("range", nullptr, 2,
                              {{"debug", "cgrp"},
                               {"enable.auto.commit", "true"},
                               {"auto.commit.interval.ms", "600000"},
                               {"enable.auto.offset.store", "false"}});
  ASSERT_NE(rk, nullptr);
  std::vector<ravlin_resp_err_t> loading(1000, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
  ravlin_mock_push_request_errors_array(ravlin_handle_mock_cluster(rk), 9 /* OffsetFetch */,
                                        loading.size(), loading.data());
  ASSERT_TRUE(SubscribeAndSettle(rk, 2));
  ravlin_topic_partition_list_t *stored = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(stored, "t", 0)->offset = 3;
  ravlin_topic_partition_list_add(stored, "t", 1)->offset = 4;
  ASSERT_EQ(ravlin_offsets_store(rk, stored), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(stored);
  ASSERT_EQ(ravlin_test_fatal_error(rk, RAVLIN_RESP_ERR__FAIL, "revocation"),
            RAVLIN_RESP_ERR_NO_ERROR);
  auto &log = LogCapture::Get();
  log.Clear();
  ASSERT_EQ(ravlin_unsubscribe(rk), RAVLIN_RESP_ERR_NO_ERROR);
  const std::string result =
      "|COMMIT|OffsetCommit for 2 partition(s) in join-state steady: unassigned partitions: "
      "returned: " +
      std::string(ravlin_err2str(RAVLIN_RESP_ERR__FATAL));
  const std::string done = "|ASSIGNDONE|Group \"g1\": assignment operations done";
  /* Until the assignment was served after the commit's result. */
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto lines = log.Lines();
        auto r = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string &l) { return l.find(result) != l.npos; });
        return std::any_of(r, lines.end(),
                           [&](const std::string &l) { return l.find(done) != l.npos; });
      },
      ravlin_test::kEventWaitMs))
      << log.Dump();
  EXPECT_EQ(log.Count("|REMOVE|Removing t [0] from assignment"), 1) << log.Dump();
  EXPECT_EQ(log.Count("|REMOVE|Removing t [1] from assignment"), 1) << log.Dump();
  int done_in_serve = 0;
  for (const std::string &l : log.Lines()) {
    if (l.find("|DUMP|Assignment dump") != l.npos) done_in_serve = 0;
    if (l.find(done) != l.npos) {
      EXPECT_LE(++done_in_serve, 1) << log.Dump();
    }
  }
  ravlin_destroy(rk);
}

}  // namespace

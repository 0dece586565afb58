// The blocking offset queries against the in-process mock cluster: the
// group's committed offsets (an empty list, a coordinator that is no longer
// one, a failed fetch, a coordinator that went away and came back, a close in
// progress).
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ravlin.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

constexpr int16_t kOffsetFetch = 9, kFindCoordinator = 10;

void EagerRebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *) {
  ravlin_assign(rk, err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS ? parts : nullptr);
}

/* A consumer of group "g" on a mock cluster of its own with topic "t" of two partitions. */
ravlin_t *GroupConsumer(std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"group.id", "g"},
                                  {"enable.auto.commit", "false"},
                                  {"session.timeout.ms", "6000"},
                                  {"heartbeat.interval.ms", "200"}});
  char errstr[256];
  for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK);
  ravlin_conf_set_rebalance_cb(conf, EagerRebalanceCb);
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  if (rk) {
    EXPECT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", 2, 1), 0);
  }
  return rk;
}

ravlin_topic_partition_list_t *Partitions(std::initializer_list<int32_t> ids, int64_t offset = RAVLIN_OFFSET_INVALID) {
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(static_cast<int>(ids.size()));
  for (int32_t p : ids) ravlin_topic_partition_list_add(l, "t", p)->offset = offset;
  return l;
}

size_t Requests(ravlin_t *rk, int16_t key) {
  size_t cnt, n = 0;
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(ravlin_handle_mock_cluster(rk), &cnt);
  for (size_t i = 0; i < cnt; i++) n += ravlin_mock_request_api_key(reqs[i]) == key;
  ravlin_mock_request_destroy_array(reqs, cnt);
  return n;
}

/* The committed offset of t [0], stored first with a commit. */
void CommitAndReadBack(ravlin_t *rk) {
  ravlin_topic_partition_list_t *offsets = Partitions({0}, 5);
  ASSERT_EQ(ravlin_commit(rk, offsets, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_topic_partition_list_t *asked = Partitions({0, 1}, 42);
  ASSERT_EQ(ravlin_committed(rk, asked, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(asked->elems[0].offset, 5);
  EXPECT_EQ(asked->elems[1].offset, RAVLIN_OFFSET_INVALID);
  ravlin_topic_partition_list_destroy(asked);
}

TEST(Committed, AnEmptyListIsAnsweredEmpty) {
  ravlin_t *rk = GroupConsumer();
  ASSERT_NE(rk, nullptr);
  CommitAndReadBack(rk); /* the coordinator is known from here on */
  ravlin_topic_partition_list_t *none = ravlin_topic_partition_list_new(0);
  EXPECT_EQ(ravlin_committed(rk, none, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(none->cnt, 0);
  ravlin_topic_partition_list_destroy(none);
  ravlin_destroy(rk);
}

/* A failed fetch leaves no offset the caller had in the list. */
TEST(Committed, EveryEntryIsInvalidUntilTheFetchAnswers) {
  ravlin_t *rk = GroupConsumer();
  ASSERT_NE(rk, nullptr);
  CommitAndReadBack(rk);
  ravlin_mock_push_request_errors(ravlin_handle_mock_cluster(rk), kOffsetFetch, 1,
                                  RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  ravlin_topic_partition_list_t *asked = Partitions({0, 1}, 42);
  EXPECT_EQ(ravlin_committed(rk, asked, 10000), RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  for (int i = 0; i < asked->cnt; i++) EXPECT_EQ(asked->elems[i].offset, RAVLIN_OFFSET_INVALID);
  ravlin_topic_partition_list_destroy(asked);
  ravlin_destroy(rk);
}

/* A coordinator that says it is none is returned to the caller, and the
 * group asks for its coordinator again, so the next query reaches the right
 * one. */
TEST(Committed, NotCoordinatorMakesTheGroupAskForItsCoordinator) {
  ravlin_t *rk = GroupConsumer();
  ASSERT_NE(rk, nullptr);
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  CommitAndReadBack(rk);
  ravlin_mock_start_request_tracking(mc);
  ravlin_mock_push_request_errors(mc, kOffsetFetch, 1, RAVLIN_RESP_ERR_NOT_COORDINATOR);
  ravlin_topic_partition_list_t *asked = Partitions({0});
  EXPECT_EQ(ravlin_committed(rk, asked, 10000), RAVLIN_RESP_ERR_NOT_COORDINATOR);
  EXPECT_TRUE(WaitUntil([&] { return Requests(rk, kFindCoordinator) >= 1; }, 10000));
  EXPECT_EQ(ravlin_committed(rk, asked, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(asked->elems[0].offset, 5);
  ravlin_topic_partition_list_destroy(asked);
  ravlin_destroy(rk);
}

/* A query made while the coordinator is away is answered once it is back,
 * within the time-out. */
TEST(Committed, WaitsForTheCoordinatorToComeBack) {
  LogCapture::Get().Clear();
  ravlin_t *rk = GroupConsumer({{"debug", "cgrp"}});
  ASSERT_NE(rk, nullptr);
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  CommitAndReadBack(rk);
  ASSERT_EQ(ravlin_mock_broker_set_down(mc, 1), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(WaitUntil([] { return LogCapture::Get().Has("changed state up -> query-coord"); }, 10000))
      << LogCapture::Get().Dump();
  const int served = LogCapture::Get().Count("received op OFFSET_FETCH");
  ravlin_resp_err_t got = RAVLIN_RESP_ERR__IN_PROGRESS;
  ravlin_topic_partition_list_t *asked = Partitions({0});
  std::thread query([&] { got = ravlin_committed(rk, asked, 30000); });
  EXPECT_TRUE(WaitUntil([&] { return LogCapture::Get().Count("received op OFFSET_FETCH") > served; }, 10000));
  ASSERT_EQ(ravlin_mock_broker_set_up(mc, 1), RAVLIN_RESP_ERR_NO_ERROR);
  query.join();
  EXPECT_EQ(got, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(asked->elems[0].offset, 5);
  ravlin_topic_partition_list_destroy(asked);
  ravlin_destroy(rk);
}

/* While the close waits for the application's revocation the group answers
 * that it has no coordinator: a query without time-out waits for a change of
 * the brokers' or the group's state rather than asking again and again, and
 * ends with the close. */
TEST(Committed, WithoutTimeOutDuringACloseWaitsAndEndsWithIt) {
  LogCapture::Get().Clear();
  ravlin_t *rk = GroupConsumer({{"debug", "cgrp"}});
  ASSERT_NE(rk, nullptr);
  ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(topics, "t", RAVLIN_PARTITION_UA);
  ASSERT_EQ(ravlin_subscribe(rk, topics), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(topics);
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) ravlin_message_destroy(m);
        ravlin_topic_partition_list_t *a = nullptr;
        if (ravlin_assignment(rk, &a)) return false;
        int n = a->cnt;
        ravlin_topic_partition_list_destroy(a);
        return n == 2;
      },
      20000))
      << LogCapture::Get().Dump();

  ravlin_queue_t *q = ravlin_queue_new(rk);
  ravlin_error_t *e = ravlin_consumer_close_queue(rk, q);
  ASSERT_EQ(e, nullptr) << ravlin_error_string(e);
  const int served = LogCapture::Get().Count("received op OFFSET_FETCH");
  std::atomic<ravlin_resp_err_t> got{RAVLIN_RESP_ERR__IN_PROGRESS};
  std::thread query([&] {
    ravlin_topic_partition_list_t *asked = Partitions({0});
    got = ravlin_committed(rk, asked, -1);
    ravlin_topic_partition_list_destroy(asked);
  });
  auto fetches = [&] { return LogCapture::Get().Count("received op OFFSET_FETCH") - served; };
  EXPECT_TRUE(WaitUntil([&] { return fetches() >= 1; }, 10000));
  EXPECT_FALSE(WaitUntil([&] { return fetches() >= 5; }, 1000)) << fetches() << " fetches";
  EXPECT_EQ(got.load(), RAVLIN_RESP_ERR__IN_PROGRESS);

  /* The application serves the revocation; the close ends, and so does the query. */
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (ravlin_event_t *ev = ravlin_queue_poll(q, 50)) {
          if (ravlin_event_type(ev) == RAVLIN_EVENT_REBALANCE) ravlin_assign(rk, nullptr);
          ravlin_event_destroy(ev);
        }
        return ravlin_consumer_closed(rk) == 1;
      },
      20000));
  query.join();
  EXPECT_EQ(got.load(), RAVLIN_RESP_ERR__DESTROY);
  while (ravlin_event_t *ev = ravlin_queue_poll(q, 0)) ravlin_event_destroy(ev);
  ravlin_queue_destroy(q);
  ravlin_destroy(rk);
}

}  // namespace

// The blocking offset queries against the in-process mock cluster: the
// group's committed offsets (an empty list, a coordinator that is no longer
// one, a failed fetch, a coordinator that went away and came back, a close in
// progress) and a partition's watermarks and offsets for times (a leader
// whose connection keeps failing, a leader that moved, the watermark
// handler's reading of each answer).
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consumer/ravlin_offset_queries.h"
#include "ravlin.h"
#include "ravlin_mock.h"
#include "ravlin_proto_test_util.h"
#include "ravlin_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

constexpr int16_t kListOffsets = 2, kMetadata = 3, kOffsetFetch = 9, kFindCoordinator = 10;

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
  EXPECT_TRUE(WaitUntil([&] { return Requests(rk, kFindCoordinator) >= 1; }, ravlin_test::kEventWaitMs));
  EXPECT_EQ(ravlin_committed(rk, asked, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(asked->elems[0].offset, 5);
  ravlin_topic_partition_list_destroy(asked);
  ravlin_destroy(rk);
}

/* An exchange that failed (the connection to the coordinator closed) is
 * answered as such by the group, and the query asks again once the
 * connection's state changed. */
TEST(Committed, AsksAgainAfterAFailedExchange) {
  ravlin_t *rk = GroupConsumer();
  ASSERT_NE(rk, nullptr);
  CommitAndReadBack(rk);
  ravlin_mock_push_request_errors(ravlin_handle_mock_cluster(rk), kOffsetFetch, 1, RAVLIN_RESP_ERR__TRANSPORT);
  ravlin_topic_partition_list_t *asked = Partitions({0});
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
  ASSERT_TRUE(
      WaitUntil([] { return LogCapture::Get().Has("changed state up -> query-coord"); }, ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  const int served = LogCapture::Get().Count("received op OFFSET_FETCH");
  ravlin_resp_err_t got = RAVLIN_RESP_ERR__IN_PROGRESS;
  ravlin_topic_partition_list_t *asked = Partitions({0});
  std::thread query([&] { got = ravlin_committed(rk, asked, 30000); });
  EXPECT_TRUE(WaitUntil([&] { return LogCapture::Get().Count("received op OFFSET_FETCH") > served; },
                        ravlin_test::kEventWaitMs));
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
      ravlin_test::kEventWaitMs))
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
  EXPECT_TRUE(WaitUntil([&] { return fetches() >= 1; }, ravlin_test::kEventWaitMs));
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
      ravlin_test::kEventWaitMs));
  query.join();
  EXPECT_EQ(got.load(), RAVLIN_RESP_ERR__DESTROY);
  while (ravlin_event_t *ev = ravlin_queue_poll(q, 0)) ravlin_event_destroy(ev);
  ravlin_queue_destroy(q);
  ravlin_destroy(rk);
}

/* A producer on a mock cluster of brokers with topic "t" of one partition led by broker 1. */
ravlin_t *Producer(int brokers) {
  char errstr[256];
  std::string cnt = std::to_string(brokers);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"test.mock.num.brokers", cnt.c_str()}}), errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  if (!rk) return nullptr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  EXPECT_EQ(ravlin_mock_topic_create(mc, "t", 1, 1), 0);
  EXPECT_EQ(ravlin_mock_partition_set_leader(mc, "t", 0, 1), 0);
  return rk;
}

/* Connections to the leader that fail more often than a request is sent
 * again: the query tries again after each change of the brokers' state,
 * within its time-out. */
TEST(PartitionOffsets, OutlastTransportFailuresOfTheLeader) {
  ravlin_t *rk = Producer(1);
  ASSERT_NE(rk, nullptr);
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ravlin_mock_push_request_errors(mc, kListOffsets, 3, RAVLIN_RESP_ERR__TRANSPORT, RAVLIN_RESP_ERR__TRANSPORT,
                                  RAVLIN_RESP_ERR__TRANSPORT);
  int64_t lo = -7, hi = -7;
  EXPECT_EQ(ravlin_query_watermark_offsets(rk, "t", 0, &lo, &hi, 20000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 0);

  ravlin_mock_push_request_errors(mc, kListOffsets, 3, RAVLIN_RESP_ERR__TRANSPORT, RAVLIN_RESP_ERR__TRANSPORT,
                                  RAVLIN_RESP_ERR__TRANSPORT);
  ravlin_topic_partition_list_t *times = Partitions({0}, 0);
  EXPECT_EQ(ravlin_offsets_for_times(rk, times, 20000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(times->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(times);
  ravlin_destroy(rk);
}

/* A leader that no longer leads fails the query and takes the topic out of
 * the metadata cache: the next query looks the leader up again, even while
 * the refresh that the failure asked for is still under way. */
TEST(PartitionOffsets, AfterTheLeaderMovedTheNextQueryFindsTheNewOne) {
  ravlin_t *rk = Producer(2);
  ASSERT_NE(rk, nullptr);
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  int64_t lo, hi;
  ASSERT_EQ(ravlin_query_watermark_offsets(rk, "t", 0, &lo, &hi, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_mock_partition_set_leader(mc, "t", 0, 2), 0);
  for (int32_t b : {1, 2})
    ASSERT_EQ(ravlin_mock_broker_push_request_error_rtts(mc, b, kMetadata, 1, RAVLIN_RESP_ERR_NO_ERROR, 1500), 0);
  EXPECT_EQ(ravlin_query_watermark_offsets(rk, "t", 0, &lo, &hi, 10000), RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  EXPECT_EQ(ravlin_query_watermark_offsets(rk, "t", 0, &lo, &hi, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(rk);
}

/* Each answer of the watermark query's handler, on a handle without threads:
 * the partition's offset is an answer, its error the query's error, and a
 * reply without the partition asked for a malformed one. */
TEST(PartitionOffsets, TheWatermarkHandlerReadsEachAnswer) {
  using ravlin_test::Bytes;
  /* A ListOffsets v1 reply for t [partition] with the error and offset. */
  auto reply = [](int32_t partition, int16_t error, int64_t offset) {
    return Bytes().i32(1).i16(1).raw("t").i32(1).i32(partition).i16(error).i64(-1).i64(offset).s;
  };
  struct Answer {
    std::optional<std::string> body; /* nullopt: the exchange failed with err */
    ravlin_resp_err_t err;
  };
  struct Case {
    const char *what;
    std::vector<Answer> answers;
    ravlin_resp_err_t want;
    int answered;
  } cases[] = {
      {"both offsets", {{reply(0, 0, 7), {}}, {reply(0, 0, 3), {}}}, RAVLIN_RESP_ERR_NO_ERROR, 2},
      {"another partition", {{reply(1, 0, 7), {}}}, RAVLIN_RESP_ERR__BAD_MSG, 1},
      {"the partition's error", {{reply(0, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART, -1), {}}},
       RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART, 1},
      {"a failed exchange", {{std::nullopt, RAVLIN_RESP_ERR__TIMED_OUT}}, RAVLIN_RESP_ERR__TIMED_OUT, 1},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ravlin_test::TestHandle th;
    ravlin_test::TestBroker tb(&th.rk);
    ravlin_wmark_query_t st;
    st.topic = "t";
    st.partition = 0;
    for (const auto &a : k.answers) {
      if (a.body) {
        ravlin_test::Reply r(tb.rkb, RAVLINP_ListOffsets, 1, false, *a.body);
        ravlin_query_wmark_offsets_resp_cb(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, nullptr, &st);
      } else {
        ravlin_query_wmark_offsets_resp_cb(&th.rk, tb.rkb, a.err, nullptr, nullptr, &st);
      }
    }
    EXPECT_EQ(st.err, k.want) << ravlin_err2str(st.err);
    EXPECT_EQ(st.answers, k.answered);
  }
  ravlin_wmark_query_t gone;
  ravlin_query_wmark_offsets_resp_cb(nullptr, nullptr, RAVLIN_RESP_ERR__DESTROY, nullptr, nullptr, &gone);
  EXPECT_EQ(gone.err, RAVLIN_RESP_ERR__IN_PROGRESS); /* the query ended: nothing touched */
}

}  // namespace

// Event queues: fetched messages read as events (ravlin_queue_poll, then
// ravlin_event_message_next) from the in-process mock cluster each move the
// application's position to the message's offset + 1; a group consumer's
// queue, which a group close may be routed to; a commit's result event with
// the committer's opaque; control records served as events move the position
// past them unless they are outdated.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ravlin_poll.h"
#include "mock_test_util.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

using namespace ravlin_mock_test;

namespace {

TEST(FetchEvents, MessageNextMovesThePosition) {
  char errstr[256];
  ravlin_t *producer = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"test.mock.num.brokers", "1"}, {"linger.ms", "1"}}),
                                  errstr, sizeof errstr);
  ASSERT_NE(producer, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(producer);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 1, 1), 0);
  for (int i = 0; i < 3; i++) {
    std::string v = "value-" + std::to_string(i);
    ASSERT_EQ(ravlin_producev(producer, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_PARTITION, 0, RAVLIN_VTYPE_MSGFLAGS,
                              RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(), RAVLIN_VTYPE_END),
              0);
  }
  ASSERT_EQ(ravlin_flush(producer, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  std::string bootstraps = ravlin_mock_cluster_bootstraps(mc);

  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                            MakeConf({{"bootstrap.servers", bootstraps.c_str()}, {"fetch.wait.max.ms", "100"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_queue_t *q = ravlin_queue_new(rk);
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  ASSERT_EQ(ravlin_consume_start_queue(rkt, 0, RAVLIN_OFFSET_BEGINNING, q), 0);
  int64_t next = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ravlin_test::kEventWaitMs);
  while (next < 3 && std::chrono::steady_clock::now() < deadline) {
    ravlin_event_t *ev = ravlin_queue_poll(q, 100);
    if (!ev) continue;
    if (ravlin_event_type(ev) == RAVLIN_EVENT_FETCH) {
      const ravlin_message_t *m = ravlin_event_message_next(ev);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->offset, next);
      EXPECT_EQ(ravlin_event_message_next(ev), nullptr);  // one message per fetch event
      next = m->offset + 1;
      ravlin_topic_partition_list_t *pos = ravlin_topic_partition_list_new(1);
      ravlin_topic_partition_list_add(pos, "t", 0);
      EXPECT_EQ(ravlin_position(rk, pos), RAVLIN_RESP_ERR_NO_ERROR);
      EXPECT_EQ(pos->elems[0].offset, next);
      ravlin_topic_partition_list_destroy(pos);
    }
    ravlin_event_destroy(ev);
  }
  EXPECT_EQ(next, 3);
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
  ravlin_topic_destroy(rkt);
  ravlin_queue_destroy(q);
  ravlin_destroy(rk);
  ravlin_destroy(producer);
}

TEST(ConsumerQueue, OnlyAGroupHasOneAndItsCloseMayUseIt) {
  char errstr[256];
  ravlin_t *plain = ravlin_new(RAVLIN_CONSUMER, MakeConf({{"bootstrap.servers", "127.0.0.1:1"}}), errstr, sizeof errstr);
  ASSERT_NE(plain, nullptr) << errstr;
  EXPECT_EQ(ravlin_queue_get_consumer(plain), nullptr);
  ravlin_destroy(plain);

  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, MakeConf({{"bootstrap.servers", "127.0.0.1:1"}, {"group.id", "g"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ASSERT_EQ(ravlin_poll_set_consumer(rk), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_queue_t *q = ravlin_queue_get_consumer(rk);
  ASSERT_NE(q, nullptr);
  // The main queue forwards into the group's queue: the close routed there ends.
  ravlin_error_t *e = ravlin_consumer_close_queue(rk, q);
  EXPECT_EQ(e, nullptr) << ravlin_error_string(e);
  if (e) ravlin_error_destroy(e);
  ravlin_test::WaitUntil(
      [&] {
        if (ravlin_event_t *ev = ravlin_queue_poll(q, 100)) ravlin_event_destroy(ev);
        return ravlin_consumer_closed(rk) != 0;
      },
      ravlin_test::kEventWaitMs);
  EXPECT_EQ(ravlin_consumer_closed(rk), 1);
  ravlin_queue_destroy(q);
  ravlin_destroy(rk);
}

/* The result of a commit through a queue comes as an OffsetCommit event
 * that carries the committer's opaque. */
TEST(CommitEvents, CarryTheCommitsOpaque) {
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                            MakeConf({{"test.mock.num.brokers", "1"}, {"group.id", "g"}, {"enable.auto.commit", "false"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ASSERT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", 1, 1), 0);
  ravlin_queue_t *q = ravlin_queue_new(rk);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(offsets, "t", 0)->offset = 3;
  int tag = 0;
  ASSERT_EQ(ravlin_commit_queue(rk, offsets, q, nullptr, &tag), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_event_t *ev = ravlin_queue_poll(q, 30000);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_OFFSET_COMMIT);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  EXPECT_EQ(ravlin_event_opaque(ev), &tag);
  ravlin_event_destroy(ev);
  ravlin_queue_destroy(q);
  ravlin_destroy(rk);
}

/* A control record (a transaction marker) is never an event; serving it moves
 * the position past it, as the consume callback does, but an outdated one (its
 * partition was sought or reassigned since it was fetched) leaves the position
 * as it is, as the consume callback leaves it. */
TEST(FetchEvents, ControlRecordsAreNotEventsAndOutdatedOnesKeepThePosition) {
  ravlin_test::TestHandle th;
  th.rk.type = RAVLIN_CONSUMER;
  ravlin_test::TestTopic topic(&th.rk, "t");
  ravlin_toppar_t *rktp = topic.NewPartition(0);
  rktp->rktp_version = 2; /* the version ops are checked against */
  struct Case {
    const char *name;
    int32_t version;
    int64_t pos_after; /* the application's position after serving a marker at offset 7 */
  } cases[] = {
      {"current", 2, 8},
      {"unversioned", 0, 8},
      {"outdated", 1, RAVLIN_OFFSET_INVALID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rktp->rktp_app_pos = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
    ravlin_op_t *rko = ravlin_op_new_ctrl_msg(rktp, c.version, nullptr, 7, -1);
    EXPECT_EQ(ravlin_poll_cb(&th.rk, th.rk.rep_q, rko, RAVLIN_Q_CB_EVENT, nullptr), RAVLIN_OP_RES_HANDLED);
    EXPECT_EQ(rktp->rktp_app_pos.offset, c.pos_after);
  }
  ravlin_toppar_destroy(rktp);
}

}  // namespace

// The coordinator and offset queries on the wire: FindCoordinator,
// ListOffsets and OffsetForLeaderEpoch request bodies and response parsers,
// checked per version against Kafka's own schemas (the KafkaSchema oracle of
// test/peers), with golden bytes for the versions Kafka 4 no longer holds.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kes/kes_alloc.h"
#include "proto/ravlin_request.h"
#include "ravlin_proto_test_util.h"
#include "ravlin_wire_util.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

using namespace ravlin_test;


TEST(FindCoordinator, RequestBodiesPerVersionAndType) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds, ours;
  for (int16_t v = 0; v <= 2; v++)
    for (int8_t type : {RAVLIN_COORD_GROUP, RAVLIN_COORD_TXN}) {
      TestHandle th;
      TestBroker tb(&th.rk);
      SetVersions(tb.rkb, {{RAVLINP_FindCoordinator, 0, v}});
      ravlin_q_t *q = ravlin_q_new(&th.rk);
      ravlin_resp_err_t err =
          ravlin_FindCoordinatorRequest(tb.rkb, type, "grp-1", ravlin_replyq_t{ravlin_q_keep(q), 0}, NoReply, nullptr);
      ravlin_q_destroy_owner(q);
      if (v == 0 && type == RAVLIN_COORD_TXN) {
        /* refused without a request; the reply queue's reference is released */
        EXPECT_EQ(err, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
        EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
        continue;
      }
      ASSERT_EQ(err, RAVLIN_RESP_ERR_NO_ERROR);
      ours.push_back(TakeBody(tb.rkb));
      cmds.push_back("json2req 10 " + std::to_string(v) + " {\"key\":\"grp-1\"" +
                     (v >= 1 ? ",\"keyType\":" + std::to_string(type) : std::string()) + "}");
    }
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  EXPECT_EQ(ours[0], Hex(Bytes().i16(5).raw("grp-1").s)); /* v0: the bare key */
}

TEST(FindCoordinator, ResponsesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  for (int v = 0; v <= 2; v++)
    cmds.push_back("json2resp 10 " + std::to_string(v) + " {" + (v >= 1 ? "\"throttleTimeMs\":0," : "") +
                   "\"errorCode\":" + (v == 2 ? "15" : "0") +
                   (v >= 1 ? std::string(",\"errorMessage\":") + (v == 2 ? Q("not yet") : "null") : "") +
                   ",\"nodeId\":3,\"host\":\"b3.example\",\"port\":9094}");
  auto bodies = KafkaSchema(cp, cmds);
  TestHandle th;
  TestBroker tb(&th.rk);
  for (int16_t v = 0; v <= 2; v++) {
    SCOPED_TRACE(cmds[v]);
    std::string body = Unhex(bodies[v]);
    Reply r(tb.rkb, RAVLINP_FindCoordinator, v, false, body);
    ravlin_FindCoordinator_response_t resp;
    ASSERT_EQ(ravlin_FindCoordinator_parse(r.rkbuf, v, &resp), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(resp.ErrorCode, v == 2 ? RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE : RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(std::string(resp.Host.str, resp.Host.len), "b3.example");
    EXPECT_EQ(resp.NodeId, 3);
    EXPECT_EQ(resp.Port, 9094);
    EXPECT_EQ(resp.ErrorMessage.len, v == 2 ? 7 : -1);
    /* one byte short: the underflow, never a read past the end */
    Reply cut(tb.rkb, RAVLINP_FindCoordinator, v, false, body.substr(0, body.size() - 1));
    EXPECT_EQ(ravlin_FindCoordinator_parse(cut.rkbuf, v, &resp), RAVLIN_RESP_ERR__UNDERFLOW);
  }
}

/* The copy is sorted by topic and partition: A0, B0, B1. */
TEST(ListOffsets, RequestBodiesPerVersionSortedByTopic) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds, ours;
  std::string v0;
  for (int16_t v = 0; v <= 7; v++) {
    TestHandle th;
    TestBroker tb(&th.rk);
    SetVersions(tb.rkb, {{RAVLINP_ListOffsets, 0, v}});
    ravlin_topic_partition_list_t *parts = List({{"B", 1}, {"A", 0}, {"B", 0}});
    parts->elems[0].offset = RAVLIN_OFFSET_END;
    parts->elems[1].offset = RAVLIN_OFFSET_BEGINNING;
    parts->elems[2].offset = 1700000000000;
    ravlin_topic_partition_set_current_leader_epoch(&parts->elems[2], 7);
    ravlin_ListOffsetsRequest(tb.rkb, parts, ravlin_replyq_t{}, nullptr, 5000, nullptr);
    EXPECT_STREQ(parts->elems[0].topic, "B") << "the caller's list is left as it was";
    ravlin_topic_partition_list_destroy(parts);
    std::string body = TakeBody(tb.rkb);
    if (v == 0) {
      v0 = body;
      continue;
    }
    ours.push_back(body);
    auto part = [&](int32_t p, int64_t ts, int32_t epoch) {
      return "{\"partitionIndex\":" + std::to_string(p) +
             (v >= 4 ? ",\"currentLeaderEpoch\":" + std::to_string(epoch) : std::string()) +
             ",\"timestamp\":" + std::to_string(ts) + "}";
    };
    cmds.push_back("json2req 2 " + std::to_string(v) + " {\"replicaId\":-1" + (v >= 2 ? ",\"isolationLevel\":1" : "") +
                   ",\"topics\":[{\"name\":\"A\",\"partitions\":[" + part(0, -2, -1) +
                   "]},{\"name\":\"B\",\"partitions\":[" + part(0, 1700000000000, 7) + "," + part(1, -1, -1) + "]}]}");
  }
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  /* version 0 (gone from Kafka 4): no isolation level, MaxNumOffsets 1 */
  EXPECT_EQ(v0, Hex(Bytes()
                        .i32(-1)
                        .i32(2)
                        .i16(1).raw("A").i32(1).i32(0).i64(-2).i32(1)
                        .i16(1).raw("B").i32(2).i32(0).i64(1700000000000).i32(1).i32(1).i64(-1).i32(1)
                        .s));
}

TEST(ListOffsets, ResponsesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  for (int v = 1; v <= 7; v++) {
    auto part = [&](int32_t p, int err, int64_t off) {
      return "{\"partitionIndex\":" + std::to_string(p) + ",\"errorCode\":" + std::to_string(err) +
             ",\"timestamp\":-1,\"offset\":" + std::to_string(off) + (v >= 4 ? ",\"leaderEpoch\":5" : "") + "}";
    };
    cmds.push_back("json2resp 2 " + std::to_string(v) + " {" + (v >= 2 ? "\"throttleTimeMs\":0," : "") +
                   "\"topics\":[{\"name\":\"orders\",\"partitions\":[" + part(0, 0, 42) + "," + part(1, 6, -1) + "]}]}");
  }
  auto bodies = KafkaSchema(cp, cmds);
  TestHandle th;
  TestBroker tb(&th.rk);
  for (int16_t v = 1; v <= 7; v++) {
    SCOPED_TRACE(cmds[v - 1]);
    std::string body = Unhex(bodies[v - 1]);
    Reply r(tb.rkb, RAVLINP_ListOffsets, v, v >= 6, body);
    ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(0);
    /* the first partition error is the result; both entries are filled */
    EXPECT_EQ(ravlin_parse_ListOffsets(r.rkbuf, offsets), RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
    ASSERT_EQ(offsets->cnt, 2);
    EXPECT_EQ(offsets->elems[0].offset, 42);
    EXPECT_EQ(offsets->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(ravlin_topic_partition_get_leader_epoch(&offsets->elems[0]), v >= 4 ? 5 : -1);
    EXPECT_EQ(offsets->elems[1].err, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
    ravlin_topic_partition_list_destroy(offsets);
    for (size_t cut : {size_t{1}, body.size() / 2}) {
      Reply c(tb.rkb, RAVLINP_ListOffsets, v, v >= 6, body.substr(0, body.size() - cut));
      offsets = ravlin_topic_partition_list_new(0);
      EXPECT_EQ(ravlin_parse_ListOffsets(c.rkbuf, offsets), RAVLIN_RESP_ERR__UNDERFLOW);
      ravlin_topic_partition_list_destroy(offsets);
    }
  }
}

TEST(ListOffsets, Version0OldStyleOffsetsAndBadCounts) {
  TestHandle th;
  TestBroker tb(&th.rk);
  struct Case {
    const char *name;
    std::string body;
    ravlin_resp_err_t err;
    int64_t offset; /* of the one entry, when err is not a parse error */
  } cases[] = {
      {"last of [100, 50]", Bytes().i32(1).i16(1).raw("t").i32(1).i32(0).i16(0).i32(2).i64(100).i64(50).s,
       RAVLIN_RESP_ERR_NO_ERROR, 50},
      {"empty array", Bytes().i32(1).i16(1).raw("t").i32(1).i32(0).i16(0).i32(0).s, RAVLIN_RESP_ERR_NO_ERROR, -1},
      {"null array", Bytes().i32(1).i16(1).raw("t").i32(1).i32(0).i16(0).i32(-1).s, RAVLIN_RESP_ERR_NO_ERROR, -1},
      {"offset count beyond the bytes", Bytes().i32(1).i16(1).raw("t").i32(1).i32(0).i16(0).i32(1000000).i64(1).s,
       RAVLIN_RESP_ERR__BAD_MSG, 0},
      {"negative topic count", Bytes().i32(-2).s, RAVLIN_RESP_ERR__BAD_MSG, 0},
      {"too many partitions", Bytes().i32(1).i16(1).raw("t").i32(100001).s, RAVLIN_RESP_ERR__BAD_MSG, 0},
      {"null topic name", Bytes().i32(1).i16(-1).i32(0).s, RAVLIN_RESP_ERR__BAD_MSG, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r(tb.rkb, RAVLINP_ListOffsets, 0, false, c.body);
    ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(0);
    EXPECT_EQ(ravlin_parse_ListOffsets(r.rkbuf, offsets), c.err);
    if (c.err == RAVLIN_RESP_ERR_NO_ERROR) {
      ASSERT_EQ(offsets->cnt, 1);
      EXPECT_EQ(offsets->elems[0].offset, c.offset);
    }
    ravlin_topic_partition_list_destroy(offsets);
  }
}

TEST(ListOffsets, HandlerActions) {
  TestHandle th;
  TestBroker tb(&th.rk);
  /* partition 1 is not led there: filled, refreshed, not retried */
  std::string body = Bytes().i32(0).i32(1).i16(1).raw("t").i32(2)
                         .i32(0).i16(0).i64(-1).i64(10)
                         .i32(1).i16(6).i64(-1).i64(-1).s;
  Reply r(tb.rkb, RAVLINP_ListOffsets, 2, false, body);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(0);
  int actions = 0;
  EXPECT_EQ(ravlin_handle_ListOffsets(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, r.rkbuf, offsets, &actions),
            RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  EXPECT_EQ(actions & (RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY), RAVLIN_ERR_ACTION_REFRESH);
  EXPECT_EQ(offsets->cnt, 2);
  ravlin_topic_partition_list_destroy(offsets);
  /* a transport failure is to be retried; no broker to retry on returns it */
  EXPECT_EQ(ravlin_handle_ListOffsets(&th.rk, nullptr, RAVLIN_RESP_ERR__TRANSPORT, nullptr, r.rkbuf, nullptr, &actions),
            RAVLIN_RESP_ERR__TRANSPORT);
  EXPECT_TRUE(actions & RAVLIN_ERR_ACTION_RETRY);
}

TEST(OffsetForLeaderEpoch, RequestAndResponse) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  TestHandle th;
  TestBroker tb(&th.rk);
  SetVersions(tb.rkb, {{RAVLINP_OffsetForLeaderEpoch, 0, 4}});
  ravlin_topic_partition_list_t *parts = List({{"B", 0}, {"A", 3}});
  ravlin_topic_partition_set_leader_epoch(&parts->elems[0], 4);
  ravlin_topic_partition_set_current_leader_epoch(&parts->elems[0], 5);
  ravlin_OffsetForLeaderEpochRequest(tb.rkb, parts, ravlin_replyq_t{}, nullptr, nullptr);
  EXPECT_STREQ(parts->elems[0].topic, "A") << "sorted in place";
  ravlin_topic_partition_list_destroy(parts);
  ravlin_buf_t *req = tb.rkb->outbufs.first;
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->reqhdr.ApiVersion, 2);
  EXPECT_EQ(req->max_retries, 0);
  std::string ours = TakeBody(tb.rkb);
  auto want = KafkaSchema(
      cp, {"json2req 23 2 {\"topics\":[{\"topic\":\"A\",\"partitions\":[{\"partition\":3,\"currentLeaderEpoch\":-1,"
           "\"leaderEpoch\":-1}]},{\"topic\":\"B\",\"partitions\":[{\"partition\":0,\"currentLeaderEpoch\":5,"
           "\"leaderEpoch\":4}]}]}",
           "json2resp 23 2 {\"throttleTimeMs\":0,\"topics\":[{\"topic\":\"A\",\"partitions\":[{\"errorCode\":74,"
           "\"partition\":3,\"leaderEpoch\":-1,\"endOffset\":-1},{\"errorCode\":0,\"partition\":4,\"leaderEpoch\":9,"
           "\"endOffset\":1234}]}]}"});
  EXPECT_EQ(ours, want[0]);
  std::string body = Unhex(want[1]);
  Reply r(tb.rkb, RAVLINP_OffsetForLeaderEpoch, 2, false, body);
  ravlin_topic_partition_list_t *out = nullptr;
  /* a partition error stays in its entry */
  ASSERT_EQ(ravlin_handle_OffsetForLeaderEpoch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, r.rkbuf, &out),
            RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(out->cnt, 2);
  EXPECT_EQ(out->elems[0].err, RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH);
  EXPECT_EQ(out->elems[1].offset, 1234);
  EXPECT_EQ(ravlin_topic_partition_get_leader_epoch(&out->elems[1]), 9);
  ravlin_topic_partition_list_destroy(out);
  Reply cut(tb.rkb, RAVLINP_OffsetForLeaderEpoch, 2, false, body.substr(0, body.size() - 3));
  out = nullptr;
  EXPECT_EQ(ravlin_handle_OffsetForLeaderEpoch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, cut.rkbuf, cut.rkbuf, &out),
            RAVLIN_RESP_ERR__UNDERFLOW);
  EXPECT_EQ(out, nullptr);
  /* a failed exchange leaves the out argument alone */
  EXPECT_EQ(ravlin_handle_OffsetForLeaderEpoch(&th.rk, tb.rkb, RAVLIN_RESP_ERR__TRANSPORT, nullptr, r.rkbuf, &out),
            RAVLIN_RESP_ERR__TRANSPORT);
}

TEST(OffsetFetch, RequestBodiesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds, ours;
  std::string v0;
  for (int16_t v = 0; v <= 9; v++) {
    for (bool all : {false, true}) {
      if (all && v < 2) continue; /* all partitions (a null array) needs version 2 */
      TestHandle th;
      TestBroker tb(&th.rk);
      SetVersions(tb.rkb, {{RAVLINP_OffsetFetch, 0, v}});
      ravlin_topic_partition_list_t *parts = all ? nullptr : List({{"b", 2}, {"a", 0}, {"b", 1}});
      ravlin_OffsetFetchRequest(tb.rkb, "grp", parts, false, -1, nullptr, true, 5000, ravlin_replyq_t{}, nullptr,
                                nullptr);
      if (parts) ravlin_topic_partition_list_destroy(parts);
      EXPECT_EQ(tb.rkb->outbufs.first->abs_timeout, 0) << "5000 ms is below socket.timeout.ms";
      std::string body = TakeBody(tb.rkb);
      if (v == 0) {
        v0 = body;
        continue;
      }
      ours.push_back(body);
      std::string topics = all ? "null" : "[{\"name\":\"a\",\"partitionIndexes\":[0]},{\"name\":\"b\",\"partitionIndexes\":[1,2]}]";
      std::string json =
          v >= 8 ? "{\"groups\":[{\"groupId\":\"grp\"" + std::string(v >= 9 ? ",\"memberId\":null,\"memberEpoch\":-1" : "") +
                       ",\"topics\":" + topics + "}],\"requireStable\":true}"
                 : "{\"groupId\":\"grp\",\"topics\":" + topics + (v >= 7 ? ",\"requireStable\":true" : "") + "}";
      cmds.push_back("json2req 9 " + std::to_string(v) + " " + json);
    }
  }
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  /* version 0 (gone from Kafka 4) */
  EXPECT_EQ(v0, Hex(Bytes().i16(3).raw("grp").i32(2).i16(1).raw("a").i32(1).i32(0).i16(1).raw("b").i32(2).i32(1).i32(2).s));
}

TEST(OffsetFetch, EmptyListCompletesAtOnceAndLongTimeOuts) {
  TestHandle th;
  TestBroker tb(&th.rk);
  SetVersions(tb.rkb, {{RAVLINP_OffsetFetch, 0, 9}});
  static int calls;
  static bool had_reply;
  calls = 0;
  auto cb = [](ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *reply, ravlin_buf_t *, void *) {
    calls++;
    had_reply = reply != nullptr || err != RAVLIN_RESP_ERR_NO_ERROR;
  };
  ravlin_topic_partition_list_t *empty = ravlin_topic_partition_list_new(0);
  ravlin_OffsetFetchRequest(tb.rkb, "grp", empty, false, -1, nullptr, true, 5000, ravlin_replyq_t{}, cb, nullptr);
  ravlin_topic_partition_list_destroy(empty);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(had_reply);
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
  ravlin_topic_partition_list_t *parts = List({{"a", 0}});
  const int64_t before = ravlin_clock();
  ravlin_OffsetFetchRequest(tb.rkb, "grp", parts, false, -1, nullptr, true, 120000, ravlin_replyq_t{}, nullptr, nullptr);
  const int64_t after = ravlin_clock();
  ravlin_topic_partition_list_destroy(parts);
  // The time-out and a second, from the request's clock (read between before and after).
  const int64_t abs_timeout = tb.rkb->outbufs.first->abs_timeout;
  EXPECT_GE(abs_timeout - before, 121000 * 1000LL);
  EXPECT_LE(abs_timeout - after, 121000 * 1000LL);
}

TEST(OffsetFetch, ResponsesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  for (int v = 1; v <= 9; v++) {
    auto part = [&](int32_t p, int64_t off, const char *md, int err) {
      return "{\"partitionIndex\":" + std::to_string(p) + ",\"committedOffset\":" + std::to_string(off) +
             (v >= 5 ? ",\"committedLeaderEpoch\":3" : "") + ",\"metadata\":" + md +
             ",\"errorCode\":" + std::to_string(err) + "}";
    };
    std::string topics = "[{\"name\":\"a\",\"partitions\":[" + part(0, 42, "\"md\"", 0) + "," + part(1, -1, "null", 0) +
                         "," + part(7, 5, "\"\"", 0) + "]}]";
    std::string json = v >= 8 ? "{\"throttleTimeMs\":0,\"groups\":[{\"groupId\":\"grp\",\"topics\":" + topics +
                                    ",\"errorCode\":0}]}"
                              : "{" + std::string(v >= 3 ? "\"throttleTimeMs\":0," : "") + "\"topics\":" + topics +
                                    (v >= 2 ? ",\"errorCode\":0" : "") + "}";
    cmds.push_back("json2resp 9 " + std::to_string(v) + " " + json);
  }
  auto bodies = KafkaSchema(cp, cmds);
  TestHandle th;
  TestBroker tb(&th.rk);
  for (int16_t v = 1; v <= 9; v++) {
    SCOPED_TRACE(cmds[v - 1]);
    std::string body = Unhex(bodies[v - 1]);
    for (bool add : {false, true}) {
      Reply r(tb.rkb, RAVLINP_OffsetFetch, v, v >= 6, body);
      ravlin_topic_partition_list_t *offsets = List({{"a", 0}, {"a", 1}});
      offsets->elems[1].offset = 99; /* a committed offset of -1 replaces it with INVALID */
      ASSERT_EQ(ravlin_handle_OffsetFetch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, r.rkbuf, &offsets, true,
                                          add, false),
                RAVLIN_RESP_ERR_NO_ERROR);
      ASSERT_EQ(offsets->cnt, add ? 3 : 2) << "partition 7 was not asked for";
      EXPECT_EQ(offsets->elems[0].offset, 42);
      EXPECT_EQ(std::string(static_cast<char *>(offsets->elems[0].metadata), offsets->elems[0].metadata_size), "md");
      EXPECT_EQ(ravlin_topic_partition_get_leader_epoch(&offsets->elems[0]), v >= 5 ? 3 : -1);
      EXPECT_EQ(offsets->elems[1].offset, RAVLIN_OFFSET_INVALID);
      EXPECT_EQ(offsets->elems[1].metadata, nullptr);
      if (add) {
        EXPECT_EQ(offsets->elems[2].offset, 5);
        EXPECT_EQ(offsets->elems[2].metadata_size, 0u);
        EXPECT_NE(offsets->elems[2].metadata, nullptr) << "an empty text is not a null one";
      }
      ravlin_topic_partition_list_destroy(offsets);
    }
    /* cut into the last ErrorCode (the closing tags of flexible versions are not read) */
    Reply c(tb.rkb, RAVLINP_OffsetFetch, v, v >= 6, body.substr(0, body.size() - 3));
    ravlin_topic_partition_list_t *offsets = nullptr;
    EXPECT_EQ(ravlin_handle_OffsetFetch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, c.rkbuf, c.rkbuf, &offsets, false,
                                        true, false),
              RAVLIN_RESP_ERR__UNDERFLOW);
    ravlin_topic_partition_list_destroy(offsets);
  }
}

TEST(OffsetFetch, ErrorsAndGroupCounts) {
  TestHandle th;
  TestBroker tb(&th.rk);
  struct Case {
    const char *name;
    int16_t v;
    std::string body;
    ravlin_resp_err_t err;
    ravlin_resp_err_t entry_err;
  } cases[] = {
      {"top-level NOT_COORDINATOR is returned", 2,
       Bytes().i32(1).i16(1).raw("a").i32(1).i32(0).i64(1).i16(-1).i16(0).i16(16).s,
       RAVLIN_RESP_ERR_NOT_COORDINATOR, RAVLIN_RESP_ERR_NO_ERROR},
      {"an unstable partition without retries", 7,
       Bytes().i32(0).uv(2).uv(2).raw("a").uv(2).i32(0).i64(-1).i32(-1).uv(0).i16(88).uv(0).uv(0).i16(0).uv(0).s,
       RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT},
      {"two groups in version 8", 8, Bytes().i32(0).uv(3).s, RAVLIN_RESP_ERR__BAD_MSG, RAVLIN_RESP_ERR_NO_ERROR},
      {"a negative topic count", 2, Bytes().i32(-3).s, RAVLIN_RESP_ERR__BAD_MSG, RAVLIN_RESP_ERR_NO_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r(tb.rkb, RAVLINP_OffsetFetch, c.v, c.v >= 6, c.body);
    ravlin_topic_partition_list_t *offsets = List({{"a", 0}});
    EXPECT_EQ(ravlin_handle_OffsetFetch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, r.rkbuf, &offsets, false,
                                        false, false),
              c.err);
    EXPECT_EQ(offsets->elems[0].err, c.entry_err);
    ravlin_topic_partition_list_destroy(offsets);
  }
}

/* A response that is retried (an unstable partition, or an error to retry) is
 * not the result: the list the parser made goes with it, and with the list the
 * partition references it took. A list that stayed held the partition, which
 * holds its leader: the consumer's destroy then waited on that broker for ever. */
TEST(OffsetFetch, RetriedResponseReleasesTheListItMade) {
  TestHandle th({{"isolation.level", "read_committed"}});
  th.rk.type = RAVLIN_CONSUMER;
  TestTopic topic(&th.rk, "a");
  {
    std::unique_lock lk(topic.rkt->rkt_lock);
    ravlin_topic_partition_cnt_update(topic.rkt, 1);
  }
  ravlin_toppar_t *rktp = topic.rkt->rkt_p[0];
  const int32_t refs = rktp->rktp_refcnt.load();
  TestBroker tb(&th.rk);
  /* partition 0 of "a" unstable (88) in version 7; then the same partition
   * stable, with its committed offset 12 */
  auto body = [](int16_t part_err) {
    return Bytes().i32(0).uv(2).uv(2).raw("a").uv(2).i32(0).i64(12).i32(-1).uv(0).i16(part_err).uv(0).uv(0).i16(0)
        .uv(0).s;
  };
  /* a request to send again (each is queued for its retry once) */
  std::vector<ravlin_buf_t *> requests;
  auto request = [&] {
    ravlin_buf_t *rq = ravlin_buf_new(1, 16);
    ravlin_buf_write_i32(rq, 0);
    rq->reqhdr.ApiKey = RAVLINP_OffsetFetch;
    rq->reqhdr.ApiVersion = 7;
    rq->max_retries = 3;
    requests.push_back(rq);
    return rq;
  };
  {
    Reply r(tb.rkb, RAVLINP_OffsetFetch, 7, true, body(RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT));
    ravlin_topic_partition_list_t *offsets = nullptr;
    ASSERT_EQ(ravlin_handle_OffsetFetch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, request(), &offsets, false,
                                        true, true),
              RAVLIN_RESP_ERR__IN_PROGRESS);
    EXPECT_EQ(offsets, nullptr) << "the retried response's list escaped";
    if (offsets) ravlin_topic_partition_list_destroy(offsets);
    EXPECT_EQ(rktp->rktp_refcnt.load(), refs) << "a partition reference outlived the retried response";
    EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->retrybufs), 1) << "the request is sent again";
  }
  {
    /* the answer to the retry is the result: a list with the partition */
    Reply r(tb.rkb, RAVLINP_OffsetFetch, 7, true, body(0));
    ravlin_topic_partition_list_t *offsets = nullptr;
    ASSERT_EQ(ravlin_handle_OffsetFetch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, request(), &offsets, false,
                                        true, true),
              RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_NE(offsets, nullptr);
    ASSERT_EQ(offsets->cnt, 1);
    EXPECT_EQ(offsets->elems[0].offset, 12);
    ravlin_topic_partition_list_destroy(offsets);
    EXPECT_EQ(rktp->rktp_refcnt.load(), refs);
  }
  /* a list of the caller's own stays the caller's, retried or not */
  {
    Reply r(tb.rkb, RAVLINP_OffsetFetch, 7, true, body(RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT));
    ravlin_topic_partition_list_t *offsets = List({{"a", 0}});
    ASSERT_EQ(ravlin_handle_OffsetFetch(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, request(), &offsets, false,
                                        false, true),
              RAVLIN_RESP_ERR__IN_PROGRESS);
    ASSERT_NE(offsets, nullptr);
    EXPECT_EQ(offsets->cnt, 1);
    ravlin_topic_partition_list_destroy(offsets);
    EXPECT_EQ(rktp->rktp_refcnt.load(), refs);
  }
  for (ravlin_buf_t *rq : requests) ravlin_buf_destroy(rq);
}

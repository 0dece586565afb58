// The Fetch response parser on a handle without threads: watermarks and
// end of partition, read_committed's end offset, and bad input (records
// size -1 and -2, 1000001 aborted transactions, a byte after the last tag,
// an unknown topic id (asked of Metadata), a partition not asked for, a
// short response).
#include <string>

#include <gtest/gtest.h>

#include "broker/ravlin_buf.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_uuid.h"
#include "mock_test_util.h"
#include "ravlin_test_util.h"
#include "topic/ravlin_topic.h"

using namespace ravlin_mock_test;
using ravlin_test::LogCapture;
using ravlin_test::TestBroker;
using ravlin_test::TestHandle;
using ravlin_test::TestTopic;

namespace {

struct Fixture {
  TestHandle h;
  TestTopic t;
  TestBroker b;
  ravlin_toppar_t *rktp;
  explicit Fixture(const char *isolation = "read_committed")
      : h({{"isolation.level", isolation}}), t(&h.rk, "t"), b(&h.rk) {
    h.rk.type = RAVLIN_CONSUMER;
    {
      std::unique_lock lk(t.rkt->rkt_lock);
      ravlin_topic_partition_cnt_update(t.rkt, 1);
    }
    rktp = t.rkt->rkt_p[0];
    rktp->rktp_broker = ravlin_broker_keep(b.rkb);
    rktp->rktp_offsets.fetch_pos = ravlin_fetch_pos_make(5, -1, false);
  }
  ~Fixture() {
    ravlin_broker_destroy(rktp->rktp_broker);
    rktp->rktp_broker = nullptr;
    ravlin_q_purge(rktp->rktp_fetchq);
    ravlin_q_purge(rktp->rktp_ops);
  }
  /* Parses body as a response to a request of version v for partition 0 (or none). */
  ravlin_resp_err_t Parse(int16_t v, const std::string &body, bool ask = true) {
    ravlin_buf_t *request = ravlin_buf_new(1, 16);
    request->reqhdr.ApiVersion = v;
    request->toppar_versions = kes_list_new(1, ravlin_toppar_ver_destroy);
    if (ask) {
      auto *tver = static_cast<ravlin_toppar_ver_t *>(std::malloc(sizeof(ravlin_toppar_ver_t)));
      tver->rktp = ravlin_toppar_keep(rktp);
      tver->version = rktp->rktp_fetch_version;
      kes_list_add(request->toppar_versions, tver);
    }
    void *mem = std::malloc(body.size() + 1);
    std::memcpy(mem, body.data(), body.size());
    ravlin_buf_t *reply = ravlin_buf_new_shadow(mem, body.size(), std::free);
    reply->rkb = ravlin_broker_keep(b.rkb);
    reply->reqhdr.ApiVersion = v;
    if (v >= 12) reply->flags |= RAVLIN_OP_F_FLEXVER;
    ravlin_resp_err_t err = ravlin_fetch_reply_handle(b.rkb, reply, request);
    ravlin_buf_destroy(reply);
    ravlin_buf_destroy(request);
    return err;
  }
};

/* A response of version v with one topic (name, or the id 0..01 above 12)
 * and one partition; the partition's fields are given. */
std::string Response(int16_t v, int64_t hwm, int64_t lso, int32_t aborted_cnt, int32_t records, const std::string &tail = "",
                     int16_t part_err = 0) {
  Req r(v >= 12);
  r.i32(0);                       /* ThrottleTimeMs */
  if (v >= 7) r.i16(0).i32(0);    /* ErrorCode, SessionId */
  r.cnt(1);
  if (v > 12)
    r.i64(0).i64(1);
  else
    r.str("t");
  r.cnt(1).i32(0).i16(part_err).i64(hwm);
  if (v >= 4) {
    r.i64(lso);
    if (v >= 5) r.i64(0);
    r.cnt(aborted_cnt);
  }
  if (v >= 11) r.i32(-1);
  if (v >= 12)
    r.uv(static_cast<uint64_t>(records + 1));
  else
    r.i32(records);
  r.tags(); /* partition */
  r.tags(); /* topic */
  r.tags(); /* response */
  return r.s() + tail;
}

TEST(FetchResponse, WatermarksAndEndOfPartition) {
  for (int16_t v : {4, 11, 12}) {
    Fixture f;
    EXPECT_EQ(f.Parse(v, Response(v, 5, 3, 0, 0)), RAVLIN_RESP_ERR_NO_ERROR) << v;
    EXPECT_EQ(f.rktp->rktp_hi_offset, 5);
    EXPECT_EQ(f.rktp->rktp_ls_offset, 3) << "read_committed ends at the last stable offset";
    EXPECT_EQ(f.rktp->rktp_offsets.eof_offset, RAVLIN_OFFSET_INVALID);
    // The last stable offset reaches the position: end of partition, once.
    EXPECT_EQ(f.Parse(v, Response(v, 5, 5, 0, 0)), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(f.rktp->rktp_offsets.eof_offset, 5);
    // An old broker's LastStableOffset -1: the high watermark is the end.
    EXPECT_EQ(f.Parse(v, Response(v, 7, -1, -1, 0)), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(f.rktp->rktp_ls_offset, 7);
  }
}

TEST(FetchResponse, BadInputFailsTheParse) {
  struct Case {
    const char *what;
    int16_t v;
    std::string body;
    ravlin_resp_err_t err;
  } cases[] = {
      {"records size -1", 11, Response(11, 5, 5, 0, -1), RAVLIN_RESP_ERR__BAD_MSG},
      {"records size -2", 11, Response(11, 5, 5, 0, -2), RAVLIN_RESP_ERR__BAD_MSG},
      {"records size past the end", 11, Response(11, 5, 5, 0, 1000), RAVLIN_RESP_ERR__BAD_MSG},
      {"1000001 aborted transactions", 11, Response(11, 5, 5, 1000001, 0), RAVLIN_RESP_ERR__BAD_MSG},
      {"more aborted transactions than bytes", 11, Response(11, 5, 5, 1000, 0), RAVLIN_RESP_ERR__BAD_MSG},
      {"aborted count -2", 11, Response(11, 5, 5, -2, 0), RAVLIN_RESP_ERR__BAD_MSG},
      {"a byte after the last tag", 12, Response(12, 5, 5, 0, 0, std::string(1, '\0')), RAVLIN_RESP_ERR__BAD_MSG},
      {"a byte after the last partition", 11, Response(11, 5, 5, 0, 0, std::string(1, 'x')), RAVLIN_RESP_ERR__BAD_MSG},
      {"short", 11, Response(11, 5, 5, 0, 0).substr(0, 20), RAVLIN_RESP_ERR__UNDERFLOW},
  };
  for (const auto &k : cases) {
    Fixture f;
    ravlin_resp_err_t err = f.Parse(k.v, k.body);
    EXPECT_NE(err, RAVLIN_RESP_ERR_NO_ERROR) << k.what;
    if (k.err == RAVLIN_RESP_ERR__UNDERFLOW) { EXPECT_EQ(err, k.err) << k.what; }
  }
}

TEST(FetchResponse, SkipsWhatItCannotUse) {
  {
    // Topic id 0..01 names no local topic: skipped, no error, nothing
    // touched; logged, and the broker is asked for metadata.
    Fixture f;
    LogCapture::Get().Clear();
    EXPECT_EQ(f.Parse(13, Response(13, 9, 9, 0, 0)), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(f.rktp->rktp_hi_offset, RAVLIN_OFFSET_INVALID);
    EXPECT_TRUE(LogCapture::Get().Has("Fetch response names unknown topic id AAAAAAAAAAAAAAAAAAAAAQ"))
        << LogCapture::Get().Dump();
    ASSERT_EQ(ravlin_bufq_cnt(&f.b.rkb->outbufs), 1);
    EXPECT_EQ(f.b.rkb->outbufs.first->reqhdr.ApiKey, RAVLINP_Metadata);
  }
  {
    // A known topic id is no reason to ask for metadata.
    Fixture f;
    uint8_t id[16] = {};
    id[15] = 1;
    f.t.rkt->rkt_topic_id = ravlin_Uuid_from_bytes(id);
    EXPECT_EQ(f.Parse(13, Response(13, 9, 9, 0, 0)), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(f.rktp->rktp_hi_offset, 9);
    EXPECT_EQ(ravlin_bufq_cnt(&f.b.rkb->outbufs), 0);
  }
  {
    // A partition the request did not ask for carries nothing we use.
    Fixture f;
    EXPECT_EQ(f.Parse(11, Response(11, 9, 9, 0, 0, "", 0), false), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(f.rktp->rktp_offsets.eof_offset, RAVLIN_OFFSET_INVALID);
    EXPECT_EQ(ravlin_q_len(f.rktp->rktp_fetchq), 0);
  }
  {
    // read_uncommitted skips aborted transactions (logged) and goes on.
    Fixture f("read_uncommitted");
    Req r(false);
    r.i32(0).i16(0).i32(0).cnt(1).str("t").cnt(1).i32(0).i16(0).i64(9).i64(9).i64(0).cnt(1).i64(77).i64(3).i32(-1).i32(0);
    EXPECT_EQ(f.Parse(11, r.s()), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(f.rktp->rktp_hi_offset, 9);
    EXPECT_EQ(f.rktp->rktp_ls_offset, 9);
  }
}

TEST(FetchResponse, PartitionErrorBecomesAConsumerError) {
  Fixture f;
  const int64_t before = ravlin_clock();
  EXPECT_EQ(f.Parse(11, Response(11, 9, 9, 0, 0, "", RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED)),
            RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(f.Parse(11, Response(11, 9, 9, 0, 0, "", RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED)),
            RAVLIN_RESP_ERR_NO_ERROR);
  int errs = 0;
  while (ravlin_op_t *rko = ravlin_q_pop(f.rktp->rktp_fetchq, 0, 0)) {
    if (rko->type == RAVLIN_OP_CONSUMER_ERR) {
      EXPECT_EQ(rko->err, RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
      errs++;
    }
    ravlin_op_destroy(rko);
  }
  EXPECT_EQ(errs, 1) << "a repeated authorization failure is reported once";
  EXPECT_GE(f.rktp->rktp_ts_fetch_backoff, before + 5000 * 1000)
      << "ten times fetch.error.backoff.ms";
}

}  // namespace

namespace {

TEST(PartitionOps, DroppedOpsStillAnswerTheirWaiters) {
  Fixture f;
  for (ravlin_resp_err_t want : {RAVLIN_RESP_ERR__OUTDATED, RAVLIN_RESP_ERR__DESTROY}) {
    ravlin_q_t *q = ravlin_q_new(&f.h.rk);
    ravlin_q_t *waiter = ravlin_q_new(&f.h.rk);
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_PAUSE);
    rko->rktp = ravlin_toppar_keep(f.rktp);
    rko->version = f.rktp->rktp_version.load();
    rko->replyq = {ravlin_q_keep(waiter), 0};
    ravlin_q_enq(q, rko);
    if (want == RAVLIN_RESP_ERR__OUTDATED) {
      f.rktp->rktp_version++; /* a newer op was built: this one is outdated when popped */
      EXPECT_EQ(ravlin_q_pop(q, 0, 0), nullptr);
    } else {
      ravlin_q_purge(q); /* a terminating handle drops its queues */
    }
    EXPECT_EQ(ravlin_q_wait_result(waiter, 1000), want);
    ravlin_q_destroy_owner(q);
    ravlin_q_destroy_owner(waiter);
  }
}

}  // namespace

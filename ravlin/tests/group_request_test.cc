// The consumer group's requests on the wire: OffsetCommit, OffsetDelete,
// JoinGroup, SyncGroup, Heartbeat, LeaveGroup, ConsumerGroupHeartbeat,
// ListGroups and DescribeGroups bodies per version against Kafka's own
// schemas (the KafkaSchema oracle; golden bytes for OffsetCommit 0-1 and
// JoinGroup 0-1, which Kafka 4 no longer holds), their response readers, the
// consumer protocol's member records and the "CGMDv2:" metadata bytes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgrp/ravlin_cgrp_metadata.h"
#include "assignor/ravlin_assignor.h"
#include "core/ravlin_error.h"
#include "kes/kesbase64.h"
#include "proto/ravlin_group_request.h"
#include "ravlin_proto_test_util.h"

using namespace ravlin_test;

namespace {

// Base64 text of raw bytes, needed because Kafka's JSON form carries binary fields that way. The
// input struct takes a non-const pointer, hence the const_cast. The encoder's result is a heap
// string that is copied and then freed here; a null result becomes the empty string.
std::string B64(const std::string &s) {
  kes_chariov_t in{const_cast<char *>(s.data()), s.size()};
  char *e = kes_base64_encode_str(&in);
  std::string r = e ? e : "";
  std::free(e);
  return r;
}

/* A protocol string owned by the test. */
struct KStr {
  // Owned by this struct and freed in its destructor, so a KStr must not be copied: both copies
  // would destroy the same k. Tests read k directly where the argument is either this string or
  // nullptr.
  ravlin_proto_str_t *k;
  // With -1 the length is taken from the text itself: "grp" goes out with length 3 and "" with
  // length 0, which is an empty string and not a null one.
  explicit KStr(const char *s) : k(ravlin_proto_str_new(s, -1)) {}
  ~KStr() { ravlin_proto_str_destroy(k); }
  // Lets a KStr stand directly as a request argument. The pointer stays owned by the KStr and is
  // good only while that object lives.
  operator const ravlin_proto_str_t *() const { return k; }
};

// Decimal text of a number for building the oracle's commands; int64_t takes versions, partitions
// and offsets alike.
std::string I(int64_t v) { return std::to_string(v); }

}  // namespace

/* Versions 2 to 9 as Kafka writes them; 0 and 1 as golden bytes. The entry
 * without an offset is left out; the list is sorted by topic. */
TEST(OffsetCommit, RequestBodiesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  // cmds and ours grow together, so ours[i] is the body for cmds[i]. Versions 0 and 1 leave the
  // loop early with continue and add to neither, which makes index 0 version 2.
  std::vector<std::string> cmds, ours;
  std::vector<int16_t> vers;
  for (int16_t v = 0; v <= 9; v++) {
    // A new handle and broker for each version, so that no queued request or version range is left
    // over from the round before.
    TestHandle th;
    TestBroker tb(&th.rk);
    // The entry is API key, lowest and highest version. With 0 to v on offer the request is
    // written at v, which is how the loop steps through the formats.
    SetVersions(tb.rkb, {{RAVLINP_OffsetCommit, 0, v}});
    // Deliberately out of order: until the request call, index 0 is t2 [0], index 1 is t1 [1] and
    // index 2 is t1 [2]. The offsets below must be set before the call, because the call sorts
    // this same list.
    ravlin_topic_partition_list_t *offs = List({{"t2", 0}, {"t1", 1}, {"t1", 2}});
    offs->elems[0].offset = 7;
    offs->elems[1].offset = 100;
    // Epoch 3 shows up in the body from version 6 on. The t2 entry gets no epoch, and there the
    // expected value is -1.
    ravlin_topic_partition_set_leader_epoch(&offs->elems[1], 3);
    offs->elems[2].offset = RAVLIN_OFFSET_INVALID;
    ravlin_consumer_group_metadata_t *md = ravlin_consumer_group_metadata_new_with_genid("g", 5, "m-1", "inst");
    // 1 says that a request was queued; a list without any valid offset gives 0, as the next test
    // shows.
    EXPECT_EQ(ravlin_OffsetCommitRequest(tb.rkb, md, offs, ravlin_replyq_t{}, NoReply, nullptr, "manual"), 1);
    EXPECT_STREQ(offs->elems[0].topic, "t1") << "sorted in place";
    ravlin_consumer_group_metadata_destroy(md);
    ravlin_topic_partition_list_destroy(offs);
    std::string body = TakeBody(tb.rkb);
    if (v <= 1) {
      Bytes b;
      b.i16(1).raw("g");
      // Version 1 adds the generation and member id after the group, and a timestamp of -1 after
      // each offset. The instance id "inst" has no place in either version, so it must not appear.
      // t1 comes first with one partition, since t1 [2] has no offset: topic count 2, "t1", one
      // partition, partition 1, offset 100, empty metadata.
      if (v == 1) b.i32(5).i16(3).raw("m-1");
      b.i32(2).i16(2).raw("t1").i32(1).i32(1).i64(100);
      if (v == 1) b.i64(-1);
      b.i16(0).i16(2).raw("t2").i32(1).i32(0).i64(7);
      if (v == 1) b.i64(-1);
      b.i16(0);
      EXPECT_EQ(body, Hex(b.s)) << "v" << v;
      continue;
    }
    // The JSON for one partition at the current v. The leader epoch is a field from version 6 on,
    // and leaving it out below that keeps the oracle's input within the schema of that version.
    auto part = [&](int p, int64_t off, int epoch) {
      return "{\"partitionIndex\":" + I(p) + ",\"committedOffset\":" + I(off) +
             (v >= 6 ? ",\"committedLeaderEpoch\":" + I(epoch) : std::string()) + ",\"committedMetadata\":\"\"}";
    };
    // 8 is the OffsetCommit API key. Two fields depend on the version: groupInstanceId exists from
    // 7, retentionTimeMs up to 4 and is written as -1. At versions 5 and 6 neither is present.
    cmds.push_back("json2req 8 " + I(v) + " {\"groupId\":\"g\",\"generationIdOrMemberEpoch\":5,\"memberId\":\"m-1\"" +
                   (v >= 7 ? ",\"groupInstanceId\":\"inst\"" : "") + (v <= 4 ? ",\"retentionTimeMs\":-1" : "") +
                   ",\"topics\":[{\"name\":\"t1\",\"partitions\":[" + part(1, 100, 3) +
                   "]},{\"name\":\"t2\",\"partitions\":[" + part(0, 7, -1) + "]}]}");
    ours.push_back(body);
    vers.push_back(v);
  }
  // The oracle is asked once with the whole batch, and its answers come back in the order of cmds.
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
}

// With no valid offset in the list the call returns 0 and queues nothing, so a caller must not
// wait for a reply to a commit that returned 0.
TEST(OffsetCommit, NothingToCommitSendsNothing) {
  TestHandle th;
  TestBroker tb(&th.rk);
  SetVersions(tb.rkb, {{RAVLINP_OffsetCommit, 0, 9}});
  ravlin_topic_partition_list_t *offs = List({{"t", 0}, {"t", 1}});
  offs->elems[0].offset = offs->elems[1].offset = RAVLIN_OFFSET_INVALID;
  ravlin_consumer_group_metadata_t *md = ravlin_consumer_group_metadata_new("g");
  ravlin_q_t *q = ravlin_q_new(&th.rk);
  // ravlin_q_keep takes a further reference for the reply queue to carry, while the test itself
  // gives up just the owner's reference at the end.
  EXPECT_EQ(ravlin_OffsetCommitRequest(tb.rkb, md, offs, ravlin_replyq_t{ravlin_q_keep(q), 0}, NoReply, nullptr, "x"),
            0);
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
  ravlin_q_destroy_owner(q);
  ravlin_consumer_group_metadata_destroy(md);
  ravlin_topic_partition_list_destroy(offs);
}

/* Per-partition results land in the committed list; a partial failure is
 * returned as it is, with no coordinator action and no retry. */
TEST(OffsetCommit, ResponsesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  // Eight commands, index 0 to 7 for versions 2 to 9, where partition 0 succeeds and partition 1
  // fails with 16, the code for NOT_COORDINATOR. The command added after the loop has index 8 and
  // fails both partitions with 22, ILLEGAL_GENERATION.
  for (int v = 2; v <= 9; v++)
    cmds.push_back("json2resp 8 " + I(v) + " {\"throttleTimeMs\":0,\"topics\":[{\"name\":\"t\",\"partitions\":[" +
                   "{\"partitionIndex\":0,\"errorCode\":0},{\"partitionIndex\":1,\"errorCode\":16}]}]}");
  cmds.push_back("json2resp 8 9 {\"throttleTimeMs\":0,\"topics\":[{\"name\":\"t\",\"partitions\":[" +
                 std::string("{\"partitionIndex\":0,\"errorCode\":22},{\"partitionIndex\":1,\"errorCode\":22}]}]}"));
  auto bodies = KafkaSchema(cp, cmds);
  TestHandle th;
  TestBroker tb(&th.rk);
  for (size_t i = 0; i < cmds.size(); i++) {
    SCOPED_TRACE(cmds[i]);
    // Index to version: 0 gives 2, 7 gives 9, and the extra command at index 8 is version 9 again.
    int16_t v = static_cast<int16_t>(i < 8 ? i + 2 : 9);
    std::string body = Unhex(bodies[i]);
    ravlin_topic_partition_list_t *offs = List({{"t", 0}, {"t", 1}});
    // The fourth argument says whether the version uses the flexible encoding with tagged fields,
    // which OffsetCommit does from version 8. It has to agree with the bytes, or the reader would
    // start in the wrong place.
    Reply r(tb.rkb, RAVLINP_OffsetCommit, v, v >= 8, body);
    // No request is passed, since these replies lead to no retry. The last argument, false, means
    // the group is not to be ignored when the errors are acted on.
    ravlin_resp_err_t err = ravlin_handle_OffsetCommit(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, nullptr,
                                                       offs, false);
    if (i < 8) {
      // One failed partition among successful ones is enough to make its error the return value.
      // The list tells the caller which partition it was.
      EXPECT_EQ(err, RAVLIN_RESP_ERR_NOT_COORDINATOR);
      EXPECT_EQ(offs->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
      EXPECT_EQ(offs->elems[1].err, RAVLIN_RESP_ERR_NOT_COORDINATOR);
    } else {
      /* every partition failed, Permanent: returned, nothing retried */
      EXPECT_EQ(err, RAVLIN_RESP_ERR_ILLEGAL_GENERATION);
    }
    ravlin_topic_partition_list_destroy(offs);
    /* one byte short: the parse error, never a read past the end */
    ravlin_topic_partition_list_t *offs2 = List({{"t", 0}});
    // Three bytes come off the end. In versions 2 to 7 they are the last error code and one byte
    // of the partition index; in 8 and 9 they are the three empty tag sections that close the
    // partition, the topic and the reply. The result is checked as negative because the client's
    // own error codes lie below zero and the broker's above.
    Reply cut(tb.rkb, RAVLINP_OffsetCommit, v, v >= 8, body.substr(0, body.size() - 3));
    EXPECT_LT(ravlin_handle_OffsetCommit(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, cut.rkbuf, nullptr, offs2, true),
              0);
    ravlin_topic_partition_list_destroy(offs2);
  }
}

/* What a failed commit does: retried only when every partition failed with
 * a retriable error or the exchange failed; one Permanent partition error
 * stops the retry; FENCED_INSTANCE_ID on every partition is fatal unless the
 * group is left alone. */
TEST(OffsetCommit, HandlerActions) {
  // exchange is the outcome of sending the request; p0 and p1 are the partition errors in the
  // reply, and are not used when the exchange failed. want is the handler's return value. In these
  // rows _IN_PROGRESS goes together with retried: the commit is not finished, and its answer comes
  // from the second attempt. The two FENCED_INSTANCE_ID rows differ in ignore_cgrp alone, which
  // decides whether the handle becomes fatal.
  struct Case {
    ravlin_resp_err_t exchange, p0, p1;
    bool ignore_cgrp;
    ravlin_resp_err_t want;
    bool retried, fatal;
  } cases[] = {
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_NOT_COORDINATOR, RAVLIN_RESP_ERR_NOT_COORDINATOR, false,
       RAVLIN_RESP_ERR__IN_PROGRESS, true, false},
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_NOT_COORDINATOR, false,
       RAVLIN_RESP_ERR_NOT_COORDINATOR, false, false},
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_REQUEST_TIMED_OUT, RAVLIN_RESP_ERR_REQUEST_TIMED_OUT, false,
       RAVLIN_RESP_ERR__IN_PROGRESS, true, false},
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_ILLEGAL_GENERATION, RAVLIN_RESP_ERR_ILLEGAL_GENERATION, false,
       RAVLIN_RESP_ERR_ILLEGAL_GENERATION, false, false},
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_NOT_COORDINATOR, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID, false,
       RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID, false, false},
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, true,
       RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, false, false},
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, false,
       RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, false, true},
      {RAVLIN_RESP_ERR__TRANSPORT, {}, {}, false, RAVLIN_RESP_ERR__IN_PROGRESS, true, false},
      {RAVLIN_RESP_ERR__TIMED_OUT, {}, {}, false, RAVLIN_RESP_ERR__IN_PROGRESS, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(ravlin_err2name(c.exchange)) + " " + ravlin_err2name(c.p0) + " " +
                 ravlin_err2name(c.p1));
    // A handle for each case: a fatal error is kept on the handle, so one shared between rows
    // would carry it into the next.
    TestHandle th;
    TestBroker tb(&th.rk);
    // Version 2 at most, to match the hand-built reply below.
    SetVersions(tb.rkb, {{RAVLINP_OffsetCommit, 0, 2}});
    ravlin_topic_partition_list_t *offs = List({{"t", 0}, {"t", 1}});
    // The offsets have to be valid, otherwise no request would be queued and there would be
    // nothing to retry.
    offs->elems[0].offset = offs->elems[1].offset = 5;
    ravlin_consumer_group_metadata_t *md = ravlin_consumer_group_metadata_new("g");
    ASSERT_EQ(ravlin_OffsetCommitRequest(tb.rkb, md, offs, ravlin_replyq_t{}, NoReply, nullptr, "manual"), 1);
    ravlin_consumer_group_metadata_destroy(md);
    // Taken off the queue as if it had been sent. The count after the handler then shows a retry
    // and not the original request.
    ravlin_buf_t *req = tb.rkb->outbufs.first;
    ravlin_bufq_deq(&tb.rkb->outbufs, req);
    // One topic "t" with two partitions, each an index and an error code. Version 3 would put a
    // throttle time in front, so the layout is tied to the version set above.
    std::string body = Bytes().i32(1).i16(1).raw("t").i32(2).i32(0).i16(c.p0).i32(1).i16(c.p1).s; /* v2: no throttle */
    Reply r(tb.rkb, RAVLINP_OffsetCommit, 2, false, body);
    // A failed exchange has no reply, so the handler gets a null buffer and must decide from the
    // exchange error alone.
    ravlin_resp_err_t err = ravlin_handle_OffsetCommit(&th.rk, tb.rkb, c.exchange, c.exchange ? nullptr : r.rkbuf,
                                                       req, offs, c.ignore_cgrp);
    EXPECT_EQ(err, c.want);
    // A retried request may wait in either queue, so the two counts are added: 1 means retried
    // once, 0 means dropped.
    EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->retrybufs) + ravlin_bufq_cnt(&tb.rkb->outbufs), c.retried ? 1 : 0);
    EXPECT_EQ(th.rk.fatal.err.load() != 0, c.fatal);
    // Without a reply there are no partition results to compare.
    if (!c.exchange) {
      EXPECT_EQ(offs->elems[0].err, c.p0);
      EXPECT_EQ(offs->elems[1].err, c.p1);
    }
    // Done for the retried cases as well: this gives up the test's own hold on the request, and
    // the retry queue has to have another.
    ravlin_buf_destroy(req);
    ravlin_topic_partition_list_destroy(offs);
  }
}

// The same call twice, first on a broker that has announced no versions, then on one that offers
// OffsetDelete version 0. The first must give the error code and the text and leave the queue
// empty; the second must match Kafka's bytes.
TEST(OffsetDelete, RequestAndMissingApi) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  TestHandle th;
  TestBroker tb(&th.rk);
  ravlin_topic_partition_list_t *parts = List({{"t", 0}, {"t", 3}});
  char errstr[512] = "";
  EXPECT_EQ(ravlin_OffsetDeleteRequest(tb.rkb, "g", parts, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_STREQ(errstr, "OffsetDelete API (KIP-496) not supported by broker, requires broker version >= 2.4.0");
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
  SetVersions(tb.rkb, {{RAVLINP_OffsetDelete, 0, 0}});
  EXPECT_EQ(ravlin_OffsetDeleteRequest(tb.rkb, "g", parts, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr),
            RAVLIN_RESP_ERR_NO_ERROR);
  // The list can go before the body is taken: the request was written in full during the call.
  ravlin_topic_partition_list_destroy(parts);
  auto want = KafkaSchema(cp, {"json2req 47 0 {\"groupId\":\"g\",\"topics\":[{\"name\":\"t\",\"partitions\":["
                               "{\"partitionIndex\":0},{\"partitionIndex\":3}]}]}"});
  EXPECT_EQ(TakeBody(tb.rkb), want[0]);
}

/* JoinGroup 2 to 5 against Kafka, 0 and 1 as golden bytes; two protocols
 * in order, null metadata from an assignor that gave none. */
TEST(JoinGroup, RequestBodiesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  KStr group("grp"), member(""), type("consumer"), range("range"), rr("roundrobin");
  // What this metadata says does not matter here. It has to be real bytes that the request carries
  // unchanged, and it is copied to a std::string so that the original can be freed at once.
  ravlin_proto_bytes_t *mdb = ravlin_consumer_protocol_member_metadata_new(nullptr, nullptr, 0, nullptr, -1, nullptr);
  std::string md(static_cast<const char *>(mdb->data), static_cast<size_t>(mdb->len));
  ravlin_proto_bytes_destroy(mdb);
  std::vector<std::string> cmds, ours;
  for (int16_t v = 0; v <= 5; v++) {
    // Each version is run with and without an instance id. Below version 5 the format has no field
    // for it, so the expected body is the same in both rounds and an id that slipped through would
    // show.
    for (bool with_instance : {false, true}) {
      // The two time-outs differ, so the test would notice if they were swapped: 10000 is the
      // session time-out, present in every version, and 20000 the rebalance time-out, present from
      // version 1.
      TestHandle th({{"session.timeout.ms", "10000"}, {"max.poll.interval.ms", "20000"}});
      TestBroker tb(&th.rk);
      SetVersions(tb.rkb, {{RAVLINP_JoinGroup, 0, v}});
      KStr inst("i-1");
      // A null pointer with length -1 is null metadata, which is not the same on the wire as zero
      // bytes. The second entry stays last because the comparison below rewrites the end of the
      // body.
      ravlin_group_protocol_t protos[] = {{range, md.data(), static_cast<int32_t>(md.size())}, {rr, nullptr, -1}};
      ravlin_JoinGroup_params_t params{protos, 2};
      ravlin_JoinGroupRequest(tb.rkb, group, member, with_instance ? inst.k : nullptr, type, &params,
                              ravlin_replyq_t{}, NoReply, nullptr);
      std::string body = TakeBody(tb.rkb);
      if (v <= 1) {
        Bytes b;
        b.i16(3).raw("grp").i32(10000);
        if (v == 1) b.i32(20000);
        b.i16(0).i16(8).raw("consumer").i32(2).i16(5).raw("range").i32(static_cast<int32_t>(md.size())).raw(md);
        b.i16(10).raw("roundrobin").i32(-1);
        EXPECT_EQ(body, Hex(b.s)) << "v" << v;
        continue;
      }
      /* Kafka's JSON has no null bytes: compare with the null written as empty. */
      cmds.push_back("json2req 11 " + I(v) +
                     " {\"groupId\":\"grp\",\"sessionTimeoutMs\":10000,\"rebalanceTimeoutMs\":20000,\"memberId\":\"\"" +
                     (v >= 5 ? std::string(",\"groupInstanceId\":") + (with_instance ? "\"i-1\"" : "null") : "") +
                     ",\"protocolType\":\"consumer\",\"protocols\":[{\"name\":\"range\",\"metadata\":\"" + B64(md) +
                     "\"},{\"name\":\"roundrobin\",\"metadata\":\"\"}]}");
      // These are hex texts of eight characters, ffffffff and 00000000. The metadata of the last
      // protocol ends the body, so its length is the last thing written and can be exchanged at
      // the tail. The ASSERT first proves that a null really was sent.
      std::string nulled = Hex(Bytes().i32(-1).s), empty = Hex(Bytes().i32(0).s);
      ASSERT_EQ(body.substr(body.size() - nulled.size()), nulled);
      ours.push_back(body.substr(0, body.size() - nulled.size()) + empty);
    }
  }
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
}

/* An old broker's notices: once per broker per 24 hours each. */
TEST(JoinGroup, OldBrokerNoticesOncePerBroker) {
  TestHandle th({{"group.instance.id", "s-1"}});
  // The callback is put straight into the handle's configuration. The capture is shared by the
  // whole process, so it is cleared before the first request.
  th.rk.conf.log.log_cb = LogCapture::Cb;
  LogCapture::Get().Clear();
  KStr group("grp"), member(""), type("consumer"), inst("s-1");
  // No protocols: the notices do not depend on them.
  ravlin_JoinGroup_params_t params{nullptr, 0};
  TestBroker b1(&th.rk), b2(&th.rk);
  // Three requests to two brokers. The second one to b1 must stay silent, so each notice is
  // expected twice: once for b1 and once for b2.
  for (TestBroker *tb : {&b1, &b1, &b2}) {
    // Version 0 has neither a rebalance time-out nor an instance id, which is what the two notices
    // are about.
    SetVersions(tb->rkb, {{RAVLINP_JoinGroup, 0, 0}});
    ravlin_JoinGroupRequest(tb->rkb, group, member, inst, type, &params, ravlin_replyq_t{}, NoReply, nullptr);
    ravlin_buf_t *req = tb->rkb->outbufs.first;
    // The notices do not stop the join: a request is queued in each round, and it carries the
    // blocking flag.
    ASSERT_NE(req, nullptr);
    EXPECT_TRUE(req->flags & RAVLIN_OP_F_BLOCKING);
    // Removed so that first is the new request in the next round.
    ravlin_bufq_deq(&tb->rkb->outbufs, req);
    ravlin_buf_destroy(req);
  }
  EXPECT_EQ(LogCapture::Get().Count("|MAXPOLL|"), 2) << LogCapture::Get().Dump();
  EXPECT_EQ(LogCapture::Get().Count("`max.poll.interval.ms` (300000) is effectively limited by `session.timeout.ms` (45000)"),
            2);
  EXPECT_EQ(LogCapture::Get().Count("|STATICMEMBER|"), 2);
  EXPECT_EQ(LogCapture::Get().Count("consumer configuration `group.instance.id` (s-1) will not take effect"), 2);
}

/* Responses 2 to 5 from Kafka; a member count that is negative, above
 * 100000 or beyond the bytes left is a malformed reply, never an allocation
 * of that size. */
TEST(JoinGroup, ResponsesAndMalformedMemberCounts) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  for (int v = 2; v <= 5; v++)
    cmds.push_back("json2resp 11 " + I(v) +
                   " {\"throttleTimeMs\":0,\"errorCode\":0,\"generationId\":4,\"protocolName\":\"range\","
                   "\"leader\":\"m-a\",\"memberId\":\"m-a\",\"members\":[{\"memberId\":\"m-a\"" +
                   (v >= 5 ? ",\"groupInstanceId\":\"s-a\"" : "") + ",\"metadata\":\"AAE=\"},{\"memberId\":\"m-b\"" +
                   (v >= 5 ? ",\"groupInstanceId\":null" : "") + ",\"metadata\":\"\"}]}");
  auto bodies = KafkaSchema(cp, cmds);
  TestHandle th;
  TestBroker tb(&th.rk);
  // The commands start at version 2, so version v is found at index v - 2.
  for (int16_t v = 2; v <= 5; v++) {
    SCOPED_TRACE(cmds[v - 2]);
    std::string body = Unhex(bodies[v - 2]);
    Reply r(tb.rkb, RAVLINP_JoinGroup, v, false, body);
    ravlin_JoinGroup_response_t resp;
    ASSERT_EQ(ravlin_JoinGroup_parse(r.rkbuf, v, &resp), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(resp.GenerationId, 4);
    EXPECT_EQ(std::string(resp.ProtocolName.str, resp.ProtocolName.len), "range");
    ASSERT_EQ(resp.Members.size(), 2u);
    EXPECT_EQ(std::string(resp.Members[0].MemberId.str, resp.Members[0].MemberId.len), "m-a");
    // Length -1 is a null string. Below version 5 the field is not on the wire and the reader must
    // report it as null; from 5 on it is "s-a", three characters.
    EXPECT_EQ(resp.Members[0].GroupInstanceId.len, v >= 5 ? 3 : -1);
    // "AAE=" is four base64 characters with one pad, so two bytes. The second member has metadata
    // that is empty but not null, hence 0 and not -1.
    EXPECT_EQ(resp.Members[0].Metadata.len, 2);
    EXPECT_EQ(resp.Members[1].Metadata.len, 0);
    // The missing byte belongs to the length of the last member's metadata, so the reader runs out
    // inside a field: an underflow, not a bad message.
    Reply cut(tb.rkb, RAVLINP_JoinGroup, v, false, body.substr(0, body.size() - 1));
    EXPECT_EQ(ravlin_JoinGroup_parse(cut.rkbuf, v, &resp), RAVLIN_RESP_ERR__UNDERFLOW);
  }
  // For 3 the count itself looks reasonable, but it does not fit: the one member that follows
  // takes 9 bytes, and a version 5 member needs at least 8, two for each of the strings and four
  // for the metadata length. The reader has to refuse the count as such, which is why _BAD_MSG is
  // expected and not an underflow.
  for (int32_t cnt : {-1, -5, 100001, 1000000, 3}) {
    SCOPED_TRACE(cnt);
    Bytes b;
    // Throttle time, error code, generation 1, protocol "range", leader "m", own id "m", then the
    // count under test.
    b.i32(0).i16(0).i32(1).i16(5).raw("range").i16(1).raw("m").i16(1).raw("m").i32(cnt);
    b.i16(1).raw("m").i16(-1).i32(0); /* one member only */
    Reply r(tb.rkb, RAVLINP_JoinGroup, 5, false, b.s);
    ravlin_JoinGroup_response_t resp;
    EXPECT_EQ(ravlin_JoinGroup_parse(r.rkbuf, 5, &resp), RAVLIN_RESP_ERR__BAD_MSG);
  }
}

// A member's state must be the same bytes whether written alone or inside the leader's request,
// and must read back to the same partitions and user data. The leader sends the assignments of all
// members; a follower sends an empty array.
TEST(SyncGroup, RequestBodiesAndMemberState) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  KStr group("grp"), me("m-a"), other("m-b"), inst("s-a");
  ravlin_topic_partition_list_t *a = List({{"t", 0}, {"t", 1}, {"u", 0}});
  ravlin_topic_partition_list_t *b = List({});
  // Serialises one member's assignment and returns a copy, so that the library's buffer can be
  // freed here. A null ud means no user data.
  auto state_of = [](const ravlin_topic_partition_list_t *l, const ravlin_proto_bytes_t *ud) {
    ravlin_proto_bytes_t *b = ravlin_consumer_protocol_member_assignment_new(l, ud);
    std::string out(static_cast<const char *>(b->data), static_cast<size_t>(b->len));
    ravlin_proto_bytes_destroy(b);
    return out;
  };
  std::string state_a = state_of(a, nullptr);
  Bytes want_a;
  // Three list entries become two topics, since neighbouring entries of one topic share a header:
  // version 0, two topics, "t" with partitions 0 and 1, "u" with partition 0. The closing -1 is
  // null user data.
  want_a.i16(0).i32(2).i16(1).raw("t").i32(2).i32(0).i32(1).i16(1).raw("u").i32(1).i32(0).i32(-1);
  EXPECT_EQ(Hex(state_a), Hex(want_a.s));
  ravlin_proto_bytes_t ud_b{2, "ud"};
  std::string state_b = state_of(b, &ud_b);
  std::vector<std::string> cmds, ours;
  for (int16_t v = 0; v <= 3; v++)
    for (bool leader : {false, true}) {
      TestHandle th;
      TestBroker tb(&th.rk);
      SetVersions(tb.rkb, {{RAVLINP_SyncGroup, 0, v}});
      // Both entries are filled in each round, but a follower passes a count of 0 and so none of
      // them may be written. -1 goes with null user data, and 2 is the length of "ud".
      ravlin_group_assignment_t as[] = {{me, a, nullptr, -1}, {other, b, "ud", 2}};
      ravlin_SyncGroupRequest(tb.rkb, group, 7, me, inst, as, leader ? 2 : 0, ravlin_replyq_t{}, NoReply, nullptr);
      ours.push_back(TakeBody(tb.rkb));
      cmds.push_back("json2req 14 " + I(v) + " {\"groupId\":\"grp\",\"generationId\":7,\"memberId\":\"m-a\"" +
                     (v >= 3 ? ",\"groupInstanceId\":\"s-a\"" : "") + ",\"assignments\":[" +
                     (leader ? "{\"memberId\":\"m-a\",\"assignment\":\"" + B64(state_a) +
                                   "\"},{\"memberId\":\"m-b\",\"assignment\":\"" + B64(state_b) + "\"}"
                             : std::string()) +
                     "]}");
    }
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];

  /* reading back */
  ravlin_topic_partition_list_t *got = nullptr;
  ravlin_proto_bytes_t *ud = nullptr;
  ASSERT_EQ(ravlin_consumer_protocol_member_assignment_read(nullptr, state_a.data(), state_a.size(), &got, &ud), 0);
  EXPECT_EQ(got->cnt, 3);
  // Null user data reads back as a null pointer, so the caller has nothing to free in this case.
  EXPECT_EQ(ud, nullptr);
  ravlin_topic_partition_list_destroy(got);
  ASSERT_EQ(ravlin_consumer_protocol_member_assignment_read(nullptr, state_b.data(), state_b.size(), &got, &ud), 0);
  EXPECT_EQ(got->cnt, 0);
  // User data that was sent comes back as an object of its own, which the caller must destroy
  // along with the list.
  ASSERT_NE(ud, nullptr);
  EXPECT_EQ(std::string(static_cast<const char *>(ud->data), static_cast<size_t>(ud->len)), "ud");
  ravlin_topic_partition_list_destroy(got);
  ravlin_proto_bytes_destroy(ud);
  // The last byte is part of the user data length, so the topics are still complete when the
  // reader fails. It must nevertheless hand out no list: got still holds the address of the list
  // freed above, and the check proves that the reader resets it.
  EXPECT_NE(ravlin_consumer_protocol_member_assignment_read(nullptr, state_a.data(), state_a.size() - 1, &got, &ud), 0);
  EXPECT_EQ(got, nullptr);
  ravlin_topic_partition_list_destroy(a);
  ravlin_topic_partition_list_destroy(b);
}

/* Heartbeat 0-3 and LeaveGroup 0-1 requests; SyncGroup, Heartbeat and
 * LeaveGroup responses of every version this client asks for. */
TEST(ClassicMembership, HeartbeatLeaveRequestsAndShortResponses) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  KStr group("grp"), me("m-a"), inst("s-a");
  std::vector<std::string> cmds, ours;
  for (int16_t v = 0; v <= 3; v++) {
    TestHandle th;
    TestBroker tb(&th.rk);
    // The instance id is given for every version but belongs to the format from version 3 on, as
    // the expected JSON shows.
    SetVersions(tb.rkb, {{RAVLINP_Heartbeat, 0, v}});
    ravlin_HeartbeatRequest(tb.rkb, group, 7, me, inst, ravlin_replyq_t{}, NoReply, nullptr);
    ours.push_back(TakeBody(tb.rkb));
    cmds.push_back("json2req 12 " + I(v) + " {\"groupId\":\"grp\",\"generationId\":7,\"memberId\":\"m-a\"" +
                   (v >= 3 ? ",\"groupInstanceId\":\"s-a\"" : "") + "}");
  }
  for (int16_t v = 0; v <= 1; v++) {
    TestHandle th;
    TestBroker tb(&th.rk);
    SetVersions(tb.rkb, {{RAVLINP_LeaveGroup, 0, v}});
    ravlin_LeaveGroupRequest(tb.rkb, "grp", "m-a", ravlin_replyq_t{}, NoReply, nullptr);
    // Read before TakeBody empties the queue. A leave is sent once and not repeated.
    EXPECT_EQ(tb.rkb->outbufs.first->max_retries, 0);
    ours.push_back(TakeBody(tb.rkb));
    cmds.push_back("json2req 13 " + I(v) + " {\"groupId\":\"grp\",\"memberId\":\"m-a\"}");
  }
  // The boundary in cmds: entries before it are requests, with a partner in ours; those after it
  // are responses to be parsed. Here it is 6, four heartbeats and two leaves.
  size_t nreq = cmds.size();
  for (int v = 0; v <= 3; v++)
    cmds.push_back("json2resp 14 " + I(v) + " {\"throttleTimeMs\":0,\"errorCode\":27,\"assignment\":\"AAAAAAAA/////w==\"}");
  // The three APIs use different error codes, 27, 22 and 25, so a reply read with the wrong parser
  // or a value left from the round before would be noticed.
  for (int v = 0; v <= 3; v++) cmds.push_back("json2resp 12 " + I(v) + " {\"throttleTimeMs\":0,\"errorCode\":22}");
  for (int v = 0; v <= 1; v++) cmds.push_back("json2resp 13 " + I(v) + " {\"throttleTimeMs\":0,\"errorCode\":25}");
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < nreq; i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  TestHandle th;
  TestBroker tb(&th.rk);
  for (size_t i = nreq; i < cmds.size(); i++) {
    SCOPED_TRACE(cmds[i]);
    size_t k = i - nreq;
    // Position to version: 0 to 3 are SyncGroup, 4 to 7 Heartbeat, 8 and 9 LeaveGroup, each
    // starting again at version 0. For example k = 5 is Heartbeat version 1. The order must follow
    // the three loops that filled cmds.
    int16_t v = static_cast<int16_t>(k < 4 ? k : k < 8 ? k - 4 : k - 8);
    std::string body = Unhex(want[i]);
    int16_t ec = 0;
    for (bool cut : {false, true}) {
      // The API key is 0 for all three, as the parser is chosen by k below and gets its version as
      // an argument.
      Reply r(tb.rkb, 0, v, false, cut ? body.substr(0, body.size() - 1) : body);
      ravlin_resp_err_t err;
      if (k < 4) {
        ravlin_proto_bytes_t as;
        err = ravlin_SyncGroup_parse(r.rkbuf, v, &ec, &as);
        if (!err) {
          // Sixteen base64 characters with two pads are ten bytes.
          EXPECT_EQ(as.len, 10);
        }
      } else if (k < 8) {
        err = ravlin_Heartbeat_parse(r.rkbuf, v, &ec);
      } else {
        err = ravlin_LeaveGroup_parse(r.rkbuf, v, &ec);
      }
      // The return value tells only whether the bytes could be read. The broker's own error is in
      // ec, so a reply that says 22 still parses without error.
      EXPECT_EQ(err, cut ? RAVLIN_RESP_ERR__UNDERFLOW : RAVLIN_RESP_ERR_NO_ERROR);
      if (!cut) {
        EXPECT_EQ(ec, k < 4 ? 27 : k < 8 ? 22 : 25);
      }
    }
  }
}

/* The subscription goes out last to first; the member id is the empty
 * string before the coordinator gave one; a leave carries nulls. */
TEST(ConsumerGroupHeartbeat, RequestBodiesAndResponses) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  KStr group("grp"), member("mem-1"), inst("s-a"), rack("r2"), assignor("uniform");
  ravlin_Uuid_t tid = ravlin_Uuid_make(0x0102030405060708LL, 0x1112131415161718LL);
  // The JSON names a topic by the base64 form of its id, so the text is made from the same value
  // that goes into the request.
  std::string tid64 = ravlin_Uuid_base64str(&tid);
  ravlin_topic_partition_list_t *subs = List({{"a", -1}, {"b", -1}, {"c", -1}});
  // Owned partitions are given by topic id, not by name. The two entries share one id and so
  // become one topic with partitions [0,2] in the body.
  ravlin_topic_partition_list_t *owned = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add_with_topic_id(owned, tid, 0);
  ravlin_topic_partition_list_add_with_topic_id(owned, tid, 2);
  std::vector<std::string> ours;
  // full chooses between a heartbeat that states the member's whole configuration and one where
  // those fields are null or -1.
  struct Case {
    const ravlin_proto_str_t *member;
    int32_t epoch;
    bool full;
  };
  // A first join without a member id at epoch 0, a heartbeat of a known member at epoch 5, a leave
  // with -1, and with -2 the leave of a static member, which is the one case that sends the
  // instance id.
  for (Case c : {Case{nullptr, 0, true}, Case{member, 5, true}, Case{member, -1, false}, Case{member, -2, false}}) {
    TestHandle th;
    TestBroker tb(&th.rk);
    SetVersions(tb.rkb, {{RAVLINP_ConsumerGroupHeartbeat, 0, 0}});
    // The 0 and the 45000 have no field in the body, so they do not appear in the expected JSON.
    ravlin_ConsumerGroupHeartbeatRequest(tb.rkb, group, c.member, c.epoch, c.epoch == -2 ? inst.k : nullptr,
                                         c.full ? rack.k : nullptr, c.full ? 30000 : -1, c.full ? subs : nullptr,
                                         c.full ? assignor.k : nullptr, c.full ? owned : nullptr, 0, 45000,
                                         ravlin_replyq_t{}, NoReply, nullptr);
    ours.push_back(TakeBody(tb.rkb));
  }
  std::string full = ",\"rackId\":\"r2\",\"rebalanceTimeoutMs\":30000,\"subscribedTopicNames\":[\"c\",\"b\",\"a\"],"
                     "\"serverAssignor\":\"uniform\",\"topicPartitions\":[{\"topicId\":\"" +
                     tid64 + "\",\"partitions\":[0,2]}]}";
  std::string leave = ",\"rackId\":null,\"rebalanceTimeoutMs\":-1,\"subscribedTopicNames\":null,"
                      "\"serverAssignor\":null,\"topicPartitions\":null}";
  // The first four entries follow the order of the cases above. The replies come after them at
  // index 4 and 5, so a new request case moves those two indices as well.
  std::vector<std::string> cmds = {
      "json2req 68 0 {\"groupId\":\"grp\",\"memberId\":\"\",\"memberEpoch\":0,\"instanceId\":null" + full,
      "json2req 68 0 {\"groupId\":\"grp\",\"memberId\":\"mem-1\",\"memberEpoch\":5,\"instanceId\":null" + full,
      "json2req 68 0 {\"groupId\":\"grp\",\"memberId\":\"mem-1\",\"memberEpoch\":-1,\"instanceId\":null" + leave,
      "json2req 68 0 {\"groupId\":\"grp\",\"memberId\":\"mem-1\",\"memberEpoch\":-2,\"instanceId\":\"s-a\"" + leave,
      "json2resp 68 0 {\"throttleTimeMs\":0,\"errorCode\":0,\"errorMessage\":null,\"memberId\":\"mem-1\","
      "\"memberEpoch\":6,\"heartbeatIntervalMs\":500,\"assignment\":{\"topicPartitions\":[{\"topicId\":\"" +
          tid64 + "\",\"partitions\":[1,0]}]}}",
      "json2resp 68 0 {\"throttleTimeMs\":0,\"errorCode\":110,\"errorMessage\":\"fenced\",\"memberId\":null,"
      "\"memberEpoch\":-1,\"heartbeatIntervalMs\":0,\"assignment\":null}",
  };
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  TestHandle th;
  TestBroker tb(&th.rk);
  {
    std::string body = Unhex(want[4]);
    // This API uses the flexible encoding from version 0, hence true.
    Reply r(tb.rkb, RAVLINP_ConsumerGroupHeartbeat, 0, true, body);
    ravlin_ConsumerGroupHeartbeat_response_t resp;
    ASSERT_EQ(ravlin_ConsumerGroupHeartbeat_parse(r.rkbuf, &resp), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(resp.MemberEpoch, 6);
    EXPECT_EQ(resp.HeartbeatIntervalMs, 500);
    ASSERT_NE(resp.Assignment, nullptr);
    // One topic with two partitions becomes two list entries, each with the topic id.
    ASSERT_EQ(resp.Assignment->cnt, 2);
    ravlin_Uuid_t got = ravlin_topic_partition_get_topic_id(&resp.Assignment->elems[0]);
    EXPECT_TRUE(ravlin_Uuid_eq(&got, &tid));
    // Every shorter prefix, from no bytes to all but the last, must be refused. This covers a cut
    // inside each field, where a single cut at the end would test just one.
    for (size_t n = 0; n < body.size(); n++) {
      Reply cut(tb.rkb, RAVLINP_ConsumerGroupHeartbeat, 0, true, body.substr(0, n));
      EXPECT_NE(ravlin_ConsumerGroupHeartbeat_parse(cut.rkbuf, &resp), RAVLIN_RESP_ERR_NO_ERROR) << n;
    }
  }
  {
    Reply r(tb.rkb, RAVLINP_ConsumerGroupHeartbeat, 0, true, Unhex(want[5]));
    ravlin_ConsumerGroupHeartbeat_response_t resp;
    // The broker's error does not make parsing fail: the caller has to look at ErrorCode. The null
    // member id has length -1, and the null assignment is a null pointer, not an empty list, which
    // would mean something else to a member.
    ASSERT_EQ(ravlin_ConsumerGroupHeartbeat_parse(r.rkbuf, &resp), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(resp.ErrorCode, 110);
    EXPECT_EQ(resp.MemberId.len, -1);
    EXPECT_EQ(resp.Assignment, nullptr);
  }
  ravlin_topic_partition_list_destroy(subs);
  ravlin_topic_partition_list_destroy(owned);
}

// The version sent is the lower of the caller's limit and the broker's highest, with -1 for no
// limit. Filters may be passed at any version: the states are written from version 4 and the types
// from 5, and below that they are left out without an error.
TEST(ListGroups, RequestsPerVersionAndResponses) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  const char *states[] = {"Stable", "Empty"};
  const char *types[] = {"consumer"};
  std::vector<std::string> cmds, ours;
  for (int16_t max : {0, 1, 2, 3, 4, 5, -1}) {
    TestHandle th;
    TestBroker tb(&th.rk);
    SetVersions(tb.rkb, {{RAVLINP_ListGroups, 0, 5}});
    ASSERT_EQ(ravlin_ListGroupsRequest(tb.rkb, max, states, 2, types, 1, ravlin_replyq_t{}, NoReply, nullptr), nullptr);
    // With the broker at 0 to 5, a limit of 3 gives version 3 and -1 gives 5.
    int v = max < 0 ? 5 : max;
    EXPECT_EQ(tb.rkb->outbufs.first->reqhdr.ApiVersion, v);
    ours.push_back(TakeBody(tb.rkb));
    cmds.push_back("json2req 16 " + I(v) + " {" + (v >= 4 ? "\"statesFilter\":[\"Stable\",\"Empty\"]" : "") +
                   (v >= 5 ? ",\"typesFilter\":[\"consumer\"]" : "") + "}");
  }
  {
    TestHandle th;
    TestBroker tb(&th.rk);
    // No versions were set for this broker, so it supports nothing. The call returns an error
    // object that the caller owns, where success is nullptr, and queues no request.
    ravlin_error_t *e = ravlin_ListGroupsRequest(tb.rkb, -1, nullptr, 0, nullptr, 0, ravlin_replyq_t{}, NoReply, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ravlin_error_code(e), RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
    EXPECT_STREQ(ravlin_error_string(e), "ListGroupsRequest not supported by broker");
    ravlin_error_destroy(e);
    EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
  }
  size_t nreq = cmds.size();
  for (int v = 0; v <= 5; v++)
    cmds.push_back("json2resp 16 " + I(v) +
                   " {\"throttleTimeMs\":0,\"errorCode\":0,\"groups\":[{\"groupId\":\"g1\",\"protocolType\":\"consumer\"" +
                   (v >= 4 ? ",\"groupState\":\"Stable\"" : "") + (v >= 5 ? ",\"groupType\":\"classic\"" : "") +
                   "},{\"groupId\":\"g2\",\"protocolType\":\"\"" + (v >= 4 ? ",\"groupState\":\"Empty\"" : "") +
                   (v >= 5 ? ",\"groupType\":\"consumer\"" : "") + "}]}");
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < nreq; i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  TestHandle th;
  TestBroker tb(&th.rk);
  for (int16_t v = 0; v <= 5; v++) {
    SCOPED_TRACE(v);
    // The seven requests come first, so the reply of version 0 is at index 7 and that of version 5
    // at index 12.
    std::string body = Unhex(want[nreq + v]);
    Reply r(tb.rkb, RAVLINP_ListGroups, v, v >= 3, body);
    ravlin_ListGroups_response_t resp;
    ASSERT_EQ(ravlin_ListGroups_parse(r.rkbuf, v, &resp), RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_EQ(resp.Groups.size(), 2u);
    EXPECT_EQ(std::string(resp.Groups[0].GroupId.str, resp.Groups[0].GroupId.len), "g1");
    // The state is on the wire from version 4: "Stable" has six characters, and below that the
    // reader must give a null string, length -1.
    EXPECT_EQ(resp.Groups[0].GroupState.len, v >= 4 ? 6 : -1);
    Reply cut(tb.rkb, RAVLINP_ListGroups, v, v >= 3, body.substr(0, body.size() - 1));
    EXPECT_NE(ravlin_ListGroups_parse(cut.rkbuf, v, &resp), RAVLIN_RESP_ERR_NO_ERROR);
  }
  /* a group count the bytes cannot hold */
  Reply huge(tb.rkb, RAVLINP_ListGroups, 0, false, Bytes().i16(0).i32(50000000).s);
  ravlin_ListGroups_response_t resp;
  // The body ends right after a count of 50000000, so not one group can follow. The count must be
  // refused before it is used to size anything.
  EXPECT_EQ(ravlin_ListGroups_parse(huge.rkbuf, 0, &resp), RAVLIN_RESP_ERR__BAD_MSG);
}

// Groups are written last to first, g3, g2, g1, as the expected JSON shows. The flag for
// authorized operations is passed at every version but is a field from version 3 on.
TEST(DescribeGroups, RequestsPerVersionAndResponses) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  // Writable arrays, because the call takes char ** and a string literal cannot be used for that.
  char g1[] = "g1", g2[] = "g2", g3[] = "g3";
  char *groups[] = {g1, g2, g3};
  std::vector<std::string> cmds, ours;
  for (int16_t v = 0; v <= 4; v++) {
    TestHandle th;
    TestBroker tb(&th.rk);
    SetVersions(tb.rkb, {{RAVLINP_DescribeGroups, 0, 4}});
    // Here the caller's limit does the stepping: the broker offers 0 to 4 throughout, and v picks
    // the version.
    ASSERT_EQ(ravlin_DescribeGroupsRequest(tb.rkb, v, groups, 3, true, ravlin_replyq_t{}, NoReply, nullptr), nullptr);
    ours.push_back(TakeBody(tb.rkb));
    cmds.push_back("json2req 15 " + I(v) + " {\"groups\":[\"g3\",\"g2\",\"g1\"]" +
                   (v >= 3 ? ",\"includeAuthorizedOperations\":true" : "") + "}");
  }
  size_t nreq = cmds.size();
  for (int v = 0; v <= 4; v++)
    cmds.push_back("json2resp 15 " + I(v) +
                   " {\"throttleTimeMs\":0,\"groups\":[{\"errorCode\":0,\"groupId\":\"g1\",\"groupState\":\"Stable\","
                   "\"protocolType\":\"consumer\",\"protocolData\":\"range\",\"members\":[{\"memberId\":\"m-a\"" +
                   (v >= 4 ? ",\"groupInstanceId\":\"s-a\"" : "") +
                   ",\"clientId\":\"a\",\"clientHost\":\"/127.0.0.1\",\"memberMetadata\":\"AAE=\","
                   "\"memberAssignment\":\"\"}]" +
                   (v >= 3 ? ",\"authorizedOperations\":8" : "") + "},{\"errorCode\":69,\"groupId\":\"g2\","
                   "\"groupState\":\"Dead\",\"protocolType\":\"\",\"protocolData\":\"\",\"members\":[]" +
                   (v >= 3 ? ",\"authorizedOperations\":0" : "") + "}]}");
  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < nreq; i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  TestHandle th;
  TestBroker tb(&th.rk);
  for (int16_t v = 0; v <= 4; v++) {
    SCOPED_TRACE(v);
    std::string body = Unhex(want[nreq + v]);
    // Not flexible at any version up to 4, so false holds for the whole loop.
    Reply r(tb.rkb, RAVLINP_DescribeGroups, v, false, body);
    std::vector<ravlin_DescribeGroups_group_t> gs;
    ASSERT_EQ(ravlin_DescribeGroups_parse(r.rkbuf, v, &gs), RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_EQ(gs.size(), 2u);
    ASSERT_EQ(gs[0].Members.size(), 1u);
    EXPECT_EQ(std::string(gs[0].Members[0].ClientId.str, gs[0].Members[0].ClientId.len), "a");
    EXPECT_EQ(gs[0].Members[0].GroupInstanceId.len, v >= 4 ? 3 : -1);
    // Below version 3 the reply has no such field. INT32_MIN says that the operations are not
    // known, which differs from 0, a group with none.
    EXPECT_EQ(gs[0].AuthorizedOperations, v >= 3 ? 8 : INT32_MIN);
    // An error belongs to one group and leaves the others usable: the reply as a whole still
    // parses and both groups are listed.
    EXPECT_EQ(gs[1].ErrorCode, 69);
    Reply cut(tb.rkb, RAVLINP_DescribeGroups, v, false, body.substr(0, body.size() - 1));
    EXPECT_EQ(ravlin_DescribeGroups_parse(cut.rkbuf, v, &gs), RAVLIN_RESP_ERR__UNDERFLOW);
  }
}

/* The generation is little-endian on every host; the reader checks sizes,
 * the magic and every text before it copies anything. */
TEST(ConsumerGroupMetadata, SerialisedBytes) {
  // Without an instance id the form is 16 bytes: the magic at 0 to 6, the generation at 7 to 10,
  // "g" and its NUL at 11 and 12, "m" and its NUL at 13 and 14, and at 15 the byte 1, which says
  // that there is no instance id. The malformed inputs below are cut at these positions.
  ravlin_consumer_group_metadata_t *m = ravlin_consumer_group_metadata_new_with_genid("g", 5, "m", nullptr);
  void *buf;
  size_t size;
  ASSERT_EQ(ravlin_consumer_group_metadata_write(m, &buf, &size), nullptr);
  std::string bytes(static_cast<char *>(buf), size);
  std::free(buf);
  // The length 9 is given because the text holds NUL bytes, and a plain C string would end at the
  // first of them.
  EXPECT_EQ(Hex(bytes), Hex(std::string("CGMDv2:") + std::string("\x05\x00\x00\x00g\0m\0\x01", 9)));
  ravlin_consumer_group_metadata_destroy(m);

  m = ravlin_consumer_group_metadata_new_with_genid("grp", 0x01020304, "mem", "inst");
  ASSERT_EQ(ravlin_consumer_group_metadata_write(m, &buf, &size), nullptr);
  std::string with_inst(static_cast<char *>(buf), size);
  std::free(buf);
  // The generation starts after the 7 bytes of magic. Its lowest byte, 04, comes first; a value
  // with four different bytes makes a wrong order visible, which 5 would show less clearly.
  EXPECT_EQ(with_inst.substr(7, 4), std::string("\x04\x03\x02\x01", 4));
  ravlin_consumer_group_metadata_t *back = nullptr;
  ASSERT_EQ(ravlin_consumer_group_metadata_read(&back, with_inst.data(), with_inst.size()), nullptr);
  EXPECT_STREQ(ravlin_consumer_group_metadata_group_id(back), "grp");
  EXPECT_EQ(ravlin_consumer_group_metadata_generation_id(back), 0x01020304);
  EXPECT_STREQ(ravlin_consumer_group_metadata_member_id(back), "mem");
  EXPECT_STREQ(ravlin_consumer_group_metadata_group_instance_id(back), "inst");
  // The copy, the object read back and the original are destroyed one by one, so each must own its
  // texts.
  ravlin_consumer_group_metadata_t *dup = ravlin_consumer_group_metadata_dup(back);
  EXPECT_STREQ(ravlin_consumer_group_metadata_group_instance_id(dup), "inst");
  ravlin_consumer_group_metadata_destroy(dup);
  ravlin_consumer_group_metadata_destroy(back);
  ravlin_consumer_group_metadata_destroy(m);

  // Each input breaks one rule. By position: 13 bytes end before the member id; byte 11 or 13
  // turned into a control character spoils the group or member id; a 0 at byte 15 announces an
  // instance id, which then holds a control character or lacks its NUL. "ggggg" keeps the total at
  // 16 bytes but has no NUL at all, so the reader must look for the end within the buffer. The
  // last row overwrites the final NUL.
  struct Case {
    std::string in;
    const char *text;
  } cases[] = {
      {bytes.substr(0, 13), "Input buffer is too short"},
      {bytes + "x", "Input buffer bad length"},
      {"CGMDv1:" + bytes.substr(7), "Input buffer is not a serialized consumer group metadata object"},
      {bytes.substr(0, 11) + "\x07" + bytes.substr(12), "Input buffer group id is not safe"},
      {bytes.substr(0, 13) + "\x01" + bytes.substr(14), "Input buffer member id is not safe"},
      {bytes.substr(0, 15) + std::string("\0i\x01", 3), "Input buffer group instance id is not safe"},
      {bytes.substr(0, 15) + std::string("\0ins", 4), "Input buffer bad length"},
      {bytes.substr(0, 11) + "ggggg", "Input buffer bad length"},
      {with_inst.substr(0, with_inst.size() - 1) + "x", "Input buffer bad length"},
  };
  for (const auto &c : cases) {
    ravlin_consumer_group_metadata_t *out = nullptr;
    // The size goes along with the data because the inputs contain NUL bytes.
    ravlin_error_t *e = ravlin_consumer_group_metadata_read(&out, c.in.data(), c.in.size());
    ASSERT_NE(e, nullptr) << Hex(c.in);
    EXPECT_EQ(ravlin_error_code(e), RAVLIN_RESP_ERR__BAD_MSG);
    EXPECT_STREQ(ravlin_error_string(e), c.text) << Hex(c.in);
    // A failed read must leave no object behind, so the caller has just the error to free.
    EXPECT_EQ(out, nullptr);
    ravlin_error_destroy(e);
  }
}

// Numbers outside the table, on either side, give a null name, so a caller must check before
// printing. Looking up a name ignores case, "stable" giving 3 and "CLASSIC" 2, and a state that is
// not in the table gives 0 and no error.
TEST(GroupListing, StateAndTypeNames) {
  EXPECT_STREQ(ravlin_consumer_group_state_name(3), "Stable");
  EXPECT_EQ(ravlin_consumer_group_state_name(6), nullptr);
  EXPECT_EQ(ravlin_consumer_group_state_name(-1), nullptr);
  EXPECT_EQ(ravlin_consumer_group_state_code("stable"), 3);
  EXPECT_EQ(ravlin_consumer_group_state_code("Rebalancing"), 0);
  EXPECT_EQ(ravlin_consumer_group_type_code("CLASSIC"), 2);
  EXPECT_STREQ(ravlin_consumer_group_type_name(1), "Consumer");
  EXPECT_EQ(ravlin_consumer_group_type_name(3), nullptr);
}

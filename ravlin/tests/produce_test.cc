// The producer's building blocks on the test thread: error actions, the
// topic-partition array codec, message queues and the batching wake-up rule,
// the produce calls' error codes, the idempotence state machine, the
// metadata cache and the parsers' limits on bad input.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eos/ravlin_idempotence.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_request.h"
#include "ravlin_wire_util.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_partition_list.h"

using namespace ravlin_test;

namespace {

// Wraps hand-written bytes as a received response. The buffer gets its own copy and the function
// to free it, so body may be a temporary. The version goes into the request header because the
// Metadata parser takes no version argument.
ravlin_buf_t *ResponseBuffer(const std::string &body, int16_t ver, bool flex) {
  // The extra byte keeps the allocation above zero bytes for an empty body; it is not part of the
  // buffer's length.
  void *copy = kes_malloc(body.size() + 1);
  std::memcpy(copy, body.data(), body.size());
  ravlin_buf_t *rkbuf = ravlin_buf_new_shadow(copy, body.size(), kes_free);
  rkbuf->reqhdr.ApiVersion = ver;
  // Marks the body as being in the flexible encoding, with varint lengths and tagged fields; the
  // flag has to agree with how the bytes were written.
  if (flex) rkbuf->flags |= RAVLIN_OP_F_FLEXVER;
  return rkbuf;
}

// A compact string: the length plus one as a varint, then the characters. "h1" is written as 3,
// 'h', '1'; a leading 0 would mean null.
std::string CStr(const std::string &s) { return Bytes().uv(s.size() + 1).s + s; }

/* A Metadata v12 response: brokers (id, port), topics (name, error, partitions with leader). */
struct MdTopic {
  std::string name;
  int16_t err;
  int partitions;
  // Written for each partition of the topic, and also as its only replica and only in-sync
  // replica.
  int32_t leader;
};
// The override replaces only the broker count that is written, not the brokers that follow, so a
// response can claim more than it carries. With -2 the true number is used.
std::string MetadataV12(const std::vector<int32_t> &brokers, const std::vector<MdTopic> &topics,
                        int32_t broker_cnt_override = -2) {
  Bytes b;
  b.i32(0);
  // Compact arrays also store their length plus one: two brokers are written as 3, and an override
  // of 10001 as 10002.
  b.uv(static_cast<uint64_t>((broker_cnt_override != -2 ? broker_cnt_override : static_cast<int32_t>(brokers.size())) + 1));
  // One broker: id, host, port, a null rack and an empty set of tagged fields. Broker 1 becomes
  // host "h1" on port 9092.
  for (int32_t id : brokers) b.i32(id).raw(CStr("h" + std::to_string(id))).i32(9092).uv(0).i8(0);
  // The first broker doubles as the controller; without brokers the controller id is -1.
  b.raw(CStr("cluster")).i32(brokers.empty() ? -1 : brokers[0]);
  b.uv(topics.size() + 1);
  for (const auto &t : topics) {
    // The topic's error comes before its name, followed by the 16 bytes of the topic id and the
    // internal flag.
    b.i16(t.err).raw(CStr(t.name)).raw(std::string(16, '\0')).i8(0);
    b.uv(static_cast<uint64_t>(t.partitions + 1));
    for (int p = 0; p < t.partitions; p++) {
      // Error, partition index, leader and leader epoch; partitions are numbered from 0 without
      // gaps.
      b.i16(0).i32(p).i32(t.leader).i32(0);
      // Three compact arrays: replicas and in-sync replicas with one entry each (written as 2),
      // offline replicas with none (written as 1). The last byte is the empty set of tagged
      // fields.
      b.uv(2).i32(t.leader).uv(2).i32(t.leader).uv(1).i8(0);
    }
    b.i32(0).i8(0);
  }
  b.i8(0);
  return b.s;
}

}  // namespace

TEST(ErrActions, DefaultsAndExplicitPairs) {
  TestHandle th;
  TestBroker tb(&th.rk);
  // The requests are built only for their type, which decides the default actions. They are not
  // sent, so the test destroys them itself.
  ravlin_buf_t *produce = ravlin_buf_new_request(tb.rkb, RAVLINP_Produce, 1, 0);
  ravlin_buf_t *metadata = ravlin_buf_new_request(tb.rkb, RAVLINP_Metadata, 1, 0);
  struct Case {
    ravlin_resp_err_t err;
    ravlin_buf_t *request;
    // Compared as the exact set of bits, so an extra action fails as well. A transport error on a
    // Produce request gives retry plus possibly persisted, since the broker may have written the
    // batch before the connection broke.
    int want;
  } cases[] = {
      {RAVLIN_RESP_ERR_NO_ERROR, produce, 0},
      {RAVLIN_RESP_ERR__TRANSPORT, produce, RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED},
      {RAVLIN_RESP_ERR__TRANSPORT, metadata, RAVLIN_ERR_ACTION_RETRY}, /* message bits only for Produce */
      {RAVLIN_RESP_ERR__TRANSPORT, nullptr, RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED}, /* no request: no retry */
      {RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION, produce, RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED},
      {RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR, produce,
       RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED},
      {RAVLIN_RESP_ERR__BAD_MSG, produce, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED},
      {RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE, produce, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED},
      {RAVLIN_RESP_ERR__DESTROY, produce, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED},
  };
  // With the end marker directly after the request there are no explicit pairs, and the defaults
  // alone decide.
  for (const auto &c : cases)
    EXPECT_EQ(ravlin_err_action(tb.rkb, c.err, c.request, RAVLIN_ERR_ACTION_END), c.want)
        << ravlin_err2name(c.err) << " " << ravlin_actions2str(c.want);
  // An explicit pair wins over the defaults; pairs of other codes do not apply.
  EXPECT_EQ(ravlin_err_action(tb.rkb, RAVLIN_RESP_ERR__TRANSPORT, produce, RAVLIN_ERR_ACTION_PERMANENT,
                              RAVLIN_RESP_ERR__TRANSPORT, RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR__TIMED_OUT,
                              RAVLIN_ERR_ACTION_END),
            RAVLIN_ERR_ACTION_PERMANENT);
  ravlin_buf_destroy(produce);
  ravlin_buf_destroy(metadata);
}

TEST(TopicPartitionWire, RoundTripsAndRefusesBadCounts) {
  // The 4 is only a starting size; three entries are added, and the counts below go by those.
  ravlin_topic_partition_list_t *list = ravlin_topic_partition_list_new(4);
  ravlin_topic_partition_list_add(list, "a", 0)->offset = 5;
  ravlin_topic_partition_list_add(list, "a", 3)->offset = 7;
  ravlin_topic_partition_list_add(list, "b", 1)->offset = 9;
  // Names the per-partition fields and their order on the wire. Writer and reader get the same
  // array, because nothing in the bytes says which field is which.
  const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                   RAVLIN_TOPIC_PARTITION_FIELD_OFFSET, RAVLIN_TOPIC_PARTITION_FIELD_END};
  for (bool flex : {false, true}) {
    ravlin_buf_t *w = ravlin_buf_new0(1, 64, flex ? RAVLIN_OP_F_FLEXVER : 0);
    // Returns the number of partitions written, 3, and not that of the topics, 2.
    EXPECT_EQ(ravlin_buf_write_topic_partitions(w, list, false, false, false, true, fields), 3);
    std::string bytes = BufBytes(w);
    ravlin_buf_destroy(w);
    ravlin_buf_t *r = ResponseBuffer(bytes, 0, flex);
    // The flexible flag was set on the buffer by ResponseBuffer; reading with the other encoding
    // would take the lengths wrongly.
    ravlin_topic_partition_list_t *got = ravlin_buf_read_topic_partitions(r, false, true, 0, fields);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->cnt, 3);
    EXPECT_STREQ(got->elems[2].topic, "b");
    // Entries come back in the order they were added: index 1 is "a" [3] with offset 7, and index
    // 2 is "b" [1].
    EXPECT_EQ(got->elems[1].partition, 3);
    EXPECT_EQ(got->elems[1].offset, 7);
    ravlin_topic_partition_list_destroy(got);
    ravlin_buf_destroy(r);
    // Cut anywhere: nothing, and the buffer's error says why.
    for (size_t cut : {bytes.size() - 1, bytes.size() / 2, static_cast<size_t>(3)}) {
      // Each cut parses a fresh buffer, as reading moves the position and a failure leaves its
      // error in the buffer. In the plain encoding, three bytes end inside the four-byte topic
      // count.
      ravlin_buf_t *c = ResponseBuffer(bytes.substr(0, cut), 0, flex);
      EXPECT_EQ(ravlin_buf_read_topic_partitions(c, false, true, 0, fields), nullptr);
      EXPECT_EQ(c->err, RAVLIN_RESP_ERR__UNDERFLOW) << cut;
      ravlin_buf_destroy(c);
    }
  }
  // A topic count of a million with four bytes behind it does not allocate a million entries.
  ravlin_buf_t *huge = ResponseBuffer(Bytes().i32(1000000).i32(0).s, 0, false);
  EXPECT_EQ(ravlin_buf_read_topic_partitions(huge, false, true, 0, fields), nullptr);
  // Only the fact of an error is required here; which check stops the huge count first is left
  // open.
  EXPECT_NE(huge->err, RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_buf_destroy(huge);
  ravlin_topic_partition_list_destroy(list);
}

TEST(MsgQueue, OrderRetriesAndWakeUpRule) {
  TestHandle th;
  TestTopic topic(&th.rk, "q");
  std::string v = "value";
  // Makes a message with the five bytes "value" and a message id set by hand. The ids are what the
  // comparator sorts by, and the five bytes are what the size checks below count.
  auto make = [&](uint64_t id) {
    ravlin_msg_t *rkm = MakeMsg(topic.rkt, nullptr, &v);
    rkm->rkm_u.producer.msgid = id;
    return rkm;
  };
  auto ids = [](const ravlin_msgq_t &q) {
    std::vector<uint64_t> r;
    for (ravlin_msg_t *m = q.rkmq_first; m; m = m->rkm_next) r.push_back(m->rkm_u.producer.msgid);
    return r;
  };
  // Retried messages go back in front of newer ones, in message order.
  ravlin_msgq_t q, retry;
  ravlin_msgq_init(&q);
  ravlin_msgq_init(&retry);
  // The ids interleave: 1 and 2 belong in front of 5, while 7 belongs between 6 and 9. Simply
  // putting the retries at the head would give 1, 2, 7, 5, 6, 9.
  for (uint64_t id : {5, 6, 9}) ravlin_msgq_enq(&q, make(id));
  for (uint64_t id : {1, 2, 7}) ravlin_msgq_enq(&retry, make(id));
  ravlin_msgq_insert_msgq(&q, &retry, ravlin_msg_cmp_msgid);
  EXPECT_EQ(ids(q), (std::vector<uint64_t>{1, 2, 5, 6, 7, 9}));
  EXPECT_EQ(ravlin_msgq_len(&q), 6);
  // Six messages of five bytes each. The counters have to move along with the messages, which is
  // why the source queue's length is checked next.
  EXPECT_EQ(ravlin_msgq_size(&q), 30);
  EXPECT_EQ(ravlin_msgq_len(&retry), 0);
  // Zero although the ids jump from 2 to 5 and from 7 to 9: with these arguments only the order
  // counts, not gaps.
  EXPECT_EQ(ravlin_msgq_verify_order(nullptr, &q, 0, false), 0);

  // Retries past the limit stay behind for a failure report.
  ravlin_msgq_t src, dst;
  ravlin_msgq_init(&src);
  ravlin_msgq_init(&dst);
  ravlin_msg_t *tired = make(20);
  // One more retry would make 4, above the limit of 3 passed below, so message 20 stays in src.
  // Message 21 goes from 0 to 1 and moves to dst.
  tired->rkm_u.producer.retries = 3;
  ravlin_msgq_enq(&src, tired);
  ravlin_msgq_enq(&src, make(21));
  ravlin_retry_msgq(&dst, &src, 1, 3, 0, RAVLIN_MSG_STATUS_NOT_PERSISTED, ravlin_msg_cmp_msgid, false, 100, 1000);
  EXPECT_EQ(ids(dst), (std::vector<uint64_t>{21}));
  EXPECT_EQ(ids(src), (std::vector<uint64_t>{20}));
  // Both queues still own a message each, the refused one and the moved one.
  ravlin_msgq_purge(&th.rk, &src);
  ravlin_msgq_purge(&th.rk, &dst);

  // The wake-up rule: a batch is ready at the count or size limit, or once
  // the linger time of its first message has passed.
  struct Case {
    const char *name;
    int xmit_cnt;
    // Subtracted from now to give the time the messages were queued. With a linger time of 5000,
    // an age of 1000 leaves 4000 to wait.
    int64_t first_enq_age_us;
    int32_t batch_cnt;
    // The payloads are five bytes, so three messages make exactly 15: reaching the limit is
    // enough, it need not be passed.
    int64_t batch_bytes;
    bool ready;
    // Once the linger time is over the wake-up time is now and not a moment in the past: an age of
    // 6000 gives 0, not -1000.
    int64_t want_abstime_offset; /* relative to now: the wake-up time set */
  } cases[] = {
      {"empty xmit queue: wake on the first message", 0, 0, 10, 1000000, false, 5000},
      {"count reached", 10, 0, 10, 1000000, true, 5000},
      {"size reached", 3, 0, 10, 15, true, 5000},
      {"lingering", 3, 1000, 10, 1000000, false, 4000},
      {"linger passed", 3, 6000, 10, 1000000, true, 0},
  };
  for (const auto &c : cases) {
    ravlin_msgq_t mq, xq;
    ravlin_msgq_init(&mq);
    ravlin_msgq_init(&xq);
    int64_t now = ravlin_clock();
    // Only the transmit queue is filled. The other queue stays empty and just carries the wake-up
    // settings that are checked below.
    for (int i = 0; i < c.xmit_cnt; i++) {
      ravlin_msg_t *rkm = make(static_cast<uint64_t>(i + 1));
      rkm->rkm_u.producer.ts_enq = now - c.first_enq_age_us;
      ravlin_msgq_enq(&xq, rkm);
    }
    // Starts a full second ahead, later than any wake-up expected here, so that the call has to
    // pull it forward.
    int64_t next_wakeup = now + 1000000;
    // The 5000 is the linger time in microseconds, the unit of the clock values around it.
    bool ready = ravlin_msgq_allow_wakeup_at(&mq, &xq, &next_wakeup, now, 5000, c.batch_cnt, c.batch_bytes);
    EXPECT_EQ(ready, c.ready) << c.name;
    EXPECT_EQ(mq.rkmq_wakeup.abstime - now, c.want_abstime_offset) << c.name;
    // With an empty transmit queue there is no first message to measure the linger time from, so
    // the next message to arrive has to wake the broker thread.
    EXPECT_EQ(mq.rkmq_wakeup.on_first, c.xmit_cnt == 0) << c.name;
    if (c.xmit_cnt) { EXPECT_EQ(next_wakeup, mq.rkmq_wakeup.abstime) << c.name; }
    // The threshold is what the batch still lacks: with 3 of 10 messages waiting, 7 more fill it.
    if (!ready && c.xmit_cnt) { EXPECT_EQ(mq.rkmq_wakeup.msg_cnt, c.batch_cnt - c.xmit_cnt) << c.name; }
    ravlin_msgq_purge(&th.rk, &xq);
  }
  ravlin_msgq_purge(&th.rk, &q);
}

TEST(ProduceCalls, ErrorCodesAndErrno) {
  // Room for a single message, so the first one accepted makes the next one fail on the queue
  // limit.
  TestHandle th({{"message.max.bytes", "1000"}, {"queue.buffering.max.messages", "1"}});
  TestTopic topic(&th.rk, "errno");
  // 964 and 965 bytes of payload, on either side of the limit: 36 more bytes are counted for a
  // message, so the first comes to exactly 1000 and the second to 1001.
  std::string fits(1000 - 36, 'x'), too_big(1000 - 35, 'x');
  ravlin_topic_t *rkt = topic.rkt;
  // Unknown metadata: the message waits in the unassigned partition.
  EXPECT_EQ(ravlin_produce(rkt, RAVLIN_PARTITION_UA, RAVLIN_MSG_F_COPY, fits.data(), fits.size(), nullptr, 0, nullptr), 0);
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR_NO_ERROR);
  // This message stays queued through the table below and takes up the only place.
  EXPECT_EQ(ravlin_msgq_len(&rkt->rkt_ua->rktp_msgq), 1);
  struct Case {
    const char *name;
    std::string *payload;
    ravlin_resp_err_t err;
    // The queue is full in both rows, yet the oversized payload is reported as too large: the size
    // is checked before the queue limit.
    int errnox;
  } cases[] = {
      {"one byte too large", &too_big, RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE, EMSGSIZE},
      {"queue full", &fits, RAVLIN_RESP_ERR__QUEUE_FULL, ENOBUFS},
  };
  for (const auto &c : cases) {
    // Cleared first, so that a value left by an earlier call cannot pass for the one expected.
    errno = 0;
    EXPECT_EQ(ravlin_produce(rkt, RAVLIN_PARTITION_UA, RAVLIN_MSG_F_COPY, c.payload->data(), c.payload->size(), nullptr,
                             0, nullptr),
              -1)
        << c.name;
    EXPECT_EQ(ravlin_last_error(), c.err) << c.name;
    EXPECT_EQ(errno, c.errnox) << c.name;
  }
  // Partitions beyond the count, once the topic is known to have three.
  {
    // The partition count and the state are changed under the topic's lock, and the block releases
    // it before the next produce call.
    std::unique_lock lk(rkt->rkt_lock);
    ravlin_topic_partition_cnt_update(rkt, 3);
    rkt->rkt_state = RAVLIN_TOPIC_S_EXISTS;
  }
  ravlin_msgq_purge(&th.rk, &rkt->rkt_ua->rktp_msgq); /* room for one more */
  errno = 0;
  // Partitions 0 to 2 exist now. Before the count was known a message could wait as unassigned;
  // now a number beyond it is refused at once.
  EXPECT_EQ(ravlin_produce(rkt, 5, RAVLIN_MSG_F_COPY, fits.data(), 10, nullptr, 0, nullptr), -1);
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(ravlin_curr_msgs_cnt(&th.rk), 0u) << "nothing stays queued or counted";

  // The typed calls.
  ravlin_headers_t *hdrs = ravlin_headers_new(1);
  // A value without a topic name or object is refused. The casts matter: variadic arguments are
  // not converted, so each must have the very type that its tag makes the callee read.
  EXPECT_EQ(ravlin_producev(&th.rk, RAVLIN_VTYPE_VALUE, "x", static_cast<size_t>(1), RAVLIN_VTYPE_END),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_producev(&th.rk, static_cast<ravlin_vtype_t>(99), RAVLIN_VTYPE_END), RAVLIN_RESP_ERR__INVALID_ARG);
  // A whole header list and a single header exclude each other in one message.
  EXPECT_EQ(ravlin_producev(&th.rk, RAVLIN_VTYPE_RKT, rkt, RAVLIN_VTYPE_HEADERS, hdrs, RAVLIN_VTYPE_HEADER, "n", "v",
                            static_cast<ssize_t>(1), RAVLIN_VTYPE_END),
            RAVLIN_RESP_ERR__CONFLICT);
  EXPECT_EQ(ravlin_header_add(hdrs, "still", -1, "mine", 4), RAVLIN_RESP_ERR_NO_ERROR) << "the caller's list stays";
  // The refused call did not take the list over, so it is still the caller's to free.
  ravlin_headers_destroy(hdrs);
  ravlin_vu_t none[1];
  ravlin_error_t *error = ravlin_produceva(&th.rk, none, 0);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(ravlin_error_string(error), "Topic name or object required");
  ravlin_error_destroy(error);
  ravlin_vu_t vus[3] = {};
  vus[0].vtype = RAVLIN_VTYPE_HEADER;
  vus[0].u.header = {"a", "b", 1};
  vus[1].vtype = RAVLIN_VTYPE_HEADERS;
  // Null on purpose: the clash is found from the types of the two entries, whatever the list
  // holds.
  vus[1].u.headers = nullptr;
  error = ravlin_produceva(&th.rk, vus, 2);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(ravlin_error_string(error), "VTYPE_HEADERS and VTYPE_HEADER are mutually exclusive");
  ravlin_error_destroy(error);
  // The first two entries are overwritten for the next call, which again passes a count of 2.
  vus[0].vtype = RAVLIN_VTYPE_RKT;
  vus[0].u.rkt = rkt;
  vus[1].vtype = RAVLIN_VTYPE_PARTITION;
  vus[1].u.i32 = 7;
  error = ravlin_produceva(&th.rk, vus, 2);
  ASSERT_NE(error, nullptr);
  // A failure from the enqueue step is reported with a prefix and the text of its error code,
  // unlike the argument errors above, which have texts of their own.
  EXPECT_STREQ(ravlin_error_string(error), "Failed to enqueue message: Local: Unknown partition");
  ravlin_error_destroy(error);

  // A batch whose second element finds the queue full: one queued, the rest refused.
  ravlin_message_t batch[4] = {};
  // The partition field stays zero and is not used: without the partition flag, the partition
  // given in the call holds for all four elements.
  for (auto &m : batch) {
    m.payload = fits.data();
    m.len = 5;
  }
  // The return value is the number of messages queued. The limit of one message lets the first
  // element in; the other three are refused one by one, each with its own error.
  EXPECT_EQ(ravlin_produce_batch(rkt, 1, RAVLIN_MSG_F_COPY, batch, 4), 1);
  EXPECT_EQ(batch[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  for (int i = 1; i < 4; i++) EXPECT_EQ(batch[i].err, RAVLIN_RESP_ERR__QUEUE_FULL) << i;
  // Partition 1 is the one named in the call, so the accepted message lies in its queue.
  ravlin_msgq_purge(&th.rk, &rkt->rkt_p[1]->rktp_msgq);
  EXPECT_EQ(ravlin_curr_msgs_cnt(&th.rk), 0u);
}

/* A batch with RAVLIN_MSG_F_FREE: the library frees the payload of an element
 * whose message it made and could not place (and says so with a NULL
 * payload); the payload of one it never made a message of stays the
 * caller's. The caller frees what is left: under AddressSanitizer nothing
 * leaks and nothing is freed twice. */
TEST(ProduceCalls, BatchWithFreeFlagFreesWhatItMadeAMessageOf) {
  // The limit of 1000 bytes is what stops the third element, of 2000 bytes, before a message is
  // made of it.
  TestHandle th({{"message.max.bytes", "1000"}});
  TestTopic topic(&th.rk, "owned");
  ravlin_topic_t *rkt = topic.rkt;
  {
    std::unique_lock lk(rkt->rkt_lock);
    ravlin_topic_partition_cnt_update(rkt, 3);
    rkt->rkt_state = RAVLIN_TOPIC_S_EXISTS;
  }
  struct {
    int32_t partition;
    size_t len;
    ravlin_resp_err_t err;
    // Seen by the caller as a null payload pointer; it tells who has to free the bytes.
    bool freed_by_library;
  } cases[] = {
      {0, 10, RAVLIN_RESP_ERR_NO_ERROR, false},                /* queued: freed after its report */
      {5, 10, RAVLIN_RESP_ERR__UNKNOWN_PARTITION, true},       /* made, then refused by its partition */
      {1, 2000, RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE, false},    /* never made */
  };
  const int n = static_cast<int>(std::size(cases));
  std::vector<ravlin_message_t> batch(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    batch[static_cast<size_t>(i)] = {};
    batch[static_cast<size_t>(i)].partition = cases[i].partition;
    // Each payload is an allocation of its own from the C heap, so that the library can release
    // each one alone.
    batch[static_cast<size_t>(i)].payload = std::calloc(1, cases[i].len);
    batch[static_cast<size_t>(i)].len = cases[i].len;
  }
  // The partition flag makes each element's own partition count, in place of the unassigned one
  // given in the call.
  EXPECT_EQ(ravlin_produce_batch(rkt, RAVLIN_PARTITION_UA, RAVLIN_MSG_F_FREE | RAVLIN_MSG_F_PARTITION, batch.data(), n),
            1);
  for (int i = 0; i < n; i++) {
    ravlin_message_t &e = batch[static_cast<size_t>(i)];
    EXPECT_EQ(e.err, cases[i].err) << i;
    // An accepted payload now belongs to the queued message and is freed by the purge below;
    // freeing it here as well would release it twice.
    if (!e.err) continue;
    EXPECT_EQ(e.payload == nullptr, cases[i].freed_by_library) << i;
    // free() takes a null pointer and does nothing, so the element the library has already freed
    // needs no case of its own.
    std::free(e.payload); /* the caller's share */
  }
  ravlin_msgq_purge(&th.rk, &rkt->rkt_p[0]->rktp_msgq);
  EXPECT_EQ(ravlin_curr_msgs_cnt(&th.rk), 0u);
}

/* A batch element refused after its message was made reaches the
 * on_acknowledgement interceptors as the caller made it (its partition,
 * error, key, value and opaque), not as the library's copy holds it: the two
 * differ in the partition when the element left it to the partitioner, and
 * in the key and a copied value's pointers. A failing interceptor's line
 * names the call's topic, not the element's unset one. */
TEST(ProduceCalls, RefusedBatchElementsReachTheInterceptorsAsTheCallersOwn) {
  TestHandle th;
  // Pointers are recorded as they are and not what they point to, because the question is whose
  // key and value the interceptor was given.
  struct Seen {
    int32_t partition;
    ravlin_resp_err_t err;
    const void *key, *payload, *opaque;
    size_t key_len, len;
  };
  std::vector<Seen> seen;
  ASSERT_EQ(ravlin_interceptor_add_on_acknowledgement(
                &th.rk, "record",
                [](ravlin_t *, ravlin_message_t *m, void *opaque) {
                  static_cast<std::vector<Seen> *>(opaque)->push_back(
                      {m->partition, m->err, m->key, m->payload, m->_private, m->key_len, m->len});
                  // Fails on purpose, so that the library writes the log line checked in each row.
                  return RAVLIN_RESP_ERR__FAIL;
                },
                &seen),
            RAVLIN_RESP_ERR_NO_ERROR);
  TestTopic three(&th.rk, "three"), gone(&th.rk, "gone");
  {
    std::unique_lock lk(three.rkt->rkt_lock);
    ravlin_topic_partition_cnt_update(three.rkt, 3);
    three.rkt->rkt_state = RAVLIN_TOPIC_S_EXISTS;
  }
  {
    // Marks the topic as known to be missing, so a message left unassigned is refused instead of
    // waiting for metadata as it would for an unknown topic.
    std::unique_lock lk(gone.rkt->rkt_lock);
    gone.rkt->rkt_state = RAVLIN_TOPIC_S_NOTEXISTS;
  }
  struct {
    const char *name;
    ravlin_topic_t *rkt;
    int msgflags;
    // In the last row the call lacks the partition flag, so the 2 plays no part in choosing a
    // partition; interceptor and log line still have to show it.
    int32_t element_partition;
    ravlin_resp_err_t err;
  } rows[] = {
      {"its partition beyond the count", three.rkt, RAVLIN_MSG_F_PARTITION, 5,
       RAVLIN_RESP_ERR__UNKNOWN_PARTITION},
      {"unassigned, of a topic the cluster lacks", gone.rkt, RAVLIN_MSG_F_PARTITION,
       RAVLIN_PARTITION_UA, RAVLIN_RESP_ERR__UNKNOWN_TOPIC},
      {"its partition field unused, left to the partitioner", gone.rkt, 0, 2,
       RAVLIN_RESP_ERR__UNKNOWN_TOPIC},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // Both records are emptied for each row, so that a callback or log line from an earlier one
    // cannot satisfy the checks.
    seen.clear();
    LogCapture::Get().Clear();
    ravlin_message_t batch[1] = {};
    int opaque = 0;
    batch[0].partition = r.element_partition;
    batch[0].payload = const_cast<char *>("v");
    batch[0].len = 1;
    batch[0].key = const_cast<char *>("key");
    batch[0].key_len = 3;
    batch[0]._private = &opaque;
    EXPECT_EQ(
        ravlin_produce_batch(r.rkt, RAVLIN_PARTITION_UA, RAVLIN_MSG_F_COPY | r.msgflags, batch, 1),
        0);
    EXPECT_EQ(batch[0].err, r.err);
    // Exactly one call: the interceptor must neither be skipped nor run a second time for the same
    // element.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].partition, r.element_partition);
    EXPECT_EQ(seen[0].err, r.err);
    // Addresses are compared. The call asks for a copy, so a message showing the library's own key
    // or value would have other pointers here.
    EXPECT_EQ(seen[0].key, batch[0].key);
    EXPECT_EQ(seen[0].key_len, 3u);
    EXPECT_EQ(seen[0].payload, batch[0].payload);
    EXPECT_EQ(seen[0].len, 1u);
    EXPECT_EQ(seen[0].opaque, &opaque);
    EXPECT_TRUE(LogCapture::Get().Has(
        "|ICFAIL|Interceptor record failed on_acknowledgement for message on " +
        std::string(ravlin_topic_name(r.rkt)) + " [" + std::to_string(r.element_partition) + "]"))
        << LogCapture::Get().Dump();
  }
  EXPECT_EQ(ravlin_curr_msgs_cnt(&th.rk), 0u);
}

/* A refused batch element's on_acknowledgement interceptors get a message
 * every accessor may read and write, with what the caller made: here the
 * element ends its page and the next page faults on any read. */
TEST(ProduceCalls, RefusedBatchElementIsSafeForEveryAccessorInTheInterceptors) {
  TestHandle th;
  // The starting values differ from the results expected at the end, such as persisted against not
  // persisted and 0 against -1. An accessor that did not run therefore cannot pass.
  struct Seen {
    int calls = 0;
    int32_t partition = 0;
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    ravlin_msg_status_t status = RAVLIN_MSG_STATUS_PERSISTED;
    int32_t broker_id = 0, leader_epoch = 0;
    ravlin_resp_err_t no_headers = RAVLIN_RESP_ERR_NO_ERROR, set_headers = RAVLIN_RESP_ERR__FAIL;
    bool detached = false;
    std::string errstr;
  } seen;
  ASSERT_EQ(ravlin_interceptor_add_on_acknowledgement(
                &th.rk, "accessors",
                [](ravlin_t *, ravlin_message_t *m, void *opaque) {
                  auto *s = static_cast<Seen *>(opaque);
                  s->calls++;
                  s->partition = m->partition;
                  s->err = m->err;
                  ravlin_timestamp_type_t tstype;
                  (void)ravlin_message_timestamp(m, &tstype);
                  (void)ravlin_message_latency(m);
                  // The text is copied into a string at once, so the later check does not depend
                  // on the message still existing.
                  s->errstr = ravlin_message_errstr(m);
                  (void)ravlin_message_produce_errstr(m);
                  s->status = ravlin_message_status(m);
                  s->broker_id = ravlin_message_broker_id(m);
                  s->leader_epoch = ravlin_message_leader_epoch(m);
                  ravlin_headers_t *hdrs = nullptr;
                  // The caller set no headers, so the first lookup has to answer with the code for
                  // no entry.
                  s->no_headers = ravlin_message_headers(m, &hdrs);
                  ravlin_headers_t *mine = ravlin_headers_new(1);
                  ravlin_header_add(mine, "h", -1, "v", 1);
                  // The message takes over the list. After the detach it is the callback's again
                  // and has to be destroyed there.
                  ravlin_message_set_headers(m, mine);
                  s->set_headers = ravlin_message_headers(m, &hdrs);
                  ravlin_headers_t *taken = nullptr;
                  s->detached = ravlin_message_detach_headers(m, &taken) == RAVLIN_RESP_ERR_NO_ERROR && taken == mine;
                  ravlin_headers_destroy(taken);
                  ravlin_message_set_headers(m, ravlin_headers_new(1)); /* left for the message to free */
                  return RAVLIN_RESP_ERR_NO_ERROR;
                },
                &seen),
            RAVLIN_RESP_ERR_NO_ERROR);
  TestTopic three(&th.rk, "three");
  {
    std::unique_lock lk(three.rkt->rkt_lock);
    ravlin_topic_partition_cnt_update(three.rkt, 3);
    three.rkt->rkt_state = RAVLIN_TOPIC_S_EXISTS;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  // The second page allows no access, so reading even one byte past the element ends the test with
  // a fault.
  ASSERT_EQ(mprotect(static_cast<char *>(pages) + page, page, PROT_NONE), 0);
  // Places the element so that its last byte is the last byte of the first page. With pages of
  // 4096 bytes it starts at 4096 less its own size.
  auto *element = reinterpret_cast<ravlin_message_t *>(static_cast<char *>(pages) + page - sizeof(ravlin_message_t));
  *element = {};
  element->partition = 5; /* beyond the count: the message is made, then refused */
  /* A record's bytes, no terminator: its error text is the code's. */
  std::unique_ptr<char[]> value(new char[32]);
  // Fills all 32 bytes, so that no zero ends the value; reading it as a C string would run past
  // the allocation.
  std::memset(value.get(), 'v', 32);
  element->payload = value.get();
  element->len = 32;
  EXPECT_EQ(
      ravlin_produce_batch(three.rkt, RAVLIN_PARTITION_UA, RAVLIN_MSG_F_COPY | RAVLIN_MSG_F_PARTITION, element, 1), 0);
  EXPECT_EQ(element->err, RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  // The payload was copied and not handed over, so the refused element still points to the
  // caller's bytes.
  EXPECT_EQ(element->payload, value.get());
  // The element lies in these pages and is used for the last time just above; the checks below
  // read only seen.
  munmap(pages, 2 * page);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.partition, 5);
  EXPECT_EQ(seen.err, RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  EXPECT_EQ(seen.status, RAVLIN_MSG_STATUS_NOT_PERSISTED);
  EXPECT_EQ(seen.broker_id, -1);
  EXPECT_EQ(seen.leader_epoch, -1);
  EXPECT_EQ(seen.no_headers, RAVLIN_RESP_ERR__NOENT);
  EXPECT_EQ(seen.set_headers, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_TRUE(seen.detached);
  // The text belongs to the error code; the 32 payload bytes must not turn up as an error message.
  EXPECT_EQ(seen.errstr, ravlin_err2str(RAVLIN_RESP_ERR__UNKNOWN_PARTITION));
  EXPECT_EQ(ravlin_curr_msgs_cnt(&th.rk), 0u);
}

TEST(Idempotence, DrainsBumpsAndLateResponses) {
  TestHandle th({{"enable.idempotence", "true"}});
  // Records the calling thread as the handle's own, since the state machine is driven directly
  // from the test.
  th.rk.thread_id = std::this_thread::get_id();
  TestBroker tb(&th.rk, RAVLIN_CONFIGURED, 1);
  ravlin_t *rk = &th.rk;
  {
    std::unique_lock lk(rk->lock);
    // An id is accepted only while one is awaited. The state is changed under the handle's lock,
    // which is released before the update is called.
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_WAIT_PID);
  }
  // 32767 is the largest value of a signed 16-bit epoch, so the bump further down has to wrap.
  ravlin_idemp_pid_update(tb.rkb, ravlin_pid_t{42, 32767});
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_ASSIGNED);
  EXPECT_EQ(rk->eos.epoch_cnt, 1);
  // A second response for the same request after the state moved on is ignored.
  ravlin_idemp_pid_update(tb.rkb, ravlin_pid_t{43, 0});
  EXPECT_TRUE(ravlin_pid_eq(rk->eos.pid, ravlin_pid_t{42, 32767}));

  // Three partitions in flight: the bump waits for the third.
  ravlin_idemp_inflight_toppar_add(rk, nullptr);
  ravlin_idemp_inflight_toppar_add(rk, nullptr);
  ravlin_idemp_inflight_toppar_add(rk, nullptr);
  // Only asks for the bump. The state stays at draining until the count of partitions in flight
  // falls to zero.
  ravlin_idemp_drain_epoch_bump(rk, RAVLIN_RESP_ERR__TIMED_OUT, "test %d", 1);
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_DRAIN_BUMP);
  EXPECT_FALSE(ravlin_pid_valid(ravlin_idemp_get_pid(rk))) << "nothing is sent while draining";
  // The count goes from 3 to 1 without effect; the third call brings it to 0 and completes the
  // bump within that call.
  ravlin_idemp_inflight_toppar_sub(rk, nullptr);
  ravlin_idemp_inflight_toppar_sub(rk, nullptr);
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_DRAIN_BUMP);
  ravlin_idemp_inflight_toppar_sub(rk, nullptr);
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_ASSIGNED);
  // The producer id stays 42 and only the epoch changes, so no new id has to be requested from a
  // broker.
  EXPECT_TRUE(ravlin_pid_eq(ravlin_idemp_get_pid(rk), ravlin_pid_t{42, 0})) << "epoch 32767 is followed by 0";

  // A reset with nothing in flight passes through DrainReset at once.
  ravlin_idemp_drain_reset(rk, "test");
  // Unlike the bump, a reset gives up the id: the state goes back to requesting one, and the timer
  // checked next drives that request.
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_REQUEST_PID);
  EXPECT_TRUE(ravlin_timer_is_started(&rk->timers, &rk->eos.pid_tmr));
  EXPECT_LE(ravlin_timer_next(&rk->timers, &rk->eos.pid_tmr, true), 1000);

  // An invalid id in a response is a failure, retried; a fatal error sticks.
  {
    std::unique_lock lk(rk->lock);
    // Puts the machine back to waiting, as otherwise the next update would be ignored like the
    // late one above.
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_WAIT_PID);
  }
  ravlin_idemp_pid_update(tb.rkb, RAVLIN_PID_INITIALIZER);
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_REQUEST_PID);
  EXPECT_EQ(rk->eos.txn_init_err, RAVLIN_RESP_ERR__BAD_MSG);
  // A refused authorization is not retried like the invalid id before it: it becomes the handle's
  // fatal error.
  ravlin_idemp_request_pid_failed(tb.rkb, RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_FATAL_ERROR);
  EXPECT_EQ(rk->fatal.err.load(), RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
  ravlin_idemp_start(rk, false);
  EXPECT_EQ(rk->eos.idemp_state, RAVLIN_IDEMP_STATE_FATAL_ERROR) << "a fatal error is final";
  // The failed attempts work with this timer, so it is stopped before the handle goes away.
  ravlin_timer_stop(&rk->timers, &rk->eos.pid_tmr, true);
  // The fatal error queued a purge for the main thread.
  ravlin_q_purge(rk->ops_q);
}

/* An out-of-order answer to an idempotent producer's batch, by where the
 * batch lies against the next sequence to acknowledge: past it, the gap an
 * earlier failed request left (retried after an epoch bump); at it, the
 * producer and the broker disagree, and before it the sequence was rewound
 * (both fatal). Each text carries the partition's last error. */
TEST(Idempotence, OutOfOrderAnswersByTheBatchsPlaceInTheSequence) {
  // Used both for the partition and the batch, so the two agree and only the place in the sequence
  // differs between the rows.
  const ravlin_pid_t pid{42, 3};
  struct {
    int32_t first_seq;
    int actions;
    bool fatal;
    // For the retried row this is looked for in the log, for the fatal rows it is the start of the
    // handle's error text. The middle one stops before the time since the last state change, which
    // varies.
    std::string text;
  } cases[] = {
      {7, RAVLIN_ERR_ACTION_RETRY, false,
       "|ERRSEQ|ProduceRequest for t [0] with 1 message(s) failed due to skipped sequence numbers (" +
           std::string(ravlin_pid2str(pid)) +
           ", base seq 7 > next seq 3) caused by previous failed request (NOT_ENOUGH_REPLICAS, actions Retry, base seq "
           "3..6, base msgid 4, -1ms ago): recovering and retrying"},
      {3, RAVLIN_ERR_ACTION_PERMANENT, true,
       "ProduceRequest for t [0] with 1 message(s) failed due to sequence desynchronization with broker 1 (" +
           std::string(ravlin_pid2str(pid)) +
           ", base seq 3, idemp state change "},
      {2, RAVLIN_ERR_ACTION_PERMANENT, true,
       "ProduceRequest for t [0] with 1 message(s) failed with rewound sequence number on broker 1 (" +
           std::string(ravlin_pid2str(pid)) +
           ", base seq 2 < next seq 3): last error NOT_ENOUGH_REPLICAS (actions Retry, base seq 3..6, base msgid 4, "
           "-1ms ago)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first_seq);
    // A new handle for each row, because a fatal error stays with its handle. The first row is
    // judged by a log line, so the debug contexts are switched on.
    TestHandle th({{"enable.idempotence", "true"}, {"debug", "msg,eos"}, {"log_level", "7"}});
    th.rk.thread_id = std::this_thread::get_id();
    TestBroker tb(&th.rk, RAVLIN_CONFIGURED, 1);
    TestTopic topic(&th.rk, "t");
    ravlin_toppar_t *rktp = topic.NewPartition(0);
    rktp->rktp_eos.pid = pid;
    // Describes an earlier batch with sequences 3 to 6 that failed. The batch after it starts at 7
    // while 3 is still the next to be acknowledged, which is the gap of the first row.
    rktp->rktp_last_err.err = RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS;
    rktp->rktp_last_err.actions = RAVLIN_ERR_ACTION_RETRY;
    rktp->rktp_last_err.base_seq = 3;
    rktp->rktp_last_err.last_seq = 6;
    rktp->rktp_last_err.base_msgid = 4;
    ravlin_idemp_inflight_toppar_add(&th.rk, nullptr); /* the drain waits: nothing else runs */
    ravlin_msgbatch_t batch;
    ravlin_msgbatch_init(&batch, rktp, pid, 0);
    std::string v = "v";
    ravlin_msgq_enq(&batch.msgq, MakeMsg(topic.rkt, nullptr, &v));
    // Set by hand to 7, 3 or 2, that is past, at or before the next sequence of 3 passed in the
    // call below.
    batch.first_seq = c.first_seq;
    LogCapture::Get().Clear();
    // Starts out as a permanent error in each row, so the first row shows that the call turns it
    // into a retry.
    ravlin_produce_err_outcome_t o{RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER,
                                   RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED, 1, false, true};
    ravlin_produce_idemp_error(tb.rkb, &batch, pid, 3, 3, &o);
    EXPECT_EQ(o.actions, c.actions);
    char errstr[512] = "";
    // Only the fatal rows may leave an error on the handle; the retried one must not.
    EXPECT_EQ(ravlin_fatal_error(&th.rk, errstr, sizeof errstr),
              c.fatal ? RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER : RAVLIN_RESP_ERR_NO_ERROR);
    if (c.fatal)
      EXPECT_EQ(std::string(errstr).rfind(c.text, 0), 0u) << errstr;
    else
      EXPECT_EQ(LogCapture::Get().Count(c.text), 1) << LogCapture::Get().Dump();
    // The batch still owns its message after the call, so the queue is emptied before the batch is
    // destroyed.
    ravlin_msgq_purge(&th.rk, &batch.msgq);
    ravlin_msgbatch_destroy(&batch);
    ravlin_toppar_destroy(rktp);
  }
}

TEST(MetadataCache, InsertReplaceHintAndExpire) {
  TestHandle th;
  TestBroker tb(&th.rk, RAVLIN_CONFIGURED, 1);
  ravlin_t *rk = &th.rk;
  // Takes the path of a real answer: encoded bytes are parsed into a metadata object, and each
  // topic in it then updates the cache.
  auto apply = [&](const std::vector<MdTopic> &topics) {
    ravlin_buf_t *rkbuf = ResponseBuffer(MetadataV12({1}, topics), 12, true);
    ravlin_metadata_internal_t *mdi = nullptr;
    ASSERT_EQ(ravlin_parse_Metadata_read(tb.rkb, rkbuf, false, &mdi), RAVLIN_RESP_ERR_NO_ERROR);
    // The cache is changed under the handle's exclusive lock, held across all topics so that
    // readers see the whole answer or none of it.
    std::unique_lock lk(rk->lock);
    for (int i = 0; i < mdi->metadata.topic_cnt; i++)
      ravlin_metadata_cache_topic_update(rk, &mdi->metadata.topics[i], &mdi->topics[i], false, false, mdi->brokers,
                                         static_cast<size_t>(mdi->metadata.broker_cnt), false);
    // A single free releases the parsed answer with its topics and brokers. That is possible here
    // only after the cache updates have read from it.
    std::free(mdi);
    ravlin_buf_destroy(rkbuf);
  };
  // Returns the cached partition count, or -1 when there is no entry. The count is read while the
  // lock is held, as an entry may be replaced or evicted once it is released.
  auto partitions = [&](const char *topic, bool valid) {
    std::shared_lock lk(rk->lock);
    ravlin_metadata_cache_entry_t *e = ravlin_metadata_cache_find(rk, topic, valid);
    return e ? e->rkmce_topic.partition_cnt : -1;
  };
  // A hint is a placeholder: found only when placeholders are asked for.
  {
    std::unique_lock lk(rk->lock);
    kes_list_t topics;
    kes_list_init(&topics, 1, nullptr);
    kes_list_add(&topics, const_cast<char *>("a"));
    // Returns the number of topics hinted. The code passed here marks the entry as waiting for an
    // answer, which is why a lookup for valid entries passes over it.
    EXPECT_EQ(ravlin_metadata_cache_hint(rk, &topics, nullptr, RAVLIN_RESP_ERR__WAIT_CACHE, false), 1);
    kes_list_destroy(&topics);
  }
  EXPECT_EQ(partitions("a", true), -1);
  EXPECT_EQ(partitions("a", false), 0);
  apply({{"a", 0, 2, 1}, {"gone", RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART, 0, -1}});
  EXPECT_EQ(partitions("a", true), 2) << "the answer replaces the hint";
  EXPECT_EQ(partitions("gone", false), 0) << "an unknown topic is cached with its error";
  apply({{"a", 0, 5, 1}});
  EXPECT_EQ(partitions("a", true), 5);
  // The second answer for "a" replaced its entry, 2 partitions by 5, and left "gone" in place: two
  // entries and not three.
  EXPECT_EQ(rk->metadata_cache.rkmc_cnt, 2);
  // Entries past their expiry go with the next eviction pass.
  {
    std::unique_lock lk(rk->lock);
    // A time of 1 lies long before the present clock value, so no entry has to be waited for.
    for (auto *e = rk->metadata_cache.rkmc_expiry_head; e; e = e->rkmce_expiry_next) e->rkmce_ts_expires = 1;
  }
  // Called directly in place of the timer, so the eviction has finished when the call returns.
  ravlin_metadata_cache_evict_tmr_cb(&rk->timers, rk);
  EXPECT_EQ(partitions("a", false), -1);
  // The entry for the unknown topic has gone as well: cached errors expire like topics that exist.
  EXPECT_EQ(rk->metadata_cache.rkmc_cnt, 0);
}

TEST(MetadataParse, CountsOutOfRangeAndShortBlocks) {
  TestHandle th;
  TestBroker tb(&th.rk, RAVLIN_CONFIGURED, 1);
  struct Case {
    const char *name;
    std::string body;
    // The 10001 claimed brokers fail as a bad count, with just one broker in the body. Losing the
    // last two bytes is an underflow, since the counts before them are in order.
    ravlin_resp_err_t err;
  } cases[] = {
      {"good", MetadataV12({1, 2}, {{"t", 0, 3, 2}}), RAVLIN_RESP_ERR_NO_ERROR},
      {"10001 brokers", MetadataV12({1}, {}, 10001), RAVLIN_RESP_ERR__BAD_MSG},
      {"cut at the end", [] { std::string b = MetadataV12({1}, {{"t", 0, 3, 1}}); return b.substr(0, b.size() - 2); }(),
       RAVLIN_RESP_ERR__UNDERFLOW},
      /* the block is sized from the response: a short one runs out of room first */
      {"cut in a partition", MetadataV12({1}, {{"t", 0, 3, 1}}).substr(0, 80), RAVLIN_RESP_ERR__BAD_MSG},
  };
  for (const auto &c : cases) {
    ravlin_buf_t *rkbuf = ResponseBuffer(c.body, 12, true);
    // Starts as null, so when the parser fails without setting it the free at the end of the loop
    // does nothing.
    ravlin_metadata_internal_t *mdi = nullptr;
    ravlin_resp_err_t err = ravlin_parse_Metadata_read(tb.rkb, rkbuf, false, &mdi);
    EXPECT_EQ(err, c.err) << c.name;
    if (!err && std::string(c.name) == "good") {
      EXPECT_EQ(mdi->metadata.broker_cnt, 2);
      EXPECT_EQ(mdi->metadata.topics[0].partition_cnt, 3);
      // The third partition's leader shows that the parser kept its place through the arrays of
      // the partitions before it.
      EXPECT_EQ(mdi->metadata.topics[0].partitions[2].leader, 2);
    }
    std::free(mdi);
    ravlin_buf_destroy(rkbuf);
  }
}

TEST(ProduceParse, RecordErrorsAreBoundedByTheBatch) {
  TestHandle th;
  auto body = [](int32_t record_errors) {
    Bytes b;
    // The plain encoding: the topic name has a two-byte length, 5 for "topic", and the arrays have
    // four-byte counts without the added one.
    b.i32(1).i16(5).raw("topic").i32(1);  /* one topic, one partition */
    b.i32(0).i16(0).i64(100).i64(-1).i64(0); /* index, error, base offset, log-append time, log start */
    // The claimed count is written as given, while the loop below adds three entries at most. A
    // count of 1000000 thus has only 18 bytes of entries behind it.
    b.i32(record_errors);
    // Each entry is the index of a record in the batch and a null message, written as length -1.
    for (int i = 0; i < record_errors && i < 3; i++) b.i32(i).i16(-1);
    b.i16(-1).i32(0); /* error message, throttle */
    return b.s;
  };
  struct Case {
    int32_t record_errors;
    // The upper limit for the errors: 2 of 5 pass and 6 of 5 are refused. With 2000000 the million
    // is within the limit, and the bytes that are missing must still get it refused.
    int32_t batch_cnt;
    ravlin_resp_err_t err;
  } cases[] = {{0, 5, RAVLIN_RESP_ERR_NO_ERROR}, {2, 5, RAVLIN_RESP_ERR_NO_ERROR}, {6, 5, RAVLIN_RESP_ERR__BAD_MSG},
               {1000000, 2000000, RAVLIN_RESP_ERR__BAD_MSG}, {-2, 5, RAVLIN_RESP_ERR__BAD_MSG}};
  for (const auto &c : cases) {
    ravlin_buf_t *rkbuf = ResponseBuffer(body(c.record_errors), 8, false);
    // Begins with an invalid offset, so the 100 checked below can only come from the response.
    ravlin_Produce_result_t *result = ravlin_Produce_result_new(RAVLIN_OFFSET_INVALID, -1);
    ravlinp_Produce_reply_tags_t tags{};
    EXPECT_EQ(ravlin_Produce_parse0(rkbuf, 8, c.batch_cnt, result, &tags), c.err) << c.record_errors;
    if (!c.err) {
      EXPECT_EQ(result->offset, 100);
      EXPECT_EQ(result->record_errors_cnt, c.record_errors);
    }
    // The tags and the result were set up before the parser ran, so they are released in the
    // failing rows too.
    ravlinp_Produce_reply_tags_destroy(&tags);
    ravlin_Produce_result_destroy(result);
    ravlin_buf_destroy(rkbuf);
  }
}

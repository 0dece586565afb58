// The Produce request and response: one request per partition built from its
// transmit queue by the message-set writer, the response parsed into a
// Produce result, leader hints passed to the main thread.
#include <cinttypes>
#include <climits>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_msgset.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

// Turns a partition's transmit queue into one request, sends it with a deadline taken from its
// first message, and later parses the reply for the result code. The batch travels inside the
// request buffer, so the response handler finds its messages there and not in the partition. The
// parser fills a result and a separate set of leader hints; the hints become a metadata operation
// on the main queue, while the result goes with the batch to
// ravlin_msgbatch_handle_Produce_result, which decides what happens to the messages. The return
// value is the number of messages sent, 0 if no request was built.
int ravlin_ProduceRequest(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, ravlin_pid_t pid, uint64_t epoch_base_msgid) {
  size_t MessageSetSize = 0;
  ravlin_buf_t *rkbuf =
      ravlin_msgset_create_ProduceRequest(rkb, rktp, &rktp->rktp_xmit_msgq, pid, epoch_base_msgid, &MessageSetSize);
  if (!rkbuf) return 0;
  ravlin_topic_t *rkt = rktp->rktp_rkt;
  ravlin_msgbatch_t *batch = &rkbuf->u.Produce.batch;
  int cnt = ravlin_msgq_len(&batch->msgq);
  kes_avg_add(&rkt->rkt_avg_batchcnt, cnt);
  kes_avg_add(&rkt->rkt_avg_batchsize, static_cast<int64_t>(MessageSetSize));
  // With acks 0 the broker sends no answer, so the request must not wait for one.
  if (rkt->rkt_conf.request_required_acks == 0) rkbuf->flags |= RAVLIN_OP_F_NO_RESPONSE;

  int64_t now = ravlin_clock();
  // The first message's timeout bounds the whole request, and the batch must hold at least one
  // message. The clock counts microseconds and the timeout milliseconds: 2500000 left gives 2500
  // ms, while less than 1000 left, or a deadline already passed, gives 100 ms.
  int64_t left = ravlin_msgq_first(&batch->msgq)->rkm_u.producer.ts_timeout - now;
  int tmout;
  if (left < 1000)
    tmout = 100;
  else
    tmout = left / 1000 > INT_MAX ? INT_MAX : static_cast<int>(left / 1000);
  ravlin_buf_set_abs_timeout(rkbuf, tmout, now);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, ravlin_replyq_t{}, ravlin_handle_Produce, nullptr);
  // The count was taken before the enqueue; the buffer is not touched after it.
  return cnt;
}

void ravlinp_Produce_reply_tags_destroy(ravlinp_Produce_reply_tags_t *tags) {
  std::free(tags->TopicName);
  std::free(tags->NodeEndpoints.NodeEndpoints);
  *tags = ravlinp_Produce_reply_tags_t{};
}

namespace {

/* Reads a tagged-field section: tag 0 by `on_tag0`, the others skipped. */
template <class F>
bool read_tags(ravlin_buf_t *rkbuf, F on_tag0) {
  // Older encodings have no tagged fields, so there is nothing to read and this counts as success.
  if (!ravlin_buf_is_flexver(rkbuf)) return true;
  uint64_t cnt;
  if (!ravlin_buf_read_uvarint(rkbuf, &cnt)) return false;
  for (uint64_t i = 0; i < cnt; i++) {
    uint64_t tag, size;
    if (!ravlin_buf_read_uvarint(rkbuf, &tag) || !ravlin_buf_read_uvarint(rkbuf, &size)) return false;
    if (tag != 0) {
      if (!ravlin_buf_skip(rkbuf, static_cast<size_t>(size))) return false;
      continue;
    }
    kes_slice_t save;
    // The reader is narrowed to this tag's bytes, so on_tag0 cannot run into the next field
    // whatever lengths the tag claims.
    if (!ravlin_buf_read_narrow(rkbuf, static_cast<size_t>(size), &save)) return false;
    bool ok = on_tag0();
    // Fields that a newer broker appended to the tag are passed over, so the next tag starts at
    // the right byte.
    if (ok) ravlin_buf_skip(rkbuf, ravlin_buf_read_remain(rkbuf));
    // The full view is restored before the outcome is tested, so a failed tag leaves the buffer
    // un-narrowed too.
    ravlin_buf_read_widen(rkbuf, &save);
    if (!ok || rkbuf->err) return false;
  }
  return true;
}

}  // namespace

ravlin_resp_err_t ravlin_Produce_parse0(ravlin_buf_t *rkbuf, int16_t v, int32_t batch_msg_cnt,
                                        ravlin_Produce_result_t *result, ravlinp_Produce_reply_tags_t *tags) {
  int32_t topic_cnt, part_cnt, partition;
  int16_t ErrorCode = 0;
  ravlin_proto_str_t topic;
  if (!ravlin_buf_read_arraycnt(rkbuf, &topic_cnt, 1000000)) return rkbuf->err;
  // A request carries one partition of one topic, so any other count cannot be an answer to it.
  if (topic_cnt != 1) return RAVLIN_RESP_ERR__BAD_MSG;
  if (!ravlin_buf_read_str(rkbuf, &topic)) return rkbuf->err;
  if (!ravlin_buf_read_arraycnt(rkbuf, &part_cnt, 100000)) return rkbuf->err;
  if (part_cnt != 1) return RAVLIN_RESP_ERR__BAD_MSG;
  // These reads go unchecked one by one; a failure stays in rkbuf->err, which is tested once after
  // the last of them. ErrorCode is kept and returned at the very end, because the texts and leader
  // hints that follow matter most when the broker reports an error.
  ravlin_buf_read_i32(rkbuf, &partition);
  ravlin_buf_read_i16(rkbuf, &ErrorCode);
  ravlin_buf_read_i64(rkbuf, &result->offset);
  if (v >= 2) ravlin_buf_read_i64(rkbuf, &result->timestamp);
  if (v >= 5) {
    int64_t log_start_offset;
    // The value is not used, but its eight bytes must be consumed to reach the next field.
    ravlin_buf_read_i64(rkbuf, &log_start_offset);
  }
  if (rkbuf->err) return rkbuf->err;
  if (v >= 8) {
    // The count is only bounded below by the protocol: more entries than
    // the batch has messages, or than the bytes left can hold, is refused
    // before anything is allocated.
    int32_t cnt;
    if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, INT32_MAX)) return rkbuf->err;
    if (cnt > 0) {
      // An entry takes at least 5 bytes, 4 for the index and 1 for the string length: with 40
      // bytes left at most 8 entries pass, and for a batch of 3 messages at most 3.
      if (cnt > batch_msg_cnt || static_cast<size_t>(cnt) > ravlin_buf_read_remain(rkbuf) / 5) {
        ravlin_buf_parse_fail(rkbuf, "ApiArrayCnt %d out of range", cnt);
        return rkbuf->err;
      }
      result->record_errors = static_cast<ravlin_Produce_result_record_error_t *>(
          kes_calloc(static_cast<size_t>(cnt), sizeof(*result->record_errors)));
      // The count is set before the entries are filled, so a return from inside the loop leaves an
      // array in result whose unread entries are still zero.
      result->record_errors_cnt = cnt;
      for (int32_t i = 0; i < cnt; i++) {
        int32_t idx;
        ravlin_proto_str_t msg;
        ravlin_buf_read_i32(rkbuf, &idx);
        ravlin_buf_read_str(rkbuf, &msg);
        ravlin_buf_skip_tags(rkbuf);
        if (rkbuf->err) return rkbuf->err;
        result->record_errors[i].batch_index = idx;
        // A null string has a negative length and leaves errstr null; an empty one gives an empty
        // copy.
        if (msg.len >= 0) result->record_errors[i].errstr = kes_strndup(msg.str, static_cast<size_t>(msg.len));
      }
    }
    ravlin_proto_str_t errmsg;
    if (!ravlin_buf_read_str(rkbuf, &errmsg)) return rkbuf->err;
    if (errmsg.len >= 0) result->errstr = kes_strndup(errmsg.str, static_cast<size_t>(errmsg.len));
  }
  if (v >= 10) {
    tags->TopicName = kes_strndup(topic.str ? topic.str : "", topic.len > 0 ? static_cast<size_t>(topic.len) : 0);
    tags->Partition = partition;
  }
  if (!read_tags(rkbuf, [&] {
        if (ravlin_buf_read_CurrentLeader(rkbuf, &tags->CurrentLeader) != 1) return false;
        // The count tells the metadata update that a leader was really given, since a zeroed
        // CurrentLeader alone would not show it.
        tags->leader_change_cnt++;
        return true;
      }))
    return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
  if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err; /* topic */
  if (v >= 1 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  if (!read_tags(rkbuf, [&] {
        if (tags->NodeEndpoints.NodeEndpoints) return false; /* one NodeEndpoints tag */
        return ravlin_buf_read_NodeEndpoints(rkbuf, &tags->NodeEndpoints) == 1;
      }))
    return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
  return static_cast<ravlin_resp_err_t>(ErrorCode);
}

ravlin_resp_err_t ravlin_handle_Produce_parse(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                              ravlin_Produce_result_t *result) {
  ravlinp_Produce_reply_tags_t tags{};
  ravlin_resp_err_t err = ravlin_Produce_parse0(rkbuf, request->reqhdr.ApiVersion,
                                                ravlin_msgq_len(&request->u.Produce.batch.msgq), result, &tags);
  // The broker's own error codes lie above RAVLIN_RESP_ERR__END, so a partition error still counts
  // as a fully parsed reply and its leader hints are used. Local codes such as __BAD_MSG lie below
  // it and discard the hints.
  bool complete = err > RAVLIN_RESP_ERR__END || err == RAVLIN_RESP_ERR_NO_ERROR;
  if (complete && !rkbuf->err) ravlin_handle_Produce_metadata_update(rkb, &tags);
  ravlinp_Produce_reply_tags_destroy(&tags);
  return err;
}

void ravlin_handle_Produce_metadata_update(ravlin_broker_t *rkb, const ravlinp_Produce_reply_tags_t *tags) {
  if (tags->leader_change_cnt == 0) return;
  ravlin_t *rk = rkb->rk;
  int32_t broker_id = ravlin_broker_id(rkb);
  ravlinp_NodeEndpoints_t none{0, nullptr};
  const ravlinp_NodeEndpoints_t *endpoints = tags->NodeEndpoints.NodeEndpoints ? &tags->NodeEndpoints : &none;
  const char *topic = tags->TopicName ? tags->TopicName : "";
  kes_tmpabuf_t tbuf;
  kes_tmpabuf_new(&tbuf, sizeof(ravlin_metadata_internal_t), true);
  // The buffer works in two passes: first the room for brokers, topic and partition is added up,
  // then finalize fixes the size and the set calls below carve from it. Whatever is set later must
  // have been counted here.
  ravlinp_leader_discovery_tmpabuf_add_alloc_brokers(&tbuf, endpoints);
  ravlinp_leader_discovery_tmpabuf_add_alloc_topics(&tbuf, 1);
  ravlinp_leader_discovery_tmpabuf_add_alloc_topic(&tbuf, topic, 1);
  kes_tmpabuf_finalize(&tbuf);
  auto *mdi = static_cast<ravlin_metadata_internal_t *>(kes_tmpabuf_alloc(&tbuf, sizeof(ravlin_metadata_internal_t)));
  ravlinp_leader_discovery_metadata_init(mdi, broker_id);
  ravlinp_leader_discovery_set_brokers(&tbuf, mdi, endpoints);
  ravlinp_leader_discovery_set_topic_cnt(&tbuf, mdi, 1);
  ravlin_Uuid_t zero{};
  ravlinp_leader_discovery_set_topic(&tbuf, mdi, 0, topic, 1, &zero);
  ravlinp_leader_discovery_set_CurrentLeader(&tbuf, mdi, 0, 0, tags->Partition, &tags->CurrentLeader);
  // The memory has to outlive this function, because the operation queued below refers to it
  // through md and mdi.
  kes_tmpabuf_take(&tbuf);
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_METADATA_UPDATE);
  rko->payload<ravlin_op_metadata_s>()->md = &mdi->metadata;
  rko->payload<ravlin_op_metadata_s>()->mdi = mdi;
  ravlin_q_enq(rk->ops_q, rko);
}

void ravlin_handle_Produce(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                           ravlin_buf_t *request, void *) {
  ravlin_Produce_result_t *result = ravlin_Produce_result_new(RAVLIN_OFFSET_INVALID, -1);
  ravlin_msgbatch_t *batch = &request->u.Produce.batch;
  // The test hook runs before parsing, so an error it returns keeps the reply from being read.
  if (rk->conf.ut.handle_ProduceResponse)
    err = reinterpret_cast<ravlin_ut_handle_ProduceResponse_t *>(rk->conf.ut.handle_ProduceResponse)(
        rk, ravlin_broker_id(rkb), static_cast<uint64_t>(batch->first_msgid), err);
  // Without a reply, as with acks 0, the result keeps its invalid offset and -1 timestamp.
  if (!err && reply) err = ravlin_handle_Produce_parse(rkb, reply, request, result);
  ravlin_msgbatch_handle_Produce_result(rkb, batch, err, result, request);
  ravlin_Produce_result_destroy(result);
}

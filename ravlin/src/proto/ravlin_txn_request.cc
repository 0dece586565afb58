// The requests a transactional producer sends to its transaction
// coordinator: AddPartitionsToTxn, AddOffsetsToTxn and EndTxn. Their
// responses are handled by the transaction manager (txn/).
#include <cstdio>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"
#include "txn/ravlin_txn.h"

namespace {

/* The version to send, or -1 with the text and the reply queue released. */
int16_t negotiate(ravlin_broker_t *rkb, int16_t ApiKey, int16_t maxver, const char *what, char *errstr,
                  size_t errstr_size, ravlin_replyq_t replyq) {
  // The lowest acceptable version is 0; maxver is the highest one the calling request function can
  // encode.
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, ApiKey, 0, maxver, nullptr);
  if (v == -1) {
    std::snprintf(errstr, errstr_size, "%s (KIP-98) not supported by broker, requires broker version >= 0.11.0",
                  what);
    // The reply queue reference is given up here because no request will carry it. After -1 the
    // caller must neither use nor release replyq again.
    if (replyq.q) ravlin_q_destroy(replyq.q);
  }
  return v;
}

}  // namespace

// Writes the partitions nested by topic, each topic's name followed by its partition numbers. Both
// counts are filled in afterwards, since rktps is walked only once: a/0, a/1, b/3 gives 2 topics
// with partition counts 2 and 1. An empty rktps gives a topic count of 0.
ravlin_resp_err_t ravlin_AddPartitionsToTxnRequest(ravlin_broker_t *rkb, const char *transactional_id,
                                                   ravlin_pid_t pid, const ravlin_txn_toppars_t &rktps,
                                                   char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                                   ravlin_resp_cb_t *resp_cb, void *opaque) {
  int16_t v = negotiate(rkb, RAVLINP_AddPartitionsToTxn, 0, "AddPartitionsToTxnRequest", errstr, errstr_size, replyq);
  // The version is settled before the buffer is created, so this return has no request to free,
  // and errstr is already filled in.
  if (v == -1) return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_AddPartitionsToTxn, 1, 500);
  ravlin_buf_write_str(rkbuf, transactional_id, -1);
  ravlin_buf_write_i64(rkbuf, pid.id);
  ravlin_buf_write_i16(rkbuf, pid.epoch);
  size_t of_TopicCnt = ravlin_buf_write_arraycnt_pos(rkbuf);
  size_t of_PartCnt = 0;
  int TopicCnt = 0, PartCnt = 0;
  const ravlin_topic_t *last_rkt = nullptr;
  for (ravlin_toppar_t *rktp : rktps) {
    // Runs of the same topic object share one entry.
    if (rktp->rktp_rkt != last_rkt) {
      // Closes the previous topic before the next name is written, while of_PartCnt and PartCnt
      // still belong to it. Topics are told apart by pointer, so a topic that comes back after
      // another one gets a second entry.
      if (last_rkt) ravlin_buf_finalize_arraycnt(rkbuf, of_PartCnt, static_cast<size_t>(PartCnt));
      ravlin_buf_write_kstr(rkbuf, rktp->rktp_rkt->rkt_topic);
      of_PartCnt = ravlin_buf_write_arraycnt_pos(rkbuf);
      PartCnt = 0;
      TopicCnt++;
      last_rkt = rktp->rktp_rkt;
    }
    ravlin_buf_write_i32(rkbuf, rktp->rktp_partition);
    PartCnt++;
  }
  // The last topic is closed here as no later one does it; with no partitions there is nothing to
  // close.
  if (last_rkt) ravlin_buf_finalize_arraycnt(rkbuf, of_PartCnt, static_cast<size_t>(PartCnt));
  ravlin_buf_finalize_arraycnt(rkbuf, of_TopicCnt, static_cast<size_t>(TopicCnt));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  rkbuf->max_retries = 0; /* the transaction manager registers again on its own */
  // Hands over the request together with the reply queue. The return value below says only that it
  // was queued; the broker's answer reaches resp_cb later.
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Names just the consumer group, with no partitions or offsets in the request.
ravlin_resp_err_t ravlin_AddOffsetsToTxnRequest(ravlin_broker_t *rkb, const char *transactional_id, ravlin_pid_t pid,
                                                const char *group_id, char *errstr, size_t errstr_size,
                                                ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  int16_t v = negotiate(rkb, RAVLINP_AddOffsetsToTxn, 0, "AddOffsetsToTxnRequest", errstr, errstr_size, replyq);
  if (v == -1) return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_AddOffsetsToTxn, 1, 100);
  ravlin_buf_write_str(rkbuf, transactional_id, -1);
  ravlin_buf_write_i64(rkbuf, pid.id);
  ravlin_buf_write_i16(rkbuf, pid.epoch);
  ravlin_buf_write_str(rkbuf, group_id, -1);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  rkbuf->max_retries = 2147483647; /* retried within the request's time-out */
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Ends the transaction either way: committed true sends 1 to commit, false sends 0 to abort.
ravlin_resp_err_t ravlin_EndTxnRequest(ravlin_broker_t *rkb, const char *transactional_id, ravlin_pid_t pid,
                                       bool committed, char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                       ravlin_resp_cb_t *resp_cb, void *opaque) {
  // The highest version asked for is 1 here, against 0 for the other two requests, yet the fields
  // written below are the same for both versions.
  int16_t v = negotiate(rkb, RAVLINP_EndTxn, 1, "EndTxnRequest", errstr, errstr_size, replyq);
  if (v == -1) return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_EndTxn, 1, 500);
  ravlin_buf_write_str(rkbuf, transactional_id, -1);
  ravlin_buf_write_i64(rkbuf, pid.id);
  ravlin_buf_write_i16(rkbuf, pid.epoch);
  ravlin_buf_write_i8(rkbuf, committed ? 1 : 0);
  // Keeps the outcome on the request itself, which the response callback receives along with the
  // reply, so it can tell a commit from an abort without decoding the body.
  rkbuf->u.EndTxn.commit = committed;
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  // As with AddOffsetsToTxn, the retry count sets no practical limit.
  rkbuf->max_retries = 2147483647;
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// What becomes of the messages of one Produce request: delivered, sent
// again, or failed; their persistence status; leader look-ups; and for the
// idempotent producer the partition's sequence state, drains before epoch
// bumps or id resets, and fatal errors where the order can no longer be kept.
#include <cinttypes>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "eos/ravlin_idempotence.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

namespace {

// Settles a finished Produce request: takes its messages off the in-flight counts, works out
// whether they were stored, and either puts them back on the partition or hands them to the
// delivery report. For an idempotent producer a failure first goes through
// ravlin_produce_idemp_error, which may change the error, action and status. The partition's
// next_ack_seq, next_err_seq and acked_msgid are shared state under rktp_lock; the gap between the
// two sequences records that an earlier batch failed. Sequences are settled before the partition's
// last in-flight request is signed off, so a waiting drain sees the final values.
const char *kDifferentRecord =
    "Failed to append record because it was part of a batch which had one more more invalid records";

// The least certain answer wins if several flags are set, so a message that may have been stored
// is not reported as absent. No flag at all, as with a bare retry action, reads as not persisted.
ravlin_msg_status_t status_of(int actions) {
  if (actions & RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED) return RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED;
  if (actions & RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED) return RAVLIN_MSG_STATUS_NOT_PERSISTED;
  if (actions & RAVLIN_ERR_ACTION_MSG_PERSISTED) return RAVLIN_MSG_STATUS_PERSISTED;
  return RAVLIN_MSG_STATUS_NOT_PERSISTED;
}

/* The delivery report of what is left in the batch. */
void report(ravlin_broker_t *rkb, ravlin_msgbatch_t *batch, ravlin_resp_err_t err, const ravlin_Produce_result_t *presult,
            ravlin_msg_status_t status) {
  // After a retry that took back all the messages there is nothing to report, and no copy of the
  // result is made.
  if (ravlin_msgq_len(&batch->msgq) == 0) return;
  // The messages' broker, offsets, timestamps and status: set by the
  // delivery report as it hands them out.
  ravlin_dr_meta_t meta{ravlin_broker_id(rkb), status, presult->offset, presult->timestamp};
  // The messages' texts point into the report's own copy of the result.
  ravlin_Produce_result_t *copy = ravlin_Produce_result_copy(presult);
  if (copy->record_errors_cnt > 0) {
    int64_t i = 0;
    int32_t j = 0;
    // Messages and record errors are walked together, which relies on the errors being in
    // ascending batch_index. With 4 messages and errors at 1 and 3, messages 1 and 3 get their own
    // text, while 0 and 2 are marked as having failed because of others.
    for (ravlin_msg_t *rkm = ravlin_msgq_first(&batch->msgq); rkm; rkm = rkm->rkm_next, i++) {
      if (j < copy->record_errors_cnt && copy->record_errors[j].batch_index == i) {
        rkm->rkm_u.producer.errstr = copy->record_errors[j].errstr;
        // A single record error leaves this message's err unset here; the batch's error passed to
        // the delivery report describes it.
        if (copy->record_errors_cnt > 1) rkm->rkm_rkmessage.err = RAVLIN_RESP_ERR_INVALID_RECORD;
        j++;
      } else {
        rkm->rkm_u.producer.errstr = kDifferentRecord;
        rkm->rkm_rkmessage.err = RAVLIN_RESP_ERR__INVALID_DIFFERENT_RECORD;
      }
    }
  } else if (copy->errstr) {
    for (ravlin_msg_t *rkm = ravlin_msgq_first(&batch->msgq); rkm; rkm = rkm->rkm_next)
      rkm->rkm_u.producer.errstr = copy->errstr;
  }
  // The copy goes along with the messages and is not freed here, since their errstr fields point
  // into it.
  ravlin_dr_msgq1(batch->rktp->rktp_rkt, &batch->msgq, err, copy, &meta);
}

/* Raises a fatal error: the transaction manager's for a transactional producer. */
void raise_fatal(ravlin_t *rk, ravlin_resp_err_t err, const char *text) {
  // The text is passed as an argument to "%s", so a percent sign in it is not taken for a format.
  if (rk->conf.transactional_id)
    ravlin_txn_set_fatal_error(rk, true, err, "%s", text);
  else
    ravlin_set_fatal_error(rk, err, "%s", text);
}

}  // namespace

/* An idempotent producer's reading of a failed batch, from the partition's
 * producer id and sequences as they were when the answer came: the batch of
 * an older producer id fails; an out-of-order answer is a gap left by an
 * earlier failed request (retried after an epoch bump), the oldest request in
 * flight failing (desynchronisation) or a rewound sequence (both fatal); a
 * duplicate is a success never acknowledged; an unknown producer id fails the
 * transaction, is retried with a new id when nothing can be duplicated, or is
 * fatal. */
void ravlin_produce_idemp_error(ravlin_broker_t *rkb, ravlin_msgbatch_t *batch, ravlin_pid_t part_pid,
                                int32_t snap_next_ack, int32_t snap_next_err, ravlin_produce_err_outcome_t *o) {
  ravlin_t *rk = rkb->rk;
  ravlin_toppar_t *rktp = batch->rktp;
  ravlin_topic_t *rkt = rktp->rktp_rkt;
  const char *topic = rkt->rkt_topic->str;
  int32_t partition = rktp->rktp_partition;
  int32_t cnt = ravlin_msgq_len(&batch->msgq);
  ravlin_msg_t *firstmsg = ravlin_msgq_first(&batch->msgq);
  // The batch must not be empty: both ends are dereferenced below, and the caller checks firstmsg
  // before calling.
  ravlin_msg_t *lastmsg = ravlin_msgq_last(&batch->msgq);
  // The original code is kept because o->err may be overwritten, while the branches and the fatal
  // error need the one received.
  const ravlin_resp_err_t err = o->err;
  char fatal[1024] = "";
  int64_t state_age_ms;
  {
    std::shared_lock lk(rk->lock);
    state_age_ms = (ravlin_clock() - rk->eos.ts_idemp_state) / 1000;
  }
  // The first failure notes in the first message where the batch ended, for example 15 for msgids
  // 11 to 15. A later failure of the same batch must end at the same message, because the broker
  // recognises a resend by its producer id and sequence range, so a resend has to cover the same
  // messages.
  if (firstmsg->rkm_u.producer.last_msgid == 0)
    firstmsg->rkm_u.producer.last_msgid = lastmsg->rkm_u.producer.msgid;
  else
    RAVLIN_ASSERT(rk, firstmsg->rkm_u.producer.last_msgid == lastmsg->rkm_u.producer.msgid);
  // The partition's last error, its name followed by " (actions ...)" in the
  // fatal texts and by ", actions ..." inside the parenthesis of the ERRSEQ line.
  auto last_err_text = [&](char *buf, size_t size, bool in_parens) {
    // The lambda takes rktp_lock itself, so it must not be called with that lock held.
    std::lock_guard lk(rktp->rktp_lock);
    std::snprintf(buf, size,
                  "%s%sactions %s, base seq %" PRId32 "..%" PRId32 ", base msgid %" PRIu64 ", %" PRId64 "ms ago%s",
                  ravlin_err2name(rktp->rktp_last_err.err), in_parens ? ", " : " (",
                  ravlin_actions2str(rktp->rktp_last_err.actions), rktp->rktp_last_err.base_seq,
                  rktp->rktp_last_err.last_seq, rktp->rktp_last_err.base_msgid,
                  rktp->rktp_last_err.ts ? (ravlin_clock() - rktp->rktp_last_err.ts) / 1000 : -1,
                  in_parens ? "" : ")");
  };
  // This comes before any look at the error code: once the partition has moved to another id, the
  // old sequences cannot be compared with its state. Whether the messages were stored is unknown,
  // and sending them under the new id could duplicate them, so they fail.
  if (!ravlin_pid_eq(batch->pid, part_pid)) {
    ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "ERRPID", "%.*s [%" PRId32 "] PID mismatch: request %s != partition %s: failing messages with error %s",
               rkt->rkt_topic->len, topic, partition, ravlin_pid2str(batch->pid), ravlin_pid2str(part_pid),
               ravlin_err2str(err));
    o->actions = RAVLIN_ERR_ACTION_PERMANENT;
    o->status = RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED;
  } else if (err == RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER) {
    char lasterr[256];
    // The distance is measured from the next sequence expected to be acknowledged. If that is 10,
    // a base of 10 gives 0, a base of 15 gives 5 (something before it is missing), and a base of 5
    // gives -5 (it was already passed).
    int32_t r = batch->first_seq - snap_next_ack;
    last_err_text(lasterr, sizeof lasterr, r > 0);
    // Nothing older is outstanding that could explain the refusal, so client and broker disagree
    // on the sequence itself and a resend could not be trusted to keep the order.
    if (r == 0) {
      std::snprintf(fatal, sizeof fatal,
                    "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed due to sequence desynchronization with broker %" PRId32
                    " (%s, base seq %" PRId32 ", idemp state change %" PRId64 "ms ago, last partition error %s",
                    rkt->rkt_topic->len, topic, partition, cnt, ravlin_broker_id(rkb), ravlin_pid2str(batch->pid),
                    batch->first_seq, state_age_ms, lasterr);
      o->actions = RAVLIN_ERR_ACTION_PERMANENT;
      o->status = RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED;
    } else if (r > 0) {
      ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "ERRSEQ",
                 "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed due to skipped sequence numbers (%s, base seq %" PRId32
                 " > next seq %" PRId32 ") caused by previous failed request (%s): recovering and retrying",
                 rkt->rkt_topic->len, topic, partition, cnt, ravlin_pid2str(batch->pid), batch->first_seq,
                 snap_next_ack, lasterr);
      // The bump waits for the requests in flight and then starts the sequences anew, which
      // removes the gap that made the broker refuse this batch.
      ravlin_idemp_drain_epoch_bump0(rk, true, err, "skipped sequence numbers");
      o->actions = RAVLIN_ERR_ACTION_RETRY;
      o->status = RAVLIN_MSG_STATUS_NOT_PERSISTED;
      // The messages were refused because of an earlier request, so this attempt does not use up
      // one of their retries.
      o->incr_retry = 0;
    } else {
      std::snprintf(fatal, sizeof fatal,
                    "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed with rewound sequence number on broker %" PRId32
                    " (%s, base seq %" PRId32 " < next seq %" PRId32 "): last error %s",
                    rkt->rkt_topic->len, topic, partition, cnt, ravlin_broker_id(rkb), ravlin_pid2str(batch->pid),
                    batch->first_seq, snap_next_ack, lasterr);
      o->actions = RAVLIN_ERR_ACTION_PERMANENT;
      o->status = RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED;
      o->update_next_err = false;
    }
  } else if (err == RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER) {
    ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "DUPSEQ",
               "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed due to duplicate sequence number: previous send succeeded "
               "but was not acknowledged (%s, base seq %" PRId32 "): marking the messages successfully delivered",
               rkt->rkt_topic->len, topic, partition, cnt, ravlin_pid2str(batch->pid), batch->first_seq);
    // The error is turned into a success, so the caller reports the messages as delivered and
    // moves next_ack_seq past them. The offset stays whatever the reply held.
    o->err = RAVLIN_RESP_ERR_NO_ERROR;
    o->actions = 0;
    o->status = RAVLIN_MSG_STATUS_PERSISTED;
    o->update_next_ack = true;
  } else if (err == RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID) {
    int retries = firstmsg->rkm_u.producer.retries;
    // A transactional producer does not retry here: the abort discards the transaction's messages
    // anyway, and the bumped epoch gives the next one clean sequences.
    if (rk->conf.transactional_id) {
      ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "UNKPID",
                 "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed due to unknown producer id (%s, base seq %" PRId32
                 ", %d retries): failing the current transaction",
                 rkt->rkt_topic->len, topic, partition, cnt, ravlin_pid2str(batch->pid), batch->first_seq, retries);
      ravlin_idemp_drain_epoch_bump0(rk, true, err, "unknown producer id");
      ravlin_txn_set_abortable_error_with_bump(
          rk, err, "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed due to unknown producer id",
          rkt->rkt_topic->len, topic, partition, cnt);
      o->actions = RAVLIN_ERR_ACTION_PERMANENT;
      o->status = RAVLIN_MSG_STATUS_NOT_PERSISTED;
      o->incr_retry = 0;
    } else if (retries == 0 && batch->first_seq == snap_next_err) {
      ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "UNKPID",
                 "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed due to unknown producer id (%s, base seq %" PRId32
                 ", %d retries): no risk of duplication/reordering: resetting PID and retrying",
                 rkt->rkt_topic->len, topic, partition, cnt, ravlin_pid2str(batch->pid), batch->first_seq, retries);
      ravlin_idemp_drain_epoch_bump0(rk, true, err, "unknown producer id");
      o->actions = RAVLIN_ERR_ACTION_RETRY;
      o->status = RAVLIN_MSG_STATUS_NOT_PERSISTED;
      o->incr_retry = 0;
    } else {
      std::snprintf(fatal, sizeof fatal,
                    "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed due to unknown producer id (broker %" PRId32
                    " %s, base seq %" PRId32 ", %d retries): unable to retry without risking duplication/reordering",
                    rkt->rkt_topic->len, topic, partition, cnt, ravlin_broker_id(rkb), ravlin_pid2str(batch->pid),
                    batch->first_seq, retries);
      o->actions = RAVLIN_ERR_ACTION_PERMANENT;
      o->status = RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED;
    }
  }
  // The fatal error is raised here, with no lock held by this function. Error codes not handled
  // above, such as a transport failure, leave the outcome as the caller filled it in.
  if (*fatal) raise_fatal(rk, err, fatal);
}

// Must run once for each request, since it lowers the in-flight counters. On return the messages
// have left the batch, either back to the partition for another attempt or out through the
// delivery report.
void ravlin_msgbatch_handle_Produce_result(ravlin_broker_t *rkb, ravlin_msgbatch_t *batch, ravlin_resp_err_t err,
                                           ravlin_Produce_result_t *presult, const ravlin_buf_t *request) {
  ravlin_t *rk = rkb->rk;
  ravlin_toppar_t *rktp = batch->rktp;
  ravlin_topic_t *rkt = rktp->rktp_rkt;
  const char *topic = rkt->rkt_topic->str;
  int32_t partition = rktp->rktp_partition;
  bool idemp = rk->conf.enable_idempotence;
  int32_t cnt = ravlin_msgq_len(&batch->msgq);
  RAVLIN_ASSERT(rk, rktp->rktp_msgs_inflight.load() >= cnt);
  // fetch_sub returns the value before the subtraction, so cnt is taken off again to get the new
  // one. Doing it in one atomic step means two answers arriving together cannot both miss the
  // moment the count reaches zero.
  bool last_inflight = rktp->rktp_msgs_inflight.fetch_sub(cnt) - cnt == 0;
  rktp->rktp_reqs_inflight.fetch_sub(1);
  // Sequences run from 0 to 2147483647 and then wrap to 0. The sum is made in 64 bits to avoid
  // signed overflow: base 2147483645 with 5 messages gives 2147483650, which the mask turns into
  // 2.
  int32_t next_seq = static_cast<int32_t>((static_cast<int64_t>(batch->first_seq) + cnt) & 0x7fffffff);
  int32_t last_seq = batch->first_seq + cnt - 1;
  ravlin_msg_t *firstmsg = ravlin_msgq_first(&batch->msgq);
  ravlin_msg_t *lastmsg = ravlin_msgq_last(&batch->msgq);
  uint64_t first_msgid = firstmsg ? firstmsg->rkm_u.producer.msgid : 0;

  if (!err) {
    ravlin_dbg(rk, RAVLIN_DBG_MSG, "MSGSET", "%s [%" PRId32 "]: MessageSet with %i message(s) (MsgId %" PRIu64 ", BaseSeq %" PRId32 ") delivered",
               topic, partition, cnt, first_msgid, batch->first_seq);
    // With acks 0 success means no more than that the request was sent, so storage cannot be
    // claimed.
    ravlin_msg_status_t status =
        rkt->rkt_conf.request_required_acks == 0 ? RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED : RAVLIN_MSG_STATUS_PERSISTED;
    if (idemp && firstmsg) {
      char fatal[512] = "";
      bool implicit_ack = false;
      uint64_t first = firstmsg->rkm_u.producer.msgid, last = lastmsg->rkm_u.producer.msgid;
      {
        std::lock_guard lk(rktp->rktp_lock);
        // The broker accepts sequences in order, so this success proves that earlier messages
        // still waiting for an answer were stored as well. With acked_msgid 10 and a batch of 16
        // to 20, messages 11 to 15 are acknowledged implicitly.
        if (rktp->rktp_eos.acked_msgid < first - 1) {
          // An earlier batch failed, leaving next_ack_seq at, say, 10 and next_err_seq at 15, and
          // the broker should have refused base 15 because of the gap. Its acceptance means that a
          // retry of 10 to 14 would land behind it, so the order is lost.
          implicit_ack = true;
        } else if (batch->first_seq != rktp->rktp_eos.next_ack_seq && batch->first_seq == rktp->rktp_eos.next_err_seq) {
          std::snprintf(fatal, sizeof fatal,
                        "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) succeeded when expecting failure (broker %" PRId32
                        " %s, base seq %" PRId32 ", next ack seq %" PRId32 ", next err seq %" PRId32
                        ": unable to retry without risking duplication/reordering",
                        rkt->rkt_topic->len, topic, partition, cnt, ravlin_broker_id(rkb), ravlin_pid2str(batch->pid),
                        batch->first_seq, rktp->rktp_eos.next_ack_seq, rktp->rktp_eos.next_err_seq);
          rktp->rktp_eos.next_err_seq = next_seq;
        }
        if (!*fatal) {
          // While no failure is pending the two sequences are equal and move together: 10 and 10
          // become 15 and 15 after 5 messages. If next_err_seq is already ahead at 20, only
          // next_ack_seq moves.
          if (rktp->rktp_eos.next_err_seq == rktp->rktp_eos.next_ack_seq) rktp->rktp_eos.next_err_seq = next_seq;
          rktp->rktp_eos.next_ack_seq = next_seq;
        }
        // The mark must not go backwards when the answer for an older batch comes in late.
        if (last > rktp->rktp_eos.acked_msgid) rktp->rktp_eos.acked_msgid = last;
      }
      // Earlier messages are acknowledged before this batch is reported, following message order.
      // Both this and the fatal error wait until rktp_lock has been released.
      if (implicit_ack) ravlin_dr_implicit_ack(rkb, rktp, last);
      if (*fatal) raise_fatal(rk, RAVLIN_RESP_ERR__INCONSISTENT, fatal);
    }
    report(rkb, batch, RAVLIN_RESP_ERR_NO_ERROR, presult, status);
  } else {
    ravlin_msg_status_t status = RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED;
    bool update_next_ack = false, update_next_err = true;
    bool skip_seq_update = false;
    // On termination there is no retry, drain or error analysis; next_err_seq is moved past the
    // batch and the messages are reported as possibly persisted.
    if (err == RAVLIN_RESP_ERR__DESTROY) {
      std::lock_guard lk(rktp->rktp_lock);
      rktp->rktp_eos.next_err_seq = next_seq;
      skip_seq_update = true;
    } else {
      ravlin_broker_t *leader;
      ravlin_pid_t part_pid;
      int32_t snap_next_ack, snap_next_err;
      {
        // The id and both sequences are copied under one hold of the lock, so they belong to the
        // same moment even if another thread changes the partition during the analysis.
        std::lock_guard lk(rktp->rktp_lock);
        leader = rktp->rktp_broker;
        part_pid = rktp->rktp_eos.pid;
        snap_next_ack = rktp->rktp_eos.next_ack_seq;
        snap_next_err = rktp->rktp_eos.next_err_seq;
      }
      // The list holds pairs, the actions first and then the error they apply to, up to
      // RAVLIN_ERR_ACTION_END; a new entry must keep that order. The status flags follow where the
      // failure struck: NOT_ENOUGH_REPLICAS is refused before the append, the AFTER_APPEND variant
      // once the leader has written the messages.
      int actions = ravlin_err_action(
          rkb, err, request, RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED, RAVLIN_RESP_ERR__TRANSPORT,
          RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
          RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED, RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
          RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED,
          RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR, RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED,
          RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS, RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED,
          RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND, RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED,
          RAVLIN_RESP_ERR__TIMED_OUT_QUEUE, RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED,
          RAVLIN_RESP_ERR__TIMED_OUT, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED,
          RAVLIN_RESP_ERR__MSG_TIMED_OUT, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED,
          RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED,
          RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED,
          RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID, RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED,
          RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH, RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR__RETRY, RAVLIN_ERR_ACTION_END);
      ravlin_dbg(rk, RAVLIN_DBG_MSG, "MSGSET", "%s [%" PRId32 "]: MessageSet with %i message(s) (MsgId %" PRIu64 ", BaseSeq %" PRId32
                 ") encountered error: %s (actions %s)%s", topic, partition, cnt, first_msgid, batch->first_seq,
                 ravlin_err2str(err), ravlin_actions2str(actions), leader != rkb ? " [NOT LEADER]" : "");
      status = status_of(actions);
      int incr_retry = 1;
      if (idemp && firstmsg) {
        // The outcome carries the generic verdict in and the idempotent one out; each field is
        // copied back because the steps below use the locals.
        ravlin_produce_err_outcome_t o{err, actions, status, incr_retry, update_next_ack, update_next_err};
        ravlin_produce_idemp_error(rkb, batch, part_pid, snap_next_ack, snap_next_err, &o);
        err = o.err;
        actions = o.actions;
        status = o.status;
        incr_retry = o.incr_retry;
        update_next_ack = o.update_next_ack;
        update_next_err = o.update_next_err;
      }

      {
        // This is stored after the idempotent analysis, so the texts made there quote the previous
        // error and not the current one. What is kept is the revised error and actions.
        std::lock_guard lk(rktp->rktp_lock);
        rktp->rktp_last_err.err = err;
        rktp->rktp_last_err.actions = actions;
        rktp->rktp_last_err.ts = ravlin_clock();
        rktp->rktp_last_err.base_seq = batch->first_seq;
        rktp->rktp_last_err.last_seq = last_seq;
        rktp->rktp_last_err.base_msgid = first_msgid;
      }

      // A refresh alone also leads to a retry: a transport error carries no retry flag, yet its
      // messages go back to the partition.
      if (actions & (RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY)) {
        if (actions & RAVLIN_ERR_ACTION_REFRESH) {
          ravlin_toppar_leader_unavailable(rktp, "produce", err);
          // When the leader merely has to be looked up again the attempt is not counted. Transport
          // and storage errors do count, so they cannot repeat without limit.
          if (err != RAVLIN_RESP_ERR__TRANSPORT && err != RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR) incr_retry = 0;
        }
        // A request that never went out cannot have stored anything and costs the messages no
        // retry.
        if (!(request->flags & RAVLIN_OP_F_SENT)) incr_retry = 0;
        if (!incr_retry) status = RAVLIN_MSG_STATUS_NOT_PERSISTED;
        // Newer batches must not overtake the returned ones, so the partition is drained first.
        // Since the messages are unresolved, next_ack_seq stays where it is.
        if (idemp) {
          update_next_ack = false;
          update_next_err = true;
          std::lock_guard lk(rktp->rktp_lock);
          ravlin_idemp_drain_toppar(rktp, "drain before retrying");
        }
        ravlin_toppar_retry_msgq(rktp, &batch->msgq, incr_retry, status);
        // Messages that may not be retried again stay in the batch. If none stay, the sequences
        // are settled now and the failure handling below is skipped; otherwise the rest goes on
        // and is reported with the error.
        if (ravlin_msgq_len(&batch->msgq) == 0) {
          std::lock_guard lk(rktp->rktp_lock);
          if (update_next_ack) rktp->rktp_eos.next_ack_seq = next_seq;
          if (update_next_err) rktp->rktp_eos.next_err_seq = next_seq;
          skip_seq_update = true;
        }
      }
      if (!skip_seq_update && (actions & RAVLIN_ERR_ACTION_PERMANENT) && idemp) {
        // Another instance with the same transactional id has taken over, so nothing this producer
        // sends can be accepted any more. This branch returns early and therefore does its own
        // report and in-flight sign-off.
        if (rk->conf.transactional_id && err == RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH) {
          ravlin_txn_set_fatal_error(rk, true, RAVLIN_RESP_ERR__FENCED,
                                     "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed: %s (broker %" PRId32
                                     " %s, base seq %" PRId32 "): transactional producer fenced by newer producer instance",
                                     rkt->rkt_topic->len, topic, partition, cnt, ravlin_err2str(err),
                                     ravlin_broker_id(rkb), ravlin_pid2str(batch->pid), batch->first_seq);
          ravlin_idemp_drain_reset(rk, "fenced by new transactional producer");
          {
            std::lock_guard lk(rktp->rktp_lock);
            rktp->rktp_eos.next_err_seq = next_seq;
          }
          report(rkb, batch, err, presult, status);
          if (last_inflight) ravlin_idemp_inflight_toppar_sub(rk, rktp);
          return;
        }
        if (rk->conf.transactional_id) {
          // The failed messages leave a gap in the partition's sequence that
          // the broker would refuse in the next transaction: the abort bumps
          // the epoch, which starts the sequences anew.
          ravlin_txn_set_abortable_error_with_bump(rk, err,
                                         "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed: %s (broker %" PRId32
                                         " %s, base seq %" PRId32 "): current transaction must be aborted",
                                         rkt->rkt_topic->len, topic, partition, cnt, ravlin_err2str(err),
                                         ravlin_broker_id(rkb), ravlin_pid2str(batch->pid), batch->first_seq);
        } else if (rk->conf.enable_gapless_guarantee) {
          ravlin_set_fatal_error(rk, RAVLIN_RESP_ERR__GAPLESS_GUARANTEE,
                                 "ProduceRequest for %.*s [%" PRId32 "] with %d message(s) failed: %s (broker %" PRId32
                                 " %s, base seq %" PRId32 "): unable to satisfy gap-less guarantee",
                                 rkt->rkt_topic->len, topic, partition, cnt, ravlin_err2str(err), ravlin_broker_id(rkb),
                                 ravlin_pid2str(batch->pid), batch->first_seq);
          ravlin_idemp_drain_reset(rk, "unable to satisfy gap-less guarantee");
        } else {
          ravlin_idemp_drain_epoch_bump0(rk, true, err, "message sequence gap");
        }
        // next_ack_seq stays behind on purpose. If batch 10 to 14 fails, it remains 10 while
        // next_err_seq becomes 15, so a following request refused at base 15 is seen as the result
        // of this gap and not as desynchronisation.
        update_next_ack = false;
        update_next_err = true;
      }
      // Both request timeouts reach the application as a message timeout. The change comes this
      // late because the action table and retry step need the original code.
      if (err == RAVLIN_RESP_ERR__TIMED_OUT || err == RAVLIN_RESP_ERR__TIMED_OUT_QUEUE) {
        err = RAVLIN_RESP_ERR__MSG_TIMED_OUT;
      } else if (err == RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED) {
        // The error is set on the topic as well, under its exclusive lock, since the refusal
        // concerns the whole topic and not just this batch.
        std::unique_lock lk(rkt->rkt_lock);
        ravlin_topic_set_error(rkt, err);
      }
      // This covers failures not settled earlier, among them the duplicate that became a success:
      // both sequences then move past the batch.
      if (!skip_seq_update) {
        std::lock_guard lk(rktp->rktp_lock);
        if (update_next_ack) rktp->rktp_eos.next_ack_seq = next_seq;
        if (update_next_err) rktp->rktp_eos.next_err_seq = next_seq;
      }
    }
    report(rkb, batch, err, presult, status);
  }

  // This comes last because a drain may be waiting for the partition to have nothing in flight,
  // and the id or epoch change after it relies on settled sequences.
  if (idemp && last_inflight) ravlin_idemp_inflight_toppar_sub(rk, rktp);
}

// The coordinator replies that carry out send_offsets_to_transaction
// (AddOffsetsToTxn to the transaction coordinator, then TxnOffsetCommit to
// the group's own coordinator) and that end a transaction (EndTxn). Each
// classifies its errors as retried, abortable or fatal and sets the result
// of the call in progress. Main thread only.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_coord.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "eos/ravlin_idempotence.h"
#include "proto/ravlin_request.h"
#include "proto/ravlin_topic_partition_wire.h"
#include "topic/ravlin_partition_list.h"
#include "txn/ravlin_txn.h"

namespace {

// ts_sent is divided by 1000 for the "after %dms" part of the messages. A null request gives 0, so
// error paths can call this without checking first.
int request_ms(const ravlin_buf_t *request) { return request ? static_cast<int>(request->ts_sent / 1000) : 0; }

// The callers rely on two special values: 0 means the time of the call is used up, and -1 means it
// has no limit. A plain "remains > 0" test would therefore wrongly stop a call without a limit.
int op_remains(ravlin_op_t *rko) { return ravlin_txn_timeout_remains(ravlin_txn_offsets_payload(rko)->abs_timeout); }

/* ------------------------------------------------------------------------ */
/* TxnOffsetCommit goes to the group's own coordinator through the handle's
 * coordinator lookup (cache, else FindCoordinator), after an optional delay;
 * the lookup's failures come back to the response handler. */

void group_coord_req(ravlin_t *rk, ravlin_op_t *rko, int delay_ms) {
  // The request gets the shorter of the socket timeout and the time left for the whole call. With
  // a socket timeout of 60000 and 2500 left it gets 2500; with 90000 left, or -1 for no limit, it
  // gets 60000.
  const int remains = op_remains(rko);
  const int timeout_ms = remains == -1 || remains > rk->conf.socket_timeout_ms ? rk->conf.socket_timeout_ms : remains;
  // The op is passed twice: once for the send function, which reads the offsets from it, and once
  // as the opaque of the response handler, which destroys it or sends it round again. The reply
  // queue takes its own reference to the ops queue, which brings the reply back to the main
  // thread.
  ravlin_coord_req(rk, RAVLIN_COORD_GROUP, ravlin_txn_offsets_payload(rko)->cgmetadata->group_id,
                   ravlin_txn_send_TxnOffsetCommitRequest, rko, delay_ms, timeout_ms,
                   ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ravlin_txn_handle_TxnOffsetCommit, rko);
}

/* TxnOffsetCommit's request and reply fields. */
const ravlin_topic_partition_field_t offset_fields_v0[] = {
    RAVLIN_TOPIC_PARTITION_FIELD_PARTITION, RAVLIN_TOPIC_PARTITION_FIELD_OFFSET,
    RAVLIN_TOPIC_PARTITION_FIELD_METADATA, RAVLIN_TOPIC_PARTITION_FIELD_END};
// Used from version 2 on. The order of the entries is the order on the wire, so the epoch has to
// stay between offset and metadata, and the END entry has to close the list.
const ravlin_topic_partition_field_t offset_fields_v2[] = {
    RAVLIN_TOPIC_PARTITION_FIELD_PARTITION, RAVLIN_TOPIC_PARTITION_FIELD_OFFSET, RAVLIN_TOPIC_PARTITION_FIELD_EPOCH,
    RAVLIN_TOPIC_PARTITION_FIELD_METADATA, RAVLIN_TOPIC_PARTITION_FIELD_END};
const ravlin_topic_partition_field_t reply_fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                        RAVLIN_TOPIC_PARTITION_FIELD_ERR,
                                                        RAVLIN_TOPIC_PARTITION_FIELD_END};

}  // namespace

/* ------------------------------------------------------------------------ */
/* AddOffsetsToTxn */

void ravlin_txn_handle_AddOffsetsToTxn(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                       ravlin_buf_t *request, void *opaque) {
  // This handler owns the op. Each way out either destroys it, leaves it with a request that is
  // being retried, or passes it on to TxnOffsetCommit.
  auto *rko = static_cast<ravlin_op_t *>(opaque);
  if (err == RAVLIN_RESP_ERR__DESTROY) {
    ravlin_op_destroy(rko);
    return;
  }
  // The throttle time comes before the error code in the reply, so it has to be read first even
  // though its value is not used here. A reply too short for both becomes an underflow, which ends
  // in the default case as an abortable error.
  if (!err) {
    int16_t ErrorCode = 0;
    if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_i16(rkbuf, &ErrorCode))
      err = RAVLIN_RESP_ERR__UNDERFLOW;
    else
      err = static_cast<ravlin_resp_err_t>(ErrorCode);
  }
  // Remembers whether this reply really lowered the counter, so that the timeout case below gives
  // back only what was taken. A successful reply that arrives too late also becomes a timeout, but
  // was never subtracted and must not be added.
  bool subtracted = false;
  if (err && rk->eos.txn_req_cnt > 0) {
    rk->eos.txn_req_cnt--;
    subtracted = true;
  }
  int remains = op_remains(rko);
  // A success is of no use if no time is left to commit the offsets. The call then fails as timed
  // out, and since remains is 0 the retry further down is skipped.
  if (!err && remains == 0) err = RAVLIN_RESP_ERR__TIMED_OUT;

  int actions = 0;
  switch (err) {
    case RAVLIN_RESP_ERR_NO_ERROR:
      break;
    case RAVLIN_RESP_ERR__DESTROY:
    case RAVLIN_RESP_ERR__OUTDATED:
      // An outdated reply matches none of the fatal, refresh, retry or permanent branches below.
      // The call in progress still gets the error as its result, but the transaction state is left
      // alone.
      actions = RAVLIN_ERR_ACTION_SPECIAL;
      break;
    case RAVLIN_RESP_ERR__TRANSPORT:
    case RAVLIN_RESP_ERR__TIMED_OUT:
      // The coordinator may have seen it: it stays counted.
      if (subtracted) rk->eos.txn_req_cnt++;
      actions = RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_REFRESH;
      break;
    case RAVLIN_RESP_ERR__TIMED_OUT_QUEUE:
      // Unlike the timeout above, this request timed out while still queued and did not reach the
      // coordinator, so the counter stays lowered. The application sees the ordinary timeout code.
      err = RAVLIN_RESP_ERR__TIMED_OUT;
      actions = RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_REFRESH;
      break;
    case RAVLIN_RESP_ERR_REQUEST_TIMED_OUT:
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
      actions = RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_REFRESH;
      break;
    case RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
    case RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS:
      // The coordinator is the right one but not ready yet, so the request is repeated without
      // looking for a new coordinator.
      actions = RAVLIN_ERR_ACTION_RETRY;
      break;
    case RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RAVLIN_RESP_ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT:
    case RAVLIN_RESP_ERR_INVALID_TXN_STATE:
    case RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED:
      actions = RAVLIN_ERR_ACTION_FATAL;
      break;
    case RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH:
      err = RAVLIN_RESP_ERR__FENCED;
      actions = RAVLIN_ERR_ACTION_FATAL;
      break;
    case RAVLIN_RESP_ERR_PRODUCER_FENCED:
      // Fatal only where the transaction ends (EndTxn): while its offsets
      // are added the application can still abort the transaction.
      err = RAVLIN_RESP_ERR__FENCED;
      // The error code is the same as for an invalid epoch, but the action differs, so callers
      // must go by the action and not by the code to tell whether the producer can go on.
      actions = RAVLIN_ERR_ACTION_PERMANENT;
      break;
    default:
      actions = RAVLIN_ERR_ACTION_PERMANENT;
      break;
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDOFFSETS", "AddOffsetsToTxn response from %s: %s (%s)", ravlin_txn_broker_name(rkb),
             ravlin_err2name(err), ravlin_actions2str(actions));

  if (actions & RAVLIN_ERR_ACTION_FATAL) {
    ravlin_txn_set_fatal_error(rk, true, err, "Failed to add offsets to transaction: %s", ravlin_err2str(err));
  } else {
    // Refresh and retry are independent flags: a timeout sets both, while a concurrent transaction
    // sets only retry. The coordinator query is started first, so it is under way even if the
    // retry is refused.
    if (actions & RAVLIN_ERR_ACTION_REFRESH) ravlin_txn_coord_timer_start(rk, 50);
    if (actions & RAVLIN_ERR_ACTION_RETRY) {
      ravlin_broker_t *coord = rk->eos.txn_coord;
      ravlin_rkb_dbg(coord, RAVLIN_DBG_EOS, "ADDOFFSETS",
                     "Failed to add offsets to transaction on broker %s: %s (after %dms, %dms remains): error is "
                     "retriable",
                     ravlin_txn_broker_name(rkb), ravlin_err2str(err), request_ms(request), remains);
      // When the retry is accepted, the request keeps the op as its opaque, so it must not be
      // destroyed here. The resent request is counted again because a failure of it will be
      // subtracted again: after NOT_COORDINATOR a count of 1 goes to 0 and back to 1.
      if (remains != 0 && request && ravlin_buf_retry(coord, request)) {
        rk->eos.txn_req_cnt++;
        return;
      }
    }
  }

  if (err) {
    char errstr[512];
    if (rkb)
      ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "ADDOFFSETS", "Failed to add offsets to transaction on broker %s: %s",
                     rkb->name, ravlin_err2str(err));
    std::snprintf(errstr, sizeof errstr, "Failed to add offsets to transaction on broker %s: %s (after %dms)",
                  ravlin_txn_broker_name(rkb), ravlin_err2str(err), request_ms(request));
    // Only a permanent error makes the transaction abortable. A retriable error that could not be
    // retried, for example because time ran out, is returned with its retry flag while the
    // transaction stays as it was.
    if (actions & RAVLIN_ERR_ACTION_PERMANENT) ravlin_txn_set_abortable_error(rk, err, "%s", errstr);
    ravlin_txn_curr_api_set_result(rk, actions, ravlin_error_new(err, "%s", errstr));
    ravlin_op_destroy(rko);
    return;
  }

  // The transaction coordinator has now accepted the group, which must happen before offsets are
  // committed for it. The op moves on without delay, and the call gets its result from the
  // TxnOffsetCommit handler.
  group_coord_req(rk, rko, 0);
}

/* ------------------------------------------------------------------------ */
/* TxnOffsetCommit */

ravlin_resp_err_t ravlin_txn_send_TxnOffsetCommitRequest(ravlin_broker_t *rkb, ravlin_op_t *rko,
                                                         ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                                         void *opaque) {
  // Runs once the group's coordinator is known, which may be well after the call was made. The
  // transaction state is therefore checked again here, and nothing is sent if it has changed.
  ravlin_t *rk = rkb->rk;
  ravlin_pid_t pid;
  {
    std::shared_lock lk(rk->lock);
    if (rk->eos.txn_state != RAVLIN_TXN_STATE_IN_TRANSACTION || rk->eos.idemp_state != RAVLIN_IDEMP_STATE_ASSIGNED ||
        !ravlin_pid_valid(rk->eos.pid))
      return RAVLIN_RESP_ERR__STATE;
    // The pid is copied under the lock, so the id and epoch written below belong together even if
    // the producer gets a new pid meanwhile.
    pid = rk->eos.pid;
  }
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_TxnOffsetCommit, 0, 3, nullptr);
  if (v == -1) return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  auto *p = ravlin_txn_offsets_payload(rko);
  // The size is an estimate of 50 bytes for each offset plus 100 for the rest, so 10 offsets give
  // 600. Version 3 and later use the flexible encoding, which has to be chosen when the buffer is
  // created.
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_TxnOffsetCommit, 1,
                                                       static_cast<size_t>(p->offsets->cnt) * 50 + 100, v >= 3);
  ravlin_buf_write_str(rkbuf, rk->conf.transactional_id, -1);
  ravlin_buf_write_str(rkbuf, p->cgmetadata->group_id, -1);
  ravlin_buf_write_i64(rkbuf, pid.id);
  ravlin_buf_write_i16(rkbuf, pid.epoch);
  // From version 3 the group's coordinator also gets the consumer's generation and member ids,
  // with which it can refuse a commit from a member that has since lost its partitions.
  if (v >= 3) {
    ravlin_buf_write_i32(rkbuf, p->cgmetadata->generation_id);
    ravlin_buf_write_str(rkbuf, p->cgmetadata->member_id, -1);
    ravlin_buf_write_str(rkbuf, p->cgmetadata->group_instance_id, -1);
  }
  int cnt = ravlin_buf_write_topic_partitions(rkbuf, p->offsets, true, false, false, true,
                                              v >= 2 ? offset_fields_v2 : offset_fields_v0);
  // No partition was written, so there is nothing to commit. The buffer has not been queued yet
  // and still belongs to this function, which has to destroy it.
  if (cnt == 0) {
    ravlin_buf_destroy(rkbuf);
    return RAVLIN_RESP_ERR__NO_OFFSET;
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  // This is the largest signed 32-bit value, so in practice the number of retries does not limit
  // the request.
  rkbuf->max_retries = 2147483647;
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// A reply can fail as a whole or for single partitions, and both end up in one err for the switch.
// Retries do not resend the old buffer but start a new coordinator lookup, since the group's
// coordinator may have moved.
void ravlin_txn_handle_TxnOffsetCommit(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                       ravlin_buf_t *request, void *opaque) {
  auto *rko = static_cast<ravlin_op_t *>(opaque);
  char errstr[1024];
  bool have_text = false;
  if (!err) {
    if (!ravlin_buf_read_throttle_time(rkbuf)) {
      err = RAVLIN_RESP_ERR__UNDERFLOW;
    } else {
      ravlin_topic_partition_list_t *parts = ravlin_buf_read_topic_partitions(
          rkbuf, false, true, static_cast<size_t>(ravlin_txn_offsets_payload(rko)->offsets->cnt), reply_fields);
      if (!parts) {
        // A parse error recorded in the buffer is more exact than a plain underflow, so it is
        // preferred when there is one.
        err = rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__UNDERFLOW;
      } else {
        err = ravlin_topic_partition_list_get_err(parts);
        if (!err) {
          ravlin_topic_partition_list_destroy(parts);
          // This is the only successful end of the whole call: AddOffsetsToTxn reports nothing
          // itself when it succeeds.
          ravlin_txn_curr_api_set_result(rk, 0, nullptr);
          ravlin_op_destroy(rko);
          return;
        }
        char liststr[256];
        // Lists only the partitions that failed. The text has to be built before the list is
        // destroyed, and have_text keeps the general message below from overwriting it.
        ravlin_topic_partition_list_str(parts, liststr, sizeof liststr, RAVLIN_LISTSTR_ONLY_ERRORS);
        std::snprintf(errstr, sizeof errstr, "Failed to commit offsets to transaction on broker %s: %s (after %dms)",
                      ravlin_txn_broker_name(rkb), liststr, request_ms(request));
        have_text = true;
        ravlin_topic_partition_list_destroy(parts);
      }
    }
  }
  // The text is built before the switch replaces some codes, so it describes the error as
  // received: for PRODUCER_FENCED the message describes that error while the result carries the
  // fenced code.
  if (!have_text)
    std::snprintf(errstr, sizeof errstr, "Failed to commit offsets to transaction on broker %s: %s (after %d ms)",
                  ravlin_txn_broker_name(rkb), ravlin_err2str(err), request_ms(request));

  int actions = 0;
  switch (err) {
    case RAVLIN_RESP_ERR__DESTROY:
    case RAVLIN_RESP_ERR__OUTDATED:
      ravlin_op_destroy(rko); /* no result */
      return;
    case RAVLIN_RESP_ERR__TIMED_OUT_QUEUE:
      err = RAVLIN_RESP_ERR__TIMED_OUT;
      [[fallthrough]];
    case RAVLIN_RESP_ERR__TRANSPORT:
    case RAVLIN_RESP_ERR__TIMED_OUT:
    case RAVLIN_RESP_ERR_REQUEST_TIMED_OUT:
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
      // The next attempt finds the coordinator anew.
      if (rkb) ravlin_coord_cache_evict(&rk->coord_cache, rkb);
      actions = RAVLIN_ERR_ACTION_RETRY;
      break;
    case RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
    case RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS:
      // The coordinator stays in the cache, because these errors do not mean that it is the wrong
      // one.
      actions = RAVLIN_ERR_ACTION_RETRY;
      break;
    case RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RAVLIN_RESP_ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT:
    case RAVLIN_RESP_ERR_INVALID_TXN_STATE:
    case RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING:
    case RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED:
      actions = RAVLIN_ERR_ACTION_FATAL;
      break;
    case RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH:
      err = RAVLIN_RESP_ERR__FENCED;
      actions = RAVLIN_ERR_ACTION_FATAL;
      break;
    case RAVLIN_RESP_ERR_PRODUCER_FENCED:
      err = RAVLIN_RESP_ERR__FENCED;
      actions = RAVLIN_ERR_ACTION_PERMANENT;
      break;
    default:
      actions = RAVLIN_ERR_ACTION_PERMANENT;
      break;
  }
  if (actions & RAVLIN_ERR_ACTION_RETRY) {
    if (op_remains(rko) != 0) {
      // The op goes back into a new lookup after 500 ms and must not be destroyed here. Rounds go
      // on until the call's time is used up; with no limit (-1) they go on as long as the error is
      // retriable.
      group_coord_req(rk, rko, 500);
      return;
    }
    // With no time left, the retriable error becomes abortable as well. The result then carries
    // both flags, and the application has to abort the transaction.
    actions |= RAVLIN_ERR_ACTION_PERMANENT;
  }
  if (actions & RAVLIN_ERR_ACTION_FATAL)
    ravlin_txn_set_fatal_error(rk, true, err, "%s", errstr);
  else if (actions & RAVLIN_ERR_ACTION_PERMANENT)
    ravlin_txn_set_abortable_error(rk, err, "%s", errstr);
  // The transaction state is changed before the call gets its result, so that the application's
  // next call meets the new state.
  ravlin_txn_curr_api_set_result(rk, actions, ravlin_error_new(err, "%s", errstr));
  ravlin_op_destroy(rko);
}

/* ------------------------------------------------------------------------ */
/* EndTxn */

void ravlin_txn_handle_EndTxn(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                              ravlin_buf_t *request, void *opaque) {
  // Here opaque holds a transaction generation number and not an op, so there is nothing to
  // destroy on any way out.
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  const bool is_commit = request->u.EndTxn.commit;
  if (!err) {
    int16_t ErrorCode = 0;
    if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_i16(rkbuf, &ErrorCode))
      err = RAVLIN_RESP_ERR__UNDERFLOW;
    else
      err = static_cast<ravlin_resp_err_t>(ErrorCode);
  }
  bool may_retry = false;
  {
    std::unique_lock lk(rk->lock);
    ravlin_txn_state_t st = rk->eos.txn_state;
    // Ties the reply to the transaction that sent it. If the request was sent in generation 6 and
    // txn_gen is now 7, the reply is ignored even when the new transaction is also being committed
    // or aborted.
    bool current = static_cast<int32_t>(reinterpret_cast<intptr_t>(opaque)) == rk->eos.txn_gen;
    // Both other branches return, so the code after this block runs only for a current reply while
    // the transaction is still being committed or aborted.
    if (current && (st == RAVLIN_TXN_STATE_COMMITTING_TRANSACTION || st == RAVLIN_TXN_STATE_ABORTING_TRANSACTION)) {
      may_retry = true;
    } else if (current && st == RAVLIN_TXN_STATE_ABORTABLE_ERROR) {
      // The transaction failed locally meanwhile: the result explains it.
      ravlin_resp_err_t txn_err = rk->eos.txn_err;
      char txn_errstr[512];
      // The text is copied because the stored string may change once the lock is released, and it
      // is released before the result is set.
      std::snprintf(txn_errstr, sizeof txn_errstr, "%s", rk->eos.txn_errstr ? rk->eos.txn_errstr : "");
      lk.unlock();
      ravlin_error_t *error;
      int actions;
      if (err) {
        // The local error is the cause and becomes the result's code; the EndTxn error appears
        // only in the text.
        actions = RAVLIN_ERR_ACTION_PERMANENT;
        error = ravlin_error_new(txn_err, "EndTxn failed with %s but transaction had already failed due to: %s",
                                 ravlin_err2name(err), txn_errstr);
      } else if (is_commit) {
        // The broker has committed what the producer holds to have failed. That cannot be undone
        // by an abort, so the error is fatal, whereas a successful abort below agrees with the
        // local failure.
        actions = RAVLIN_ERR_ACTION_FATAL;
        error = ravlin_error_new(txn_err,
                                 "Transaction commit succeeded on the broker but the transaction had already failed "
                                 "locally due to: %s",
                                 txn_errstr);
      } else {
        actions = RAVLIN_ERR_ACTION_PERMANENT;
        error = ravlin_error_new(txn_err,
                                 "Transaction abort succeeded on the broker but the transactionhad already failed "
                                 "locally due to: %s",
                                 txn_errstr);
      }
      ravlin_txn_curr_api_set_result(rk, actions, error);
      return;
    } else {
      // A reply after the transaction moved on changes nothing.
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "ENDTXN", "Ignoring outdated EndTxn %s response (%s) in state %s",
                 is_commit ? "commit" : "abort", ravlin_err2name(err), ravlin_txn_state2str(st));
      return;
    }
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "ENDTXN", "EndTxn returned %s in state %s (may_retry=%s)", ravlin_err2name(err),
               ravlin_txn_state2str(st), may_retry ? "true" : "false");
  }

  int actions = 0;
  bool require_bump = false;
  switch (err) {
    case RAVLIN_RESP_ERR_NO_ERROR:
      break;
    case RAVLIN_RESP_ERR__OUTDATED:
      // With err set and no action, the call ends with this error and the transaction state does
      // not change.
      break;
    case RAVLIN_RESP_ERR__TIMED_OUT_QUEUE:
      err = RAVLIN_RESP_ERR__TIMED_OUT;
      [[fallthrough]];
    case RAVLIN_RESP_ERR__TRANSPORT:
    case RAVLIN_RESP_ERR__TIMED_OUT:
      actions = RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_REFRESH;
      ravlin_txn_coord_timer_start(rk, 50);
      break;
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR: {
      // Clearing the coordinator needs the write lock. The braces of this case release it before
      // the code below, which takes the same lock again in the permanent case.
      std::unique_lock lk(rk->lock);
      ravlin_txn_coord_set(rk, nullptr, "EndTxn failed: %s", ravlin_err2str(err));
      actions = RAVLIN_ERR_ACTION_RETRY;
      break;
    }
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
    case RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS:
      actions = RAVLIN_ERR_ACTION_RETRY;
      break;
    case RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH:
    case RAVLIN_RESP_ERR_PRODUCER_FENCED:
      err = RAVLIN_RESP_ERR__FENCED;
      [[fallthrough]];
    case RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RAVLIN_RESP_ERR_INVALID_TXN_STATE:
    case RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED:
      actions = RAVLIN_ERR_ACTION_FATAL;
      ravlin_txn_set_fatal_error(rk, true, err, "Failed to end transaction: %s", ravlin_err2str(err));
      break;
    case RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING:
    case RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID:
      // A failed abort returns without setting a result, so the call stays in progress until the
      // epoch bump is done. A failed commit becomes abortable instead, with the bump marked as
      // required.
      if (!is_commit) {
        // The idempotence state change completes the abort once bumped.
        ravlin_idemp_drain_epoch_bump0(rk, false, err, "EndTxn %s failed: %s", "abort", ravlin_err2str(err));
        return;
      }
      actions = RAVLIN_ERR_ACTION_PERMANENT;
      require_bump = true;
      break;
    default:
      actions = RAVLIN_ERR_ACTION_PERMANENT;
      break;
  }

  if (actions & RAVLIN_ERR_ACTION_PERMANENT) {
    {
      std::unique_lock lk(rk->lock);
      // Only an abort goes back a step; a failed commit goes straight to the abortable error. The
      // inner block releases the lock before that error is set.
      if (rk->eos.txn_state == RAVLIN_TXN_STATE_ABORTING_TRANSACTION)
        ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_BEGIN_ABORT); /* a later abort sends EndTxn again */
    }
    ravlin_txn_set_abortable_error0(rk, err, require_bump, "Failed to end transaction: %s", ravlin_err2str(err));
  } else if ((actions & RAVLIN_ERR_ACTION_RETRY) && may_retry) {
    // An accepted retry leaves the call in progress, and the request keeps its generation, so the
    // next reply is checked in the same way. If the retry is refused, the error is reported below
    // with its retry flag.
    if (ravlin_buf_retry(rkb, request)) return;
  }

  if (err)
    ravlin_txn_curr_api_set_result(rk, actions,
                                   ravlin_error_new(err, "EndTxn %s failed: %s", is_commit ? "commit" : "abort",
                                                    ravlin_err2str(err)));
  else
    ravlin_txn_endtxn_complete(rk);
}

// The transactional calls of the public interface and the operations they
// post to the main thread: init_transactions, begin_transaction,
// send_offsets_to_transaction, commit_transaction and abort_transaction.
// Commit and abort are split into a begin step, the flush (and purge) on the
// caller's thread, the step that sends EndTxn, and an acknowledgement, so a
// call that ran out of time can be repeated and resumes where it stopped.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "eos/ravlin_idempotence.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_partition_list.h"
#include "txn/ravlin_txn.h"

namespace {

using wlock = std::unique_lock<std::shared_mutex>;


// Builds the error for a call that needs a producer id while none is valid. It reads the
// idempotence state for its text, so rk->lock must be held, as it is in both places that use it.
// The error is retriable: the application may make the same call again.
ravlin_error_t *no_pid_error(ravlin_t *rk) {
  return ravlin_error_new_retriable(RAVLIN_RESP_ERR__STATE, "No PID available (idempotence state %s)",
                                    ravlin_idemp_state_names[rk->eos.idemp_state]);
}

// The op carries its handler as a callback. The public calls hand it to ravlin_txn_op_req, which
// waits for the result that the handler, or a later reply or state change, sets.
ravlin_op_t *txn_op(ravlin_t *rk, ravlin_op_cb_t *cb) { return ravlin_op_new_cb(rk, RAVLIN_OP_TXN, cb); }

// Each op handler tests this before anything else: an op that carries __DESTROY is being
// discarded, so it must change no state and set no result.
bool destroying(ravlin_op_t *rko) { return rko->err == RAVLIN_RESP_ERR__DESTROY; }

/* init_transactions */

ravlin_op_res_t op_init_transactions(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    // WaitPID is accepted besides Init so that a call repeated after a time-out can start again
    // while the producer id is still being acquired.
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_INIT, RAVLIN_TXN_STATE_WAIT_PID,
                                     RAVLIN_TXN_STATE_READY_NOT_ACKED);
    if (!error) {
      // ReadyNotAcked: an earlier call finished after its caller timed out.
      if (rk->eos.txn_state == RAVLIN_TXN_STATE_READY_NOT_ACKED) return RAVLIN_OP_RES_HANDLED;
      // The state moves to WaitPID under the lock before ravlin_idemp_start runs below, so the
      // idempotence state changes that follow find the transaction manager already waiting for a
      // producer id.
      ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_WAIT_PID);
      // Forgets the reason of an earlier attempt. ravlin_init_transactions reads this field after
      // a time-out and would otherwise report an old failure for the new attempt.
      rk->eos.txn_init_err = RAVLIN_RESP_ERR_NO_ERROR;
    }
  }
  if (error) {
    // A refused call gets its result here, since no idempotence state change will follow to
    // deliver one.
    ravlin_txn_curr_api_set_result(rk, 0, error);
    return RAVLIN_OP_RES_HANDLED;
  }
  // The result comes from the idempotence state change.
  ravlin_idemp_start(rk, true);
  return RAVLIN_OP_RES_HANDLED;
}

// The acknowledgement is an op of its own so that Ready is reached only once a call has seen the
// success. If the caller times out just before the producer id arrives, the state waits at
// ReadyNotAcked for the repeated call.
ravlin_op_res_t op_ack_init_transactions(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_READY_NOT_ACKED);
    if (!error) ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_READY);
  }
  // A null error is the success result, here and in the other handlers.
  ravlin_txn_curr_api_set_result(rk, 0, error);
  return RAVLIN_OP_RES_HANDLED;
}

/* begin_transaction */

ravlin_op_res_t op_begin_transaction(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    // Only Ready will do, so a transaction that is still running, or whose commit or abort has not
    // been acknowledged yet, blocks a new one.
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_READY);
    if (!error) {
      // Nothing of the previous transaction may be left. The request count matters most: commit
      // and abort send EndTxn only when it is not zero, so a leftover count would send one for an
      // empty transaction.
      RAVLIN_ASSERT(rk, rk->eos.txn_rktps.empty());
      RAVLIN_ASSERT(rk, rk->eos.txn_req_cnt == 0);
      ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_IN_TRANSACTION);
      // Delivery failures are counted per transaction. op_commit_transaction refuses to commit
      // while the count is above zero, so a carried-over count would force this transaction to
      // abort too.
      rk->eos.txn_dr_fails.store(0);
      rk->eos.txn_err = RAVLIN_RESP_ERR_NO_ERROR;
      std::free(rk->eos.txn_errstr);
      // The pointer is cleared with the free, or the next begin would free the same text twice.
      rk->eos.txn_errstr = nullptr;
    }
  }
  // The wake-up comes after the lock is released and the state has changed, so a broker thread
  // that it rouses can see InTransaction at once.
  if (!error) ravlin_all_brokers_wakeup(rk, RAVLIN_BROKER_STATE_INIT, "begin transaction");
  ravlin_txn_curr_api_set_result(rk, 0, error);
  return RAVLIN_OP_RES_HANDLED;
}

/* Sends EndTxn for the current transaction (the caller holds the handle
 * lock); on success the state moves to committing or aborting and the EndTxn
 * handler sets the call's result. */
ravlin_error_t *send_end_txn(ravlin_t *rk, bool commit) {
  ravlin_pid_t pid = ravlin_idemp_get_pid0(rk, false, !commit);
  // This return and the one for a failed request leave the state alone, so a repeated commit or
  // abort finds BeginCommit or BeginAbort again and makes another attempt to send.
  if (!ravlin_pid_valid(pid)) return no_pid_error(rk);
  char errstr[512];
  ravlin_resp_err_t err =
      ravlin_EndTxnRequest(rk->eos.txn_coord, rk->conf.transactional_id, pid, commit, errstr, sizeof errstr,
                           ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ravlin_txn_handle_EndTxn, ravlin_txn_gen_opaque(rk));
  if (err) return ravlin_error_new_retriable(err, "%s", errstr);
  // The state moves only once the request has been accepted. From then on a repeated call sees
  // Committing or Aborting and waits for the reply instead of sending a second EndTxn.
  ravlin_txn_set_state(rk, commit ? RAVLIN_TXN_STATE_COMMITTING_TRANSACTION : RAVLIN_TXN_STATE_ABORTING_TRANSACTION);
  return nullptr;
}

/* commit_transaction */

ravlin_op_res_t op_begin_commit(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    // The later commit states are accepted so that a repeated commit_transaction passes through
    // this step. Only InTransaction is moved on; a call that resumes in CommittingTransaction must
    // not fall back to BeginCommit, or EndTxn would go out twice.
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_IN_TRANSACTION, RAVLIN_TXN_STATE_BEGIN_COMMIT,
                                     RAVLIN_TXN_STATE_COMMITTING_TRANSACTION, RAVLIN_TXN_STATE_COMMIT_NOT_ACKED);
    if (!error && rk->eos.txn_state == RAVLIN_TXN_STATE_IN_TRANSACTION)
      ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_BEGIN_COMMIT);
  }
  ravlin_txn_curr_api_set_result(rk, 0, error);
  return RAVLIN_OP_RES_HANDLED;
}

// Sends EndTxn, or finishes at once if there is nothing to end. Returns that set no result leave
// the caller waiting in ravlin_txn_op_req until the EndTxn handler or ravlin_txn_endtxn_complete
// answers it.
ravlin_op_res_t op_commit_transaction(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_BEGIN_COMMIT, RAVLIN_TXN_STATE_COMMITTING_TRANSACTION,
                                     RAVLIN_TXN_STATE_COMMIT_NOT_ACKED);
    if (!error) {
      ravlin_txn_state_t st = rk->eos.txn_state;
      if (st == RAVLIN_TXN_STATE_COMMITTING_TRANSACTION) return RAVLIN_OP_RES_HANDLED; /* EndTxn is out */
      if (st == RAVLIN_TXN_STATE_BEGIN_COMMIT) {
        // A transaction that lost messages must not commit. With 3 failed deliveries the error
        // says "3 message(s) failed delivery" and requires an abort, so the code below also moves
        // the transaction to the abortable error state.
        if (int64_t fails = rk->eos.txn_dr_fails.load(); fails > 0) {
          error = ravlin_error_new_txn_requires_abort(
              RAVLIN_RESP_ERR__INCONSISTENT, "%" PRId64 " message(s) failed delivery (see individual delivery reports)",
              fails);
        } else if (rk->eos.txn_req_cnt == 0) {
          ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOMMIT", "No partitions registered: not sending EndTxn");
          // The early unlock lets ravlin_txn_endtxn_complete run without the handle lock. With no
          // request counted the coordinator has no part in this transaction, so no reply will come
          // and the end is completed locally.
          lk.unlock();
          ravlin_txn_endtxn_complete(rk);
          return RAVLIN_OP_RES_HANDLED;
        } else {
          error = send_end_txn(rk, true);
          if (!error) return RAVLIN_OP_RES_HANDLED; /* the EndTxn handler sets the result */
        }
      }
      /* CommitNotAcked: an earlier call committed after its caller timed out. */
    }
  }
  // Only the failed-delivery error asks for an abort. An error from send_end_txn is merely
  // retriable and leaves the state at BeginCommit. The call is made after the block above has
  // released the handle lock.
  if (error && ravlin_error_txn_requires_abort(error))
    ravlin_txn_set_abortable_error0(rk, ravlin_error_code(error), false, "%s", ravlin_error_string(error));
  ravlin_txn_curr_api_set_result(rk, 0, error);
  return RAVLIN_OP_RES_HANDLED;
}

/* The application's acknowledgement of a finished commit or abort. */
ravlin_op_res_t ack_end(ravlin_t *rk, ravlin_op_t *rko, bool commit) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    // (The state list is a static array: one call per state.)
    error = commit ? ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_COMMIT_NOT_ACKED)
                   : ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_ABORTED_NOT_ACKED);
    if (!error) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, commit ? "TXNCOMMIT" : "TXNABORT",
                 commit ? "Committed transaction now acked by application"
                        : "Aborted transaction now acked by application");
      // ravlin_txn_complete needs the write lock, so it runs in the same locked block as the state
      // check. Until this op has run, begin_transaction is refused.
      ravlin_txn_complete(rk, commit);
    }
  }
  ravlin_txn_curr_api_set_result(rk, 0, error);
  return RAVLIN_OP_RES_HANDLED;
}

ravlin_op_res_t op_ack_commit(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) { return ack_end(rk, rko, true); }

/* abort_transaction */

ravlin_op_res_t op_begin_abort(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  bool clear = false;
  {
    wlock lk(rk->lock);
    // AbortableError is accepted because an abort is the way out of it. The states further along
    // let a repeated abort_transaction pass through unchanged.
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_IN_TRANSACTION, RAVLIN_TXN_STATE_BEGIN_ABORT,
                                     RAVLIN_TXN_STATE_ABORTING_TRANSACTION, RAVLIN_TXN_STATE_ABORTABLE_ERROR,
                                     RAVLIN_TXN_STATE_ABORTED_NOT_ACKED);
    if (!error && (rk->eos.txn_state == RAVLIN_TXN_STATE_IN_TRANSACTION ||
                   rk->eos.txn_state == RAVLIN_TXN_STATE_ABORTABLE_ERROR)) {
      ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_BEGIN_ABORT);
      // Set only on the first entry into BeginAbort, so a resumed abort does not go through the
      // partition lists again.
      clear = true;
    }
  }
  if (clear) {
    // Partitions not yet registered are dropped here, those waiting for an AddPartitionsToTxn
    // reply included. A late reply then finds nothing to requeue, and the next transaction is not
    // held up by a waiting list that never empties.
    std::lock_guard pl(rk->eos.txn_pending_lock);
    ravlin_txn_clear_partitions_flag(&rk->eos.txn_waitresp_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
    ravlin_txn_clear_partitions_flag(&rk->eos.txn_pending_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
  }
  ravlin_txn_curr_api_set_result(rk, 0, error);
  return RAVLIN_OP_RES_HANDLED;
}

// Works like op_commit_transaction but does not look at failed deliveries, which are expected once
// messages have been purged. A return without a result leaves the caller waiting.
ravlin_op_res_t op_abort_transaction(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) return RAVLIN_OP_RES_HANDLED;
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_BEGIN_ABORT, RAVLIN_TXN_STATE_ABORTING_TRANSACTION,
                                     RAVLIN_TXN_STATE_ABORTED_NOT_ACKED);
    if (!error) {
      ravlin_txn_state_t st = rk->eos.txn_state;
      if (st == RAVLIN_TXN_STATE_ABORTING_TRANSACTION) return RAVLIN_OP_RES_HANDLED; /* EndTxn is out */
      if (st == RAVLIN_TXN_STATE_BEGIN_ABORT) {
        ravlin_idemp_state_t ist = rk->eos.idemp_state;
        if (rk->eos.txn_req_cnt == 0) {
          ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNABORT", "No partitions registered: not sending EndTxn");
          lk.unlock();
          // As in the commit, the lock is released first and the end is completed without the
          // coordinator.
          ravlin_txn_endtxn_complete(rk);
          return RAVLIN_OP_RES_HANDLED;
        }
        // Only in these two idempotence states does the abort go on to send EndTxn. In any other
        // state the op ends without a result and the call keeps waiting.
        if (ist != RAVLIN_IDEMP_STATE_ASSIGNED && ist != RAVLIN_IDEMP_STATE_WAIT_TXN_ABORT) {
          // The epoch bump's idempotence state change sets the result.
          ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNABORT",
                     "Waiting for transaction coordinator PID bump to complete before aborting transaction "
                     "(idempotent producer state %s)",
                     ravlin_idemp_state_names[ist]);
          return RAVLIN_OP_RES_HANDLED;
        }
        error = send_end_txn(rk, false);
        if (!error) return RAVLIN_OP_RES_HANDLED; /* the EndTxn handler sets the result */
      }
    }
  }
  ravlin_txn_curr_api_set_result(rk, 0, error);
  return RAVLIN_OP_RES_HANDLED;
}

ravlin_op_res_t op_ack_abort(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) { return ack_end(rk, rko, false); }

/* The retriable error of a flush that did not finish. */
ravlin_error_t *flush_error(ravlin_t *rk, ravlin_resp_err_t err, bool is_commit) {
  if (err == RAVLIN_RESP_ERR__TIMED_OUT) {
    // When delivery reports arrive as events, the flush can finish only if someone polls the
    // queue, so the error text names that likely cause. A commit adds the hint only if no delivery
    // report callback is configured.
    bool events = rk->dr_mode == 2;
    const char *suffix = "";
    if (is_commit && events && !rk->conf.dr_cb && !rk->conf.dr_msg_cb)
      suffix = ": the event queue must be polled for delivery report events in a separate thread or prior to calling commit";
    else if (!is_commit && events)
      suffix = ": the event queue must be polled for delivery report events in a separate thread or prior to calling abort";
    // Retriable, and both callers return it as resumable, so the application can repeat the commit
    // or abort and go on flushing what is left.
    return ravlin_error_new_retriable(err,
                                      "Failed to flush all outstanding messages within the API timeout: %d message(s) remaining%s",
                                      ravlin_outq_len(rk), suffix);
  }
  return ravlin_error_new_retriable(err, "Failed to flush outstanding messages: %s", ravlin_err2str(err));
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* The send-offsets op (its replies are ravlin_txn_offsets.cc) */

void ravlin_txn_offsets_payload_free(ravlin_op_t *rko) {
  // Frees only the two owned objects, not the op itself, whose lifetime follows from the handler's
  // return value.
  auto *p = ravlin_txn_offsets_payload(rko);
  if (p->offsets) ravlin_topic_partition_list_destroy(p->offsets);
  if (p->cgmetadata) ravlin_consumer_group_metadata_destroy(p->cgmetadata);
  p->offsets = nullptr;
  p->cgmetadata = nullptr;
}

ravlin_op_res_t ravlin_txn_op_send_offsets_to_transaction(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  if (destroying(rko)) {
    // The payload is freed by hand on each path that does not pass the op on to the replies.
    ravlin_txn_offsets_payload_free(rko);
    return RAVLIN_OP_RES_HANDLED;
  }
  auto *p = ravlin_txn_offsets_payload(rko);
  ravlin_error_t *error;
  {
    wlock lk(rk->lock);
    // Offsets can join only a running transaction: once commit or abort has begun this is refused,
    // and unlike those calls it has no resumable states.
    error = ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_IN_TRANSACTION);
    if (!error) {
      ravlin_pid_t pid = ravlin_idemp_get_pid0(rk, false, false);
      if (!ravlin_pid_valid(pid)) {
        error = no_pid_error(rk);
      } else {
        char errstr[512];
        // The op itself travels as the request's opaque, so the reply handler gets the offsets,
        // the group metadata and the deadline back from it. The other requests here pass the
        // transaction generation instead.
        ravlin_resp_err_t err = ravlin_AddOffsetsToTxnRequest(
            rk->eos.txn_coord, rk->conf.transactional_id, pid, p->cgmetadata->group_id, errstr, sizeof errstr,
            ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ravlin_txn_handle_AddOffsetsToTxn, rko);
        if (err) {
          error = ravlin_error_new_retriable(err, "%s", errstr);
        } else {
          // Counted so that commit and abort send EndTxn even for a transaction that carries
          // offsets and no messages.
          rk->eos.txn_req_cnt++;
          return RAVLIN_OP_RES_KEEP; /* the replies own the op now */
        }
      }
    }
  }
  ravlin_txn_curr_api_set_result(rk, 0, error);
  // No request went out, so nobody else holds the op and its payload is freed here.
  ravlin_txn_offsets_payload_free(rko);
  return RAVLIN_OP_RES_HANDLED;
}

/* ------------------------------------------------------------------------ */
/* The public calls */

extern "C" ravlin_error_t *ravlin_init_transactions(ravlin_t *rk, int timeout_ms) {
  // With -1 the wait becomes twice the transaction time-out, for example 60000 ms gives 120000 ms.
  // The bound keeps the doubling inside a 32-bit int; a larger setting leaves timeout_ms at -1.
  if (timeout_ms == -1 && rk->conf.transaction_timeout_ms < 1073741823) timeout_ms = rk->conf.transaction_timeout_ms * 2;
  int64_t abs_timeout;
  if (ravlin_error_t *error = ravlin_txn_curr_api_begin(rk, "init_transactions", false, timeout_ms, &abs_timeout))
    return error;
  ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_init_transactions), abs_timeout);
  if (error) {
    // A bare time-out says little, so the reason recorded during the attempt takes its place if
    // there is one. Both epoch errors are reported as __FENCED. If the recorded reason is itself a
    // time-out, the original error stays.
    if (ravlin_error_code(error) == RAVLIN_RESP_ERR__TIMED_OUT) {
      ravlin_resp_err_t init_err;
      {
        std::shared_lock lk(rk->lock);
        init_err = rk->eos.txn_init_err;
      }
      if (init_err == RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH || init_err == RAVLIN_RESP_ERR_PRODUCER_FENCED)
        init_err = RAVLIN_RESP_ERR__FENCED;
      else if (init_err == RAVLIN_RESP_ERR__TIMED_OUT_QUEUE)
        init_err = RAVLIN_RESP_ERR__TIMED_OUT;
      if (init_err && init_err != RAVLIN_RESP_ERR__TIMED_OUT) {
        ravlin_error_destroy(error);
        error = ravlin_error_new_retriable(init_err, "Failed to initialize Producer ID: %s", ravlin_err2str(init_err));
      }
    }
    // Resumable: the acquisition may still finish in the background, and the repeated call picks
    // it up.
    return ravlin_txn_curr_api_return(rk, true, error);
  }
  // The acknowledgement only changes local state on the main thread, so it waits without limit; a
  // time-out here would leave a finished step unacknowledged.
  error = ravlin_txn_op_req(rk, txn_op(rk, op_ack_init_transactions), -1);
  return ravlin_txn_curr_api_return(rk, false, error);
}

extern "C" ravlin_error_t *ravlin_begin_transaction(ravlin_t *rk) {
  if (ravlin_error_t *error = ravlin_txn_curr_api_begin(rk, "begin_transaction", false, -1, nullptr)) return error;
  ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_begin_transaction), -1);
  return ravlin_txn_curr_api_return(rk, false, error);
}

extern "C" ravlin_error_t *ravlin_send_offsets_to_transaction(ravlin_t *rk,
                                                              const ravlin_topic_partition_list_t *offsets,
                                                              const ravlin_consumer_group_metadata_t *cgmetadata,
                                                              int timeout_ms) {
  // Checked before ravlin_txn_curr_api_begin, so no call has been opened yet that would need
  // ravlin_txn_curr_api_return.
  if (!offsets || !cgmetadata)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "cgmetadata and offsets are required parameters");
  int64_t abs_timeout;
  if (ravlin_error_t *error =
          ravlin_txn_curr_api_begin(rk, "send_offsets_to_transaction", true, timeout_ms, &abs_timeout))
    return error;
  ravlin_topic_partition_list_t *valid = ravlin_topic_partition_list_new(offsets->cnt);
  // Negative offsets are left out, as they are no positions to commit. Offsets 5, -1001 and 0 give
  // a list of two entries.
  for (int i = 0; i < offsets->cnt; i++)
    if (offsets->elems[i].offset >= 0) ravlin_topic_partition_list_add_copy(valid, &offsets->elems[i]);
  if (valid->cnt == 0) {
    ravlin_topic_partition_list_destroy(valid); /* nothing to commit is no error */
    return ravlin_txn_curr_api_return(rk, false, nullptr);
  }
  ravlin_topic_partition_list_sort_by_topic(valid);
  ravlin_op_t *rko = txn_op(rk, ravlin_txn_op_send_offsets_to_transaction);
  auto *p = ravlin_txn_offsets_payload(rko);
  // The copies belong to the op from here on. The caller's lists are not touched and may be freed
  // as soon as the call returns.
  p->offsets = valid;
  p->cgmetadata = ravlin_consumer_group_metadata_dup(cgmetadata);
  p->abs_timeout = abs_timeout;
  ravlin_error_t *error = ravlin_txn_op_req(rk, rko, -1); /* the replies enforce the op's time-out */
  return ravlin_txn_curr_api_return(rk, false, error);
}

extern "C" ravlin_error_t *ravlin_commit_transaction(ravlin_t *rk, int timeout_ms) {
  int64_t abs_timeout;
  // The one deadline computed here covers all steps with a time-out: begin, flush and EndTxn share
  // it rather than each getting timeout_ms.
  if (ravlin_error_t *error = ravlin_txn_curr_api_begin(rk, "commit_transaction", false, timeout_ms, &abs_timeout))
    return error;
  // A time-out here leaves the begin-commit result recorded for the repeated call.
  if (ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_begin_commit), abs_timeout))
    return ravlin_txn_curr_api_return(rk, true, error);
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOMMIT", "Flushing %d outstanding message(s) prior to commit", ravlin_outq_len(rk));
  // The flush runs on the caller's thread and gets only what is left: if 10000 ms were given and
  // the first step took 2000, about 8000 remain. It must finish before EndTxn is sent, or messages
  // still queued would miss the commit.
  if (ravlin_resp_err_t err = ravlin_flush(rk, ravlin_txn_timeout_remains(abs_timeout))) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOMMIT", "Flush failed (with %d messages remaining): %s", ravlin_outq_len(rk),
               ravlin_err2str(err));
    return ravlin_txn_curr_api_return(rk, true, flush_error(rk, err, true));
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOMMIT", "Transaction commit message flush complete");
  if (ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_commit_transaction), abs_timeout))
    return ravlin_txn_curr_api_return(rk, true, error);
  // Reached only after the commit has succeeded, so it waits without limit and is not resumable.
  ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_ack_commit), -1);
  return ravlin_txn_curr_api_return(rk, false, error);
}

extern "C" ravlin_error_t *ravlin_abort_transaction(ravlin_t *rk, int timeout_ms) {
  int64_t abs_timeout;
  if (ravlin_error_t *error = ravlin_txn_curr_api_begin(rk, "abort_transaction", false, timeout_ms, &abs_timeout))
    return error;
  if (ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_begin_abort), abs_timeout))
    return ravlin_txn_curr_api_return(rk, true, error);
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNABORT", "Purging and flushing %d outstanding message(s) prior to abort",
             ravlin_outq_len(rk));
  // Queued messages are dropped first, since they would only be thrown away by the abort. The
  // flush after it waits for the messages that the purge leaves behind.
  ravlin_purge(rk, RAVLIN_PURGE_F_QUEUE | RAVLIN_PURGE_F_ABORT_TXN);
  if (ravlin_resp_err_t err = ravlin_flush(rk, ravlin_txn_timeout_remains(abs_timeout)))
    return ravlin_txn_curr_api_return(rk, true, flush_error(rk, err, false));
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOMMIT", "Transaction abort message purge and flush complete");
  // Sent after the flush, so no message of the aborted transaction is still outstanding when
  // EndTxn goes out.
  if (ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_abort_transaction), abs_timeout))
    return ravlin_txn_curr_api_return(rk, true, error);
  ravlin_error_t *error = ravlin_txn_op_req(rk, txn_op(rk, op_ack_abort), -1);
  return ravlin_txn_curr_api_return(rk, false, error);
}

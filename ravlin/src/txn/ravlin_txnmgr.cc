// The transaction manager's core: the transaction state and its allowed
// changes, the machinery that lets a transactional call block with a
// time-out while the main thread does the work (and be called again to
// resume it), results, abortable and fatal transaction errors, the end of a
// transaction, and set-up and teardown.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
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
#include "topic/ravlin_topic.h"
#include "txn/ravlin_txn.h"

// Keeps one transaction state per producer handle and lets an application thread wait on a
// condition variable while its work is done on another thread. A call enters through
// ravlin_txn_curr_api_begin, queues its op and waits in ravlin_txn_op_req0, and leaves through
// ravlin_txn_curr_api_return0; ravlin_txn_curr_api_set_result0 wakes it. The call record has its
// own lock, txn_curr_api.lock, the lists of partitions awaiting registration have
// txn_pending_lock, and the error functions change state and error text under rk->lock. The name
// in the call record outlives a timed-out call, so a retry under the same name picks up the op
// already queued.
const char *ravlin_txn_state_names[] = {"Init",
                                        "WaitPID",
                                        "ReadyNotAcked",
                                        "Ready",
                                        "InTransaction",
                                        "BeginCommit",
                                        "CommittingTransaction",
                                        "CommitNotAcked",
                                        "BeginAbort",
                                        "AbortingTransaction",
                                        "AbortedNotAcked",
                                        "AbortableError",
                                        "FatalError"};

namespace {

/* Whether cur -> next is allowed; *ignore when it is silently skipped. */
bool transition_allowed(ravlin_txn_state_t cur, ravlin_txn_state_t next, bool *ignore) {
  *ignore = false;
  // Each case names the states that may lead to next, so a new state needs its own case and a
  // place in the cases it leads to. READY, for example, follows the three not-acked states:
  // READY_NOT_ACKED -> READY passes, WAIT_PID -> READY does not.
  switch (next) {
    case RAVLIN_TXN_STATE_INIT:
      return false;
    case RAVLIN_TXN_STATE_WAIT_PID:
      return cur == RAVLIN_TXN_STATE_INIT;
    case RAVLIN_TXN_STATE_READY_NOT_ACKED:
      return cur == RAVLIN_TXN_STATE_WAIT_PID;
    case RAVLIN_TXN_STATE_READY:
      return cur == RAVLIN_TXN_STATE_READY_NOT_ACKED || cur == RAVLIN_TXN_STATE_COMMIT_NOT_ACKED ||
             cur == RAVLIN_TXN_STATE_ABORTED_NOT_ACKED;
    case RAVLIN_TXN_STATE_IN_TRANSACTION:
      return cur == RAVLIN_TXN_STATE_READY;
    case RAVLIN_TXN_STATE_BEGIN_COMMIT:
      return cur == RAVLIN_TXN_STATE_IN_TRANSACTION;
    case RAVLIN_TXN_STATE_COMMITTING_TRANSACTION:
      return cur == RAVLIN_TXN_STATE_BEGIN_COMMIT;
    case RAVLIN_TXN_STATE_COMMIT_NOT_ACKED:
      return cur == RAVLIN_TXN_STATE_BEGIN_COMMIT || cur == RAVLIN_TXN_STATE_COMMITTING_TRANSACTION;
    // ABORTING_TRANSACTION may go back to BEGIN_ABORT, so an abort already under way can be
    // entered again.
    case RAVLIN_TXN_STATE_BEGIN_ABORT:
      return cur == RAVLIN_TXN_STATE_IN_TRANSACTION || cur == RAVLIN_TXN_STATE_ABORTING_TRANSACTION ||
             cur == RAVLIN_TXN_STATE_ABORTABLE_ERROR;
    case RAVLIN_TXN_STATE_ABORTING_TRANSACTION:
      return cur == RAVLIN_TXN_STATE_BEGIN_ABORT;
    case RAVLIN_TXN_STATE_ABORTED_NOT_ACKED:
      return cur == RAVLIN_TXN_STATE_BEGIN_ABORT || cur == RAVLIN_TXN_STATE_ABORTING_TRANSACTION;
    case RAVLIN_TXN_STATE_ABORTABLE_ERROR:
      // An abortable error during an abort or after a fatal error adds nothing: true with *ignore
      // set makes ravlin_txn_set_state return with the state untouched. From states such as READY
      // or COMMIT_NOT_ACKED the change is refused outright.
      if (cur == RAVLIN_TXN_STATE_BEGIN_ABORT || cur == RAVLIN_TXN_STATE_ABORTING_TRANSACTION ||
          cur == RAVLIN_TXN_STATE_FATAL_ERROR) {
        *ignore = true;
        return true;
      }
      return cur == RAVLIN_TXN_STATE_IN_TRANSACTION || cur == RAVLIN_TXN_STATE_BEGIN_COMMIT ||
             cur == RAVLIN_TXN_STATE_COMMITTING_TRANSACTION;
    case RAVLIN_TXN_STATE_FATAL_ERROR:
      return true;
  }
  return false;
}

void vformat(char *buf, size_t size, const char *fmt, va_list ap) { std::vsnprintf(buf, size, fmt, ap); }

}  // namespace

// The one place in this file that writes txn_state. It takes no lock itself, so a caller that
// shares the state with other threads must hold rk->lock exclusively. A change outside the table
// ends in a crash.
void ravlin_txn_set_state(ravlin_t *rk, ravlin_txn_state_t new_state) {
  ravlin_txn_state_t cur = rk->eos.txn_state;
  // Setting the current state again leaves ts_txn_state alone and skips the table, which would
  // refuse READY -> READY.
  if (cur == new_state) return;
  bool ignore;
  if (!transition_allowed(cur, new_state, &ignore)) {
    ravlin_log(rk, RAVLIN_LOG_CRIT, "TXNSTATE", "BUG: Invalid transaction state transition attempted: %s -> %s",
               ravlin_txn_state2str(cur), ravlin_txn_state2str(new_state));
    RAVLIN_CRASH(rk, "assert: !*\"BUG: Invalid transaction state transition\"");
  }
  if (ignore) return;
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNSTATE", "Transaction state change %s -> %s", ravlin_txn_state2str(cur),
             ravlin_txn_state2str(new_state));
  // txn_may_enq is 1 just while the state is IN_TRANSACTION. On the way out it is cleared before
  // txn_state is written, so a thread that looks at the flag alone is stopped no later than the
  // change itself.
  if (cur == RAVLIN_TXN_STATE_IN_TRANSACTION) rk->eos.txn_may_enq.store(0);
  if (new_state == RAVLIN_TXN_STATE_IN_TRANSACTION) rk->eos.txn_may_enq.store(1);
  rk->eos.txn_state = new_state;
  rk->eos.ts_txn_state = ravlin_clock();
}

// The generation number travels in the pointer's bits; it is no address and must not be
// dereferenced. Since ravlin_txn_complete raises txn_gen, a value taken in one transaction differs
// from one taken in the next.
void *ravlin_txn_gen_opaque(ravlin_t *rk) { return reinterpret_cast<void *>(static_cast<intptr_t>(rk->eos.txn_gen)); }

ravlin_error_t *ravlin_txn_require_producer(ravlin_t *rk) {
  if (rk->type != RAVLIN_PRODUCER)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "The Transactional API can only be used on producer instances");
  if (!rk->conf.transactional_id)
    return ravlin_error_new(RAVLIN_RESP_ERR__NOT_CONFIGURED,
                            "The Transactional API requires transactional.id to be configured");
  return nullptr;
}

// states is a list ended by -1; without that end the loop would run past the array. Null means the
// present state is in the list.
ravlin_error_t *ravlin_txn_require_states0(ravlin_t *rk, const int *states) {
  if (ravlin_error_t *error = ravlin_txn_require_producer(rk)) return error;
  for (const int *s = states; *s != -1; s++)
    if (rk->eos.txn_state == *s) return nullptr;
  const char *errstr = rk->eos.txn_errstr ? rk->eos.txn_errstr : "";
  // A listed state has already returned null, even if an error is recorded. What remains is told
  // apart: the two error states give back the recorded code and text, flagged fatal or as needing
  // an abort, and other states give a plain __STATE error.
  if (rk->eos.txn_state == RAVLIN_TXN_STATE_FATAL_ERROR) return ravlin_error_new_fatal(rk->eos.txn_err, "%s", errstr);
  if (rk->eos.txn_state == RAVLIN_TXN_STATE_ABORTABLE_ERROR)
    return ravlin_error_new_txn_requires_abort(rk->eos.txn_err, "%s", errstr);
  return ravlin_error_new(RAVLIN_RESP_ERR__STATE, "Operation not valid in state %s",
                          ravlin_txn_state2str(rk->eos.txn_state));
}

/* ------------------------------------------------------------------------ */
/* Time-outs */

int64_t ravlin_txn_abs_timeout(int timeout_ms) {
  // -1 means no limit and stays -1; 0 and other negative values become 0, meaning do not wait. The
  // widening before the multiplication matters: 3,000,000 ms is 3,000,000,000 microseconds, too
  // much for 32 bits.
  if (timeout_ms == -1) return -1;
  if (timeout_ms <= 0) return 0;
  return ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
}

int ravlin_txn_timeout_remains(int64_t abs_timeout) {
  if (abs_timeout == -1) return -1;
  if (abs_timeout == 0) return 0;
  int64_t left = abs_timeout - ravlin_clock();
  if (left <= 0) return 0;
  // Rounds up, so a deadline not yet reached never reads as 0: 1 microsecond left gives (1 + 999)
  // / 1000 = 1 ms, and 1001 give 2 ms.
  int64_t ms = (left + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

/* ------------------------------------------------------------------------ */
/* The call in progress */

ravlin_error_t *ravlin_txn_curr_api_begin(ravlin_t *rk, const char *api_name, bool cap_timeout, int timeout_ms,
                                          int64_t *abs_timeoutp) {
  if (ravlin_error_t *error = ravlin_txn_require_producer(rk)) return error;
  {
    // This shared lock ends with its block, before api.lock is taken, so the two are not held
    // together here.
    std::shared_lock lk(rk->lock);
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNAPI", "Transactional API called: %s (in txn state %s, idemp state %s, API timeout %d)",
               api_name, ravlin_txn_state2str(rk->eos.txn_state), ravlin_idemp_state_names[rk->eos.idemp_state],
               timeout_ms);
  }
  auto &api = rk->eos.txn_curr_api;
  {
    std::lock_guard lk(api.lock);
    // Another name in the record means a different call is unfinished, even if its caller has
    // timed out and left. The same name with calling set is a second thread in the same call; the
    // same name with calling clear is a retry, which may go on.
    if (*api.name && std::strcmp(api.name, api_name))
      return ravlin_error_new_retriable(RAVLIN_RESP_ERR__CONFLICT, "Conflicting %s API call is already in progress",
                                        api.name);
    if (api.calling)
      return ravlin_error_new_retriable(RAVLIN_RESP_ERR__PREV_IN_PROGRESS, "Simultaneous %s API calls not allowed",
                                        api.name);
    if (!*api.name) {
      RAVLIN_ASSERT(rk, !api.error);
      std::snprintf(api.name, sizeof api.name, "%s", api_name);
    }
    api.calling = true;
  }
  if (abs_timeoutp) {
    int64_t abs = ravlin_txn_abs_timeout(timeout_ms);
    if (cap_timeout) {
      // With transaction_timeout_ms at 60000, a time-out of -1 or 90000 becomes now plus 60
      // seconds, while 5000 stays as asked. A time-out of 0 stays 0, as it is below the cap.
      int64_t cap = ravlin_clock() + static_cast<int64_t>(rk->conf.transaction_timeout_ms) * 1000;
      if (abs == -1 || abs > cap) abs = cap;
    }
    *abs_timeoutp = abs;
  }
  return nullptr;
}

ravlin_error_t *ravlin_txn_op_req0(const char *func, int line, ravlin_t *rk, ravlin_op_t *rko, int64_t abs_timeout) {
  auto &api = rk->eos.txn_curr_api;
  std::unique_lock lk(api.lock);
  // The result came in after an earlier call had timed out. It answers this call at once, so the
  // op just made is destroyed, not queued, and ownership of the error passes to the caller.
  if (api.has_result) {
    ravlin_error_t *error = api.error;
    api.has_result = false;
    api.error = nullptr;
    lk.unlock();
    ravlin_op_destroy(rko);
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "OPREQ", "%s:%d: %s: returning already set result: %s", func, line, api.name,
               error ? ravlin_error_string(error) : "Success");
    return error;
  }
  if (api.op_outstanding) {
    // A call that timed out left its op behind: its result answers this one.
    ravlin_op_destroy(rko);
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "OPREQ", "%s:%d: %s: waiting for the result of the op already queued", func, line,
               api.name);
  } else {
    // Queued with api.lock held: ravlin_txn_curr_api_set_result0 needs that lock, so it cannot
    // clear op_outstanding before the line below has set it.
    if (!ravlin_q_enq(rk->ops_q, rko))
      return ravlin_error_new(RAVLIN_RESP_ERR__DESTROY, "%s", ravlin_err2str(RAVLIN_RESP_ERR__DESTROY));
    api.op_outstanding = true;
  }
  if (abs_timeout == -1) {
    // The predicate guards against spurious wake-ups and against a result set before the wait
    // began.
    api.cnd.wait(lk, [&] { return api.has_result; });
  } else {
    // With 0 ms left the predicate is still tested, so a result already there is returned. On a
    // time-out op_outstanding stays set, which keeps the retry from queuing the same work twice.
    int remains = ravlin_txn_timeout_remains(abs_timeout);
    if (!api.cnd.wait_for(lk, std::chrono::milliseconds(remains), [&] { return api.has_result; }))
      return ravlin_error_new_retriable(RAVLIN_RESP_ERR__TIMED_OUT,
                                        "Timed out waiting for operation to finish, retry call to resume");
  }
  ravlin_error_t *error = api.error;
  api.has_result = false;
  api.error = nullptr;
  return error;
}

// Hands error back unchanged. A resumable return with a retriable error or none clears calling and
// keeps the name and any result for the next call; other returns wipe the whole record.
ravlin_error_t *ravlin_txn_curr_api_return0(const char *func, int line, ravlin_t *rk, bool resumable,
                                            ravlin_error_t *error) {
  auto &api = rk->eos.txn_curr_api;
  std::lock_guard lk(api.lock);
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNAPI", "Transactional API %s return%s at %s:%d: %s", api.name,
             resumable && ravlin_error_is_retriable(error) ? " resumable" : "", func, line,
             error ? ravlin_error_string(error) : "Success");
  RAVLIN_ASSERT(rk, *api.name);
  RAVLIN_ASSERT(rk, api.calling);
  api.calling = false;
  if (!resumable || (error && !error->retriable)) {
    // The call is over: what it left recorded belongs to it alone.
    *api.name = '\0';
    // The recorded error may be the very one being returned, and then it must not be destroyed
    // here.
    if (api.error && api.error != error) ravlin_error_destroy(api.error);
    api.error = nullptr;
    api.has_result = false;
    api.op_outstanding = false;
  }
  return error;
}

// Takes ownership of error; null means success. It may run when no caller is waiting, and the
// result then stays in the record until the call is retried.
void ravlin_txn_curr_api_set_result0(const char *func, int line, ravlin_t *rk, int actions, ravlin_error_t *error) {
  auto &api = rk->eos.txn_curr_api;
  std::lock_guard lk(api.lock);
  // An empty name means no call is in progress, so nobody would ever collect the error.
  if (!*api.name) {
    if (error) ravlin_error_destroy(error);
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "APIRESULT", "Transactional API %s (intermediary%s) result set at %s:%d: %s (%sprevious result%s%s)",
             api.name, api.calling ? ", calling" : "", func, line, error ? ravlin_error_string(error) : "Success",
             api.has_result ? "" : "no ", api.error ? ": " : "", api.error ? ravlin_error_string(api.error) : "");
  api.has_result = true;
  api.op_outstanding = false;
  // The first error wins and later results are dropped. No new wake-up is needed, since the pass
  // that stored the first error has notified already.
  if (api.error) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "APIRESULT", "Transactional API %s error already set: %s", api.name,
               ravlin_error_string(api.error));
    if (error) ravlin_error_destroy(error);
    return;
  }
  if (error) {
    // The strongest action decides alone: an error with both the permanent and the retry bit needs
    // an abort and is not marked retriable. With actions 0 the error keeps the flags it was made
    // with.
    if (actions & RAVLIN_ERR_ACTION_FATAL)
      ravlin_error_set_fatal(error);
    else if (actions & RAVLIN_ERR_ACTION_PERMANENT)
      ravlin_error_set_txn_requires_abort(error);
    else if (actions & RAVLIN_ERR_ACTION_RETRY)
      ravlin_error_set_retriable(error);
  }
  api.error = error;
  api.cnd.notify_all();
}

/* ------------------------------------------------------------------------ */
/* Errors */

void ravlin_txn_set_fatal_error(ravlin_t *rk, bool do_lock, ravlin_resp_err_t err, const char *fmt, ...) {
  char errstr[512];
  va_list ap;
  va_start(ap, fmt);
  vformat(errstr, sizeof errstr, fmt, ap);
  va_end(ap);
  ravlin_log(rk, RAVLIN_LOG_ALERT, "TXNERR", "Fatal transaction error: %s (%s)", errstr, ravlin_err2name(err));
  {
    // With do_lock false nothing is locked here, so the caller must hold rk->lock already; the
    // mutex is not recursive and a second lock would deadlock.
    std::unique_lock<std::shared_mutex> lk(rk->lock, std::defer_lock);
    if (do_lock) lk.lock();
    ravlin_set_fatal_error0(rk, 0, err, "%s", errstr);
    rk->eos.txn_err = err;
    std::free(rk->eos.txn_errstr);
    rk->eos.txn_errstr = strdup(errstr);
    ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_FATAL_ERROR);
  }
  // Comes after the state change, so a caller woken by it already finds FATAL_ERROR. It gets an
  // error object of its own.
  ravlin_txn_curr_api_set_result(rk, 0, ravlin_error_new_fatal(err, "%s", errstr));
}

void ravlin_txn_set_abortable_error0(ravlin_t *rk, ravlin_resp_err_t err, bool requires_epoch_bump, const char *fmt,
                                     ...) {
  if (rk->fatal.err.load()) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "FATAL",
               "Not propagating abortable transactional error (%s) since previous fatal error already raised",
               ravlin_err2name(err));
    return;
  }
  char errstr[512];
  va_list ap;
  va_start(ap, fmt);
  vformat(errstr, sizeof errstr, fmt, ap);
  va_end(ap);
  {
    std::unique_lock lk(rk->lock);
    // Set before the test for an earlier error, because a later error can still add the need: if
    // the first asks for no bump and the second does, the second text is ignored but the abort
    // will bump the epoch.
    if (requires_epoch_bump) rk->eos.txn_requires_epoch_bump = true;
    if (rk->eos.txn_err) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNERR",
                 "Ignoring sub-sequent abortable transaction error: %s (%s): previous error (%s) already raised", errstr,
                 ravlin_err2name(err), ravlin_err2name(rk->eos.txn_err));
      return;
    }
    rk->eos.txn_err = err;
    std::free(rk->eos.txn_errstr);
    rk->eos.txn_errstr = strdup(errstr);
    ravlin_log(rk, RAVLIN_LOG_ERR, "TXNERR", "Current transaction failed in state %s: %s (%s%s)",
               ravlin_txn_state2str(rk->eos.txn_state), errstr, ravlin_err2name(err),
               requires_epoch_bump ? ", requires epoch bump" : "");
    ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_ABORTABLE_ERROR);
  }
  // What is still queued can only fail the transaction further.
  ravlin_purge(rk, RAVLIN_PURGE_F_QUEUE | RAVLIN_PURGE_F_ABORT_TXN | RAVLIN_PURGE_F_NON_BLOCKING);
}

/* ------------------------------------------------------------------------ */
/* Idempotence state changes and the end of a transaction */

void ravlin_txn_idemp_state_change(ravlin_t *rk, int idemp_state) {
  // Only the pairs below act. An ASSIGNED that arrives in IN_TRANSACTION, for example, changes
  // nothing. In the two ASSIGNED branches the state is set before the result, so the woken caller
  // sees the new state.
  ravlin_txn_state_t st = rk->eos.txn_state;
  if (idemp_state == RAVLIN_IDEMP_STATE_ASSIGNED && st == RAVLIN_TXN_STATE_WAIT_PID) {
    ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_READY_NOT_ACKED);
    ravlin_txn_curr_api_set_result(rk, 0, nullptr);
  } else if (idemp_state == RAVLIN_IDEMP_STATE_ASSIGNED &&
             (st == RAVLIN_TXN_STATE_BEGIN_ABORT || st == RAVLIN_TXN_STATE_ABORTING_TRANSACTION)) {
    // An abort that needed an epoch bump is done.
    ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_ABORTED_NOT_ACKED);
    ravlin_txn_curr_api_set_result(rk, 0, nullptr);
  } else if (idemp_state == RAVLIN_IDEMP_STATE_FATAL_ERROR && st != RAVLIN_TXN_STATE_FATAL_ERROR) {
    ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_FATAL_ERROR);
  }
}

void ravlin_txn_endtxn_complete(ravlin_t *rk) {
  bool is_commit;
  {
    // The name is read and api.lock released before rk->lock is taken, so the two are not nested
    // here.
    std::lock_guard lk(rk->eos.txn_curr_api.lock);
    is_commit = !std::strcmp(rk->eos.txn_curr_api.name, "commit_transaction");
  }
  std::unique_lock lk(rk->lock);
  if (rk->eos.txn_requires_epoch_bump) {
    // The text is copied to the stack while rk->lock is held, as txn_errstr may be freed and
    // replaced once it is released.
    ravlin_resp_err_t err = rk->eos.txn_err;
    char errstr[512];
    std::snprintf(errstr, sizeof errstr, "%s", rk->eos.txn_errstr ? rk->eos.txn_errstr : "");
    lk.unlock();
    // The idempotence state change completes the abort once bumped.
    ravlin_idemp_drain_epoch_bump0(rk, false, err, "Transaction aborted: %s", errstr);
    return;
  }
  ravlin_txn_set_state(rk, is_commit ? RAVLIN_TXN_STATE_COMMIT_NOT_ACKED : RAVLIN_TXN_STATE_ABORTED_NOT_ACKED);
  lk.unlock();
  ravlin_txn_curr_api_set_result(rk, 0, nullptr);
}

// Empties the list and gives up the reference held for each partition. The caller guards the list
// itself; for the two pending lists that means holding txn_pending_lock.
void ravlin_txn_clear_partitions_flag(ravlin_txn_toppars_t *list, int flag) {
  for (ravlin_toppar_t *rktp : *list) {
    {
      std::lock_guard lk(rktp->rktp_lock);
      rktp->rktp_flags &= ~flag;
    }
    // The partition's lock is released first, since its mutex could go away with the last
    // reference.
    ravlin_toppar_destroy(rktp);
  }
  list->clear();
}

// Puts the handle back to READY from a not-acked state. Partitions still waiting for registration
// lose PEND_TXN and registered ones IN_TXN, so the next transaction registers them afresh.
void ravlin_txn_complete(ravlin_t *rk, bool is_commit) {
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOMPLETE", "Transaction successfully %s", is_commit ? "committed" : "aborted");
  {
    std::lock_guard pl(rk->eos.txn_pending_lock);
    ravlin_txn_clear_partitions_flag(&rk->eos.txn_waitresp_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
    ravlin_txn_clear_partitions_flag(&rk->eos.txn_pending_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
  }
  ravlin_txn_clear_partitions_flag(&rk->eos.txn_rktps, RAVLIN_TOPPAR_F_IN_TXN);
  rk->eos.txn_requires_epoch_bump = false;
  rk->eos.txn_req_cnt = 0;
  rk->eos.txn_gen++;
  ravlin_txn_set_state(rk, RAVLIN_TXN_STATE_READY);
}

/* ------------------------------------------------------------------------ */
/* Partitions entering the transaction (produce calls, any thread) */

void ravlin_txn_add_partition(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  {
    std::lock_guard lk(rktp->rktp_lock);
    // Test and set happen under one lock, so of two threads producing to the same partition one
    // goes on and the other returns. The lock is dropped before txn_pending_lock is taken, because
    // ravlin_txn_clear_partitions_flag is called with those two in the opposite order.
    if (rktp->rktp_flags & (RAVLIN_TOPPAR_F_PEND_TXN | RAVLIN_TOPPAR_F_IN_TXN)) return;
    rktp->rktp_flags |= RAVLIN_TOPPAR_F_PEND_TXN;
  }
  bool was_empty;
  {
    std::lock_guard pl(rk->eos.txn_pending_lock);
    auto &pending = rk->eos.txn_pending_rktps;
    was_empty = pending.empty();
    const char *name = rktp->rktp_rkt->rkt_topic->str;
    // Finds the first entry with a greater topic name, which keeps partitions of one topic side by
    // side: adding b to a, c gives a, b, c, and another partition of a goes after the first.
    auto at = std::find_if(pending.begin(), pending.end(), [name](ravlin_toppar_t *p) {
      return std::strcmp(p->rktp_rkt->rkt_topic->str, name) > 0;
    });
    pending.insert(at, ravlin_toppar_keep(rktp));
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDPARTS", "Marked %.*s [%" PRId32 "] as part of transaction: %sscheduling registration",
             rktp->rktp_rkt->rkt_topic->len, rktp->rktp_rkt->rkt_topic->str, rktp->rktp_partition,
             was_empty ? "" : "not ");
  // The entry that finds the list empty schedules the registration; those added behind it ride
  // along.
  if (was_empty) ravlin_txn_schedule_register_partitions(rk, 1);
}

/* ------------------------------------------------------------------------ */
/* Set-up and teardown */

void ravlin_txns_init(ravlin_t *rk) {
  auto &eos = rk->eos;
  eos.txn_may_enq.store(0);
  eos.txn_dr_fails.store(0);
  eos.txn_coord = ravlin_broker_add_logical(rk, "TxnCoordinator");
  eos.txn_coord_mon = new ravlin_broker_monitor_t{};
  // The coordinator's state changes are delivered through rk->ops_q to
  // ravlin_txn_coord_monitor_cb.
  ravlin_broker_monitor_add(eos.txn_coord_mon, eos.txn_coord, rk->ops_q, ravlin_txn_coord_monitor_cb);
  ravlin_broker_persistent_connection_add(eos.txn_coord, &eos.txn_coord->persistconn_coord);
}

void ravlin_txns_term(ravlin_t *rk) {
  auto &eos = rk->eos;
  std::free(eos.txn_errstr);
  eos.txn_errstr = nullptr;
  {
    std::lock_guard lk(eos.txn_curr_api.lock);
    if (eos.txn_curr_api.error) ravlin_error_destroy(eos.txn_curr_api.error);
    eos.txn_curr_api.error = nullptr;
  }
  // The timers are stopped before the brokers and partition lists are taken apart, so none fires
  // into half-removed state.
  ravlin_timer_stop(&rk->timers, &eos.txn_coord_tmr, true);
  ravlin_timer_stop(&rk->timers, &eos.txn_register_parts_tmr, true);
  if (eos.txn_curr_coord) {
    ravlin_broker_destroy(eos.txn_curr_coord);
    eos.txn_curr_coord = nullptr;
  }
  if (eos.txn_coord) {
    // Undoes ravlin_txns_init in reverse: the connection request, the monitor, then the broker.
    // The monitor must be removed before it is deleted.
    ravlin_broker_persistent_connection_del(eos.txn_coord, &eos.txn_coord->persistconn_coord);
    ravlin_broker_monitor_del(eos.txn_coord_mon);
    delete eos.txn_coord_mon;
    eos.txn_coord_mon = nullptr;
    ravlin_broker_destroy(eos.txn_coord);
    eos.txn_coord = nullptr;
  }
  {
    std::lock_guard pl(eos.txn_pending_lock);
    ravlin_txn_clear_partitions_flag(&eos.txn_waitresp_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
    ravlin_txn_clear_partitions_flag(&eos.txn_pending_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
  }
  ravlin_txn_clear_partitions_flag(&eos.txn_rktps, RAVLIN_TOPPAR_F_IN_TXN);
}

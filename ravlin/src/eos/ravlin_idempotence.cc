// The idempotent producer's producer-id state machine: acquisition through
// InitProducerId, storing a granted id, resets and epoch bumps after produce
// errors, each behind a drain of the requests in flight.
#include "eos/ravlin_idempotence.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

// Drives the producer id kept in rk->eos from request to use and back. Starting sets REQUEST_PID
// and arms a one-shot timer, whose callback runs the machine: it finds a broker, sends
// InitProducerId and waits in WAIT_PID. A granted id moves the state to ASSIGNED, and a failure
// goes back to REQUEST_PID with a later retry. A reset or epoch bump first waits until no
// partition has requests in flight. The handle's lock guards the state and the id, while the
// in-flight count is atomic. These names are indexed by state value, so their order must follow
// the enum.
const char *ravlin_idemp_state_names[] = {"Init",          "Terminate", "FatalError", "RequestPID",   "WaitTransport",
                                          "WaitPID",       "Assigned",  "DrainReset", "DrainBump",    "WaitTxnAbort"};

// Two buffers per thread are used in turn, so one log call can print two ids, as "Acquired %s
// (previous %s)" does. A third call on the same thread overwrites the first result.
const char *ravlin_pid2str(ravlin_pid_t pid) {
  static thread_local char ret[2][64];
  static thread_local int i = 0;
  i = (i + 1) % 2;
  if (!ravlin_pid_valid(pid))
    std::snprintf(ret[i], sizeof ret[i], "PID{Invalid}");
  else
    std::snprintf(ret[i], sizeof ret[i], "PID{Id:%" PRId64 ",Epoch:%hd}", pid.id, pid.epoch);
  return ret[i];
}

namespace {

bool is_transactional(const ravlin_t *rk) { return rk->conf.transactional_id != nullptr; }

const char *state_name(ravlin_idemp_state_t s) { return ravlin_idemp_state_names[s]; }

void pid_timer_cb(ravlin_timers_t *, void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  // The machine expects the handle's write lock to be held. The timer list's own lock is not held
  // during a callback, so the machine may arm this same timer again from here.
  std::unique_lock lk(rk->lock);
  ravlin_idemp_pid_fsm(rk);
}

/* Completes a drain once nothing is in flight (takes the write lock). */
void drain_done(ravlin_t *rk) {
  std::unique_lock lk(rk->lock);
  // The state is read again under the lock because the count also reaches zero when no drain is
  // under way, and two callers may both see zero. The first one moves the state on, and the second
  // then matches neither branch and does nothing.
  ravlin_idemp_state_t st = rk->eos.idemp_state;
  if (st == RAVLIN_IDEMP_STATE_DRAIN_RESET) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "DRAIN", "All partitions drained");
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_REQUEST_PID);
    lk.unlock();
    ravlin_idemp_pid_timer_restart(rk, true, "Drain done");
    return;
  }
  if (st == RAVLIN_IDEMP_STATE_DRAIN_BUMP && ravlin_pid_valid(rk->eos.pid)) {
    // A transactional producer leaves the new epoch to its coordinator. The current id is kept,
    // and since it is valid the machine sends it along as a bump request. A plain idempotent
    // producer bumps its own id below without any request.
    if (is_transactional(rk)) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "DRAIN", "All partitions drained, asking coordinator to bump epoch (currently %s)",
                 ravlin_pid2str(rk->eos.pid));
      ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_REQUEST_PID);
      lk.unlock();
      ravlin_idemp_pid_timer_restart(rk, true, "Drain done");
      return;
    }
    rk->eos.pid = ravlin_pid_bump(rk->eos.pid);
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "DRAIN", "All partitions drained, bumped epoch to %s", ravlin_pid2str(rk->eos.pid));
    // ASSIGNED is set before the brokers are woken, so a thread that then calls
    // ravlin_idemp_get_pid0 gets the bumped id.
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_ASSIGNED);
    lk.unlock();
    ravlin_all_brokers_wakeup(rk, RAVLIN_BROKER_STATE_INIT, "message drain done");
  }
}

}  // namespace

// The caller holds the handle's write lock. Setting the current state again is a no-op, so neither
// the timestamp nor the transaction code sees a repeated change.
void ravlin_idemp_set_state(ravlin_t *rk, ravlin_idemp_state_t new_state) {
  for (;;) {
    if (rk->eos.idemp_state == new_state) return;
    // After a fatal error only the fatal, terminate and two drain states can be entered, and any
    // other target is replaced by FATAL_ERROR. For example, a drain reset may still begin, but
    // when it ends its move to REQUEST_PID lands in FATAL_ERROR. The second pass of the loop
    // returns early if the producer is already there.
    if (rk->fatal.err.load() && new_state != RAVLIN_IDEMP_STATE_FATAL_ERROR &&
        new_state != RAVLIN_IDEMP_STATE_TERMINATE && new_state != RAVLIN_IDEMP_STATE_DRAIN_RESET &&
        new_state != RAVLIN_IDEMP_STATE_DRAIN_BUMP) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "IDEMPSTATE", "Denying state change %s -> %s since a fatal error has been raised",
                 state_name(rk->eos.idemp_state), state_name(new_state));
      new_state = RAVLIN_IDEMP_STATE_FATAL_ERROR;
      continue;
    }
    break;
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "IDEMPSTATE", "Idempotent producer state change %s -> %s",
             state_name(rk->eos.idemp_state), state_name(new_state));
  rk->eos.idemp_state = new_state;
  rk->eos.ts_idemp_state = ravlin_clock();
  if (is_transactional(rk)) ravlin_txn_idemp_state_change(rk, new_state);
}

void ravlin_idemp_pid_timer_restart(ravlin_t *rk, bool immediate, const char *reason) {
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXN", "Starting PID FSM timer%s: %s", immediate ? " (fire immediately)" : "", reason);
  // The delay is 1 ms or 500 ms, in microseconds. Restart is true, so a pending retry is replaced:
  // an immediate call cuts short a 500 ms wait. Even an immediate run goes through the timer,
  // which keeps the machine on the thread that runs the timers. Being one-shot, the timer must be
  // armed anew for each retry.
  ravlin_timer_start_oneshot(&rk->timers, &rk->eos.pid_tmr, true, immediate ? 1000 : 500 * 1000, pid_timer_cb, rk);
}

void ravlin_idemp_start(ravlin_t *rk, bool immediate) {
  if (ravlin_terminating(rk)) return;
  {
    std::unique_lock lk(rk->lock);
    // A request already under way keeps its state, since ravlin_idemp_pid_update ignores a
    // response that arrives in any state but WAIT_PID. The timer armed below then finds nothing to
    // do.
    if (rk->eos.idemp_state != RAVLIN_IDEMP_STATE_WAIT_PID) ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_REQUEST_PID);
  }
  ravlin_idemp_pid_timer_restart(rk, immediate, "Starting idempotent producer");
}

// A nonzero result rejects the broker. Rejected brokers are counted, which lets
// ravlin_idemp_broker_any tell missing support from missing connections.
int ravlin_broker_filter_non_idempotent(ravlin_broker_t *rkb, void *) {
  std::lock_guard lk(rkb->lock);
  return !(rkb->features & RAVLIN_FEATURE_IDEMPOTENT_PRODUCER);
}

ravlin_broker_t *ravlin_idemp_broker_any(ravlin_t *rk, ravlin_resp_err_t *errp, char *errstr, size_t errstr_size) {
  // The caller holds the handle's write lock: pick without taking it again.
  int filtered_cnt = 0;
  ravlin_broker_t *rkb =
      ravlin_broker_random0(rk, true, -1, &filtered_cnt, ravlin_broker_filter_non_idempotent, nullptr);
  // With sparse connections there may be no open connection yet, so one is asked for here. This
  // call still fails, and the caller's retry can use the new connection.
  if (!rkb && rk->conf.enable_sparse_connections) ravlin_connect_any0(rk, "acquire ProducerID", true);
  if (rkb) return rkb;
  const char *what = is_transactional(rk) ? "Transactions" : "Idempotent producer";
  // If brokers were rejected by the filter, the error is one that ravlin_idemp_check_error treats
  // as fatal. With none rejected it is a transport error, which leads to a retry. The error
  // outputs are written only when null is returned.
  if (filtered_cnt > 0) {
    *errp = RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
    std::snprintf(errstr, errstr_size,
                  "%s not supported by any of the %d connected broker(s): requires Apache Kafka broker version >= "
                  "0.11.0",
                  what, filtered_cnt);
  } else {
    *errp = RAVLIN_RESP_ERR__TRANSPORT;
    std::snprintf(errstr, errstr_size, "No brokers available for %s (%d broker(s) known)", what,
                  rk->broker_cnt.load());
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "PIDBROKER", "%s", errstr);
  return nullptr;
}

// Returns true when it has raised a fatal error, in which case the caller must not retry. Errors
// outside the switch's cases are fatal only if the caller says so. The handle's write lock must be
// held, as the state may change.
bool ravlin_idemp_check_error(ravlin_t *rk, ravlin_resp_err_t err, const char *errstr, bool is_fatal) {
  const char *prefix = "";
  switch (err) {
    case RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE:
    case RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RAVLIN_RESP_ERR_INVALID_TRANSACTION_TIMEOUT:
    case RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED:
      is_fatal = true;
      break;
    case RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH:
    case RAVLIN_RESP_ERR_PRODUCER_FENCED:
      is_fatal = true;
      // Both broker codes for a stale producer become the one local code, so the application has a
      // single fencing error to check for.
      err = RAVLIN_RESP_ERR__FENCED;
      prefix = "Producer fenced by newer instance: ";
      break;
    default:
      break;
  }
  if (!is_fatal) return false;
  if (is_transactional(rk))
    ravlin_txn_set_fatal_error(rk, false, err, "%s%s", prefix, errstr);
  else
    ravlin_set_fatal_error0(rk, 0, err, "%s%s", prefix, errstr);
  ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_FATAL_ERROR);
  return true;
}

// Runs with the handle's write lock held and does not wait for replies. Each pass either advances
// the state and loops, or returns after a coordinator query, a timer restart or a sent request
// that will bring the machine further. A fatal error ends it at once.
void ravlin_idemp_pid_fsm(ravlin_t *rk) {
  if (rk->fatal.err.load()) return;
  for (;;) {
    switch (rk->eos.idemp_state) {
      case RAVLIN_IDEMP_STATE_REQUEST_PID:
        // A transactional producer needs its coordinator first; the
        // coordinator change runs the machine again.
        if (is_transactional(rk) && !rk->eos.txn_curr_coord) {
          ravlin_txn_coord_query(rk, "Acquire PID");
          return;
        }
        ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_WAIT_TRANSPORT);
        continue;
      case RAVLIN_IDEMP_STATE_WAIT_TRANSPORT: {
        char errstr[512];
        ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
        ravlin_broker_t *rkb;
        if (is_transactional(rk)) {
          // The check is repeated because a retry can enter directly in this state, after the
          // coordinator found in REQUEST_PID has been lost.
          if (!rk->eos.txn_curr_coord) {
            ravlin_txn_coord_query(rk, "Awaiting coordinator");
            return;
          }
          // This takes a reference to match the one that comes with a broker from
          // ravlin_idemp_broker_any, so both paths end in the same ravlin_broker_destroy.
          rkb = ravlin_broker_keep(rk->eos.txn_coord);
        } else {
          rkb = ravlin_idemp_broker_any(rk, &err, errstr, sizeof errstr);
          if (!rkb) {
            // A retry leaves the state at WAIT_TRANSPORT, so the next run starts by choosing a
            // broker again.
            if (!ravlin_idemp_check_error(rk, err, errstr, false))
              ravlin_idemp_pid_timer_restart(rk, false, "Coordinator not up");
            return;
          }
        }
        int state;
        {
          // The broker's lock is held just long enough to copy its state, and is free again before
          // the request is made.
          std::lock_guard bl(rkb->lock);
          state = rkb->state;
        }
        if (!ravlin_broker_state_is_up(state)) {
          ravlin_idemp_pid_timer_restart(rk, false, "No broker available");
          ravlin_broker_destroy(rkb);
          return;
        }
        bool is_fatal = false;
        if (is_transactional(rk)) {
          const bool bump = ravlin_pid_valid(rk->eos.pid);
          // The prefix is 35 characters long, so for a bump the request writes its own error text
          // at offset 35 with 477 of the 512 bytes left. The result reads as one message.
          const size_t off = bump ? std::strlen("Failed to request ProducerId bump: ") : 0;
          if (bump) {
            ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Requesting ProducerId bump for %s", ravlin_pid2str(rk->eos.pid));
            std::snprintf(errstr, sizeof errstr, "Failed to request ProducerId bump: ");
          } else {
            ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Acquiring ProducerId");
          }
          ravlin_pid_t cur = rk->eos.pid;
          err = ravlin_InitProducerIdRequest(rkb, rk->conf.transactional_id, rk->conf.transaction_timeout_ms,
                                             bump ? &cur : nullptr, errstr + off, sizeof errstr - off,
                                             ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ravlin_handle_InitProducerId,
                                             nullptr);
          if (err == RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE && bump) is_fatal = true;
        } else {
          ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Acquiring ProducerId");
          err = ravlin_InitProducerIdRequest(rkb, nullptr, -1, nullptr, errstr, sizeof errstr,
                                             ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ravlin_handle_InitProducerId,
                                             nullptr);
        }
        if (err) ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Can't acquire ProducerId from this broker: %s", errstr);
        // The reference is dropped before the error check, so the failure and success paths both
        // release it once.
        ravlin_broker_destroy(rkb);
        if (err) {
          if (!ravlin_idemp_check_error(rk, err, errstr, is_fatal)) ravlin_idemp_pid_timer_restart(rk, false, errstr);
          return;
        }
        // The request is already out by now, but the handle's lock has been held throughout.
        // ravlin_idemp_pid_update needs that lock, so it cannot look at the state before WAIT_PID
        // is set.
        ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_WAIT_PID);
        return;
      }
      // In the other states a timer that still fires is harmless: an id is assigned or awaited, or
      // a drain or abort has to finish first.
      default:
        return;
    }
  }
}

void ravlin_idemp_pid_update(ravlin_broker_t *rkb, ravlin_pid_t pid) {
  ravlin_t *rk = rkb->rk;
  std::unique_lock lk(rk->lock);
  // A response can arrive after the state has moved on. If a reset began in the meantime, the
  // state is DRAIN_RESET and this id is dropped, as the end of the drain requests a fresh one.
  if (rk->eos.idemp_state != RAVLIN_IDEMP_STATE_WAIT_PID) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Ignoring InitProduceId response (%s) in state %s",
                   ravlin_pid2str(pid), state_name(rk->eos.idemp_state));
    return;
  }
  if (!ravlin_pid_valid(pid)) {
    // ravlin_idemp_request_pid_failed takes the same lock, which is not recursive, so holding it
    // here would deadlock.
    lk.unlock();
    ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "GETPID", "Acquired invalid PID{%" PRId64 ",%hd}: ignoring", pid.id,
                   pid.epoch);
    ravlin_idemp_request_pid_failed(rkb, RAVLIN_RESP_ERR__BAD_MSG);
    return;
  }
  if (ravlin_pid_valid(rk->eos.pid))
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Acquired %s (previous %s)", ravlin_pid2str(pid),
                   ravlin_pid2str(rk->eos.pid));
  else
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Acquired %s", ravlin_pid2str(pid));
  rk->eos.pid = pid;
  rk->eos.epoch_cnt++;
  ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_ASSIGNED);
  lk.unlock();
  ravlin_all_brokers_wakeup(rk, RAVLIN_BROKER_STATE_INIT, "PID updated");
}

void ravlin_idemp_request_pid_failed(ravlin_broker_t *rkb, ravlin_resp_err_t err) {
  ravlin_t *rk = rkb->rk;
  RAVLIN_ASSERT(rk, rk->thread_id == std::this_thread::get_id());
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "GETPID", "Failed to acquire PID: %s", ravlin_err2str(err));
  // This error leaves the state alone and arms no timer, so no further request follows.
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  char errstr[512], name[256];
  ravlin_broker_logname_copy(rkb, name, sizeof name);
  std::snprintf(errstr, sizeof errstr, "Failed to acquire %s PID from broker %s: %s",
                is_transactional(rk) ? "transactional" : "idempotence", name, ravlin_err2str(err));
  {
    std::unique_lock lk(rk->lock);
    if (ravlin_idemp_check_error(rk, err, errstr, false)) return;
    // The broker asked is not a usable coordinator. Clearing it makes the machine query for one
    // instead of asking the same broker again.
    if (is_transactional(rk) &&
        (err == RAVLIN_RESP_ERR_NOT_COORDINATOR || err == RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE))
      ravlin_txn_coord_set(rk, nullptr, "%s", errstr);
    rk->eos.txn_init_err = err;
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_REQUEST_PID);
  }
  ravlin_log(rk, RAVLIN_LOG_WARNING, "GETPID", "%s: retrying", errstr);
  ravlin_idemp_pid_timer_restart(rk, false, errstr);
}

// Gives out the stored id only while it is assigned, or also while an abort is awaited if bumpable
// is set. Otherwise the caller gets the initializer value, even though an old id may still be
// stored during a drain. Pass do_lock as false when the handle's lock is already held.
ravlin_pid_t ravlin_idemp_get_pid0(ravlin_t *rk, bool do_lock, bool bumpable) {
  std::shared_lock<std::shared_mutex> lk(rk->lock, std::defer_lock);
  if (do_lock) lk.lock();
  ravlin_idemp_state_t st = rk->eos.idemp_state;
  if (st == RAVLIN_IDEMP_STATE_ASSIGNED || (bumpable && st == RAVLIN_IDEMP_STATE_WAIT_TXN_ABORT)) return rk->eos.pid;
  return RAVLIN_PID_INITIALIZER;
}

void ravlin_idemp_drain_reset(ravlin_t *rk, const char *reason) {
  {
    std::unique_lock lk(rk->lock);
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "DRAIN",
               "Beginning partition drain for %s reset for %d partition(s) with in-flight requests: %s",
               ravlin_pid2str(rk->eos.pid), rk->eos.inflight_toppar_cnt.load(), reason);
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_DRAIN_RESET);
  }
  // With nothing in flight, no later ravlin_idemp_inflight_toppar_sub would end the drain, so it
  // is ended here. The count is read after the state is set: a partition that finishes in between
  // sees the drain state and completes it itself, and the call here then does nothing. The lock
  // has been released because drain_done takes it.
  if (rk->eos.inflight_toppar_cnt.load() == 0) drain_done(rk);
}

void ravlin_idemp_drain_epoch_bump0(ravlin_t *rk, bool allow_txn_abort, ravlin_resp_err_t err, const char *fmt, ...) {
  char reason[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  // With allow_txn_abort false, a transactional producer goes straight to the drain like a plain
  // idempotent one.
  bool need_abort = allow_txn_abort && is_transactional(rk);
  {
    std::unique_lock lk(rk->lock);
    if (need_abort) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "DRAIN",
                 "Need transaction abort before beginning partition drain in state %s for %s epoch bump for %d "
                 "partition(s) with in-flight requests: %s",
                 state_name(rk->eos.idemp_state), ravlin_pid2str(rk->eos.pid), rk->eos.inflight_toppar_cnt.load(),
                 reason);
      // drain_done ignores this state, so the count reaching zero does not start the bump while
      // the abort is outstanding.
      ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_WAIT_TXN_ABORT);
    } else {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "DRAIN",
                 "Beginning partition drain in state %s for %s epoch bump for %d partition(s) with in-flight "
                 "requests: %s",
                 state_name(rk->eos.idemp_state), ravlin_pid2str(rk->eos.pid), rk->eos.inflight_toppar_cnt.load(),
                 reason);
      ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_DRAIN_BUMP);
    }
  }
  if (need_abort) {
    // The application's abort finishes the bump.
    ravlin_txn_set_abortable_error_with_bump(rk, err, "%s", reason);
    return;
  }
  if (rk->eos.inflight_toppar_cnt.load() == 0) drain_done(rk);
}

void ravlin_idemp_drain_toppar(ravlin_toppar_t *rktp, const char *reason) {
  // A partition already waiting is left as it is, so repeated errors log the drain once. Only this
  // partition's flag is set, and the handle's state does not change.
  if (rktp->rktp_eos.wait_drain) return;
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_TOPIC, "DRAIN", "%.*s [%" PRId32 "] beginning partition drain: %s",
             rktp->rktp_rkt->rkt_topic->len, rktp->rktp_rkt->rkt_topic->str, rktp->rktp_partition, reason);
  rktp->rktp_eos.wait_drain = true;
}

void ravlin_idemp_inflight_toppar_add(ravlin_t *rk, ravlin_toppar_t *) {
  // This counts partitions with requests in flight, not requests, so each call needs one matching
  // ravlin_idemp_inflight_toppar_sub.
  rk->eos.inflight_toppar_cnt.fetch_add(1);
}

void ravlin_idemp_inflight_toppar_sub(ravlin_t *rk, ravlin_toppar_t *) {
  // fetch_sub returns the old value, so going from 1 to 0 gives r == 0 for exactly one caller,
  // which then ends any drain. That caller must not hold the handle's lock, since drain_done takes
  // it.
  int32_t r = rk->eos.inflight_toppar_cnt.fetch_sub(1) - 1;
  RAVLIN_ASSERT(rk, r >= 0);
  if (r == 0) drain_done(rk);
}

void ravlin_idemp_init(ravlin_t *rk) {
  RAVLIN_ASSERT(rk, rk->thread_id == std::this_thread::get_id());
  rk->eos.inflight_toppar_cnt.store(0);
  ravlin_pid_reset(&rk->eos.pid);
  if (is_transactional(rk)) {
    ravlin_txns_init(rk); /* acquisition waits for init_transactions */
    return;
  }
  // Not immediate, so the first request is tried after 500 ms.
  ravlin_idemp_start(rk, false);
}

void ravlin_idemp_term(ravlin_t *rk) {
  RAVLIN_ASSERT(rk, rk->thread_id == std::this_thread::get_id());
  {
    std::unique_lock lk(rk->lock);
    if (is_transactional(rk)) ravlin_txns_term(rk);
    // TERMINATE is accepted even after a fatal error. Timer callbacks run on this same main
    // thread, so none is in progress when the timer is stopped below.
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_TERMINATE);
  }
  ravlin_timer_stop(&rk->timers, &rk->eos.pid_tmr, true);
}

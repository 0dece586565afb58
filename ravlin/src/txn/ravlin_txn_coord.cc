// The transaction manager's link to its transaction coordinator: finding
// and following the coordinator of transactional.id through the logical
// "TxnCoordinator" broker, and registering every partition that receives
// messages in the current transaction (AddPartitionsToTxn) before those
// messages may be sent. Main thread only.
#include <algorithm>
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
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"
#include "txn/ravlin_txn.h"

namespace {

// Timer callbacks run without the handle lock, so it is taken here for ravlin_txn_coord_query,
// which requires it for writing.
void coord_timer_cb(ravlin_timers_t *, void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  std::unique_lock lk(rk->lock);
  ravlin_txn_coord_query(rk, "Coordinator query timer");
}

void register_partitions_tmr_cb(ravlin_timers_t *, void *arg) {
  ravlin_txn_register_partitions(static_cast<ravlin_t *>(arg));
}

// The opaque carries the transaction generation in a pointer, which is cut back to 32 bits for the
// comparison. A reply to a request of generation 4 that arrives during generation 5 does not match
// and is treated as outdated.
bool gen_current(ravlin_t *rk, void *opaque) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(opaque)) == rk->eos.txn_gen;
}

/* Moves a partition of a successful registration to the registered list. */
void partition_registered(ravlin_t *rk, ravlin_toppar_t *rktp) {
  {
    std::lock_guard lk(rktp->rktp_lock);
    // A partition without the flag was not waiting for registration, for example because an abort
    // has cleared it, so it must not enter the registered list.
    if (!(rktp->rktp_flags & RAVLIN_TOPPAR_F_PEND_TXN)) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_PROTOCOL, "ADDPARTS",
                 "\"%.*s\" [%" PRId32 "] is not in pending list but returned in AddPartitionsToTxn response: ignoring",
                 rktp->rktp_rkt->rkt_topic->len, rktp->rktp_rkt->rkt_topic->str, rktp->rktp_partition);
      return;
    }
    ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_TOPIC, "ADDPARTS", "%.*s [%" PRId32 "] registered with transaction",
               rktp->rktp_rkt->rkt_topic->len, rktp->rktp_rkt->rkt_topic->str, rktp->rktp_partition);
    RAVLIN_ASSERT(rk, (rktp->rktp_flags & (0x100 | 0x200)) == 0x100);
    rktp->rktp_flags = (rktp->rktp_flags & ~RAVLIN_TOPPAR_F_PEND_TXN) | RAVLIN_TOPPAR_F_IN_TXN;
  }
  // The partition lock has been released at this point; the two locks are taken one after the
  // other, never nested.
  std::lock_guard pl(rk->eos.txn_pending_lock);
  auto &wait = rk->eos.txn_waitresp_rktps;
  auto &pend = rk->eos.txn_pending_rktps;
  if (auto it = std::find(wait.begin(), wait.end(), rktp); it != wait.end()) {
    // Taking the entry out of the waiting or pending list hands its reference on to the registered
    // list, so the count stays the same. Only a partition found in neither list needs a new
    // reference.
    wait.erase(it);
  } else if (auto it2 = std::find(pend.begin(), pend.end(), rktp); it2 != pend.end()) {
    pend.erase(it2);
  } else {
    ravlin_toppar_keep(rktp); /* the registered list holds its own reference */
  }
  rk->eos.txn_rktps.push_back(rktp);
}

/* Puts the unanswered partitions of the request back into the pending list, sorted. */
void requeue_waitresp(ravlin_t *rk) {
  std::lock_guard pl(rk->eos.txn_pending_lock);
  auto &pend = rk->eos.txn_pending_rktps;
  for (ravlin_toppar_t *rktp : rk->eos.txn_waitresp_rktps) {
    const char *name = rktp->rktp_rkt->rkt_topic->str;
    // Finds the first entry with a greater topic name and inserts before it, so topics stay
    // together: with a and c pending, b goes between them. Within one topic the partition lands
    // after those already there; partition numbers are not compared.
    auto at = std::find_if(pend.begin(), pend.end(), [name](ravlin_toppar_t *p) {
      return std::strcmp(p->rktp_rkt->rkt_topic->str, name) > 0;
    });
    pend.insert(at, rktp);
  }
  // The references went along with the pointers, so the list is simply cleared. It has to end up
  // empty, because ravlin_txn_register_partitions sends nothing while it has entries.
  rk->eos.txn_waitresp_rktps.clear();
}

}  // namespace

const char *ravlin_txn_broker_name(const ravlin_broker_t *rkb) { return rkb ? rkb->name : "(none)"; }

/* ------------------------------------------------------------------------ */
/* The coordinator */

void ravlin_txn_coord_timer_start(ravlin_t *rk, int timeout_ms) {
  // The timer fires once. Repeated searching comes from the failure paths, which start it anew.
  // The delay is widened to 64 bits before it is turned into microseconds: 500 ms becomes 500000.
  RAVLIN_ASSERT(rk, rk->conf.transactional_id);
  ravlin_timer_start_oneshot(&rk->timers, &rk->eos.txn_coord_tmr, false, static_cast<int64_t>(timeout_ms) * 1000,
                             coord_timer_cb, rk);
}

// Sends at most one FindCoordinator request at a time. The result is true only when
// ravlin_idemp_check_error has taken charge of the error; otherwise it is false, both for a query
// sent and for one put off by 500 ms.
bool ravlin_txn_coord_query(ravlin_t *rk, const char *reason) {
  if (rk->eos.txn_wait_coord) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOORD", "Not sending coordinator query (%s): waiting for previous query to finish",
               reason);
    return false;
  }
  char errstr[512];
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_broker_t *rkb = ravlin_idemp_broker_any(rk, &err, errstr, sizeof errstr);
  if (!rkb) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOORD", "Unable to query for transaction coordinator: %s: %s", reason, errstr);
    if (ravlin_idemp_check_error(rk, err, errstr, false)) return true;
    ravlin_txn_coord_timer_start(rk, 500);
    return false;
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOORD", "Querying for transaction coordinator: %s", reason);
  err = ravlin_FindCoordinatorRequest(rkb, RAVLIN_COORD_TXN, rk->conf.transactional_id,
                                      ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ravlin_txn_handle_FindCoordinator,
                                      nullptr);
  if (err) {
    // The text is built before the broker reference is dropped, since it uses the broker's name.
    // The broker came from ravlin_idemp_broker_any with a reference, which is released on the
    // success path as well.
    std::snprintf(errstr, sizeof errstr, "Failed to send coordinator query to %s: %s", rkb->name, ravlin_err2str(err));
    ravlin_broker_destroy(rkb);
    if (ravlin_idemp_check_error(rk, err, errstr, false)) return true;
    ravlin_txn_coord_timer_start(rk, 500);
    return false;
  }
  ravlin_broker_destroy(rkb);
  // Set only after the request was accepted. Its reply handler clears the flag, so setting it on a
  // failed send would block all later queries.
  rk->eos.txn_wait_coord = true;
  return false;
}

// Records the current coordinator and points the logical broker at it. Returns true if the
// coordinator changed. Passing a null broker means that none is known and starts the search again.
bool ravlin_txn_coord_set(ravlin_t *rk, ravlin_broker_t *rkb, const char *fmt, ...) {
  char reason[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  auto &eos = rk->eos;
  // The same broker again changes nothing. Null again still restarts the timer, or the search
  // would stop after the second failed query in a row.
  if (eos.txn_curr_coord == rkb) {
    if (!rkb) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOORD", "%s", reason);
      ravlin_txn_coord_timer_start(rk, 500); /* keep searching */
    }
    return false;
  }
  ravlin_dbg(rk, RAVLIN_DBG_EOS, "TXNCOORD", "Transaction coordinator changed from %s -> %s: %s",
             ravlin_txn_broker_name(eos.txn_curr_coord), ravlin_txn_broker_name(rkb), reason);
  // The old and new brokers differ here, as equal ones returned above, so the old reference can be
  // dropped before the new one is taken.
  if (eos.txn_curr_coord) ravlin_broker_destroy(eos.txn_curr_coord);
  eos.txn_curr_coord = rkb ? ravlin_broker_keep(rkb) : nullptr;
  // txn_coord stays the same broker object for its users; only the node behind it changes, or
  // becomes none when rkb is null.
  ravlin_broker_set_nodename(eos.txn_coord, rkb);
  if (rkb)
    ravlin_idemp_pid_fsm(rk);
  else
    ravlin_txn_coord_timer_start(rk, 500);
  return true;
}

void ravlin_txn_coord_monitor_cb(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  RAVLIN_ASSERT(rk, rk->eos.txn_coord == rkb);
  int state;
  {
    // The broker lock covers just the reading of the state and is released before the handle lock
    // is taken, so the two are not nested here.
    std::lock_guard lk(rkb->lock);
    state = rkb->state;
  }
  bool up = ravlin_broker_state_is_up(state);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "COORD", "Transaction coordinator is now %s", up ? "up" : "down");
  if (!up) {
    // The broker layer reconnects; the query picks up a coordinator that moved.
    ravlin_txn_coord_timer_start(rk, 500);
    return;
  }
  std::unique_lock lk(rk->lock);
  // Without a producer id, its acquisition is driven on now that the coordinator can be reached.
  // With one assigned, partitions that could not be registered while it was down get their turn.
  // That goes through the timer, because ravlin_txn_register_partitions takes the handle lock
  // itself and would block on the one held here.
  if (rk->eos.idemp_state < RAVLIN_IDEMP_STATE_ASSIGNED)
    ravlin_idemp_pid_fsm(rk);
  else if (rk->eos.idemp_state == RAVLIN_IDEMP_STATE_ASSIGNED)
    ravlin_txn_schedule_register_partitions(rk, 1);
}

void ravlin_txn_handle_FindCoordinator(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                       ravlin_buf_t *request, void *) {
  {
    std::unique_lock lk(rk->lock);
    // Cleared before the error is looked at, so every outcome, failures included, makes room for
    // the next query.
    rk->eos.txn_wait_coord = false;
  }
  char errdetail[512] = "";
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  if (!err) {
    ravlin_FindCoordinator_response_t resp;
    err = ravlin_FindCoordinator_parse(rkbuf, request->reqhdr.ApiVersion, &resp);
    if (!err && resp.ErrorCode) {
      err = resp.ErrorCode;
      if (resp.ErrorMessage.str && resp.ErrorMessage.len > 0)
        std::snprintf(errdetail, sizeof errdetail, "%.*s", resp.ErrorMessage.len, resp.ErrorMessage.str);
    }
    if (!err) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "TXNCOORD",
                     "FindCoordinator response: Transaction coordinator is broker %" PRId32 " (%.*s:%" PRId32 ")",
                     resp.NodeId, resp.Host.len, resp.Host.str, resp.Port);
      ravlin_broker_t *coord = nullptr;
      {
        std::shared_lock lk(rk->lock);
        // A node id of -1 means that the reply names no coordinator, so it is handled as an
        // unavailable one and searched for again.
        if (resp.NodeId == -1) {
          err = RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE;
        } else if (!(coord = ravlin_broker_find_by_nodeid(rk, resp.NodeId))) {
          err = RAVLIN_RESP_ERR__UNKNOWN_BROKER;
          std::snprintf(errdetail, sizeof errdetail, "Transaction coordinator %" PRId32 " is unknown", resp.NodeId);
        }
      }
      if (coord) {
        {
          // The read lock of the lookup cannot be turned into a write lock, so it is released and
          // the write lock taken afresh. The reference held by coord keeps the broker alive in
          // between.
          std::unique_lock lk(rk->lock);
          ravlin_txn_coord_set(rk, coord, "FindCoordinator response");
        }
        ravlin_broker_destroy(coord);
        return;
      }
    }
  }
  // Asking again cannot cure a missing authorization, so these two errors end the producer: both
  // the transaction and the idempotence state become fatal under one lock.
  if (err == RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED || err == RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED) {
    std::unique_lock lk(rk->lock);
    ravlin_txn_set_fatal_error(rk, false, err, "Failed to find transaction coordinator: %s: %s%s%s",
                               ravlin_txn_broker_name(rkb), ravlin_err2str(err), *errdetail ? ": " : "", errdetail);
    ravlin_idemp_set_state(rk, RAVLIN_IDEMP_STATE_FATAL_ERROR);
    return;
  }
  // The coordinator may be a broker this client has not heard of yet. If the reply names node 5
  // and it is unknown, the broker list is refreshed, and the query repeated 500 ms later can then
  // find it.
  if (err == RAVLIN_RESP_ERR__UNKNOWN_BROKER) ravlin_metadata_refresh_brokers(rk, nullptr, errdetail);
  std::unique_lock lk(rk->lock);
  // Clearing the coordinator also starts the query timer, so all remaining errors, transport
  // errors among them, lead to another search.
  ravlin_txn_coord_set(rk, nullptr, "Failed to find transaction coordinator: %s: %s", ravlin_err2name(err),
                       *errdetail ? errdetail : ravlin_err2str(err));
}

/* ------------------------------------------------------------------------ */
/* Partition registration */

void ravlin_txn_schedule_register_partitions(ravlin_t *rk, int backoff_ms) {
  // A backoff of 20 ms becomes 20000 µs, while 0 becomes 1 µs instead of a zero delay.
  ravlin_timer_start_oneshot(&rk->timers, &rk->eos.txn_register_parts_tmr, false,
                             backoff_ms ? static_cast<int64_t>(backoff_ms) * 1000 : 1, register_partitions_tmr_cb, rk);
}

// Sends all pending partitions in one AddPartitionsToTxn request. It returns quietly whenever it
// cannot send and leaves the pending list as it is, so it may be called at any time from the main
// thread without the handle lock.
void ravlin_txn_register_partitions(ravlin_t *rk) {
  ravlin_pid_t pid;
  {
    std::shared_lock lk(rk->lock);
    if (ravlin_error_t *error =
            ravlin_txn_require_state(rk, RAVLIN_TXN_STATE_IN_TRANSACTION, RAVLIN_TXN_STATE_BEGIN_COMMIT)) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDPARTS", "Not registering partitions: %s", ravlin_error_string(error));
      ravlin_error_destroy(error);
      return;
    }
    // The producer id is read under the same lock as the state, so both belong together. Whether
    // it is valid is checked only once there is something to register.
    pid = ravlin_idemp_get_pid0(rk, false, false);
  }
  ravlin_broker_t *coord = rk->eos.txn_coord;
  int state;
  {
    std::lock_guard bl(coord->lock);
    state = coord->state;
  }
  // Nothing is scheduled here: ravlin_txn_coord_monitor_cb starts the registration when the
  // coordinator comes up.
  if (!ravlin_broker_state_is_up(state)) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDPARTS", "Not registering partitions: coordinator is not available");
    return;
  }
  {
    std::unique_lock pl(rk->eos.txn_pending_lock);
    if (rk->eos.txn_pending_rktps.empty()) return;
    // One request at a time. Partitions that arrive meanwhile stay pending, and the reply handler
    // schedules the next round for them.
    if (!rk->eos.txn_waitresp_rktps.empty()) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDPARTS",
                 "Not registering partitions: waiting for previous AddPartitionsToTxn request to complete");
      return;
    }
    if (!ravlin_pid_valid(pid)) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDPARTS", "Not registering partitions: No PID available (idempotence state %s)",
                 ravlin_idemp_state_names[rk->eos.idemp_state]);
      return;
    }
    char errstr[512];
    // The pending lock is held from building the request until the lists are moved. A partition
    // added in between would otherwise land among the waiting ones without ever having been in the
    // request.
    ravlin_resp_err_t err = ravlin_AddPartitionsToTxnRequest(
        coord, rk->conf.transactional_id, pid, rk->eos.txn_pending_rktps, errstr, sizeof errstr,
        ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ravlin_txn_handle_AddPartitionsToTxn, ravlin_txn_gen_opaque(rk));
    if (err) {
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDPARTS", "Not registering partitions: %s", errstr);
      return;
    }
    auto &wait = rk->eos.txn_waitresp_rktps;
    // The references move with the pointers to the waiting list, so none is taken or dropped.
    wait.insert(wait.end(), rk->eos.txn_pending_rktps.begin(), rk->eos.txn_pending_rktps.end());
    rk->eos.txn_pending_rktps.clear();
  }
  // Counted once the request is out, since the coordinator may now know of the transaction. Commit
  // and abort then have to send EndTxn.
  rk->eos.txn_req_cnt++;
  ravlin_rkb_dbg(coord, RAVLIN_DBG_EOS, "ADDPARTS", "Registering partitions with transaction");
}

void ravlin_txn_handle_AddPartitionsToTxn(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                          ravlin_buf_t *request, void *opaque) {
  // Errors are gathered as action bits over all partitions and decided on at the end: fatal first,
  // then permanent, then retry.
  int actions = 0;
  int retry_backoff_ms = 500;
  bool require_bump = false;
  ravlin_resp_err_t coord_err = RAVLIN_RESP_ERR_NO_ERROR;
  {
    // A reply to an earlier transaction (or one arriving after an abort
    // began) is outdated: it changes nothing but the request count.
    std::shared_lock lk(rk->lock);
    ravlin_txn_state_t st = rk->eos.txn_state;
    // __DESTROY is let through to the common error branch below. Anything else from another
    // generation or state stops here, before it can touch the partition lists of the current
    // transaction.
    if (err != RAVLIN_RESP_ERR__DESTROY &&
        (!gen_current(rk, opaque) ||
         (st != RAVLIN_TXN_STATE_IN_TRANSACTION && st != RAVLIN_TXN_STATE_BEGIN_COMMIT))) {
      if (rkb)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "ADDPARTS", "Ignoring outdated AddPartitionsToTxn response in state %s",
                       ravlin_txn_state2str(st));
      lk.unlock();
      if (gen_current(rk, opaque) && rk->eos.txn_req_cnt > 0) rk->eos.txn_req_cnt--;
      return;
    }
  }
  if (!err) {
    int32_t TopicCnt = 0;
    bool stop = false;
    if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_arraycnt(rkbuf, &TopicCnt, 100000)) goto parse_err;
    for (int32_t i = 0; i < TopicCnt && !stop; i++) {
      ravlin_proto_str_t Topic;
      int32_t PartCnt = 0;
      if (!ravlin_buf_read_str(rkbuf, &Topic) || !ravlin_buf_read_arraycnt(rkbuf, &PartCnt, 100000)) goto parse_err;
      ravlin_topic_t *rkt = ravlin_topic_find0(rk, &Topic);
      // Starts out without a lock because the topic may be unknown. The partitions of an unknown
      // topic are still read, to keep the position in the buffer right for the next topic.
      std::shared_lock<std::shared_mutex> tlk;
      if (rkt) tlk = std::shared_lock(rkt->rkt_lock);
      bool parse_fail = false;
      for (int32_t j = 0; j < PartCnt; j++) {
        int32_t Partition;
        int16_t ErrorCode;
        if (!ravlin_buf_read_i32(rkbuf, &Partition) || !ravlin_buf_read_i16(rkbuf, &ErrorCode)) {
          // The jump to parse_err waits until the topic has been unlocked and released below;
          // jumping from here would leak its reference.
          parse_fail = true;
          break;
        }
        ravlin_toppar_t *rktp = rkt ? ravlin_toppar_get0(rkt, Partition, false) : nullptr;
        if (!rktp) {
          ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_PROTOCOL, "ADDPARTS",
                     "Unknown partition \"%.*s\" [%" PRId32 "] in AddPartitionsToTxn response: ignoring", Topic.len,
                     Topic.str, Partition);
          continue;
        }
        auto perr = static_cast<ravlin_resp_err_t>(ErrorCode);
        int p_actions = 0;
        bool request_error = false, debug_line = false;
        switch (perr) {
          case RAVLIN_RESP_ERR_NO_ERROR:
            partition_registered(rk, rktp);
            break;
          case RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
          case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
            p_actions = RAVLIN_ERR_ACTION_RETRY;
            request_error = debug_line = true;
            break;
          case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
          case RAVLIN_RESP_ERR_NOT_COORDINATOR:
            p_actions = RAVLIN_ERR_ACTION_RETRY;
            // Remembered apart from err, which a later partition could overwrite, and acted on
            // after the loop has released its locks.
            coord_err = perr;
            request_error = debug_line = true;
            break;
          case RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS:
            p_actions = RAVLIN_ERR_ACTION_RETRY;
            // A previous transaction is still being completed on the coordinator, which usually
            // takes a moment only, so the retry comes after 20 ms instead of 500.
            retry_backoff_ms = 20;
            request_error = debug_line = true;
            break;
          case RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
          case RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH:
          case RAVLIN_RESP_ERR_INVALID_TXN_STATE:
          case RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED:
          case RAVLIN_RESP_ERR_PRODUCER_FENCED:
            p_actions = RAVLIN_ERR_ACTION_FATAL;
            request_error = true;
            break;
          case RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING:
          case RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID:
            p_actions = RAVLIN_ERR_ACTION_PERMANENT;
            // The coordinator no longer accepts this producer id, so an abort alone is not enough
            // and the epoch is bumped as well.
            require_bump = true;
            request_error = true;
            break;
          default:
            // An error of a single partition makes the transaction abortable, but request_error
            // stays false, so the rest of the reply is still read and logged.
            p_actions = RAVLIN_ERR_ACTION_PERMANENT;
            break;
        }
        if (perr) {
          if (debug_line)
            ravlin_rkb_dbg(rkb, RAVLIN_DBG_EOS, "ADDPARTS", "AddPartitionsToTxn response: partition \"%.*s\": [%" PRId32 "]: %s",
                           Topic.len, Topic.str, Partition, ravlin_err2str(perr));
          else
            ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "ADDPARTS", "Failed to add partition \"%.*s\" [%" PRId32 "] to transaction: %s",
                           Topic.len, Topic.str, Partition, ravlin_err2str(perr));
          // OPERATION_NOT_ATTEMPTED only says that another partition failed, so it never replaces
          // an error already found. If one partition fails authorization and the next reports this
          // code, err keeps the authorization failure; in the reverse order the authorization
          // failure takes over.
          if (perr != RAVLIN_RESP_ERR_OPERATION_NOT_ATTEMPTED || !err) err = perr;
        }
        actions |= p_actions;
        // Drops the reference of the lookup. partition_registered has provided for the registered
        // list's own one, and this line comes before the break so that no path skips it.
        ravlin_toppar_destroy(rktp);
        if (request_error) {
          stop = true; /* the remaining partitions carry the same error */
          break;
        }
      }
      if (rkt) {
        // Unlocked before the reference is dropped, because the topic that holds the lock could go
        // away with the last reference.
        tlk.unlock();
        ravlin_topic_destroy0(rkt);
      }
      if (parse_fail) goto parse_err;
    }
    // With no error at all the brokers are woken, since messages held back for the registration
    // may now be sent.
    if (!actions) ravlin_all_brokers_wakeup(rk, RAVLIN_BROKER_STATE_INIT, "partitions added to transaction");
    goto done;
  parse_err:
    // The buffer's own error is preferred. A malformed reply is permanent rather than retried, as
    // it is unclear which partitions were registered.
    err = rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__UNDERFLOW;
    actions |= RAVLIN_ERR_ACTION_PERMANENT;
  }
done:
  if (err) {
    if (rk->eos.txn_req_cnt <= 0)
      ravlin_dbg(rk, RAVLIN_DBG_EOS, "ADDPARTS", "AddPartitionsToTxn response with no request counted");
    if (err == RAVLIN_RESP_ERR__DESTROY || err == RAVLIN_RESP_ERR__OUTDATED) {
      if (rk->eos.txn_req_cnt > 0) rk->eos.txn_req_cnt--;
      return;
    }
    actions |= RAVLIN_ERR_ACTION_RETRY; /* decides only without Fatal or Permanent */
  }
  if (coord_err) {
    // Forgetting the coordinator starts a new search. The partitions wait in the pending list
    // until the next one is up.
    std::unique_lock lk(rk->lock);
    ravlin_txn_coord_set(rk, nullptr, "AddPartitionsToTxn failed: %s", ravlin_err2str(coord_err));
  }
  // Runs on success too. Registered partitions have left the waiting list by then, so only failed
  // or unmentioned ones go back to pending, and the empty list lets the next request out.
  requeue_waitresp(rk);
  // The actions have been chosen by now, so this changes only the code the application sees.
  if (err == RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH || err == RAVLIN_RESP_ERR_PRODUCER_FENCED)
    err = RAVLIN_RESP_ERR__FENCED;
  else if (err == RAVLIN_RESP_ERR__TIMED_OUT_QUEUE)
    err = RAVLIN_RESP_ERR__TIMED_OUT;
  int ms = request ? static_cast<int>(request->ts_sent / 1000) : 0;
  if (actions & RAVLIN_ERR_ACTION_FATAL) {
    ravlin_txn_set_fatal_error(rk, true, err, "Failed to add partitions to transaction: %s", ravlin_err2str(err));
  } else if (actions & RAVLIN_ERR_ACTION_PERMANENT) {
    // Both branches make the transaction abortable; the first also has the producer id's epoch
    // bumped, for the errors that set require_bump.
    if (require_bump)
      ravlin_idemp_drain_epoch_bump0(rk, true, err, "Failed to add partition(s) to transaction on broker %s: %s (after %d ms)",
                                     ravlin_txn_broker_name(rkb), ravlin_err2str(err), ms);
    else
      ravlin_txn_set_abortable_error(rk, err, "Failed to add partition(s) to transaction on broker %s: %s (after %d ms)",
                                     ravlin_txn_broker_name(rkb), ravlin_err2str(err), ms);
  } else {
    // Scheduled after success as well: partitions that turned up while the request was out are
    // still pending and are sent 1 ms later. With none pending, the round ends without a request.
    ravlin_txn_schedule_register_partitions(rk, (actions & RAVLIN_ERR_ACTION_RETRY) ? retry_backoff_ms : 1);
  }
}

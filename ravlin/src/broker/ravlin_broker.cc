// The broker object and its thread: the connection state machine, state
// bookkeeping (brokers up and down, waiters, monitors), the failure path that
// tears a connection down, the reconnect back-off and wake-ups.
#include "broker/ravlin_broker.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "broker/ravlin_transport.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kesmurmur2.h"
#include "sasl/ravlin_sasl.h"
#include "telemetry/ravlin_telemetry.h"
#include "topic/ravlin_partition.h"

// Indexed by the numeric state, so the order must match the state constants.
const char *ravlin_broker_state_names[] = {
    "INIT", "DOWN", "TRY_CONNECT", "CONNECT", "SSL_HANDSHAKE", "AUTH_LEGACY", "UP",
    "UPDATE", "APIVERSION_QUERY", "AUTH_HANDSHAKE", "AUTH_REQ", "REAUTH",
};

const char *ravlin_confsource_names[] = {"configured", "learned", "internal", "logical"};

// Indexed by the broker's protocol value; the closing nullptr marks the end for code that walks
// the table.
const char *ravlin_secproto_names[] = {"plaintext", "ssl", "sasl_plaintext", "sasl_ssl", nullptr};

/* ------------------------------------------------------------------------ */
/* Names and logging */

void ravlin_broker_logname_copy(ravlin_broker_t *rkb, char *dst, size_t size) {
  // The log name has its own lock, separate from the broker lock. Before a log name is set, the
  // plain name is used.
  std::lock_guard lk(rkb->logname_lock);
  std::snprintf(dst, size, "%s", rkb->logname ? rkb->logname : rkb->name);
}

// Takes the broker lock itself, which is why ravlin_broker_fail has its error text built before it
// locks the broker.
void ravlin_broker_nodename_copy(ravlin_broker_t *rkb, char *dst, size_t size) {
  std::lock_guard lk(rkb->lock);
  std::snprintf(dst, size, "%s", rkb->nodename);
}

int32_t ravlin_broker_id(ravlin_broker_t *rkb) {
  if (!rkb) return -1;
  // The broker's own thread reads without the lock, so it may ask for the id while it already
  // holds that lock. A null broker gives -1.
  if (ravlin_broker_is_thread(rkb)) return rkb->nodeid;
  std::lock_guard lk(rkb->lock);
  return rkb->nodeid;
}

// Rotates through four buffers per thread, so one log call can use up to four names. The fifth
// call on the same thread overwrites the first result; copy the name if it must last longer.
const char *ravlin_broker_name(ravlin_broker_t *rkb) {
  static thread_local char ret[4][256];
  static thread_local int reti = 0;
  reti = (reti + 1) % 4;
  ravlin_broker_logname_copy(rkb, ret[reti], sizeof ret[reti]);
  return ret[reti];
}

/* ------------------------------------------------------------------------ */
/* References and teardown */

void ravlin_broker_destroy(ravlin_broker_t *rkb) {
  // fetch_sub returns the count before the decrement, so 1 means that this was the last reference.
  // Acquire-release ordering makes the other threads' earlier writes visible before the object is
  // torn down.
  int32_t prev = rkb->refcnt.fetch_sub(1, std::memory_order_acq_rel);
  RAVLIN_ASSERT(rkb->rk, prev > 0);
  if (prev == 1) ravlin_broker_destroy_final(rkb);
}

void ravlin_broker_destroy_final(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  // By now the thread must have closed the connection, emptied its queues and given up its
  // partitions; these checks catch a reference that was dropped too early.
  RAVLIN_ASSERT(rk, !rkb->monitors);
  RAVLIN_ASSERT(rk, ravlin_bufq_cnt(&rkb->outbufs) == 0);
  RAVLIN_ASSERT(rk, ravlin_bufq_cnt(&rkb->waitresps) == 0);
  RAVLIN_ASSERT(rk, ravlin_bufq_cnt(&rkb->retrybufs) == 0);
  RAVLIN_ASSERT(rk, rkb->toppar_cnt == 0);
  RAVLIN_ASSERT(rk, !rkb->transport);

  if (rkb->wakeup_fd[0] != -1) close(rkb->wakeup_fd[0]);
  if (rkb->wakeup_fd[1] != -1) close(rkb->wakeup_fd[1]);
  if (rkb->recv_buf) ravlin_buf_destroy(rkb->recv_buf);
  if (rkb->addresses) kes_sockaddr_list_destroy(rkb->addresses);
  std::free(rkb->api_versions);
  std::free(rkb->origname);
  ravlin_q_purge(rkb->ops);
  ravlin_q_disable(rkb->ops);
  // A second purge catches ops that arrived between the first purge and the disabling of the
  // queue.
  ravlin_q_purge(rkb->ops);
  ravlin_q_destroy(rkb->ops);
  kes_avg_destroy(&rkb->avg_int_latency);
  kes_avg_destroy(&rkb->avg_outbuf_latency);
  kes_avg_destroy(&rkb->avg_rtt);
  kes_avg_destroy(&rkb->avg_throttle);
  kes_avg_destroy(&rkb->telemetry.rtt);
  kes_avg_destroy(&rkb->telemetry.throttle);
  kes_avg_destroy(&rkb->telemetry.outbuf_latency);
  kes_avg_destroy(&rkb->telemetry.fetch_latency);
  kes_avg_destroy(&rkb->telemetry.produce_latency);
  std::free(rkb->logname);
  // The timer's callback gets the broker as its argument, so it has to be stopped before the
  // delete below.
  ravlin_timer_stop(&rk->timers, &rkb->reauth_timer, true);
  if (rkb->thread.joinable()) rkb->thread.detach(); /* only when the creator failed half-way */
  delete rkb;
}

/* ------------------------------------------------------------------------ */
/* State-change notification */

uint32_t ravlin_brokers_get_state_version(ravlin_t *rk) {
  // Read the version first, then check the condition, then wait with that version. A change that
  // falls between check and wait makes the versions differ, and the wait returns at once.
  std::lock_guard lk(rk->broker_state_lock);
  return rk->broker_state_version;
}

bool ravlin_brokers_wait_state_change(ravlin_t *rk, uint32_t stored_version, int timeout_ms) {
  // Waits once at most and counts a spurious wake-up as a change, so the caller has to test its
  // condition again. A timeout of 0 just polls and a negative one waits without limit.
  std::unique_lock lk(rk->broker_state_lock);
  if (stored_version != rk->broker_state_version) return true;
  if (timeout_ms == 0) return false;
  if (timeout_ms < 0) {
    rk->broker_state_cond.wait(lk);
    return true;
  }
  return rk->broker_state_cond.wait_for(lk, std::chrono::milliseconds(timeout_ms)) ==
         std::cv_status::no_timeout;
}

bool ravlin_brokers_wait_state_change_abs(ravlin_t *rk, uint32_t stored_version, int64_t abs_timeout) {
  std::unique_lock lk(rk->broker_state_lock);
  // The predicate makes spurious wake-ups harmless: true is returned for a real version change
  // alone.
  auto changed = [&] { return rk->broker_state_version != stored_version; };
  if (abs_timeout == -1) {
    rk->broker_state_cond.wait(lk, changed);
    return true;
  }
  int64_t left = abs_timeout - ravlin_clock();
  // A deadline that has passed still reports a change that has already happened.
  if (left <= 0) return changed();
  return rk->broker_state_cond.wait_for(lk, std::chrono::microseconds(left), changed);
}

bool ravlin_brokers_wait_state_change_async(ravlin_t *rk, uint32_t stored_version,
                                            ravlin_enq_once_t *eonce) {
  // The version check and the registration share one lock hold, so a broadcast cannot slip in
  // between. False means the state has already changed and nothing was registered; the caller
  // should go ahead right away.
  std::lock_guard lk(rk->broker_state_lock);
  if (stored_version != rk->broker_state_version) return false;
  ravlin_enq_once_add_source(eonce, "wait broker state change");
  kes_list_add(&rk->broker_state_waiters, eonce);
  return true;
}

void ravlin_brokers_broadcast_state_change(ravlin_t *rk) {
  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "BROADCAST", "Broadcasting state change");
  std::lock_guard lk(rk->broker_state_lock);
  // The version moves under the same lock that the waiters check it with. Asynchronous waiters are
  // popped and triggered once, so whoever wants another notice has to register again.
  rk->broker_state_version++;
  ravlin_enq_once_t *eonce;
  while ((eonce = static_cast<ravlin_enq_once_t *>(kes_list_pop(&rk->broker_state_waiters))))
    ravlin_enq_once_trigger(eonce, RAVLIN_RESP_ERR_NO_ERROR, "wait broker state change");
  rk->broker_state_cond.notify_all();
}

/* ------------------------------------------------------------------------ */
/* State */

namespace {

ravlin_op_res_t monitor_op_cb(ravlin_t *, ravlin_q_t *, ravlin_op_t *rko) {
  auto *p = rko->payload<ravlin_op_broker_s>();
  // With the destroy error the callback is skipped; the op's broker reference is given back by
  // ravlin_op_broker_release.
  if (rko->err != RAVLIN_RESP_ERR__DESTROY && p->cb) p->cb(p->rkb);
  return RAVLIN_OP_RES_HANDLED;
}

void monitors_notify(ravlin_broker_t *rkb) {
  // The list is guarded by the broker lock, which the caller of ravlin_broker_set_state holds.
  // Callbacks are queued as ops and not called here, so they do not run under that lock.
  for (ravlin_broker_monitor_t *m = rkb->monitors; m; m = m->next) {
    ravlin_op_t *rko = ravlin_op_new_cb(rkb->rk, RAVLIN_OP_BROKER_MONITOR, monitor_op_cb);
    // The op has its own reference, so the broker stays alive until the op is handled, even if the
    // monitor is removed meanwhile.
    rko->payload<ravlin_op_broker_s>()->rkb = ravlin_broker_keep(rkb);
    rko->payload<ravlin_op_broker_s>()->cb = m->cb;
    ravlin_q_enq(m->q, rko);
  }
}

}  // namespace

void ravlin_op_broker_release(ravlin_op_t *rko) {
  auto *p = rko->payload<ravlin_op_broker_s>();
  if (p->rkb) ravlin_broker_destroy(p->rkb);
  // Clearing the pointer turns a second release into a no-op.
  p->rkb = nullptr;
}

/* The caller holds rkb->lock. */
void ravlin_broker_set_state(ravlin_broker_t *rkb, int state) {
  // Setting the same state again must not touch the counters or wake anyone.
  if (state == rkb->state) return;
  ravlin_t *rk = rkb->rk;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "STATE", "%s: Broker changed state %s -> %s", rkb->name,
                 ravlin_broker_state_names[rkb->state], ravlin_broker_state_names[state]);

  if (rkb->source != RAVLIN_INTERNAL) {
    // down_reported makes a broker count as down once, however often it cycles through DOWN and
    // new attempts; the flag is cleared when it comes up.
    if (state == RAVLIN_BROKER_STATE_DOWN && !rkb->down_reported) {
      int32_t down = rk->broker_down_cnt.fetch_add(1) + 1;
      // Brokers without an address cannot be connected to and are left out. With 5 brokers, 2 of
      // them without an address, the third one to go down raises the error. The test for equality
      // reports the moment the count is reached.
      int32_t with_addr = rk->broker_cnt.load() - rk->broker_addrless_cnt.load();
      if (down == with_addr && *rkb->nodename && !ravlin_terminating(rk)) {
        if (rk->conf.enabled_events & RAVLIN_EVENT_ERROR)
          ravlin_q_op_err(rk->rep_q, RAVLIN_RESP_ERR__ALL_BROKERS_DOWN, "%i/%i brokers are down", down,
                          with_addr);
        else
          ravlin_log(rk, RAVLIN_LOG_ERR, "ERROR", "%i/%i brokers are down", down, with_addr);
      }
      rkb->down_reported = 1;
    } else if (ravlin_broker_state_is_up(state) && rkb->down_reported) {
      rk->broker_down_cnt--;
      rkb->down_reported = 0;
    }
    // The up counters change when the up boundary is crossed, so a step between two states that
    // both count as up leaves them alone.
    bool was_up = ravlin_broker_state_is_up(rkb->state);
    bool is_up = ravlin_broker_state_is_up(state);
    if (was_up && !is_up) {
      rk->broker_up_cnt--;
      if (rkb->source == RAVLIN_LOGICAL) rk->logical_broker_up_cnt--;
    } else if (!was_up && is_up) {
      rk->broker_up_cnt++;
      if (rkb->source == RAVLIN_LOGICAL) rk->logical_broker_up_cnt++;
    }
  }

  // Monitors hear about going up and going down. While a coordinator connection is wanted they
  // also hear about DOWN from a state that was not up, so a failed connection attempt does not go
  // unnoticed.
  bool notify = (!ravlin_broker_state_is_up(rkb->state) && ravlin_broker_state_is_up(state)) ||
                (ravlin_broker_state_is_up(rkb->state) && !ravlin_broker_state_is_up(state)) ||
                (state == RAVLIN_BROKER_STATE_DOWN && rkb->persistconn_coord.load() > 0);
  ravlin_interceptors_on_broker_state_change(rk, rkb->nodeid, ravlin_secproto_names[rkb->proto], rkb->origname,
                                             rkb->port, ravlin_broker_state_names[state]);
  // Set after the comparisons above, which need the old state, and before the notifications below,
  // so that a woken waiter finds the new one.
  rkb->state = state;
  rkb->ts_state = ravlin_clock();
  if (rkb->source != RAVLIN_INTERNAL && notify) monitors_notify(rkb);
  // Takes broker_state_lock while the broker lock is held. Other code must keep this order and not
  // take a broker lock inside broker_state_lock.
  ravlin_brokers_broadcast_state_change(rk);
}

/* ------------------------------------------------------------------------ */
/* Errors */

namespace {

void broker_set_error(ravlin_broker_t *rkb, int level, ravlin_resp_err_t err, const char *fmt, va_list ap) {
  ravlin_t *rk = rkb->rk;
  char errstr[512];
  int of = 0;
  int64_t now = ravlin_clock();
  // Clock values are in microseconds. Since the state is changed to DOWN after this function has
  // run, both the state and its age still describe the connection that failed.
  int state_duration_ms = static_cast<int>((now - rkb->ts_state) / 1000);

  if (rkb->source == RAVLIN_LOGICAL) {
    char nodename[256];
    ravlin_broker_nodename_copy(rkb, nodename, sizeof nodename);
    if (*nodename) of = std::snprintf(errstr, sizeof errstr, "%s: ", nodename);
  }
  std::vsnprintf(errstr + of, sizeof errstr - static_cast<size_t>(of), fmt, ap);

  // Matches the bare text "Disconnected" and replaces it with a likelier cause, judged by how far
  // the connection had come. The prefix of length of is left in place.
  if (err == RAVLIN_RESP_ERR__TRANSPORT && !std::strcmp(errstr + of, "Disconnected")) {
    if (rkb->state == RAVLIN_BROKER_STATE_APIVERSION_QUERY) {
      if (rkb->proto == RAVLIN_PROTO_SSL || rkb->proto == RAVLIN_PROTO_SASL_SSL)
        std::snprintf(errstr + of, sizeof errstr - static_cast<size_t>(of),
                      "Disconnected while requesting ApiVersion: might be caused by broker version "
                      "< 0.10 (see api.version.request)");
      else
        std::snprintf(errstr + of, sizeof errstr - static_cast<size_t>(of),
                      "Disconnected while requesting ApiVersion: might be caused by incorrect "
                      "security.protocol configuration (connecting to a SSL listener?) or broker "
                      "version is < 0.10 (see api.version.request)");
    } else if (rkb->state == RAVLIN_BROKER_STATE_UP && state_duration_ms < 2000 &&
               rk->conf.security_protocol != RAVLIN_PROTO_SASL_SSL &&
               rk->conf.security_protocol != RAVLIN_PROTO_SASL_PLAINTEXT) {
      // A connection dropped within two seconds of coming up, with no SASL configured, suggests
      // that the broker expected authentication.
      std::snprintf(errstr + of, sizeof errstr - static_cast<size_t>(of),
                    "Disconnected: verify that security.protocol is correctly configured, broker "
                    "might require SASL authentication");
    }
  }

  // Compared before the duration is appended below, since the changing milliseconds would make
  // every error look new.
  bool identical = err == rkb->last_err.err && !std::strcmp(errstr, rkb->last_err.errstr);
  bool suppress = false;
  char statestr[128];
  int suppressed = 0;
  if (identical) {
    // The same error is logged at most once in 30 seconds (30 * 1000 * 1000 microseconds). Repeats
    // are counted, and the next one let through reports how many were held back.
    if (kes_interval(&rkb->last_err.suppress, 30 * 1000 * 1000, now) <= 0) {
      suppress = true;
      rkb->last_err.identical_cnt++;
    } else {
      suppressed = rkb->last_err.identical_cnt;
      rkb->last_err.identical_cnt = 0;
    }
  }
  // An interrupted operation is expected while the handle shuts down.
  if (err == RAVLIN_RESP_ERR__INTR && ravlin_terminating(rk)) suppress = true;
  if (!identical) {
    rkb->last_err.err = err;
    std::snprintf(rkb->last_err.errstr, sizeof rkb->last_err.errstr, "%s", errstr);
  }

  if (suppressed)
    std::snprintf(statestr, sizeof statestr, "after %dms in state %s, %d identical error(s) suppressed",
                  state_duration_ms, ravlin_broker_state_names[rkb->state], suppressed);
  else
    std::snprintf(statestr, sizeof statestr, "after %dms in state %s", state_duration_ms,
                  ravlin_broker_state_names[rkb->state]);
  size_t len = std::strlen(errstr);
  // The extra 4 are the space, the two parentheses and the terminating zero. If the suffix does
  // not fit it is left out whole, not cut off.
  if (len + std::strlen(statestr) + 4 < sizeof errstr)
    std::snprintf(errstr + len, sizeof errstr - len, " (%s)", statestr);

  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "FAIL", "%s (%s)%s%s", errstr, ravlin_err2name(err),
                 identical ? ": identical to last error" : "", suppress ? ": error log suppressed" : "");

  // Errors passed with debug level end here and do not reach the application.
  if (level == RAVLIN_LOG_DEBUG) return;
  // Higher numbers are less severe, so critical and worse errors get through even when repeated.
  if (level > RAVLIN_LOG_CRIT && suppress) return;
  ravlin_rkb_log(rkb, level, "FAIL", "%s: %s", rkb->name, errstr);
  ravlin_q_op_err(rk->rep_q, err, "%s: %s", rkb->name, errstr);
}

}  // namespace

// The one path that takes a connection down: it closes the transport, reports the error, goes to
// DOWN, fails the requests and hands followed partitions back. It must run on the broker's thread,
// and it also works without an open connection, for instance when a name does not resolve.
void ravlin_broker_fail(ravlin_broker_t *rkb, int level, ravlin_resp_err_t err, const char *fmt, ...) {
  ravlin_t *rk = rkb->rk;
  ravlin_assert_broker_thread(rkb);
  // Kept because the state is DOWN by the time the last step asks how far the connection had come.
  int state_at_fail = rkb->state;

  if (rkb->transport) {
    ravlin_transport_close(rkb->transport);
    rkb->transport = nullptr;
    // Counts as a disconnect when the state lies beyond AUTH_LEGACY. This comparison, like the one
    // at the end, depends on the numeric order of the states.
    if (state_at_fail > RAVLIN_BROKER_STATE_AUTH_LEGACY) rkb->disconnects++;
  }
  rkb->timeout_cnt = 0;
  // What has been received so far belongs to the old connection and must not be continued with
  // bytes from the next one.
  if (rkb->recv_buf) {
    ravlin_buf_destroy(rkb->recv_buf);
    rkb->recv_buf = nullptr;
  }
  rkb->reauth_in_progress = false;

  va_list ap;
  va_start(ap, fmt);
  // Must precede the change to DOWN, because the message uses the current state and its age. It
  // also locks the broker for logical brokers, so it stays outside the block below.
  broker_set_error(rkb, level, err, fmt, ap);
  va_end(ap);

  {
    std::lock_guard lk(rkb->lock);
    // A failure while asking for API versions switches the feature off, so the next connection
    // starts without it.
    if (rkb->state == RAVLIN_BROKER_STATE_APIVERSION_QUERY && (rkb->features & RAVLIN_FEATURE_APIVERSION)) {
      rkb->features &= ~static_cast<uint32_t>(RAVLIN_FEATURE_APIVERSION);
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_FEATURE | RAVLIN_DBG_PROTOCOL | RAVLIN_DBG_BROKER, "FEATURE",
                     "Updated enabled protocol features -%s to %s", "ApiVersion",
                     ravlin_features2str(static_cast<int>(rkb->features)));
    }
    ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_DOWN);
  }
  // Without this the timer could ask for re-authentication on a connection that no longer exists.
  ravlin_timer_stop(&rk->timers, &rkb->reauth_timer, true);
  rkb->ts_send = 0;
  rkb->ts_recv = 0;
  ravlin_telemetry_broker_lost(rkb);

  // Fail what was sent or queued; what the callbacks queue again is kept
  // for the next connection.
  ravlin_bufq_t waitresps, outbufs;
  ravlin_bufq_init(&waitresps);
  ravlin_bufq_init(&outbufs);
  // Both queues are emptied into local ones first. Callbacks run during the purge may queue new
  // requests on the broker, and those must not be failed along with the old ones.
  ravlin_bufq_concat(&waitresps, &rkb->waitresps);
  ravlin_bufq_concat(&outbufs, &rkb->outbufs);
  rkb->blocking_cnt = 0;
  ravlin_bufq_purge(rkb, &waitresps, err);
  // A request that timed out before leaving the output queue gets its own error code, which tells
  // the caller apart from one that was sent and not answered.
  ravlin_bufq_purge(rkb, &outbufs, err == RAVLIN_RESP_ERR__TIMED_OUT ? RAVLIN_RESP_ERR__TIMED_OUT_QUEUE : err);
  ravlin_bufq_connection_reset(rkb, &rkb->outbufs);

  if (ravlin_terminating(rk) && rkb->refcnt.load() > 1) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER | RAVLIN_DBG_PROTOCOL, "BRKTERM",
                   "terminating: broker still has %d refcnt(s), %d buffer(s), %d partition(s)",
                   rkb->refcnt.load(), ravlin_bufq_cnt(&rkb->outbufs), rkb->toppar_cnt);
    ravlin_bufq_dump(rkb, "BRKOUTBUFS", &rkb->outbufs);
  }

  // Partitions this broker served as a follower go back to their leader
  // rather than wait here for the follower's return.
  std::vector<ravlin_toppar_t *> followed;
  for (ravlin_toppar_t *rktp = ravlin_terminating(rk) ? nullptr : rkb->toppars_head; rktp;
       rktp = rktp->rktp_rkblink_next) {
    std::lock_guard lk(rktp->rktp_lock);
    // References are collected first and the delegation happens in a second loop, outside the walk
    // over the broker's list and without the partition lock held. When the handle is terminating
    // the walk is skipped.
    if (rktp->rktp_leader_id != rktp->rktp_broker_id) followed.push_back(ravlin_toppar_keep(rktp));
  }
  for (ravlin_toppar_t *rktp : followed) {
    ravlin_toppar_delegate_to_leader(rktp);
    ravlin_toppar_destroy(rktp);
  }

  // The loss of a working connection may mean that leaders have moved, so metadata is refreshed. A
  // failed connection attempt or a shutdown does not ask for it.
  if (err != RAVLIN_RESP_ERR__DESTROY && state_at_fail > RAVLIN_BROKER_STATE_AUTH_LEGACY)
    ravlin_metadata_refresh_known_topics(rk, nullptr, true, "broker down");
}

void ravlin_broker_conn_closed(ravlin_broker_t *rkb, ravlin_resp_err_t err, const char *errstr) {
  ravlin_t *rk = rkb->rk;
  // Debug level keeps the closure away from the log and the application; it is raised below when
  // the closure looks like more than an idle connection being dropped.
  int level = RAVLIN_LOG_DEBUG;
  if (rk->conf.log_connection_close) {
    int64_t now = ravlin_clock();
    // The quiet period is the socket timeout but at least 60 seconds: a timeout of 30000 ms gives
    // 60000, one of 90000 gives 90000.
    int64_t quiet_ms = rk->conf.socket_timeout_ms > 60000 ? rk->conf.socket_timeout_ms : 60000;
    int64_t quiet_us = quiet_ms * 1000;
    int inflight = ravlin_bufq_cnt(&rkb->waitresps);
    int queued = ravlin_bufq_cnt(&rkb->outbufs);
    // With the last send and state change longer ago than the quiet period and nothing queued or
    // in flight, the closure stays at debug level. Otherwise it is logged, as a warning when more
    // than one request was waiting for a response.
    if (now - rkb->ts_state < quiet_us || now - rkb->ts_send.load() < quiet_us || inflight > 0 || queued > 0)
      level = inflight <= 1 ? RAVLIN_LOG_INFO : RAVLIN_LOG_WARNING;
  }
  ravlin_broker_fail(rkb, level, err, "%s", errstr);
}

/* ------------------------------------------------------------------------ */
/* Wake-ups, connections, monitors */

void ravlin_broker_wakeup(ravlin_broker_t *rkb, const char *reason) {
  // The op carries no work; its arrival on the queue is what ends the thread's wait, and the flash
  // priority puts it ahead of ordinary ops.
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_WAKEUP);
  rko->prio = RAVLIN_PRIO_FLASH;
  ravlin_q_enq(rkb->ops, rko);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "WAKEUP", "Wake-up: %s", reason);
}

int ravlin_all_brokers_wakeup(ravlin_t *rk, int min_state, const char *reason) {
  int cnt = 0;
  {
    // The shared handle lock keeps the list stable during the walk, and each broker's lock is
    // taken inside it. That order, handle before broker, is also used when a broker thread unlinks
    // itself.
    std::shared_lock lk(rk->lock);
    for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
      int state;
      {
        std::lock_guard blk(rkb->lock);
        state = rkb->state;
      }
      // States are compared as numbers, so min_state selects that state and those after it. The
      // result is the number of brokers woken.
      if (state >= min_state) {
        ravlin_broker_wakeup(rkb, reason);
        cnt++;
      }
    }
  }
  if (cnt > 0)
    ravlin_dbg(rk, RAVLIN_DBG_BROKER | RAVLIN_DBG_QUEUE, "WAKEUP",
               "Wake-up sent to %d broker thread%s in state >= %s: %s", cnt, cnt > 1 ? "s" : "",
               ravlin_broker_state_names[min_state], reason);
  return cnt;
}

void ravlin_broker_schedule_connection(ravlin_broker_t *rkb) {
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_CONNECT);
  rko->prio = RAVLIN_PRIO_FLASH;
  ravlin_q_enq(rkb->ops, rko);
}

void ravlin_broker_persistent_connection_add(ravlin_broker_t *rkb, std::atomic<int32_t> *acntp) {
  // The first user alone triggers a connection. The counter then stays above zero, and for sparse
  // connections the INIT state checks such counters before it lets the broker connect.
  if (acntp->fetch_add(1) == 0) ravlin_broker_schedule_connection(rkb);
}

void ravlin_broker_persistent_connection_del(ravlin_broker_t *rkb, std::atomic<int32_t> *acntp) {
  // Dropping the last user does not close the connection; it merely stops being a reason to open
  // one. Adds and removals must pair up.
  int32_t r = acntp->fetch_sub(1) - 1;
  RAVLIN_ASSERT(rkb->rk, r >= 0);
}

void ravlin_broker_monitor_add(ravlin_broker_monitor_t *rkbmon, ravlin_broker_t *rkb, ravlin_q_t *rkq,
                               void (*callback)(ravlin_broker_t *rkb)) {
  // A monitor watches one broker at a time and must be removed before it is added again. It holds
  // references to the broker and the queue until then.
  RAVLIN_ASSERT(rkb->rk, !rkbmon->rkb);
  rkbmon->rkb = ravlin_broker_keep(rkb);
  rkbmon->q = ravlin_q_keep(rkq);
  rkbmon->cb = callback;
  std::lock_guard lk(rkb->lock);
  // The monitor is filled in before it is linked, because a state change can use it as soon as the
  // lock is released.
  rkbmon->prev = nullptr;
  rkbmon->next = rkb->monitors;
  if (rkb->monitors) rkb->monitors->prev = rkbmon;
  rkb->monitors = rkbmon;
}

void ravlin_broker_monitor_del(ravlin_broker_monitor_t *rkbmon) {
  ravlin_broker_t *rkb = rkbmon->rkb;
  // A monitor that was not added, or has been removed already, is left alone, so a repeated
  // removal does no harm. Notices queued earlier carry their own callback and may still be
  // delivered afterwards.
  if (!rkb) return;
  {
    std::lock_guard lk(rkb->lock);
    if (rkbmon->prev)
      rkbmon->prev->next = rkbmon->next;
    else
      rkb->monitors = rkbmon->next;
    if (rkbmon->next) rkbmon->next->prev = rkbmon->prev;
    rkbmon->next = rkbmon->prev = nullptr;
  }
  rkbmon->rkb = nullptr;
  ravlin_q_destroy(rkbmon->q);
  rkbmon->q = nullptr;
  // Comes last and outside the lock scope, since this may be the final reference and would destroy
  // the lock as well.
  ravlin_broker_destroy(rkb);
}

namespace {

// Runs for the timer and so just queues an op; the re-authentication itself is done by the
// broker's thread, which owns the connection.
void reauth_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rkb = static_cast<ravlin_broker_t *>(arg);
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_SASL_REAUTH);
  ravlin_q_enq(rkb->ops, rko);
}

}  // namespace

void ravlin_broker_start_reauth_timer(ravlin_broker_t *rkb, int64_t connections_max_reauth_ms) {
  ravlin_t *rk = rkb->rk;
  // A timer left from an earlier authentication is replaced, and a lifetime of 0 leaves no timer
  // running.
  if (ravlin_timer_is_started(&rk->timers, &rkb->reauth_timer))
    ravlin_timer_stop(&rk->timers, &rkb->reauth_timer, true);
  if (connections_max_reauth_ms == 0) return;
  // Milliseconds times 900 is 90 percent of the lifetime in microseconds: 10000 ms gives 9000000,
  // so re-authentication starts after 9 seconds, before the session expires.
  ravlin_timer_start_oneshot(&rk->timers, &rkb->reauth_timer, false, connections_max_reauth_ms * 900,
                             reauth_tmr_cb, rkb);
}

void ravlin_broker_update_reconnect_backoff(ravlin_broker_t *rkb, int64_t now) {
  const ravlin_conf_t &conf = rkb->rk->conf;
  int64_t max_us = static_cast<int64_t>(conf.reconnect_backoff_max_ms) * 1000;
  // After a long quiet time the back-off starts again from the beginning.
  if (rkb->ts_reconnect + max_us < now) rkb->reconnect_backoff_ms = conf.reconnect_backoff_ms;
  // Picks a delay between 75 and 150 percent of the current base, so that many clients do not
  // reconnect in step. With a base of 100 ms and a maximum of 10000 the delay is 75 to 150 ms and
  // the next base is 200.
  int backoff = kes_jitter(rkb->reconnect_backoff_ms * 3 / 4, rkb->reconnect_backoff_ms * 3 / 2);
  // The jitter can exceed the maximum when the base is close to it, so the delay is capped
  // separately from the base.
  if (backoff > conf.reconnect_backoff_max_ms) backoff = conf.reconnect_backoff_max_ms;
  rkb->ts_reconnect = now + static_cast<int64_t>(backoff) * 1000;
  // Doubled in 64 bits, so a large configured base cannot overflow before the cap is applied.
  int64_t next = static_cast<int64_t>(rkb->reconnect_backoff_ms) * 2;
  rkb->reconnect_backoff_ms =
      static_cast<int32_t>(next < conf.reconnect_backoff_max_ms ? next : conf.reconnect_backoff_max_ms);
}

/* ------------------------------------------------------------------------ */
/* The thread */

namespace {

/* Resolves (or keeps) the address list and connects to the next address. */
void broker_connect(ravlin_broker_t *rkb, const char *nodename, int32_t prev_epoch) {
  ravlin_t *rk = rkb->rk;
  int64_t now = ravlin_clock();
  // The next allowed attempt is set before this one starts, so any failure below already has its
  // delay.
  ravlin_broker_update_reconnect_backoff(rkb, now);

  // The address list is reused while it is younger than its time to live and the node name has not
  // changed since the last attempt, which the epochs show.
  bool keep = rkb->addresses && prev_epoch == rkb->connect_epoch &&
              now - rkb->ts_resolved < static_cast<int64_t>(rk->conf.broker_address_ttl) * 1000;
  if (!keep) {
    // Remembered across a new lookup, so the rotation goes on from the last address tried and does
    // not start over with the same one.
    int32_t prev_curr = rkb->addresses ? rkb->addresses->curr : 0;
    if (rkb->addresses) kes_sockaddr_list_destroy(rkb->addresses);
    rkb->addresses = nullptr;
    const char *errstr = nullptr;
    int family = rk->conf.broker_address_family == 1 ? AF_INET
                 : rk->conf.broker_address_family == 2 ? AF_INET6 : AF_UNSPEC;
    rkb->addresses = kes_getaddrinfo(nodename, "9092", AI_ADDRCONFIG, family, SOCK_STREAM, IPPROTO_TCP,
                                     reinterpret_cast<kes_resolve_cb_t *>(rk->conf.resolve_cb),
                                     rk->conf.opaque, &errstr);
    if (!rkb->addresses) {
      ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__RESOLVE, "Failed to resolve '%s': %s",
                         nodename, errstr);
      return;
    }
    // The new list may be shorter; the old position is taken over if it still exists.
    if (prev_curr < rkb->addresses->cnt) rkb->addresses->curr = prev_curr;
    rkb->ts_resolved = now;
  }

  kes_sockaddr_list_t *al = rkb->addresses;
  // Advances before connecting: with 3 addresses and position 1 the next is 2, then 0. A failed
  // address is therefore not retried until the others have had a turn.
  al->curr = (al->curr + 1) % al->cnt;
  RAVLIN_ASSERT(rk, !rkb->transport);

  char errstr[512];
  rkb->transport = ravlin_transport_connect(rkb, &al->addrs[al->curr], errstr, sizeof errstr);
  if (!rkb->transport) {
    // Read before the failure path runs. After the last address the thread serves its queue for up
    // to a second, which keeps it from racing through the list again.
    bool last = al->curr == al->cnt - 1;
    ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__TRANSPORT, "%s", errstr);
    if (!rkb->addresses || rkb->addresses->cnt == 0 || last) ravlin_broker_serve(rkb, 1000);
    return;
  }
  // The connection set-up timeout in the thread's loop counts from here.
  rkb->ts_connect = ravlin_clock();
}

// True when no untried address is left in this round, including when there are no addresses.
bool addresses_exhausted(const ravlin_broker_t *rkb) {
  return !rkb->addresses || rkb->addresses->cnt == 0 || rkb->addresses->curr == rkb->addresses->cnt - 1;
}

// During termination, requests still waiting to be sent or retried are failed with the destroy
// error. Those already sent are counted in the log line but not touched here.
void fail_queued_on_terminate(ravlin_broker_t *rkb) {
  if (!ravlin_terminating(rkb->rk)) return;
  int r = ravlin_broker_bufq_timeout_scan(rkb, false, &rkb->outbufs, nullptr, -1, RAVLIN_RESP_ERR__DESTROY,
                                          0, nullptr, 0);
  r += ravlin_broker_bufq_timeout_scan(rkb, false, &rkb->retrybufs, nullptr, -1, RAVLIN_RESP_ERR__DESTROY,
                                       0, nullptr, 0);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "TERMINATE",
                 "Handle is terminating in state %s: %d refcnts (%p), %d toppar(s), %d active "
                 "toppar(s), %d outbufs, %d waitresps, %d retrybufs: failed %d request(s) in retry+outbuf",
                 ravlin_broker_state_names[rkb->state], rkb->refcnt.load(), static_cast<void *>(rkb),
                 rkb->toppar_cnt, rkb->active_toppar_cnt, ravlin_bufq_cnt(&rkb->outbufs),
                 ravlin_bufq_cnt(&rkb->waitresps), ravlin_bufq_cnt(&rkb->retrybufs), r);
}

}  // namespace

void ravlin_broker_thread_main(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  ravlin_set_thread_name("%s", rkb->name);
  int32_t nodeid;
  {
    std::lock_guard lk(rkb->lock); /* until the creator has registered us */
    nodeid = rkb->nodeid;          /* a coordinator answer may be changing it */
  }
  /* The system name first: the thread-start interceptors read it. */
  ravlin_set_thread_sysname("rvl:broker%d", nodeid);
  ravlin_thread_cnt_curr++;
  ravlin_interceptors_on_thread_start(rk, RAVLIN_THREAD_BROKER);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "BRKMAIN", "Enter main broker thread");

  // The thread holds one reference itself, so the loop ends once nobody else refers to the broker.
  while (rkb->refcnt.load() > 1) {
    int orig_state = rkb->state;
    switch (rkb->state) {
      case RAVLIN_BROKER_STATE_INIT:
        // While terminating or after a blocking fatal error the broker stays in INIT and serves
        // its queue. With sparse connections it also waits here until somebody needs the
        // connection.
        if (ravlin_terminating(rk) || ravlin_fatal_error_blocks_connections(rk)) {
          ravlin_broker_serve(rkb, 1000);
        } else if (!rk->conf.enable_sparse_connections || rkb->persistconn_internal ||
                   rkb->persistconn_coord.load()) {
          std::lock_guard lk(rkb->lock);
          ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_TRY_CONNECT);
        } else {
          ravlin_broker_serve(rkb, 1000);
        }
        break;

      case RAVLIN_BROKER_STATE_DOWN: {
        std::lock_guard lk(rkb->lock);
        ravlin_broker_set_state(rkb, rk->conf.enable_sparse_connections ? RAVLIN_BROKER_STATE_INIT
                                                                        : RAVLIN_BROKER_STATE_TRY_CONNECT);
        // Skips the rest of the pass; leaving the block releases the lock.
        continue; /* the new state in the same pass */
      }

      case RAVLIN_BROKER_STATE_TRY_CONNECT: {
        // The internal broker has no connection to set up and counts as up at once.
        if (rkb->source == RAVLIN_INTERNAL) {
          std::lock_guard lk(rkb->lock);
          ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_UP);
          break;
        }
        if (ravlin_terminating(rk)) ravlin_broker_serve(rkb, 1000);
        // Serving the queue may have released the last outside reference, in which case no new
        // connection should be started.
        if (rkb->refcnt.load() <= 1) break;
        int64_t now = ravlin_clock();
        // The wait is passed in whole milliseconds, so less than 1000 microseconds would become 0;
        // such a remainder counts as due.
        if (rkb->ts_reconnect && rkb->ts_reconnect - now >= 1000) {
          int wait_ms = static_cast<int>((rkb->ts_reconnect - now) / 1000);
          ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "RECONNECT", "Delaying next reconnect by %dms", wait_ms);
          // Ops are still served during the delay. Afterwards the loop comes back here and tests
          // the time again, as the wait may end early.
          ravlin_broker_serve(rkb, wait_ms);
          break;
        }
        if (!ravlin_sasl_ready(rk)) {
          ravlin_broker_serve(rkb, 1000);
          break;
        }
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "CONNECT", "broker in state %s connecting",
                       ravlin_broker_state_names[rkb->state]);
        rkb->connects++;
        char nodename[256];
        int32_t prev_epoch;
        {
          std::lock_guard lk(rkb->lock);
          std::snprintf(nodename, sizeof nodename, "%s", rkb->nodename);
          // Name and epoch are read under one lock hold so that they belong together. The previous
          // epoch tells broker_connect whether its address list was made for this name.
          prev_epoch = rkb->connect_epoch;
          rkb->connect_epoch = rkb->nodename_epoch;
          // Without an address the broker stays in TRY_CONNECT and looks again after serving its
          // queue.
          if (*nodename) ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_CONNECT);
        }
        if (!*nodename) {
          ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "CONNECT", "broker has no address yet: postponing connect");
          ravlin_broker_serve(rkb, 1000);
          break;
        }
        broker_connect(rkb, nodename, prev_epoch);
        break;
      }

      case RAVLIN_BROKER_STATE_UP:
      case RAVLIN_BROKER_STATE_UPDATE:
        ravlin_broker_serve(rkb, 1000);
        // UPDATE lasts for one serve call and then turns back into UP. The state is tested again
        // because serving may have changed it, for example to DOWN.
        if (rkb->state == RAVLIN_BROKER_STATE_UPDATE) {
          std::lock_guard lk(rkb->lock);
          ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_UP);
        }
        break;

      case RAVLIN_BROKER_STATE_REAUTH:
        // Only SASL connections re-authenticate, on the live connection; the
        // others go straight back up.
        RAVLIN_ASSERT(rk, ravlin_sasl_ready(rk));
        ravlin_sasl_close(rkb->transport);
        // Besides marking the state, this disables the set-up timeout below: ts_connect dates from
        // when the connection was opened and would be long past the limit.
        rkb->reauth_in_progress = true;
        if (rkb->proto == RAVLIN_PROTO_SASL_PLAINTEXT || rkb->proto == RAVLIN_PROTO_SASL_SSL)
          ravlin_broker_connect_auth(rkb);
        else
          ravlin_broker_connect_up(rkb);
        break;

      default: { /* set-up states */
        ravlin_broker_serve(rkb, 1000);
        // The set-up failed on the last address, so the back-off takes a further step; with
        // addresses left, the delay set by broker_connect stands.
        if (rkb->state == RAVLIN_BROKER_STATE_DOWN && addresses_exhausted(rkb))
          ravlin_broker_update_reconnect_backoff(rkb, ravlin_clock());
        int64_t setup_us = static_cast<int64_t>(rk->conf.socket_connection_setup_timeout_ms) * 1000;
        // Applies when this pass brought no change of state and set-up has taken longer than
        // allowed, counted from ts_connect over all set-up states together.
        if (rkb->state == orig_state && !rkb->reauth_in_progress && rkb->transport &&
            ravlin_clock() - rkb->ts_connect >= setup_us)
          ravlin_broker_fail(rkb, RAVLIN_LOG_WARNING, RAVLIN_RESP_ERR__TRANSPORT,
                             "Connection setup timed out in state %s", ravlin_broker_state_names[rkb->state]);
        break;
      }
    }
    // Repeated after each pass that reaches this point, since new requests may be queued while the
    // handle terminates.
    fail_queued_on_terminate(rkb);
  }

  /* Exit: only the thread's own reference is left. */
  if (rkb->source != RAVLIN_INTERNAL) {
    // The broker leaves the handle's list and index under the exclusive lock, so no other thread
    // can find it there during the final teardown.
    std::unique_lock lk(rk->lock);
    if (rkb->list_prev)
      rkb->list_prev->list_next = rkb->list_next;
    else if (rk->brokers == rkb)
      rk->brokers = rkb->list_next;
    if (rkb->list_next) rkb->list_next->list_prev = rkb->list_prev;
    rkb->list_next = rkb->list_prev = nullptr;
    kes_list_remove(&rk->brokers_by_id, rkb);
    rk->broker_cnt--;
    if (rkb->source == RAVLIN_LOGICAL) {
      // The name can be changed by others, so it is read under the broker lock, taken inside the
      // handle lock.
      std::lock_guard blk(rkb->lock);
      if (!*rkb->nodename) rk->broker_addrless_cnt--;
    }
  }
  // Closes the transport and empties the queues of sent and unsent requests, which
  // ravlin_broker_destroy_final insists on. Debug level keeps the shutdown out of the
  // application's error queue.
  ravlin_broker_fail(rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__DESTROY, "Broker handle is terminating");

  // Disabled first, so that the loop below drains a queue that takes no new work; the ops left are
  // served and not dropped.
  ravlin_q_disable(rkb->ops);
  while (ravlin_op_t *rko = ravlin_q_pop(rkb->ops, 0, 0)) ravlin_broker_op_serve(rkb, rko);

  // Gives up the thread's own reference, which may free the broker, so the lines after this use
  // the handle alone.
  ravlin_broker_destroy(rkb);
  ravlin_interceptors_on_thread_exit(rk, RAVLIN_THREAD_BROKER);
  ravlin_thread_cnt_curr--;
}

// ravlin_cgrp_consumer.cc: the member side of the next-generation group
// protocol. One request, ConsumerGroupHeartbeat, carries the membership: the
// member sends its epoch (and, in a full request, its subscription, rack,
// server-side assignor and owned partitions); the coordinator answers with
// the epoch, the heartbeat interval and the member's target assignment by
// topic id. The target is resolved to names through the metadata cache,
// reconciled through the rebalance steps of the classic side (revoke first,
// then assign), and acknowledged by sending it as owned partitions. A fenced
// or unknown member revokes everything as lost and rejoins with epoch 0; a
// leave is a heartbeat with epoch -1 (-2 for a static member).
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_uuid.h"
#include "kes/kes_alloc.h"
#include "kes/kesmurmur2.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_group_request.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

// Turns each service turn of the group into at most one heartbeat, and each good answer into a
// step of reconciliation. The state shared by all of it is the consumer flags, the join state and
// three lists: the current assignment, the target being reconciled and the next target waiting its
// turn. A new target waits in the next list until its topic ids have names, then becomes the
// target and is handed to the rebalance steps. When these end in the steady state, a heartbeat
// acknowledges the target and its answer makes it the current assignment. Failures mostly set a
// flag and expedite the next heartbeat, leaving the work to the following service turn. The lists,
// flags and timer belong to the main thread, so a request from another thread is passed over as an
// op.
bool is_consumer(const ravlin_cgrp_t *rkcg) { return rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER; }

/* Partition lists as log text ("NULL" for none). */
struct ListStr {
  // The text lives inside the object, so c_str() is good only as long as the object is. A
  // temporary built in the argument list of hb_dbg lasts until that call returns.
  char buf[512];
  explicit ListStr(const ravlin_topic_partition_list_t *l) {
    if (l)
      ravlin_topic_partition_list_str(l, buf, sizeof buf, 0);
    else
      std::snprintf(buf, sizeof buf, "NULL");
  }
  const char *c_str() const { return buf; }
};

void hb_dbg(const ravlin_cgrp_t *rkcg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats the message first and passes it on through "%s", so a percent sign in a topic name or
// reason is not read as a format. Text beyond the buffer is cut off. With group debugging off
// nothing is formatted here, though the caller's arguments, such as a ListStr, have still been
// built.
void hb_dbg(const ravlin_cgrp_t *rkcg, const char *fmt, ...) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (!(rk->conf.log.debug & RAVLIN_DBG_CGRP)) return;
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "HEARTBEAT", "%s", msg);
}

// Takes ownership of l and destroys the list it replaces; a null l just clears the slot. l must
// not be the list already in the slot, which would be left pointing at freed memory.
void list_replace(ravlin_topic_partition_list_t **dst, ravlin_topic_partition_list_t *l) {
  if (*dst) ravlin_topic_partition_list_destroy(*dst);
  *dst = l;
}

/* The topic names a heartbeat subscribes to, a new list: the coordinator
 * takes names only, so the subscription's patterns go out as the topics of
 * the cluster they match (the subscribed topics), beside its literal names. */
ravlin_topic_partition_list_t *subscribed_names(const ravlin_cgrp_t *rkcg) {
  const ravlin_topic_partition_list_t *sub = rkcg->rkcg_subscription;
  ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_new(sub ? sub->cnt : 0);
  // The lookup keeps each name once: with a literal "orders" and a pattern that also matches
  // "orders", the topic goes out a single time.
  auto add = [out](const char *topic) {
    if (!ravlin_topic_partition_list_find_topic_by_name(out, topic))
      ravlin_topic_partition_list_add(out, topic, RAVLIN_PARTITION_UA);
  };
  for (int i = 0; sub && i < sub->cnt; i++)
    if (sub->elems[i].topic[0] != '^') add(sub->elems[i].topic);
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION)
    for (int i = 0; i < rkcg->rkcg_subscribed_topics->cnt; i++)
      add(static_cast<const ravlin_topic_info_t *>(rkcg->rkcg_subscribed_topics->elems[i])->topic);
  return out;
}

void serve_tmr_cb(ravlin_timers_t *, void *) {
  /* Its firing wakes the main thread, which then runs the group service. */
}

void expedite(ravlin_cgrp_t *rkcg, const char *reason);

/* The application's thread hands its expedite to the main thread. */
ravlin_op_res_t expedite_op_cb(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  auto *reason = static_cast<const char *>(rko->payload<ravlin_op_generic_s>()->ptr[0]);
  // The op also comes here with DESTROY when its queue is shutting down, and the group may have
  // ended since it was queued. In those cases it is consumed without touching the group.
  if (rko->err != RAVLIN_RESP_ERR__DESTROY && rkcg && !rkcg->rkcg_terminated.load()) expedite(rkcg, reason);
  return RAVLIN_OP_RES_HANDLED;
}

// Makes the next heartbeat due after the backoff instead of a full interval. It backdates the last
// heartbeat by one interval, so the due time the service turn computes (last + interval + backoff)
// comes to now + backoff. The retry count grows with every heartbeat sent and returns to 0 on a
// good answer, so the first expedite after a success has no backoff.
void expedite(ravlin_cgrp_t *rkcg, const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  const int64_t max_backoff = static_cast<int64_t>(rk->conf.retry_backoff_max_ms) * 1000;
  const int n = rkcg->rkcg_expedite_heartbeat_retries;
  int64_t backoff = 0;
  if (n > 0) {
    const int64_t j = kes_jitter(80, 120);
    /* 10 * 2^(n-1) * j, capped; no shift that could overflow. */
    backoff = max_backoff;
    // The result is in microseconds. With j = 100, one unanswered heartbeat gives 10 * 1 * 100 =
    // 1000 (1 ms) and five give 10 * 16 * 100 = 16000 (16 ms). At the largest shift let through,
    // 39, the product is near 6.6e14 and fits; beyond that the cap is used directly.
    if (n - 1 < 40) backoff = std::min<int64_t>(max_backoff, (int64_t{10} << (n - 1)) * j);
  }
  const int64_t now = ravlin_clock();
  int64_t last = now - static_cast<int64_t>(rkcg->rkcg_heartbeat_intvl_ms) * 1000;
  if (last == 0) last = ravlin_clock();
  rkcg->rkcg_heartbeat_last = last;
  rkcg->rkcg_heartbeat_backoff = backoff;
  hb_dbg(rkcg, "Expediting next heartbeat, with backoff %" PRId64 ": %s", backoff, reason);
  // A backoff of 0 becomes a delay of 1 so that the timer still fires and wakes the main thread;
  // without the wake-up the heartbeat would wait for some other event.
  ravlin_timer_start_oneshot(&rk->timers, &rkcg->rkcg_serve_tmr, true, backoff > 0 ? backoff : 1, serve_tmr_cb,
                             rkcg);
}

void coordinator_lost(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err) {
  // The flag outlives failed attempts: a good answer or a member reset clears it, so the heartbeat
  // that finally reaches a coordinator still carries the subscription and the owned partitions.
  rkcg->rkcg_consumer_flags |= RAVLIN_CGRP_CONSUMER_F_SEND_FULL_REQUEST;
  ravlin_cgrp_coord_query(rkcg, ravlin_err2str(err));
  expedite(rkcg, "coordinator query");
}

// Sends the same request buffer again. heartbeat_error has already cleared the in-transit flag, so
// it is set again when the retry is accepted; otherwise the service turn could send a second
// heartbeat beside the retried one.
void heartbeat_retry(ravlin_cgrp_t *rkcg, ravlin_broker_t *rkb, ravlin_buf_t *request) {
  if (!(rkcg->rkcg_flags & RAVLIN_CGRP_F_SUBSCRIPTION) || !rkb || !request) return;
  if (ravlin_buf_retry(rkb, request)) rkcg->rkcg_flags |= RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
}

// Sorts a failure into one of four ways on: retry the same request, look for the coordinator
// again, rejoin, or stop with a fatal error. The SENDING flags are left as they are, because
// whatever the failed heartbeat carried has not been confirmed.
void heartbeat_error(ravlin_cgrp_t *rkcg, ravlin_broker_t *rkb, ravlin_buf_t *request, ravlin_resp_err_t err) {
  ravlin_t *rk = rkcg->rkcg_rk;
  rkcg->rkcg_last_heartbeat_err = err;
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
  const char *coord = rkcg->rkcg_curr_coord ? rkcg->rkcg_curr_coord->name : "none";
  switch (err) {
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
      ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "HEARTBEAT", "ConsumerGroupHeartbeat failed due to coordinator (%s) loading "
                 "in progress: %s: retrying", coord, ravlin_err2str(err));
      heartbeat_retry(rkcg, rkb, request);
      return;
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR__TRANSPORT:
      ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "HEARTBEAT", "ConsumerGroupHeartbeat failed due to coordinator (%s) no "
                 "longer available: %s: re-querying for coordinator", coord, ravlin_err2str(err));
      coordinator_lost(rkcg, err);
      // Without a positive interval the service turn does not keep its own timer running, so the
      // request itself is retried as well.
      if (rkcg->rkcg_heartbeat_intvl_ms <= 0) heartbeat_retry(rkcg, rkb, request);
      return;
    case RAVLIN_RESP_ERR__TIMED_OUT:
      /* The coordinator may have acted on the heartbeat and moved the member
       * to a new epoch in the answer that never came. The same request sent
       * again would carry the old epoch without the owned partitions, which
       * the coordinator fences; a full request with them is accepted at the
       * previous epoch and brings the assignment again. */
      ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "HEARTBEAT", "ConsumerGroupHeartbeat to coordinator (%s) timed out: %s: "
                 "sending a full request next", coord, ravlin_err2str(err));
      rkcg->rkcg_consumer_flags |= RAVLIN_CGRP_CONSUMER_F_SEND_FULL_REQUEST;
      expedite(rkcg, "heartbeat timed out");
      return;
    case RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID:
    case RAVLIN_RESP_ERR_FENCED_MEMBER_EPOCH:
      ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "HEARTBEAT", "ConsumerGroupHeartbeat failed due to: %s: will rejoin the group",
                 ravlin_err2str(err));
      // The revocation is left to the service turn, which first lets a rebalance in progress
      // finish.
      rkcg->rkcg_consumer_flags |= RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN;
      return;
    case RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED:
    case RAVLIN_RESP_ERR_UNSUPPORTED_VERSION:
    case RAVLIN_RESP_ERR_INVALID_REQUEST:
    case RAVLIN_RESP_ERR_GROUP_MAX_SIZE_REACHED:
    case RAVLIN_RESP_ERR_UNRELEASED_INSTANCE_ID:
    case RAVLIN_RESP_ERR_UNSUPPORTED_ASSIGNOR:
    case RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE:
      // Once the fatal error is set, the service turn returns at its first check and sends no more
      // heartbeats. It would not get to a pending rejoin either, which is why the revocation is
      // started here and not through the WAIT_REJOIN flag.
      ravlin_set_fatal_error(rk, err, "ConsumerGroupHeartbeat fatal error: %s", ravlin_err2str(err));
      ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "Fatal error in ConsumerGroupHeartbeat API response");
      return;
    default:
      break;
  }
  const int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_END);
  // With no interval to fall back on, the request is retried whatever the error's action says.
  // With a positive interval, an error that asks for no retry is simply followed by the next
  // periodic heartbeat.
  if (rkcg->rkcg_heartbeat_intvl_ms <= 0) {
    if (actions & RAVLIN_ERR_ACTION_REFRESH) coordinator_lost(rkcg, err);
    heartbeat_retry(rkcg, rkb, request);
    return;
  }
  if (actions & RAVLIN_ERR_ACTION_REFRESH) coordinator_lost(rkcg, err);
  if (actions & RAVLIN_ERR_ACTION_RETRY) heartbeat_retry(rkcg, rkb, request);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Creation and teardown */

void ravlin_cgrp_consumer_init(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // From here until teardown this list may be empty but not null: the comparisons and the lookup
  // by topic id use it without a check. The other two lists are null when there is nothing to
  // reconcile.
  rkcg->rkcg_current_assignment = ravlin_topic_partition_list_new(0);
  auto enabled = [rk](const char *name) {
    auto *rkas = static_cast<const ravlin_assignor_t *>(ravlin_assignor_find(rk, name));
    return rkas && rkas->rkas_enabled;
  };
  const bool sticky = enabled("cooperative-sticky");
  // A configured server-side assignor, no enabled local assignor, or an enabled cooperative-sticky
  // each make the member cooperative. With range alone it is not.
  rkcg->rkcg_consumer_cooperative =
      rk->conf.group_remote_assignor || rk->conf.enabled_assignor_cnt == 0 || sticky;
  if (rk->conf.group_remote_assignor) return;
  /* The coordinator runs the assignment: the local choice maps to a server-side assignor. */
  const char *remote = "uniform";
  // cooperative-sticky wins over the others: with both it and range enabled the result is
  // "uniform", with no warning. Range without it gives "range", and the remaining cases end as
  // "uniform" with a warning.
  if (!sticky && enabled("range")) {
    remote = "range";
    ravlin_log(rk, RAVLIN_LOG_WARNING, "ASSIGNOR", "\"range\" assignor is sticky with group protocol CONSUMER");
  } else if (!sticky) {
    ravlin_log(rk, RAVLIN_LOG_WARNING, "ASSIGNOR",
               "roundrobin assignor isn't available with group protocol CONSUMER, using the \"uniform\" one. It's "
               "similar, but it's also sticky");
  }
  ravlin_proto_str_destroy(rkcg->rkcg_group_remote_assignor);
  rkcg->rkcg_group_remote_assignor = ravlin_proto_str_new(remote, -1);
}

// Leaves all three slots null, so a second call finds nothing to free.
void ravlin_cgrp_consumer_destroy(ravlin_cgrp_t *rkcg) {
  list_replace(&rkcg->rkcg_current_assignment, nullptr);
  list_replace(&rkcg->rkcg_target_assignment, nullptr);
  list_replace(&rkcg->rkcg_next_target_assignment, nullptr);
}

// Puts the member back to where it can join anew: epoch 0, an empty current assignment and no
// target. It does not tell the coordinator or revoke anything from the application.
void ravlin_cgrp_consumer_reset(ravlin_cgrp_t *rkcg) {
  if (!is_consumer(rkcg)) return;
  hb_dbg(rkcg, "Group \"%.*s\": resetting member epoch and assignments", ravlin_cgrp_gid_len(rkcg),
         ravlin_cgrp_gid(rkcg));
  rkcg->rkcg_generation_id = 0;
  list_replace(&rkcg->rkcg_current_assignment, ravlin_topic_partition_list_new(0));
  list_replace(&rkcg->rkcg_target_assignment, nullptr);
  list_replace(&rkcg->rkcg_next_target_assignment, nullptr);
  // WAIT_ACK has to go together with the target. Left set without one, it could no longer be
  // cleared by an acknowledgement, and every later assignment would be postponed.
  // WAIT_REJOIN_TO_COMPLETE stays, since it holds back heartbeats until the revocation has reached
  // the INIT state.
  rkcg->rkcg_consumer_flags &=
      RAVLIN_CGRP_CONSUMER_F_SUBSCRIBED_ONCE | RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN_TO_COMPLETE;
}

/* ------------------------------------------------------------------------ */
/* Expedite */

void ravlin_cgrp_consumer_expedite_next_heartbeat(ravlin_cgrp_t *rkcg, const char *reason) {
  // Does nothing for a null group or one on the classic protocol, so shared code can call it
  // without asking which protocol is in use.
  if (!rkcg || !is_consumer(rkcg)) return;
  if (!ravlin_cgrp_on_main_thread(rkcg)) {
    ravlin_t *rk = rkcg->rkcg_rk;
    ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_WAKEUP, expedite_op_cb);
    rko->payload<ravlin_op_generic_s>()->ptr[0] = const_cast<char *>(reason); /* static texts only */
    ravlin_q_enq(rk->ops_q, rko);
    return;
  }
  expedite(rkcg, reason);
}

/* ------------------------------------------------------------------------ */
/* The service turn and the heartbeat */

void ravlin_cgrp_consumer_serve(ravlin_cgrp_t *rkcg) {
  // One turn of the member, in a fixed order: start a pending rejoin, let the join state decide
  // what the heartbeat carries, check what forbids sending, then send if the time has come and set
  // the timer for the next turn.
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rk->fatal.err.load()) return;
  int &cflags = rkcg->rkcg_consumer_flags;
  if (cflags & RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN) {
    // The flag stays set while a rebalance is running, so a later turn tries again.
    if (ravlin_cgrp_rebalancing(rkcg)) return;
    cflags &= ~RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN;
    // Set before the revocation starts, since it may move the join state at once. If it already
    // reaches INIT, the switch below clears the flag in this same turn and the join can go out
    // immediately.
    cflags |= RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN_TO_COMPLETE;
    hb_dbg(rkcg, "Revoking assignment as lost an rejoining in join state %s", ravlin_cgrp_join_state_str(rkcg));
    ravlin_cgrp_revoke_all_rejoin(rkcg, true, true, "member fenced - rejoining");
  }
  bool full = false, ack = false;
  switch (rkcg->rkcg_join_state) {
    case RAVLIN_CGRP_JOIN_STATE_INIT:
      cflags &= ~RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN_TO_COMPLETE;
      // The coordinator knows nothing yet of a joining member, so the first heartbeat carries
      // everything.
      full = true;
      break;
    case RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE:
      // Heartbeats go on while the application assigns or revokes, so the membership does not
      // expire, but they acknowledge nothing because the target is not yet in effect.
      full = cflags & RAVLIN_CGRP_CONSUMER_F_SEND_FULL_REQUEST;
      break;
    case RAVLIN_CGRP_JOIN_STATE_STEADY:
      full = cflags & RAVLIN_CGRP_CONSUMER_F_SEND_FULL_REQUEST;
      // In the steady state the local steps for the target are over, so it may now be reported as
      // owned.
      ack = cflags & RAVLIN_CGRP_CONSUMER_F_WAIT_ACK;
      break;
    default:
      RAVLIN_CRASH(rk, "join state of the classic protocol in a next-generation group");
  }
  // One heartbeat is outstanding at a time: the next has to wait for the answer, which may change
  // the epoch it must carry. A fenced member also stays silent until its old assignment has been
  // given up.
  if (!(rkcg->rkcg_flags & RAVLIN_CGRP_F_SUBSCRIPTION) || (rkcg->rkcg_flags & RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT) ||
      (cflags & RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN_TO_COMPLETE))
    return;
  /* A member never joins without topics: a pattern that matches none yet
   * waits for the metadata that brings one. */
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_INIT &&
      (rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION)) {
    ravlin_topic_partition_list_t *names = subscribed_names(rkcg);
    const bool none = names->cnt == 0;
    ravlin_topic_partition_list_destroy(names);
    if (none) return;
  }
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_MAX_POLL_EXCEEDED) {
    /* No heartbeat until the application polls again. */
    const int64_t last = rk->ts_last_poll.load();
    // A last poll of INT64_MAX does not count as exceeded. Otherwise whole milliseconds are
    // compared: with a limit of 300000 ms, a poll 300000999 us ago gives 300000 and the heartbeat
    // still goes out.
    if (last != INT64_MAX && (ravlin_clock() - last) / 1000 > rk->conf.max_poll_interval_ms) return;
  }
  const int64_t now = ravlin_clock();
  const int64_t intvl_us = static_cast<int64_t>(rkcg->rkcg_heartbeat_intvl_ms) * 1000;
  // In microseconds: a last heartbeat at 10000000 and an interval of 5000 ms make the next due at
  // 15000000. An expedite at 12000000 with a backoff of 16000 moves the last one back to 7000000,
  // so it is due at 12016000. The test below is strict: a turn exactly at the due time waits for
  // one more timer.
  const int64_t due = rkcg->rkcg_heartbeat_last + (intvl_us > 0 ? intvl_us : 0) + rkcg->rkcg_heartbeat_backoff;
  int64_t remaining;
  if (now > due) {
    rkcg->rkcg_heartbeat_last = now;
    // The backoff counts for a single heartbeat; the next one is due a plain interval after this
    // one unless something expedites it.
    rkcg->rkcg_heartbeat_backoff = 0;
    ravlin_cgrp_consumer_group_heartbeat(rkcg, full, ack);
    remaining = intvl_us;
  } else {
    remaining = due - now;
  }
  if (rkcg->rkcg_heartbeat_intvl_ms <= 0) return;
  /* The serve timer fires no later than the next heartbeat is due. */
  const int64_t next = ravlin_timer_next(&rk->timers, &rkcg->rkcg_serve_tmr, true);
  if (next < 0 || next > remaining)
    ravlin_timer_start_oneshot(&rk->timers, &rkcg->rkcg_serve_tmr, true, remaining > 0 ? remaining : 1,
                               serve_tmr_cb, rkcg);
}

// Builds and sends one heartbeat. An ordinary one leaves the optional fields null and the
// rebalance timeout at -1, which tells the coordinator that they have not changed. A full request,
// an acknowledgement and a new subscription each fill in their part, and one heartbeat can be all
// three.
void ravlin_cgrp_consumer_group_heartbeat(ravlin_cgrp_t *rkcg, bool full_request, bool send_ack) {
  ravlin_t *rk = rkcg->rkcg_rk;
  int &cflags = rkcg->rkcg_consumer_flags;
  // A generation of -1, as an illegal generation on a commit leaves behind, goes out as 0, a join.
  // Sent as it is, the coordinator would take it for a leave.
  const int32_t epoch = rkcg->rkcg_generation_id < 0 ? 0 : rkcg->rkcg_generation_id;
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_MAX_POLL_EXCEEDED;
  rkcg->rkcg_max_poll_wakeup.store(false);
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
  const ravlin_proto_str_t *instance = nullptr, *rack = nullptr, *assignor = nullptr;
  ravlin_topic_partition_list_t *subscribed = nullptr;
  const ravlin_topic_partition_list_t *owned = nullptr;
  int32_t rebalance_timeout = -1;
  if (full_request) {
    instance = rkcg->rkcg_group_instance_id;
    /* An unset rack goes out as null, as the broker expects of a member without one. */
    if (rkcg->rkcg_client_rack && rkcg->rkcg_client_rack->len > 0) rack = rkcg->rkcg_client_rack;
    rebalance_timeout = rk->conf.max_poll_interval_ms;
    if (rkcg->rkcg_subscription) subscribed = subscribed_names(rkcg);
    assignor = rkcg->rkcg_group_remote_assignor;
    owned = rkcg->rkcg_current_assignment;
  }
  if (send_ack) {
    cflags |= RAVLIN_CGRP_CONSUMER_F_SENDING_ACK;
    // Replaces the current assignment a full request would have listed. Listing the target as
    // owned is what acknowledges it, and SENDING_ACK lets the response handler tell the answer to
    // this heartbeat from the answer to one sent before the target was in place.
    owned = rkcg->rkcg_target_assignment;
    hb_dbg(rkcg, "Acknowledging target assignment \"%s\"", ListStr(rkcg->rkcg_target_assignment).c_str());
  }
  // Two flags keep a subscription from getting lost. SENDING stays set when the heartbeat fails,
  // so the next one repeats the names. A subscribe() while a heartbeat is in flight sets SEND
  // again, which the answer to the older heartbeat does not clear.
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_STEADY &&
      (cflags & (RAVLIN_CGRP_CONSUMER_F_SEND_NEW_SUBSCRIPTION | RAVLIN_CGRP_CONSUMER_F_SENDING_NEW_SUBSCRIPTION))) {
    if (!subscribed && rkcg->rkcg_subscription) subscribed = subscribed_names(rkcg);
    cflags &= ~RAVLIN_CGRP_CONSUMER_F_SEND_NEW_SUBSCRIPTION;
    cflags |= RAVLIN_CGRP_CONSUMER_F_SENDING_NEW_SUBSCRIPTION;
    hb_dbg(rkcg, "Sending new subscription \"%s\"", ListStr(subscribed).c_str());
  }
  rkcg->rkcg_expedite_heartbeat_retries++;
  ravlin_ConsumerGroupHeartbeatRequest(rkcg->rkcg_coord, rkcg->rkcg_group_id, rkcg->rkcg_member_id, epoch, instance,
                                       rack, rebalance_timeout, subscribed, assignor, owned,
                                       rkcg->rkcg_heartbeat_intvl_ms, rk->conf.session_timeout_ms,
                                       ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0},
                                       ravlin_cgrp_handle_ConsumerGroupHeartbeat, rkcg);
  // This list was made for the request. The other arguments point at the group's own fields and
  // remain the group's.
  if (subscribed) ravlin_topic_partition_list_destroy(subscribed);
}

void ravlin_cgrp_handle_ConsumerGroupHeartbeat(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                               ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  // The error is tested first, so on DESTROY the group is not read at all: it may be gone by then.
  if (err == RAVLIN_RESP_ERR__DESTROY || rkcg->rkcg_terminated.load()) return;
  ravlin_ConsumerGroupHeartbeat_response_t resp;
  if (!err) {
    err = ravlin_ConsumerGroupHeartbeat_parse(rkbuf, &resp);
    // Parse failures other than BAD_MSG are all reported as an underflow. The coordinator's own
    // error code counts only when the whole response could be read.
    if (err && err != RAVLIN_RESP_ERR__BAD_MSG) err = RAVLIN_RESP_ERR__UNDERFLOW;
    if (!err && resp.ErrorCode) err = static_cast<ravlin_resp_err_t>(resp.ErrorCode);
  }
  if (err) {
    if (resp.ErrorMessage.str && resp.ErrorMessage.len > 0)
      hb_dbg(rkcg, "ConsumerGroupHeartbeat error %s: %.*s", ravlin_err2name(err), resp.ErrorMessage.len,
             resp.ErrorMessage.str);
    heartbeat_error(rkcg, rkb, request, err);
    return;
  }
  int &cflags = rkcg->rkcg_consumer_flags;
  if (resp.MemberId.str) {
    // A protocol string comes with a length and need not end in a null byte, while the setter
    // takes a C string, hence the copy. A negative length is taken as 0.
    std::string mid(resp.MemberId.str, static_cast<size_t>(std::max(0, resp.MemberId.len)));
    ravlin_cgrp_set_member_id(rkcg, mid.c_str());
  }
  rkcg->rkcg_generation_id = resp.MemberEpoch;
  if (resp.HeartbeatIntervalMs > 0) rkcg->rkcg_heartbeat_intvl_ms = resp.HeartbeatIntervalMs;

  if (resp.Assignment) {
    hb_dbg(rkcg, "ConsumerGroupHeartbeat response received target assignment \"%s\"",
           ListStr(resp.Assignment).c_str());
    // The newest target wins, even when it turns out to match what the member already has. With
    // target {A0} and {A0, A1} waiting for metadata, a response of {A0} drops the waiting list, so
    // A1 is not assigned after the coordinator took it back.
    list_replace(&rkcg->rkcg_next_target_assignment, nullptr);
    const ravlin_topic_partition_list_t *cmp_with =
        rkcg->rkcg_target_assignment ? rkcg->rkcg_target_assignment : rkcg->rkcg_current_assignment;
    if (ravlin_topic_partition_list_cmp(resp.Assignment, cmp_with, ravlin_topic_partition_by_id_cmp) != 0) {
      // The list is moved, not copied; clearing the response's pointer leaves it with a single
      // owner.
      rkcg->rkcg_next_target_assignment = resp.Assignment;
      resp.Assignment = nullptr;
    }
  }

  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_STEADY) {
    if ((cflags & RAVLIN_CGRP_CONSUMER_F_WAIT_ACK) && rkcg->rkcg_target_assignment) {
      if (cflags & RAVLIN_CGRP_CONSUMER_F_SENDING_ACK) {
        // The answer to an acknowledgement completes the reconciliation: the target is moved into
        // the current slot and its own slot cleared without destroying it. Clearing WAIT_ACK here,
        // before the next target is looked at below, lets the following reconciliation start from
        // this same response.
        list_replace(&rkcg->rkcg_current_assignment, rkcg->rkcg_target_assignment);
        rkcg->rkcg_target_assignment = nullptr;
        cflags &= ~RAVLIN_CGRP_CONSUMER_F_WAIT_ACK;
        hb_dbg(rkcg, "Target assignment acked, new current assignment  \"%s\"",
               ListStr(rkcg->rkcg_current_assignment).c_str());
      } else if (rkcg->rkcg_flags & RAVLIN_CGRP_F_SUBSCRIPTION) {
        // This answers a heartbeat sent before the target was in place. The acknowledgement still
        // has to go out, and waiting a whole interval would only delay the coordinator.
        ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "target assignment to acknowledge");
      }
    }
    if (cflags & RAVLIN_CGRP_CONSUMER_F_SERVE_PENDING) {
      ravlin_assignment_serve(rkcg);
      cflags &= ~RAVLIN_CGRP_CONSUMER_F_SERVE_PENDING;
    }
  }

  // Reached on every good response, also one without an assignment. This is how a next target gets
  // another try after it was postponed by a running rebalance or could be resolved only in part.
  if (rkcg->rkcg_next_target_assignment) {
    if (rkcg->rkcg_flags & RAVLIN_CGRP_F_SUBSCRIPTION)
      ravlin_cgrp_consumer_next_target_assignment_request_metadata(rk, rkb);
    else
      list_replace(&rkcg->rkcg_next_target_assignment, nullptr);
  }

  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
  // What this heartbeat carried is now confirmed. SEND_NEW_SUBSCRIPTION is left out on purpose: if
  // it is set, there is a subscription newer than the one just answered.
  cflags &= ~(RAVLIN_CGRP_CONSUMER_F_SENDING_ACK | RAVLIN_CGRP_CONSUMER_F_SENDING_NEW_SUBSCRIPTION |
              RAVLIN_CGRP_CONSUMER_F_SEND_FULL_REQUEST);
  rkcg->rkcg_last_heartbeat_err = RAVLIN_RESP_ERR_NO_ERROR;
  rkcg->rkcg_expedite_heartbeat_retries = 0;
}

/* ------------------------------------------------------------------------ */
/* Resolving and reconciling the target assignment */

ravlin_topic_partition_list_t *ravlin_cgrp_consumer_assignment_with_metadata(
    ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *assignment, kes_list_t **missing_topic_ids) {
  // Returns a new list for the caller to destroy. Entries whose topic id has no known name are
  // left out, so a result shorter than the input means a partial one.
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_new(assignment->cnt);
  for (int i = 0; i < assignment->cnt; i++) {
    const ravlin_topic_partition_t *e = &assignment->elems[i];
    const ravlin_Uuid_t id = ravlin_topic_partition_get_topic_id(e);
    std::string name;
    {
      // The lock covers just the cache lookup, and the name is copied under it because the cache
      // entry may change once it is released.
      std::shared_lock lk(rk->lock);
      if (const ravlin_metadata_cache_entry_t *mce = ravlin_metadata_cache_find_by_id(rk, &id, true))
        if (mce->rkmce_topic.topic) name = mce->rkmce_topic.topic;
    }
    // A topic that has dropped out of the cache but is still owned keeps the name it was assigned
    // under, so it does not vanish from the target merely for want of metadata.
    if (name.empty())
      if (const ravlin_topic_partition_t *c =
              ravlin_topic_partition_list_find_topic_by_id(rkcg->rkcg_current_assignment, &id))
        name = c->topic;
    if (name.empty()) {
      if (missing_topic_ids) {
        // The list is made on the first miss, so for the caller a null list means that everything
        // was resolved. It owns the copied ids and frees them when it is destroyed.
        if (!*missing_topic_ids) *missing_topic_ids = kes_list_new(1, std::free);
        auto *copy = static_cast<ravlin_Uuid_t *>(kes_malloc(sizeof(ravlin_Uuid_t)));
        *copy = id;
        kes_list_add(*missing_topic_ids, copy);
      }
      hb_dbg(rkcg, "Metadata not found for the assigned topic id: %s. Continuing without it",
             ravlin_Uuid_base64str(&id));
      continue;
    }
    ravlin_topic_partition_list_add_with_topic_name_and_id(out, id, name.c_str(), e->partition);
  }
  if (missing_topic_ids && *missing_topic_ids) {
    // An id is added for each partition, so a topic with three unresolved partitions is in the
    // list three times. Sorting brings equal ids together for the removal of duplicates.
    kes_list_sort(*missing_topic_ids, ravlin_Uuid_ptr_cmp);
    kes_list_deduplicate(missing_topic_ids, ravlin_Uuid_ptr_cmp);
  }
  return out;
}

void ravlin_cgrp_consumer_next_target_assignment_request_metadata(ravlin_t *rk, ravlin_broker_t *rkb) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  ravlin_topic_partition_list_t *next = rkcg->rkcg_next_target_assignment;
  if (!next) return;
  // An empty target is a real one: it takes away everything the member has. It is passed on as a
  // separate list because the callee may destroy the next target.
  if (next->cnt == 0) {
    hb_dbg(rkcg, "No metadata to request, continuing");
    ravlin_topic_partition_list_t *empty = ravlin_topic_partition_list_new(0);
    ravlin_cgrp_consumer_handle_next_assignment(rkcg, empty, true);
    ravlin_topic_partition_list_destroy(empty);
    return;
  }
  kes_list_t *missing = nullptr;
  ravlin_topic_partition_list_t *resolved = ravlin_cgrp_consumer_assignment_with_metadata(rkcg, next, &missing);
  if (!missing) {
    ravlin_cgrp_consumer_handle_next_assignment(rkcg, resolved, true);
    ravlin_topic_partition_list_destroy(resolved);
    return;
  }
  // The partial result is thrown away: the op handler resolves the whole target again when the
  // metadata arrives.
  ravlin_topic_partition_list_destroy(resolved);
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_METADATA, ravlin_cgrp_consumer_handle_Metadata_op);
  rko->replyq = ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0};
  ravlin_MetadataRequest(rkb, nullptr, missing, "ConsumerGroupHeartbeat API Response", false, false, false, rko);
  kes_list_destroy(missing);
}

ravlin_op_res_t ravlin_cgrp_consumer_handle_Metadata_op(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  if (rko->err == RAVLIN_RESP_ERR__DESTROY || !rkcg || rkcg->rkcg_terminated.load() ||
      !rkcg->rkcg_next_target_assignment)
    return RAVLIN_OP_RES_HANDLED;
  // Read from the group now and not remembered from the request: a later heartbeat may have
  // replaced the target in the meantime, and the newest one is what has to be resolved.
  ravlin_topic_partition_list_t *next = rkcg->rkcg_next_target_assignment;
  ravlin_topic_partition_list_t *resolved = ravlin_cgrp_consumer_assignment_with_metadata(rkcg, next, nullptr);
  hb_dbg(rkcg, "Metadata available for %d/%d of next target assignment,  which is: \"%s\"", resolved->cnt, next->cnt,
         ListStr(resolved).c_str());
  // With 5 of 6 partitions resolved, the five are reconciled now and the next target is kept.
  // Later heartbeat responses resolve it again until the sixth is found too.
  ravlin_cgrp_consumer_handle_next_assignment(rkcg, resolved, resolved->cnt == next->cnt);
  ravlin_topic_partition_list_destroy(resolved);
  return RAVLIN_OP_RES_HANDLED;
}

void ravlin_cgrp_consumer_handle_next_assignment(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *new_assignment,
                                                 bool clear_next_assignment) {
  int &cflags = rkcg->rkcg_consumer_flags;
  // One reconciliation runs at a time. Replacing the target now would make the coming heartbeat
  // acknowledge partitions the rebalance steps have not dealt with. The next target keeps its
  // place and is taken up once the acknowledgement is answered.
  if (cflags & RAVLIN_CGRP_CONSUMER_F_WAIT_ACK) {
    hb_dbg(rkcg, "Reconciliation in progress, postponing next one");
    return;
  }
  const bool clear = clear_next_assignment && rkcg->rkcg_next_target_assignment;
  const ravlin_topic_partition_list_t *cmp_with =
      rkcg->rkcg_target_assignment ? rkcg->rkcg_target_assignment : rkcg->rkcg_current_assignment;
  if (ravlin_topic_partition_list_cmp(new_assignment, cmp_with, ravlin_topic_partition_by_id_cmp) == 0) {
    if (clear) list_replace(&rkcg->rkcg_next_target_assignment, nullptr);
    hb_dbg(rkcg, "Not reconciling new assignment: Assignment is the same. Next assignment %s",
           clear ? "cleared" : "not cleared");
    return;
  }
  if (rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_INIT && rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_STEADY)
    return; /* tried again after a later response */
  // Flag and target are set before the rebalance begins, since its steps may end quickly and the
  // steady state then needs both for the acknowledgement.
  cflags |= RAVLIN_CGRP_CONSUMER_F_WAIT_ACK;
  // A copy, because the caller destroys its list once this returns.
  list_replace(&rkcg->rkcg_target_assignment, ravlin_topic_partition_list_copy(new_assignment));
  if (clear) list_replace(&rkcg->rkcg_next_target_assignment, nullptr);
  hb_dbg(rkcg, "Reconciliation starts with new target assignment \"%s\". Next assignment %s",
         ListStr(rkcg->rkcg_target_assignment).c_str(), clear ? "cleared" : "not cleared");
  if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE)
    ravlin_cgrp_handle_assignment_cooperative(rkcg, rkcg->rkcg_target_assignment);
  else
    ravlin_rebalance_op(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, rkcg->rkcg_target_assignment, "new assignment");
}

/* ------------------------------------------------------------------------ */
/* Leaving */

void ravlin_cgrp_consumer_leave(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // WAIT_LEAVE makes repeated calls harmless: until the first leave is answered, another sends
  // nothing.
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WAIT_LEAVE) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVE",
               "Group \"%.*s\": leave (in state %s): ConsumerGroupHeartbeat already "
               "in-transit",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg));
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVE", "Group \"%.*s\": leave (in state %s)", ravlin_cgrp_gid_len(rkcg),
             ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg));
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_WAIT_LEAVE;
  if (rkcg->rkcg_state != RAVLIN_CGRP_STATE_UP) {
    // Without a coordinator there is nobody to tell, so the response handler is called directly.
    // The reset, the clearing of WAIT_LEAVE and the check for termination then run just as after a
    // real answer.
    ravlin_cgrp_handle_ConsumerGroupHeartbeat_leave(rk, rkcg->rkcg_coord, RAVLIN_RESP_ERR__WAIT_COORD, nullptr,
                                                    nullptr, rkcg);
    return;
  }
  if (rkcg->rkcg_curr_coord)
    ravlin_rkb_dbg(rkcg->rkcg_curr_coord, RAVLIN_DBG_CONSUMER, "LEAVE", "Leaving group");
  // An epoch of -2 tells the coordinator that a static member is away for a while and may return
  // under the same instance id, where -1 gives up the membership for good.
  const bool is_static = rkcg->rkcg_group_instance_id && rkcg->rkcg_group_instance_id->len >= 0;
  ravlin_ConsumerGroupHeartbeatRequest(rkcg->rkcg_coord, rkcg->rkcg_group_id, rkcg->rkcg_member_id,
                                       is_static ? -2 : -1, rkcg->rkcg_group_instance_id, nullptr, -1, nullptr,
                                       nullptr, nullptr, rkcg->rkcg_heartbeat_intvl_ms, rk->conf.session_timeout_ms,
                                       ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0},
                                       ravlin_cgrp_handle_ConsumerGroupHeartbeat_leave, rkcg);
}

void ravlin_cgrp_handle_ConsumerGroupHeartbeat_leave(ravlin_t *rk, ravlin_broker_t *, ravlin_resp_err_t err,
                                                     ravlin_buf_t *rkbuf, ravlin_buf_t *, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  if (!err && rkbuf) {
    int16_t ec = 0;
    if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_i16(rkbuf, &ec))
      err = RAVLIN_RESP_ERR__UNDERFLOW;
    else
      err = static_cast<ravlin_resp_err_t>(ec);
  }
  // An error is only logged: the member resets itself and goes on as having left, so a failed
  // leave does not hold up a closing consumer.
  if (err)
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVEGROUP", "ConsumerGroupHeartbeat response error in state %s: %s",
               ravlin_cgrp_state_str(rkcg), ravlin_err2str(err));
  else
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVEGROUP", "ConsumerGroupHeartbeat response received in state %s",
               ravlin_cgrp_state_str(rkcg));
  /* A revocation and rejoin asked for with this leave (an exceeded poll
   * interval) still runs when the answer comes before the group's next
   * service turn: the reset would otherwise drop it, and the assignment
   * would stay until the application polled again. */
  const int rejoin = rkcg->rkcg_consumer_flags & RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN;
  ravlin_cgrp_consumer_reset(rkcg);
  rkcg->rkcg_consumer_flags |= rejoin;
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  RAVLIN_ASSERT(rk, ravlin_cgrp_on_main_thread(rkcg));
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_WAIT_LEAVE;
  ravlin_cgrp_try_terminate(rkcg);
}

// Leaves at once, so the coordinator can give the partitions to others, and leaves the revocation
// to the next service turn. That turn handles the rejoin flag before it checks the poll interval,
// so the assignment is revoked even though no heartbeat goes out until the application polls.
void ravlin_cgrp_consumer_max_poll_exceeded(ravlin_cgrp_t *rkcg) {
  ravlin_cgrp_consumer_leave(rkcg);
  rkcg->rkcg_consumer_flags |= RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN;
  ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "max poll interval exceeded");
}

/* ------------------------------------------------------------------------ */
/* Subscriptions and the end of assignment operations */

ravlin_resp_err_t ravlin_cgrp_consumer_subscribe(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *rktparlist) {
  // Takes ownership of the list in every case: it is kept as the subscription or destroyed when
  // refused. A null list unsubscribes.
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SUBSCRIBE",
             "Group \"%.*s\": subscribe to new %ssubscription "
             "of %d topics (join-state %s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), rktparlist ? "" : "unset ",
             rktparlist ? rktparlist->cnt : 0, ravlin_cgrp_join_state_str(rkcg));
  if (rktparlist && (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) {
    /* A closing consumer takes no new subscription. */
    ravlin_topic_partition_list_destroy(rktparlist);
    return RAVLIN_RESP_ERR__DESTROY;
  }
  if (rk->fatal.err.load()) {
    if (rkcg->rkcg_subscription) ravlin_cgrp_unsubscribe(rkcg, true);
    if (rktparlist) ravlin_topic_partition_list_destroy(rktparlist);
    return RAVLIN_RESP_ERR__FATAL;
  }
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION;
  if (!rktparlist) {
    if (rkcg->rkcg_subscription) ravlin_cgrp_unsubscribe(rkcg, true);
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  // The old subscription is replaced without leaving the group or revoking anything. The change in
  // partitions comes later, as a new target from the coordinator.
  if (rkcg->rkcg_subscription) ravlin_topic_partition_list_destroy(rkcg->rkcg_subscription);
  rkcg->rkcg_subscription = rktparlist;
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_SUBSCRIPTION;
  if (ravlin_topic_partition_list_regex_cnt(rktparlist) > 0) rkcg->rkcg_flags |= RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION;
  rkcg->rkcg_consumer_flags |= RAVLIN_CGRP_CONSUMER_F_SEND_NEW_SUBSCRIPTION | RAVLIN_CGRP_CONSUMER_F_SUBSCRIBED_ONCE;
  ravlin_metadata_cache_hint_rktparlist(rk, rktparlist, nullptr, 0);
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION) {
    /* The patterns are matched here, against the cluster's topics; the
     * metadata check matches them again whenever the cluster's topics
     * change. */
    ravlin_cgrp_match_subscription(rkcg);
    int age = -1;
    ravlin_cgrp_metadata_refresh(rkcg, &age, "subscription changed");
  }
  // Comes after the flags and the matching, because the heartbeat it brings forward takes its
  // names from both.
  ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "subscription changed");
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void ravlin_cgrp_consumer_metadata_update_check(ravlin_cgrp_t *rkcg) {
  // Literal names go out as they are whatever the cluster holds, so only a subscription with
  // patterns has anything to check.
  if (!(rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION)) return;
  if (!ravlin_cgrp_match_subscription(rkcg)) return;
  /* The topics the patterns match changed: the coordinator hears of them
   * with the next heartbeat, at once. */
  rkcg->rkcg_consumer_flags |= RAVLIN_CGRP_CONSUMER_F_SEND_NEW_SUBSCRIPTION;
  ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "subscribed topics changed in metadata");
}

void ravlin_cgrp_consumer_assignment_done(ravlin_cgrp_t *rkcg) {
  // Called when the assignment's pending operations have finished, it picks the next step by join
  // state. The states that wait for the application's assign or unassign call fall to the default,
  // as the next move there is the application's.
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNDONE",
             "Group \"%s\": assignment operations done in join-state %s "
             "(rebalance rejoin=%s)",
             ravlin_cgrp_gid(rkcg), ravlin_cgrp_join_state_str(rkcg), rkcg->rkcg_rebalance_rejoin ? "true" : "false");
  switch (rkcg->rkcg_join_state) {
    case RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE:
      if (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) {
        ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "UNASSIGN", "Group \"%s\" is terminating, initiating full unassign",
                   ravlin_cgrp_gid(rkcg));
        ravlin_assignment_clear(rkcg);
        ravlin_cgrp_assignment_clear_lost(rkcg, "unassign() called");
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
        /* The leave the unsubscribe asked for goes out before the group ends. */
        ravlin_cgrp_leave_maybe(rkcg);
        ravlin_cgrp_try_terminate(rkcg);
      } else if (rkcg->rkcg_assignment_pending_incr) {
        ravlin_topic_partition_list_t *pending = rkcg->rkcg_assignment_pending_incr;
        // Detached from the group first, so that the assign half of a cooperative rebalance, which
        // had to wait for the revocation, is started once and the group holds no pointer to a list
        // about to be destroyed.
        rkcg->rkcg_assignment_pending_incr = nullptr;
        ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, pending, false,
                                 "cooperative assign after revoke");
        ravlin_topic_partition_list_destroy(pending);
      } else if (rkcg->rkcg_rebalance_rejoin) {
        // Cleared before the rejoin so that one request leads to one rejoin.
        rkcg->rkcg_rebalance_rejoin = false;
        ravlin_cgrp_rejoin(rkcg, "Incremental unassignment done");
      } else {
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
        if (rkcg->rkcg_subscription) ravlin_cgrp_max_poll_timer_start(rkcg);
      }
      break;
    case RAVLIN_CGRP_JOIN_STATE_STEADY:
      // If a target is waiting for its acknowledgement, the heartbeat brought forward here carries
      // it. Without a rejoin, the case goes on into the next one, where a leave that was put off
      // can now go out.
      ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "back to steady state");
      if (rkcg->rkcg_rebalance_rejoin) {
        rkcg->rkcg_rebalance_rejoin = false;
        ravlin_cgrp_rejoin(rkcg, "rejoining group to redistribute previously owned partitions to other group members");
        break;
      }
      [[fallthrough]];
    case RAVLIN_CGRP_JOIN_STATE_INIT: {
      const bool left = ravlin_cgrp_leave_maybe(rkcg);
      // Both calls are made before their results are tested: a combined condition would skip the
      // check for termination whenever a leave was sent.
      const bool terminated = ravlin_cgrp_try_terminate(rkcg);
      if (!left && !terminated) ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "back to init state");
      break;
    }
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE:
      ravlin_cgrp_unassign_done(rkcg);
      break;
    default:
      break;
  }
}

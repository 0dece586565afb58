// ravlin_cgrp.cc: the consumer group handle: creation and teardown, the
// state and join-state changes, the per-turn service, the op dispatcher,
// termination and the metadata checks behind the subscription. Where the
// coordinator is, is ravlin_cgrp_coord.cc.
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_request.h"
#include "telemetry/ravlin_telemetry.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

// Keeps one consumer group moving through two linked state machines: one for reaching its
// coordinator, one for joining and rebalancing. Requests from other threads arrive as ops on
// rkcg_ops, which forwards to the main thread, where ravlin_cgrp_op_serve carries them out;
// ravlin_cgrp_serve advances the states by clock and broker state. Commits that have no
// coordinator yet wait in rkcg_wait_coord_q until the group is up or their deadline passes.
// Termination is a sequence: the terminate op is kept as the pending reply, partitions and commits
// drain, the state turns to term, and a serve turn then tears the group down and answers.
const char *const ravlin_cgrp_state_names[] = {"init",        "term", "query-coord", "wait-coord", "wait-broker",
                                               "wait-broker-transport", "up"};
// Both name tables are indexed by the numeric state, so their order has to follow the enums. A
// state added in the middle without a name here would shift the names after it, and the last one
// would read past the end.
const char *const ravlin_cgrp_join_state_names[] = {"init",
                                                    "wait-join",
                                                    "wait-metadata",
                                                    "wait-sync",
                                                    "wait-assign-call",
                                                    "wait-unassign-call",
                                                    "wait-unassign-to-complete",
                                                    "wait-incr-unassign-to-complete",
                                                    "steady"};

namespace {

ravlin_proto_str_t *str_or_null(const char *s) { return ravlin_proto_str_new(s, -1); }

void serve_timer_noop(ravlin_timers_t *, void *) {}

}  // namespace

// Group state is changed without a lock of its own, so methods that touch it assert this first;
// ravlin_cgrp_terminate asserts the opposite, as it is for callers on other threads.
bool ravlin_cgrp_on_main_thread(const ravlin_cgrp_t *rkcg) {
  return std::this_thread::get_id() == rkcg->rkcg_rk->thread_id;
}

bool ravlin_cgrp_destroyed_without_close(const ravlin_cgrp_t *rkcg) {
  return rkcg->rkcg_rk->terminate.load() & RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE;
}

/* ------------------------------------------------------------------------ */
/* Op payloads */

void ravlin_op_cgrp_payload_destroy(ravlin_op_t *rko) {
  // The pointers are cleared after the release, so a second call finds nothing to free. A handler
  // that gives the list away must likewise null p->partitions before the op is destroyed, as the
  // subscribe op does.
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  if (p->partitions) ravlin_topic_partition_list_destroy(p->partitions);
  if (p->cgmd) ravlin_consumer_group_metadata_destroy(p->cgmd);
  std::free(p->reason);
  p->partitions = nullptr;
  p->cgmd = nullptr;
  p->reason = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Creation and teardown */

ravlin_cgrp_t *ravlin_cgrp_new(ravlin_t *rk, int group_protocol, const char *group_id, const char *client_id) {
  auto *rkcg = new ravlin_cgrp_s();
  rkcg->rkcg_rk = rk;
  rkcg->rkcg_group_protocol = group_protocol;
  rkcg->rkcg_group_id = ravlin_proto_str_new(group_id, -1);
  rkcg->rkcg_client_id = ravlin_proto_str_new(client_id, -1);
  // Both queues get the same serve callback and the group as opaque. An op moved from
  // rkcg_wait_coord_q back to rkcg_ops is therefore dispatched just as it was the first time.
  rkcg->rkcg_ops = ravlin_q_new(rk);
  rkcg->rkcg_ops->serve = ravlin_cgrp_op_serve;
  rkcg->rkcg_ops->opaque = rkcg;
  rkcg->rkcg_wait_coord_q = ravlin_q_new(rk);
  rkcg->rkcg_wait_coord_q->serve = ravlin_cgrp_op_serve;
  rkcg->rkcg_wait_coord_q->opaque = rkcg;
  rkcg->rkcg_q = ravlin_q_new0(rk, true, __func__);
  rkcg->rkcg_group_instance_id = str_or_null(rk->conf.group_instance_id);
  rkcg->rkcg_group_remote_assignor = str_or_null(rk->conf.group_remote_assignor);
  // Without a configured rack the group still gets a string object, an empty one, so later code
  // has no null pointer to handle here.
  rkcg->rkcg_client_rack = rk->conf.client_rack && rk->conf.client_rack->str
                               ? ravlin_proto_str_new(rk->conf.client_rack->str, rk->conf.client_rack->len)
                               : ravlin_proto_str_new("", -1);
  // The list has no free callback: partition_add takes a reference for the entry and partition_del
  // drops it. Destroying the list would not release entries, hence the assertion in
  // ravlin_cgrp_destroy_final that it is empty.
  kes_list_init(&rkcg->rkcg_toppars, 32, nullptr);
  rkcg->rkcg_member_id = ravlin_proto_str_new("", -1);
  rkcg->rkcg_subscribed_topics = kes_list_new(0, reinterpret_cast<void (*)(void *)>(ravlin_topic_info_destroy));
  rkcg->rkcg_errored_topics = ravlin_topic_partition_list_new(0);
  /* The ops reach the main thread through its queue, keeping their serve callback. */
  ravlin_q_fwd_set(rkcg->rkcg_ops, rk->ops_q);
  // The logical broker stands for whichever real broker is the coordinator. The reference is held
  // until cgrp_terminated or ravlin_cgrp_destroy_final drops it, and ravlin_cgrp_serve reads this
  // broker's state to decide whether the group is up.
  rkcg->rkcg_coord = ravlin_broker_add_logical(rk, "GroupCoordinator");
  // Milliseconds become the timer's microseconds, with the cast before the multiplication: an
  // interval of 3000000 ms gives 3000000000, which no longer fits a 32-bit int. An interval of 0
  // leaves the timer unstarted.
  if (rk->conf.enable_auto_commit && rk->conf.auto_commit_interval_ms > 0)
    ravlin_timer_start(&rk->timers, &rkcg->rkcg_offset_commit_tmr,
                       static_cast<int64_t>(rk->conf.auto_commit_interval_ms) * 1000, ravlin_cgrp_offset_commit_tmr_cb,
                       rkcg);
  if (group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_log(rk, RAVLIN_LOG_WARNING, "CGRP",
               "KIP-848 Consumer Group Protocol is in Early Access and MUST NOT be used in production");
    ravlin_cgrp_consumer_init(rkcg);
  }
  (void)serve_timer_noop;
  return rkcg;
}

/* Teardown once the group reached "term". */
static void cgrp_terminated(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // The teardown runs once; a repeated call must not answer or release anything again.
  if (rkcg->rkcg_terminated.load()) return;
  // The group's record of its partitions has to go first, since the assertions below demand that
  // it is gone. They also hold the caller to the conditions ravlin_cgrp_try_terminate checked
  // before it set the state.
  ravlin_cgrp_group_assignment_set(rkcg, nullptr);
  RAVLIN_ASSERT(rk, !ravlin_assignment_in_progress(rkcg));
  RAVLIN_ASSERT(rk, !rkcg->rkcg_group_assignment);
  RAVLIN_ASSERT(rk, rkcg->rkcg_commits_in_progress == 0);
  RAVLIN_ASSERT(rk, rkcg->rkcg_state == RAVLIN_CGRP_STATE_TERM);
  // The timers carry the group as their argument, so they are stopped before the queues and the
  // coordinator they would use are taken down.
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_offset_commit_tmr, true);
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_max_poll_interval_tmr, true);
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_serve_tmr, true);
  ravlin_cgrp_consumer_reset(rkcg);
  /* Waiting commits are answered, not dropped: a synchronous caller waits
   * for its reply. The ops queue only forwards to the main thread's queue
   * (purging it would purge that one): it is disabled, and what it already
   * forwarded is answered by the dispatcher once terminated is set. */
  ravlin_q_disable(rkcg->rkcg_wait_coord_q);
  // An op with a reply queue is answered with __DESTROY; one without has nobody waiting and is
  // simply destroyed.
  while (ravlin_op_t *rko = ravlin_q_pop(rkcg->rkcg_wait_coord_q, 0, 0)) {
    if (rko->replyq.q)
      ravlin_op_reply(rko, RAVLIN_RESP_ERR__DESTROY);
    else
      ravlin_op_destroy(rko);
  }
  ravlin_q_disable(rkcg->rkcg_ops);
  if (rkcg->rkcg_curr_coord) ravlin_cgrp_coord_clear_broker(rkcg);
  if (rkcg->rkcg_coord) {
    ravlin_broker_destroy(rkcg->rkcg_coord);
    rkcg->rkcg_coord = nullptr;
  }
  // From here on ravlin_cgrp_serve returns at once and the dispatcher answers ops with __DESTROY.
  // The flag is set before the terminate reply goes out, so the thread that receives the reply
  // already finds the group terminated.
  rkcg->rkcg_terminated.exchange(1);
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPTERM", "Consumer group sub-system terminated%s",
             rkcg->rkcg_reply_rko ? " (will enqueue reply)" : "");
  // The kept terminate op is answered last, when the teardown above is done. The pointer is
  // cleared before the reply because the reply gives the op away.
  if (rkcg->rkcg_reply_rko) {
    ravlin_op_t *rko = rkcg->rkcg_reply_rko;
    rkcg->rkcg_reply_rko = nullptr;
    ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
  }
  ravlin_q_fwd_set(rkcg->rkcg_q, nullptr);
}

void ravlin_cgrp_destroy_final(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // Frees the memory of a group that has either been through cgrp_terminated or never ran.
  // Subscription and leader state must already be released; the coordinator reference may still be
  // there, and is dropped only if cgrp_terminated did not do so.
  RAVLIN_ASSERT(rk, !rkcg->rkcg_subscription);
  RAVLIN_ASSERT(rk, !rkcg->rkcg_group_leader_members);
  /* A handle whose creation failed frees a group that never ran. */
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_offset_commit_tmr, true);
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_max_poll_interval_tmr, true);
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_serve_tmr, true);
  ravlin_cgrp_consumer_destroy(rkcg);
  if (rkcg->rkcg_coord) {
    ravlin_broker_destroy(rkcg->rkcg_coord);
    rkcg->rkcg_coord = nullptr;
  }
  ravlin_proto_str_destroy(rkcg->rkcg_member_id);
  ravlin_proto_str_destroy(rkcg->rkcg_group_id);
  ravlin_proto_str_destroy(rkcg->rkcg_client_id);
  ravlin_proto_str_destroy(rkcg->rkcg_group_instance_id);
  ravlin_proto_str_destroy(rkcg->rkcg_group_remote_assignor);
  ravlin_proto_str_destroy(rkcg->rkcg_client_rack);
  if (rkcg->rkcg_next_subscription) ravlin_topic_partition_list_destroy(rkcg->rkcg_next_subscription);
  ravlin_q_destroy(rkcg->rkcg_q);
  ravlin_q_destroy(rkcg->rkcg_ops);
  ravlin_q_destroy(rkcg->rkcg_wait_coord_q);
  RAVLIN_ASSERT(rk, rkcg->rkcg_toppars.cnt == 0);
  kes_list_destroy(&rkcg->rkcg_toppars);
  kes_list_destroy(rkcg->rkcg_subscribed_topics);
  ravlin_topic_partition_list_destroy(rkcg->rkcg_errored_topics);
  ravlin_assignment_free(rkcg);
  // The assignor's state has a layout only the assignor knows, so it is released through its
  // callback, and only when assignor, callback and state are all present.
  if (rkcg->rkcg_assignor && rkcg->rkcg_assignor->rkas_destroy_state_cb && rkcg->rkcg_assignor_state)
    rkcg->rkcg_assignor->rkas_destroy_state_cb(rkcg->rkcg_assignor_state);
  delete rkcg;
}

/* ------------------------------------------------------------------------ */
/* States */

int ravlin_cgrp_set_state(ravlin_cgrp_t *rkcg, ravlin_cgrp_state_t state) {
  // Returns 1 only for a real change. Setting the current state again neither renews the time
  // stamp nor wakes the brokers.
  if (rkcg->rkcg_state == state) return 0;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRPSTATE", "Group \"%.*s\" changed state %s -> %s (join-state %s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg),
             ravlin_cgrp_state_names[state], ravlin_cgrp_join_state_str(rkcg));
  rkcg->rkcg_state = state;
  rkcg->rkcg_ts_statechange = ravlin_clock();
  // Broadcast after the new state is stored, so that whoever wakes up reads the new state and not
  // the one just left.
  ravlin_brokers_broadcast_state_change(rkcg->rkcg_rk);
  return 1;
}

void ravlin_cgrp_set_join_state(ravlin_cgrp_t *rkcg, ravlin_cgrp_join_state_t join_state) {
  if (rkcg->rkcg_join_state == join_state) return;
  // The rebalance clock starts on leaving init or steady, and its latency is reported on entering
  // steady. With init to wait-join at 1000000 us and wait-sync to steady at 4000000 us, 3000000 us
  // are added. A direct step from init to steady takes the first branch and reports nothing.
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_INIT || rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_STEADY)
    rkcg->rkcg_ts_rebalance_start = ravlin_clock();
  else if (join_state == RAVLIN_CGRP_JOIN_STATE_STEADY && rkcg->rkcg_ts_rebalance_start)
    ravlin_telemetry_consumer_rebalance_latency_add(rkcg->rkcg_rk, ravlin_clock() - rkcg->rkcg_ts_rebalance_start);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRPJOINSTATE", "Group \"%.*s\" changed join state %s -> %s (state %s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_join_state_str(rkcg),
             ravlin_cgrp_join_state_names[join_state], ravlin_cgrp_state_str(rkcg));
  rkcg->rkcg_join_state = join_state;
  // Cleared by each real change of join state, so the flag describes the present state only. Code
  // that wants it set has to do so after the change, or it is lost here.
  rkcg->rkcg_leader_wait_metadata = false;
}

void ravlin_cgrp_set_member_id(ravlin_cgrp_t *rkcg, const char *member_id) {
  const char *old = rkcg->rkcg_member_id ? rkcg->rkcg_member_id->str : nullptr;
  // An unchanged id returns before anything is freed, which also covers a caller passing the
  // group's own string. A null id never matches and is stored as an empty string below.
  if (old && member_id && std::strcmp(old, member_id) == 0) return;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "MEMBERID", "Group \"%.*s\": updating member id \"%s\" -> \"%s\"",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), old ? old : "(not-set)",
             member_id ? member_id : "(not-set)");
  if (rkcg->rkcg_member_id) ravlin_proto_str_destroy(rkcg->rkcg_member_id);
  rkcg->rkcg_member_id = ravlin_proto_str_new(member_id ? member_id : "", -1);
}

ravlin_consumer_group_metadata_t *ravlin_cgrp_group_metadata(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // Group id and instance id come from the configuration, generation and member id from the
  // running group. The member id is read without a null check, so the caller has to make sure it
  // is set, as the dispatcher does.
  return ravlin_consumer_group_metadata_new_with_genid(rk->conf.group_id, rkcg->rkcg_generation_id,
                                                       rkcg->rkcg_member_id->str, rk->conf.group_instance_id);
}

namespace {

/* Whether the interval passed since the last coordinator query; restarts it when it did. */
bool coord_interval_passed(ravlin_cgrp_t *rkcg, int64_t now, int64_t interval_us) {
  // With a last query at 10000000 us, an interval of 500000 and no backoff, 10500000 is still too
  // early and 10500001 passes. A last query of 0 means none was made yet and passes at once.
  if (rkcg->rkcg_coord_query_last && now <= rkcg->rkcg_coord_query_last + interval_us + rkcg->rkcg_coord_query_backoff)
    return false;
  // Returning true restarts the interval, so the caller is expected to send its query now. The
  // backoff lengthens one interval only and is used up here.
  rkcg->rkcg_coord_query_last = now;
  rkcg->rkcg_coord_query_backoff = 0;
  return true;
}

/* The service turn's time-out scan: its time and the deferred commits whose deadline passed. */
struct CommitTimeoutScan {
  int64_t now;
  std::vector<ravlin_op_t *> timedout;
};

}  // namespace

void ravlin_cgrp_broker_state_change(ravlin_t *rk) {
  /* A coordinator that came up, or a broker to ask for one. */
  if (rk->cgrp && !rk->cgrp->rkcg_terminated.load() && !ravlin_terminating(rk)) ravlin_cgrp_serve(rk->cgrp);
}

void ravlin_cgrp_op(ravlin_cgrp_t *rkcg, ravlin_toppar_t *rktp, ravlin_replyq_t replyq, ravlin_op_type_t type,
                    ravlin_resp_err_t err) {
  // The op takes over replyq and gets its own reference to the partition, so the caller may drop
  // its reference right away. The work itself is done later, by ravlin_cgrp_op_serve on the main
  // thread.
  ravlin_op_t *rko = ravlin_op_new(type);
  rko->err = err;
  rko->replyq = replyq;
  if (rktp) rko->rktp = ravlin_toppar_keep(rktp);
  ravlin_q_enq(rkcg->rkcg_ops, rko);
}

/* ------------------------------------------------------------------------ */
/* Termination */

void ravlin_cgrp_terminate(ravlin_cgrp_t *rkcg, ravlin_replyq_t replyq) {
  // Returns before the group has terminated: the answer comes on replyq, normally from
  // cgrp_terminated. The main thread has to serve that op and the turns after it, so it must not
  // be the one asking.
  RAVLIN_ASSERT(rkcg->rkcg_rk, !ravlin_cgrp_on_main_thread(rkcg));
  ravlin_cgrp_op(rkcg, nullptr, replyq, RAVLIN_OP_TERMINATE, RAVLIN_RESP_ERR_NO_ERROR);
}

// Only moves the state to term; the teardown belongs to ravlin_cgrp_serve, which calls
// cgrp_terminated when this returns true. Other callers can therefore ignore the result, as
// partition_del does, and leave the rest to the next turn.
bool ravlin_cgrp_try_terminate(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rkcg->rkcg_state == RAVLIN_CGRP_STATE_TERM) return true;
  if (!(rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) return false;
  // Deferred ops get one session timeout, counted from the start of termination, to find a
  // coordinator. With 45000 ms they are moved to the ops queue once more than 45000000 us have
  // passed, and purged if that queue does not take them.
  if (ravlin_q_len(rkcg->rkcg_wait_coord_q) > 0 &&
      ravlin_clock() - rkcg->rkcg_ts_terminate > static_cast<int64_t>(rk->conf.session_timeout_ms) * 1000) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPTERM", "Group \"%s\": timing out %d op(s) in wait-for-coordinator queue",
               ravlin_cgrp_gid(rkcg), ravlin_q_len(rkcg->rkcg_wait_coord_q));
    ravlin_q_disable(rkcg->rkcg_wait_coord_q);
    if (ravlin_q_concat0(rkcg->rkcg_ops, rkcg->rkcg_wait_coord_q, true) == -1) ravlin_q_purge(rkcg->rkcg_wait_coord_q);
  }
  // In these two join states the application still owes an assign or unassign call. Finishing
  // before it would leave that call without a group to act on.
  bool wait_call = rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL ||
                   rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL;
  // Everything that could still use the group must have drained: partitions on its list, stops and
  // offset queries of the assignment, commits, and the leave request. Whatever finishes later gets
  // here again through partition_del or the next serve turn.
  if (!wait_call && rkcg->rkcg_toppars.cnt == 0 && !ravlin_assignment_in_progress(rkcg) &&
      rkcg->rkcg_commits_in_progress == 0 && !(rkcg->rkcg_flags & RAVLIN_CGRP_F_WAIT_LEAVE)) {
    ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_TERM);
    return true;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPTERM",
             "Group \"%s\": waiting for %s%d toppar(s), %s%d commit(s)%s%s%s (state %s, join-state %s) before "
             "terminating",
             ravlin_cgrp_gid(rkcg), wait_call ? "assign call, " : "", rkcg->rkcg_toppars.cnt,
             ravlin_assignment_in_progress(rkcg) ? "assignment in progress, " : "", rkcg->rkcg_commits_in_progress,
             (rkcg->rkcg_flags & RAVLIN_CGRP_F_WAIT_LEAVE) ? ", wait-leave," : "",
             rkcg->rkcg_rebalance_rejoin ? ", rebalance_rejoin," : "",
             rkcg->rkcg_assignment_pending_incr ? ", rebalance_incr_assignment," : "", ravlin_cgrp_state_str(rkcg),
             ravlin_cgrp_join_state_str(rkcg));
  return false;
}

static void cgrp_terminate0(ravlin_cgrp_t *rkcg, ravlin_op_t *rko) {
  ravlin_t *rk = rkcg->rkcg_rk;
  RAVLIN_ASSERT(rk, ravlin_cgrp_on_main_thread(rkcg));
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPTERM", "Terminating group \"%.*s\" in state %s with %d partition(s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg), rkcg->rkcg_toppars.cnt);
  // A second terminate request is refused and does not replace the first, whose op is still to be
  // answered. The text says "terminating" while that op is held and "terminated" otherwise.
  if (rkcg->rkcg_state == RAVLIN_CGRP_STATE_TERM || (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) ||
      rkcg->rkcg_reply_rko) {
    if (rko->replyq.q) {
      ravlin_consumer_err(rko->replyq.q, -1, RAVLIN_RESP_ERR__IN_PROGRESS, rko->replyq.version, nullptr, nullptr,
                          RAVLIN_OFFSET_INVALID, "Group is %s", rkcg->rkcg_reply_rko ? "terminating" : "terminated");
      // The error went straight to the queue, so its reference is dropped by hand. Clearing replyq
      // keeps ravlin_op_destroy below from dropping it a second time.
      ravlin_q_destroy(rko->replyq.q);
      rko->replyq = {};
    }
    ravlin_op_destroy(rko);
    return;
  }
  bool no_close = rk->terminate.load() & RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE;
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_TERMINATE;
  // The group now owns the op. It is not answered here but by cgrp_terminated, when the last
  // partition and commit are done.
  rkcg->rkcg_reply_rko = rko;
  /* A postponed subscription change dies with the group. */
  if (rkcg->rkcg_next_subscription) {
    ravlin_topic_partition_list_destroy(rkcg->rkcg_next_subscription);
    rkcg->rkcg_next_subscription = nullptr;
  }
  rkcg->rkcg_next_unsubscribe = false;
  // Start of the session-timeout window after which ravlin_cgrp_try_terminate stops waiting for
  // deferred ops.
  rkcg->rkcg_ts_terminate = ravlin_clock();
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_SUBSCRIPTION) ravlin_cgrp_unsubscribe(rkcg, !no_close);
  // A handle destroyed without close does not wait for the answer to a leave request; with the
  // flag left on, ravlin_cgrp_try_terminate would hold the group back for it.
  if (no_close) rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_WAIT_LEAVE;
  bool wait_call = rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL ||
                   rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL;
  // When the application owes a call, its own assign or unassign does this step, since
  // handle_assign_op treats assign as unassign during termination. Without a consumer close that
  // call is not awaited, so the step is taken here.
  if (!wait_call || no_close) {
    ravlin_cgrp_unassign_step(rkcg);
    // The step above leaves wait-assign-call as it is and turns wait-unassign-call into
    // wait-unassign-to-complete. Going to init takes the group out of both waiting states, which
    // would otherwise block ravlin_cgrp_try_terminate.
    if (no_close && wait_call) ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
  }
  // The unassign step only moved partitions to the removed list; this turn stops their fetchers
  // and commits what was stored for them.
  ravlin_assignment_serve(rkcg);
  // Partitions the application started itself and left running would keep
  // the group from terminating: they stop (with their final commit) here.
  ravlin_toppar_t *rktp;
  int i;
  KES_LIST_FOREACH(rktp, &rkcg->rkcg_toppars, i) {
    bool running;
    {
      std::lock_guard lk(rktp->rktp_lock);
      // rktp_started marks fetchers the assignment started and will stop itself. What is picked
      // here is the rest, unless it is already stopped or stopping, so a stop is not asked for
      // twice.
      running = !rktp->rktp_started && rktp->rktp_fetch_state != RAVLIN_TOPPAR_FETCH_STOPPED &&
                rktp->rktp_fetch_state != RAVLIN_TOPPAR_FETCH_STOPPING;
    }
    // The empty reply queue means this stop is not counted in the assignment's wait_stop_cnt.
    // Termination waits for it through the group's partition list instead.
    if (running) ravlin_toppar_op_fetch_stop(rktp, ravlin_replyq_t{});
  }
  ravlin_cgrp_try_terminate(rkcg);
}

/* ------------------------------------------------------------------------ */
/* The service turn */

void ravlin_cgrp_serve(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rkcg->rkcg_terminated.load()) return;
  if (rkcg->rkcg_coord) {
    int st;
    {
      std::lock_guard lk(rkcg->rkcg_coord->lock);
      st = rkcg->rkcg_coord->state;
    }
    // A lost coordinator connection takes the group out of up, and the switch below then looks for
    // the coordinator in this same turn.
    if (st < RAVLIN_BROKER_STATE_UP && rkcg->rkcg_state == RAVLIN_CGRP_STATE_UP)
      ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_QUERY_COORD);
  }
  int64_t now = ravlin_clock();
  // Comes before the check of the terminating handle: during shutdown these turns are what carries
  // the group to its end, while joins, queries and timeouts below no longer run.
  if (ravlin_cgrp_try_terminate(rkcg)) {
    cgrp_terminated(rkcg);
    return;
  }
  if (ravlin_terminating(rk)) return;

  // The deadline counts only in steady, and a value of 0 means that none is set.
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_STEADY && rkcg->rkcg_ts_session_timeout &&
      now >= rkcg->rkcg_ts_session_timeout) {
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "Consumer group session timed out (in join-state %s) after %" PRId64
        " ms without a successful response from the group coordinator (broker %" PRId32 ", last error was %s)",
        ravlin_cgrp_join_state_str(rkcg), (now - rkcg->rkcg_ts_session_timeout) / 1000 + rk->conf.session_timeout_ms,
        rkcg->rkcg_coord_id, ravlin_err2str(rkcg->rkcg_last_heartbeat_err));
    rkcg->rkcg_last_heartbeat_err = RAVLIN_RESP_ERR_NO_ERROR;
    ravlin_log(rk, RAVLIN_LOG_WARNING, "SESSTMOUT", "%s: revoking assignment and rejoining group", buf);
    // Cleared before the revocation, so the next turn does not find the same deadline expired and
    // revoke again. The member id is emptied too, so the group does not rejoin under the id whose
    // session ran out.
    rkcg->rkcg_ts_session_timeout = 0;
    ravlin_cgrp_set_member_id(rkcg, "");
    ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, buf);
  }

  // A second pass happens only when wait-broker learns of a coordinator change, so that the new
  // state is handled now instead of on the next turn.
  bool again = true;
  while (again) {
    again = false;
    switch (rkcg->rkcg_state) {
      case RAVLIN_CGRP_STATE_INIT:
        // Falls through, so a new group sends its first coordinator query in this turn: with no
        // earlier query the interval counts as passed.
        ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_QUERY_COORD);
        [[fallthrough]];
      case RAVLIN_CGRP_STATE_QUERY_COORD:
        if (coord_interval_passed(rkcg, now, 500 * 1000))
          ravlin_cgrp_coord_query(rkcg, "intervaled in state query-coord");
        break;
      case RAVLIN_CGRP_STATE_WAIT_COORD:
      case RAVLIN_CGRP_STATE_TERM:
        break;
      case RAVLIN_CGRP_STATE_WAIT_BROKER:
        // The coordinator's id is known but its broker was not. Each turn tries again to match the
        // two, and about once a second the coordinator is asked for anew in case the id is
        // outdated.
        if (ravlin_cgrp_coord_update(rkcg, rkcg->rkcg_coord_id)) {
          again = true;
          break;
        }
        if (coord_interval_passed(rkcg, now, 1000 * 1000))
          ravlin_cgrp_coord_query(rkcg, "intervaled in state wait-broker");
        break;
      case RAVLIN_CGRP_STATE_WAIT_BROKER_TRANSPORT: {
        int st;
        uint32_t features;
        {
          std::lock_guard lk(rkcg->rkcg_coord->lock);
          st = rkcg->rkcg_coord->state;
          features = rkcg->rkcg_coord->features;
        }
        // A connection alone is not enough: the broker must also support group coordination. Until
        // both hold, the coordinator is queried again about once a second.
        if (st >= RAVLIN_BROKER_STATE_UP && (features & RAVLIN_FEATURE_BROKER_GROUP_COORD)) {
          ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_UP);
          if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER)
            ravlin_cgrp_consumer_serve(rkcg);
          else
            ravlin_cgrp_join_state_serve(rkcg);
          // Partitions waiting for their committed offsets had no coordinator to ask; now they can
          // be queried. The loop does not run again, so deferred ops go back to the ops queue on
          // the next turn.
          ravlin_assignment_serve(rkcg);
        } else if (coord_interval_passed(rkcg, now, 1000 * 1000)) {
          ravlin_cgrp_coord_query(rkcg, "intervaled in state wait-broker-transport");
        }
        break;
      }
      case RAVLIN_CGRP_STATE_UP:
        // Ops deferred for want of a coordinator are put back for normal dispatch. This happens on
        // each turn in up and does nothing when the queue is empty.
        ravlin_q_concat0(rkcg->rkcg_ops, rkcg->rkcg_wait_coord_q, true);
        if (coord_interval_passed(rkcg, now, static_cast<int64_t>(rk->conf.coordinator_query_interval_ms) * 1000))
          ravlin_cgrp_coord_query(rkcg, "intervaled in state up");
        if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER)
          ravlin_cgrp_consumer_serve(rkcg);
        else
          ravlin_cgrp_join_state_serve(rkcg);
        break;
    }
  }

  if (rkcg->rkcg_state == RAVLIN_CGRP_STATE_UP) return;
  // The scan runs at most once a second, so a commit can stay somewhat beyond its deadline before
  // it fails. In up it is not needed, as the deferred queue was or will be emptied into the ops
  // queue.
  if (now - rkcg->rkcg_timeout_scan_last < 1000 * 1000) return;
  rkcg->rkcg_timeout_scan_last = now;
  CommitTimeoutScan scan{now, {}};
  /* Commits whose deferral deadline passed fail with WAIT_COORD. */
  ravlin_q_apply(
      rkcg->rkcg_wait_coord_q,
      [](ravlin_q_t *rkq, ravlin_op_t *rko, void *opaque) -> int {
        auto *s = static_cast<CommitTimeoutScan *>(opaque);
        auto *p = rko->payload<ravlin_op_cgrp_s>();
        // Only commits expire here. A ts_timeout of 0 means no deadline, and one equal to the
        // scan's time already counts as passed.
        if ((rko->type & RAVLIN_OP_TYPE_MASK) != RAVLIN_OP_OFFSET_COMMIT || !p->ts_timeout || p->ts_timeout > s->now)
          return 0;
        // Taken off the queue during the walk but failed only after it, so that the commit handler
        // does not run in the middle of the iteration.
        ravlin_q_deq0(rkq, rko);
        s->timedout.push_back(rko);
        return 1;
      },
      &scan);
  for (ravlin_op_t *rko : scan.timedout)
    ravlin_cgrp_op_handle_OffsetCommit(rk, nullptr, RAVLIN_RESP_ERR__WAIT_COORD, nullptr, nullptr,
                                       rko);
  int timedout_cnt = static_cast<int>(scan.timedout.size());
  if (timedout_cnt)
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPTIMEOUT", "Group \"%.*s\": timed out %d op(s), %d remain",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), timedout_cnt, ravlin_q_len(rkcg->rkcg_wait_coord_q));
}

/* ------------------------------------------------------------------------ */
/* Metadata */

ravlin_op_res_t ravlin_cgrp_handle_Metadata_op(ravlin_t *, ravlin_q_t *, ravlin_op_t *rko) {
  ravlin_cgrp_t *rkcg = rko->rk->cgrp;
  // The check runs with do_join false: the answer refreshes the set of subscribed topics, but
  // under the classic protocol it does not start a rejoin. An answer arriving during or after
  // teardown is ignored.
  if (rko->err != RAVLIN_RESP_ERR__DESTROY && rkcg && !rkcg->rkcg_terminated.load())
    ravlin_cgrp_metadata_update_check(rkcg, false);
  return RAVLIN_OP_RES_HANDLED;
}

// Returns 0 when the cached metadata will do, 1 when a request was sent and its answer will come
// as an op, and -1 when there was no broker to ask. The age in milliseconds is stored in each
// case; -1 there means full metadata was never fetched.
int ravlin_cgrp_metadata_refresh(ravlin_cgrp_t *rkcg, int *metadata_agep, const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  kes_list_t topics;
  kes_list_init(&topics, 8, std::free);
  ravlin_metadata_cache_hint_rktparlist(rk, rkcg->rkcg_subscription, nullptr, 0);
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION) {
    int age = -1;
    if (rk->ts_full_metadata) age = static_cast<int>((ravlin_clock() - rk->ts_full_metadata) / 1000);
    *metadata_agep = age;
    // Patterns can match topics not seen before, so only the age of the full metadata counts. With
    // a maximum of 900000 ms, metadata fetched 300000 ms ago is used as it is.
    if (age != -1 && age <= rk->conf.metadata_max_age_ms) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_METADATA, "CGRPMETADATA",
                 "%s: metadata for wildcard subscription is up to date (%dms old)", reason, age);
      kes_list_destroy(&topics);
      return 0;
    }
  } else {
    ravlin_topic_partition_list_get_topic_names(rkcg->rkcg_subscription, &topics, false);
    int age = 0;
    int have;
    {
      std::shared_lock lk(rk->lock);
      have = ravlin_metadata_cache_topics_count_exists(rk, &topics, &age);
    }
    *metadata_agep = age;
    // Each named topic has to be in the cache. If 3 of 5 are known, the request below still asks
    // for all 5.
    if (have == topics.cnt) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_METADATA, "CGRPMETADATA",
                 "%s: metadata for subscription is up to date (%dms old)", reason, age);
      kes_list_destroy(&topics);
      return 0;
    }
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_METADATA, "CGRPMETADATA",
               "%s: metadata for subscription only available for %d/%d topics (%dms old)", reason, have, topics.cnt,
               age);
  }
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_METADATA, ravlin_cgrp_handle_Metadata_op);
  // The answer returns through the group's own queue, so ravlin_cgrp_handle_Metadata_op runs on
  // the main thread, where group state may be changed. The op holds its own reference to that
  // queue.
  rko->replyq = ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0};
  const bool wildcard = rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION;
  ravlin_broker_t *rkb = ravlin_broker_any_usable(rk, 0, true, 0, reason);
  if (!rkb) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_METADATA, "CGRPMETADATA",
               "%s: need to refresh metadata (%dms old) but no usable brokers available: %s", reason, *metadata_agep,
               ravlin_err2str(RAVLIN_RESP_ERR__TRANSPORT));
    // Nothing was sent, so the callback is cleared before the op is destroyed and the handler does
    // not run for it.
    rko->op_cb = nullptr;
    ravlin_op_destroy(rko);
    kes_list_destroy(&topics);
    return -1;
  }
  kes_list_t none;
  kes_list_init(&none, 0, nullptr);
  /* Subscribing names topics, it does not make them: no auto-creation. */
  ravlin_metadata_request(rk, rkb, wildcard ? &none : &topics, false, true, reason, rko);
  ravlin_broker_destroy(rkb);
  kes_list_destroy(&none);
  kes_list_destroy(&topics);
  return 1;
}

bool ravlin_cgrp_match_subscription(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // Needs a subscription, as its count is read here. Neither new list is freed in this method:
  // errored goes with the call that reports topic errors, tinfos with the one that replaces the
  // subscribed topics and returns whether they changed.
  kes_list_t *tinfos = kes_list_new(rkcg->rkcg_subscription->cnt,
                                    reinterpret_cast<void (*)(void *)>(ravlin_topic_info_destroy));
  ravlin_topic_partition_list_t *errored = ravlin_topic_partition_list_new(0);
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION)
    ravlin_metadata_topic_match(rk, tinfos, rkcg->rkcg_subscription, errored);
  else
    ravlin_metadata_topic_filter(rk, tinfos, rkcg->rkcg_subscription, errored);
  ravlin_propagate_consumer_topic_errors(rkcg, errored);
  return ravlin_cgrp_update_subscribed_topics(rkcg, tinfos);
}

// Splits owned partitions whose topic is missing from rkcg_subscribed_topics. With a subscription
// of a and b, only a existing, and a[0], b[0], b[1] and c[0] owned, named gives b[0] and b[1] with
// a topic count of 1, and not named gives c[0]. ravlin_cgrp_match_subscription has to run first to
// refresh the topics. The caller frees the result.
ravlin_topic_partition_list_t *ravlin_cgrp_owned_but_not_subscribed(ravlin_cgrp_t *rkcg, bool named, int *topic_cnt) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_new(0);
  *topic_cnt = 0;
  const ravlin_topic_partition_list_t *owned = rkcg->rkcg_group_assignment;
  for (int i = 0; owned && i < owned->cnt; i++) {
    const ravlin_topic_partition_t *p = &owned->elems[i];
    bool found = false;
    for (int j = 0; j < rkcg->rkcg_subscribed_topics->cnt && !found; j++)
      found = std::strcmp(static_cast<ravlin_topic_info_t *>(rkcg->rkcg_subscribed_topics->elems[j])->topic,
                          p->topic) == 0;
    if (found) continue;
    bool in_subscription = false;
    // The subscription entry may be a pattern, so it is matched and not compared. Without a
    // subscription nothing matches, and the partition belongs to the not-named half.
    for (int j = 0; rkcg->rkcg_subscription && j < rkcg->rkcg_subscription->cnt && !in_subscription; j++)
      in_subscription = ravlin_topic_match(rk, rkcg->rkcg_subscription->elems[j].topic, p->topic);
    if (in_subscription != named) continue;
    /* The group assignment is sorted by topic: a new topic starts a run. */
    if (!ravlin_topic_partition_list_find_topic_by_name(out, p->topic)) ++*topic_cnt;
    ravlin_topic_partition_list_add(out, p->topic, p->partition);
  }
  return out;
}

void ravlin_cgrp_metadata_update_check(ravlin_cgrp_t *rkcg, bool do_join) {
  ravlin_t *rk = rkcg->rkcg_rk;
  RAVLIN_ASSERT(rk, ravlin_cgrp_on_main_thread(rkcg));
  if (!rkcg->rkcg_subscription || rkcg->rkcg_subscription->cnt == 0) return;
  // Under this protocol the coordinator works out the assignment, so the rejoin logic below does
  // not apply.
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_metadata_update_check(rkcg);
    return;
  }
  // Runs even when do_join is false: the subscribed topics and topic errors are brought up to
  // date, and only the rejoin is held back by the check below.
  bool changed = ravlin_cgrp_match_subscription(rkcg);
  /* A join postponed until metadata goes on from here. The leader waiting
   * for its assignor's metadata does not: that metadata's own answer runs
   * the assignor, and a rejoin on any other answer meanwhile would drop the
   * generation just joined, so that the leader never syncs. */
  const bool join_waits =
      rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA && !rkcg->rkcg_leader_wait_metadata;
  // An unchanged topic set normally needs no rejoin, but a join that was put off until metadata
  // arrived must go on even when the answer brought nothing new.
  if (!do_join || (!changed && !join_waits)) return;
  ravlin_dbg(rk, RAVLIN_DBG_CONSUMER | RAVLIN_DBG_CGRP | RAVLIN_DBG_METADATA, "REJOIN",
             "Group \"%.*s\": subscription updated from metadata change: rejoining group in state %s",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_join_state_str(rkcg));
  if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE) {
    /* Owned partitions that are no longer subscribed are given back
     * incrementally: the application hears of them through the revocation,
     * and the group's record of what it owns loses them, so the next join
     * does not claim them. Those of topics the subscription still names are
     * gone from the cluster and given back as lost (another member may have
     * them already); only the leader starts the rebalance that follows. */
    int topic_cnt = 0;
    // The two lists cannot overlap, as they differ in whether the subscription still matches the
    // topic. One of the four branches below is taken per check, with topics that are gone before
    // topics merely unsubscribed.
    ravlin_topic_partition_list_t *gone = ravlin_cgrp_owned_but_not_subscribed(rkcg, true, &topic_cnt);
    int left_cnt = 0;
    ravlin_topic_partition_list_t *left = ravlin_cgrp_owned_but_not_subscribed(rkcg, false, &left_cnt);
    const int assigned_cnt = rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0;
    if (gone->cnt > 0) {
      /* Partitions of topics that left the subscription with them are
       * revoked by the assignment the rejoin brings. */
      ravlin_cgrp_assignment_set_lost(rkcg, "%d subscribed topic(s) no longer exist", topic_cnt);
      // The fourth argument asks for a rejoin after the revocation. It is set for the leader, and
      // also when partitions of unsubscribed topics are left, since only the rejoin's new
      // assignment takes those away.
      ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, gone,
                               rkcg->rkcg_group_leader_members != nullptr || left->cnt > 0, "topics not available");
    } else if (left->cnt > 0) {
      /* Topics that only left the subscription still exist: their
       * partitions are revoked as a changed subscription revokes them, not
       * lost, so that the application commits what it consumed of them
       * before the next owner starts there. */
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "REBALANCE",
                 "Group \"%.*s\" revoking %d of %d partition(s)", ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg),
                 left->cnt, assigned_cnt);
      ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, left, true, "subscribe");
    } else if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL ||
               rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE) {
      /* A revocation the application is serving ends first: its commits
       * belong to the current generation, which a join now would end. The
       * join follows once the partitions are unassigned. */
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "REJOIN",
                 "Group \"%.*s\": rejoining once the incremental unassignment in join-state %s is done",
                 ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_join_state_str(rkcg));
      // Only noted here: joining now would end the generation under which the application is still
      // committing.
      rkcg->rkcg_rebalance_rejoin = true;
    } else {
      ravlin_cgrp_rejoin(rkcg, "Metadata for subscribed topic(s) has changed");
    }
    ravlin_topic_partition_list_destroy(gone);
    ravlin_topic_partition_list_destroy(left);
    return;
  }
  // Without the cooperative protocol nothing is kept across a rebalance: leader state from the old
  // generation is dropped and the whole assignment is revoked before the member joins again.
  ravlin_cgrp_group_leader_reset(rkcg, "group (re)join");
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "REJOIN",
             "Group \"%.*s\" (re)joining in join-state %s with %d assigned "
             "partition(s): %s",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_join_state_str(rkcg),
             rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0,
             "Metadata for subscribed topic(s) has changed");
  ravlin_cgrp_revoke_all_rejoin(rkcg, false, true, "Metadata for subscribed topic(s) has changed");
}

/* ------------------------------------------------------------------------ */
/* Ops */

namespace {

void partition_add(ravlin_cgrp_t *rkcg, ravlin_toppar_t *rktp) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "PARTADD", "Group \"%s\": add %s [%" PRId32 "]", ravlin_cgrp_gid(rkcg),
             rktp->rktp_rkt->rkt_topic->str, rktp->rktp_partition);
  {
    std::lock_guard lk(rktp->rktp_lock);
    // The flag mirrors membership in rkcg_toppars, and a second add would leave a reference that
    // one removal does not drop.
    RAVLIN_ASSERT(rkcg->rkcg_rk, !(rktp->rktp_flags & RAVLIN_TOPPAR_F_ON_CGRP));
    rktp->rktp_flags |= RAVLIN_TOPPAR_F_ON_CGRP;
  }
  kes_list_add(&rkcg->rkcg_toppars, ravlin_toppar_keep(rktp));
  // A partition that joins late is stopped at once; left running, it would keep the list from
  // emptying and the group from reaching term.
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) ravlin_toppar_op_fetch_stop(rktp, ravlin_replyq_t{});
}

void partition_del(ravlin_cgrp_t *rkcg, ravlin_toppar_t *rktp) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "PARTDEL", "Group \"%s\": delete %s [%" PRId32 "]", ravlin_cgrp_gid(rkcg),
             rktp->rktp_rkt->rkt_topic->str, rktp->rktp_partition);
  {
    std::lock_guard lk(rktp->rktp_lock);
    RAVLIN_ASSERT(rkcg->rkcg_rk, rktp->rktp_flags & RAVLIN_TOPPAR_F_ON_CGRP);
    rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_ON_CGRP;
  }
  void *found = kes_list_remove(&rkcg->rkcg_toppars, rktp);
  RAVLIN_ASSERT(rkcg->rkcg_rk, found);
  // Drops the reference partition_add took for the list. This has to come after the lock's scope
  // has ended, because the last reference frees the partition and its lock with it.
  ravlin_toppar_destroy(rktp);
  // The last partition to leave may be what a terminating group was waiting for.
  ravlin_cgrp_try_terminate(rkcg);
}

ravlin_error_t *handle_assign_op(ravlin_cgrp_t *rkcg, ravlin_op_t *rko) {
  ravlin_t *rk = rkcg->rkcg_rk;
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  ravlin_error_t *error = nullptr;
  bool fatal = rk->fatal.err.load() != 0;
  // The application's call must still be answered and must still move the join state on, so it is
  // not refused but turned into an unassign: the list is dropped and the method set to a plain
  // assign without partitions.
  if (fatal || (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "ASSIGN",
               "Group \"%s\": Consumer %s: treating assign as "
               "unassign",
               ravlin_cgrp_gid(rkcg), fatal ? "has raised a fatal error" : "is terminating");
    if (p->partitions) {
      ravlin_topic_partition_list_destroy(p->partitions);
      p->partitions = nullptr;
    }
    p->method = RAVLIN_ASSIGN_METHOD_ASSIGN;
    // ravlin_cgrp_unassign_step only advances from wait-unassign-call. Without this change the
    // group would go on waiting for an assign call that has just been made.
    if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL)
      ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL);
  } else {
    ravlin_rebalance_protocol_t proto = ravlin_cgrp_rebalance_protocol(rkcg);
    // A cooperative group rejects the full assign, which includes unassign as an assign without a
    // list, and an eager one rejects the incremental calls. While neither protocol is in force,
    // both kinds are accepted. A rejected call leaves the assignment untouched.
    if (proto == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE && p->method == RAVLIN_ASSIGN_METHOD_ASSIGN)
      error = ravlin_error_new(RAVLIN_RESP_ERR__STATE,
                               "Changes to the current assignment must be made using incremental_assign() or "
                               "incremental_unassign() when rebalance protocol type is COOPERATIVE");
    else if (proto == RAVLIN_REBALANCE_PROTOCOL_EAGER && p->method != RAVLIN_ASSIGN_METHOD_ASSIGN)
      error = ravlin_error_new(RAVLIN_RESP_ERR__STATE,
                               "Changes to the current assignment must be made using assign() when rebalance "
                               "protocol type is EAGER");
  }
  if (!error) {
    switch (p->method) {
      case RAVLIN_ASSIGN_METHOD_INCR_UNASSIGN:
        error = ravlin_cgrp_incremental_unassign(rkcg, p->partitions);
        break;
      case RAVLIN_ASSIGN_METHOD_INCR_ASSIGN:
        error = ravlin_cgrp_incremental_assign(rkcg, p->partitions);
        break;
      case RAVLIN_ASSIGN_METHOD_ASSIGN:
        // A null list means unassign. An empty list is not null and goes through
        // ravlin_cgrp_assign as an assignment of no partitions.
        if (p->partitions)
          error = ravlin_cgrp_assign(rkcg, p->partitions);
        else
          ravlin_cgrp_unassign_step(rkcg);
        break;
    }
    // The methods above only change lists; fetchers are started and stopped by this turn. It is
    // skipped after an error, which the caller takes over and sends as the reply.
    if (!error) ravlin_assignment_serve(rkcg);
  }
  if (error)
    ravlin_log(rk, RAVLIN_LOG_WARNING, "ASSIGN", "Group \"%s\": application *assign() call failed: %s",
               ravlin_cgrp_gid(rkcg), ravlin_error_string(error));
  return error;
}

}  // namespace

void ravlin_cgrp_unassign_step(ravlin_cgrp_t *rkcg) {
  // Moves the assigned partitions to the removed list without stopping them. The caller has to run
  // ravlin_assignment_serve afterwards, as handle_assign_op and cgrp_terminate0 do.
  ravlin_assignment_clear(rkcg);
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL) {
    ravlin_assignment_resume(rkcg, "unassign called");
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE);
  }
  ravlin_cgrp_assignment_clear_lost(rkcg, "unassign() called");
}

// Returns KEEP throughout, since the op is always dealt with here and the queue must not touch it
// again. Cases that return have answered the op or handed it on; cases that break leave it to the
// destroy at the end. No case may use the op after giving it away.
ravlin_op_res_t ravlin_cgrp_op_serve(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko, ravlin_q_cb_type_t, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  ravlin_toppar_t *rktp = rko->rktp;
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  if (rkcg->rkcg_terminated.load()) {
    /* Served after the group finished: every waiting caller gets its answer. */
    if (rko->replyq.q)
      ravlin_op_reply(rko, RAVLIN_RESP_ERR__DESTROY);
    else
      ravlin_op_destroy(rko);
    return RAVLIN_OP_RES_KEEP;
  }
  if (rktp)
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPOP",
               "Group \"%.*s\" received op %s in state %s (join-state %s) for %.*s [%" PRId32 "]",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_op2str(rko->type), ravlin_cgrp_state_str(rkcg),
               ravlin_cgrp_join_state_str(rkcg), rktp->rktp_rkt->rkt_topic->len, rktp->rktp_rkt->rkt_topic->str,
               rktp->rktp_partition);
  else
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPOP", "Group \"%.*s\" received op %s in state %s (join-state %s)",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_op2str(rko->type), ravlin_cgrp_state_str(rkcg),
               ravlin_cgrp_join_state_str(rkcg));

  // The mask strips flag bits carried in the type, which would otherwise match no case and end in
  // the crash below.
  switch (rko->type & RAVLIN_OP_TYPE_MASK) {
    case RAVLIN_OP_NAME:
      // The caller gets its own copy, because ravlin_cgrp_set_member_id may free the group's
      // string while the reply is being read on another thread.
      rko->payload<ravlin_op_name_s>()->str = kes_strdup(rkcg->rkcg_member_id->str ? rkcg->rkcg_member_id->str : "");
      ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
      return RAVLIN_OP_RES_KEEP;
    case RAVLIN_OP_CG_METADATA:
      p->cgmd = rkcg->rkcg_member_id ? ravlin_cgrp_group_metadata(rkcg) : nullptr;
      ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
      return RAVLIN_OP_RES_KEEP;
    case RAVLIN_OP_OFFSET_FETCH:
      ravlin_cgrp_offset_fetch_op(rkcg, rko);
      return RAVLIN_OP_RES_KEEP;
    case RAVLIN_OP_PARTITION_JOIN:
      // The op's reference to the partition goes away with the op after the break, which is why
      // partition_add takes one of its own.
      partition_add(rkcg, rktp);
      break;
    case RAVLIN_OP_PARTITION_LEAVE:
      partition_del(rkcg, rktp);
      break;
    case RAVLIN_OP_OFFSET_COMMIT:
      ravlin_cgrp_offsets_commit(rkcg, rko, !p->partitions, p->reason ? p->reason : "manual");
      return RAVLIN_OP_RES_KEEP;
    case RAVLIN_OP_COORD_QUERY:
      ravlin_cgrp_coord_query(rkcg, rko->err ? ravlin_err2str(rko->err) : "from op");
      break;
    case RAVLIN_OP_SUBSCRIBE: {
      ravlin_resp_err_t err;
      if (p->partitions) {
        ravlin_topic_partition_list_t *l = p->partitions;
        // Detached from the op first: the subscribe call takes the list over, and the op's payload
        // would otherwise free it again when the op is destroyed.
        p->partitions = nullptr;
        err = ravlin_cgrp_subscribe(rkcg, l);
      } else {
        err = ravlin_cgrp_unsubscribe(rkcg, true);
      }
      ravlin_op_reply(rko, err);
      return RAVLIN_OP_RES_KEEP;
    }
    case RAVLIN_OP_ASSIGN: {
      ravlin_error_t *error = handle_assign_op(rkcg, rko);
      ravlin_op_error_reply(rko, error);
      return RAVLIN_OP_RES_KEEP;
    }
    case RAVLIN_OP_GET_SUBSCRIPTION:
      // A postponed change is reported as if it were already in force, so the application reads
      // back what it last asked for. A postponed unsubscribe gives no list even though the old
      // subscription is still active.
      if (rkcg->rkcg_next_subscription)
        p->partitions = ravlin_topic_partition_list_copy(rkcg->rkcg_next_subscription);
      else if (rkcg->rkcg_next_unsubscribe)
        p->partitions = nullptr;
      else if (rkcg->rkcg_subscription)
        p->partitions = ravlin_topic_partition_list_copy(rkcg->rkcg_subscription);
      ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
      return RAVLIN_OP_RES_KEEP;
    case RAVLIN_OP_GET_ASSIGNMENT:
      // A copy, since the reply is read on another thread while the main thread goes on changing
      // the assignment.
      p->partitions = ravlin_topic_partition_list_copy(rk->assignment.all);
      ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
      return RAVLIN_OP_RES_KEEP;
    case RAVLIN_OP_GET_REBALANCE_PROTOCOL:
      // Not released by ravlin_op_cgrp_payload_destroy, unlike the payload's other pointers, so
      // this must be a string that needs no freeing.
      p->str = ravlin_rebalance_protocol2str(ravlin_cgrp_rebalance_protocol(rkcg));
      ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
      return RAVLIN_OP_RES_KEEP;
    case RAVLIN_OP_TERMINATE:
      // The op is either kept as the pending reply or refused and destroyed there, so it must not
      // reach the destroy below.
      cgrp_terminate0(rkcg, rko);
      return RAVLIN_OP_RES_KEEP;
    default:
      RAVLIN_CRASH(rk, "unknown type");
  }
  ravlin_op_destroy(rko);
  return RAVLIN_OP_RES_KEEP;
}

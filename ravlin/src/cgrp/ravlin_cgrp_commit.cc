// ravlin_cgrp_commit.cc: the group side of offset commits: OFFSET_COMMIT ops
// sent as OffsetCommit to the coordinator, deferred while there is none,
// their results (retries, rejoins, per-partition outcomes) reported to the
// committer, the automatic commit timer, and OFFSET_FETCH ops.
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <thread>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_group_request.h"
#include "proto/ravlin_protocol.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_partition_list.h"

namespace {

bool defer_commit(ravlin_cgrp_t *rkcg, ravlin_op_t *rko, const char *reason) {
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  if (p->ts_timeout) return false;
  if (!ravlin_q_ready(rkcg->rkcg_wait_coord_q)) return false;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "COMMIT",
             "Group \"%s\": unable to OffsetCommit in state %s: %s: "
             "coordinator (%s) is unavailable: retrying later",
             ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg), reason,
             rkcg->rkcg_curr_coord ? rkcg->rkcg_curr_coord->name : "none");
  p->reprocessed = 1;
  p->ts_timeout = ravlin_clock() + static_cast<int64_t>(rkcg->rkcg_rk->conf.session_timeout_ms) * 1000;
  ravlin_q_enq(rkcg->rkcg_wait_coord_q, rko);
  return true;
}

void commit_fewer(ravlin_cgrp_t *rkcg) {
  rkcg->rkcg_commits_in_progress--;
  RAVLIN_ASSERT(rkcg->rkcg_rk, rkcg->rkcg_commits_in_progress >= 0);
}

void commit_done(ravlin_cgrp_t *rkcg) {
  commit_fewer(rkcg);
  if (rkcg->rkcg_commits_in_progress == 0) ravlin_assignment_serve(rkcg);
}

/* Answers the committer's reply queue with the result, a copy of the list,
 * its callback and a copy of its reason, and releases the queue. */
void reply_to_committer(ravlin_op_t *rko, ravlin_resp_err_t err) {
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  ravlin_op_t *r = ravlin_op_new(RAVLIN_OP_OFFSET_COMMIT | RAVLIN_OP_REPLY);
  r->prio = RAVLIN_PRIO_HIGH;
  r->err = err;
  auto *rp = r->payload<ravlin_op_cgrp_s>();
  rp->partitions = p->partitions ? ravlin_topic_partition_list_copy(p->partitions) : nullptr;
  rp->commit_cb = p->commit_cb;
  rp->opaque = p->opaque;
  rp->reason = p->reason ? kes_strdup(p->reason) : nullptr;
  ravlin_replyq_enq(&rko->replyq, r, rko->replyq.version); /* releases the reply queue */
  rko->replyq = {};
}

/* The handle or the group is going away before the commit was answered: it
 * never happened, so no interceptor sees it and no failure is logged, but a
 * committer waiting for its answer (a synchronous commit) gets DESTROY, and
 * the group, when it is still there, counts one commit fewer in progress. */
void commit_destroyed(ravlin_op_t *rko, ravlin_cgrp_t *rkcg) {
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  if (rkcg)
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "COMMIT",
               "OffsetCommit for %d partition(s) in join-state %s: %s: returned: %s",
               p->partitions ? p->partitions->cnt : -1, ravlin_cgrp_join_state_str(rkcg),
               p->reason ? p->reason : "", ravlin_err2str(RAVLIN_RESP_ERR__DESTROY));
  if (rko->replyq.q) {
    for (int i = 0; p->partitions && i < p->partitions->cnt; i++) {
      ravlin_topic_partition_t *e = &p->partitions->elems[i];
      if (e->offset >= 0 && !e->err) e->err = RAVLIN_RESP_ERR__DESTROY;
    }
    reply_to_committer(rko, RAVLIN_RESP_ERR__DESTROY);
  }
  const bool counted = p->rkcg != nullptr;
  ravlin_op_destroy(rko);
  if (rkcg && counted) commit_fewer(rkcg);
}

/* Carries a commit cut short off the main thread to it: served there, with
 * the group the handle still has; destroyed unserved when the queue refused
 * it, the main thread having finished, with no group left to count. */
ravlin_op_res_t commit_destroyed_op_cb(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *op) {
  auto *rko = static_cast<ravlin_op_t *>(op->payload<ravlin_op_generic_s>()->ptr[0]);
  commit_destroyed(rko, op->err != RAVLIN_RESP_ERR__DESTROY ? rk->cgrp : nullptr);
  return RAVLIN_OP_RES_HANDLED;
}

/* Reports the result and destroys the op. */
void commit_result(ravlin_cgrp_t *rkcg, ravlin_op_t *rko, ravlin_resp_err_t err) {
  ravlin_t *rk = rkcg->rkcg_rk;
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  ravlin_topic_partition_list_t *offsets = p->partitions;
  /* Nothing was committed without offsets: no commit for the interceptors. */
  if (offsets && offsets->cnt > 0 && err != RAVLIN_RESP_ERR__NO_OFFSET)
    ravlin_interceptors_on_commit(rk, offsets, err);
  int failed = 0;
  for (int i = 0; offsets && i < offsets->cnt; i++) {
    ravlin_topic_partition_t *e = &offsets->elems[i];
    if (e->offset < 0) continue;
    if (!e->err) e->err = err;
    if (!e->err) {
      ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, false);
      if (rktp) {
        std::lock_guard lk(rktp->rktp_lock);
        rktp->rktp_committed_pos =
            ravlin_fetch_pos_make(e->offset, ravlin_topic_partition_get_current_leader_epoch(e), false);
      }
      if (rktp) ravlin_toppar_destroy(rktp);
    } else {
      failed++;
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET",
                 "OffsetCommit failed for %s [%" PRId32 "] at offset %" PRId64 " in join-state %s: %s", e->topic,
                 e->partition, e->offset, ravlin_cgrp_join_state_str(rkcg), ravlin_err2str(e->err));
    }
  }
  bool reported = false;
  if (!p->commit_cb && rk->conf.offset_commit_cb) {
    ravlin_op_t *r = ravlin_op_new(RAVLIN_OP_OFFSET_COMMIT | RAVLIN_OP_REPLY);
    r->prio = RAVLIN_PRIO_HIGH;
    r->err = err;
    auto *rp = r->payload<ravlin_op_cgrp_s>();
    rp->partitions = offsets ? ravlin_topic_partition_list_copy(offsets) : nullptr;
    rp->commit_cb = reinterpret_cast<decltype(rp->commit_cb)>(rk->conf.offset_commit_cb);
    rp->opaque = rk->conf.opaque;
    ravlin_q_enq(rk->rep_q, r);
    reported = true;
  }
  if (rko->replyq.q) {
    reply_to_committer(rko, err);
    reported = true;
  }
  if (!reported && offsets && (failed || (err && err != RAVLIN_RESP_ERR__NO_OFFSET))) {
    /* The failed entries with their errors, or every entry when only the
     * request as a whole failed. */
    char entries[512];
    ravlin_topic_partition_list_str(offsets, entries, sizeof entries, failed ? RAVLIN_LISTSTR_ONLY_ERRORS : 0);
    ravlin_log(rk, RAVLIN_LOG_WARNING, "COMMITFAIL",
               "Offset commit (%s) failed for %d/%d partition(s) in join-state "
               "%s: %s%s%s",
               p->reason ? p->reason : "", failed ? failed : offsets->cnt, offsets->cnt,
               ravlin_cgrp_join_state_str(rkcg), failed ? ravlin_err2str(err) : "", failed ? ": " : "", entries);
  }
  ravlin_op_destroy(rko);
  commit_done(rkcg);
}

}  // namespace

void ravlin_cgrp_op_handle_OffsetCommit(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                        ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque) {
  auto *rko = static_cast<ravlin_op_t *>(opaque);
  RAVLIN_ASSERT(rk, RAVLIN_OP_TYPE(rko) == RAVLIN_OP_OFFSET_COMMIT);
  if (err == RAVLIN_RESP_ERR__DESTROY) {
    /* Commits are the main thread's, but a broker thread purging its
     * requests may get here, also after the group is gone: the group is
     * looked up on the main thread, through the handle, never taken from
     * the op. */
    if (std::this_thread::get_id() == rk->thread_id) {
      commit_destroyed(rko, rk->cgrp);
    } else {
      ravlin_op_t *op = ravlin_op_new_cb(rk, RAVLIN_OP_WAKEUP, commit_destroyed_op_cb);
      op->payload<ravlin_op_generic_s>()->ptr[0] = rko;
      ravlin_q_enq(rk->ops_q, op);
    }
    return;
  }
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  ravlin_cgrp_t *rkcg = p->rkcg;
  RAVLIN_ASSERT(rk, rkcg != nullptr);
  /* A response, or the broker layer's failure of the exchange; a commit that
   * failed before it was sent comes without a broker. */
  if (rkbuf || (rkb && request))
    err = ravlin_handle_OffsetCommit(rk, rkb, err, rkbuf, request, p->partitions, false);
  if (err == RAVLIN_RESP_ERR__IN_PROGRESS) return; /* sent again; the op stays with the request */
  if (err == RAVLIN_RESP_ERR__NO_OFFSET && p->silent_empty) {
    ravlin_op_destroy(rko);
    commit_done(rkcg);
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "COMMIT", "OffsetCommit for %d partition(s) in join-state %s: %s: returned: %s",
             p->partitions ? p->partitions->cnt : -1, ravlin_cgrp_join_state_str(rkcg), p->reason ? p->reason : "",
             ravlin_err2str(err));
  switch (err) {
    case RAVLIN_RESP_ERR_ILLEGAL_GENERATION:
      rkcg->rkcg_generation_id = -1;
      ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "OffsetCommit error: Illegal generation");
      break;
    case RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID:
      if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
        ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "OffsetCommit error: Unknown member");
        break;
      }
      ravlin_cgrp_set_member_id(rkcg, "");
      ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "OffsetCommit error: Unknown member");
      break;
    case RAVLIN_RESP_ERR_STALE_MEMBER_EPOCH: {
      /* The next heartbeat brings the new epoch; all but a manual commit try again then. */
      ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "OffsetCommit error: Stale member epoch");
      if (!p->reason || std::strcmp(p->reason, "manual") == 0) break;
      if ((p->ts_timeout && p->ts_timeout <= ravlin_clock()) || !ravlin_q_ready(rkcg->rkcg_wait_coord_q)) break;
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "COMMIT", "Group \"%s\": unable to OffsetCommit in state %s: %s: retrying later",
                 ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg), ravlin_err2str(err));
      p->reprocessed = 1;
      if (!p->ts_timeout)
        p->ts_timeout = ravlin_clock() + static_cast<int64_t>(rk->conf.session_timeout_ms) * 1000;
      for (int i = 0; p->partitions && i < p->partitions->cnt; i++)
        p->partitions->elems[i].err = RAVLIN_RESP_ERR_NO_ERROR;
      ravlin_q_enq(rkcg->rkcg_wait_coord_q, rko);
      return;
    }
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR__TRANSPORT:
      if (defer_commit(rkcg, rko, ravlin_err2str(err))) return;
      break;
    default:
      break;
  }
  commit_result(rkcg, rko, err);
}

/* The failure goes the way of a response: a received-buffer op with a
 * stand-in request on the group's ops queue, whose handling calls the result
 * handler on its own turn of the main thread, so that the handler never runs
 * inside its caller's serve (such as the serve of the removed partitions that
 * commits them). */
void ravlin_cgrp_offset_commit_fail(ravlin_cgrp_t *rkcg, ravlin_op_t *rko, ravlin_resp_err_t err) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "COMMIT", "OffsetCommit internal error: %s", ravlin_err2str(err));
  ravlin_q_enq(rkcg->rkcg_ops, ravlin_buf_failure_op(rk, RAVLINP_OffsetCommit,
                                                     ravlin_cgrp_op_handle_OffsetCommit, rko, err));
}

void ravlin_cgrp_offsets_commit(ravlin_cgrp_t *rkcg, ravlin_op_t *rko, bool set_offsets, const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  if (!p->reprocessed) {
    rkcg->rkcg_commits_in_progress++;
    p->reprocessed = 1;
    p->rkcg = rkcg;
  }
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  if (!p->partitions) {
    if (rkcg->rkcg_rk->assignment.all->cnt > 0) {
      if (rkcg->rkcg_assignment_lost.load()) err = RAVLIN_RESP_ERR__ASSIGNMENT_LOST;
      else p->partitions = ravlin_topic_partition_list_copy(rkcg->rkcg_rk->assignment.all);
    }
  }
  if (!err) {
    if (p->partitions && set_offsets) ravlin_topic_partition_list_set_offsets(rk, p->partitions, 1, RAVLIN_OFFSET_INVALID, 1);
    int valid = p->partitions ? ravlin_topic_partition_list_count_abs_offsets(p->partitions) : 0;
    if (rk->fatal.err.load()) err = RAVLIN_RESP_ERR__FATAL;
    else if (valid == 0) err = RAVLIN_RESP_ERR__NO_OFFSET;
  }
  if (!err) {
    if (rkcg->rkcg_state == RAVLIN_CGRP_STATE_UP) {
      ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
      ravlin_rkb_dbg(coord, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "COMMIT",
                     "Committing offsets for %d partition(s) "
                     "with generation-id %" PRId32 " in join-state %s: %s",
                     ravlin_topic_partition_list_count_abs_offsets(p->partitions), rkcg->rkcg_generation_id,
                     ravlin_cgrp_join_state_str(rkcg), reason);
      ravlin_consumer_group_metadata_t *cgmd = ravlin_cgrp_group_metadata(rkcg);
      int sent = ravlin_OffsetCommitRequest(coord, cgmd, p->partitions, ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0},
                                            ravlin_cgrp_op_handle_OffsetCommit, rko, reason);
      ravlin_consumer_group_metadata_destroy(cgmd);
      ravlin_broker_destroy(coord);
      if (sent) return;
      err = RAVLIN_RESP_ERR__NO_OFFSET;
    } else {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "COMMIT",
                 "Deferring \"%s\" offset commit for %d partition(s) in state %s: "
                 "no coordinator available",
                 reason, ravlin_topic_partition_list_count_abs_offsets(p->partitions), ravlin_cgrp_state_str(rkcg));
      if (defer_commit(rkcg, rko, reason)) return;
      err = RAVLIN_RESP_ERR__WAIT_COORD;
    }
  }
  ravlin_cgrp_offset_commit_fail(rkcg, rko, err);
}

void ravlin_cgrp_assigned_offsets_commit(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *offsets,
                                         bool set_offsets, const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rkcg->rkcg_assignment_lost.load()) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "AUTOCOMMIT", "Group \"%s\": not committing assigned offsets: assignment lost",
               ravlin_cgrp_gid(rkcg));
    return;
  }
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_OFFSET_COMMIT);
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  p->reason = kes_strdup(reason);
  if (rk->conf.enabled_events & RAVLIN_EVENT_OFFSET_COMMIT) {
    rko->replyq = ravlin_replyq_t{ravlin_q_keep(rk->rep_q), 0};
    p->commit_cb = reinterpret_cast<decltype(p->commit_cb)>(rk->conf.offset_commit_cb);
    p->opaque = rk->conf.opaque;
  }
  if (offsets) p->partitions = ravlin_topic_partition_list_copy(offsets);
  p->silent_empty = 1;
  ravlin_cgrp_offsets_commit(rkcg, rko, set_offsets, p->reason);
}

void ravlin_cgrp_offset_commit_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(arg);
  /* During a rebalance of a subscribed consumer the tick is skipped. */
  if (rkcg->rkcg_subscription && rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_STEADY) return;
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) return;
  ravlin_cgrp_assigned_offsets_commit(rkcg, nullptr, true, "cgrp auto commit timer");
}

/* ------------------------------------------------------------------------ */
/* OFFSET_FETCH */

void ravlin_cgrp_offset_fetch_op(ravlin_cgrp_t *rkcg, ravlin_op_t *rko) {
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  if (!coord || (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) {
    if (coord) ravlin_broker_destroy(coord);
    ravlin_op_handle_OffsetFetch(rkcg->rkcg_rk, nullptr, RAVLIN_RESP_ERR__WAIT_COORD, nullptr, nullptr, rko);
    return;
  }
  ravlin_OffsetFetchRequest(coord, ravlin_cgrp_gid(rkcg), p->partitions, false, -1, nullptr, p->require_stable, -1,
                            ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0}, ravlin_op_handle_OffsetFetch, rko);
  ravlin_broker_destroy(coord);
}

// ravlin_assignment.cc: the consumer's current assignment: the partitions
// the application (or the group on its behalf) assigned, those waiting for
// their committed offsets, those whose committed offsets were asked for, and
// those removed and waiting for their fetcher to stop. Its turn starts
// fetching (at the committed offset when no offset was given) and stops
// fetching, and reports to the group when nothing is left in progress.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_offset.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

void remove_from(ravlin_topic_partition_list_t *l, const char *topic, int32_t partition) {
  int idx = ravlin_topic_partition_list_find_idx(l, topic, partition);
  if (idx != -1) ravlin_topic_partition_list_del_by_idx(l, idx);
}

/* Starts fetching one partition at pos; a fetcher that cannot start leaves the partition assigned but idle. */
void start_partition(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_t *e, int64_t offset) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, true);
  if (!rktp) return;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SRVPEND", "Starting pending assigned partition %s [%" PRId32
             "] at %s", e->topic, e->partition, ravlin_offset2str(offset));
  /* A pause of the application stays; the library's ends with the start. */
  ravlin_toppar_op_pause_resume(rktp, 0, RAVLIN_TOPPAR_F_LIB_PAUSE, ravlin_replyq_t{});
  ravlin_resp_err_t err =
      ravlin_toppar_op_fetch_start(rktp, ravlin_fetch_pos_make(offset, -1, false), rk->consumer_q, ravlin_replyq_t{});
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SRVPEND",
               "Group \"%s\": fetching %s [%" PRId32
               "] not "
               "started: %s",
               ravlin_cgrp_gid(rkcg), e->topic, e->partition, ravlin_err2str(err));
  } else {
    std::lock_guard lk(rktp->rktp_lock);
    rktp->rktp_started = true;
    rk->assignment.started_cnt++;
  }
  ravlin_toppar_destroy(rktp);
}

/* Stops fetching a removed partition; whether the assignment had started it. */
bool stop_partition(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_t *e) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, false);
  if (!rktp) return false;
  bool was_started;
  {
    std::lock_guard lk(rktp->rktp_lock);
    was_started = rktp->rktp_started;
    rktp->rktp_started = false;
  }
  if (was_started &&
      ravlin_toppar_op_fetch_stop(rktp, ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}) == RAVLIN_RESP_ERR_NO_ERROR)
    rk->assignment.wait_stop_cnt++;
  ravlin_toppar_op_pause_resume(rktp, 0, RAVLIN_TOPPAR_F_LIB_PAUSE, ravlin_replyq_t{});
  ravlin_toppar_destroy(rktp);
  return was_started;
}

/* The partition object of an assigned partition, created when the handle
 * does not know the partition (or its topic) yet: such a partition waits as
 * desired until the topic's metadata places it on its leader. Its stored
 * position starts afresh. */
ravlin_error_t *claim_partition(ravlin_t *rk, const ravlin_topic_partition_t *e) {
  ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, true);
  if (!rktp)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "%s [%" PRId32 "]: partition could not be created",
                            e->topic, e->partition);
  {
    std::lock_guard lk(rktp->rktp_lock);
    rktp->rktp_flags |= RAVLIN_TOPPAR_F_ASSIGNED;
    rktp->rktp_stored_pos = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
    std::free(rktp->rktp_stored_metadata);
    rktp->rktp_stored_metadata = nullptr;
    rktp->rktp_stored_metadata_size = 0;
  }
  ravlin_toppar_destroy(rktp);
  return nullptr;
}

constexpr int kOffsetStoreBroker = 2; /* offset.store.method=broker */

/* Start offsets an assignment accepts: absolute, beginning, end, stored,
 * invalid (the committed one) and the tail ones. */
bool start_offset_valid(int64_t offset) {
  return offset >= 0 || offset == RAVLIN_OFFSET_BEGINNING || offset == RAVLIN_OFFSET_END ||
         offset == RAVLIN_OFFSET_STORED || offset == RAVLIN_OFFSET_INVALID || offset <= RAVLIN_OFFSET_TAIL_BASE;
}

/* Errors of an OffsetFetch that a later query may not meet: the coordinator
 * moved or could not be reached. The partitions wait in pending for it. */
bool offset_fetch_transient(ravlin_resp_err_t err) {
  switch (err) {
    case RAVLIN_RESP_ERR__TRANSPORT:
    case RAVLIN_RESP_ERR__TIMED_OUT:
    case RAVLIN_RESP_ERR__TIMED_OUT_QUEUE:
    case RAVLIN_RESP_ERR__WAIT_COORD:
    case RAVLIN_RESP_ERR_REQUEST_TIMED_OUT:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
      return true;
    default:
      return false;
  }
}

/* Puts a queried partition back into pending with the given start offset. */
void requeue(ravlin_t *rk, const ravlin_topic_partition_t *q, int64_t offset) {
  ravlin_topic_partition_t *e = ravlin_topic_partition_list_add_copy(rk->assignment.pending, q);
  e->offset = offset;
  e->err = RAVLIN_RESP_ERR_NO_ERROR;
}

/* The committed offsets of the queried partitions; opaque is the assignment's version when they were asked for. */
void handle_committed(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                      ravlin_buf_t *request, void *opaque) {
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  ravlin_cgrp_t *rkcg = rk->cgrp;
  if (!rkcg) return;
  const bool current = static_cast<int64_t>(reinterpret_cast<intptr_t>(opaque)) == rk->assignment.version;
  ravlin_topic_partition_list_t *offsets = nullptr;
  if (rkbuf || request) {
    /* A retry only while the assignment is the one asked for. */
    err = ravlin_handle_OffsetFetch(rk, rkb, err, rkbuf, request, &offsets, false, true, current);
    if (err == RAVLIN_RESP_ERR__IN_PROGRESS) return;
  }
  int32_t broker_id = -1;
  if (rkb) {
    std::lock_guard lk(rkb->lock);
    broker_id = rkb->nodeid;
  }
  if (!offsets && !offset_fetch_transient(err)) {
    if (!err) err = RAVLIN_RESP_ERR__NO_OFFSET;
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "OFFSET", "Offset fetch error: %s", ravlin_err2str(err));
    ravlin_consumer_err(rk->consumer_q, broker_id, err, 0, nullptr, nullptr, RAVLIN_OFFSET_INVALID,
                        "Failed to fetch committed offsets for partitions in group \"%s\": %s", ravlin_cgrp_gid(rkcg),
                        ravlin_err2str(err));
    /* What was asked for is not started until the next assignment (a
     * changed assignment may be asking for others meanwhile). */
    if (current) ravlin_topic_partition_list_clear(rk->assignment.queried);
    ravlin_assignment_serve(rkcg);
    return;
  }
  bool stale = false;
  if (err == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID) {
    ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "OffsetFetch error: Unknown member");
  } else if (err == RAVLIN_RESP_ERR_STALE_MEMBER_EPOCH) {
    stale = true;
    rkcg->rkcg_consumer_flags |= RAVLIN_CGRP_CONSUMER_F_SERVE_PENDING;
    ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "OffsetFetch error: Stale member epoch");
  } else if (err && offset_fetch_transient(err)) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "OFFSETFETCH",
               "Group \"%s\": committed offsets could not be fetched: %s: "
               "asking again once the coordinator is up",
               ravlin_cgrp_gid(rkcg), ravlin_err2str(err));
    if (err == RAVLIN_RESP_ERR_NOT_COORDINATOR || err == RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE ||
        err == RAVLIN_RESP_ERR__TRANSPORT)
      ravlin_cgrp_coord_dead(rkcg, err, "OffsetFetch failed");
  } else if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "OFFSETFETCH", "Offset fetch error for %d partition(s): %s",
               rk->assignment.queried->cnt, ravlin_err2str(err));
    ravlin_consumer_err(rk->consumer_q, broker_id, err, 0, nullptr, nullptr, RAVLIN_OFFSET_INVALID,
                        "Failed to fetch committed offsets for %d partition(s) in group \"%s\": %s",
                        rk->assignment.queried->cnt, ravlin_cgrp_gid(rkcg), ravlin_err2str(err));
  }
  /* While the assignment is the one asked for, the queried partitions are
   * those of the request (one the answer left out has no committed offset);
   * after a change only the answer's entries that are still queried count:
   * the others were unassigned, and a newer query may be out for the rest. */
  ravlin_topic_partition_list_t *queried =
      current ? ravlin_topic_partition_list_copy(rk->assignment.queried)
              : (offsets ? ravlin_topic_partition_list_copy(offsets) : ravlin_topic_partition_list_new(0));
  for (int i = 0; i < queried->cnt; i++) {
    const ravlin_topic_partition_t *q = &queried->elems[i];
    const ravlin_topic_partition_t *c =
        offsets ? ravlin_topic_partition_list_find(offsets, q->topic, q->partition) : nullptr;
    if (!ravlin_topic_partition_list_find(rk->assignment.queried, q->topic, q->partition)) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "OFFSETFETCH", "Ignoring OffsetFetch response for %s [%" PRId32 "] which is no "
                 "longer in the queried list (possibly unassigned?)", q->topic, q->partition);
      continue;
    }
    remove_from(rk->assignment.queried, q->topic, q->partition);
    const ravlin_resp_err_t perr = c ? c->err : RAVLIN_RESP_ERR_NO_ERROR;
    if (stale || perr == RAVLIN_RESP_ERR_STALE_MEMBER_EPOCH) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "OFFSETFETCH", "Adding %s [%" PRId32 "] back to pending list because of stale "
                 "member epoch", q->topic, q->partition);
      requeue(rk, q, RAVLIN_OFFSET_STORED);
    } else if (err == RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT || perr == RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "OFFSETFETCH", "Adding %s [%" PRId32 "] back to pending list because on-going "
                 "transaction is blocking offset retrieval", q->topic, q->partition);
      requeue(rk, q, RAVLIN_OFFSET_STORED);
    } else if (err && offset_fetch_transient(err)) {
      requeue(rk, q, RAVLIN_OFFSET_STORED);
    } else if (perr) {
      ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, q->topic, q->partition, false, false);
      ravlin_consumer_err(rk->consumer_q, broker_id, perr, 0, q->topic, rktp, RAVLIN_OFFSET_INVALID,
                          "Failed to fetch committed offset for group \"%s\" topic %s [%" PRId32 "]: %s",
                          ravlin_cgrp_gid(rkcg), q->topic, q->partition, ravlin_err2str(perr));
      if (rktp) ravlin_toppar_destroy(rktp);
    } else if (!err) {
      /* No committed offset starts by the reset policy. */
      const int64_t offset = c && c->offset >= 0 ? c->offset : RAVLIN_OFFSET_INVALID;
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "OFFSETFETCH", "Adding %s [%" PRId32 "] back to pending list with offset %s",
                 q->topic, q->partition, ravlin_offset2str(offset));
      requeue(rk, q, offset);
    }
    /* Any other overall error: out of the flow until the next assignment. */
  }
  ravlin_topic_partition_list_destroy(queried);
  if (offsets) ravlin_topic_partition_list_destroy(offsets);
  /* A stale member epoch waits for the heartbeat that brings the new one. */
  if (!stale) ravlin_assignment_serve(rkcg);
}

}  // namespace

ravlin_error_t *ravlin_assignment_add(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *partitions) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (!partitions) return nullptr;
  /* Checked in topic and partition order, so that a duplicate is next to its twin. */
  ravlin_topic_partition_list_t *sorted = ravlin_topic_partition_list_copy(partitions);
  ravlin_topic_partition_list_sort_by_topic(sorted);
  for (int i = 0; i < sorted->cnt; i++) {
    ravlin_topic_partition_t *e = &sorted->elems[i];
    ravlin_error_t *error = nullptr;
    if (!e->topic || !*e->topic || e->partition < 0)
      error = ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Invalid topic or partition in assignment");
    else if (!start_offset_valid(e->offset))
      error = ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "%s [%" PRId32 "] has invalid start offset %" PRId64,
                               e->topic, e->partition, e->offset);
    else if (i > 0 && sorted->elems[i - 1].partition == e->partition &&
             std::strcmp(sorted->elems[i - 1].topic, e->topic) == 0)
      error = ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate %s [%" PRId32 "] in input list", e->topic,
                               e->partition);
    else if (ravlin_topic_partition_list_find(rk->assignment.all, e->topic, e->partition))
      error = ravlin_error_new(RAVLIN_RESP_ERR__CONFLICT, "%s [%" PRId32 "] is already part of the current assignment",
                               e->topic, e->partition);
    if (error) {
      ravlin_topic_partition_list_destroy(sorted);
      return error;
    }
    /* No offset of the application's own: the committed one decides. */
    if (e->offset == RAVLIN_OFFSET_INVALID) e->offset = RAVLIN_OFFSET_STORED;
  }
  for (int i = 0; i < sorted->cnt; i++)
    if (ravlin_error_t *err = claim_partition(rk, &sorted->elems[i])) {
      ravlin_topic_partition_list_destroy(sorted);
      return err;
    }
  const bool was_empty = rk->assignment.all->cnt == 0;
  for (int i = 0; i < sorted->cnt; i++) {
    const ravlin_topic_partition_t *e = &sorted->elems[i];
    ravlin_topic_partition_list_add_copy(rk->assignment.all, e);
    ravlin_topic_partition_list_add_copy(rk->assignment.pending, e);
    /* A partition added back while its stop is pending is started again. */
    remove_from(rk->assignment.removed, e->topic, e->partition);
  }
  if (!was_empty) ravlin_topic_partition_list_sort_by_topic(rk->assignment.all);
  rk->assignment.version++;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "ASSIGNMENT", "Added %d partition(s) to assignment which now "
             "consists of %d partition(s) where of %d are in pending state and %d are being queried", sorted->cnt,
             rk->assignment.all->cnt, rk->assignment.pending->cnt, rk->assignment.queried->cnt);
  ravlin_topic_partition_list_destroy(sorted);
  return nullptr;
}

ravlin_error_t *ravlin_assignment_subtract(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *partitions) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (!partitions) return nullptr;
  if (partitions->cnt > 0 && rk->assignment.all->cnt == 0)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Can't subtract from empty assignment");
  for (int i = 0; i < partitions->cnt; i++)
    if (!ravlin_topic_partition_list_find(rk->assignment.all, partitions->elems[i].topic,
                                          partitions->elems[i].partition))
      return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "%s [%" PRId32 "] can't be unassigned since it is not in "
                              "the current assignment", partitions->elems[i].topic, partitions->elems[i].partition);
  const int assigned_cnt = rk->assignment.all->cnt;
  int queried_cnt = 0;
  for (int i = 0; i < partitions->cnt; i++) {
    const ravlin_topic_partition_t *e = &partitions->elems[i];
    remove_from(rk->assignment.all, e->topic, e->partition);
    const int idx = ravlin_topic_partition_list_find_idx(rk->assignment.queried, e->topic, e->partition);
    if (idx != -1) {
      ravlin_topic_partition_list_del_by_idx(rk->assignment.queried, idx);
      queried_cnt++;
    }
    remove_from(rk->assignment.pending, e->topic, e->partition);
    ravlin_topic_partition_list_add(rk->assignment.removed, e->topic, e->partition);
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "REMOVEASSIGN", "Removed %d partition(s) (%d with outstanding "
             "offset queries) from assignment of %d partition(s)", partitions->cnt, queried_cnt, assigned_cnt);
  if (rk->assignment.all->cnt == 0) {
    RAVLIN_ASSERT(rk, rk->assignment.pending->cnt == 0);
    RAVLIN_ASSERT(rk, rk->assignment.queried->cnt == 0);
  }
  rk->assignment.version++;
  return nullptr;
}

int ravlin_assignment_clear(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  const int cnt = rk->assignment.all->cnt;
  if (cnt == 0) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "CLEARASSIGN", "No current assignment to clear");
    return 0;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "CLEARASSIGN", "Clearing current assignment of %d partition(s)",
             cnt);
  ravlin_topic_partition_list_clear(rk->assignment.pending);
  ravlin_topic_partition_list_clear(rk->assignment.queried);
  for (int i = 0; i < cnt; i++)
    ravlin_topic_partition_list_add(rk->assignment.removed, rk->assignment.all->elems[i].topic,
                                    rk->assignment.all->elems[i].partition);
  ravlin_topic_partition_list_clear(rk->assignment.all);
  rk->assignment.version++;
  return cnt;
}

bool ravlin_assignment_in_progress(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  return rk->assignment.wait_stop_cnt > 0 || rk->assignment.queried->cnt > 0 ||
         rk->assignment.removed->cnt > 0 || rkcg->rkcg_commits_in_progress > 0 ||
         (rk->assignment.pending->cnt > 0 && rkcg->rkcg_state == RAVLIN_CGRP_STATE_UP &&
          !(rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE));
}

namespace {

/* Pauses or resumes every assigned partition as the library, without
 * waiting; the application's own pauses are a separate bit and stay. */
void assignment_pause_resume(ravlin_cgrp_t *rkcg, bool pause, const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rk->assignment.all->cnt == 0) return;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "PAUSE", "%s fetchers for %d assigned partition(s): %s",
             pause ? "Pausing" : "Resuming", rk->assignment.all->cnt, reason);
  /* A copy: the per-entry results must not end up in the assignment. */
  ravlin_topic_partition_list_t *all = ravlin_topic_partition_list_copy(rk->assignment.all);
  ravlin_toppars_pause_resume(rk, pause, true, RAVLIN_TOPPAR_F_LIB_PAUSE, all);
  ravlin_topic_partition_list_destroy(all);
}

}  // namespace

void ravlin_assignment_pause(ravlin_cgrp_t *rkcg, const char *reason) { assignment_pause_resume(rkcg, true, reason); }

void ravlin_assignment_resume(ravlin_cgrp_t *rkcg, const char *reason) {
  assignment_pause_resume(rkcg, false, reason);
}

namespace {

/* Stops the removed partitions and takes what the application stored for
 * them along into one commit, so that their next owner starts where this
 * member stopped. */
void serve_removals(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_topic_partition_list_t *removed = rk->assignment.removed;
  int to_commit = 0;
  for (int i = 0; i < removed->cnt; i++) {
    ravlin_topic_partition_t *e = &removed->elems[i];
    const int pending_idx = ravlin_topic_partition_list_find_idx(rk->assignment.pending, e->topic, e->partition);
    if (pending_idx != -1) ravlin_topic_partition_list_del_by_idx(rk->assignment.pending, pending_idx);
    const int queried_idx = ravlin_topic_partition_list_find_idx(rk->assignment.queried, e->topic, e->partition);
    if (queried_idx != -1) ravlin_topic_partition_list_del_by_idx(rk->assignment.queried, queried_idx);
    const bool was_started = stop_partition(rkcg, e);
    e->offset = RAVLIN_OFFSET_INVALID;
    if (ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, false)) {
      {
        std::unique_lock tlk(rktp->rktp_rkt->rkt_lock);
        std::lock_guard lk(rktp->rktp_lock);
        /* Only a stored offset ahead of the committed one is committed: a
         * revocation never moves the group's offset back. */
        if (rktp->rktp_rkt->rkt_conf.offset_store_method == kOffsetStoreBroker &&
            ravlin_fetch_pos_cmp(&rktp->rktp_stored_pos, &rktp->rktp_committed_pos) > 0) {
          ravlin_topic_partition_set_from_fetch_pos(e, rktp->rktp_stored_pos);
          ravlin_topic_partition_set_metadata_from_rktp_stored(e, rktp);
        }
        rktp->rktp_stored_pos = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
        std::free(rktp->rktp_stored_metadata);
        rktp->rktp_stored_metadata = nullptr;
        rktp->rktp_stored_metadata_size = 0;
        rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_ASSIGNED;
        /* No longer wanted by this consumer: a partition the cluster never
         * described goes away with it. */
        ravlin_toppar_desired_del(rktp);
      }
      ravlin_toppar_destroy(rktp);
    }
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "REMOVE", "Removing %s [%" PRId32 "] from assignment "
               "(started=%s, pending=%s, queried=%s, stored offset=%s)", e->topic, e->partition,
               was_started ? "true" : "false", pending_idx != -1 ? "true" : "false",
               queried_idx != -1 ? "true" : "false", ravlin_offset2str(e->offset));
    if (e->offset >= 0) to_commit++;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "REMOVE", "Served %d removed partition(s), with %d offset(s) "
             "to commit", removed->cnt, to_commit);
  if (to_commit > 0 && rk->conf.enable_auto_commit && !(rk->terminate.load() & RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE))
    ravlin_cgrp_assigned_offsets_commit(rkcg, removed, false, "unassigned partitions");
  ravlin_topic_partition_list_clear(removed);
}

/* Starts the pending partitions that have a start offset and asks the
 * coordinator for the committed offsets of the others, while it can. */
void serve_pending(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_topic_partition_list_t *pending = rk->assignment.pending;
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  const bool can_query = coord && rkcg->rkcg_commits_in_progress == 0 && rk->assignment.queried->cnt == 0;
  ravlin_topic_partition_list_t *query = ravlin_topic_partition_list_new(0);
  ravlin_topic_partition_list_t *waiting = ravlin_topic_partition_list_new(0);
  for (int i = pending->cnt - 1; i >= 0; i--) {
    const ravlin_topic_partition_t *e = &pending->elems[i];
    if (e->offset != RAVLIN_OFFSET_STORED) {
      start_partition(rkcg, e, e->offset);
    } else if (can_query) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SRVPEND", "Querying committed offset for pending "
                 "assigned partition %s [%" PRId32 "]", e->topic, e->partition);
      ravlin_topic_partition_list_add_copy(query, e);
    } else {
      /* Still to start where the group committed, once the coordinator can be asked. */
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SRVPEND", "Pending assignment partition %s [%" PRId32
                 "] can't fetch committed offset yet (cgrp state %s, awaiting %d commits, %d partition(s) already "
                 "being queried)", e->topic, e->partition, ravlin_cgrp_state_names[rkcg->rkcg_state],
                 rkcg->rkcg_commits_in_progress, rk->assignment.queried->cnt);
      ravlin_topic_partition_list_add_copy(waiting, e);
    }
  }
  ravlin_topic_partition_list_clear(pending);
  /* Those left keep their order. */
  for (int i = waiting->cnt - 1; i >= 0; i--) ravlin_topic_partition_list_add_copy(pending, &waiting->elems[i]);
  if (query->cnt > 0) {
    ravlin_topic_partition_list_add_list(rk->assignment.queried, query);
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "OFFSETFETCH", "Fetching committed offsets for %d pending "
               "partition(s) in assignment", query->cnt);
    /* Only a read_committed consumer waits for the group's transactions to end. */
    ravlin_OffsetFetchRequest(coord, ravlin_cgrp_gid(rkcg), query, false, -1, nullptr, rk->conf.isolation_level == 1,
                              -1, ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0}, handle_committed,
                              reinterpret_cast<void *>(static_cast<intptr_t>(rk->assignment.version)));
  }
  if (coord) ravlin_broker_destroy(coord);
  ravlin_topic_partition_list_destroy(query);
  ravlin_topic_partition_list_destroy(waiting);
}

}  // namespace

void ravlin_assignment_serve(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rk->conf.log.debug & RAVLIN_DBG_CGRP) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "DUMP", "Assignment dump (started_cnt=%d, wait_stop_cnt=%d)",
               rk->assignment.started_cnt, rk->assignment.wait_stop_cnt);
    ravlin_topic_partition_list_log(rk, "DUMP_ALL", RAVLIN_DBG_CGRP, rk->assignment.all);
    ravlin_topic_partition_list_log(rk, "DUMP_PND", RAVLIN_DBG_CGRP, rk->assignment.pending);
    ravlin_topic_partition_list_log(rk, "DUMP_QRY", RAVLIN_DBG_CGRP, rk->assignment.queried);
    ravlin_topic_partition_list_log(rk, "DUMP_REM", RAVLIN_DBG_CGRP, rk->assignment.removed);
  }
  if (rk->assignment.removed->cnt > 0) serve_removals(rkcg);
  /* While fetch stops are awaited or commits are in progress the pending
   * partitions wait: a commit of this member's may still move the offsets
   * they would start from. */
  if (rk->assignment.wait_stop_cnt == 0 && rkcg->rkcg_commits_in_progress == 0 && rk->assignment.pending->cnt > 0 &&
      !(rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE))
    serve_pending(rkcg);
  if (!ravlin_assignment_in_progress(rkcg))
    ravlin_cgrp_assignment_done(rkcg);
  else
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGNMENT", "Current assignment of %d partition(s) with %d pending adds, %d "
               "offset queries, %d partitions awaiting stop and %d offset commits in progress",
               rk->assignment.all->cnt, rk->assignment.pending->cnt, rk->assignment.queried->cnt,
               rk->assignment.wait_stop_cnt, rkcg->rkcg_commits_in_progress);
}

void ravlin_assignment_partition_stopped(ravlin_t *rk, ravlin_toppar_t *) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  if (!rkcg || rk->assignment.wait_stop_cnt == 0) return;
  rk->assignment.wait_stop_cnt--;
  if (rk->assignment.started_cnt > 0) rk->assignment.started_cnt--;
  if (rk->assignment.wait_stop_cnt == 0) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "STOPSERVE", "All partitions awaiting stop are now stopped: serving assignment");
    ravlin_assignment_serve(rkcg);
  }
}

void ravlin_assignment_free(ravlin_cgrp_t *rkcg) {
  if (rkcg->rkcg_assignment_pending_incr) ravlin_topic_partition_list_destroy(rkcg->rkcg_assignment_pending_incr);
  if (rkcg->rkcg_group_assignment) ravlin_topic_partition_list_destroy(rkcg->rkcg_group_assignment);
}

void ravlin_assignment_init(ravlin_t *rk) {
  rk->assignment.all = ravlin_topic_partition_list_new(100);
  rk->assignment.pending = ravlin_topic_partition_list_new(100);
  rk->assignment.queried = ravlin_topic_partition_list_new(100);
  rk->assignment.removed = ravlin_topic_partition_list_new(100);
}

void ravlin_assignment_destroy(ravlin_t *rk) {
  for (ravlin_topic_partition_list_t **l :
       {&rk->assignment.all, &rk->assignment.pending, &rk->assignment.queried, &rk->assignment.removed}) {
    if (*l) ravlin_topic_partition_list_destroy(*l);
    *l = nullptr;
  }
}

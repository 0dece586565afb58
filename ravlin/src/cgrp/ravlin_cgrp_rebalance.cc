// ravlin_cgrp_rebalance.cc: the rebalance steps that turn a group assignment
// into the consumer's current assignment: eager (revoke all, then assign) and
// cooperative (revoke only what moves, then assign what was added), handed to
// the application as rebalance events or applied directly; the group
// assignment, the lost flag, the leader's cooperative adjustment, what the
// group does once the assignment operations are done, and the maximum poll
// interval. Called by the membership protocols (ravlin_cgrp_classic.cc,
// ravlin_cgrp_consumer.cc), the group handle and the current assignment.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "kes/kesmap.h"
#include "topic/ravlin_partition_list.h"

namespace {

// Whether the application asked to handle rebalances itself. If it did not,
// delegate_to_application declines and the library applies the change.
bool rebalance_events_enabled(const ravlin_cgrp_t *rkcg) {
  return rkcg->rkcg_rk->conf.enabled_events & RAVLIN_EVENT_REBALANCE;
}

/* No application takes part any more: the handle goes without a consumer
 * close, or the consumer raised a fatal error. Rebalances end in the
 * unassign steps then, without events. */
bool application_gone(const ravlin_cgrp_t *rkcg) {
  // Both rebalance operations ask this before they enter a state that waits for an application
  // call, because with no application left nothing would answer and end that wait.
  return ravlin_cgrp_destroyed_without_close(rkcg) || rkcg->rkcg_rk->fatal.err.load();
}

// The caller owns the copy; l itself keeps its order and must not be null.
ravlin_topic_partition_list_t *sorted_copy(const ravlin_topic_partition_list_t *l) {
  ravlin_topic_partition_list_t *c = ravlin_topic_partition_list_copy(l);
  ravlin_topic_partition_list_sort_by_topic(c);
  return c;
}

/* A map keyed by topic and partition with a bucket for each expected entry:
 * the map's own sizing leaves chains of about fifteen, and a rebalance looks
 * up every partition of the member, or on the leader of the group, on the
 * main thread. */
void toppar_map_init(kes_map_t *map, size_t expected, void (*destroy_value)(void *)) {
  // For 100 expected partitions the map is told 1500, which at about fifteen to a chain makes some
  // hundred buckets. destroy_value is null for maps that only borrow their values.
  kes_map_init(map, expected * 15, ravlin_topic_partition_cmp, ravlin_topic_partition_hash, nullptr, destroy_value);
}

/* The partitions of a list, for look-ups in constant time; the keys are the
 * list's own entries, so the map lives no longer than the list and the list
 * does not change meanwhile. */
void toppar_set_init(kes_map_t *set, const ravlin_topic_partition_list_t *l) {
  toppar_map_init(set, l ? static_cast<size_t>(l->cnt) : 0, nullptr);
  // An entry serves as its own value, since a look-up only needs to return something other than
  // null.
  for (int i = 0; l && i < l->cnt; i++) kes_map_set(set, &l->elems[i], &l->elems[i]);
}

/* a minus b (by topic and partition), in a's order. */
ravlin_topic_partition_list_t *subtract(const ravlin_topic_partition_list_t *a, const ravlin_topic_partition_list_t *b) {
  // Either list may be null and counts as empty: null minus b is an empty list, and a minus null
  // names all of a. The caller owns the result, which takes over topic and partition only and no
  // other field of a's entries.
  ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_new(a ? a->cnt : 0);
  kes_map_t in_b;
  toppar_set_init(&in_b, b);
  for (int i = 0; a && i < a->cnt; i++)
    if (!kes_map_get(&in_b, &a->elems[i]))
      ravlin_topic_partition_list_add(out, a->elems[i].topic, a->elems[i].partition);
  kes_map_destroy(&in_b);
  return out;
}

/* The cooperative protocol's member-partition maps: topic and partition to
 * the member that owns or receives the partition. Their keys are the
 * members' list entries, which outlive the maps. */
struct PartitionMemberInfo {
  // Borrowed from the leader's member array. The adjustment gets the member's index by subtracting
  // the start of that array, so the pointer must stay within it.
  ravlin_group_member_t *member;
  bool members_match; /* owner and receiver are the same member */
};

// Each map entry owns its info, which is why the derived maps below allocate a new one for each
// key instead of sharing the source map's.
void PartitionMemberInfo_free(void *p) { delete static_cast<PartitionMemberInfo *>(p); }

// The map and its values belong to the caller, who ends both with member_info_map_destroy; the
// keys stay borrowed.
kes_map_t *member_info_map_new(size_t expected) {
  auto *map = new kes_map_t;
  toppar_map_init(map, expected, PartitionMemberInfo_free);
  return map;
}

void member_info_map_destroy(kes_map_t *map) {
  kes_map_destroy(map);
  delete map;
}

/* Every partition of every member's assignment (or owned partitions; a
 * member without a list owns none), with that member. */
kes_map_t *ravlin_collect_partitions(ravlin_group_member_t *members, int member_cnt, size_t expected, bool owned) {
  kes_map_t *map = member_info_map_new(expected);
  for (int m = 0; m < member_cnt; m++) {
    const ravlin_topic_partition_list_t *l = owned ? members[m].rkgm_owned : members[m].rkgm_assignment;
    for (int i = 0; l && i < l->cnt; i++) kes_map_set(map, &l->elems[i], new PartitionMemberInfo{&members[m], false});
  }
  return map;
}

/* The partitions of a that are also in b, with b's member; the flag tells
 * whether a's and b's members are the same. */
kes_map_t *ravlin_member_partitions_intersect(const kes_map_t *a, const kes_map_t *b) {
  // A missing input gives an empty map rather than null, so the caller has a map to destroy either
  // way.
  if (!a || !b) return member_info_map_new(0);
  // An intersection is never larger than its smaller input, so that count is enough for the
  // buckets.
  kes_map_t *out = member_info_map_new(static_cast<size_t>(std::min(kes_map_cnt(a), kes_map_cnt(b))));
  const kes_map_elem_t *e;
  for (kes_map_iter_begin(a, &e); e; kes_map_iter_next(&e)) {
    const auto *in_b = static_cast<const PartitionMemberInfo *>(kes_map_get(b, e->key));
    if (!in_b) continue;
    const auto *in_a = static_cast<const PartitionMemberInfo *>(e->value);
    // In the adjustment a holds what the assignor gave out and b what the members own. A partition
    // given to B while A owns it therefore comes out with member A and a match of false, which
    // marks it as changing hands.
    bool match = in_a->member && in_b->member && ravlin_group_member_cmp(in_a->member, in_b->member) == 0;
    kes_map_set(out, const_cast<void *>(e->key), new PartitionMemberInfo{in_b->member, match});
  }
  return out;
}

/* The partitions of a that are not in b, with a's member. */
kes_map_t *ravlin_member_partitions_subtract(const kes_map_t *a, const kes_map_t *b) {
  // The adjustment uses this in both directions: assigned minus owned are partitions nobody has to
  // give up first, owned minus assigned are those the assignor passed over.
  if (!a) return member_info_map_new(0);
  kes_map_t *out = member_info_map_new(static_cast<size_t>(kes_map_cnt(a)));
  const kes_map_elem_t *e;
  for (kes_map_iter_begin(a, &e); e; kes_map_iter_next(&e))
    if (!b || !kes_map_get(b, e->key))
      kes_map_set(out, const_cast<void *>(e->key),
                  new PartitionMemberInfo{static_cast<const PartitionMemberInfo *>(e->value)->member, false});
  return out;
}

void count_rebalance(ravlin_cgrp_t *rkcg) {
  // The count and its time change together under the handle's lock.
  std::unique_lock lk(rkcg->rkcg_rk->lock);
  rkcg->rkcg_rebalance_cnt++;
  rkcg->rkcg_ts_rebalance = ravlin_clock();
}

/* Hands the rebalance to the application as an event on the group's queue,
 * the current assignment paused until it answers; false when rebalance
 * events are not enabled or the application queue is disabled (the caller
 * then applies it itself). */
bool delegate_to_application(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *partitions,
                             bool incremental, const char *reason) {
  if (!rebalance_events_enabled(rkcg)) return false;
  ravlin_t *rk = rkcg->rkcg_rk;
  bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGN",
             "Group \"%s\": delegating %s%s of %d partition(s) to application on "
             "queue %s: %s",
             ravlin_cgrp_gid(rkcg), incremental ? "incremental " : "", assign ? "assign" : "revoke", partitions->cnt,
             "rvl:cgrp", reason);
  // The answer lifts the pause, as in assign_call_done. When the queue turns out to be disabled
  // the pause is still in place, and for an assign the direct application that follows lifts it
  // through the same function once it succeeds.
  ravlin_assignment_pause(rkcg, incremental ? "incremental rebalance" : "rebalance");
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_REBALANCE);
  rko->err = err;
  // The op needs a list of its own, because its payload is freed with it while the caller goes on
  // using partitions.
  rko->payload<ravlin_op_cgrp_s>()->partitions = ravlin_topic_partition_list_copy(partitions);
  if (ravlin_q_enq(rkcg->rkcg_q, rko) == 1) return true;
  ravlin_log(rk, RAVLIN_LOG_ERR, "ASSIGN",
             "Group \"%s\": ops queue is disabled, not delegating partition %s to "
             "application",
             ravlin_cgrp_gid(rkcg), assign ? "assign" : "unassign");
  return false;
}

/* A rebalance the library applied itself failed: the member stays in the
 * group without partitions until the next rebalance. */
void direct_apply_failed(ravlin_cgrp_t *rkcg, bool incremental, const char *what, int cnt, ravlin_error_t *error) {
  // Takes over the error and frees it. The steady state is set here because the failed call
  // returned before it could leave the wait state itself. Both callers run ravlin_assignment_serve
  // right afterwards, which acts on the cleared assignment.
  ravlin_log(rkcg->rkcg_rk, RAVLIN_LOG_ERR, "REBALANCE",
             "Group \"%s\": internal %s%s of %d partition(s) failed: %s: "
             "unassigning all partitions and rejoining",
             ravlin_cgrp_gid(rkcg), incremental ? "incremental " : "", what, cnt, ravlin_error_string(error));
  ravlin_error_destroy(error);
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
  ravlin_assignment_clear(rkcg);
}

/* The group assignment changed: its size for the statistics, its partitions
 * in the debug log. */
void group_assignment_changed(ravlin_cgrp_t *rkcg) {
  const ravlin_topic_partition_list_t *ga = rkcg->rkcg_group_assignment;
  {
    // The scope releases the lock before the list is logged. Only the size is read under this lock
    // by others; the list belongs to the main thread.
    std::unique_lock lk(rkcg->rkcg_rk->lock);
    rkcg->rkcg_assignment_size = ga ? ga->cnt : 0;
  }
  if (ga) ravlin_topic_partition_list_log(rkcg->rkcg_rk, "GRPASSIGNMENT", RAVLIN_DBG_CGRP, ga);
}

// Applies one incremental change to the group assignment. Partitions to add must not be in it yet,
// while partitions to remove that are not in it are ignored. Taking t-1 from {t-0, t-1} leaves
// {t-0}; taking both leaves null, not an empty list.
void group_assignment_modify(ravlin_cgrp_t *rkcg, bool add, const ravlin_topic_partition_list_t *partitions) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNMENT",
             "Group \"%s\": %d partition(s) being %s group assignment "
             "of %d partition(s)",
             ravlin_cgrp_gid(rkcg), partitions->cnt, add ? "added to" : "removed from",
             rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0);
  if (add) {
    if (!rkcg->rkcg_group_assignment || rkcg->rkcg_group_assignment->cnt == 0) {
      ravlin_cgrp_group_assignment_set(rkcg, partitions);
      return;
    }
    // The subtraction serves as the overlap check: adding t-1 to {t-0, t-1} would leave 0 of 1
    // partitions here and fail the assertion, instead of listing t-1 twice.
    ravlin_topic_partition_list_t *added = subtract(partitions, rkcg->rkcg_group_assignment);
    RAVLIN_ASSERT(rkcg->rkcg_rk, added->cnt == partitions->cnt); /* none of them is in it yet */
    for (int i = 0; i < added->cnt; i++)
      ravlin_topic_partition_list_add(rkcg->rkcg_group_assignment, added->elems[i].topic, added->elems[i].partition);
    ravlin_topic_partition_list_destroy(added);
    // Appending breaks the order that ravlin_cgrp_group_assignment_set gives the list, so it is
    // restored here.
    ravlin_topic_partition_list_sort_by_topic(rkcg->rkcg_group_assignment);
    group_assignment_changed(rkcg);
  } else {
    if (!rkcg->rkcg_group_assignment) return;
    ravlin_topic_partition_list_t *rest = subtract(rkcg->rkcg_group_assignment, partitions);
    ravlin_cgrp_group_assignment_set(rkcg, rest->cnt ? rest : nullptr);
    ravlin_topic_partition_list_destroy(rest);
  }
}

/* The application's assign call answered the assignment the group waited
 * for: from now on it must poll in time. */
void assign_call_done(ravlin_cgrp_t *rkcg, const char *reason) {
  // An assign call made outside a rebalance changes the partitions but neither the join state nor
  // the timer.
  if (rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL) return;
  ravlin_assignment_resume(rkcg, reason);
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
  ravlin_cgrp_max_poll_timer_start(rkcg);
}

/* Rejoins at the next service turn, the join interval reset. */
void rejoin_now(ravlin_cgrp_t *rkcg, const char *reason) {
  rkcg->rkcg_join_last = 0;
  ravlin_cgrp_rejoin(rkcg, "%s", reason);
}

ravlin_op_res_t polled_again_op_cb(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  /* Served on the main thread, whose group turn follows the op batch: the
   * join that waited for this poll goes out there. */
  if (rko->err != RAVLIN_RESP_ERR__DESTROY && rk->cgrp)
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "MAXPOLL",
               "Group \"%s\": application polled after the maximum poll interval "
               "was exceeded: rejoining",
               ravlin_cgrp_gid(rk->cgrp));
  return RAVLIN_OP_RES_HANDLED;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Rebalance operations */

void ravlin_rebalance_op(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *assignment,
                         const char *reason) {
  // The eager operation, which always concerns the whole assignment. It goes one of three ways:
  // with no application left it unassigns whatever err says; with events enabled it queues one and
  // the group waits for the application's call; otherwise it does here what that call would have
  // done. The group assignment is updated at the end in all three.
  bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  count_rebalance(rkcg);
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(assignment);
  if (application_gone(rkcg)) {
    ravlin_cgrp_unassign_step(rkcg);
    ravlin_assignment_serve(rkcg);
  } else {
    // The state comes first: ravlin_cgrp_assign, when called directly below, moves on to steady
    // only from the state that waits for the assign call.
    ravlin_cgrp_set_join_state(rkcg, assign ? RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL
                                            : RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL);
    if (!delegate_to_application(rkcg, err, copy, false, reason)) {
      if (assign) {
        if (ravlin_error_t *error = ravlin_cgrp_assign(rkcg, copy))
          direct_apply_failed(rkcg, false, "assign", copy->cnt, error);
      } else {
        ravlin_cgrp_unassign_step(rkcg);
      }
      ravlin_assignment_serve(rkcg);
    }
  }
  // A revoke clears the group assignment at once, even while the application has yet to answer the
  // event. Anything that needs the old list must run before this.
  ravlin_cgrp_group_assignment_set(rkcg, assign ? copy : nullptr);
  ravlin_topic_partition_list_destroy(copy);
}

void ravlin_rebalance_op_incr(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err,
                              const ravlin_topic_partition_list_t *partitions, bool rejoin, const char *reason) {
  bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  // ravlin_cgrp_assignment_done reads this flag once the operations are through, so it is stored
  // before any of them starts.
  rkcg->rkcg_rebalance_rejoin = rejoin;
  count_rebalance(rkcg);
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(partitions);
  if (application_gone(rkcg)) {
    // With no application left the whole current assignment goes, not only the partitions named.
    ravlin_assignment_clear(rkcg);
    // An earlier revoke may still wait for the application's call. The state moves on in its
    // place, so that ravlin_cgrp_assignment_done can continue to ravlin_cgrp_unassign_done.
    if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL) {
      ravlin_assignment_resume(rkcg, "unassign called");
      ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE);
    }
    ravlin_cgrp_assignment_clear_lost(rkcg, "unassign() called");
    ravlin_assignment_serve(rkcg);
  } else {
    ravlin_cgrp_set_join_state(rkcg, assign ? RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL
                                            : RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL);
    if (!delegate_to_application(rkcg, err, copy, true, reason)) {
      ravlin_error_t *error =
          assign ? ravlin_cgrp_incremental_assign(rkcg, copy) : ravlin_cgrp_incremental_unassign(rkcg, copy);
      if (error) direct_apply_failed(rkcg, true, assign ? "assign" : "unassign", copy->cnt, error);
      ravlin_assignment_serve(rkcg);
    }
  }
  // Where the eager operation replaces the group assignment, this one adds to it or takes from it,
  // because the list names only what changes.
  group_assignment_modify(rkcg, assign, copy);
  ravlin_topic_partition_list_destroy(copy);
}

// Keeps a sorted copy, so the caller still owns its list; null clears the assignment. The present
// group assignment itself must not be passed in, since it is freed before the copy is taken.
void ravlin_cgrp_group_assignment_set(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *partitions) {
  if (rkcg->rkcg_group_assignment) ravlin_topic_partition_list_destroy(rkcg->rkcg_group_assignment);
  rkcg->rkcg_group_assignment = partitions ? sorted_copy(partitions) : nullptr;
  if (partitions)
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNMENT",
               "Group \"%s\": setting group assignment to %d "
               "partition(s)",
               ravlin_cgrp_gid(rkcg), partitions->cnt);
  else
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNMENT", "Group \"%s\": clearing group assignment",
               ravlin_cgrp_gid(rkcg));
  group_assignment_changed(rkcg);
}

/* ------------------------------------------------------------------------ */
/* Cooperative rebalancing */

void ravlin_cgrp_handle_assignment_cooperative(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *assignment) {
  // With {t-0, t-1} held and {t-1, t-2} newly assigned, added is {t-2} and revoked is {t-0}; t-1
  // is in neither and carries on undisturbed. Without a group assignment, as on a first join,
  // everything counts as added.
  ravlin_topic_partition_list_t *added = subtract(assignment, rkcg->rkcg_group_assignment);
  ravlin_topic_partition_list_t *revoked = subtract(rkcg->rkcg_group_assignment, assignment);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "COOPASSIGN",
             "Group \"%s\": incremental assignment: %d newly added, %d "
             "revoked partitions based on assignment of %d partitions",
             ravlin_cgrp_gid(rkcg), added->cnt, revoked->cnt, assignment->cnt);
  if (revoked->cnt > 0) {
    // The newer assignment supersedes a pending list, which would leak if it were merely
    // overwritten.
    if (rkcg->rkcg_assignment_pending_incr) ravlin_topic_partition_list_destroy(rkcg->rkcg_assignment_pending_incr);
    // The group now owns added, and ravlin_cgrp_assignment_done assigns it when the revoke is
    // complete. It is kept even when empty, because that later assign is what requests the rejoin
    // through which the revoked partitions reach other members.
    rkcg->rkcg_assignment_pending_incr = added;
    ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, revoked, false, "sync group revoke");
  } else {
    // Nothing is given up, so no other member waits for this one and no rejoin is needed. The
    // operation runs even when nothing was added, as it takes the member through the assign call
    // to the steady state.
    ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, added, false, "sync group assign");
    ravlin_topic_partition_list_destroy(added);
  }
  ravlin_topic_partition_list_destroy(revoked);
}

// Sorts the partitions into three maps and builds each member a new list from them. Say A owns t-0
// and t-1, B is new, and the assignor gives t-0 to A and t-1 to B. t-0 stays with A, while t-1
// changes hands and goes to neither. A then revokes t-1 and rejoins, and in the next round t-1 has
// no owner and can go to B. Each member must have an assignment list; the owned list may be null.
void ravlin_cgrp_leader_cooperative_adjust(ravlin_cgrp_t *rkcg, ravlin_group_member_t *members, int cnt) {
  size_t owned_cnt = 0, assigned_cnt = 0;
  for (int m = 0; m < cnt; m++) {
    if (members[m].rkgm_owned) owned_cnt += static_cast<size_t>(members[m].rkgm_owned->cnt);
    assigned_cnt += static_cast<size_t>(members[m].rkgm_assignment->cnt);
  }
  kes_map_t *assigned = ravlin_collect_partitions(members, cnt, assigned_cnt, false);
  kes_map_t *owned = ravlin_collect_partitions(members, cnt, owned_cnt, true);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRP",
             "Group \"%s\": Partitions owned by members: %d, partitions "
             "assigned by assignor: %d",
             ravlin_cgrp_gid(rkcg), kes_map_cnt(owned), kes_map_cnt(assigned));
  kes_map_t *maybe_revoking = ravlin_member_partitions_intersect(assigned, owned); /* with the owner */
  kes_map_t *ready_to_migrate = ravlin_member_partitions_subtract(assigned, owned);
  kes_map_t *unknown_but_owned = ravlin_member_partitions_subtract(owned, assigned);

  /* The new lists take the keys' topics before the old lists, which hold them, go. */
  std::vector<ravlin_topic_partition_list_t *> fresh(static_cast<size_t>(cnt));
  // The capacity is an even share with some room: 10 partitions over 3 members make 3 + 4 = 7.
  // With no members the loop does not run, so the division by cnt is never reached.
  for (int m = 0; m < cnt; m++)
    fresh[static_cast<size_t>(m)] = ravlin_topic_partition_list_new(static_cast<int>(assigned_cnt) / cnt + 4);
  auto give = [&](const kes_map_t *map, bool only_matching) {
    const kes_map_elem_t *e;
    for (kes_map_iter_begin(map, &e); e; kes_map_iter_next(&e)) {
      const auto *info = static_cast<const PartitionMemberInfo *>(e->value);
      if (only_matching && !info->members_match) continue; /* moves: the owner revokes it first */
      const auto *tp = static_cast<const ravlin_topic_partition_t *>(e->key);
      ravlin_topic_partition_list_add(fresh[static_cast<size_t>(info->member - members)], tp->topic, tp->partition);
    }
  };
  give(maybe_revoking, true);
  give(ready_to_migrate, false);
  give(unknown_but_owned, false);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRP",
             "Group \"%s\": COOPERATIVE protocol collection sizes: maybe "
             "revoking: %d, ready to migrate: %d, unknown but owned: %d",
             ravlin_cgrp_gid(rkcg), kes_map_cnt(maybe_revoking), kes_map_cnt(ready_to_migrate),
             kes_map_cnt(unknown_but_owned));
  // The derived maps borrow their keys from the old lists as well, so all five maps go before
  // those lists are freed below.
  member_info_map_destroy(maybe_revoking);
  member_info_map_destroy(ready_to_migrate);
  member_info_map_destroy(unknown_but_owned);
  member_info_map_destroy(assigned);
  member_info_map_destroy(owned);

  int total = 0;
  for (int m = 0; m < cnt; m++) {
    ravlin_topic_partition_list_destroy(members[m].rkgm_assignment);
    members[m].rkgm_assignment = fresh[static_cast<size_t>(m)];
    total += members[m].rkgm_assignment->cnt;
  }
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRP", "Group \"%s\": %d partitions assigned to consumers",
             ravlin_cgrp_gid(rkcg), total);
}

/* ------------------------------------------------------------------------ */
/* Revoke all and rejoin */

ravlin_rebalance_protocol_t ravlin_cgrp_rebalance_protocol(ravlin_cgrp_t *rkcg) {
  // The answer is NONE until the first subscription in this protocol, and until an assignor is set
  // in the classic one. ravlin_cgrp_revoke_all_rejoin treats NONE like eager.
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    if (!(rkcg->rkcg_consumer_flags & RAVLIN_CGRP_CONSUMER_F_SUBSCRIBED_ONCE)) return RAVLIN_REBALANCE_PROTOCOL_NONE;
    return rkcg->rkcg_consumer_cooperative ? RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE : RAVLIN_REBALANCE_PROTOCOL_EAGER;
  }
  if (!rkcg->rkcg_assignor) return RAVLIN_REBALANCE_PROTOCOL_NONE;
  return rkcg->rkcg_assignor->rkas_protocol;
}

bool ravlin_cgrp_rebalancing(ravlin_cgrp_t *rkcg) {
  // Joining counts as rebalancing only for a member that already has an id. The maximum poll check
  // relies on this: it clears the id before it asks for the revoke, so a group that is waiting to
  // join is not skipped on that account.
  bool has_member = rkcg->rkcg_member_id && rkcg->rkcg_member_id->len > 0;
  switch (rkcg->rkcg_join_state) {
    case RAVLIN_CGRP_JOIN_STATE_WAIT_JOIN:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA:
      if (has_member) return true;
      break;
    case RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE:
      return true;
    default:
      break;
  }
  // In the remaining cases a cooperative change may still be half done, with partitions to assign
  // after a revoke or a rejoin still owed.
  return rkcg->rkcg_assignment_pending_incr || rkcg->rkcg_rebalance_rejoin;
}

// For causes that may coincide with a rebalance already under way: the request is then dropped,
// not queued, and the lost flag is not set either. ravlin_cgrp_revoke_all_rejoin is the form
// without that test.
void ravlin_cgrp_revoke_all_rejoin_maybe(ravlin_cgrp_t *rkcg, bool lost, bool initiating, const char *reason) {
  if (ravlin_cgrp_rebalancing(rkcg)) {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE",
               "Group \"%.*s\": rebalance (%s) already in progress, "
               "skipping in state %s (join-state %s) with %d assigned partition(s)%s%s%s: %s",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg),
               ravlin_rebalance_protocol2str(ravlin_cgrp_rebalance_protocol(rkcg)), ravlin_cgrp_state_str(rkcg),
               ravlin_cgrp_join_state_str(rkcg), rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0,
               lost ? " (lost)" : "", rkcg->rkcg_assignment_pending_incr ? ", incremental assignment in progress" : "",
               rkcg->rkcg_rebalance_rejoin ? ", rejoin on rebalance" : "", reason);
    return;
  }
  ravlin_cgrp_revoke_all_rejoin(rkcg, lost, initiating, reason);
}

// An eager group, or one without a protocol yet, revokes everything and rejoins when the unassign
// is done, or at once when there is nothing to revoke. A cooperative group revokes everything
// incrementally and rejoins afterwards unless it is terminating. initiating only changes the log
// line.
void ravlin_cgrp_revoke_all_rejoin(ravlin_cgrp_t *rkcg, bool lost, bool initiating, const char *reason) {
  ravlin_rebalance_protocol_t proto = ravlin_cgrp_rebalance_protocol(rkcg);
  bool terminating = rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE;
  int cnt = rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE",
             "Group \"%.*s\" %s (%s) in state %s (join-state %s) with %d "
             "assigned partition(s)%s: %s",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg),
             initiating ? "initiating rebalance"
                        : "is "
                          "rebalancing",
             ravlin_rebalance_protocol2str(proto), ravlin_cgrp_state_str(rkcg), ravlin_cgrp_join_state_str(rkcg), cnt,
             lost ? " (lost)" : "", reason);
  // The group keeps its own copy of the reason, cut to 255 characters.
  std::snprintf(rkcg->rkcg_rebalance_reason, sizeof rkcg->rkcg_rebalance_reason, "%s", reason);
  if (proto != RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE) {
    // This must come before the revoke: ravlin_rebalance_op ends by clearing the group assignment,
    // and without one the lost flag is not set.
    if (lost) ravlin_cgrp_assignment_set_lost(rkcg, "%s: revoking assignment and rejoining", reason);
    // While the group waits for an assign or unassign call, the application already has an event
    // to answer, so it gets no second one and the group rejoins instead.
    if (rkcg->rkcg_group_assignment && rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL &&
        rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL) {
      // ravlin_rebalance_op frees the group assignment, so it is handed a copy rather than that
      // list.
      ravlin_topic_partition_list_t *all = ravlin_topic_partition_list_copy(rkcg->rkcg_group_assignment);
      ravlin_rebalance_op(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, all, reason);
      ravlin_topic_partition_list_destroy(all);
    } else {
      rejoin_now(rkcg, reason);
    }
    return;
  }
  // Ordinary cooperative changes go through ravlin_cgrp_handle_assignment_cooperative; revoking
  // everything is expected only when the assignment is lost or the consumer terminates or leaves.
  // The revoke is still carried out after the message. The three zeros it prints are the tested
  // condition, as each value is known to be false here.
  if (!lost && !terminating && !(rkcg->rkcg_flags & RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE))
    ravlin_log(rkcg->rkcg_rk, RAVLIN_LOG_ERR, "REBALANCE",
               "Group \"%s\": unexpected instruction to revoke current "
               "assignment and rebalance (terminating=%d, assignment_lost=%d, LEAVE_ON_UNASSIGN_DONE=%d)",
               ravlin_cgrp_gid(rkcg), 0, 0, 0);
  if (cnt > 0) {
    if (lost) ravlin_cgrp_assignment_set_lost(rkcg, "%s: revoking incremental assignment and rejoining", reason);
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE", "Group \"%.*s\": revoking all %d partition(s)%s%s",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), cnt, terminating ? " (terminating)" : "",
               lost ? " (assignment lost)" : "");
    ravlin_topic_partition_list_t *all = ravlin_topic_partition_list_copy(rkcg->rkcg_group_assignment);
    // The fourth argument asks for a rejoin after the revoke, which a terminating consumer must
    // not do.
    ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, all, !terminating, "cooperative revoke all");
    ravlin_topic_partition_list_destroy(all);
  } else if (terminating) {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE", "Group \"%.*s\": consumer is terminating, skipping rejoin",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg));
  } else {
    // With nothing to revoke, no assignment operation will finish and trigger the rejoin, so it is
    // requested directly.
    ravlin_cgrp_rejoin(rkcg, "Current assignment is empty");
  }
}

/* ------------------------------------------------------------------------ */
/* The application's assign calls, and what follows once they are done */

ravlin_error_t *ravlin_cgrp_assign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *assignment) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGN",
             "Group \"%s\": new assignment of %d partition(s) in join-state "
             "%s",
             ravlin_cgrp_gid(rkcg), assignment ? assignment->cnt : 0, ravlin_cgrp_join_state_str(rkcg));
  // The new assignment replaces the old one and may name the same partitions, so the removal is
  // served before anything is added.
  if (ravlin_assignment_clear(rkcg)) ravlin_assignment_serve(rkcg);
  // On an error the lost flag and the join state stay as they are, and a group that waited for the
  // assign call still does. For an assignment the library applies itself, direct_apply_failed then
  // sets the state.
  if (ravlin_error_t *error = ravlin_assignment_add(rkcg, assignment)) return error;
  ravlin_cgrp_assignment_clear_lost(rkcg, "assign() called");
  assign_call_done(rkcg, "assign called");
  return nullptr;
}

// Adds to the current assignment and leaves its other partitions alone. Only a successful add ends
// the wait for the assign call and clears the lost flag.
ravlin_error_t *ravlin_cgrp_incremental_assign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *partitions) {
  if (ravlin_error_t *error = ravlin_assignment_add(rkcg, partitions)) return error;
  assign_call_done(rkcg, "incremental assign called");
  ravlin_cgrp_assignment_clear_lost(rkcg, "incremental_assign() called");
  return nullptr;
}

ravlin_error_t *ravlin_cgrp_incremental_unassign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *partitions) {
  if (ravlin_error_t *error = ravlin_assignment_subtract(rkcg, partitions)) return error;
  // The group is not steady yet, because the removals have to finish first;
  // ravlin_cgrp_assignment_done then picks the next step. An unassign outside a rebalance leaves
  // the join state alone.
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL) {
    ravlin_assignment_resume(rkcg, "incremental unassign called");
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE);
  }
  ravlin_cgrp_assignment_clear_lost(rkcg, "incremental_unassign() called");
  return nullptr;
}

void ravlin_cgrp_unassign_done(ravlin_cgrp_t *rkcg) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "UNASSIGN", "Group \"%s\": unassign done in state %s (join-state %s)",
             ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg), ravlin_cgrp_join_state_str(rkcg));
  // A leave that is due goes out before the rejoin below; sent after it, the leave could end the
  // membership just asked for.
  ravlin_cgrp_leave_maybe(rkcg);
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE) rejoin_now(rkcg, "Unassignment done");
}

// Picks the classic group's next step when its assignment operations are through. States that wait
// for an application call or a join answer do nothing here, since that answer moves the group on.
void ravlin_cgrp_assignment_done(ravlin_cgrp_t *rkcg) {
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_assignment_done(rkcg);
    return;
  }
  bool next_sub = rkcg->rkcg_next_subscription || rkcg->rkcg_next_unsubscribe;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNDONE",
             "Group \"%s\": assignment operations done in join-state %s "
             "(rebalance rejoin=%s)",
             ravlin_cgrp_gid(rkcg), ravlin_cgrp_join_state_str(rkcg), rkcg->rkcg_rebalance_rejoin ? "true" : "false");
  switch (rkcg->rkcg_join_state) {
    case RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE:
      // The order of these tests matters. Termination comes first and leaves pending partitions
      // unassigned. A pending assign comes before a rejoin, because it completes the assignment
      // the member has just been given.
      if (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) {
        ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "UNASSIGN", "Group \"%s\" is terminating, initiating full unassign",
                   ravlin_cgrp_gid(rkcg));
        ravlin_assignment_clear(rkcg);
        ravlin_cgrp_assignment_clear_lost(rkcg, "unassign() called");
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
        ravlin_cgrp_try_terminate(rkcg);
      } else if (rkcg->rkcg_assignment_pending_incr) {
        ravlin_topic_partition_list_t *pending = rkcg->rkcg_assignment_pending_incr;
        // Detached before the call, so that the list has a single owner while it runs and
        // ravlin_cgrp_rebalancing no longer counts it as outstanding.
        rkcg->rkcg_assignment_pending_incr = nullptr;
        // The true asks for a rejoin: when this assign is done, the steady case below rejoins, and
        // the partitions revoked earlier can go to their new owners in that round.
        ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, pending, true,
                                 "cooperative assign after revoke");
        ravlin_topic_partition_list_destroy(pending);
      } else if (rkcg->rkcg_rebalance_rejoin) {
        // Cleared first, so that one request leads to one rejoin and ravlin_cgrp_rebalancing stops
        // reporting it.
        rkcg->rkcg_rebalance_rejoin = false;
        rejoin_now(rkcg, "Incremental unassignment done");
      } else if (next_sub) {
        rejoin_now(rkcg, "Applying next subscription");
      } else {
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
      }
      break;
    case RAVLIN_CGRP_JOIN_STATE_INIT:
      // In the initial state no join or application call is awaited, so only a termination can be
      // left to finish.
      ravlin_cgrp_try_terminate(rkcg);
      break;
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE:
      ravlin_cgrp_unassign_done(rkcg);
      break;
    case RAVLIN_CGRP_JOIN_STATE_STEADY:
      if (next_sub) {
        rejoin_now(rkcg, "Applying next subscription");
      } else if (rkcg->rkcg_rebalance_rejoin) {
        rkcg->rkcg_rebalance_rejoin = false;
        rejoin_now(rkcg, "rejoining group to redistribute previously owned partitions to other group members");
      } else {
        ravlin_cgrp_try_terminate(rkcg);
      }
      break;
    default:
      break;
  }
}

/* ------------------------------------------------------------------------ */
/* The lost flag */

void ravlin_cgrp_assignment_set_lost(ravlin_cgrp_t *rkcg, const char *fmt, ...) {
  // Without a group assignment there is nothing to lose, so callers need not check for one. After
  // an eager revoke this is already the case.
  if (!rkcg->rkcg_group_assignment) return;
  char reason[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "LOST", "Group \"%s\": current assignment of %d partition(s) lost: %s",
             ravlin_cgrp_gid(rkcg), rkcg->rkcg_group_assignment->cnt, reason);
  rkcg->rkcg_assignment_lost.store(1);
}

void ravlin_cgrp_assignment_clear_lost(ravlin_cgrp_t *rkcg, const char *reason) {
  // The assign and unassign calls clear the flag whether or not it was set; returning here spares
  // them a misleading log line.
  if (!rkcg->rkcg_assignment_lost.load()) return;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "LOST", "Group \"%s\": current assignment no longer considered lost: %s",
             ravlin_cgrp_gid(rkcg), reason);
  rkcg->rkcg_assignment_lost.store(0);
}

/* ------------------------------------------------------------------------ */
/* The maximum poll interval */

void ravlin_cgrp_max_poll_interval_check_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(arg);
  ravlin_t *rk = rkcg->rkcg_rk;
  int64_t last = rk->ts_last_poll.load();
  if (last == INT64_MAX) return; /* the application waits inside a poll */
  // The clock counts microseconds and the limit is in milliseconds. With a limit of 300000 and a
  // last poll 300250900 µs ago, 300250 - 300000 makes 250 ms too long. Exactly at the limit the
  // result is 0, which does not count as exceeded.
  int exceeded = static_cast<int>((ravlin_clock() - last) / 1000 - rk->conf.max_poll_interval_ms);
  if (exceeded <= 0) return;
  ravlin_log(rk, RAVLIN_LOG_WARNING, "MAXPOLL", "Application maximum poll interval (%dms) exceeded by %dms (adjust "
             "max.poll.interval.ms for long-running message processing): leaving group",
             rk->conf.max_poll_interval_ms, exceeded);
  ravlin_consumer_err(rkcg->rkcg_q, -1, RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED, 0, nullptr, nullptr, RAVLIN_OFFSET_INVALID,
                      "Application maximum poll interval (%dms) exceeded by %dms", rk->conf.max_poll_interval_ms,
                      exceeded);
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_MAX_POLL_EXCEEDED;
  // Arms ravlin_cgrp_poll_end, which takes the mark down again on the application's next poll.
  rkcg->rkcg_max_poll_wakeup.store(true);
  // Stopped so that one long pause is reported once. assign_call_done starts the timer again when
  // the member has rejoined and received an assignment.
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_max_poll_interval_tmr, true);
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_max_poll_exceeded(rkcg);
    return;
  }
  /* A static member keeps its place until its session ends; both forget the member id, and the
   * join that follows waits for the application's next poll. */
  if (rkcg->rkcg_group_instance_id->len < 0) ravlin_cgrp_leave(rkcg);
  ravlin_cgrp_set_member_id(rkcg, "");
  // The assignment counts as lost, since other members may take over the partitions once this one
  // is out of the group.
  ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "max.poll.interval.ms exceeded");
}

// Called as polls end, so the usual case costs one relaxed load. When the mark is set, the
// exchange lets just one of several concurrent polls go on, and the wake-up is sent once for each
// time the interval was exceeded.
void ravlin_cgrp_poll_end(ravlin_cgrp_t *rkcg) {
  if (!rkcg->rkcg_max_poll_wakeup.load(std::memory_order_relaxed) || !rkcg->rkcg_max_poll_wakeup.exchange(false))
    return;
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    // In this protocol a member joins through its heartbeats, so bringing the next one forward is
    // enough.
    ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "app polled after poll interval exceeded");
    return;
  }
  ravlin_t *rk = rkcg->rkcg_rk;
  // The group belongs to the main thread, so the polling thread does not rejoin itself but posts
  // an op there.
  ravlin_q_enq(rk->ops_q, ravlin_op_new_cb(rk, RAVLIN_OP_WAKEUP, polled_again_op_cb));
}

// Without a subscription there is no group membership to give up, so no interval is watched. The
// callback gets the group as its argument, so the timer must be stopped before the group is freed.
void ravlin_cgrp_max_poll_timer_start(ravlin_cgrp_t *rkcg) {
  if (!rkcg->rkcg_subscription) return;
  ravlin_timer_start(&rkcg->rkcg_rk->timers, &rkcg->rkcg_max_poll_interval_tmr, 500 * 1000,
                     ravlin_cgrp_max_poll_interval_check_tmr_cb, rkcg);
}

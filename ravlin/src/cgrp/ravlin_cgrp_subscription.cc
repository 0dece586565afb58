// ravlin_cgrp_subscription.cc: subscriptions (topic names and "^" regular
// expressions) applied on the main thread, the subscribed topics kept in
// step with metadata, and the application's calls that reach the group:
// subscribe, unsubscribe, subscription, assign and its incremental forms,
// assignment, commits, member id, consumer group metadata, rebalance
// protocol and assignment-lost. The calls post an op and wait for its answer.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cgrp/ravlin_cgrp_int.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {


}  // namespace

// Takes ownership of tinfos: the list is either stored in the group or destroyed here, so the
// caller must not touch it afterwards. The result is true only when the stored list was replaced,
// which callers use to decide whether a rejoin is needed. A null tinfos clears the list.
bool ravlin_cgrp_update_subscribed_topics(ravlin_cgrp_t *rkcg, kes_list_t *tinfos) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (!tinfos) {
    if (rkcg->rkcg_subscribed_topics->cnt > 0)
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SUBSCRIPTION", "Group \"%.*s\": clearing subscribed topics list (%d)",
                 ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), rkcg->rkcg_subscribed_topics->cnt);
    // Null is turned into an empty list, so that rkcg_subscribed_topics stays non-null: this
    // function and modify_subscription read its cnt without a test. The destructor is given here
    // because the list is later released with kes_list_destroy alone.
    tinfos = kes_list_new(0, reinterpret_cast<void (*)(void *)>(ravlin_topic_info_destroy));
  } else if (tinfos->cnt == 0) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SUBSCRIPTION", "Group \"%.*s\": no topics in metadata matched subscription",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg));
  }
  // The comparison below goes by position, and the stored list was sorted the same way when it
  // came in. Without the sort, metadata listing b, a against a stored a, b would look like a
  // change and cause a needless rejoin.
  kes_list_sort(tinfos, ravlin_topic_info_cmp);
  if (kes_list_cmp(rkcg->rkcg_subscribed_topics, tinfos, ravlin_topic_info_cmp) == 0) {
    kes_list_destroy(tinfos);
    return false;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_METADATA, "SUBSCRIPTION",
             "Group \"%.*s\": effective subscription list "
             "changed from %d to %d topic(s):",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), rkcg->rkcg_subscribed_topics->cnt, tinfos->cnt);
  for (int i = 0; i < tinfos->cnt; i++) {
    auto *ti = static_cast<ravlin_topic_info_t *>(tinfos->elems[i]);
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_METADATA, "SUBSCRIPTION", " Topic %s with %d partition(s)", ti->topic,
               ti->partition_cnt);
  }
  // The old list is released only now because the comparison and the log line above still read it.
  kes_list_destroy(rkcg->rkcg_subscribed_topics);
  rkcg->rkcg_subscribed_topics = tinfos;
  return true;
}

// Takes ownership of errored, which becomes the record that the next call compares against. An
// error reaches the application only when the topic is new to the record or its code has changed.
// A topic missing from errored drops out of the record, so it is reported again if it fails later.
void ravlin_propagate_consumer_topic_errors(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *errored) {
  for (int i = 0; i < errored->cnt; i++) {
    ravlin_topic_partition_t *e = &errored->elems[i];
    /* The broker's code, so that a topic the cache has not seen yet and one
     * the broker does not know are one error, reported once. */
    if (e->err == RAVLIN_RESP_ERR__UNKNOWN_TOPIC) e->err = RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
    // The lookup is in the list of the previous call. If that held topic a with some error and
    // errored now holds a with the same error plus b, only b is reported.
    const ravlin_topic_partition_t *prev = ravlin_topic_partition_list_find_topic_by_name(rkcg->rkcg_errored_topics,
                                                                                         e->topic);
    if (prev && prev->err == e->err) continue;
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_CONSUMER, "TOPICERR",
               "Group \"%.*s\": subscribed topic %s not available: %s", ravlin_cgrp_gid_len(rkcg),
               ravlin_cgrp_gid(rkcg), e->topic, ravlin_err2str(e->err));
    // The error concerns the whole topic, hence partition -1 and an invalid offset. It is queued
    // on rkcg_q for the application rather than returned.
    ravlin_consumer_err(rkcg->rkcg_q, -1, e->err, 0, e->topic, nullptr, RAVLIN_OFFSET_INVALID, "%s: %s: %s",
                        "Subscribed topic not available", e->topic, ravlin_err2str(e->err));
  }
  // The swap has to follow the loop, since prev points into the old list.
  ravlin_topic_partition_list_destroy(rkcg->rkcg_errored_topics);
  rkcg->rkcg_errored_topics = errored;
}

// Drops the subscription and starts giving up the partitions. The steps depend on their order: the
// wish to leave is recorded before the revocation starts, and whether there was an assignment is
// read before the revocation can clear it. With leave_group false the member stays in the group,
// as when an eager member swaps one subscription for another.
ravlin_resp_err_t ravlin_cgrp_unsubscribe(ravlin_cgrp_t *rkcg, bool leave_group) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // The member id may be null or empty, and both count as not joined. A member that has not joined
  // has no group to leave, so leave_group is then ignored for the flag below.
  bool joined = rkcg->rkcg_member_id && rkcg->rkcg_member_id->len > 0;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "UNSUBSCRIBE",
             "Group \"%.*s\": unsubscribe from current %ssubscription of size %d "
             "(leave group=%s, has joined=%s, %s, join-state %s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), rkcg->rkcg_subscription ? "" : "unset ",
             rkcg->rkcg_subscription ? rkcg->rkcg_subscription->cnt : 0, leave_group ? "true" : "false",
             joined ? "true" : "false", joined ? rkcg->rkcg_member_id->str : "n/a", ravlin_cgrp_join_state_str(rkcg));
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_max_poll_interval_tmr, true);
  if (rkcg->rkcg_subscription) {
    ravlin_topic_partition_list_destroy(rkcg->rkcg_subscription);
    rkcg->rkcg_subscription = nullptr;
  }
  ravlin_cgrp_update_subscribed_topics(rkcg, nullptr);
  ravlin_cgrp_group_leader_reset(rkcg, "unsubscribe");
  // Leaving is only noted here, because partitions may still have to be revoked and their offsets
  // committed under the current membership.
  if (leave_group && joined) rkcg->rkcg_flags |= RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE;
  /* A revocation handed to the application clears the group assignment at
   * once, but its commits follow the application's answer: only a member
   * that had nothing to revoke leaves now, the others once unassigned. */
  const bool had_assignment = rkcg->rkcg_group_assignment && rkcg->rkcg_group_assignment->cnt > 0;
  if (!rkcg->rkcg_assignment_lost.load()) ravlin_cgrp_revoke_all_rejoin(rkcg, false, true, "unsubscribe");
  // Both flags must go: ravlin_cgrp_subscribe only ever sets the wildcard flag, so after a change
  // from "^a" to "b" on the eager path it would otherwise remain set for a plain name.
  rkcg->rkcg_flags &= ~(RAVLIN_CGRP_F_SUBSCRIPTION | RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION);
  // The three tests differ. had_assignment tells whether there was anything to revoke before the
  // call above, the pointer test also holds back a group assignment that is empty but not null,
  // and the last waits for assignment work still under way.
  if (!had_assignment && !rkcg->rkcg_group_assignment && !ravlin_assignment_in_progress(rkcg))
    ravlin_cgrp_leave_maybe(rkcg);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

/* The cooperative change of a subscription: only the partitions of topics
 * that no longer match are revoked, then the group is joined again. */
ravlin_resp_err_t modify_subscription(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *rktparlist) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // The caller has checked that a subscription exists. Its size is saved for the log line, which
  // is written after the old list has been destroyed.
  const int old_cnt = rkcg->rkcg_subscription->cnt;
  // This path does not go through ravlin_cgrp_unsubscribe, so the flag is cleared and worked out
  // afresh. RAVLIN_CGRP_F_SUBSCRIPTION stays set, as the group remains subscribed throughout.
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION;
  if (ravlin_topic_partition_list_regex_cnt(rktparlist) > 0) rkcg->rkcg_flags |= RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION;

  // Collects the topics in use that no entry of the new list matches. With orders and audit in use
  // and a new list of "^ord", audit is removed. If the member holds orders [0], audit [0] and
  // audit [1], the revoke list then becomes the two audit partitions.
  std::vector<std::string> removing;
  for (int i = 0; i < rkcg->rkcg_subscribed_topics->cnt; i++) {
    const char *t = static_cast<ravlin_topic_info_t *>(rkcg->rkcg_subscribed_topics->elems[i])->topic;
    bool kept = false;
    for (int j = 0; j < rktparlist->cnt && !kept; j++) kept = ravlin_topic_match(rk, rktparlist->elems[j].topic, t);
    if (!kept) removing.emplace_back(t);
  }
  ravlin_topic_partition_list_t *revoking = nullptr;
  const int assigned_cnt = rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0;
  // revoking stays null unless there is something to give up. The size of the assignment is the
  // upper limit for it, reached when every assigned topic is dropped.
  if (!removing.empty() && assigned_cnt > 0) {
    revoking = ravlin_topic_partition_list_new(assigned_cnt);
    for (int i = 0; i < assigned_cnt; i++) {
      const ravlin_topic_partition_t *p = &rkcg->rkcg_group_assignment->elems[i];
      if (std::find(removing.begin(), removing.end(), p->topic) != removing.end())
        ravlin_topic_partition_list_add(revoking, p->topic, p->partition);
    }
    // A dropped topic may have had no partition on this member. The empty list is turned into null
    // so that one test of revoking covers every case further down.
    if (revoking->cnt == 0) {
      ravlin_topic_partition_list_destroy(revoking);
      revoking = nullptr;
    }
  }

  // The new list must be in place before the refresh and the match below, which are given only the
  // group and take the subscription from there. From here on the group owns rktparlist, and this
  // function only reads its count.
  ravlin_topic_partition_list_destroy(rkcg->rkcg_subscription);
  rkcg->rkcg_subscription = rktparlist;
  ravlin_metadata_cache_hint_rktparlist(rk, rktparlist, nullptr, 0);

  int age = -1;
  // A result of 1 means the answer has to wait for metadata. Any other result goes on at once with
  // what is known now.
  if (ravlin_cgrp_metadata_refresh(rkcg, &age, "modify subscription") == 1) {
    /* What to revoke is decided again by the metadata check once the
     * metadata is in; it rejoins from "wait-metadata". */
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "MODSUB",
               "Group \"%.*s\": postponing join until "
               "up-to-date metadata is available",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg));
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA);
    if (revoking) ravlin_topic_partition_list_destroy(revoking);
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SUBSCRIBE",
             "Group \"%.*s\": modifying subscription of "
             "size %d to new subscription of size %d, removing %d topic(s), revoking %d partition(s) (join-state %s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), old_cnt, rktparlist->cnt,
             static_cast<int>(removing.size()), revoking ? revoking->cnt : 0, ravlin_cgrp_join_state_str(rkcg));
  // The match runs even when partitions are to be revoked, so that the subscribed topics are
  // current before the rebalance. Its result matters only without a revocation, since a revocation
  // leads to a rejoin anyway.
  bool changed = ravlin_cgrp_match_subscription(rkcg);
  if (!revoking) {
    // When the new list selects the same topics as before, as "^a$" does in place of "a", no
    // rejoin is needed and the member keeps its partitions undisturbed.
    if (changed) ravlin_cgrp_rejoin(rkcg, "Subscription modified");
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "REBALANCE", "Group \"%.*s\" revoking %d of %d partition(s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), revoking->cnt, assigned_cnt);
  ravlin_rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, revoking, true, "subscribe");
  ravlin_topic_partition_list_destroy(revoking);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

}  // namespace

// Applies a subscribe op; a null rktparlist means unsubscribe. The function owns the list on every
// path: it is stored, kept for later, passed on or destroyed, so a new early return must do one of
// these as well.
ravlin_resp_err_t ravlin_cgrp_subscribe(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *rktparlist) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) return ravlin_cgrp_consumer_subscribe(rkcg, rktparlist);
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SUBSCRIBE",
             "Group \"%.*s\": subscribe to new %ssubscription "
             "of %d topics (join-state %s)",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), rktparlist ? "" : "unset ",
             rktparlist ? rktparlist->cnt : 0, ravlin_cgrp_join_state_str(rkcg));
  // Only a new subscription is refused. A null list passes, so a closing consumer can still
  // unsubscribe.
  if (rktparlist && (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) {
    /* A closing consumer takes no new subscription. */
    ravlin_topic_partition_list_destroy(rktparlist);
    return RAVLIN_RESP_ERR__DESTROY;
  }
  if (rk->conf.enabled_assignor_cnt == 0) {
    if (rktparlist) ravlin_topic_partition_list_destroy(rktparlist);
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  // After a fatal error even an unsubscribe returns __FATAL, but the existing subscription is
  // dropped and the group left all the same.
  if (rk->fatal.err.load()) {
    if (rkcg->rkcg_subscription) ravlin_cgrp_unsubscribe(rkcg, true);
    if (rktparlist) ravlin_topic_partition_list_destroy(rktparlist);
    return RAVLIN_RESP_ERR__FATAL;
  }
  // The latest call wins: a request still waiting from an earlier call is discarded along with the
  // unsubscribe mark. If subscribe and then unsubscribe arrive during one rebalance, only the
  // unsubscribe remains.
  if (rkcg->rkcg_next_subscription) {
    ravlin_topic_partition_list_destroy(rkcg->rkcg_next_subscription);
    rkcg->rkcg_next_subscription = nullptr;
  }
  rkcg->rkcg_next_unsubscribe = false;
  /* A subscription change waits for a rebalance in progress to finish; an
   * empty member id in wait-join or wait-metadata counts as one too. */
  bool rebalancing = ravlin_cgrp_rebalancing(rkcg) ||
                     rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_JOIN ||
                     rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA;
  if (rebalancing) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "SUBSCRIBE",
               "Group \"%.*s\": postponing subscribe until "
               "previous rebalance completes (join-state %s)",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_join_state_str(rkcg));
    // At most one of the two fields is set, as both were cleared above. The caller gets no error
    // although nothing has been applied yet.
    if (rktparlist)
      rkcg->rkcg_next_subscription = rktparlist;
    else
      rkcg->rkcg_next_unsubscribe = true;
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  // A cooperative member changes its subscription in place and keeps the partitions that still
  // match. An eager one first gives up everything and then takes the new list through the common
  // path below, as does a cooperative member with no subscription yet.
  if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE) {
    if (!rktparlist) {
      if (rkcg->rkcg_subscription) ravlin_cgrp_unsubscribe(rkcg, true);
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    if (rkcg->rkcg_subscription) return modify_subscription(rkcg, rktparlist);
  } else if (rkcg->rkcg_subscription) {
    // The group is left only when no new list follows. With one, the membership is kept for the
    // next join.
    ravlin_cgrp_unsubscribe(rkcg, !rktparlist);
  }
  if (!rktparlist) return RAVLIN_RESP_ERR_NO_ERROR;
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_SUBSCRIPTION;
  if (ravlin_topic_partition_list_regex_cnt(rktparlist) > 0) rkcg->rkcg_flags |= RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION;
  rkcg->rkcg_subscription = rktparlist;
  ravlin_metadata_cache_hint_rktparlist(rk, rktparlist, nullptr, 0);
  rkcg->rkcg_join_last = 0;
  // The subscription and flags are set before this call because the join state machine is given
  // only the group and works from its fields.
  ravlin_cgrp_join_state_serve(rkcg);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Application calls */

namespace {

// Blocks without a time limit until the op is answered, so it must not run on the thread that
// serves rkcg_ops, which would wait for itself. Callers check rk->cgrp first.
ravlin_op_t *group_req(ravlin_t *rk, ravlin_op_t *rko) { return ravlin_op_req(rk->cgrp->rkcg_ops, rko, -1); }

// Common path of the full and incremental assigns, told apart by method alone. It returns null on
// success, otherwise an error object that the caller must destroy. Null partitions leave the
// payload without a list, which for the plain assign method means unassign.
ravlin_error_t *assign0(ravlin_t *rk, ravlin_assign_method_t method, const ravlin_topic_partition_list_t *partitions) {
  if (!rk->cgrp) return ravlin_error_new(RAVLIN_RESP_ERR__UNKNOWN_GROUP, "Requires a consumer with group.id configured");
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_ASSIGN);
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  p->method = method;
  if (partitions) p->partitions = ravlin_topic_partition_list_copy(partitions);
  return ravlin_op_error_destroy(group_req(rk, rko));
}

/* The reply's list, handed to the caller (empty when none). */
ravlin_resp_err_t take_list(ravlin_op_t *reply, ravlin_topic_partition_list_t **out) {
  if (!reply) return RAVLIN_RESP_ERR__TIMED_OUT;
  auto *p = reply->payload<ravlin_op_cgrp_s>();
  ravlin_resp_err_t err = reply->err;
  // *out is written only on success, so on an error the caller's pointer keeps its old value.
  if (!err) {
    *out = p->partitions ? p->partitions : ravlin_topic_partition_list_new(0);
    // The op gives up the list here; otherwise destroying the reply would free what the caller has
    // just been handed.
    p->partitions = nullptr;
  }
  ravlin_op_destroy(reply);
  return err;
}

}  // namespace

// Checks the list on the calling thread, so that bad input is refused before anything reaches the
// group. An empty list is an error and not an unsubscribe, which has its own call. The caller
// keeps its list.
extern "C" ravlin_resp_err_t ravlin_subscribe(ravlin_t *rk, const ravlin_topic_partition_list_t *topics) {
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  if (!topics || topics->cnt == 0) return RAVLIN_RESP_ERR__INVALID_ARG;
  for (int i = 0; i < topics->cnt; i++) {
    const char *t = topics->elems[i].topic;
    if (!t || !*t) return RAVLIN_RESP_ERR__INVALID_ARG;
    if (*t == '^') {
      char errstr[256];
      // The pattern is compiled only to see whether it is valid and is thrown away at once. The
      // error text is dropped too, so the caller learns only the code.
      kes_regex_t *re = kes_regex_comp(t, errstr, sizeof errstr);
      if (!re) return RAVLIN_RESP_ERR__INVALID_ARG;
      kes_regex_destroy(re);
    }
  }
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(topics);
  // No op owns the copy yet, so it has to be freed here when the test fails.
  if (ravlin_topic_partition_list_has_duplicates(copy, true)) {
    ravlin_topic_partition_list_destroy(copy);
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  // Subscribing counts as a poll, so time the application spent before this call is not held
  // against it.
  rk->ts_last_poll.store(ravlin_clock());
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_SUBSCRIBE);
  rko->payload<ravlin_op_cgrp_s>()->partitions = copy;
  return ravlin_op_err_destroy(group_req(rk, rko));
}

extern "C" ravlin_resp_err_t ravlin_unsubscribe(ravlin_t *rk) {
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  // The op carries no list, which ravlin_cgrp_subscribe takes as a request to unsubscribe.
  return ravlin_op_err_destroy(group_req(rk, ravlin_op_new(RAVLIN_OP_SUBSCRIBE)));
}

extern "C" ravlin_resp_err_t ravlin_subscription(ravlin_t *rk, ravlin_topic_partition_list_t **topics) {
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  // The caller owns the list it gets and must destroy it. Without a subscription it is an empty
  // list and not null.
  return take_list(group_req(rk, ravlin_op_new(RAVLIN_OP_GET_SUBSCRIPTION)), topics);
}

extern "C" ravlin_resp_err_t ravlin_assignment(ravlin_t *rk, ravlin_topic_partition_list_t **partitions) {
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  return take_list(group_req(rk, ravlin_op_new(RAVLIN_OP_GET_ASSIGNMENT)), partitions);
}

// Null partitions mean unassign. The error object is reduced to its code, so its message is lost;
// the incremental forms return the object itself.
ravlin_resp_err_t ravlin_assign(ravlin_t *rk, const ravlin_topic_partition_list_t *partitions) {
  ravlin_error_t *error = assign0(rk, RAVLIN_ASSIGN_METHOD_ASSIGN, partitions);
  if (!error) return RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_resp_err_t err = ravlin_error_code(error);
  ravlin_error_destroy(error);
  return err;
}

extern "C" ravlin_error_t *ravlin_incremental_assign(ravlin_t *rk, const ravlin_topic_partition_list_t *partitions) {
  // Null is refused because an incremental change needs to name its partitions; only ravlin_assign
  // gives null a meaning.
  if (!partitions) return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "partitions must not be NULL");
  return assign0(rk, RAVLIN_ASSIGN_METHOD_INCR_ASSIGN, partitions);
}

extern "C" ravlin_error_t *ravlin_incremental_unassign(ravlin_t *rk,
                                                       const ravlin_topic_partition_list_t *partitions) {
  if (!partitions) return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "partitions must not be NULL");
  return assign0(rk, RAVLIN_ASSIGN_METHOD_INCR_UNASSIGN, partitions);
}

/* Pauses and resumes as the application: the library's own pauses around a
 * rebalance use the other bit, so neither lifts the other's. */
extern "C" ravlin_resp_err_t ravlin_pause_partitions(ravlin_t *rk, ravlin_topic_partition_list_t *partitions) {
  return ravlin_toppars_pause_resume(rk, true, false, RAVLIN_TOPPAR_F_APP_PAUSE, partitions);
}

extern "C" ravlin_resp_err_t ravlin_resume_partitions(ravlin_t *rk, ravlin_topic_partition_list_t *partitions) {
  return ravlin_toppars_pause_resume(rk, false, false, RAVLIN_TOPPAR_F_APP_PAUSE, partitions);
}

extern "C" int ravlin_assignment_lost(ravlin_t *rk) {
  // Reads the atomic flag directly instead of posting an op, so the call does not block. The
  // answer is a snapshot and may be out of date by the time it is used.
  return rk->cgrp ? rk->cgrp->rkcg_assignment_lost.load() != 0 : 0;
}

extern "C" const char *ravlin_rebalance_protocol(ravlin_t *rk) {
  if (!rk->cgrp) return nullptr;
  ravlin_op_t *reply = group_req(rk, ravlin_op_new(RAVLIN_OP_GET_REBALANCE_PROTOCOL));
  if (!reply) return nullptr;
  // Unlike the member id below, this string is not detached from the op before the op is
  // destroyed. Whoever answers the op must therefore supply a string that outlives it, such as a
  // literal.
  const char *s = reply->payload<ravlin_op_cgrp_s>()->str;
  ravlin_op_destroy(reply);
  return s;
}

extern "C" char *ravlin_memberid(const ravlin_t *rk) {
  if (!rk->cgrp) return nullptr;
  ravlin_op_t *reply = ravlin_op_req(rk->cgrp->rkcg_ops, ravlin_op_new(RAVLIN_OP_NAME), -1);
  if (!reply) return nullptr;
  char *s = reply->payload<ravlin_op_name_s>()->str;
  // Detached so that destroying the op does not free it: the string now belongs to the caller.
  reply->payload<ravlin_op_name_s>()->str = nullptr;
  ravlin_op_destroy(reply);
  return s;
}

extern "C" ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata(ravlin_t *rk) {
  if (!rk->cgrp) return nullptr;
  ravlin_op_t *reply = group_req(rk, ravlin_op_new(RAVLIN_OP_CG_METADATA));
  if (!reply) return nullptr;
  ravlin_consumer_group_metadata_t *m = reply->payload<ravlin_op_cgrp_s>()->cgmd;
  // Ownership moves to the caller in the same way as for the member id.
  reply->payload<ravlin_op_cgrp_s>()->cgmd = nullptr;
  ravlin_op_destroy(reply);
  return m;
}

/* ------------------------------------------------------------------------ */
/* Commits */

extern "C" ravlin_resp_err_t ravlin_commit_queue(
    ravlin_t *rk, const ravlin_topic_partition_list_t *offsets, ravlin_queue_t *rkqu,
    void (*cb)(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *offsets, void *opaque),
    void *opaque) {
  // The queue decides the mode. With rkqu the call returns once the op is posted, and no error
  // then means only that; the outcome arrives on that queue. Without it the call waits for the
  // outcome, runs cb on the calling thread and returns the commit's own error.
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  ravlin_q_t *rkq = rkqu ? ravlin_queue_q(rkqu) : nullptr;
  bool sync = !rkq;
  // A private queue ensures that the reply popped below belongs to this commit and that no other
  // thread can take it.
  ravlin_q_t *own = sync ? ravlin_q_new(rk) : nullptr;
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_OFFSET_COMMIT);
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  p->reason = kes_strdup("manual");
  p->commit_cb = cb;
  p->opaque = opaque;
  if (offsets) p->partitions = ravlin_topic_partition_list_copy(offsets);
  // The op holds its own reference to the reply queue, so the queue outlives the commit even if
  // its owner lets go first. The reference held by own is given back separately at the end.
  rko->replyq = ravlin_replyq_t{ravlin_q_keep(sync ? own : rkq), 0};
  ravlin_q_enq(rk->cgrp->rkcg_ops, rko);
  if (!sync) return RAVLIN_RESP_ERR_NO_ERROR;
  /* A synchronous commit always gets its reply; it runs the callback here. */
  ravlin_op_t *reply = ravlin_q_pop(own, -1, 0);
  ravlin_resp_err_t err = reply ? reply->err : RAVLIN_RESP_ERR__DESTROY;
  if (reply) {
    auto *rp = reply->payload<ravlin_op_cgrp_s>();
    // The callback has to run before the reply is destroyed, as the offsets it is shown belong to
    // the op.
    if (rp->commit_cb) rp->commit_cb(rk, err, rp->partitions, rp->opaque);
    ravlin_op_destroy(reply);
  }
  // Safe to drop only after the reply has been taken, since the wait above uses this queue.
  ravlin_q_destroy_owner(own);
  return err;
}

extern "C" ravlin_resp_err_t ravlin_commit(ravlin_t *rk, const ravlin_topic_partition_list_t *offsets, int async) {
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  // The synchronous form is the queue commit with no queue and no callback, so the result comes
  // back only as the return value.
  if (!async) return ravlin_commit_queue(rk, offsets, nullptr, nullptr, nullptr);
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_OFFSET_COMMIT);
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  p->reason = kes_strdup("manual");
  if (offsets) p->partitions = ravlin_topic_partition_list_copy(offsets);
  // No reply queue or callback is set on this op, so the return value says only that the commit
  // was posted, not that it succeeded.
  ravlin_q_enq(rk->cgrp->rkcg_ops, rko);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* Serves an OffsetCommit result op on the queue the application polls. */
void ravlin_cgrp_offset_commit_reply_serve(ravlin_t *rk, ravlin_op_t *rko) {
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  // The list stays with the op and is only lent to the callback. A commit made without a callback
  // needs nothing here.
  if (p->commit_cb) p->commit_cb(rk, rko->err, p->partitions, p->opaque);
}

/* Serves a rebalance event: the rebalance callback, or, for an application
 * that enabled the event but polls for messages and has no callback, the
 * answer the rebalance protocol asks for, as the library would give it.
 * Answering with an unassign instead would leave an eager member holding its
 * partitions in the group and consuming none, and a cooperative one (whose
 * unassign is refused) waiting for an answer forever. */
void ravlin_cgrp_rebalance_serve(ravlin_t *rk, ravlin_op_t *rko) {
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  using rebalance_cb_t = void(ravlin_t *, ravlin_resp_err_t, ravlin_topic_partition_list_t *, void *);
  if (rk->conf.rebalance_cb) {
    // With a callback set, the answer is left entirely to the application: this function returns
    // without assigning or unassigning anything itself.
    reinterpret_cast<rebalance_cb_t *>(rk->conf.rebalance_cb)(rk, rko->err, p->partitions, rk->conf.opaque);
    return;
  }
  // Asked of the group at this moment, through an op that blocks until it is answered. A null
  // answer is treated as eager.
  const char *proto = ravlin_rebalance_protocol(rk);
  bool coop = proto && std::strcmp(proto, "COOPERATIVE") == 0;
  // Any code other than __ASSIGN_PARTITIONS is handled as a revocation. On a revoke, an eager
  // member then calls ravlin_assign with null and drops everything, while a cooperative one gives
  // up only the partitions listed in the event.
  bool assign = rko->err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  if (coop) {
    ravlin_error_t *error =
        assign ? ravlin_incremental_assign(rk, p->partitions) : ravlin_incremental_unassign(rk, p->partitions);
    if (error) {
      ravlin_log(rk, RAVLIN_LOG_ERR, "REBALANCE", "%s", ravlin_error_string(error));
      ravlin_error_destroy(error);
    }
  } else if (ravlin_resp_err_t err = ravlin_assign(rk, assign ? p->partitions : nullptr)) {
    // Reached only when the assign failed. There is no caller to return the error to, so it is
    // logged.
    ravlin_log(rk, RAVLIN_LOG_ERR, "REBALANCE", "%s", ravlin_err2str(err));
  }
}

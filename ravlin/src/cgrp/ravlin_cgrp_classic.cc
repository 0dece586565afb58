// ravlin_cgrp_classic.cc: the member side of the classic group protocol
// (JoinGroup, the leader's assignor run, SyncGroup, Heartbeat, LeaveGroup,
// rejoin) and the rebalance steps that turn a group assignment into the
// consumer's current assignment: eager (revoke all, then assign) and
// cooperative (revoke only what moves, then assign what was added), either
// handed to the application as rebalance events or applied directly.
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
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
#include "proto/ravlin_group_request.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

const char *gid(const ravlin_cgrp_t *rkcg) { return rkcg->rkcg_group_id->str; }
int gid_len(const ravlin_cgrp_t *rkcg) { return rkcg->rkcg_group_id->len; }
const char *js(const ravlin_cgrp_t *rkcg) { return ravlin_cgrp_join_state_names[rkcg->rkcg_join_state]; }
const char *st(const ravlin_cgrp_t *rkcg) { return ravlin_cgrp_state_names[rkcg->rkcg_state]; }

void set_wait_resp(ravlin_cgrp_t *rkcg, int16_t key) {
  RAVLIN_ASSERT(rkcg->rkcg_rk, rkcg->rkcg_wait_resp == -1);
  rkcg->rkcg_wait_resp = key;
}
void clear_wait_resp(ravlin_cgrp_t *rkcg, int16_t key) {
  RAVLIN_ASSERT(rkcg->rkcg_rk, rkcg->rkcg_wait_resp == key);
  rkcg->rkcg_wait_resp = -1;
}

bool rebalance_events_enabled(const ravlin_cgrp_t *rkcg) {
  return rkcg->rkcg_rk->conf.enabled_events & RAVLIN_EVENT_REBALANCE;
}

bool destroyed_without_close(const ravlin_cgrp_t *rkcg) {
  return rkcg->rkcg_rk->terminate.load() & RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE;
}

ravlin_topic_partition_list_t *sorted_copy(const ravlin_topic_partition_list_t *l) {
  ravlin_topic_partition_list_t *c = ravlin_topic_partition_list_copy(l);
  ravlin_topic_partition_list_sort_by_topic(c);
  return c;
}

/* a minus b (by topic and partition). */
ravlin_topic_partition_list_t *subtract(const ravlin_topic_partition_list_t *a, const ravlin_topic_partition_list_t *b) {
  ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_new(a ? a->cnt : 0);
  for (int i = 0; a && i < a->cnt; i++)
    if (!b || !ravlin_topic_partition_list_find(b, a->elems[i].topic, a->elems[i].partition))
      ravlin_topic_partition_list_add(out, a->elems[i].topic, a->elems[i].partition);
  return out;
}

void count_rebalance(ravlin_cgrp_t *rkcg) {
  std::unique_lock lk(rkcg->rkcg_rk->lock);
  rkcg->rkcg_rebalance_cnt++;
  rkcg->rkcg_ts_rebalance = ravlin_clock();
}

/* Posts the rebalance event; false when the application queue is disabled. */
bool post_rebalance_event(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *partitions) {
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_REBALANCE);
  rko->err = err;
  rko->payload<ravlin_op_cgrp_s>()->partitions = ravlin_topic_partition_list_copy(partitions);
  return ravlin_q_enq(rkcg->rkcg_q, rko) == 1;
}

void group_assignment_modify(ravlin_cgrp_t *rkcg, bool add, const ravlin_topic_partition_list_t *partitions) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNMENT", "Group \"%s\": %d partition(s) being %s group assignment "
             "of %d partition(s)", gid(rkcg), partitions->cnt, add ? "added to" : "removed from",
             rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0);
  if (add) {
    if (!rkcg->rkcg_group_assignment || rkcg->rkcg_group_assignment->cnt == 0) {
      ravlin_cgrp_group_assignment_set(rkcg, partitions);
      return;
    }
    for (int i = 0; i < partitions->cnt; i++) {
      RAVLIN_ASSERT(rkcg->rkcg_rk, !ravlin_topic_partition_list_find(rkcg->rkcg_group_assignment,
                                                                     partitions->elems[i].topic,
                                                                     partitions->elems[i].partition));
      ravlin_topic_partition_list_add(rkcg->rkcg_group_assignment, partitions->elems[i].topic,
                                      partitions->elems[i].partition);
    }
    ravlin_topic_partition_list_sort_by_topic(rkcg->rkcg_group_assignment);
  } else {
    if (!rkcg->rkcg_group_assignment) return;
    ravlin_topic_partition_list_t *rest = subtract(rkcg->rkcg_group_assignment, partitions);
    ravlin_cgrp_group_assignment_set(rkcg, rest->cnt ? rest : nullptr);
    ravlin_topic_partition_list_destroy(rest);
  }
}

/* Eager rebalance operation. */
void rebalance_op(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *assignment,
                  const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  count_rebalance(rkcg);
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(assignment);
  if (destroyed_without_close(rkcg) || rk->fatal.err.load()) {
    ravlin_cgrp_unassign_step(rkcg);
    ravlin_assignment_serve(rkcg);
    ravlin_cgrp_group_assignment_set(rkcg, assign ? copy : nullptr);
    ravlin_topic_partition_list_destroy(copy);
    return;
  }
  ravlin_cgrp_set_join_state(rkcg, assign ? RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL
                                          : RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL);
  if (rebalance_events_enabled(rkcg)) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGN", "Group \"%s\": delegating %s of %d partition(s) to application on "
               "queue %s: %s", gid(rkcg), assign ? "assign" : "revoke", copy->cnt, "rvl:cgrp", reason);
    ravlin_assignment_pause(rkcg, "rebalance");
    if (post_rebalance_event(rkcg, err, copy)) {
      ravlin_cgrp_group_assignment_set(rkcg, assign ? copy : nullptr);
      ravlin_topic_partition_list_destroy(copy);
      return;
    }
    ravlin_log(rk, RAVLIN_LOG_ERR, "ASSIGN", "Group \"%s\": ops queue is disabled, not delegating partition %s to "
               "application", gid(rkcg), assign ? "assign" : "revoke");
  }
  if (assign) {
    ravlin_error_t *error = ravlin_cgrp_assign(rkcg, copy);
    if (error) {
      ravlin_log(rk, RAVLIN_LOG_ERR, "REBALANCE", "Group \"%s\": internal %s of %d partition(s) failed: %s: "
                 "unassigning all partitions and rejoining", gid(rkcg), "assign", copy->cnt,
                 ravlin_error_string(error));
      ravlin_error_destroy(error);
      ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
      ravlin_assignment_clear(rkcg);
    }
    ravlin_assignment_serve(rkcg);
  } else {
    ravlin_cgrp_unassign_step(rkcg);
    ravlin_assignment_serve(rkcg);
  }
  ravlin_cgrp_group_assignment_set(rkcg, assign ? copy : nullptr);
  ravlin_topic_partition_list_destroy(copy);
}

/* Incremental rebalance operation. */
void rebalance_op_incr(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *partitions,
                       bool rejoin, const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  bool assign = err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS;
  rkcg->rkcg_rebalance_rejoin = rejoin;
  count_rebalance(rkcg);
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(partitions);
  if (destroyed_without_close(rkcg) || rk->fatal.err.load()) {
    ravlin_assignment_clear(rkcg);
    if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL) {
      ravlin_assignment_resume(rkcg, "unassign called");
      ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE);
    }
    ravlin_cgrp_assignment_clear_lost(rkcg, "unassign() called");
    ravlin_assignment_serve(rkcg);
    group_assignment_modify(rkcg, assign, copy);
    ravlin_topic_partition_list_destroy(copy);
    return;
  }
  ravlin_cgrp_set_join_state(rkcg, assign ? RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL
                                          : RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL);
  bool posted = false;
  if (rebalance_events_enabled(rkcg)) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGN", "Group \"%s\": delegating incremental %s of %d partition(s) to "
               "application on queue %s: %s", gid(rkcg), assign ? "assign" : "revoke", copy->cnt, "rvl:cgrp", reason);
    ravlin_assignment_pause(rkcg, "incremental rebalance");
    posted = post_rebalance_event(rkcg, err, copy);
    if (!posted)
      ravlin_log(rk, RAVLIN_LOG_ERR, "ASSIGN", "Group \"%s\": ops queue is disabled, not delegating partition %s to "
                 "application", gid(rkcg), assign ? "assign" : "revoke");
  }
  if (!posted) {
    ravlin_error_t *error =
        assign ? ravlin_cgrp_incremental_assign(rkcg, copy) : ravlin_cgrp_incremental_unassign(rkcg, copy);
    if (error) {
      ravlin_log(rk, RAVLIN_LOG_ERR, "REBALANCE", "Group \"%s\": internal incremental %s of %d partition(s) failed: "
                 "%s: unassigning all partitions and rejoining", gid(rkcg), assign ? "assign" : "unassign", copy->cnt,
                 ravlin_error_string(error));
      ravlin_error_destroy(error);
      ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
      ravlin_assignment_clear(rkcg);
    }
    ravlin_assignment_serve(rkcg);
  }
  group_assignment_modify(rkcg, assign, copy);
  ravlin_topic_partition_list_destroy(copy);
}

void handle_assignment_cooperative(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *assignment) {
  ravlin_topic_partition_list_t *added = subtract(assignment, rkcg->rkcg_group_assignment);
  ravlin_topic_partition_list_t *revoked = subtract(rkcg->rkcg_group_assignment, assignment);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "COOPASSIGN", "Group \"%s\": incremental assignment: %d newly added, %d "
             "revoked partitions based on assignment of %d partitions", gid(rkcg), added->cnt, revoked->cnt,
             assignment->cnt);
  if (revoked->cnt > 0) {
    if (rkcg->rkcg_assignment_pending_incr) ravlin_topic_partition_list_destroy(rkcg->rkcg_assignment_pending_incr);
    rkcg->rkcg_assignment_pending_incr = added;
    rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, revoked, false, "sync group revoke");
  } else {
    rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, added, false, "sync group assign");
    ravlin_topic_partition_list_destroy(added);
  }
  ravlin_topic_partition_list_destroy(revoked);
}

/* ------------------------------------------------------------------------ */
/* Leader */

void leader_cooperative_adjust(ravlin_cgrp_t *rkcg, ravlin_group_member_t *members, int cnt) {
  /* A partition that moves from its owner to another member is given to
   * nobody this round: the owner revokes it and the next rebalance hands it
   * over. Owned partitions the assignor did not assign stay with their owner. */
  struct Owner {
    std::string topic;
    int32_t partition;
    int member;
  };
  std::vector<Owner> owned;
  for (int m = 0; m < cnt; m++)
    for (int i = 0; members[m].rkgm_owned && i < members[m].rkgm_owned->cnt; i++)
      owned.push_back({members[m].rkgm_owned->elems[i].topic, members[m].rkgm_owned->elems[i].partition, m});
  auto owner_of = [&](const char *t, int32_t p) {
    for (const auto &o : owned)
      if (o.partition == p && o.topic == t) return o.member;
    return -1;
  };
  int assigned_cnt = 0;
  std::vector<ravlin_topic_partition_list_t *> fresh(static_cast<size_t>(cnt));
  std::vector<bool> assigned_somewhere(owned.size(), false);
  for (int m = 0; m < cnt; m++) assigned_cnt += members[m].rkgm_assignment->cnt;
  for (int m = 0; m < cnt; m++) fresh[static_cast<size_t>(m)] = ravlin_topic_partition_list_new(assigned_cnt / cnt + 4);
  int maybe_revoking = 0, ready = 0, unknown_owned = 0;
  for (int m = 0; m < cnt; m++) {
    const ravlin_topic_partition_list_t *a = members[m].rkgm_assignment;
    for (int i = 0; i < a->cnt; i++) {
      int owner = owner_of(a->elems[i].topic, a->elems[i].partition);
      for (size_t k = 0; k < owned.size(); k++)
        if (owned[k].partition == a->elems[i].partition && owned[k].topic == a->elems[i].topic)
          assigned_somewhere[k] = true;
      if (owner == -1) {
        ready++;
        ravlin_topic_partition_list_add(fresh[static_cast<size_t>(m)], a->elems[i].topic, a->elems[i].partition);
      } else {
        maybe_revoking++;
        if (ravlin_group_member_cmp(&members[owner], &members[m]) == 0)
          ravlin_topic_partition_list_add(fresh[static_cast<size_t>(m)], a->elems[i].topic, a->elems[i].partition);
      }
    }
  }
  for (size_t k = 0; k < owned.size(); k++)
    if (!assigned_somewhere[k]) {
      unknown_owned++;
      ravlin_topic_partition_list_add(fresh[static_cast<size_t>(owned[k].member)], owned[k].topic.c_str(),
                                      owned[k].partition);
    }
  int total = 0;
  for (int m = 0; m < cnt; m++) {
    ravlin_topic_partition_list_destroy(members[m].rkgm_assignment);
    members[m].rkgm_assignment = fresh[static_cast<size_t>(m)];
    total += members[m].rkgm_assignment->cnt;
  }
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRP", "Group \"%s\": COOPERATIVE protocol collection sizes: maybe "
             "revoking: %d, ready to migrate: %d, unknown but owned: %d", gid(rkcg), maybe_revoking, ready,
             unknown_owned);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRP", "Group \"%s\": %d partitions assigned to consumers", gid(rkcg),
             total);
}

void handle_SyncGroup(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                      ravlin_buf_t *request, void *opaque);

void assignor_run(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_metadata_t *md) {
  ravlin_t *rk = rkcg->rkcg_rk;
  char errstr[512] = {0};
  const ravlin_assignor_t *rkas = rkcg->rkcg_assignor;
  if (!err && !md) err = RAVLIN_RESP_ERR__TRANSPORT;
  if (err)
    std::snprintf(errstr, sizeof errstr, "Failed to get cluster metadata: %s", ravlin_err2str(err));
  else if (!rkas)
    err = RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL;
  else
    err = ravlin_assignor_run(rkcg, rkas, md, rkcg->rkcg_group_leader_members, rkcg->rkcg_group_leader_member_cnt,
                              errstr, sizeof errstr);
  if (err) {
    if (!*errstr) std::snprintf(errstr, sizeof errstr, "%s", ravlin_err2str(err));
    ravlin_log(rk, RAVLIN_LOG_ERR, "ASSIGNOR", "Group \"%s\": failed to run assignor \"%s\" for %d member(s): %s",
               gid(rkcg), rkas ? rkas->rkas_protocol_name->str : "(none)", rkcg->rkcg_group_leader_member_cnt, errstr);
    ravlin_cgrp_rejoin(rkcg, "%s assignor failed: %s", rkas ? rkas->rkas_protocol_name->str : "(none)", errstr);
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGNOR", "Group \"%s\": \"%s\" assignor run for %d "
             "member(s)", gid(rkcg), rkas->rkas_protocol_name->str, rkcg->rkcg_group_leader_member_cnt);
  if (rkas->rkas_protocol == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE)
    leader_cooperative_adjust(rkcg, rkcg->rkcg_group_leader_members, rkcg->rkcg_group_leader_member_cnt);
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  if (!coord) {
    ravlin_cgrp_rejoin(rkcg, "coordinator lost before SyncGroup");
    return;
  }
  int cnt = rkcg->rkcg_group_leader_member_cnt;
  std::vector<ravlin_group_assignment_t> as(static_cast<size_t>(cnt));
  for (int i = 0; i < cnt; i++) {
    ravlin_group_member_t *m = &rkcg->rkcg_group_leader_members[i];
    ravlin_topic_partition_list_sort_by_topic(m->rkgm_assignment);
    as[static_cast<size_t>(i)] = {m->rkgm_member_id, m->rkgm_assignment, m->rkgm_userdata ? m->rkgm_userdata->data : nullptr,
                                  m->rkgm_userdata ? m->rkgm_userdata->len : -1};
  }
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC);
  set_wait_resp(rkcg, RAVLINP_SyncGroup);
  ravlin_SyncGroupRequest(coord, rkcg->rkcg_group_id, rkcg->rkcg_generation_id, rkcg->rkcg_member_id,
                          rkcg->rkcg_group_instance_id, as.data(), cnt,
                          ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0}, handle_SyncGroup, rkcg);
  ravlin_broker_destroy(coord);
}

ravlin_op_res_t assignor_handle_Metadata_op(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  auto *p = rko->payload<ravlin_op_metadata_s>();
  if (rko->err == RAVLIN_RESP_ERR__DESTROY || !rkcg || rkcg->rkcg_terminated.load() ||
      rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA)
    return RAVLIN_OP_RES_HANDLED;
  if (!rkcg->rkcg_group_leader_members) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "GRPLEADER", "Group \"%.*s\": no longer leader: not running assignor",
               gid_len(rkcg), gid(rkcg));
    return RAVLIN_OP_RES_HANDLED;
  }
  assignor_run(rkcg, rko->err, p->md);
  return RAVLIN_OP_RES_HANDLED;
}

/* The leader reads the members' metadata and asks for the metadata of every
 * topic they subscribe to, with the partitions' racks when any member has a
 * rack: the leader's own "client.rack" may be unset. */
void leader_start(ravlin_cgrp_t *rkcg, const ravlin_JoinGroup_response_t &resp, ravlin_broker_t *rkb) {
  ravlin_t *rk = rkcg->rkcg_rk;
  int n = static_cast<int>(resp.Members.size());
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOINGROUP", "I am elected leader for group \"%s\" with %d member(s)", gid(rkcg),
             n);
  ravlin_cgrp_group_leader_reset(rkcg, "JoinGroup response clean-up");
  auto *members = static_cast<ravlin_group_member_t *>(kes_calloc(static_cast<size_t>(n ? n : 1), sizeof(ravlin_group_member_t)));
  int cnt = 0;
  kes_list_t topics;
  kes_list_init(&topics, 8, std::free);
  bool any_rack = false;
  for (const auto &jm : resp.Members) {
    ravlin_group_member_t *m = &members[cnt];
    m->rkgm_member_id = ravlin_proto_str_new(jm.MemberId.str, jm.MemberId.str ? jm.MemberId.len : -1);
    m->rkgm_group_instance_id =
        ravlin_proto_str_new(jm.GroupInstanceId.str, jm.GroupInstanceId.str ? jm.GroupInstanceId.len : -1);
    m->rkgm_generation = -1;
    kes_list_init(&m->rkgm_eligible, 0, nullptr);
    if (ravlin_group_MemberMetadata_consumer_read(rkb, m, jm.Metadata.data,
                                                  jm.Metadata.len > 0 ? static_cast<size_t>(jm.Metadata.len) : 0) ==
            -1 ||
        !m->rkgm_subscription || m->rkgm_subscription->cnt == 0) {
      ravlin_group_member_clear(m);
      continue;
    }
    m->rkgm_assignment = ravlin_topic_partition_list_new(m->rkgm_subscription->cnt);
    if (m->rkgm_rack_id && m->rkgm_rack_id->len > 0) any_rack = true;
    for (int i = 0; i < m->rkgm_subscription->cnt; i++) {
      const char *t = m->rkgm_subscription->elems[i].topic;
      /* A member's regular expression is no topic name; the assignor matches it. */
      if (t[0] == '^') continue;
      bool have = false;
      for (int j = 0; j < topics.cnt && !have; j++) have = std::strcmp(static_cast<char *>(topics.elems[j]), t) == 0;
      if (!have) kes_list_add(&topics, kes_strdup(t));
    }
    cnt++;
  }
  rkcg->rkcg_group_leader_members = members;
  rkcg->rkcg_group_leader_member_cnt = cnt;
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA);
  rkcg->rkcg_leader_wait_metadata = true;
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_METADATA, assignor_handle_Metadata_op);
  rko->replyq = ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0};
  if (ravlin_broker_t *any = ravlin_broker_any_usable(rk, 0, true, 0, "partition assignor")) {
    if (ravlin_resp_err_t err =
            ravlin_MetadataRequest(any, &topics, nullptr, "partition assignor", false, false, any_rack, rko))
      ravlin_op_reply(rko, err);
    ravlin_broker_destroy(any);
  } else {
    ravlin_op_reply(rko, RAVLIN_RESP_ERR__TRANSPORT);
  }
  kes_list_destroy(&topics);
}

/* ------------------------------------------------------------------------ */
/* JoinGroup, SyncGroup, Heartbeat, LeaveGroup */

void handle_JoinGroup(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                      ravlin_buf_t *request, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  clear_wait_resp(rkcg, RAVLINP_JoinGroup);
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) return;
  if (rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_JOIN) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOINGROUP", "JoinGroup response: discarding outdated request (now in join-state "
               "%s)", js(rkcg));
    return;
  }
  ravlin_JoinGroup_response_t resp;
  bool reply_error = false; /* errors of the reply itself carry the join backoff */
  if (!err) {
    err = ravlin_JoinGroup_parse(reply, request->reqhdr.ApiVersion, &resp);
    if (!err && resp.ErrorCode) {
      err = static_cast<ravlin_resp_err_t>(resp.ErrorCode);
      reply_error = true;
    }
    if (!err && !resp.ProtocolName.str) err = RAVLIN_RESP_ERR__BAD_MSG;
    if (!err) {
      std::string name(resp.ProtocolName.str, static_cast<size_t>(resp.ProtocolName.len));
      auto *rkas = static_cast<const ravlin_assignor_t *>(ravlin_assignor_find(rk, name.c_str()));
      if (!rkas || !rkas->rkas_enabled) {
        ravlin_log(rk, RAVLIN_LOG_ERR, "JOINGROUP", "Unsupported assignment strategy \"%s\"", name.c_str());
        if (rkcg->rkcg_assignor && rkcg->rkcg_assignor->rkas_destroy_state_cb && rkcg->rkcg_assignor_state)
          rkcg->rkcg_assignor->rkas_destroy_state_cb(rkcg->rkcg_assignor_state);
        rkcg->rkcg_assignor_state = nullptr;
        rkcg->rkcg_assignor = nullptr;
        err = RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL;
        reply_error = true;
      } else if (rkas != rkcg->rkcg_assignor) {
        /* Another assignor's state (a sticky generation, owned partitions) means nothing to this one. */
        if (rkcg->rkcg_assignor && rkcg->rkcg_assignor->rkas_destroy_state_cb && rkcg->rkcg_assignor_state)
          rkcg->rkcg_assignor->rkas_destroy_state_cb(rkcg->rkcg_assignor_state);
        rkcg->rkcg_assignor_state = nullptr;
        rkcg->rkcg_assignor = rkas;
      }
    }
  }
  bool is_leader = !err && resp.LeaderId.len == resp.MemberId.len && resp.MemberId.len >= 0 &&
                   std::memcmp(resp.LeaderId.str, resp.MemberId.str, static_cast<size_t>(resp.MemberId.len)) == 0;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOINGROUP", "JoinGroup response: GenerationId %" PRId32 ", Protocol %.*s, LeaderId "
             "%.*s%s, my MemberId %.*s, member metadata count %d: %s", resp.GenerationId,
             resp.ProtocolName.len > 0 ? resp.ProtocolName.len : 0, resp.ProtocolName.str ? resp.ProtocolName.str : "",
             resp.LeaderId.len > 0 ? resp.LeaderId.len : 0, resp.LeaderId.str ? resp.LeaderId.str : "",
             is_leader ? " (me)" : "", resp.MemberId.len > 0 ? resp.MemberId.len : 0,
             resp.MemberId.str ? resp.MemberId.str : "", static_cast<int>(resp.Members.size()),
             err ? ravlin_err2str(err) : "(no error)");
  if (!err) {
    std::string mid(resp.MemberId.str ? resp.MemberId.str : "", resp.MemberId.len > 0 ? resp.MemberId.len : 0);
    rkcg->rkcg_generation_id = resp.GenerationId;
    ravlin_cgrp_set_member_id(rkcg, mid.c_str());
    if (is_leader) {
      leader_start(rkcg, resp, rkb);
    } else {
      ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
      if (!coord) {
        ravlin_cgrp_rejoin(rkcg, "coordinator lost before SyncGroup");
        return;
      }
      ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC);
      set_wait_resp(rkcg, RAVLINP_SyncGroup);
      ravlin_SyncGroupRequest(coord, rkcg->rkcg_group_id, rkcg->rkcg_generation_id, rkcg->rkcg_member_id,
                              rkcg->rkcg_group_instance_id, nullptr, 0,
                              ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0}, handle_SyncGroup, rkcg);
      ravlin_broker_destroy(coord);
    }
    return;
  }

  /* Error handling, then a rejoin. */
  int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_IGNORE, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID,
                                  RAVLIN_ERR_ACTION_IGNORE, RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED,
                                  RAVLIN_ERR_ACTION_IGNORE, RAVLIN_RESP_ERR_ILLEGAL_GENERATION,
                                  RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID,
                                  RAVLIN_ERR_ACTION_END);
  if (actions & RAVLIN_ERR_ACTION_REFRESH)
    ravlin_cgrp_op(rkcg, nullptr, ravlin_replyq_t{}, RAVLIN_OP_COORD_QUERY, err);
  if (reply_error) rkcg->rkcg_join_backoff = 1000 * 1000;
  if (err == RAVLIN_RESP_ERR_FENCED_INSTANCE_ID) {
    ravlin_set_fatal_error(rk, err, "Fatal consumer error: %s", ravlin_err2str(err));
    ravlin_cgrp_rejoin(rkcg, "JoinGroup error: %s", ravlin_err2str(RAVLIN_RESP_ERR__FATAL));
    return;
  }
  if (actions & RAVLIN_ERR_ACTION_PERMANENT)
    ravlin_consumer_err(rkcg->rkcg_q, rkcg->rkcg_coord_id, err, 0, nullptr, nullptr, RAVLIN_OFFSET_INVALID,
                        "JoinGroup failed: %s", ravlin_err2str(err));
  switch (err) {
    case RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID:
      ravlin_cgrp_set_member_id(rkcg, "");
      ravlin_cgrp_rejoin(rkcg, "JoinGroup error: %s", ravlin_err2str(err));
      break;
    case RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED: {
      std::string mid(resp.MemberId.str ? resp.MemberId.str : "", resp.MemberId.len > 0 ? resp.MemberId.len : 0);
      ravlin_cgrp_set_member_id(rkcg, mid.c_str());
      rkcg->rkcg_join_last = 0;
      rkcg->rkcg_join_backoff = 0;
    }
      [[fallthrough]];
    case RAVLIN_RESP_ERR_ILLEGAL_GENERATION:
      if (err == RAVLIN_RESP_ERR_ILLEGAL_GENERATION) rkcg->rkcg_generation_id = -1;
      if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE && err != RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED) {
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
        ravlin_cgrp_revoke_all_rejoin(rkcg, true, true, "JoinGroup error");
      } else {
        ravlin_cgrp_rejoin(rkcg, "JoinGroup error: %s", ravlin_err2str(err));
      }
      break;
    default:
      ravlin_cgrp_rejoin(rkcg, "JoinGroup error: %s", ravlin_err2str(err));
  }
}

void handle_SyncGroup_memberstate(ravlin_cgrp_t *rkcg, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                  const ravlin_proto_bytes_t *state) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_topic_partition_list_t *assignment = nullptr;
  ravlin_proto_bytes_t *userdata = nullptr;
  if (!err && (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) err = RAVLIN_RESP_ERR__DESTROY;
  if (!err) {
    if (!state->data || state->len <= 0)
      assignment = ravlin_topic_partition_list_new(0);
    else
      err = ravlin_consumer_protocol_member_assignment_read(rkb, state->data, static_cast<size_t>(state->len),
                                                            &assignment, &userdata);
  }
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "GRPSYNC", "Group \"%s\": synchronization failed: %s: rejoining", gid(rkcg),
               ravlin_err2str(err));
    if (err == RAVLIN_RESP_ERR_FENCED_INSTANCE_ID)
      ravlin_set_fatal_error(rk, err, "Fatal consumer error: %s", ravlin_err2str(err));
    if (err == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID) ravlin_cgrp_set_member_id(rkcg, "");
    if (err == RAVLIN_RESP_ERR_ILLEGAL_GENERATION || err == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID) {
      rkcg->rkcg_generation_id = -1;
      if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE) {
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
        ravlin_cgrp_revoke_all_rejoin(rkcg, true, true, "SyncGroup error");
        return;
      }
    }
    ravlin_cgrp_rejoin(rkcg, "SyncGroup error: %s", ravlin_err2str(err));
    return;
  }
  rkcg->rkcg_ts_session_timeout = ravlin_clock() + static_cast<int64_t>(rk->conf.session_timeout_ms) * 1000;
  if (rkcg->rkcg_assignor && rkcg->rkcg_assignor->rkas_on_assignment_cb) {
    ravlin_consumer_group_metadata_t *cgmd = ravlin_cgrp_group_metadata(rkcg);
    rkcg->rkcg_assignor->rkas_on_assignment_cb(rkcg->rkcg_assignor, &rkcg->rkcg_assignor_state, assignment, userdata,
                                               cgmd);
    ravlin_consumer_group_metadata_destroy(cgmd);
  }
  ravlin_proto_bytes_destroy(userdata);
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGNMENT", "Group \"%s\": received assignment of %d partition(s)", gid(rkcg),
             assignment->cnt);
  if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE)
    handle_assignment_cooperative(rkcg, assignment);
  else
    rebalance_op(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, assignment, "new assignment");
  ravlin_topic_partition_list_destroy(assignment);
}

void handle_SyncGroup(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                      ravlin_buf_t *request, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  if (rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SYNCGROUP", "SyncGroup response: discarding outdated request (now in join-state "
               "%s)", js(rkcg));
    clear_wait_resp(rkcg, RAVLINP_SyncGroup);
    return;
  }
  int16_t ec = 0;
  ravlin_proto_bytes_t state{0, nullptr};
  if (!err) {
    err = ravlin_SyncGroup_parse(reply, request->reqhdr.ApiVersion, &ec, &state);
    if (!err) err = static_cast<ravlin_resp_err_t>(ec);
  }
  int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_END);
  if (actions & RAVLIN_ERR_ACTION_REFRESH) ravlin_cgrp_op(rkcg, nullptr, ravlin_replyq_t{}, RAVLIN_OP_COORD_QUERY, err);
  if ((actions & RAVLIN_ERR_ACTION_RETRY) && ravlin_buf_retry(rkb, request)) return;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SYNCGROUP", "SyncGroup response: %s (%d bytes of MemberState data)",
             ravlin_err2str(err), state.len > 0 ? state.len : 0);
  clear_wait_resp(rkcg, RAVLINP_SyncGroup);
  handle_SyncGroup_memberstate(rkcg, rkb, err, &state);
}

void handle_Heartbeat(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                      ravlin_buf_t *request, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
  rkcg->rkcg_last_heartbeat_err = RAVLIN_RESP_ERR_NO_ERROR;
  int16_t ec = 0;
  if (!err) {
    err = ravlin_Heartbeat_parse(reply, request->reqhdr.ApiVersion, &ec);
    if (!err) err = static_cast<ravlin_resp_err_t>(ec);
  }
  if (!err) {
    if (rkcg->rkcg_ts_session_timeout)
      rkcg->rkcg_ts_session_timeout = ravlin_clock() + static_cast<int64_t>(rk->conf.session_timeout_ms) * 1000;
    return;
  }
  rkcg->rkcg_last_heartbeat_err = err;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "HEARTBEAT", "Group \"%s\" heartbeat error response in state %s (join-state %s, %d "
             "partition(s) assigned): %s", gid(rkcg), st(rkcg), js(rkcg),
             rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0, ravlin_err2str(err));
  if (rkcg->rkcg_join_state <= RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "HEARTBEAT", "Heartbeat response: discarding outdated request (now in join-state "
               "%s)", js(rkcg));
    return;
  }
  switch (err) {
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR__TRANSPORT:
      ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "HEARTBEAT", "Heartbeat failed due to coordinator (%s) no longer available: "
                 "%s: re-querying for coordinator", rkcg->rkcg_curr_coord ? rkcg->rkcg_curr_coord->name : "none",
                 ravlin_err2str(err));
      ravlin_cgrp_coord_query(rkcg, ravlin_err2str(err));
      return;
    case RAVLIN_RESP_ERR_ILLEGAL_GENERATION:
      rkcg->rkcg_generation_id = -1;
      ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "illegal generation");
      return;
    case RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID:
      ravlin_cgrp_set_member_id(rkcg, "");
      ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "resetting member-id");
      return;
    case RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS:
      if (rkcg->rkcg_ts_session_timeout)
        rkcg->rkcg_ts_session_timeout = ravlin_clock() + static_cast<int64_t>(rk->conf.session_timeout_ms) * 1000;
      if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL ||
          rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL)
        return;
      if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_EAGER) {
        ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, false, false, "rebalance in progress");
      } else if (ravlin_cgrp_rebalancing(rkcg)) {
        ravlin_dbg(rk, RAVLIN_DBG_CGRP, "REBALANCE", "Group \"%.*s\": skipping COOPERATIVE rebalance in state %s "
                   "(join-state %s)%s%s%s", gid_len(rkcg), gid(rkcg), st(rkcg), js(rkcg),
                   rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL ? " (awaiting assign call)" : "",
                   rkcg->rkcg_assignment_pending_incr ? " (incremental assignment pending)" : "",
                   rkcg->rkcg_rebalance_rejoin ? " (rebalance rejoin)" : "");
      } else {
        ravlin_cgrp_rejoin(rkcg, "Group is rebalancing");
      }
      return;
    case RAVLIN_RESP_ERR_FENCED_INSTANCE_ID:
      ravlin_set_fatal_error(rk, err, "Fatal consumer error: %s", ravlin_err2str(err));
      ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "consumer fenced by newer instance");
      return;
    default: {
      int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_END);
      if (actions & RAVLIN_ERR_ACTION_REFRESH) ravlin_cgrp_coord_query(rkcg, ravlin_err2str(err));
      if ((actions & RAVLIN_ERR_ACTION_RETRY) && ravlin_buf_retry(rkb, request))
        rkcg->rkcg_flags |= RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
    }
  }
}

void handle_LeaveGroup(ravlin_t *rk, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *reply,
                       ravlin_buf_t *request, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  RAVLIN_ASSERT(rk, std::this_thread::get_id() == rk->thread_id);
  int16_t ec = 0;
  if (!err && reply) {
    err = ravlin_LeaveGroup_parse(reply, request->reqhdr.ApiVersion, &ec);
    if (!err) err = static_cast<ravlin_resp_err_t>(ec);
  }
  if (err)
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVEGROUP", "LeaveGroup response error in state %s: %s", st(rkcg),
               ravlin_err2str(err));
  else
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVEGROUP", "LeaveGroup response received in state %s", st(rkcg));
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_WAIT_LEAVE;
  ravlin_cgrp_try_terminate(rkcg);
}

void unassign_done(ravlin_cgrp_t *rkcg) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "UNASSIGN", "Group \"%s\": unassign done in state %s (join-state %s)",
             gid(rkcg), st(rkcg), js(rkcg));
  ravlin_cgrp_leave_maybe(rkcg);
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE) {
    rkcg->rkcg_join_last = 0;
    ravlin_cgrp_rejoin(rkcg, "Unassignment done");
  }
}

void join(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rkcg->rkcg_state != RAVLIN_CGRP_STATE_UP || rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_INIT ||
      rkcg->rkcg_wait_resp != -1)
    return;
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_MAX_POLL_EXCEEDED) {
    int64_t last = rk->ts_last_poll.load();
    if (last != INT64_MAX && (ravlin_clock() - last) / 1000 > rk->conf.max_poll_interval_ms) return;
    rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_MAX_POLL_EXCEEDED;
    rkcg->rkcg_max_poll_wakeup.store(false);
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOIN", "Group \"%.*s\": join with %d subscribed topic(s)", gid_len(rkcg), gid(rkcg),
             rkcg->rkcg_subscribed_topics->cnt);
  int age = -1;
  if (ravlin_cgrp_metadata_refresh(rkcg, &age, "consumer join") == 1) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOIN", "Group \"%.*s\": postponing join until up-to-date metadata is available",
               gid_len(rkcg), gid(rkcg));
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA);
    return;
  }
  if (rkcg->rkcg_subscribed_topics->cnt == 0) {
    ravlin_cgrp_metadata_update_check(rkcg, false);
    if (rkcg->rkcg_subscribed_topics->cnt == 0) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOIN", "Group \"%.*s\": no matching topics based on %dms old metadata: next "
                 "metadata refresh in %dms", gid_len(rkcg), gid(rkcg), age,
                 rk->conf.topic_metadata_refresh_interval_ms - age);
      return;
    }
  }
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  if (!coord) return;
  ravlin_rkb_dbg(coord, RAVLIN_DBG_CONSUMER, "JOIN", "Joining group \"%.*s\" with %d subscribed topic(s) and member "
                 "id \"%.*s\"", gid_len(rkcg), gid(rkcg), rkcg->rkcg_subscribed_topics->cnt,
                 rkcg->rkcg_member_id->len > 0 ? rkcg->rkcg_member_id->len : 0, rkcg->rkcg_member_id->str);
  /* One protocol per enabled assignor, in strategy order. */
  kes_list_t topics;
  kes_list_init(&topics, rkcg->rkcg_subscribed_topics->cnt, nullptr);
  for (int i = 0; i < rkcg->rkcg_subscribed_topics->cnt; i++)
    kes_list_add(&topics, const_cast<char *>(static_cast<ravlin_topic_info_t *>(
                                                 rkcg->rkcg_subscribed_topics->elems[i])->topic));
  std::vector<ravlin_proto_bytes_t *> metadatas;
  std::vector<ravlin_group_protocol_t> protos;
  for (int i = 0; i < rk->conf.partition_assignors.cnt; i++) {
    auto *rkas = static_cast<ravlin_assignor_t *>(rk->conf.partition_assignors.elems[i]);
    if (!rkas->rkas_enabled) continue;
    ravlin_proto_bytes_t *md = rkas->rkas_get_metadata_cb(rkas, rkcg->rkcg_assignor_state, &topics,
                                                         rkcg->rkcg_group_assignment, rkcg->rkcg_client_rack);
    metadatas.push_back(md);
    protos.push_back({rkas->rkas_protocol_name, md ? md->data : nullptr, md ? md->len : -1});
  }
  ravlin_JoinGroup_params_t params{protos.data(), static_cast<int>(protos.size())};
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_JOIN);
  set_wait_resp(rkcg, RAVLINP_JoinGroup);
  ravlin_JoinGroupRequest(coord, rkcg->rkcg_group_id, rkcg->rkcg_member_id, rkcg->rkcg_group_instance_id,
                          rk->conf.group_protocol_type, &params, ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0},
                          handle_JoinGroup, rkcg);
  for (auto *md : metadatas) ravlin_proto_bytes_destroy(md);
  kes_list_destroy(&topics);
  ravlin_broker_destroy(coord);
}

}  // namespace

/* ------------------------------------------------------------------------ */

void ravlin_rebalance_op(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *assignment,
                         const char *reason) {
  rebalance_op(rkcg, err, assignment, reason);
}

void ravlin_rebalance_op_incr(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err,
                              const ravlin_topic_partition_list_t *partitions, bool rejoin, const char *reason) {
  rebalance_op_incr(rkcg, err, partitions, rejoin, reason);
}

void ravlin_cgrp_handle_assignment_cooperative(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *assignment) {
  handle_assignment_cooperative(rkcg, assignment);
}

void ravlin_cgrp_unassign_done(ravlin_cgrp_t *rkcg) { unassign_done(rkcg); }

ravlin_resp_err_t ravlin_assignor_run(ravlin_cgrp_t *rkcg, const ravlin_assignor_t *rkas,
                                      const ravlin_metadata_t *metadata, ravlin_group_member_t *members,
                                      int member_cnt, char *errstr, size_t errstr_size) {
  return ravlin_assignor_run0(rkcg->rkcg_rk, gid(rkcg), rkcg->rkcg_member_id, rkas, metadata, members, member_cnt,
                              errstr, errstr_size);
}

void ravlin_cgrp_join_state_serve(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rk->fatal.err.load()) return;
  int64_t now = ravlin_clock();
  switch (rkcg->rkcg_join_state) {
    case RAVLIN_CGRP_JOIN_STATE_INIT:
      if (rkcg->rkcg_wait_resp != -1) break;
      if (rkcg->rkcg_next_subscription) {
        ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SUBSCRIBE", "Group \"%s\": invoking waiting postponed subscribe", gid(rkcg));
        ravlin_topic_partition_list_t *next = rkcg->rkcg_next_subscription;
        rkcg->rkcg_next_subscription = nullptr;
        ravlin_cgrp_subscribe(rkcg, next);
      } else if (rkcg->rkcg_next_unsubscribe) {
        ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SUBSCRIBE", "Group \"%s\": invoking waiting postponed unsubscribe", gid(rkcg));
        rkcg->rkcg_next_unsubscribe = false;
        ravlin_cgrp_unsubscribe(rkcg, true);
      }
      // Only a join that can go out starts the interval: a subscription
      // made before the coordinator is up joins as soon as it is.
      if (rkcg->rkcg_subscription && rkcg->rkcg_state == RAVLIN_CGRP_STATE_UP &&
          (rkcg->rkcg_join_last == 0 || now > rkcg->rkcg_join_last + 1000 * 1000 + rkcg->rkcg_join_backoff)) {
        rkcg->rkcg_join_last = now;
        rkcg->rkcg_join_backoff = 0;
        join(rkcg);
      }
      break;
    case RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL:
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL:
    case RAVLIN_CGRP_JOIN_STATE_STEADY:
      if (!(rkcg->rkcg_flags & RAVLIN_CGRP_F_SUBSCRIPTION)) break;
      if (now < rkcg->rkcg_heartbeat_last + static_cast<int64_t>(rk->conf.heartbeat_interval_ms) * 1000) break;
      rkcg->rkcg_heartbeat_last = now;
      if (rkcg->rkcg_flags & (RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT | RAVLIN_CGRP_F_MAX_POLL_EXCEEDED)) break;
      if (ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg)) {
        rkcg->rkcg_flags |= RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
        ravlin_HeartbeatRequest(coord, rkcg->rkcg_group_id, rkcg->rkcg_generation_id, rkcg->rkcg_member_id,
                                rkcg->rkcg_group_instance_id, ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0},
                                handle_Heartbeat, rkcg);
        ravlin_broker_destroy(coord);
      }
      break;
    default:
      break;
  }
}

void ravlin_cgrp_rejoin(ravlin_cgrp_t *rkcg, const char *fmt, ...) {
  char reason[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  char astr[128];
  if (rkcg->rkcg_group_assignment)
    std::snprintf(astr, sizeof astr, " with %d owned partition(s)", rkcg->rkcg_group_assignment->cnt);
  else
    std::snprintf(astr, sizeof astr, " without an assignment");
  bool init = rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_INIT;
  if (!rkcg->rkcg_subscription && !rkcg->rkcg_next_subscription) {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "NOREJOIN", "Group \"%s\": Not %s group%s: %s: no subscribed topics",
               gid(rkcg), init ? "joining" : "rejoining", astr, reason);
    ravlin_cgrp_leave_maybe(rkcg);
  } else {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REJOIN", "Group \"%s\": %s group%s: %s", gid(rkcg),
               init ? "Joining" : "Rejoining", astr, reason);
  }
  ravlin_cgrp_consumer_reset(rkcg);
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
  ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "rejoining");
}

void ravlin_cgrp_leave(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  std::string member_id = rkcg->rkcg_member_id->str ? rkcg->rkcg_member_id->str : "";
  ravlin_cgrp_set_member_id(rkcg, "");
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WAIT_LEAVE) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVE", "Group \"%.*s\": leave (in state %s): LeaveGroupRequest already "
               "in-transit", gid_len(rkcg), gid(rkcg), st(rkcg));
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVE", "Group \"%.*s\": leave (in state %s)", gid_len(rkcg), gid(rkcg), st(rkcg));
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_WAIT_LEAVE;
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  if (coord) {
    ravlin_rkb_dbg(coord, RAVLIN_DBG_CONSUMER, "LEAVE", "Leaving group");
    ravlin_LeaveGroupRequest(coord, gid(rkcg), member_id.c_str(), ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0},
                             handle_LeaveGroup, rkcg);
    ravlin_broker_destroy(coord);
  } else {
    handle_LeaveGroup(rk, nullptr, RAVLIN_RESP_ERR__WAIT_COORD, nullptr, nullptr, rkcg);
  }
}

bool ravlin_cgrp_leave_maybe(ravlin_cgrp_t *rkcg) {
  if (!(rkcg->rkcg_flags & RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE)) return false;
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE;
  if (destroyed_without_close(rkcg)) return false;
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_leave(rkcg);
    return true;
  }
  if (rkcg->rkcg_group_instance_id->len >= 0 && (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) return false;
  ravlin_cgrp_leave(rkcg);
  return true;
}

void ravlin_cgrp_group_leader_reset(ravlin_cgrp_t *rkcg, const char *reason) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "GRPLEADER", "Group \"%.*s\": resetting group leader info: %s",
             gid_len(rkcg), gid(rkcg), reason);
  if (!rkcg->rkcg_group_leader_members) return;
  for (int i = 0; i < rkcg->rkcg_group_leader_member_cnt; i++)
    ravlin_group_member_clear(&rkcg->rkcg_group_leader_members[i]);
  std::free(rkcg->rkcg_group_leader_members);
  rkcg->rkcg_group_leader_members = nullptr;
  rkcg->rkcg_group_leader_member_cnt = 0;
}

ravlin_rebalance_protocol_t ravlin_cgrp_rebalance_protocol(ravlin_cgrp_t *rkcg) {
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    if (!(rkcg->rkcg_consumer_flags & RAVLIN_CGRP_CONSUMER_F_SUBSCRIBED_ONCE)) return RAVLIN_REBALANCE_PROTOCOL_NONE;
    return rkcg->rkcg_consumer_cooperative ? RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE : RAVLIN_REBALANCE_PROTOCOL_EAGER;
  }
  if (!rkcg->rkcg_assignor) return RAVLIN_REBALANCE_PROTOCOL_NONE;
  return rkcg->rkcg_assignor->rkas_protocol;
}

bool ravlin_cgrp_rebalancing(ravlin_cgrp_t *rkcg) {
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
  return rkcg->rkcg_assignment_pending_incr || rkcg->rkcg_rebalance_rejoin;
}

void ravlin_cgrp_revoke_all_rejoin_maybe(ravlin_cgrp_t *rkcg, bool lost, bool initiating, const char *reason) {
  if (ravlin_cgrp_rebalancing(rkcg)) {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE", "Group \"%.*s\": rebalance (%s) already in progress, "
               "skipping in state %s (join-state %s) with %d assigned partition(s)%s%s%s: %s", gid_len(rkcg),
               gid(rkcg), ravlin_rebalance_protocol2str(ravlin_cgrp_rebalance_protocol(rkcg)), st(rkcg), js(rkcg),
               rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0, lost ? " (lost)" : "",
               rkcg->rkcg_assignment_pending_incr ? ", incremental assignment in progress" : "",
               rkcg->rkcg_rebalance_rejoin ? ", rejoin on rebalance" : "", reason);
    return;
  }
  ravlin_cgrp_revoke_all_rejoin(rkcg, lost, initiating, reason);
}

void ravlin_cgrp_revoke_all_rejoin(ravlin_cgrp_t *rkcg, bool lost, bool initiating, const char *reason) {
  ravlin_rebalance_protocol_t proto = ravlin_cgrp_rebalance_protocol(rkcg);
  bool terminating = rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE;
  int cnt = rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE", "Group \"%.*s\" %s (%s) in state %s (join-state %s) with %d "
             "assigned partition(s)%s: %s", gid_len(rkcg), gid(rkcg), initiating ? "initiating rebalance" : "is "
             "rebalancing", ravlin_rebalance_protocol2str(proto), st(rkcg), js(rkcg), cnt, lost ? " (lost)" : "",
             reason);
  std::snprintf(rkcg->rkcg_rebalance_reason, sizeof rkcg->rkcg_rebalance_reason, "%s", reason);
  if (proto != RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE) {
    if (lost) ravlin_cgrp_assignment_set_lost(rkcg, "%s: revoking assignment and rejoining", reason);
    if (rkcg->rkcg_group_assignment && rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL &&
        rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL) {
      ravlin_topic_partition_list_t *all = ravlin_topic_partition_list_copy(rkcg->rkcg_group_assignment);
      rebalance_op(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, all, reason);
      ravlin_topic_partition_list_destroy(all);
    } else {
      rkcg->rkcg_join_last = 0;
      ravlin_cgrp_rejoin(rkcg, "%s", reason);
    }
    return;
  }
  if (!lost && !terminating && !(rkcg->rkcg_flags & RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE))
    ravlin_log(rkcg->rkcg_rk, RAVLIN_LOG_ERR, "REBALANCE", "Group \"%s\": unexpected instruction to revoke current "
               "assignment and rebalance (terminating=%d, assignment_lost=%d, LEAVE_ON_UNASSIGN_DONE=%d)", gid(rkcg),
               0, 0, 0);
  if (cnt > 0) {
    if (lost) ravlin_cgrp_assignment_set_lost(rkcg, "%s: revoking incremental assignment and rejoining", reason);
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE", "Group \"%.*s\": revoking all %d partition(s)%s%s",
               gid_len(rkcg), gid(rkcg), cnt, terminating ? " (terminating)" : "", lost ? " (assignment lost)" : "");
    ravlin_topic_partition_list_t *all = ravlin_topic_partition_list_copy(rkcg->rkcg_group_assignment);
    rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__REVOKE_PARTITIONS, all, !terminating, "cooperative revoke all");
    ravlin_topic_partition_list_destroy(all);
  } else if (terminating) {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REBALANCE", "Group \"%.*s\": consumer is terminating, skipping rejoin",
               gid_len(rkcg), gid(rkcg));
  } else {
    ravlin_cgrp_rejoin(rkcg, "Current assignment is empty");
  }
}

void ravlin_cgrp_group_assignment_set(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *partitions) {
  if (rkcg->rkcg_group_assignment) ravlin_topic_partition_list_destroy(rkcg->rkcg_group_assignment);
  rkcg->rkcg_group_assignment = partitions ? sorted_copy(partitions) : nullptr;
  if (partitions)
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNMENT", "Group \"%s\": setting group assignment to %d "
               "partition(s)", gid(rkcg), partitions->cnt);
  else
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNMENT", "Group \"%s\": clearing group assignment", gid(rkcg));
}

void ravlin_cgrp_max_poll_interval_check_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(arg);
  ravlin_t *rk = rkcg->rkcg_rk;
  int64_t last = rk->ts_last_poll.load();
  if (last == INT64_MAX) return; /* the application waits inside a poll */
  int exceeded = static_cast<int>((ravlin_clock() - last) / 1000 - rk->conf.max_poll_interval_ms);
  if (exceeded <= 0) return;
  ravlin_log(rk, RAVLIN_LOG_WARNING, "MAXPOLL", "Application maximum poll interval (%dms) exceeded by %dms (adjust "
             "max.poll.interval.ms for long-running message processing): leaving group",
             rk->conf.max_poll_interval_ms, exceeded);
  ravlin_consumer_err(rkcg->rkcg_q, -1, RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED, 0, nullptr, nullptr, RAVLIN_OFFSET_INVALID,
                      "Application maximum poll interval (%dms) exceeded by %dms", rk->conf.max_poll_interval_ms,
                      exceeded);
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_MAX_POLL_EXCEEDED;
  rkcg->rkcg_max_poll_wakeup.store(true);
  ravlin_timer_stop(&rk->timers, &rkcg->rkcg_max_poll_interval_tmr, true);
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_max_poll_exceeded(rkcg);
    return;
  }
  /* A static member keeps its place until its session ends; both forget the member id, and the
   * join that follows waits for the application's next poll. */
  if (rkcg->rkcg_group_instance_id->len < 0) ravlin_cgrp_leave(rkcg);
  ravlin_cgrp_set_member_id(rkcg, "");
  ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, true, true, "max.poll.interval.ms exceeded");
}

namespace {

ravlin_op_res_t polled_again_op_cb(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  /* Served on the main thread, whose group turn follows the op batch: the
   * join that waited for this poll goes out there. */
  if (rko->err != RAVLIN_RESP_ERR__DESTROY && rk->cgrp)
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "MAXPOLL", "Group \"%s\": application polled after the maximum poll interval "
               "was exceeded: rejoining", gid(rk->cgrp));
  return RAVLIN_OP_RES_HANDLED;
}

}  // namespace

void ravlin_cgrp_poll_end(ravlin_cgrp_t *rkcg) {
  if (!rkcg->rkcg_max_poll_wakeup.load(std::memory_order_relaxed) || !rkcg->rkcg_max_poll_wakeup.exchange(false))
    return;
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "app polled after poll interval exceeded");
    return;
  }
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_q_enq(rk->ops_q, ravlin_op_new_cb(rk, RAVLIN_OP_WAKEUP, polled_again_op_cb));
}

namespace {

/* The application took its assignment: from now on it must poll in time. */
void max_poll_timer_start(ravlin_cgrp_t *rkcg) {
  if (!rkcg->rkcg_subscription) return;
  ravlin_timer_start(&rkcg->rkcg_rk->timers, &rkcg->rkcg_max_poll_interval_tmr, 500 * 1000,
                     ravlin_cgrp_max_poll_interval_check_tmr_cb, rkcg);
}

}  // namespace

void ravlin_cgrp_max_poll_timer_start(ravlin_cgrp_t *rkcg) { max_poll_timer_start(rkcg); }

ravlin_error_t *ravlin_cgrp_assign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *assignment) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGN", "Group \"%s\": new assignment of %d partition(s) in join-state "
             "%s", gid(rkcg), assignment ? assignment->cnt : 0, js(rkcg));
  if (ravlin_assignment_clear(rkcg)) ravlin_assignment_serve(rkcg);
  if (ravlin_error_t *error = ravlin_assignment_add(rkcg, assignment)) return error;
  ravlin_cgrp_assignment_clear_lost(rkcg, "assign() called");
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL) {
    ravlin_assignment_resume(rkcg, "assign called");
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
    max_poll_timer_start(rkcg);
  }
  return nullptr;
}

ravlin_error_t *ravlin_cgrp_incremental_assign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *partitions) {
  if (ravlin_error_t *error = ravlin_assignment_add(rkcg, partitions)) return error;
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL) {
    ravlin_assignment_resume(rkcg, "incremental assign called");
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
    max_poll_timer_start(rkcg);
  }
  ravlin_cgrp_assignment_clear_lost(rkcg, "incremental_assign() called");
  return nullptr;
}

ravlin_error_t *ravlin_cgrp_incremental_unassign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *partitions) {
  if (ravlin_error_t *error = ravlin_assignment_subtract(rkcg, partitions)) return error;
  if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL) {
    ravlin_assignment_resume(rkcg, "incremental unassign called");
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE);
  }
  ravlin_cgrp_assignment_clear_lost(rkcg, "incremental_unassign() called");
  return nullptr;
}

void ravlin_cgrp_assignment_done(ravlin_cgrp_t *rkcg) {
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_assignment_done(rkcg);
    return;
  }
  bool next_sub = rkcg->rkcg_next_subscription || rkcg->rkcg_next_unsubscribe;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "ASSIGNDONE", "Group \"%s\": assignment operations done in join-state %s "
             "(rebalance rejoin=%s)", gid(rkcg), js(rkcg), rkcg->rkcg_rebalance_rejoin ? "true" : "false");
  switch (rkcg->rkcg_join_state) {
    case RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE:
      if (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) {
        ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "UNASSIGN", "Group \"%s\" is terminating, initiating full unassign",
                   gid(rkcg));
        ravlin_assignment_clear(rkcg);
        ravlin_cgrp_assignment_clear_lost(rkcg, "unassign() called");
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
        ravlin_cgrp_try_terminate(rkcg);
      } else if (rkcg->rkcg_assignment_pending_incr) {
        ravlin_topic_partition_list_t *pending = rkcg->rkcg_assignment_pending_incr;
        rkcg->rkcg_assignment_pending_incr = nullptr;
        rebalance_op_incr(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, pending, true, "cooperative assign after revoke");
        ravlin_topic_partition_list_destroy(pending);
      } else if (rkcg->rkcg_rebalance_rejoin) {
        rkcg->rkcg_rebalance_rejoin = false;
        rkcg->rkcg_join_last = 0;
        ravlin_cgrp_rejoin(rkcg, "Incremental unassignment done");
      } else if (next_sub) {
        rkcg->rkcg_join_last = 0;
        ravlin_cgrp_rejoin(rkcg, "Applying next subscription");
      } else {
        ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_STEADY);
      }
      break;
    case RAVLIN_CGRP_JOIN_STATE_INIT:
      ravlin_cgrp_try_terminate(rkcg);
      break;
    case RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE:
      unassign_done(rkcg);
      break;
    case RAVLIN_CGRP_JOIN_STATE_STEADY:
      if (next_sub) {
        rkcg->rkcg_join_last = 0;
        ravlin_cgrp_rejoin(rkcg, "Applying next subscription");
      } else if (rkcg->rkcg_rebalance_rejoin) {
        rkcg->rkcg_rebalance_rejoin = false;
        rkcg->rkcg_join_last = 0;
        ravlin_cgrp_rejoin(rkcg, "rejoining group to redistribute previously owned partitions to other group members");
      } else {
        ravlin_cgrp_try_terminate(rkcg);
      }
      break;
    default:
      break;
  }
}

void ravlin_cgrp_assignment_set_lost(ravlin_cgrp_t *rkcg, const char *fmt, ...) {
  if (!rkcg->rkcg_group_assignment) return;
  char reason[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "LOST", "Group \"%s\": current assignment of %d partition(s) lost: %s",
             gid(rkcg), rkcg->rkcg_group_assignment->cnt, reason);
  rkcg->rkcg_assignment_lost.store(1);
}

void ravlin_cgrp_assignment_clear_lost(ravlin_cgrp_t *rkcg, const char *reason) {
  if (!rkcg->rkcg_assignment_lost.load()) return;
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "LOST", "Group \"%s\": current assignment no longer considered lost: %s",
             gid(rkcg), reason);
  rkcg->rkcg_assignment_lost.store(0);
}

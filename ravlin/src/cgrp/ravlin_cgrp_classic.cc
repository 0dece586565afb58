// ravlin_cgrp_classic.cc: the member side of the classic group protocol:
// JoinGroup (the leader's assignor run included), SyncGroup, Heartbeat,
// LeaveGroup and the rejoin. What a new assignment does to the consumer's
// assignment is the rebalance's (ravlin_cgrp_rebalance.cc).
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_group_request.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

// rkcg_wait_resp holds the API key of the one JoinGroup or SyncGroup in flight, and -1 means none.
// The assertion stops a second such request from being recorded while the first is unanswered, and
// join() and the INIT case of ravlin_cgrp_join_state_serve hold off until the value is -1 again.
void set_wait_resp(ravlin_cgrp_t *rkcg, int16_t key) {
  RAVLIN_ASSERT(rkcg->rkcg_rk, rkcg->rkcg_wait_resp == -1);
  rkcg->rkcg_wait_resp = key;
}
// The key must match the one set_wait_resp stored, so a reply handler can release its own request
// but not another's. A handler that clears twice, or clears before its request was recorded, trips
// the assertion.
void clear_wait_resp(ravlin_cgrp_t *rkcg, int16_t key) {
  RAVLIN_ASSERT(rkcg->rkcg_rk, rkcg->rkcg_wait_resp == key);
  rkcg->rkcg_wait_resp = -1;
}

/* The assignor the group's JoinGroup reply named, or none; another
 * assignor's state (a sticky generation, owned partitions) means nothing to
 * the new one. */
void choose_assignor(ravlin_cgrp_t *rkcg, const ravlin_assignor_t *rkas) {
  if (rkas == rkcg->rkcg_assignor) return;
  // The state belongs to the old assignor, so its own destroy callback has to run while
  // rkcg_assignor still points to it. After that the state pointer is nulled, and the new assignor
  // starts without one.
  if (rkcg->rkcg_assignor && rkcg->rkcg_assignor->rkas_destroy_state_cb && rkcg->rkcg_assignor_state)
    rkcg->rkcg_assignor->rkas_destroy_state_cb(rkcg->rkcg_assignor_state);
  rkcg->rkcg_assignor_state = nullptr;
  rkcg->rkcg_assignor = rkas;
}

void handle_SyncGroup(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                      ravlin_buf_t *request, void *opaque);

/* Sends SyncGroup: the leader with every member's assignment, a follower
 * with none. */
void sync_group(ravlin_cgrp_t *rkcg, const ravlin_group_assignment_t *assignments, int cnt) {
  // The coordinator is looked up before the join state or rkcg_wait_resp changes. If there is
  // none, the rejoin starts with no SyncGroup recorded as outstanding, which would otherwise keep
  // join() from ever sending. The reference obtained here is released at the end.
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  if (!coord) {
    ravlin_cgrp_rejoin(rkcg, "coordinator lost before SyncGroup");
    return;
  }
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC);
  set_wait_resp(rkcg, RAVLINP_SyncGroup);
  ravlin_SyncGroupRequest(coord, rkcg->rkcg_group_id, rkcg->rkcg_generation_id, rkcg->rkcg_member_id,
                          rkcg->rkcg_group_instance_id, assignments, cnt,
                          ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0}, handle_SyncGroup, rkcg);
  ravlin_broker_destroy(coord);
}

/* ------------------------------------------------------------------------ */
/* Leader */

void assignor_run(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_metadata_t *md) {
  // Turns the metadata answer into the SyncGroup that carries the group's assignment. Each kind of
  // failure, whether no metadata, no assignor or an assignor error, ends in one place below: it is
  // logged and the member rejoins, so no SyncGroup goes out with a partial result.
  ravlin_t *rk = rkcg->rkcg_rk;
  char errstr[512] = {0};
  const ravlin_assignor_t *rkas = rkcg->rkcg_assignor;
  // A reply with neither an error nor metadata is treated as a transport error, so the assignor is
  // not run on a null pointer.
  if (!err && !md) err = RAVLIN_RESP_ERR__TRANSPORT;
  if (err)
    std::snprintf(errstr, sizeof errstr, "Failed to get cluster metadata: %s", ravlin_err2str(err));
  else if (!rkas)
    err = RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL;
  else
    err = ravlin_assignor_run(rkcg, rkas, md, rkcg->rkcg_group_leader_members, rkcg->rkcg_group_leader_member_cnt,
                              errstr, sizeof errstr);
  if (err) {
    // errstr starts out empty and the unknown-protocol branch leaves it so, as may an assignor
    // that fails without a message. The error's own text then fills it, so that the log line and
    // the rejoin reason have a cause to show.
    if (!*errstr) std::snprintf(errstr, sizeof errstr, "%s", ravlin_err2str(err));
    ravlin_log(rk, RAVLIN_LOG_ERR, "ASSIGNOR", "Group \"%s\": failed to run assignor \"%s\" for %d member(s): %s",
               ravlin_cgrp_gid(rkcg), rkas ? rkas->rkas_protocol_name->str : "(none)",
               rkcg->rkcg_group_leader_member_cnt, errstr);
    ravlin_cgrp_rejoin(rkcg, "%s assignor failed: %s", rkas ? rkas->rkas_protocol_name->str : "(none)", errstr);
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_ASSIGNOR, "ASSIGNOR",
             "Group \"%s\": \"%s\" assignor run for %d "
             "member(s)",
             ravlin_cgrp_gid(rkcg), rkas->rkas_protocol_name->str, rkcg->rkcg_group_leader_member_cnt);
  // The adjustment works on the members' assignments as the assignor left them, so it must come
  // after the run and before the array below picks those assignments up.
  if (rkas->rkas_protocol == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE)
    ravlin_cgrp_leader_cooperative_adjust(rkcg, rkcg->rkcg_group_leader_members, rkcg->rkcg_group_leader_member_cnt);
  int cnt = rkcg->rkcg_group_leader_member_cnt;
  std::vector<ravlin_group_assignment_t> as(static_cast<size_t>(cnt));
  for (int i = 0; i < cnt; i++) {
    ravlin_group_member_t *m = &rkcg->rkcg_group_leader_members[i];
    ravlin_topic_partition_list_sort_by_topic(m->rkgm_assignment);
    // The entries borrow the member id, assignment and userdata from rkcg_group_leader_members, so
    // the member array must stay in place until sync_group returns. Missing userdata is given
    // length -1, which keeps it distinct from userdata that is present with length 0.
    as[static_cast<size_t>(i)] = {m->rkgm_member_id, m->rkgm_assignment, m->rkgm_userdata ? m->rkgm_userdata->data : nullptr,
                                  m->rkgm_userdata ? m->rkgm_userdata->len : -1};
  }
  sync_group(rkcg, as.data(), cnt);
}

// Runs when the metadata asked for by leader_start arrives, or when leader_start answers the op
// itself with an error. The group may have moved on in the meantime, so the handler checks again
// that it still exists, is not terminated and is still waiting for metadata before it runs the
// assignor.
ravlin_op_res_t assignor_handle_Metadata_op(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  auto *p = rko->payload<ravlin_op_metadata_s>();
  if (rko->err == RAVLIN_RESP_ERR__DESTROY || !rkcg || rkcg->rkcg_terminated.load() ||
      rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA)
    return RAVLIN_OP_RES_HANDLED;
  // WAIT_METADATA alone does not prove leadership, because join() also enters that state when it
  // postpones a join. The member array is what tells the two apart: it is non-null from
  // leader_start until ravlin_cgrp_group_leader_reset.
  if (!rkcg->rkcg_group_leader_members) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "GRPLEADER", "Group \"%.*s\": no longer leader: not running assignor",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg));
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
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOINGROUP", "I am elected leader for group \"%s\" with %d member(s)",
             ravlin_cgrp_gid(rkcg), n);
  ravlin_cgrp_group_leader_reset(rkcg, "JoinGroup response clean-up");
  // At least one element is allocated even for an empty member list, because a null array means
  // "not the leader" to the metadata handler. The memory is zeroed, so optional fields start out
  // null.
  auto *members = static_cast<ravlin_group_member_t *>(kes_calloc(static_cast<size_t>(n ? n : 1), sizeof(ravlin_group_member_t)));
  int cnt = 0;
  kes_list_t topics;
  // This list owns its strings, which are duplicated below and freed with std::free when the list
  // is destroyed. The list in join() differs: it borrows its names and has no free function.
  kes_list_init(&topics, 8, std::free);
  bool any_rack = false;
  for (const auto &jm : resp.Members) {
    // The slot index is cnt, not the position in the reply. When a member's metadata can't be read
    // or names no topics, its slot is cleared and used again for the next one. With three members
    // of which the second is unreadable, the first lands in slot 0, the third in slot 1, and cnt
    // ends at 2.
    ravlin_group_member_t *m = &members[cnt];
    // A null string is passed on with length -1 rather than whatever length came with it, so a
    // null id stays null instead of turning into an empty one.
    m->rkgm_member_id = ravlin_proto_str_new(jm.MemberId.str, jm.MemberId.str ? jm.MemberId.len : -1);
    m->rkgm_group_instance_id =
        ravlin_proto_str_new(jm.GroupInstanceId.str, jm.GroupInstanceId.str ? jm.GroupInstanceId.len : -1);
    m->rkgm_generation = -1;
    // The list is initialised before the metadata is read, so that ravlin_group_member_clear finds
    // a valid list if the read fails.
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
      // Each topic is requested once however many members subscribe to it. Subscriptions {a, b}
      // and {b, c} give the list a, b, c. The search is linear over the names collected so far, so
      // its cost grows with the number of distinct topics times the number of subscriptions.
      bool have = false;
      for (int j = 0; j < topics.cnt && !have; j++) have = std::strcmp(static_cast<char *>(topics.elems[j]), t) == 0;
      if (!have) kes_list_add(&topics, kes_strdup(t));
    }
    cnt++;
  }
  rkcg->rkcg_group_leader_members = members;
  rkcg->rkcg_group_leader_member_cnt = cnt;
  // The member array and the state are in place before the request is made, because
  // assignor_handle_Metadata_op checks both and drops the answer if either is missing.
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA);
  rkcg->rkcg_leader_wait_metadata = true;
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_METADATA, assignor_handle_Metadata_op);
  rko->replyq = ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0};
  if (ravlin_broker_t *any = ravlin_broker_any_usable(rk, 0, true, 0, "partition assignor")) {
    // The op is answered exactly once from this function's point of view: a request that is
    // accepted takes it along, while a request that fails at once, or the lack of a usable broker,
    // is answered here with the error. Without that answer the group would stay in WAIT_METADATA
    // with nothing to move it on.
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

/* The member is in no generation of the group any more: a cooperative member
 * gives back everything it holds as lost and rejoins once that is done, an
 * eager one rejoins (its revocation comes with the next assignment). */
void generation_lost(ravlin_cgrp_t *rkcg, const char *what, ravlin_resp_err_t err) {
  // -1 stands for "in no generation". It is set before the protocols part ways, so neither path
  // goes on using the old generation.
  rkcg->rkcg_generation_id = -1;
  if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE) {
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
    ravlin_cgrp_revoke_all_rejoin(rkcg, true, true, what);
  } else {
    ravlin_cgrp_rejoin(rkcg, "%s: %s", what, ravlin_err2str(err));
  }
}

/* A JoinGroup that failed, then the rejoin. */
void join_failed(ravlin_cgrp_t *rkcg, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *request,
                 bool reply_error, const ravlin_proto_str_t &member_id) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // The pairs override the default action for particular errors and the list must end with
  // RAVLIN_ERR_ACTION_END. The three ignored errors are part of normal group membership and are
  // dealt with in the switch below. Being fenced is permanent.
  int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_IGNORE, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID,
                                  RAVLIN_ERR_ACTION_IGNORE, RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED,
                                  RAVLIN_ERR_ACTION_IGNORE, RAVLIN_RESP_ERR_ILLEGAL_GENERATION,
                                  RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID,
                                  RAVLIN_ERR_ACTION_END);
  if (actions & RAVLIN_ERR_ACTION_REFRESH)
    ravlin_cgrp_op(rkcg, nullptr, ravlin_replyq_t{}, RAVLIN_OP_COORD_QUERY, err);
  // An error sent by the coordinator adds 1,000,000 microseconds to the one-second join interval,
  // so the next JoinGroup waits a little over two seconds after the last. A request that failed
  // without such an answer waits just the usual interval.
  if (reply_error) rkcg->rkcg_join_backoff = 1000 * 1000;
  if (err == RAVLIN_RESP_ERR_FENCED_INSTANCE_ID) {
    // The fatal error is raised before the rejoin. Once rk->fatal.err is set,
    // ravlin_cgrp_join_state_serve returns at its top, so the return to INIT made by the rejoin
    // does not lead to another JoinGroup.
    ravlin_set_fatal_error(rk, err, "Fatal consumer error: %s", ravlin_err2str(err));
    ravlin_cgrp_rejoin(rkcg, "JoinGroup error: %s", ravlin_err2str(RAVLIN_RESP_ERR__FATAL));
    return;
  }
  if (actions & RAVLIN_ERR_ACTION_PERMANENT)
    ravlin_consumer_err(rkcg->rkcg_q, rkcg->rkcg_coord_id, err, 0, nullptr, nullptr, RAVLIN_OFFSET_INVALID,
                        "JoinGroup failed: %s", ravlin_err2str(err));
  switch (err) {
    case RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID:
      // With the id emptied, the next JoinGroup presents this consumer as a new member instead of
      // repeating the id the coordinator has just refused.
      ravlin_cgrp_set_member_id(rkcg, "");
      ravlin_cgrp_rejoin(rkcg, "JoinGroup error: %s", ravlin_err2str(err));
      break;
    case RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED: {
      /* Joined without a member id: the coordinator takes the member as a new
       * one, with the id it gave, at once. Whatever it held before it no
       * longer holds (its session ended, or it was told its id is unknown). */
      std::string mid(member_id.str ? member_id.str : "", member_id.len > 0 ? member_id.len : 0);
      ravlin_cgrp_set_member_id(rkcg, mid.c_str());
      // A zero rkcg_join_last makes the serve function skip the interval test, and the backoff set
      // above for a reply error is taken back. The second JoinGroup, now with the given id,
      // therefore does not wait out the usual delay.
      rkcg->rkcg_join_last = 0;
      rkcg->rkcg_join_backoff = 0;
      generation_lost(rkcg, "JoinGroup error", err);
      break;
    }
    case RAVLIN_RESP_ERR_ILLEGAL_GENERATION:
      generation_lost(rkcg, "JoinGroup error", err);
      break;
    default:
      ravlin_cgrp_rejoin(rkcg, "JoinGroup error: %s", ravlin_err2str(err));
  }
}

// Takes the group from WAIT_JOIN to the next step: the leader goes on to fetch metadata and run
// the assignor, a follower sends an empty SyncGroup and waits for its share. Errors from the
// transport, the parser, the broker or the choice of assignor are gathered into one err and sent
// to join_failed.
void handle_JoinGroup(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                      ravlin_buf_t *request, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  // This return comes before the first use of rkcg, so on destruction the handler does not touch
  // the group at all.
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  // The outstanding request is cleared before the checks for termination and outdated replies. A
  // reply that is then discarded still has to free the slot, or the group could not send another
  // JoinGroup.
  clear_wait_resp(rkcg, RAVLINP_JoinGroup);
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE) return;
  if (rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_JOIN) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOINGROUP",
               "JoinGroup response: discarding outdated request (now in join-state "
               "%s)",
               ravlin_cgrp_join_state_str(rkcg));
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
      // An assignor that is known but not enabled is refused like an unknown one. The previous
      // choice and its state are dropped too, and reply_error is set so that the rejoin backs off
      // although the broker itself reported no error.
      if (!rkas || !rkas->rkas_enabled) {
        ravlin_log(rk, RAVLIN_LOG_ERR, "JOINGROUP", "Unsupported assignment strategy \"%s\"", name.c_str());
        choose_assignor(rkcg, nullptr);
        err = RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL;
        reply_error = true;
      } else {
        choose_assignor(rkcg, rkas);
      }
    }
  }
  // The ids are length-counted strings, so they are compared by length first and then by bytes.
  // The check for a length of zero or more keeps a null id, with its negative length, from
  // reaching memcmp.
  bool is_leader = !err && resp.LeaderId.len == resp.MemberId.len && resp.MemberId.len >= 0 &&
                   std::memcmp(resp.LeaderId.str, resp.MemberId.str, static_cast<size_t>(resp.MemberId.len)) == 0;
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOINGROUP", "JoinGroup response: GenerationId %" PRId32 ", Protocol %.*s, LeaderId "
             "%.*s%s, my MemberId %.*s, member metadata count %d: %s", resp.GenerationId,
             resp.ProtocolName.len > 0 ? resp.ProtocolName.len : 0, resp.ProtocolName.str ? resp.ProtocolName.str : "",
             resp.LeaderId.len > 0 ? resp.LeaderId.len : 0, resp.LeaderId.str ? resp.LeaderId.str : "",
             is_leader ? " (me)" : "", resp.MemberId.len > 0 ? resp.MemberId.len : 0,
             resp.MemberId.str ? resp.MemberId.str : "", static_cast<int>(resp.Members.size()),
             err ? ravlin_err2str(err) : "(no error)");
  if (err) {
    join_failed(rkcg, rkb, err, request, reply_error, resp.MemberId);
    return;
  }
  std::string mid(resp.MemberId.str ? resp.MemberId.str : "", resp.MemberId.len > 0 ? resp.MemberId.len : 0);
  // The generation and member id are stored before either branch, because sync_group reads both
  // from the group handle when it builds the request.
  rkcg->rkcg_generation_id = resp.GenerationId;
  ravlin_cgrp_set_member_id(rkcg, mid.c_str());
  if (is_leader)
    leader_start(rkcg, resp, rkb);
  else
    sync_group(rkcg, nullptr, 0);
}

// Shared end of the SyncGroup path: it takes either an error or the raw member state, and leads to
// a rejoin or to a rebalance with the decoded assignment. A group that began terminating while the
// request was out takes the error path as well, so no new assignment is started.
void handle_SyncGroup_memberstate(ravlin_cgrp_t *rkcg, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                  const ravlin_proto_bytes_t *state) {
  ravlin_t *rk = rkcg->rkcg_rk;
  ravlin_topic_partition_list_t *assignment = nullptr;
  ravlin_proto_bytes_t *userdata = nullptr;
  if (!err && (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) err = RAVLIN_RESP_ERR__DESTROY;
  if (!err) {
    // Empty state is a valid answer, for instance when there are more members than partitions. It
    // becomes an empty list rather than an error, so the code below can rely on a non-null
    // assignment.
    if (!state->data || state->len <= 0)
      assignment = ravlin_topic_partition_list_new(0);
    else
      err = ravlin_consumer_protocol_member_assignment_read(rkb, state->data, static_cast<size_t>(state->len),
                                                            &assignment, &userdata);
  }
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "GRPSYNC", "Group \"%s\": synchronization failed: %s: rejoining",
               ravlin_cgrp_gid(rkcg), ravlin_err2str(err));
    if (err == RAVLIN_RESP_ERR_FENCED_INSTANCE_ID)
      ravlin_set_fatal_error(rk, err, "Fatal consumer error: %s", ravlin_err2str(err));
    // The id is emptied before generation_lost, since that call may start the rejoin and the
    // refused id must not go out again. An illegal generation keeps the id, because there it is
    // the generation that is stale.
    if (err == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID) ravlin_cgrp_set_member_id(rkcg, "");
    if (err == RAVLIN_RESP_ERR_ILLEGAL_GENERATION || err == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID)
      generation_lost(rkcg, "SyncGroup error", err);
    else
      ravlin_cgrp_rejoin(rkcg, "SyncGroup error: %s", ravlin_err2str(err));
    return;
  }
  // A successful sync starts the session timer, counted in microseconds: a timeout of 10000 ms
  // puts the deadline 10,000,000 after the current clock. Later heartbeat replies push it forward,
  // but do so only while it is non-zero.
  rkcg->rkcg_ts_session_timeout = ravlin_clock() + static_cast<int64_t>(rk->conf.session_timeout_ms) * 1000;
  // The assignor hears of the assignment before the rebalance acts on it, and may update the state
  // that join() later passes to rkas_get_metadata_cb. The userdata and group metadata are released
  // after the callback, while the assignment is needed until the end of the function.
  if (rkcg->rkcg_assignor && rkcg->rkcg_assignor->rkas_on_assignment_cb) {
    ravlin_consumer_group_metadata_t *cgmd = ravlin_cgrp_group_metadata(rkcg);
    rkcg->rkcg_assignor->rkas_on_assignment_cb(rkcg->rkcg_assignor, &rkcg->rkcg_assignor_state, assignment, userdata,
                                               cgmd);
    ravlin_consumer_group_metadata_destroy(cgmd);
  }
  ravlin_proto_bytes_destroy(userdata);
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGNMENT", "Group \"%s\": received assignment of %d partition(s)",
             ravlin_cgrp_gid(rkcg), assignment->cnt);
  if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE)
    ravlin_cgrp_handle_assignment_cooperative(rkcg, assignment);
  else
    ravlin_rebalance_op(rkcg, RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, assignment, "new assignment");
  ravlin_topic_partition_list_destroy(assignment);
}

void handle_SyncGroup(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                      ravlin_buf_t *request, void *opaque) {
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  if (rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SYNCGROUP",
               "SyncGroup response: discarding outdated request (now in join-state "
               "%s)",
               ravlin_cgrp_join_state_str(rkcg));
    // An outdated reply still releases rkcg_wait_resp, since join() would otherwise stay blocked
    // on a request that has been answered.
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
  // When the retry is accepted the same request is on its way again, so the function returns with
  // rkcg_wait_resp still set and the state still WAIT_SYNC. The final reply clears it further
  // down.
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
  // The flag is dropped for good and bad replies alike, because ravlin_cgrp_join_state_serve sends
  // no heartbeat while it is set. A successful retry at the end of this function sets it again.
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
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "HEARTBEAT",
             "Group \"%s\" heartbeat error response in state %s (join-state %s, %d "
             "partition(s) assigned): %s",
             ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg), ravlin_cgrp_join_state_str(rkcg),
             rkcg->rkcg_group_assignment ? rkcg->rkcg_group_assignment->cnt : 0, ravlin_err2str(err));
  // This relies on the order of the join-state values: those up to WAIT_SYNC are states in which
  // the member is still joining. The heartbeat was then sent for an earlier generation, and acting
  // on its error would disturb the join now under way.
  if (rkcg->rkcg_join_state <= RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "HEARTBEAT",
               "Heartbeat response: discarding outdated request (now in join-state "
               "%s)",
               ravlin_cgrp_join_state_str(rkcg));
    return;
  }
  switch (err) {
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR__TRANSPORT:
      ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "HEARTBEAT", "Heartbeat failed due to coordinator (%s) no longer available: "
                 "%s: re-querying for coordinator", rkcg->rkcg_curr_coord ? rkcg->rkcg_curr_coord->name : "none",
                 ravlin_err2str(err));
      // Losing the coordinator does not by itself end the membership, so the generation and
      // assignment are kept and only the coordinator is looked up again. The session deadline is
      // not extended here, so it keeps running until a coordinator answers.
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
      // The coordinator did answer, so the member's session counts as alive and the deadline moves
      // just as it does for a successful heartbeat.
      if (rkcg->rkcg_ts_session_timeout)
        rkcg->rkcg_ts_session_timeout = ravlin_clock() + static_cast<int64_t>(rk->conf.session_timeout_ms) * 1000;
      // A rebalance is already waiting for the application's assign or unassign call. Starting
      // another now would overlap with it; heartbeats go on in these two states, so the
      // coordinator can report the rebalance again later.
      if (rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL ||
          rkcg->rkcg_join_state == RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL)
        return;
      // An eager member gives up its whole assignment before it rejoins. A cooperative member
      // keeps its partitions and simply rejoins, unless an earlier rebalance is still in progress,
      // in which case this notice is skipped.
      if (ravlin_cgrp_rebalance_protocol(rkcg) == RAVLIN_REBALANCE_PROTOCOL_EAGER) {
        ravlin_cgrp_revoke_all_rejoin_maybe(rkcg, false, false, "rebalance in progress");
      } else if (ravlin_cgrp_rebalancing(rkcg)) {
        ravlin_dbg(rk, RAVLIN_DBG_CGRP, "REBALANCE",
                   "Group \"%.*s\": skipping COOPERATIVE rebalance in state %s "
                   "(join-state %s)%s%s%s",
                   ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg),
                   ravlin_cgrp_join_state_str(rkcg),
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
      // The request is back in flight if the retry was accepted, so the flag cleared at the top is
      // restored and the serve function does not send a second heartbeat beside it.
      if ((actions & RAVLIN_ERR_ACTION_RETRY) && ravlin_buf_retry(rkb, request))
        rkcg->rkcg_flags |= RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT;
    }
  }
}

// Ends the wait begun by ravlin_cgrp_leave, which also calls this directly with a null broker,
// reply and request when there is no coordinator. The request is therefore read only when there is
// no error and a reply exists.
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
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVEGROUP", "LeaveGroup response error in state %s: %s",
               ravlin_cgrp_state_str(rkcg), ravlin_err2str(err));
  else
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVEGROUP", "LeaveGroup response received in state %s",
               ravlin_cgrp_state_str(rkcg));
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  // An error reply ends the wait just as a good one does, so a coordinator that refuses the leave
  // can't hold up termination.
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_WAIT_LEAVE;
  ravlin_cgrp_try_terminate(rkcg);
}

void join(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // A join needs the coordinator up, the INIT state and no JoinGroup or SyncGroup outstanding. The
  // last test matters after a rejoin made while a request was out: the state is INIT again, but
  // the late reply has yet to arrive.
  if (rkcg->rkcg_state != RAVLIN_CGRP_STATE_UP || rkcg->rkcg_join_state != RAVLIN_CGRP_JOIN_STATE_INIT ||
      rkcg->rkcg_wait_resp != -1)
    return;
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_MAX_POLL_EXCEEDED) {
    int64_t last = rk->ts_last_poll.load();
    // A member that exceeded the poll interval stays out of the group until the application polls
    // again. With a limit of 300000 ms, a last poll 300001 ms ago still returns here, while one 5
    // ms ago clears the flag and joins. A last-poll value of INT64_MAX skips the age test.
    if (last != INT64_MAX && (ravlin_clock() - last) / 1000 > rk->conf.max_poll_interval_ms) return;
    rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_MAX_POLL_EXCEEDED;
    rkcg->rkcg_max_poll_wakeup.store(false);
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOIN", "Group \"%.*s\": join with %d subscribed topic(s)", ravlin_cgrp_gid_len(rkcg),
             ravlin_cgrp_gid(rkcg), rkcg->rkcg_subscribed_topics->cnt);
  int age = -1;
  if (ravlin_cgrp_metadata_refresh(rkcg, &age, "consumer join") == 1) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOIN", "Group \"%.*s\": postponing join until up-to-date metadata is available",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg));
    ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA);
    return;
  }
  if (rkcg->rkcg_subscribed_topics->cnt == 0) {
    // The list of matching topics may be out of date, so it is worked out again and then tested a
    // second time. If it is still empty there is nothing to join with, and the state stays INIT
    // for a later attempt.
    ravlin_cgrp_metadata_update_check(rkcg, false);
    if (rkcg->rkcg_subscribed_topics->cnt == 0) {
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "JOIN",
                 "Group \"%.*s\": no matching topics based on %dms old metadata: next "
                 "metadata refresh in %dms",
                 ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), age,
                 rk->conf.topic_metadata_refresh_interval_ms - age);
      return;
    }
  }
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  if (!coord) return;
  ravlin_rkb_dbg(coord, RAVLIN_DBG_CONSUMER, "JOIN",
                 "Joining group \"%.*s\" with %d subscribed topic(s) and member "
                 "id \"%.*s\"",
                 ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), rkcg->rkcg_subscribed_topics->cnt,
                 rkcg->rkcg_member_id->len > 0 ? rkcg->rkcg_member_id->len : 0, rkcg->rkcg_member_id->str);
  /* One protocol per enabled assignor, in strategy order. */
  kes_list_t topics;
  kes_list_init(&topics, rkcg->rkcg_subscribed_topics->cnt, nullptr);
  for (int i = 0; i < rkcg->rkcg_subscribed_topics->cnt; i++)
    kes_list_add(&topics, const_cast<char *>(static_cast<ravlin_topic_info_t *>(
                                                 rkcg->rkcg_subscribed_topics->elems[i])->topic));
  std::vector<ravlin_proto_bytes_t *> metadatas;
  // The protocol entries point into the blobs held by metadatas, which is why those are destroyed
  // only after the request has been made. An assignor that returns no metadata is still listed,
  // with a null pointer and length -1.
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
  // The state and the outstanding key are set before the request is sent, as handle_JoinGroup
  // asserts the key and discards a reply that finds another state.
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

ravlin_resp_err_t ravlin_assignor_run(ravlin_cgrp_t *rkcg, const ravlin_assignor_t *rkas,
                                      const ravlin_metadata_t *metadata, ravlin_group_member_t *members,
                                      int member_cnt, char *errstr, size_t errstr_size) {
  return ravlin_assignor_run0(rkcg->rkcg_rk, ravlin_cgrp_gid(rkcg), rkcg->rkcg_member_id, rkas, metadata, members,
                              member_cnt, errstr, errstr_size);
}

// One turn of the member's state machine. In INIT it applies a postponed subscribe or unsubscribe
// and then tries to join; with an assignment in place or being handed over it keeps the heartbeats
// going. The remaining states need no action here, as they advance when a reply or metadata
// arrives.
void ravlin_cgrp_join_state_serve(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  if (rk->fatal.err.load()) return;
  int64_t now = ravlin_clock();
  switch (rkcg->rkcg_join_state) {
    case RAVLIN_CGRP_JOIN_STATE_INIT:
      if (rkcg->rkcg_wait_resp != -1) break;
      if (rkcg->rkcg_next_subscription) {
        ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SUBSCRIBE", "Group \"%s\": invoking waiting postponed subscribe",
                   ravlin_cgrp_gid(rkcg));
        ravlin_topic_partition_list_t *next = rkcg->rkcg_next_subscription;
        // The pointer is cleared before the call, so the same postponed subscription is not
        // applied twice and one stored anew during the call is not overwritten. A waiting
        // subscription is taken ahead of a waiting unsubscribe, which is left for a later turn.
        rkcg->rkcg_next_subscription = nullptr;
        ravlin_cgrp_subscribe(rkcg, next);
      } else if (rkcg->rkcg_next_unsubscribe) {
        ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SUBSCRIBE", "Group \"%s\": invoking waiting postponed unsubscribe",
                   ravlin_cgrp_gid(rkcg));
        rkcg->rkcg_next_unsubscribe = false;
        ravlin_cgrp_unsubscribe(rkcg, true);
      }
      // Only a join that can go out starts the interval: a subscription
      // made before the coordinator is up joins as soon as it is.
      if (rkcg->rkcg_subscription && rkcg->rkcg_state == RAVLIN_CGRP_STATE_UP &&
          (rkcg->rkcg_join_last == 0 || now > rkcg->rkcg_join_last + 1000 * 1000 + rkcg->rkcg_join_backoff)) {
        // The attempt is stamped before join() runs, so one that returns early also counts and the
        // next is more than 1,000,000 microseconds later, unless rkcg_join_last is reset to 0. The
        // backoff applies to a single attempt and is used up here.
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
      // The time is stamped before the test for a heartbeat in transit, so with an interval of
      // 3000 ms an unanswered one is looked at again after another 3000 ms, not on each turn. A
      // member past its poll limit sends none.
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

// Sends nothing itself: it puts the group back into INIT, and the next turn of
// ravlin_cgrp_join_state_serve sends the JoinGroup once its interval and conditions allow. The
// reason is formatted for the log and cut off at 511 characters.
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
  // A postponed subscription counts as one, because the INIT case is about to apply it. With
  // neither, the member has nothing to rejoin for, so it leaves the group if a leave was due.
  if (!rkcg->rkcg_subscription && !rkcg->rkcg_next_subscription) {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "NOREJOIN", "Group \"%s\": Not %s group%s: %s: no subscribed topics",
               ravlin_cgrp_gid(rkcg), init ? "joining" : "rejoining", astr, reason);
    ravlin_cgrp_leave_maybe(rkcg);
  } else {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "REJOIN", "Group \"%s\": %s group%s: %s", ravlin_cgrp_gid(rkcg),
               init ? "Joining" : "Rejoining", astr, reason);
  }
  ravlin_cgrp_consumer_reset(rkcg);
  ravlin_cgrp_set_join_state(rkcg, RAVLIN_CGRP_JOIN_STATE_INIT);
  ravlin_cgrp_consumer_expedite_next_heartbeat(rkcg, "rejoining");
}

void ravlin_cgrp_leave(ravlin_cgrp_t *rkcg) {
  ravlin_t *rk = rkcg->rkcg_rk;
  // The id is copied first because the group's own is emptied on the next line, while the
  // LeaveGroup request still has to name the member that is leaving. The id is dropped even if an
  // earlier leave is still in transit.
  std::string member_id = rkcg->rkcg_member_id->str ? rkcg->rkcg_member_id->str : "";
  ravlin_cgrp_set_member_id(rkcg, "");
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WAIT_LEAVE) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVE",
               "Group \"%.*s\": leave (in state %s): LeaveGroupRequest already "
               "in-transit",
               ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg));
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVE", "Group \"%.*s\": leave (in state %s)", ravlin_cgrp_gid_len(rkcg),
             ravlin_cgrp_gid(rkcg), ravlin_cgrp_state_str(rkcg));
  rkcg->rkcg_flags |= RAVLIN_CGRP_F_WAIT_LEAVE;
  ravlin_broker_t *coord = ravlin_cgrp_get_coord(rkcg);
  if (coord) {
    ravlin_rkb_dbg(coord, RAVLIN_DBG_CONSUMER, "LEAVE", "Leaving group");
    ravlin_LeaveGroupRequest(coord, ravlin_cgrp_gid(rkcg), member_id.c_str(),
                             ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0}, handle_LeaveGroup, rkcg);
    ravlin_broker_destroy(coord);
  } else {
    // Without a coordinator there is nobody to tell, so the reply handler is called at once with
    // an error. It clears the WAIT_LEAVE flag just set and lets termination go on.
    handle_LeaveGroup(rk, nullptr, RAVLIN_RESP_ERR__WAIT_COORD, nullptr, nullptr, rkcg);
  }
}

bool ravlin_cgrp_leave_maybe(ravlin_cgrp_t *rkcg) {
  if (!(rkcg->rkcg_flags & RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE)) return false;
  // The flag is cleared before the remaining checks, so a requested leave is considered once, even
  // if one of them then decides against it. The return value is true only when a leave was
  // actually started.
  rkcg->rkcg_flags &= ~RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE;
  if (ravlin_cgrp_destroyed_without_close(rkcg)) return false;
  if (rkcg->rkcg_group_protocol == RAVLIN_GROUP_PROTOCOL_CONSUMER) {
    ravlin_cgrp_consumer_leave(rkcg);
    return true;
  }
  // A length of zero or more means that a group instance id is configured. Such a static member
  // does not send LeaveGroup when it terminates, so that it can come back under the same instance
  // id within the session timeout. It does leave when it is not terminating.
  if (rkcg->rkcg_group_instance_id->len >= 0 && (rkcg->rkcg_flags & RAVLIN_CGRP_F_TERMINATE)) return false;
  ravlin_cgrp_leave(rkcg);
  return true;
}

void ravlin_cgrp_group_leader_reset(ravlin_cgrp_t *rkcg, const char *reason) {
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "GRPLEADER", "Group \"%.*s\": resetting group leader info: %s",
             ravlin_cgrp_gid_len(rkcg), ravlin_cgrp_gid(rkcg), reason);
  // Calling this for a member that is not the leader, or twice in a row, does nothing beyond the
  // log line.
  if (!rkcg->rkcg_group_leader_members) return;
  for (int i = 0; i < rkcg->rkcg_group_leader_member_cnt; i++)
    ravlin_group_member_clear(&rkcg->rkcg_group_leader_members[i]);
  std::free(rkcg->rkcg_group_leader_members);
  // The null pointer is what tells assignor_handle_Metadata_op that this member no longer leads,
  // so a metadata answer that arrives later does not run the assignor on freed members.
  rkcg->rkcg_group_leader_members = nullptr;
  rkcg->rkcg_group_leader_member_cnt = 0;
}

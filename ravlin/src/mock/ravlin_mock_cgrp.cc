// ravlin_mock_cgrp.cc: the mock cluster's consumer groups. Classic groups
// run through Empty, Joining, Syncing, Rebalancing and Up: JoinGroup and
// SyncGroup responses are held until their phase completes, the first
// member (or the lowest group instance id) leads, sessions lapse on a 1 s
// timer (not while the group holds the member's request: its connection is
// not even read then). Everything here runs on the cluster's thread.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ravlin_handle.h"
#include "kes/kesmurmur2.h"
#include "mock/ravlin_mock_int.h"
#include "proto/ravlin_protocol.h"

// The state's enum value indexes this array, as it indexes the rows of the table in
// ravlin_mock_cgrp_classic_check_state. A state added or moved in the enum needs the same change
// in both places, or the logs name the wrong state and requests are judged by another state's row.
const char *const ravlin_mock_cgrp_classic_state_names[5] = {"Empty", "Joining", "Syncing", "Rebalancing", "Up"};

namespace {

// A null pointer or a null protocol string equals nothing, not even an empty std::string. The str
// test also has to come before the cast, since a null string can carry the length -1.
bool kstr_eq(const std::string &s, const ravlin_proto_str_t *k) {
  return k && k->str && s.size() == static_cast<size_t>(k->len) && !std::memcmp(s.data(), k->str, s.size());
}

// Null and empty both come out as an empty string, so a caller that must tell them apart tests str
// before copying.
std::string kstr_copy(const ravlin_proto_str_t &k) {
  return k.str ? std::string(k.str, static_cast<size_t>(k.len)) : std::string();
}

/* ------------------------------------------------------------------------ */
/* Classic groups */

void classic_rebalance(ravlin_mock_cgrp_classic_t *mcgrp, const char *reason);

// This only logs and stores the state. Starting the timer, answering held responses and dropping
// assignments are left to the caller, so a bare call here does not make a complete transition.
void classic_set_state(ravlin_mock_cgrp_classic_t *mcgrp, ravlin_mock_cgrp_classic_state_t state,
                       const char *reason) {
  if (mcgrp->state == state) return;
  ravlin_mock_dbg(mcgrp->cluster, "Mock consumer group %s with %d member(s) changing state %s -> %s: %s",
                  mcgrp->id.c_str(), static_cast<int>(mcgrp->members.size()),
                  ravlin_mock_cgrp_classic_state_names[mcgrp->state], ravlin_mock_cgrp_classic_state_names[state],
                  reason);
  mcgrp->state = state;
}

void classic_member_active(ravlin_mock_cgrp_classic_t *mcgrp, ravlin_mock_cgrp_classic_member_t *m) {
  ravlin_mock_dbg(mcgrp->cluster, "Marking mock consumer group member %s as active", m->id.c_str());
  // The clock is in microseconds, so the session timers multiply their millisecond time-outs by
  // 1000 before adding them to this value.
  m->ts_last_activity = ravlin_clock();
}

void classic_assignment_drop(ravlin_mock_cgrp_classic_t *mcgrp, ravlin_mock_cgrp_classic_member_t *m) {
  // assignment_cnt counts the members whose has_assignment is set. Testing the flag first keeps
  // the count right when the same member is dropped twice, for example by classic_sync_done and
  // later by classic_member_destroy.
  if (!m->has_assignment) return;
  m->has_assignment = false;
  m->assignment.reset();
  mcgrp->assignment_cnt--;
}

/* Completes a held response and sends it on the member's connection, which
 * is read again; without a connection the response is dropped. The session
 * counts from the send: while held the member could not show any activity. */
void classic_send_held(ravlin_mock_cgrp_classic_t *mcgrp, ravlin_mock_cgrp_classic_member_t *m) {
  ravlin_buf_t *resp = m->resp;
  // The pointer is cleared before the buffer is sent or destroyed, so the member no longer refers
  // to a buffer it has given up, and a second call finds null and returns.
  m->resp = nullptr;
  if (!resp) return;
  if (!m->conn) {
    ravlin_buf_destroy(resp);
    return;
  }
  classic_member_active(mcgrp, m);
  ravlin_mock_connection_set_blocking(m->conn, false);
  ravlin_mock_connection_send_response(m->conn, resp);
}

/* The rest of a JoinGroup response after its ThrottleTimeMs. */
void write_join_response(ravlin_buf_t *resp, ravlin_resp_err_t err, int32_t generation, const std::string &protocol,
                         const std::string &leader, const std::string &member_id,
                         const std::vector<const ravlin_mock_cgrp_classic_member_t *> &members) {
  // The version comes from the request that the buffer answers, so a response held through a whole
  // join window is still encoded for the client that sent it.
  const int16_t ver = resp->reqhdr.ApiVersion;
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  ravlin_buf_write_i32(resp, generation);
  // ProtocolName, Leader and MemberId are not nullable in these versions:
  // an error answers them empty, as Kafka's brokers do.
  ravlin_buf_write_str(resp, protocol.data(), static_cast<ssize_t>(protocol.size()));
  ravlin_buf_write_str(resp, leader.data(), static_cast<ssize_t>(leader.size()));
  ravlin_buf_write_str(resp, member_id.data(), static_cast<ssize_t>(member_id.size()));
  ravlin_buf_write_arraycnt(resp, members.size());
  for (const ravlin_mock_cgrp_classic_member_t *m : members) {
    ravlin_buf_write_str(resp, m->id.data(), static_cast<ssize_t>(m->id.size()));
    if (ver >= 5)
      ravlin_buf_write_str(resp, m->group_instance_id ? m->group_instance_id->c_str() : nullptr, -1);
    // Only the first listed protocol's metadata is sent. This fits classic_elect_leader, which
    // takes the leader's first protocol as the group's, and the JoinGroup handler, which compares
    // a joiner's first protocol with it.
    const std::optional<std::string> *md = m->protos.empty() ? nullptr : &m->protos.front().metadata;
    if (md && *md)
      ravlin_buf_write_bytes(resp, (*md)->data(), static_cast<ssize_t>((*md)->size()));
    else
      ravlin_buf_write_bytes(resp, "", 0);
    ravlin_buf_write_tags(resp);
  }
}

/* The rest of a SyncGroup response after its ThrottleTimeMs. The
 * Assignment is not nullable: none is answered as empty bytes. */
void write_sync_response(ravlin_buf_t *resp, ravlin_resp_err_t err, const std::optional<std::string> *assignment) {
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  // There are two ways to have no assignment: a null pointer, which callers pass with an error,
  // and an optional without a value.
  if (assignment && *assignment)
    ravlin_buf_write_bytes(resp, (*assignment)->data(), static_cast<ssize_t>((*assignment)->size()));
  else
    ravlin_buf_write_bytes(resp, "", 0);
}

/* Answers a response the member still holds with REBALANCE_IN_PROGRESS:
 * a member holds at most one. */
void classic_answer_held(ravlin_mock_cgrp_classic_t *mcgrp, ravlin_mock_cgrp_classic_member_t *m) {
  if (!m->resp) return;
  // The held buffer keeps its request's header, so ApiKey tells which body completes it. Its
  // ThrottleTimeMs, where the version has one, was already written before the response was parked,
  // so only the rest is added here.
  if (m->resp->reqhdr.ApiKey == RAVLINP_JoinGroup)
    write_join_response(m->resp, RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS, -1, "", "", m->id, {});
  else
    write_sync_response(m->resp, RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS, nullptr);
  classic_send_held(mcgrp, m);
}

// Ends the Syncing phase for every member, with success when the leader's assignments are in, or
// with an error when the phase times out or a rebalance cuts it short. Either way each pending
// assignment is dropped, so assignment_cnt is back at 0 before the next generation is counted.
void classic_sync_done(ravlin_mock_cgrp_classic_t *mcgrp, ravlin_resp_err_t err) {
  for (auto &mp : mcgrp->members) {
    ravlin_mock_cgrp_classic_member_t *m = mp.get();
    // The copy must be taken before classic_assignment_drop resets the assignment below. It serves
    // members whose SyncGroup arrives once the group is Up, and DescribeGroups. On an error the
    // copy from the last successful sync stays.
    if (!err) m->synced_assignment = m->has_assignment ? m->assignment : std::nullopt;
    if (m->resp) {
      write_sync_response(m->resp, err, err ? nullptr : &m->assignment);
      classic_send_held(mcgrp, m);
    } else if (m->conn) {
      ravlin_mock_connection_set_blocking(m->conn, false);
    }
    classic_assignment_drop(mcgrp, m);
  }
}

// Frees the member, so the caller must not use m afterwards. It must be a member of this group, as
// the erase relies on finding it. No rebalance is started here: callers remove all the members
// they have to and then call classic_rebalance once.
void classic_member_destroy(ravlin_mock_cgrp_classic_t *mcgrp, ravlin_mock_cgrp_classic_member_t *m) {
  if (m->resp) {
    ravlin_buf_destroy(m->resp);
    m->resp = nullptr;
  }
  // Its connection is read again: nothing will answer the dropped request.
  if (m->conn) ravlin_mock_connection_set_blocking(m->conn, false);
  classic_assignment_drop(mcgrp, m);
  // The leader is a plain pointer into members and would dangle once the member is erased.
  if (mcgrp->leader == m) mcgrp->leader = nullptr;
  auto it = std::find_if(mcgrp->members.begin(), mcgrp->members.end(), [m](const auto &p) { return p.get() == m; });
  mcgrp->members.erase(it);
}

// Needs at least one member, since the leader is used without a test below; the timer callback
// checks this first. The first member leads unless a later one has a lower instance id, and that
// is compared only when both have one. With instance ids "b", none, "a" the lead goes from the
// first to the third; with none, "a" the first keeps it.
void classic_elect_leader(ravlin_mock_cgrp_classic_t *mcgrp) {
  // The generation rises only here, when the join window closes. While the group is still Joining,
  // requests that carry the previous generation therefore still match.
  mcgrp->generation_id++;
  mcgrp->leader = nullptr;
  for (auto &mp : mcgrp->members) {
    ravlin_mock_cgrp_classic_member_t *m = mp.get();
    if (!mcgrp->leader)
      mcgrp->leader = m;
    else if (mcgrp->leader->group_instance_id && m->group_instance_id &&
             *m->group_instance_id < *mcgrp->leader->group_instance_id)
      mcgrp->leader = m;
  }
  ravlin_mock_cgrp_classic_member_t *l = mcgrp->leader;
  ravlin_mock_dbg(mcgrp->cluster,
                  "Consumer group %s with %d member(s) is rebalancing: elected leader is %s (group.instance.id = %s), "
                  "generation id %d",
                  mcgrp->id.c_str(), static_cast<int>(mcgrp->members.size()), l->id.c_str(),
                  l->group_instance_id ? l->group_instance_id->c_str() : "(null)", mcgrp->generation_id);
  mcgrp->protocol_name = l->protos.empty() ? std::string() : l->protos.front().name;
}

// The one-shot timer that moves the group on. Joining ends in Syncing, or in Empty without
// members; Syncing that runs out goes to Rebalancing; Rebalancing that runs out opens a new join
// window through classic_rebalance. The same timer serves all three phases, and each transition
// starts it anew with its own delay.
void classic_rebalance_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *mcgrp = static_cast<ravlin_mock_cgrp_classic_t *>(arg);
  ravlin_mock_cluster_t *mcluster = mcgrp->cluster;
  ravlin_mock_dbg(mcluster, "Mock consumer group %s FSM timeout in state %s", mcgrp->id.c_str(),
                  ravlin_mock_cgrp_classic_state_names[mcgrp->state]);
  switch (mcgrp->state) {
    case RAVLIN_MOCK_CGRP_STATE_JOINING: {
      if (mcgrp->members.empty()) {
        classic_set_state(mcgrp, RAVLIN_MOCK_CGRP_STATE_EMPTY, "no members joined");
        break;
      }
      classic_elect_leader(mcgrp);
      // The leader needs every member and its metadata to compute the assignment; the others get
      // an empty list. The raw pointers stay valid because nothing in the loop below removes a
      // member.
      std::vector<const ravlin_mock_cgrp_classic_member_t *> all;
      for (auto &mp : mcgrp->members) all.push_back(mp.get());
      for (auto &mp : mcgrp->members) {
        ravlin_mock_cgrp_classic_member_t *m = mp.get();
        // A member that did not rejoin in this window, or whose connection closed, has nothing to
        // answer. It still belongs to the new generation and is in the leader's list until its
        // session lapses or it leaves.
        if (!m->resp || !m->conn) continue;
        const bool is_leader = m == mcgrp->leader;
        write_join_response(m->resp, RAVLIN_RESP_ERR_NO_ERROR, mcgrp->generation_id, *mcgrp->protocol_name,
                            mcgrp->leader->id, m->id, is_leader ? all : std::vector<const ravlin_mock_cgrp_classic_member_t *>{});
        classic_send_held(mcgrp, m);
        // The member is not waiting on this connection any more, so the link is cut. Its SyncGroup
        // sets the connection again, and if this one closes in between, the member is not
        // affected.
        m->conn = nullptr;
      }
      // Remembered for classic_rebalance, which shortens the next join window from Rebalancing
      // when the number of members is still the same.
      mcgrp->last_member_cnt = static_cast<int>(mcgrp->members.size());
      classic_set_state(mcgrp, RAVLIN_MOCK_CGRP_STATE_SYNCING, "leader elected, waiting for all members to sync");
      // The delay is in microseconds: a session time-out of 10000 ms gives 10000000. The lower
      // bound of 1 keeps the delay positive when a client sent zero or a negative time-out.
      ravlin_timer_start_oneshot(&mcluster->timers, &mcgrp->rebalance_tmr, true,
                                 std::max<int64_t>(1, int64_t{mcgrp->session_timeout_ms} * 1000),
                                 classic_rebalance_tmr_cb, mcgrp);
      break;
    }
    case RAVLIN_MOCK_CGRP_STATE_SYNCING:
      // Members already waiting in SyncGroup are told to rejoin, and their connections are read
      // again so that the new JoinGroup can arrive.
      classic_sync_done(mcgrp, RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS);
      classic_set_state(mcgrp, RAVLIN_MOCK_CGRP_STATE_REBALANCING, "timed out waiting for all members to synchronize");
      // Members that never rejoin must not keep the group here for good.
      ravlin_timer_start_oneshot(&mcluster->timers, &mcgrp->rebalance_tmr, true,
                                 std::max<int64_t>(1, int64_t{mcgrp->rebalance_timeout_ms} * 1000),
                                 classic_rebalance_tmr_cb, mcgrp);
      break;
    case RAVLIN_MOCK_CGRP_STATE_REBALANCING:
      classic_rebalance(mcgrp, "timed out waiting for all members to re-Join or Leave");
      break;
    // The timer started for Syncing is not stopped when the group reaches Up, so it can still fire
    // there. Nothing is left to do then.
    default:
      break;
  }
}

// Opens a join window, whose length depends on the state the group comes from, and leaves the rest
// to classic_rebalance_tmr_cb when it closes. JoinGroup requests that arrive meanwhile are parked
// on their members.
void classic_rebalance(ravlin_mock_cgrp_classic_t *mcgrp, const char *reason) {
  ravlin_mock_cluster_t *mcluster = mcgrp->cluster;
  // A window that is already open is not extended: later joiners and leavers share the time that
  // remains.
  if (mcgrp->state == RAVLIN_MOCK_CGRP_STATE_JOINING) return;
  // The window ends a second before a session would, provided the session is longer than a second:
  // 10000 ms gives a window of 9000 ms, while 800 ms stays 800 ms. Subtracting from the short one
  // would leave a negative delay.
  const int32_t s = mcgrp->session_timeout_ms > 1000 ? mcgrp->session_timeout_ms - 1000 : mcgrp->session_timeout_ms;
  int32_t window = s;
  switch (mcgrp->state) {
    case RAVLIN_MOCK_CGRP_STATE_EMPTY: {
      // The defaults are read under the cluster's lock, which is held for this one read only and
      // released before the state changes and the timer is started.
      std::lock_guard lk(mcluster->lock);
      window = mcluster->defaults.group_initial_rebalance_delay_ms;
      break;
    }
    case RAVLIN_MOCK_CGRP_STATE_REBALANCING:
      // If as many members are present as at the last election, 100 ms is enough; otherwise the
      // full window gives the others time. A new member is added to the list before this runs, so
      // after an election with 2 members a third joiner makes 3 against 2 and gets the long
      // window.
      window = static_cast<int>(mcgrp->members.size()) == mcgrp->last_member_cnt ? 100 : s;
      break;
    case RAVLIN_MOCK_CGRP_STATE_SYNCING:
      // SyncGroup requests still held belong to the generation being given up. They have to be
      // answered now, and their assignments dropped, so that the count starts from 0 in the next
      // sync phase.
      classic_sync_done(mcgrp, RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS);
      break;
    default:
      break;
  }
  classic_set_state(mcgrp, RAVLIN_MOCK_CGRP_STATE_JOINING, reason);
  ravlin_timer_start_oneshot(&mcluster->timers, &mcgrp->rebalance_tmr, true,
                             std::max<int64_t>(1, int64_t{window} * 1000), classic_rebalance_tmr_cb, mcgrp);
}

// Runs once a second, so a lapsed session can be noticed up to about a second late. All lapsed
// members are removed first and then one rebalance is started for them together. If none remain,
// the join window that follows finds the list empty and the group turns Empty.
void classic_session_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *mcgrp = static_cast<ravlin_mock_cgrp_classic_t *>(arg);
  const int64_t now = ravlin_clock();
  bool removed = false;
  // The index moves on only when a member is kept. Removing one shifts the next into its place,
  // and an increment would skip it. For the time test: with a time-out of 6000 ms and activity at
  // second 10, the member stays while the clock is below second 16.
  for (size_t i = 0; i < mcgrp->members.size();) {
    ravlin_mock_cgrp_classic_member_t *m = mcgrp->members[i].get();
    // A member whose JoinGroup or SyncGroup the group holds is waiting on the
    // group, not gone: its window or sync time-out answers it. Timing it out
    // would drop that answer, and with a session of 1 s or less the join
    // window ends just when the session would lapse.
    if (m->resp || m->ts_last_activity + int64_t{mcgrp->session_timeout_ms} * 1000 > now) {
      i++;
      continue;
    }
    ravlin_mock_dbg(mcgrp->cluster, "Member %s session timed out for group %s", m->id.c_str(), mcgrp->id.c_str());
    classic_member_destroy(mcgrp, m);
    removed = true;
  }
  if (removed) classic_rebalance(mcgrp, "member timeout");
}

// Only JoinGroup comes here and so creates groups; the other classic requests use the find
// function and report an unknown group. A group that turns Empty is kept until
// ravlin_mock_cgrps_destroy.
ravlin_mock_cgrp_classic_t *classic_get(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *group_id) {
  if (ravlin_mock_cgrp_classic_t *g = ravlin_mock_cgrp_classic_find(mcluster, group_id)) return g;
  auto g = std::make_unique<ravlin_mock_cgrp_classic_t>();
  g->cluster = mcluster;
  g->id = kstr_copy(*group_id);
  // The timer keeps a raw pointer to the group. It stays valid because moving the unique_ptr into
  // the vector, or growing the vector, does not move the group itself.
  ravlin_timer_start(&mcluster->timers, &g->session_tmr, 1000000, classic_session_tmr_cb, g.get());
  mcluster->cgrps_classic.push_back(std::move(g));
  return mcluster->cgrps_classic.back().get();
}

void classic_destroy(ravlin_mock_cgrp_classic_t *mcgrp) {
  ravlin_mock_cluster_t *mcluster = mcgrp->cluster;
  // Both timers are stopped before the members go, since their callbacks walk the members through
  // the group pointer. The group object is freed by the caller afterwards.
  ravlin_timer_stop(&mcluster->timers, &mcgrp->rebalance_tmr, true);
  ravlin_timer_stop(&mcluster->timers, &mcgrp->session_tmr, true);
  for (auto &m : mcgrp->members)
    if (m->resp) ravlin_buf_destroy(m->resp);
  mcgrp->members.clear();
}

/* The ClientId of a request's header (after Size, ApiKey, ApiVersion and CorrelationId). */
std::string request_client_id(const ravlin_buf_t *rkbuf) {
  // A slice of its own is read from the start of the buffer, so the read position of the request
  // is left as it is. The offset of 12 is Size 4, ApiKey 2, ApiVersion 2 and CorrelationId 4.
  kes_slice_t s;
  kes_slice_init_full(&s, &rkbuf->buf);
  uint8_t len[2];
  if (kes_slice_seek(&s, 12) == -1 || kes_slice_read(&s, len, 2) != 2) return {};
  // The length is big-endian and signed: bytes 00 07 give 7, and ff ff give -1 for a null
  // ClientId, which is returned as an empty string. The cast to int16_t is what makes the second
  // case negative.
  int16_t n = static_cast<int16_t>((len[0] << 8) | len[1]);
  std::string id(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0 && kes_slice_read(&s, id.data(), id.size()) != id.size()) return {};
  return id;
}

/* The error common to the group requests: injected, then the coordinator. */
ravlin_resp_err_t group_request_error(ravlin_mock_connection_t *mconn, ravlin_buf_t *resp,
                                      const ravlin_proto_str_t *group_id) {
  // The injected error comes first, so a test gets it even from a broker that does not coordinate
  // the group. Only then is the coordinator looked up, and it has to be the very broker the
  // request came in on.
  if (ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp)) return err;
  ravlin_mock_broker_t *coord = ravlin_mock_cluster_get_coord(mconn->broker->cluster, 0, group_id);
  if (!coord) return RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE;
  if (coord != mconn->broker) return RAVLIN_RESP_ERR_NOT_COORDINATOR;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

}  // namespace

ravlin_mock_cgrp_classic_t *ravlin_mock_cgrp_classic_find(ravlin_mock_cluster_t *mcluster,
                                                          const ravlin_proto_str_t *group_id) {
  // A null id finds no group, and callers then treat the group as unknown.
  if (!group_id || !group_id->str) return nullptr;
  for (auto &g : mcluster->cgrps_classic)
    if (kstr_eq(g->id, group_id)) return g.get();
  return nullptr;
}

ravlin_mock_cgrp_classic_member_t *ravlin_mock_cgrp_classic_member_find(ravlin_mock_cgrp_classic_t *mcgrp,
                                                                        const ravlin_proto_str_t *member_id) {
  if (!member_id || !member_id->str) return nullptr;
  for (auto &m : mcgrp->members)
    if (kstr_eq(m->id, member_id)) return m.get();
  return nullptr;
}

// The generation is tested before the state. Take a group at generation 4: while it is Joining, a
// heartbeat with 4 gets REBALANCE_IN_PROGRESS, which tells the client to rejoin. Once the election
// has raised the generation to 5, the same heartbeat gets ILLEGAL_GENERATION. LeaveGroup carries
// no generation, so its handler passes -1 and it is not tested.
ravlin_resp_err_t ravlin_mock_cgrp_classic_check_state(ravlin_mock_cgrp_classic_t *mcgrp,
                                                       ravlin_mock_cgrp_classic_member_t *member, int16_t ApiKey,
                                                       int32_t generation_id) {
  const bool generation_checked =
      ApiKey == RAVLINP_Heartbeat || ApiKey == RAVLINP_SyncGroup || ApiKey == RAVLINP_OffsetCommit;
  if (generation_checked && generation_id != mcgrp->generation_id) return RAVLIN_RESP_ERR_ILLEGAL_GENERATION;
  if (ApiKey == RAVLINP_OffsetCommit && !member) return RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID;
  constexpr ravlin_resp_err_t ok = RAVLIN_RESP_ERR_NO_ERROR, inv = RAVLIN_RESP_ERR_INVALID_REQUEST,
                              busy = RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS;
  // Rows by state; columns LeaveGroup, Heartbeat, SyncGroup, OffsetCommit (JoinGroup is always ok).
  // A member of the current generation commits while the group is Joining,
  // as Kafka's coordinator lets it: what it read before rejoining is not read
  // again by the partitions' next owner.
  static constexpr ravlin_resp_err_t table[5][4] = {
      {inv, inv, inv, inv},   /* Empty */
      {ok, busy, busy, ok},   /* Joining */
      {ok, busy, ok, busy},   /* Syncing */
      {ok, busy, busy, ok},   /* Rebalancing */
      {ok, ok, inv, ok},      /* Up */
  };
  int col;
  switch (ApiKey) {
    case RAVLINP_LeaveGroup: col = 0; break;
    case RAVLINP_Heartbeat: col = 1; break;
    case RAVLINP_SyncGroup: col = 2; break;
    case RAVLINP_OffsetCommit: col = 3; break;
    default: return ok;
  }
  // For SyncGroup in Up, the handler has already answered requests of this generation without
  // assignments, so INVALID_REQUEST here is left for those that bring some.
  return table[mcgrp->state][col];
}

// Decides whether an offset commit may go ahead. A classic group is looked up first and settles
// the matter if it exists. Otherwise a next-generation group is tried, where the number passed as
// generation is the member's epoch. An id known to neither is accepted, so a client can commit
// offsets without joining a group.
ravlin_resp_err_t ravlin_mock_cgrp_offset_commit_check(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *group_id,
                                                       const ravlin_proto_str_t *member_id, int32_t generation) {
  if (ravlin_mock_cgrp_classic_t *g = ravlin_mock_cgrp_classic_find(mcluster, group_id)) {
    ravlin_mock_cgrp_classic_member_t *m = ravlin_mock_cgrp_classic_member_find(g, member_id);
    if (!m) return RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID;
    return ravlin_mock_cgrp_classic_check_state(g, m, RAVLINP_OffsetCommit, generation);
  }
  if (ravlin_mock_cgrp_consumer_t *g = ravlin_mock_cgrp_consumer_find(mcluster, group_id)) {
    ravlin_mock_cgrp_consumer_member_t *m = ravlin_mock_cgrp_consumer_member_find(g, member_id);
    if (!m) return RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID;
    if (m->current_member_epoch != generation) return RAVLIN_RESP_ERR_STALE_MEMBER_EPOCH;
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Timers are stopped before the groups are freed because the callbacks hold raw group pointers.
// Classic groups also destroy the responses they still hold; next-generation heartbeats are
// answered at once, so those groups hold none.
void ravlin_mock_cgrps_destroy(ravlin_mock_cluster_t *mcluster) {
  for (auto &g : mcluster->cgrps_classic) classic_destroy(g.get());
  mcluster->cgrps_classic.clear();
  for (auto &g : mcluster->cgrps_consumer) ravlin_timer_stop(&mcluster->timers, &g->session_tmr, true);
  mcluster->cgrps_consumer.clear();
}

// Removes the closing connection from every member that refers to it. The members themselves stay:
// a client can come back on another connection with its member id, and otherwise its session
// lapses.
void ravlin_mock_cgrps_connection_closed(ravlin_mock_cluster_t *mcluster, ravlin_mock_connection_t *mconn) {
  for (auto &g : mcluster->cgrps_classic)
    for (auto &m : g->members) {
      if (m->conn != mconn) continue;
      m->conn = nullptr;
      // The held response can no longer be delivered. Dropping it also ends the protection that
      // classic_session_tmr_cb gives a waiting member, so from now on the session can time out.
      if (m->resp) {
        ravlin_buf_destroy(m->resp);
        m->resp = nullptr;
      }
    }
  // Next-generation members forget what they own and were sent: their next
  // heartbeat gets the whole target again.
  for (auto &g : mcluster->cgrps_consumer)
    for (auto &m : g->members) {
      if (m->conn != mconn) continue;
      m->conn = nullptr;
      // Without these lists the member no longer counts as holding partitions in can_bump_epoch,
      // so it does not keep others from moving to their targets.
      m->current_assignment.reset();
      m->returned_assignment.reset();
    }
}

/* ------------------------------------------------------------------------ */
/* JoinGroup, SyncGroup, Heartbeat, LeaveGroup */

int ravlin_mock_handle_JoinGroup(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // JoinGroup is answered at once only on an error. Otherwise the response is parked on the
  // member, and classic_rebalance_tmr_cb completes it when the join window closes.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  // The instance starts as null because versions below 5 do not carry it, and it is tested further
  // down whatever the version.
  ravlin_proto_str_t group, member_id, instance{-1, nullptr}, protocol_type;
  int32_t session_timeout, rebalance_timeout = -1, cnt;
  ravlin_buf_read_str(rkbuf, &group);
  ravlin_buf_read_i32(rkbuf, &session_timeout);
  if (ver >= 1) ravlin_buf_read_i32(rkbuf, &rebalance_timeout);
  ravlin_buf_read_str(rkbuf, &member_id);
  if (ver >= 5) ravlin_buf_read_str(rkbuf, &instance);
  ravlin_buf_read_str(rkbuf, &protocol_type);
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 1000000)) return ravlin_mock_parse_failed(resp);
  // The reader's limit above is far higher, so a count between the two parses but is refused here,
  // with a log line that tells why.
  if (cnt > 1000) {
    ravlin_mock_dbg(mcluster, "JoinGroupRequest: ProtocolCnt %d > max allowed 1000", cnt);
    return ravlin_mock_parse_failed(resp);
  }
  std::vector<ravlin_mock_cgrp_classic_member_t::Proto> protos;
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_proto_str_t name;
    ravlin_proto_bytes_t md;
    ravlin_buf_read_str(rkbuf, &name);
    ravlin_buf_read_bytes(rkbuf, &md);
    ravlin_buf_skip_tags(rkbuf);
    if (rkbuf->err) return ravlin_mock_parse_failed(resp);
    ravlin_mock_cgrp_classic_member_t::Proto p{kstr_copy(name), std::nullopt};
    // Null metadata stays distinct from empty metadata. Name and metadata are copied because the
    // member keeps them after this request has been handled.
    if (md.data) p.metadata.emplace(static_cast<const char *>(md.data), static_cast<size_t>(md.len));
    protos.push_back(std::move(p));
  }
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  if (ver >= 2) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */

  ravlin_resp_err_t err = group_request_error(mconn, resp, &group);
  ravlin_mock_cgrp_classic_t *mcgrp = err ? nullptr : classic_get(mcluster, &group);
  // A group that is not Empty keeps the protocol of its last election, and a joiner's first
  // protocol must be the same. With "range" elected, a client listing "roundrobin" and then
  // "range" is refused, as only the first is compared. An Empty group takes any protocol, but the
  // list may not be empty.
  if (mcgrp && (protos.empty() || (mcgrp->state != RAVLIN_MOCK_CGRP_STATE_EMPTY && mcgrp->protocol_name &&
                                   protos.front().name != *mcgrp->protocol_name)))
    err = RAVLIN_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL;
  if (err) {
    write_join_response(resp, err, -1, "", "", "", {});
    ravlin_mock_connection_send_response(mconn, resp);
    return 0;
  }
  ravlin_mock_cgrp_classic_member_t *m = ravlin_mock_cgrp_classic_member_find(mcgrp, &member_id);
  // An unknown member id is not an error here: a member is created under the id the client gave. A
  // client without one gets the new object's address printed as text, which differs from that of
  // any other member alive at the time.
  if (!m) {
    auto fresh = std::make_unique<ravlin_mock_cgrp_classic_member_t>();
    if (member_id.str && member_id.len > 0) {
      fresh->id = kstr_copy(member_id);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", static_cast<void *>(fresh.get()));
      fresh->id = buf;
    }
    if (instance.str && instance.len > 0) fresh->group_instance_id = kstr_copy(instance);
    mcgrp->members.push_back(std::move(fresh));
    m = mcgrp->members.back().get();
  }
  // A member that sends a second request while the group holds its first must have the first one
  // answered before m->resp is overwritten below. In a window that is already open,
  // classic_rebalance returns at once and would not do it.
  classic_answer_held(mcgrp, m);
  // This runs before the request's time-outs are stored, so a window derived from the session
  // time-out uses the value of an earlier join. A group coming from Empty uses the cluster's
  // initial delay instead.
  if (mcgrp->state != RAVLIN_MOCK_CGRP_STATE_JOINING) classic_rebalance(mcgrp, "member join");
  mcgrp->session_timeout_ms = session_timeout;
  // Version 0 has no rebalance time-out, which leaves it at -1, and the session time-out is used
  // in its place.
  mcgrp->rebalance_timeout_ms = rebalance_timeout >= 0 ? rebalance_timeout : session_timeout;
  m->protos = std::move(protos);
  m->client_id = request_client_id(rkbuf);
  m->client_host = mconn->peer_str;
  mcgrp->protocol_type = kstr_copy(protocol_type);
  // From here the member owns the response. The connection is not read until classic_send_held
  // releases it, so a client cannot pile up requests behind the one being held.
  m->resp = resp;
  m->conn = mconn;
  ravlin_mock_connection_set_blocking(mconn, true);
  classic_member_active(mcgrp, m);
  return 0;
}

// Followers' requests are parked until the leader's arrives with the assignments. That one fills
// in every member, completes the generation and releases all of them in classic_sync_done; a
// follower arriving later is answered directly from its synced assignment.
int ravlin_mock_handle_SyncGroup(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_proto_str_t group, member_id, instance, ptype, pname;
  int32_t generation, cnt;
  ravlin_buf_read_str(rkbuf, &group);
  ravlin_buf_read_i32(rkbuf, &generation);
  ravlin_buf_read_str(rkbuf, &member_id);
  if (ver >= 3) ravlin_buf_read_str(rkbuf, &instance);
  if (ver >= 5) {
    ravlin_buf_read_str(rkbuf, &ptype);
    ravlin_buf_read_str(rkbuf, &pname);
  }
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 1000000)) return ravlin_mock_parse_failed(resp);
  struct Entry {
    ravlin_proto_str_t member;
    ravlin_proto_bytes_t assignment;
  };
  std::vector<Entry> entries;
  for (int32_t i = 0; i < cnt; i++) {
    Entry e;
    ravlin_buf_read_str(rkbuf, &e.member);
    ravlin_buf_read_bytes(rkbuf, &e.assignment);
    ravlin_buf_skip_tags(rkbuf);
    if (rkbuf->err) return ravlin_mock_parse_failed(resp);
    // Entries refer to the request's data without copying it. They are used up before this
    // function returns, and what a member keeps is copied into its own string further down.
    entries.push_back(e);
  }
  if (ver >= 1) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */

  ravlin_resp_err_t err = group_request_error(mconn, resp, &group);
  ravlin_mock_cgrp_classic_t *mcgrp = nullptr;
  ravlin_mock_cgrp_classic_member_t *m = nullptr;
  // Each step runs only while no error is set, so the first error found is the one answered, and
  // mcgrp and m are both set whenever err is still clear.
  if (!err && !(mcgrp = ravlin_mock_cgrp_classic_find(mcluster, &group))) err = RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND;
  if (!err && !(m = ravlin_mock_cgrp_classic_member_find(mcgrp, &member_id))) err = RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID;
  if (!err && mcgrp->state == RAVLIN_MOCK_CGRP_STATE_UP && generation == mcgrp->generation_id && cnt <= 0) {
    // A member whose SyncGroup comes after the leader's completed the
    // generation gets what that sync gave it, as from Kafka's brokers.
    classic_member_active(mcgrp, m);
    // The pending assignment was reset when the generation completed, so the copy kept by
    // classic_sync_done is sent.
    write_sync_response(resp, RAVLIN_RESP_ERR_NO_ERROR, &m->synced_assignment);
    ravlin_mock_connection_send_response(mconn, resp);
    return 0;
  }
  if (!err) err = ravlin_mock_cgrp_classic_check_state(mcgrp, m, RAVLINP_SyncGroup, generation);
  if (!err) classic_member_active(mcgrp, m);
  // The roles are strict: the leader has to bring assignments and a follower must not. The member
  // has already been marked active by then, so a request refused for this reason still extends its
  // session.
  if (!err && m == mcgrp->leader && cnt == 0) err = RAVLIN_RESP_ERR_INVALID_PARTITIONS;
  if (!err && m != mcgrp->leader && cnt > 0) err = RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION;
  if (!err) {
    for (const Entry &e : entries) {
      ravlin_mock_cgrp_classic_member_t *target = ravlin_mock_cgrp_classic_member_find(mcgrp, &e.member);
      // Assignments for ids that are not in the group are passed over, and the rest of the list
      // still counts.
      if (!target) continue;
      // Dropping first keeps the count right when the leader names a member twice: it goes up by
      // 1, back down and up again, so the member counts once and its last entry wins.
      classic_assignment_drop(mcgrp, target);
      target->has_assignment = true;
      if (e.assignment.data)
        target->assignment.emplace(static_cast<const char *>(e.assignment.data), static_cast<size_t>(e.assignment.len));
      mcgrp->assignment_cnt++;
    }
    if (m == mcgrp->leader) {
      // As Kafka's coordinator does, the leader's sync completes the
      // generation: a member it left out gets an empty assignment.
      for (auto &mp : mcgrp->members) {
        if (mp->has_assignment) continue;
        mp->has_assignment = true;
        mp->assignment.emplace();
        mcgrp->assignment_cnt++;
      }
    }
    // A repeated SyncGroup replaces the one still held, so that one is answered before its pointer
    // is overwritten.
    classic_answer_held(mcgrp, m);
    m->resp = resp;
    m->conn = mconn;
    ravlin_mock_connection_set_blocking(mconn, true);
    ravlin_mock_dbg(mcluster, "Mock consumer group %s: awaiting %d/%d syncing members in state %s", mcgrp->id.c_str(),
                    mcgrp->assignment_cnt, static_cast<int>(mcgrp->members.size()),
                    ravlin_mock_cgrp_classic_state_names[mcgrp->state]);
    // With 3 members, two followers that sync first leave the count at 0 and wait. If the leader
    // then names 2 members, the fill-in above adds the third, 3 reaches 3, and all held requests
    // are answered, the leader's own included. That is why its response is parked before this
    // test.
    if (mcgrp->assignment_cnt >= static_cast<int>(mcgrp->members.size())) {
      classic_sync_done(mcgrp, RAVLIN_RESP_ERR_NO_ERROR);
      classic_set_state(mcgrp, RAVLIN_MOCK_CGRP_STATE_UP, "all members synced");
    }
    return 0;
  }
  write_sync_response(resp, err, nullptr);
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

// The error code is how a client learns of a rebalance. Only a heartbeat that passes the check
// extends the session, so a member that keeps sending them during a rebalance without rejoining
// still times out.
int ravlin_mock_handle_Heartbeat(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_proto_str_t group, member_id, instance;
  int32_t generation;
  ravlin_buf_read_str(rkbuf, &group);
  ravlin_buf_read_i32(rkbuf, &generation);
  ravlin_buf_read_str(rkbuf, &member_id);
  if (ver >= 3) ravlin_buf_read_str(rkbuf, &instance);
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  if (ver >= 1) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_resp_err_t err = group_request_error(mconn, resp, &group);
  ravlin_mock_cgrp_classic_t *mcgrp = nullptr;
  ravlin_mock_cgrp_classic_member_t *m = nullptr;
  if (!err && !(mcgrp = ravlin_mock_cgrp_classic_find(mcluster, &group))) err = RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND;
  if (!err && !(m = ravlin_mock_cgrp_classic_member_find(mcgrp, &member_id))) err = RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID;
  if (!err) err = ravlin_mock_cgrp_classic_check_state(mcgrp, m, RAVLINP_Heartbeat, generation);
  if (!err) classic_member_active(mcgrp, m);
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

int ravlin_mock_handle_LeaveGroup(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_proto_str_t group;
  struct Leaver {
    ravlin_proto_str_t member;
    ravlin_proto_str_t instance{-1, nullptr};
  };
  std::vector<Leaver> leavers;
  ravlin_buf_read_str(rkbuf, &group);
  if (ver >= 3) {
    // From version 3 a batch of members leaves, each answered on its own.
    int32_t cnt;
    if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 1000)) return ravlin_mock_parse_failed(resp);
    for (int32_t i = 0; i < cnt; i++) {
      Leaver l;
      ravlin_proto_str_t reason;
      ravlin_buf_read_str(rkbuf, &l.member);
      ravlin_buf_read_str(rkbuf, &l.instance);
      if (ver >= 5) ravlin_buf_read_str(rkbuf, &reason);
      ravlin_buf_skip_tags(rkbuf);
      if (rkbuf->err) return ravlin_mock_parse_failed(resp);
      leavers.push_back(l);
    }
  } else {
    Leaver l;
    ravlin_buf_read_str(rkbuf, &l.member);
    leavers.push_back(l);
  }
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  if (ver >= 1) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_resp_err_t err = group_request_error(mconn, resp, &group);
  ravlin_mock_cgrp_classic_t *mcgrp = nullptr;
  if (!err && !(mcgrp = ravlin_mock_cgrp_classic_find(mcluster, &group))) err = RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND;
  std::vector<ravlin_resp_err_t> member_errs;
  bool left = false;
  // An error common to the request is given to every member. A member named twice leaves the first
  // time and is unknown the second, because it has been destroyed in between.
  for (const Leaver &l : leavers) {
    ravlin_resp_err_t merr = err;
    ravlin_mock_cgrp_classic_member_t *m = nullptr;
    if (!merr && !(m = ravlin_mock_cgrp_classic_member_find(mcgrp, &l.member))) merr = RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID;
    if (!merr) merr = ravlin_mock_cgrp_classic_check_state(mcgrp, m, RAVLINP_LeaveGroup, -1);
    if (!merr) {
      ravlin_mock_dbg(mcluster, "Member %s is leaving group %s", m->id.c_str(), mcgrp->id.c_str());
      classic_member_destroy(mcgrp, m);
      left = true;
    }
    member_errs.push_back(merr);
  }
  // One rebalance covers the whole batch. Here mcgrp is set, since a member can only have left a
  // group that was found.
  if (left) classic_rebalance(mcgrp, "explicit member leave");
  // Below version 3 there is exactly one leaver, so front() exists and its result, which includes
  // any common error, is the error of the whole response.
  if (ver < 3) {
    ravlin_buf_write_i16(resp, static_cast<int16_t>(member_errs.front()));
  } else {
    ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
    // A common error is reported once at the top with an empty member list; otherwise the list has
    // one result for each leaver, in the order of the request.
    ravlin_buf_write_arraycnt(resp, err ? 0 : leavers.size());
    for (size_t i = 0; !err && i < leavers.size(); i++) {
      ravlin_buf_write_str(resp, leavers[i].member.str, leavers[i].member.str ? leavers[i].member.len : -1);
      ravlin_buf_write_str(resp, leavers[i].instance.str, leavers[i].instance.str ? leavers[i].instance.len : -1);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(member_errs[i]));
      ravlin_buf_write_tags(resp);
    }
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ListGroups and DescribeGroups (version 0): the classic groups a broker
 * coordinates, as Kafka names their states. */

namespace {

// Kafka has one name for the time before all have joined, so Joining and Rebalancing both map to
// "PreparingRebalance" through the default case. Clients compare these strings, unlike the names
// in the state array, which are for the logs.
const char *classic_state_kafka_name(ravlin_mock_cgrp_classic_state_t state) {
  switch (state) {
    case RAVLIN_MOCK_CGRP_STATE_EMPTY:
      return "Empty";
    case RAVLIN_MOCK_CGRP_STATE_SYNCING:
      return "CompletingRebalance";
    case RAVLIN_MOCK_CGRP_STATE_UP:
      return "Stable";
    default:
      return "PreparingRebalance";
  }
}

void write_std_str(ravlin_buf_t *resp, const std::string &s) {
  ravlin_buf_write_str(resp, s.data(), static_cast<ssize_t>(s.size()));
}

// No value goes out as a null pointer, where write_sync_response sends empty bytes instead.
void write_opt_bytes(ravlin_buf_t *resp, const std::optional<std::string> &b) {
  if (b)
    ravlin_buf_write_bytes(resp, b->data(), static_cast<ssize_t>(b->size()));
  else
    ravlin_buf_write_bytes(resp, nullptr, 0);
}

}  // namespace

int ravlin_mock_handle_ListGroups(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp);
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  // The matching groups are gathered first because the count is written ahead of them. On an error
  // the list stays empty and a count of 0 follows the code.
  std::vector<const ravlin_mock_cgrp_classic_t *> mine;
  if (!err)
    for (const auto &g : mcluster->cgrps_classic) {
      ravlin_proto_str_t id{static_cast<int32_t>(g->id.size()), g->id.data()};
      if (ravlin_mock_cluster_get_coord(mcluster, 0, &id) == mconn->broker) mine.push_back(g.get());
    }
  ravlin_buf_write_i32(resp, static_cast<int32_t>(mine.size()));
  for (const auto *g : mine) {
    write_std_str(resp, g->id);
    write_std_str(resp, g->protocol_type);
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

// Answers one entry for each id asked for, in order. The error check runs for each id as well, so
// ids in the same request can get different errors, for example when they have different
// coordinators.
int ravlin_mock_handle_DescribeGroups(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  int32_t cnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 100000)) return ravlin_mock_parse_failed(resp);
  std::vector<ravlin_proto_str_t> ids(static_cast<size_t>(cnt > 0 ? cnt : 0));
  for (auto &id : ids)
    if (!ravlin_buf_read_str(rkbuf, &id)) return ravlin_mock_parse_failed(resp);
  ravlin_buf_write_i32(resp, static_cast<int32_t>(ids.size()));
  for (const auto &id : ids) {
    ravlin_resp_err_t err = group_request_error(mconn, resp, &id);
    ravlin_mock_cgrp_classic_t *g = err ? nullptr : ravlin_mock_cgrp_classic_find(mcluster, &id);
    ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
    ravlin_buf_write_str(resp, id.str, id.str ? id.len : -1);
    // A group the coordinator does not know is Kafka's "Dead" one without members.
    ravlin_buf_write_str(resp, g ? classic_state_kafka_name(g->state) : "Dead", -1);
    write_std_str(resp, g ? g->protocol_type : std::string());
    write_std_str(resp, g && g->protocol_name ? *g->protocol_name : std::string());
    ravlin_buf_write_i32(resp, g ? static_cast<int32_t>(g->members.size()) : 0);
    for (size_t i = 0; g && i < g->members.size(); i++) {
      const ravlin_mock_cgrp_classic_member_t *m = g->members[i].get();
      write_std_str(resp, m->id);
      write_std_str(resp, m->client_id);
      write_std_str(resp, m->client_host);
      const ravlin_mock_cgrp_classic_member_t::Proto *chosen = nullptr;
      // The metadata shown is that of the protocol the group elected. Before the first election,
      // or if the member does not list that protocol, there is none.
      for (const auto &p : m->protos)
        if (g->protocol_name && p.name == *g->protocol_name) chosen = &p;
      write_opt_bytes(resp, chosen ? chosen->metadata : std::nullopt);
      write_opt_bytes(resp, m->synced_assignment);
    }
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Next-generation groups */

namespace {

// The topic name is left out on purpose: partitions a client reports as owned carry only the topic
// id, and a comparison by name would not match them with the target.
bool same_tp(const ravlin_mock_tp_s &a, const ravlin_mock_tp_s &b) {
  return a.partition == b.partition && !std::memcmp(a.topic_id, b.topic_id, 16);
}

bool tplist_has(const ravlin_mock_tplist_t &l, const ravlin_mock_tp_s &tp) {
  return std::any_of(l.begin(), l.end(), [&](const ravlin_mock_tp_s &e) { return same_tp(e, tp); });
}

bool uuid_zero(const uint8_t id[16]) {
  return std::all_of(id, id + 16, [](uint8_t b) { return b == 0; });
}

/* The entries that carry a topic id, in order. */
ravlin_mock_tplist_t assignable(const ravlin_mock_tplist_t &l) {
  ravlin_mock_tplist_t out;
  for (const auto &e : l)
    if (!uuid_zero(e.topic_id)) out.push_back(e);
  return out;
}

void consumer_member_active(ravlin_mock_cgrp_consumer_t *mcgrp, ravlin_mock_cgrp_consumer_member_t *m) {
  ravlin_mock_dbg(mcgrp->cluster, "Marking mock consumer group member %s as active", m->id.c_str());
  m->ts_last_activity = ravlin_clock();
}

// A target set by hand stays in force while members come and go. Otherwise the range assignment is
// computed anew, which raises the group epoch even if no partition changes hands.
void consumer_recompute(ravlin_mock_cgrp_consumer_t *mcgrp) {
  if (mcgrp->manual_assignment) return;
  ravlin_mock_cgrp_consumer_target_assignment_set(mcgrp, ravlin_mock_cgrp_consumer_target_assignment_calculate_range(mcgrp));
}

// Frees the member, so m must not be used afterwards. The recomputation must follow the erase, or
// the leaving member would be given partitions again.
void consumer_member_destroy(ravlin_mock_cgrp_consumer_t *mcgrp, ravlin_mock_cgrp_consumer_member_t *m) {
  auto it = std::find_if(mcgrp->members.begin(), mcgrp->members.end(), [m](const auto &p) { return p.get() == m; });
  mcgrp->members.erase(it);
  consumer_recompute(mcgrp);
}

void consumer_member_fenced(ravlin_mock_cgrp_consumer_t *mcgrp, ravlin_mock_cgrp_consumer_member_t *m) {
  ravlin_mock_dbg(mcgrp->cluster, "Member %s is fenced from group %s", m->id.c_str(), mcgrp->id.c_str());
  consumer_member_destroy(mcgrp, m);
}

// Unlike in the classic groups, each lapsed member is followed by its own recomputation, so two
// that lapse in the same run raise the group epoch by 2 unless the assignment is manual. The index
// stays put after a removal, as the next member moves into that place.
void consumer_session_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *mcgrp = static_cast<ravlin_mock_cgrp_consumer_t *>(arg);
  const int64_t now = ravlin_clock();
  for (size_t i = 0; i < mcgrp->members.size();) {
    ravlin_mock_cgrp_consumer_member_t *m = mcgrp->members[i].get();
    if (m->ts_last_activity + int64_t{mcgrp->session_timeout_ms} * 1000 > now) {
      i++;
      continue;
    }
    ravlin_mock_dbg(mcgrp->cluster, "Member %s session timed out for group %s", m->id.c_str(), mcgrp->id.c_str());
    consumer_member_fenced(mcgrp, m);
  }
}

ravlin_mock_cgrp_consumer_t *consumer_get(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *group_id) {
  if (ravlin_mock_cgrp_consumer_t *g = ravlin_mock_cgrp_consumer_find(mcluster, group_id)) return g;
  auto g = std::make_unique<ravlin_mock_cgrp_consumer_t>();
  g->cluster = mcluster;
  g->id = kstr_copy(*group_id);
  ravlin_timer_start(&mcluster->timers, &g->session_tmr, 1000000, consumer_session_tmr_cb, g.get());
  mcluster->cgrps_consumer.push_back(std::move(g));
  return mcluster->cgrps_consumer.back().get();
}

/* A random version-4 UUID in URL-safe base64 without padding (22 characters). */
std::string new_member_id() {
  uint8_t id[16];
  for (auto &b : id) b = static_cast<uint8_t>(kes_jitter(0, 255));
  // These two lines set the version and variant bits: in byte 6 the high half becomes 4, so a7
  // turns into 47, and in byte 8 the top two bits become 10, so ff turns into bf.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Each byte adds 8 bits and each character takes 6. At most 12 bits are pending at any time, so
  // older bits shifted out of the 32-bit accumulator do not matter. The 128 bits give 21
  // characters and leave 2 bits, which the last character carries, shifted left by 4.
  for (uint8_t b : id) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(tbl[(acc >> bits) & 0x3f]);
    }
  }
  if (bits) out.push_back(tbl[(acc << (6 - bits)) & 0x3f]);
  return out;
}

/* The member a heartbeat speaks for, created or updated; none when it names
 * no member and cannot create one. */
ravlin_mock_cgrp_consumer_member_t *consumer_member_add(ravlin_mock_cgrp_consumer_t *mcgrp,
                                                        ravlin_mock_connection_t *mconn,
                                                        const ravlin_proto_str_t &member_id,
                                                        const ravlin_proto_str_t &instance_id,
                                                        const std::optional<std::vector<std::string>> &topics) {
  ravlin_mock_cluster_t *mcluster = mcgrp->cluster;
  ravlin_mock_cgrp_consumer_member_t *m = ravlin_mock_cgrp_consumer_member_find(mcgrp, &member_id);
  bool created = false;
  // A static member that restarts without a member id is found by its instance id and keeps its
  // old id and state. If the request names some other member id, the instance id is in use and the
  // heartbeat is refused.
  if (!m && instance_id.str) {
    for (auto &p : mcgrp->members)
      if (p->instance_id && kstr_eq(*p->instance_id, &instance_id)) m = p.get();
    if (m && member_id.len > 0) return nullptr;
  }
  if (!m) {
    // A heartbeat from an unknown member without subscriptions cannot create one. The caller
    // answers UNKNOWN_MEMBER_ID, which tells a client whose member was removed to join again.
    if (!topics || topics->empty()) return nullptr;
    auto fresh = std::make_unique<ravlin_mock_cgrp_consumer_member_t>();
    fresh->id = member_id.len > 0 ? kstr_copy(member_id) : new_member_id();
    if (instance_id.str) fresh->instance_id = kstr_copy(instance_id);
    fresh->target_member_epoch = mcgrp->group_epoch;
    mcgrp->members.push_back(std::move(fresh));
    m = mcgrp->members.back().get();
    created = true;
  }
  bool changed = false;
  if (topics) {
    // Sorting and removing duplicates makes the comparison independent of the order the client
    // sent: "b", "a", "a" is the same subscription as "a", "b" and causes no recomputation. A
    // request without a topic list leaves the subscription as it was.
    std::vector<std::string> sub = *topics;
    std::sort(sub.begin(), sub.end());
    sub.erase(std::unique(sub.begin(), sub.end()), sub.end());
    if (!m->subscribed_topics || *m->subscribed_topics != sub) {
      m->subscribed_topics = std::move(sub);
      changed = true;
    }
  }
  {
    // The time-outs are taken from the defaults on each heartbeat, so a change there reaches an
    // existing group with its next one. The lock covers only these two reads.
    std::lock_guard lk(mcluster->lock);
    mcgrp->session_timeout_ms = mcluster->defaults.group_consumer_session_timeout_ms;
    mcgrp->heartbeat_interval_ms = mcluster->defaults.group_consumer_heartbeat_interval_ms;
  }
  m->conn = mconn;
  consumer_member_active(mcgrp, m);
  if (changed || created) consumer_recompute(mcgrp);
  return m;
}

/* True when no other member holds a partition of the candidate. */
bool can_bump_epoch(const ravlin_mock_cgrp_consumer_t *mcgrp, const ravlin_mock_cgrp_consumer_member_t *m,
                    const ravlin_mock_tplist_t &candidate) {
  for (const auto &op : mcgrp->members) {
    const ravlin_mock_cgrp_consumer_member_t *o = op.get();
    if (o == m) continue;
    // The longer of the two lists counts as held, so partitions being revoked stay blocked until
    // their owner confirms. If another member owns 0 to 3 and was sent 0 and 1, partition 2 is
    // still held; once it reports only 0 and 1, partition 2 is free.
    const ravlin_mock_tplist_t *held = nullptr;
    if (o->current_assignment && o->returned_assignment)
      held = o->current_assignment->size() > o->returned_assignment->size() ? &*o->current_assignment
                                                                            : &*o->returned_assignment;
    else if (o->current_assignment)
      held = &*o->current_assignment;
    else if (o->returned_assignment)
      held = &*o->returned_assignment;
    if (!held) continue;
    for (const auto &tp : candidate)
      if (tplist_has(*held, tp)) return false;
  }
  return true;
}

/* Moves a member one step towards its target: the list to send (or none)
 * and the epoch to answer through *epoch (-1: fenced). */
std::optional<ravlin_mock_tplist_t> next_assignment(ravlin_mock_cgrp_consumer_t *mcgrp,
                                                    ravlin_mock_cgrp_consumer_member_t *m,
                                                    const std::optional<ravlin_mock_tplist_t> &owned, int32_t *epoch) {
  int32_t e = *epoch;
  const int32_t c = m->current_member_epoch;
  // What the member reports replaces what was known. A heartbeat without the list leaves the last
  // report in place.
  if (owned) m->current_assignment = *owned;
  // Epoch 0 is a member joining and is not fenced. Any other epoch must be the member's current
  // one, with the lost answer below as the one exception.
  if (e > 0 && e != c) {
    /* As the broker does: a member whose answer with its new epoch was lost
     * comes back with the previous one and, in a full request, partitions of
     * its target; it is answered as at its epoch, with its assignment again. */
    const bool answer_lost = e == m->previous_member_epoch && owned && m->target_assignment &&
                             std::all_of(owned->begin(), owned->end(),
                                         [&](const auto &tp) { return tplist_has(*m->target_assignment, tp); });
    if (!answer_lost) {
      *epoch = -1;
      return std::nullopt;
    }
    // From here the member counts as being at its current epoch. Clearing the returned list makes
    // the assignment go out again even though it was sent before.
    e = c;
    m->returned_assignment.reset();
  }
  *epoch = c;
  if (!m->target_assignment) return std::nullopt;
  ravlin_mock_tplist_t candidate;
  // The member has reached its target. The full assignment is sent once, and later heartbeats get
  // no list until something changes.
  if (e == c && m->target_member_epoch == c) {
    if (m->returned_assignment) return std::nullopt;
    candidate = assignable(*m->target_assignment);
  } else {
    // Partitions are given up before any are added. With 0 to 3 owned and a target of 0 and 1, the
    // member is sent 0 and 1 but stays at its epoch. When it reports 0 and 1, nothing is left to
    // revoke and the epoch can move.
    bool revoking = false;
    if (m->current_assignment) {
      ravlin_mock_tplist_t keep;
      for (const auto &tp : *m->current_assignment)
        if (tplist_has(*m->target_assignment, tp)) keep.push_back(tp);
      if (keep.size() < m->current_assignment->size()) {
        candidate = std::move(keep);
        revoking = true;
      }
    }
    if (!revoking) {
      candidate = assignable(*m->target_assignment);
      // Some other member still holds a partition of the target. This member is answered with its
      // old epoch and no list, and tries again with its next heartbeat.
      if (!can_bump_epoch(mcgrp, m, candidate)) return std::nullopt;
      // The old epoch is remembered so that the member is recognised if the answer with its new
      // epoch gets lost.
      m->previous_member_epoch = c;
      m->current_member_epoch = m->target_member_epoch;
      *epoch = m->current_member_epoch;
    }
  }
  // With equal sizes and every candidate found in the returned list, the two are the same set and
  // nothing is sent. The epoch may still have moved, as it does once a revocation is confirmed.
  if (m->returned_assignment && m->returned_assignment->size() == candidate.size() &&
      std::all_of(candidate.begin(), candidate.end(), [&](const auto &tp) { return tplist_has(*m->returned_assignment, tp); }))
    return std::nullopt;
  m->returned_assignment = candidate;
  return candidate;
}

}  // namespace

ravlin_mock_cgrp_consumer_t *ravlin_mock_cgrp_consumer_find(ravlin_mock_cluster_t *mcluster,
                                                            const ravlin_proto_str_t *group_id) {
  if (!group_id || !group_id->str) return nullptr;
  for (auto &g : mcluster->cgrps_consumer)
    if (kstr_eq(g->id, group_id)) return g.get();
  return nullptr;
}

ravlin_mock_cgrp_consumer_member_t *ravlin_mock_cgrp_consumer_member_find(ravlin_mock_cgrp_consumer_t *mcgrp,
                                                                          const ravlin_proto_str_t *member_id) {
  if (!member_id || !member_id->str) return nullptr;
  for (auto &m : mcgrp->members)
    if (kstr_eq(m->id, member_id)) return m.get();
  return nullptr;
}

ravlin_mock_cgrp_consumer_target_assignment_t ravlin_mock_cgrp_consumer_target_assignment_calculate_range(
    const ravlin_mock_cgrp_consumer_t *mcgrp) {
  ravlin_mock_cgrp_consumer_target_assignment_t ta;
  // Topics stand in the order they are first met and subscribers in the order of the group's
  // members, so the same members and subscriptions give the same result.
  std::vector<std::pair<std::string, std::vector<size_t>>> subscribers; /* topic, member indexes */
  for (size_t i = 0; i < mcgrp->members.size(); i++) {
    const auto &m = mcgrp->members[i];
    // Every member gets an entry, also one without subscriptions, so that setting the assignment
    // gives it an empty target at the new epoch instead of leaving its old one.
    ta.member_ids.push_back(m->id);
    ta.assignment.emplace_back();
    if (!m->subscribed_topics) continue;
    for (const std::string &t : *m->subscribed_topics) {
      auto it = std::find_if(subscribers.begin(), subscribers.end(), [&](const auto &s) { return s.first == t; });
      if (it == subscribers.end()) {
        subscribers.emplace_back(t, std::vector<size_t>{});
        it = subscribers.end() - 1;
      }
      it->second.push_back(i);
    }
  }
  for (const auto &[name, subs] : subscribers) {
    const ravlin_mock_topic_t *mtopic = ravlin_mock_topic_find(mcgrp->cluster, name.c_str());
    if (!mtopic) continue;
    const int32_t p = mtopic->partition_cnt, n = static_cast<int32_t>(subs.size());
    // Each subscriber gets q partitions in a row, and the first r get one more. With 7 partitions
    // and 3 members q is 2 and r is 1, which gives 0 to 2, 3 and 4, and 5 and 6. With 2 partitions
    // and 3 members the last gets none. A topic is listed only with a subscriber, so n is at least
    // 1.
    const int32_t q = p / n, r = p % n;
    int32_t s = 0;
    for (int32_t k = 0; k < n; k++) {
      const int32_t count = q + (k < r ? 1 : 0);
      for (int32_t part = s; part < s + count; part++) {
        ravlin_mock_tp_s tp;
        tp.topic = name;
        std::memcpy(tp.topic_id, mtopic->id, 16);
        tp.partition = part;
        ta.assignment[subs[static_cast<size_t>(k)]].push_back(tp);
      }
      s += count;
    }
  }
  return ta;
}

// Raises the group epoch on every call and gives it to the members named, who then work towards
// the target through next_assignment. Ids without a member are skipped, and members that are not
// named keep their old target and target epoch.
void ravlin_mock_cgrp_consumer_target_assignment_set(ravlin_mock_cgrp_consumer_t *mcgrp,
                                                     const ravlin_mock_cgrp_consumer_target_assignment_t &ta) {
  const int32_t g = ++mcgrp->group_epoch;
  for (size_t i = 0; i < ta.member_ids.size() && i < ta.assignment.size(); i++) {
    ravlin_proto_str_t k{static_cast<int32_t>(ta.member_ids[i].size()), ta.member_ids[i].c_str()};
    ravlin_mock_cgrp_consumer_member_t *m = ravlin_mock_cgrp_consumer_member_find(mcgrp, &k);
    if (!m) continue;
    ravlin_mock_tplist_t target = ta.assignment[i];
    // Entries given by name only get the topic's id filled in, as later comparisons go by id. If
    // the topic does not exist the id stays unset, and assignable() leaves the entry out of what
    // is sent.
    for (auto &tp : target)
      if (uuid_zero(tp.topic_id))
        if (const ravlin_mock_topic_t *t = ravlin_mock_topic_find(mcgrp->cluster, tp.topic.c_str()))
          std::memcpy(tp.topic_id, t->id, 16);
    m->target_assignment = std::move(target);
    m->target_member_epoch = g;
  }
}

// Does nothing unless the group already exists. A null assignment hands the group back to the
// automatic one.
void ravlin_mock_cgrp_consumer_target_assignment_apply(ravlin_mock_cluster_t *mcluster, const char *group_id,
                                                       const ravlin_mock_cgrp_consumer_target_assignment_t *ta) {
  ravlin_proto_str_t k{static_cast<int32_t>(std::strlen(group_id)), group_id};
  ravlin_mock_cgrp_consumer_t *mcgrp = ravlin_mock_cgrp_consumer_find(mcluster, &k);
  if (!mcgrp) return;
  // The flag has to be changed before consumer_recompute runs, since that returns at once while
  // the assignment is manual.
  mcgrp->manual_assignment = ta != nullptr;
  if (ta)
    ravlin_mock_cgrp_consumer_target_assignment_set(mcgrp, *ta);
  else
    consumer_recompute(mcgrp);
}

int ravlin_mock_handle_ConsumerGroupHeartbeat(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_proto_str_t group, member_id, instance, rack, assignor;
  int32_t member_epoch, rebalance_timeout, tcnt;
  ravlin_buf_read_str(rkbuf, &group);
  ravlin_buf_read_str(rkbuf, &member_id);
  ravlin_buf_read_i32(rkbuf, &member_epoch);
  ravlin_buf_read_str(rkbuf, &instance);
  ravlin_buf_read_str(rkbuf, &rack);
  ravlin_buf_read_i32(rkbuf, &rebalance_timeout);
  if (!ravlin_buf_read_arraycnt(rkbuf, &tcnt, 1000000)) return ravlin_mock_parse_failed(resp);
  std::optional<std::vector<std::string>> topics;
  // A null list, with a count of -1, means no change since the last heartbeat, while a count of 0
  // is a list that is really empty. The optional keeps the two apart, here and for the owned
  // partitions below.
  if (tcnt >= 0) topics.emplace();
  for (int32_t i = 0; i < tcnt; i++) {
    ravlin_proto_str_t t;
    if (!ravlin_buf_read_str(rkbuf, &t)) return ravlin_mock_parse_failed(resp);
    topics->push_back(kstr_copy(t));
  }
  ravlin_buf_read_str(rkbuf, &assignor);
  int32_t pcnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 1000000)) return ravlin_mock_parse_failed(resp);
  std::optional<ravlin_mock_tplist_t> owned;
  if (pcnt >= 0) owned.emplace();
  // The topic found last is kept, so neighbouring entries with the same id need only one lookup.
  const ravlin_mock_topic_t *last = nullptr;
  for (int32_t i = 0; i < pcnt; i++) {
    uint8_t id[16];
    int32_t n;
    ravlin_buf_read_uuid(rkbuf, id);
    if (!ravlin_buf_read_arraycnt(rkbuf, &n, 100000)) return ravlin_mock_parse_failed(resp);
    const ravlin_mock_topic_t *t =
        last && !std::memcmp(last->id, id, 16) ? last : (uuid_zero(id) ? nullptr : ravlin_mock_topic_find_by_id(mcluster, id));
    last = t;
    for (int32_t j = 0; j < n; j++) {
      int32_t part;
      if (!ravlin_buf_read_i32(rkbuf, &part)) return ravlin_mock_parse_failed(resp);
      // Partitions of an unknown topic are left out of the owned list, but they still have to be
      // read to reach the next entry.
      if (!t) continue;
      ravlin_mock_tp_s tp;
      std::memcpy(tp.topic_id, id, 16);
      tp.partition = part;
      owned->push_back(tp);
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
  }
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);

  ravlin_resp_err_t err = group_request_error(mconn, resp, &group);
  // Kept apart from err, which can change below: only an error from this first check may remove
  // the member at the end.
  const ravlin_resp_err_t injected = err;
  // Negative epochs down to -2 mean that the member leaves, and a rebalance time-out of -1 means
  // it is unchanged, so only values below those are refused.
  if (!err && (!group.str || !member_id.str || member_epoch < -2 || rebalance_timeout < -1))
    err = RAVLIN_RESP_ERR_INVALID_REQUEST;
  ravlin_mock_cgrp_consumer_t *mcgrp = nullptr;
  ravlin_mock_cgrp_consumer_member_t *m = nullptr;
  std::optional<ravlin_mock_tplist_t> assignment;
  int32_t epoch = member_epoch;
  bool reconciled = false;
  if (!err) {
    mcgrp = consumer_get(mcluster, &group);
    m = consumer_member_add(mcgrp, mconn, member_id, instance, topics);
    if (!m) {
      err = RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID;
    } else if (member_epoch < 0) {
      const bool is_static = m->instance_id.has_value();
      ravlin_mock_dbg(mcluster, "Member %s is leaving group %s, is static: %s", m->id.c_str(), mcgrp->id.c_str(),
                      is_static ? "true" : "false");
      // A static member that leaves is kept with its target so that it can come back under its
      // instance id. Clearing the returned list makes its assignment go out again. A dynamic
      // member is removed, and its partitions are shared out anew.
      if (is_static)
        m->returned_assignment.reset();
      else
        consumer_member_destroy(mcgrp, m);
      // The member may just have been freed, so the pointer is cleared and nothing further down
      // can use it.
      m = nullptr;
    } else {
      assignment = next_assignment(mcgrp, m, owned, &epoch);
      reconciled = true;
      if (epoch == -1) err = RAVLIN_RESP_ERR_FENCED_MEMBER_EPOCH;
    }
  }
  // When a test injects one of these errors, the member is really removed, so the group's state
  // agrees with what the client is told and its partitions go to the others.
  if (injected == RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID || injected == RAVLIN_RESP_ERR_FENCED_MEMBER_EPOCH) {
    if ((mcgrp = ravlin_mock_cgrp_consumer_find(mcluster, &group)))
      if (ravlin_mock_cgrp_consumer_member_t *f = ravlin_mock_cgrp_consumer_member_find(mcgrp, &member_id))
        consumer_member_fenced(mcgrp, f);
  }

  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  ravlin_buf_write_str(resp, ravlin_err2str(err), -1);
  // The member id is sent only after a successful reconciliation, which is also when m is known to
  // be set. A leaving member gets null and its own epoch back.
  if (reconciled && epoch != -1)
    ravlin_buf_write_str(resp, m->id.data(), static_cast<ssize_t>(m->id.size()));
  else
    ravlin_buf_write_str(resp, nullptr, -1);
  ravlin_buf_write_i32(resp, reconciled ? epoch : member_epoch);
  ravlin_buf_write_i32(resp, mcgrp ? mcgrp->heartbeat_interval_ms : 0);
  if (assignment) {
    // Sorting by id and then partition brings a topic's entries together, so the grouping below
    // need only compare with the last group: A0, A2, B1 becomes A with 0 and 2, then B with 1. It
    // must come first, as the groups point at ids inside this list.
    std::sort(assignment->begin(), assignment->end(), [](const ravlin_mock_tp_s &a, const ravlin_mock_tp_s &b) {
      int c = std::memcmp(a.topic_id, b.topic_id, 16);
      return c != 0 ? c < 0 : a.partition < b.partition;
    });
    // The marker 1 says that an assignment follows, even one without topics, which tells the
    // member to own nothing. The -1 below means no news, and the member keeps what it has.
    ravlin_buf_write_i8(resp, 1);
    std::vector<std::pair<const uint8_t *, std::vector<int32_t>>> by_topic;
    for (const auto &tp : *assignment) {
      if (by_topic.empty() || std::memcmp(by_topic.back().first, tp.topic_id, 16)) by_topic.emplace_back(tp.topic_id, std::vector<int32_t>{});
      by_topic.back().second.push_back(tp.partition);
    }
    ravlin_buf_write_arraycnt(resp, by_topic.size());
    for (const auto &[id, parts] : by_topic) {
      ravlin_buf_write_uuid(resp, id);
      ravlin_buf_write_arraycnt(resp, parts.size());
      for (int32_t p : parts) ravlin_buf_write_i32(resp, p);
      ravlin_buf_write_tags(resp);
    }
    ravlin_buf_write_tags(resp);
  } else {
    ravlin_buf_write_i8(resp, -1);
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

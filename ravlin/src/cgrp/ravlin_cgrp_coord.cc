// ravlin_cgrp_coord.cc: where the group's coordinator is. FindCoordinator
// through any usable broker, its answer, binding the group's logical
// "GroupCoordinator" broker to the coordinator's address (every group
// request goes to that logical broker), and forgetting a coordinator that
// went away. The service turn (ravlin_cgrp.cc) decides when to ask again.
// Main thread only.
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kesmurmur2.h"
#include "proto/ravlin_request.h"

namespace {

// Binds the logical broker to the real one. The caller must already have stored the broker's node
// id in rkcg_coord_id and cleared the earlier binding, as both asserts check.
// ravlin_cgrp_coord_clear_broker undoes these steps.
void ravlin_cgrp_coord_set_broker(ravlin_cgrp_t *rkcg, ravlin_broker_t *rkb) {
  RAVLIN_ASSERT(rkcg->rkcg_rk, !rkcg->rkcg_curr_coord);
  RAVLIN_ASSERT(rkcg->rkcg_rk, rkb->nodeid == rkcg->rkcg_coord_id);
  // The group takes its own reference here, so the caller still has to release the one it holds.
  rkcg->rkcg_curr_coord = ravlin_broker_keep(rkb);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "COORDSET", "Group \"%.*s\" coordinator set to broker %s",
             rkcg->rkcg_group_id->len, rkcg->rkcg_group_id->str, rkb->name);
  /* A later loss of this coordinator is followed by a query at once. */
  rkcg->rkcg_coord_query_last = 0;
  rkcg->rkcg_coord_query_backoff = 0;
  ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_WAIT_BROKER_TRANSPORT);
  ravlin_broker_persistent_connection_add(rkcg->rkcg_coord, &rkcg->rkcg_coord->persistconn_coord);
  ravlin_broker_set_nodename(rkcg->rkcg_coord, rkb);
}

// Takes the answer to ravlin_cgrp_coord_query. Success registers the broker and binds the group to
// it; failure sends the group back to querying. Both ways end in a serve call, so the group acts
// on its new state without waiting for the next turn.
void ravlin_cgrp_handle_FindCoordinator(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                        ravlin_buf_t *reply, ravlin_buf_t *request, void *opaque) {
  /* Shutting down: the group handle may be gone already. */
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  auto *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  const int gid_len = rkcg->rkcg_group_id->len;
  const char *gid = rkcg->rkcg_group_id->str;
  ravlin_FindCoordinator_response_t resp{};
  const char *errtext = nullptr;
  char msg[512];
  if (!err) {
    err = ravlin_FindCoordinator_parse(reply, request->reqhdr.ApiVersion, &resp);
    // A reply that parses well can still carry an error from the broker, which from here on is
    // treated like a failed request.
    if (!err) err = resp.ErrorCode;
    if (resp.ErrorMessage.str && resp.ErrorMessage.len > 0) {
      std::snprintf(msg, sizeof msg, "%.*s", resp.ErrorMessage.len, resp.ErrorMessage.str);
      errtext = msg;
    }
  }
  if (!err) {
    char host[256];
    // A negative precision would count as no precision at all in printf, so the length is held at
    // 0 or above and a null string becomes an empty one.
    std::snprintf(host, sizeof host, "%.*s", resp.Host.len > 0 ? resp.Host.len : 0, resp.Host.str ? resp.Host.str : "");
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPCOORD", "Group \"%.*s\" coordinator is %s:%i id %" PRId32, gid_len, gid, host,
               static_cast<int>(resp.Port), resp.NodeId);
    ravlin_metadata_broker_t mdb{resp.NodeId, host, static_cast<int>(resp.Port)};
    // Must come before the coordinator update, which looks the broker up by this node id and
    // otherwise leaves the group in WAIT_BROKER.
    ravlin_broker_update(rk, rkb->proto, &mdb, nullptr);
    ravlin_cgrp_coord_update(rkcg, resp.NodeId);
    ravlin_cgrp_serve(rkcg);
    return;
  }
  if (!errtext) errtext = ravlin_err2str(err);
  ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPCOORD", "Group \"%.*s\" FindCoordinator response error: %s: %s", gid_len, gid,
             ravlin_err2name(err), errtext);
  // The arguments are pairs of actions and the error they apply to, closed by ACTION_END.
  // COORDINATOR_NOT_AVAILABLE asks for both retry and refresh, and the refresh branch below is
  // tested first.
  int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_REFRESH,
                                  RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE, RAVLIN_ERR_ACTION_RETRY,
                                  RAVLIN_RESP_ERR__TRANSPORT, RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR__TIMED_OUT,
                                  RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR__TIMED_OUT_QUEUE, RAVLIN_ERR_ACTION_END);
  if (actions & RAVLIN_ERR_ACTION_REFRESH) {
    ravlin_cgrp_coord_update(rkcg, -1);
  } else {
    /* The application hears of an error once, until another one comes. */
    if (!(actions & RAVLIN_ERR_ACTION_RETRY) && rkcg->rkcg_last_err != err) {
      ravlin_consumer_err(rkcg->rkcg_q, rkb ? rkb->nodeid : -1, err, 0, nullptr, nullptr, RAVLIN_OFFSET_INVALID,
                          "FindCoordinator response error: %s", errtext);
      rkcg->rkcg_last_err = err;
    }
    // Takes the group out of the WAIT_COORD state that sending the query put it in.
    ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_QUERY_COORD);
  }
  ravlin_cgrp_serve(rkcg);
}

}  // namespace

void ravlin_cgrp_coord_clear_broker(ravlin_cgrp_t *rkcg) {
  ravlin_broker_t *rkb = rkcg->rkcg_curr_coord;
  RAVLIN_ASSERT(rkcg->rkcg_rk, rkb);
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "COORDCLEAR", "Group \"%.*s\" broker %s is no longer coordinator",
             rkcg->rkcg_group_id->len, rkcg->rkcg_group_id->str, rkb->name);
  ravlin_broker_persistent_connection_del(rkcg->rkcg_coord, &rkcg->rkcg_coord->persistconn_coord);
  ravlin_broker_set_nodename(rkcg->rkcg_coord, nullptr);
  rkcg->rkcg_curr_coord = nullptr;
  // Gives back the reference taken when the broker was bound. It comes last because the name is
  // still read above.
  ravlin_broker_destroy(rkb);
}

// Makes coord_id the group's coordinator, with -1 meaning none. Going from 3 to 5 unbinds 3, looks
// up 5 and binds it. A repeated call with 5 while the group is still unbound only retries the
// lookup. Returns 1 after binding, 0 when nothing had to be done, else the result of the state
// change.
int ravlin_cgrp_coord_update(ravlin_cgrp_t *rkcg, int32_t coord_id) {
  if (rkcg->rkcg_state == RAVLIN_CGRP_STATE_TERM) return 0;
  if (rkcg->rkcg_coord_id != coord_id) {
    ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "CGRPCOORD", "Group \"%.*s\" changing coordinator %" PRId32
               " -> %" PRId32, rkcg->rkcg_group_id->len, rkcg->rkcg_group_id->str, rkcg->rkcg_coord_id, coord_id);
    rkcg->rkcg_coord_id = coord_id;
    if (rkcg->rkcg_curr_coord) ravlin_cgrp_coord_clear_broker(rkcg);
  }
  if (rkcg->rkcg_curr_coord) {
    // The same coordinator was confirmed. A group that is UP is left undisturbed; one in another
    // state, such as WAIT_COORD after a new query, goes on to wait for the connection.
    if (rkcg->rkcg_state != RAVLIN_CGRP_STATE_UP)
      return ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_WAIT_BROKER_TRANSPORT);
    return 0;
  }
  if (coord_id == -1) {
    // Relies on the order of the state values: states up to and including QUERY_COORD stay as they
    // are.
    if (rkcg->rkcg_state > RAVLIN_CGRP_STATE_QUERY_COORD)
      return ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_QUERY_COORD);
    return 0;
  }
  ravlin_broker_t *rkb;
  {
    // The lock covers the lookup alone and is released before the binding and state changes.
    std::shared_lock lk(rkcg->rkcg_rk->lock);
    rkb = ravlin_broker_find_by_nodeid0(rkcg->rkcg_rk, coord_id, -1, false);
  }
  /* Known by id only: the group waits until the broker object exists. */
  if (!rkb) return ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_WAIT_BROKER);
  ravlin_cgrp_coord_set_broker(rkcg, rkb);
  // Drops the lookup's reference; the binding holds its own.
  ravlin_broker_destroy(rkb);
  return 1;
}

// Sends the query and returns without waiting; the answer comes through the group's ops queue to
// ravlin_cgrp_handle_FindCoordinator.
void ravlin_cgrp_coord_query(ravlin_cgrp_t *rkcg, const char *reason) {
  ravlin_t *rk = rkcg->rkcg_rk;
  const int gid_len = rkcg->rkcg_group_id->len;
  const char *gid = rkcg->rkcg_group_id->str;
  // The broker comes with a reference, so each later way out of this function has to release it.
  ravlin_broker_t *rkb = ravlin_broker_any_usable(rk, 0, true, RAVLIN_FEATURE_BROKER_GROUP_COORD, "coordinator query");
  if (!rkb) {
    /* The next service turn tries again at once. */
    rkcg->rkcg_coord_query_last = 0;
    rkcg->rkcg_coord_query_backoff = 0;
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "CGRPQUERY", "Group \"%.*s\": no broker available for coordinator query: %s",
               gid_len, gid, reason);
    return;
  }
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_CGRP, "CGRPQUERY", "Group \"%.*s\": querying for coordinator: %s", gid_len, gid,
                 reason);
  ravlin_resp_err_t err = ravlin_FindCoordinatorRequest(rkb, RAVLIN_COORD_GROUP, gid,
                                                        ravlin_replyq_t{ravlin_q_keep(rkcg->rkcg_ops), 0},
                                                        ravlin_cgrp_handle_FindCoordinator, rkcg);
  if (err) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_CGRP, "CGRPQUERY", "Group \"%.*s\": unable to send coordinator query: %s", gid_len,
                   gid, ravlin_err2str(err));
    ravlin_broker_destroy(rkb);
    return;
  }
  // Only a group that was looking for its coordinator starts waiting for one. A query sent in
  // another state, such as UP, leaves that state alone.
  if (rkcg->rkcg_state == RAVLIN_CGRP_STATE_QUERY_COORD) ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_WAIT_COORD);
  ravlin_broker_destroy(rkb);
  /* Up to 100 ms either way, so that the members of a group do not all ask at once. */
  rkcg->rkcg_coord_query_last = ravlin_clock();
  // In microseconds, in steps of 5 ms: a draw of 7 gives 35000, or 35 ms, and -20 gives -100000,
  // which shortens the wait.
  rkcg->rkcg_coord_query_backoff = static_cast<int64_t>(kes_jitter(-20, 20)) * 5 * 1000;
}

void ravlin_cgrp_coord_dead(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const char *reason) {
  // Logged first, since the update below overwrites the coordinator id with -1.
  ravlin_dbg(rkcg->rkcg_rk, RAVLIN_DBG_CGRP, "COORD", "Group \"%.*s\": marking the coordinator (%" PRId32
             ") dead: %s: %s", rkcg->rkcg_group_id->len, rkcg->rkcg_group_id->str, rkcg->rkcg_coord_id,
             ravlin_err2str(err), reason);
  ravlin_cgrp_coord_update(rkcg, -1);
  // Set before the query, which moves on to WAIT_COORD only from this state.
  ravlin_cgrp_set_state(rkcg, RAVLIN_CGRP_STATE_QUERY_COORD);
  ravlin_cgrp_coord_query(rkcg, reason);
}

// Hands out the logical broker, not the real one bound to it, with a new reference that the caller
// must release. Returns null unless the group is UP.
ravlin_broker_t *ravlin_cgrp_get_coord(ravlin_cgrp_t *rkcg) {
  if (rkcg->rkcg_state != RAVLIN_CGRP_STATE_UP || !rkcg->rkcg_coord) return nullptr;
  return ravlin_broker_keep(rkcg->rkcg_coord);
}

// The coordinator path of the admin worker: a request for a group goes to
// the group's coordinator. FindCoordinator is asked of any broker that is up,
// the coordinator is learned as a broker, its connection awaited, and then
// the operation's builder sends the request there. Answers that say the
// coordinator moved or is still loading the group (from FindCoordinator or
// from the coordinator itself) start the lookup again after a pause, as long
// as the request's deadline leaves room. Every wait holds one source of the
// request's enq-once, so whatever reports after the request has ended finds
// no request and does nothing. Main thread only.
#include <algorithm>
#include <cstring>
#include <string>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_protocol.h"
#include "proto/ravlin_request.h"

namespace {

/* The pause before the coordinator is looked up again. */
constexpr int64_t kRetryPauseUs = 200 * 1000;

ravlin_replyq_t main_replyq(ravlin_t *rk) { return ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}; }

ravlin_op_res_t finish(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_common_worker_destroy(rk, rko, false);
  return RAVLIN_OP_RES_HANDLED;
}

/* Runs the worker for an op that a callback took back from its enq-once. */
void run_worker(ravlin_t *rk, ravlin_op_t *rko) {
  if (ravlin_admin_worker(rk, nullptr, rko) == RAVLIN_OP_RES_HANDLED) {
    rko->op_cb = nullptr;
    ravlin_op_destroy(rko);
  }
}

void coord_retry_tmr_cb(ravlin_timers_t *, void *arg) {
  ravlin_enq_once_trigger(static_cast<ravlin_enq_once_t *>(arg), RAVLIN_RESP_ERR_NO_ERROR,
                          "coordinator retry timer");
}

/* Sends FindCoordinator through a broker that is up, or waits for one. */
ravlin_op_res_t find(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  const char *name = ravlin_op2str(rko->type);
  ravlin_enq_once_reenable(a->eonce, rko, main_replyq(rk));
  while (true) {
    uint32_t version = ravlin_brokers_get_state_version(rk);
    ravlin_broker_t *rkb = ravlin_broker_any_up(rk, nullptr, nullptr, nullptr, "broker to look up coordinator");
    if (!rkb) {
      if (ravlin_brokers_wait_state_change_async(rk, version, a->eonce)) {
        ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: waiting for a broker to look up the coordinator", name);
        return RAVLIN_OP_RES_KEEP;
      }
      continue;
    }
    ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: looking up the coordinator of \"%s\" through %s", name,
               a->coordkey, ravlin_broker_name(rkb));
    a->coord_phase = RAVLIN_ADMIN_COORD_FINDING;
    ravlin_enq_once_add_source(a->eonce, "coordinator query");
    ravlin_resp_err_t err = ravlin_FindCoordinatorRequest(rkb, a->coordtype, a->coordkey, main_replyq(rk),
                                                          ravlin_admin_coord_handle_FindCoordinator, a->eonce);
    ravlin_broker_destroy(rkb);
    if (err) {
      ravlin_enq_once_del_source(a->eonce, "coordinator query");
      ravlin_admin_result_fail(rko, err, "%s worker coordinator request failed: %s", name, ravlin_err2str(err));
      return finish(rk, rko);
    }
    return RAVLIN_OP_RES_KEEP;
  }
}

/* Sends the operation's request once the coordinator's connection is up. */
ravlin_op_res_t connect_and_send(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  const char *name = ravlin_op2str(rko->type);
  ravlin_enq_once_reenable(a->eonce, rko, main_replyq(rk));
  ravlin_broker_t *rkb = ravlin_broker_get_async(rk, a->coord_id, RAVLIN_BROKER_STATE_UP, a->eonce);
  if (!rkb) return RAVLIN_OP_RES_KEEP;
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: coordinator of \"%s\" is %s", name, a->coordkey,
             ravlin_broker_name(rkb));
  char errstr[512] = "";
  a->coord_phase = RAVLIN_ADMIN_COORD_SENT;
  ravlin_enq_once_add_source(a->eonce, "send");
  ravlin_resp_err_t err = a->cbs->request(rkb, &a->args, &a->options, errstr, sizeof errstr, main_replyq(rk),
                                          ravlin_admin_handle_response, a->eonce);
  ravlin_broker_destroy(rkb);
  if (err) {
    ravlin_enq_once_del_source(a->eonce, "send");
    ravlin_admin_result_fail(rko, err, "%s worker failed to send request: %s", name, errstr);
    return finish(rk, rko);
  }
  return RAVLIN_OP_RES_KEEP;
}

}  // namespace

void ravlin_admin_set_coordinator(ravlin_op_t *rko, int8_t coordtype, const char *coordkey) {
  ravlin_admin_t *a = ravlin_admin(rko);
  a->broker_id = RAVLIN_ADMIN_TARGET_COORDINATOR;
  a->coordtype = coordtype;
  std::free(a->coordkey);
  a->coordkey = kes_strdup(coordkey);
}

bool ravlin_admin_coord_retriable(ravlin_resp_err_t err) {
  switch (err) {
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
      return true;
    default:
      return false;
  }
}

bool ravlin_admin_coord_retry(ravlin_t *rk, ravlin_op_t *rko, ravlin_resp_err_t err) {
  ravlin_admin_t *a = ravlin_admin(rko);
  int64_t left = a->abs_timeout - ravlin_clock();
  if (!a->eonce || a->abs_timeout == 0 || left <= kRetryPauseUs) return false;
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: coordinator of \"%s\" answered %s: looking it up again",
             ravlin_op2str(rko->type), a->coordkey, ravlin_err2str(err));
  a->coord_phase = RAVLIN_ADMIN_COORD_FIND;
  ravlin_enq_once_reenable(a->eonce, rko, main_replyq(rk));
  ravlin_enq_once_add_source(a->eonce, "coordinator retry timer");
  ravlin_timer_start_oneshot(&rk->timers, &a->coord_tmr, true, kRetryPauseUs, coord_retry_tmr_cb, a->eonce);
  return true;
}

ravlin_op_res_t ravlin_admin_coord_worker(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  switch (a->coord_phase) {
    case RAVLIN_ADMIN_COORD_FIND:
      return find(rk, rko);
    case RAVLIN_ADMIN_COORD_CONNECT:
      return connect_and_send(rk, rko);
    default:
      /* A trigger while FindCoordinator or the request is in flight: the
       * wait for its answer goes on. */
      ravlin_enq_once_reenable(a->eonce, rko, main_replyq(rk));
      return RAVLIN_OP_RES_KEEP;
  }
}

void ravlin_admin_coord_handle_FindCoordinator(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                               ravlin_buf_t *reply, ravlin_buf_t *request, void *opaque) {
  auto *eonce = static_cast<ravlin_enq_once_t *>(opaque);
  ravlin_op_t *rko = ravlin_enq_once_disable(eonce);
  if (!rko) {
    ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "Dropping outdated FindCoordinatorResponse with return code %s",
               ravlin_err2str(err));
    return;
  }
  ravlin_admin_t *a = ravlin_admin(rko);
  const char *name = ravlin_op2str(rko->type);
  if (err == RAVLIN_RESP_ERR__DESTROY || ravlin_terminating(rk)) {
    rko->err = RAVLIN_RESP_ERR__DESTROY;
    run_worker(rk, rko);
    return;
  }
  ravlin_FindCoordinator_response_t resp{};
  if (!err) {
    err = ravlin_FindCoordinator_parse(reply, request ? request->reqhdr.ApiVersion : reply->reqhdr.ApiVersion, &resp);
    if (!err) err = resp.ErrorCode;
  }
  if (!err) {
    std::string host(resp.Host.str ? resp.Host.str : "", resp.Host.len > 0 ? static_cast<size_t>(resp.Host.len) : 0);
    ravlin_metadata_broker_t mdb{};
    mdb.id = resp.NodeId;
    mdb.host = host.data();
    mdb.port = resp.Port;
    ravlin_broker_t *coord = nullptr;
    int proto = rkb ? rkb->proto : rk->conf.security_protocol;
    err = resp.NodeId < 0 || host.empty() ? RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE
                                          : ravlin_broker_update(rk, proto, &mdb, &coord);
    if (coord) ravlin_broker_destroy(coord);
  }
  if (!err) {
    a->coord_id = resp.NodeId;
    a->coord_phase = RAVLIN_ADMIN_COORD_CONNECT;
    run_worker(rk, rko);
    return;
  }
  switch (err) {
    case RAVLIN_RESP_ERR__TRANSPORT:
    case RAVLIN_RESP_ERR__TIMED_OUT:
    case RAVLIN_RESP_ERR__TIMED_OUT_QUEUE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
      if (ravlin_admin_coord_retry(rk, rko, err)) return;
      break;
    default:
      break;
  }
  ravlin_admin_result_fail(rko, err, "%s worker coordinator request failed: %s", name, ravlin_err2str(err));
  ravlin_admin_common_worker_destroy(rk, rko, true);
}

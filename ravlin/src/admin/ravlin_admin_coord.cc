// The coordinator path of the admin worker: a request for a group goes to
// the group's coordinator, found through the handle's coordinator lookup
// (its cache, else FindCoordinator through a usable broker, then the wait
// for the coordinator's connection); once the coordinator is up the lookup
// calls the operation's builder with it. Answers of the coordinator that say
// it moved or is still loading the group evict it from the cache and start
// the lookup again after a pause, as long as the request's deadline leaves
// room. Every wait holds one source of the request's enq-once, so whatever
// reports after the request has ended finds no request and does nothing.
// Main thread only.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "admin/ravlin_admin.h"
#include "broker/ravlin_coord.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_protocol.h"
#include "proto/ravlin_request.h"

namespace {

/* The pause before the coordinator is looked up again. */
constexpr int64_t kRetryPauseUs = 200 * 1000;


void coord_retry_tmr_cb(ravlin_timers_t *, void *arg) {
  ravlin_enq_once_trigger(static_cast<ravlin_enq_once_t *>(arg), RAVLIN_RESP_ERR_NO_ERROR,
                          "coordinator retry timer");
}

/* Hands the request to the coordinator lookup, with the time left as its time-out. */
ravlin_op_res_t find(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  ravlin_enq_once_reenable(a->eonce, rko, ravlin_main_replyq(rk));
  int timeout_ms = -1;
  if (a->abs_timeout) {
    const int64_t left = a->abs_timeout - ravlin_clock();
    timeout_ms = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX));
  }
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: looking up the coordinator of \"%s\"", ravlin_op2str(rko->type),
             a->coordkey);
  a->coord_phase = RAVLIN_ADMIN_COORD_LOOKUP;
  ravlin_enq_once_add_source(a->eonce, "coordinator request");
  /* The send step may run (and end the request) before this returns: nothing of it is touched after. */
  ravlin_enq_once_t *eonce = a->eonce;
  const int32_t type = a->coordtype;
  std::string key = a->coordkey;
  ravlin_coord_req(rk, type, key.c_str(), ravlin_admin_coord_request, nullptr, 0, timeout_ms, ravlin_main_replyq(rk),
                   ravlin_admin_coord_response_parse, eonce);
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
  /* The coordinator that answered so is no longer the one to ask. */
  if (err != RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS)
    if (ravlin_broker_t *coord = ravlin_coord_cache_get(&rk->coord_cache, a->coordtype, a->coordkey)) {
      ravlin_coord_cache_evict(&rk->coord_cache, coord);
      ravlin_broker_destroy(coord);
    }
  a->coord_phase = RAVLIN_ADMIN_COORD_FIND;
  ravlin_enq_once_reenable(a->eonce, rko, ravlin_main_replyq(rk));
  ravlin_enq_once_add_source(a->eonce, "coordinator retry timer");
  ravlin_timer_start_oneshot(&rk->timers, &a->coord_tmr, true, kRetryPauseUs, coord_retry_tmr_cb, a->eonce);
  return true;
}

ravlin_op_res_t ravlin_admin_coord_worker(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  if (a->coord_phase == RAVLIN_ADMIN_COORD_FIND) return find(rk, rko);
  /* A trigger while the lookup or the request is under way: the wait goes on. */
  ravlin_enq_once_reenable(a->eonce, rko, ravlin_main_replyq(rk));
  return RAVLIN_OP_RES_KEEP;
}

ravlin_resp_err_t ravlin_admin_coord_request(ravlin_broker_t *rkb, ravlin_op_t *, ravlin_replyq_t replyq,
                                             ravlin_resp_cb_t *, void *opaque) {
  auto *eonce = static_cast<ravlin_enq_once_t *>(opaque);
  ravlin_op_t *rko;
  {
    std::lock_guard lk(eonce->lock);
    rko = eonce->rko;
  }
  /* The request ended meanwhile (its time-out took it): the lookup keeps its
   * source until it reports this, which then finds nothing. */
  if (!rko) return RAVLIN_RESP_ERR__DESTROY;
  ravlin_t *rk = rkb->rk;
  ravlin_admin_t *a = ravlin_admin(rko);
  const char *name = ravlin_op2str(rko->type);
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: coordinator of \"%s\" is %s", name, a->coordkey,
             ravlin_broker_name(rkb));
  char errstr[512] = "";
  a->coord_phase = RAVLIN_ADMIN_COORD_SENT;
  ravlin_enq_once_add_source(eonce, "send");
  /* The builder gets a reference of its own: on a refusal the lookup's goes back to the lookup. */
  ravlin_resp_err_t err =
      a->cbs->request(rkb, &a->args, &a->options, errstr, sizeof errstr,
                      ravlin_replyq_t{ravlin_q_keep(replyq.q), replyq.version}, ravlin_admin_handle_response, eonce);
  if (err) {
    ravlin_enq_once_del_source(eonce, "send");
    ravlin_admin_result_fail(rko, err, "%s worker failed to send request: %s", name, errstr);
    ravlin_admin_common_worker_destroy(rk, rko, true);
    return err;
  }
  ravlin_q_destroy(replyq.q);
  ravlin_enq_once_del_source(eonce, "coordinator request");
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void ravlin_admin_coord_response_parse(ravlin_t *rk, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *,
                                       ravlin_buf_t *, void *opaque) {
  auto *eonce = static_cast<ravlin_enq_once_t *>(opaque);
  ravlin_op_t *rko = ravlin_enq_once_del_source_return(eonce, "coordinator request");
  if (!rko) {
    ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "Dropping outdated FindCoordinatorResponse with return code %s",
               ravlin_err2str(err));
    return;
  }
  ravlin_admin_result_fail(rko, err, "%s worker coordinator request failed: %s", ravlin_op2str(rko->type),
                           ravlin_err2str(err));
  ravlin_admin_common_worker_destroy(rk, rko, true);
}

// Request error actions: what a response handler does about an error (give
// up, refresh, retry, tell the application, and for Produce whether the
// messages were written), decided in one place from the handler's own pairs
// and one default table.
#include <cstdarg>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kesstring.h"
#include "proto/ravlin_protocol.h"

namespace {

// Turns a response error into a set of action bits that the handler then carries out. The
// handler's own pairs are tried first; only when none of them matches does the default table
// decide, and its bits are then trimmed to fit the request. These names serve the debug lines.
const char *kActionNames[] = {"Permanent", "Ignore", "Refresh", "Retry", "Inform", "Special",
                              "MsgNotPersisted", "MsgPossiblyPersisted", "MsgPersisted", nullptr};

constexpr int kMsgMask = RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED |
                         RAVLIN_ERR_ACTION_MSG_PERSISTED;

int default_actions(ravlin_resp_err_t err) {
  switch (err) {
    case RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_REPLICA_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR__WAIT_COORD:
      // Refresh without retry: a handler that wants the request sent again names the error in its
      // own pairs, as ravlin_handle_OffsetCommit does for NOT_COORDINATOR.
      return RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED;
    case RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR:
      return RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED;
    case RAVLIN_RESP_ERR_REQUEST_TIMED_OUT:
    case RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND:
    case RAVLIN_RESP_ERR__TRANSPORT:
    case RAVLIN_RESP_ERR__TIMED_OUT:
    case RAVLIN_RESP_ERR__SSL:
      // After a timeout or a lost connection the broker may already have written the messages, so
      // a retry can duplicate them.
      return RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED;
    case RAVLIN_RESP_ERR_INVALID_MSG:
    case RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS:
    case RAVLIN_RESP_ERR__TIMED_OUT_QUEUE:
      return RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED;
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
      return RAVLIN_ERR_ACTION_RETRY;
    case RAVLIN_RESP_ERR__BAD_MSG:
    case RAVLIN_RESP_ERR__PURGE_INFLIGHT:
      return RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED;
    default:
      return RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED;
  }
}

}  // namespace

const char *ravlin_actions2str(int actions) {
  // One buffer per thread: the next call on the same thread overwrites the text, so don't use two
  // results in one log line.
  static thread_local char buf[128];
  return kes_flags2str(buf, sizeof buf, kActionNames, actions);
}

int ravlin_err_action(ravlin_broker_t *rkb, ravlin_resp_err_t err, const ravlin_buf_t *request, ...) {
  if (err == RAVLIN_RESP_ERR_NO_ERROR) return 0;
  int actions = 0;
  va_list ap;
  va_start(ap, request);
  // The arguments are (actions, error) pairs, and a zero action ends the list. Pairs naming the
  // same error add up.
  while (int act = va_arg(ap, int)) {
    auto perr = static_cast<ravlin_resp_err_t>(va_arg(ap, int));
    if (perr == err) actions |= act;
  }
  va_end(ap);
  bool dbg = rkb && request && (rkb->rk->conf.log.debug & RAVLIN_DBG_BROKER);
  // Explicit actions are returned untrimmed, so RETRY can come back even with a null request and
  // the handler must test for that itself.
  if (actions) {
    if (dbg)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "REQERR", "%sRequest failed: %s: explicit actions %s",
                     ravlin_ApiKey2str(request->reqhdr.ApiKey), ravlin_err2str(err), ravlin_actions2str(actions));
    return actions;
  }
  actions = default_actions(err);
  // Without a request there is nothing to send again. For example, __TRANSPORT on a Heartbeat
  // request leaves RETRY alone, as the message bits concern only Produce.
  if (!request)
    actions &= ~RAVLIN_ERR_ACTION_RETRY;
  else if (request->reqhdr.ApiKey != RAVLINP_Produce)
    actions &= ~kMsgMask;
  if (dbg)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "REQERR", "%sRequest failed: %s: actions %s",
                   ravlin_ApiKey2str(request->reqhdr.ApiKey), ravlin_err2str(err), ravlin_actions2str(actions));
  return actions;
}

// The InitProducerId request, which obtains (or bumps) the producer id of an
// idempotent producer, and its response handler.
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "eos/ravlin_idempotence.h"
#include "proto/ravlin_request.h"

// Picks a protocol version the broker supports, builds the producer id request and queues it with
// the given callback; the handler further down unpacks the reply and passes either the new id or
// the error to the idempotence code. A caller that gives current_pid needs version 3 or later,
// since earlier ones cannot carry it. When no version fits, errstr is filled, the reply queue is
// released and nothing is sent, so resp_cb is not called for that request.
ravlin_resp_err_t ravlin_InitProducerIdRequest(ravlin_broker_t *rkb, const char *transactional_id,
                                               int transaction_timeout_ms, const ravlin_pid_t *current_pid,
                                               char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                               ravlin_resp_cb_t *resp_cb, void *opaque) {
  int16_t v;
  if (current_pid) {
    v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_InitProducerId, 3, 4, nullptr);
    if (v == -1) {
      std::snprintf(errstr, errstr_size,
                    "InitProducerId (KIP-360) not supported by broker, requires broker version >= 2.5.0: unable to "
                    "recover from previous transactional error");
    }
  } else {
    v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_InitProducerId, 0, 4, nullptr);
    if (v == -1)
      std::snprintf(errstr, errstr_size,
                    "InitProducerId (KIP-98) not supported by broker, requires broker version >= 0.11.0");
  }
  if (v == -1) {
    // Nothing will be enqueued that could carry replyq onwards, so this early return has to
    // release it.
    if (replyq.q) ravlin_q_destroy(replyq.q);
    return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  }
  size_t tlen = transactional_id ? std::strlen(transactional_id) : 0;
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_InitProducerId, 1, 18 + tlen, v >= 2);
  ravlin_buf_write_str(rkbuf, transactional_id, -1);
  ravlin_buf_write_i32(rkbuf, transaction_timeout_ms);
  // From version 3 on the request names the id to bump; -1 in both fields means there is none and
  // a new one is wanted.
  if (v >= 3) {
    ravlin_buf_write_i64(rkbuf, current_pid ? current_pid->id : -1);
    ravlin_buf_write_i16(rkbuf, current_pid ? current_pid->epoch : -1);
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  rkbuf->max_retries = 0; /* the state machine retries on its own */
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_InitProducerId_parse(ravlin_buf_t *rkbuf, ravlin_pid_t *pidp) {
  int16_t ErrorCode;
  if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_i16(rkbuf, &ErrorCode)) return rkbuf->err;
  if (ErrorCode) return static_cast<ravlin_resp_err_t>(ErrorCode);
  ravlin_pid_t pid;
  // Both fields are read into a local first, so *pidp keeps the caller's value when the reply ends
  // early.
  if (!ravlin_buf_read_i64(rkbuf, &pid.id) || !ravlin_buf_read_i16(rkbuf, &pid.epoch)) return rkbuf->err;
  *pidp = pid;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void ravlin_handle_InitProducerId(ravlin_t *, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                  ravlin_buf_t *, void *) {
  ravlin_pid_t pid = RAVLIN_PID_INITIALIZER;
  if (!err) {
    err = ravlin_InitProducerId_parse(rkbuf, &pid);
    if (!err) {
      ravlin_idemp_pid_update(rkb, pid);
      return;
    }
  }
  // During termination neither an id nor a failure is passed on.
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  ravlin_idemp_request_pid_failed(rkb, err);
}

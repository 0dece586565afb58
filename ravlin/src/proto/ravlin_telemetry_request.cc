// The client telemetry requests: GetTelemetrySubscriptions (what the cluster
// wants this client to report) and PushTelemetry (one encoded payload), both
// version 0 and flexible, and their response parsers, which hand the outcome
// to the telemetry state machine.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_request.h"
#include "telemetry/ravlin_telemetry.h"

// The reply queue is given up by the caller on both paths: it travels with the request or is
// destroyed here. After an error return the callback is not called, so the caller must act on the
// returned code.
ravlin_resp_err_t ravlin_GetTelemetrySubscriptionsRequest(ravlin_broker_t *rkb, char *errstr, size_t errstr_size,
                                                          ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                                          void *opaque) {
  // With 0 as both lowest and highest version, the result is 0 or -1.
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_GetTelemetrySubscriptions, 0, 0, nullptr);
  if (v == -1) {
    if (errstr && errstr_size)
      std::snprintf(errstr, errstr_size,
                    "GetTelemetrySubscriptions (KIP-714) not supported by broker, requires broker version >= 3.X.Y");
    // No request will carry this queue reference, so it has to be released here or it would leak.
    if (replyq.q) ravlin_q_destroy(replyq.q);
    return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  }
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_GetTelemetrySubscriptions, 1, 16, true);
  uint8_t id[16];
  // The id sent is the one in the telemetry state, which parse_subscriptions overwrites with the
  // id in the broker's answer.
  ravlin_Uuid_to_bytes(&rkb->rk->telemetry->client_instance_id, id);
  ravlin_buf_write_uuid(rkbuf, id);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Follows the same contract as the subscriptions request: an unsupported broker is reported by the
// return value with replyq released, anything later through resp_cb.
ravlin_resp_err_t ravlin_PushTelemetryRequest(ravlin_broker_t *rkb, const uint8_t *client_instance_id,
                                              int32_t subscription_id, bool terminating, int8_t compression_type,
                                              const void *metrics, size_t metrics_size, char *errstr,
                                              size_t errstr_size, ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                              void *opaque) {
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_PushTelemetry, 0, 0, nullptr);
  if (v == -1) {
    if (errstr && errstr_size) std::snprintf(errstr, errstr_size, "PushTelemetryRequest (KIP-714) not supported ");
    if (replyq.q) ravlin_q_destroy(replyq.q);
    return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  }
  // A metrics_size of -1 wraps around in this sum and gives 48, so the "none" case does not ask
  // for a huge buffer.
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_PushTelemetry, 1, metrics_size + 49, true);
  // The writes from here to the payload are in wire order and must stay so; the fields carry no
  // names the broker could sort them by.
  ravlin_buf_write_uuid(rkbuf, client_instance_id);
  ravlin_buf_write_i32(rkbuf, subscription_id);
  ravlin_buf_write_bool(rkbuf, terminating);
  ravlin_buf_write_i8(rkbuf, compression_type);
  // No payload (no pointer and size 0, or size -1 as a C caller's "none"): null bytes.
  if ((!metrics && metrics_size == 0) || metrics_size == static_cast<size_t>(-1))
    ravlin_buf_write_bytes(rkbuf, nullptr, -1);
  else
    ravlin_buf_write_bytes(rkbuf, metrics, static_cast<ssize_t>(metrics_size));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  rkbuf->max_retries = 0; /* the state machine decides what follows a failure */
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

/* Reads the body of a GetTelemetrySubscriptions response into the telemetry
 * state; what was stored before a failure stays. */
ravlin_resp_err_t parse_subscriptions(ravlin_t *rk, ravlin_buf_t *rkbuf) {
  ravlin_telemetry_s *tel = rk->telemetry;
  // Copied before the state is overwritten, for the comparison that logs a changed id.
  const ravlin_Uuid_t old_id = tel->client_instance_id;
  int16_t ErrorCode = 0;
  // Here the throttle time comes first, ahead of the error code.
  if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_i16(rkbuf, &ErrorCode)) return rkbuf->err;
  // A broker error leaves the subscription as it was, since nothing has been stored yet.
  if (ErrorCode) return static_cast<ravlin_resp_err_t>(ErrorCode);

  uint8_t id[16];
  if (!ravlin_buf_read_uuid(rkbuf, id)) return rkbuf->err;
  // Each value is stored as soon as it is read. If the next read fails, the new id stays beside
  // the old subscription id.
  tel->client_instance_id = ravlin_Uuid_from_bytes(id);
  if (!ravlin_buf_read_i32(rkbuf, &tel->subscription_id)) return rkbuf->err;
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "Parsing: client instance id %s",
             ravlin_Uuid_base64str(&tel->client_instance_id));
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "Parsing: subscription id %" PRId32, tel->subscription_id);

  int32_t cnt;
  // INT32_MAX sets no real limit on the count. Entries are appended one at a time, so a count
  // larger than the data ends in a failed read, not in a large allocation up front.
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, INT32_MAX)) return rkbuf->err;
  // Cleared only once the count is read, so a failure before this point keeps the previous list.
  tel->accepted_compression_types.clear();
  // A null array (not valid in this response) counts as an empty one.
  for (int32_t i = 0; i < cnt; i++) {
    int8_t c;
    if (!ravlin_buf_read_i8(rkbuf, &c)) return rkbuf->err;
    tel->accepted_compression_types.push_back(c);
  }
  // 0 is Kafka's code for no compression. With it the list has at least one entry whenever parsing
  // gets past this point.
  if (tel->accepted_compression_types.empty()) tel->accepted_compression_types.push_back(0);

  if (!ravlin_buf_read_i32(rkbuf, &tel->push_interval_ms) || !ravlin_buf_read_i32(rkbuf, &tel->telemetry_max_bytes) ||
      !ravlin_buf_read_bool(rkbuf, &tel->delta_temporality))
    return rkbuf->err;

  // The subscription id tested is the new one, already stored above; with 0 a changed client id is
  // not logged.
  if (tel->subscription_id != 0 && !ravlin_Uuid_eq(&old_id, &tel->client_instance_id))
    ravlin_log(rk, RAVLIN_LOG_INFO, "GETSUBSCRIPTIONS", "Telemetry client instance id changed from %s to %s",
               ravlin_Uuid_base64str(&old_id), ravlin_Uuid_base64str(&tel->client_instance_id));
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "Parsing: push interval %" PRId32, tel->push_interval_ms);

  // cnt is used again for the second array, this time limited to 1000. A null array gives no
  // iterations and so an empty list.
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 1000)) return rkbuf->err;
  tel->requested_metrics.clear();
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_proto_str_t name;
    if (!ravlin_buf_read_str(rkbuf, &name)) return rkbuf->err;
    // A null name has no text to build a string from, so the whole response is rejected; the names
    // before it stay in the list. A zero-length name is accepted.
    if (name.len < 0) {
      ravlin_buf_parse_fail(rkbuf, "Null requested metric name at index %" PRId32, i);
      return rkbuf->err;
    }
    // The name points into the response buffer, so the state keeps its own copy.
    tel->requested_metrics.emplace_back(name.str, static_cast<size_t>(name.len));
  }
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "Parsing: requested metrics count %zu",
             tel->requested_metrics.size());
  return RAVLIN_RESP_ERR_NO_ERROR;
}

}  // namespace

// Apart from __DESTROY, each outcome is passed on once, whether it is a request error, a parse
// error, the broker's code or success. Without that call the state machine would not learn that
// its request has ended.
void ravlin_handle_GetTelemetrySubscriptions(ravlin_t *rk, ravlin_broker_t *, ravlin_resp_err_t err,
                                             ravlin_buf_t *rkbuf, ravlin_buf_t *, void *) {
  // The handle is being torn down, so neither the telemetry state nor its state machine is
  // touched.
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  // The body is read only when the request itself succeeded; otherwise the request's error is
  // passed on as it is.
  if (!err) err = parse_subscriptions(rk, rkbuf);
  ravlin_handle_get_telemetry_subscriptions(rk, err);
}

// The response carries nothing to store, so only its error code is read, and that code, 0
// included, becomes the result handed to the state machine.
void ravlin_handle_PushTelemetry(ravlin_t *rk, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                 ravlin_buf_t *, void *) {
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  if (!err) {
    int16_t ErrorCode = 0;
    // The throttle time has to be read first to reach the error code. If either read fails, the
    // buffer's error takes the place of the broker's.
    if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_i16(rkbuf, &ErrorCode))
      err = rkbuf->err;
    else
      err = static_cast<ravlin_resp_err_t>(ErrorCode);
  }
  ravlin_handle_push_telemetry(rk, err);
}

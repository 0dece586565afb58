// The FindCoordinator request: which broker coordinates a consumer group or a
// transactional id. Each caller reads the reply with its own callback.
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_request.h"

// Sends the coordinator lookup, and ravlin_FindCoordinator_parse below reads its reply, so both
// must follow the same version layout. The key type is on the wire only from version 1: a lookup
// for anything but a group is refused below that, while a group lookup can still go out as version
// 0.
ravlin_resp_err_t ravlin_FindCoordinatorRequest(ravlin_broker_t *rkb, int8_t coordtype, const char *coordkey,
                                                ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_FindCoordinator, 0, 2, nullptr);
  if (coordtype != RAVLIN_COORD_GROUP && v < 1) {
    // No request will carry the reply queue, so its reference is released before the error return.
    if (replyq.q) ravlin_q_destroy(replyq.q);
    return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  }
  size_t keylen = std::strlen(coordkey);
  // Key bytes, 2 for the length prefix and 1 for the type: a 3-byte key gives 6.
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_FindCoordinator, 1, keylen + 2 + 1);
  ravlin_buf_write_str(rkbuf, coordkey, static_cast<ssize_t>(keylen));
  if (v >= 1) ravlin_buf_write_i8(rkbuf, coordtype);
  ravlin_buf_ApiVersion_set(rkbuf, v < 0 ? 0 : v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_FindCoordinator_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion,
                                               ravlin_FindCoordinator_response_t *resp) {
  *resp = ravlin_FindCoordinator_response_t{};
  resp->NodeId = -1;
  resp->ErrorMessage.len = -1; /* null below version 1 */
  if (ApiVersion >= 1 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  int16_t ErrorCode = 0;
  if (!ravlin_buf_read_i16(rkbuf, &ErrorCode)) return rkbuf->err;
  // The broker's error is stored, not returned. The return value only says whether the reply could
  // be read, so a caller checks both.
  resp->ErrorCode = static_cast<ravlin_resp_err_t>(ErrorCode);
  if (ApiVersion >= 1 && !ravlin_buf_read_str(rkbuf, &resp->ErrorMessage)) return rkbuf->err;
  if (!ravlin_buf_read_i32(rkbuf, &resp->NodeId) || !ravlin_buf_read_str(rkbuf, &resp->Host) ||
      !ravlin_buf_read_i32(rkbuf, &resp->Port))
    return rkbuf->err;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

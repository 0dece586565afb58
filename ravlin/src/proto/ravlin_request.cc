// The connection set-up requests: ApiVersions (which request versions the
// broker supports), SaslHandshake (the SASL mechanism) and SaslAuthenticate
// (the mechanism's tokens), and the parsers of their responses.
#include "proto/ravlin_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"

namespace {

// The three request builders below end here. A replyq with a queue goes along with the request;
// without one the request is queued with just its callback and opaque.
void enqueue(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
             void *opaque) {
  if (replyq.q)
    ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  else
    ravlin_broker_buf_enq1(rkb, rkbuf, resp_cb, opaque);
}

}  // namespace

void ravlin_ApiVersionRequest(ravlin_broker_t *rkb, int16_t ApiVersion, ravlin_replyq_t replyq,
                              ravlin_resp_cb_t *resp_cb, void *opaque) {
  ravlin_t *rk = rkb->rk;
  // -1 means "the highest this library sends", so it becomes 3 and takes the flexible branches
  // below.
  if (ApiVersion == -1) ApiVersion = RAVLIN_APIVERSION_MAX;
  // The encoding is fixed when the buffer is made, so the flexible flag here and the version set
  // further down must come from the same value.
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_ApiVersion, 1, 3, ApiVersion >= 3);
  // Versions 0 to 2 have an empty body; the client's name and version exist from version 3 on.
  if (ApiVersion >= 3) {
    ravlin_buf_write_str(rkbuf, rk->conf.client_software_name, -1);
    ravlin_buf_write_str(rkbuf, rk->conf.client_software_version, -1);
  }
  rkbuf->prio = RAVLIN_PRIO_FLASH;
  rkbuf->max_retries = 0;
  ravlin_buf_set_abs_timeout(rkbuf, rk->conf.api_version_request_timeout_ms, 0);
  ravlin_buf_ApiVersion_set(rkbuf, ApiVersion, 0);
  enqueue(rkb, rkbuf, replyq, resp_cb, opaque);
}

// An error from the broker does not rule out a list: with a non-zero ErrorCode and at least one
// entry, both the error and the array come back. The caller therefore has to look at *apis and
// release it whatever the return value is.
ravlin_resp_err_t ravlin_handle_ApiVersion(ravlin_t *, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                           ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                           ravlin_ApiVersion_t **apis, size_t *api_cnt) {
  *apis = nullptr;
  *api_cnt = 0;
  if (err) return err;

  // Decode failures of this response are debug lines: the connection falls back.
  rkbuf->parse_log_level = RAVLIN_LOG_DEBUG;
  // These three are set before the first goto because err_parse reads ErrorCode and frees arr, and
  // C++ forbids jumping forward over an initialised local.
  int16_t ErrorCode = 0;
  int32_t cnt = 0;
  ravlin_ApiVersion_t *arr = nullptr;

  if (!ravlin_buf_read_i16(rkbuf, &ErrorCode)) goto err_parse;
  err = static_cast<ravlin_resp_err_t>(ErrorCode);
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 1000)) goto err_parse;
  // An error reply without entries is complete as it stands: the outputs stay null and 0, and the
  // rest of the body is not read.
  if (ErrorCode && cnt < 1) return err;
  if (cnt == -1) {
    // No error and a null array describes nothing the connection could use.
    ravlin_buf_parse_fail(rkbuf, "ApiVersions response without an ApiKeys array");
    goto err_parse;
  }

  if (rkb) ravlin_rkb_dbg(rkb, RAVLIN_DBG_FEATURE, "APIVERSION", "Broker API support:");
  // A count of 0 still allocates one element, so an empty but valid list is told apart from a
  // failure by its non-null pointer.
  arr = static_cast<ravlin_ApiVersion_t *>(kes_malloc(sizeof(*arr) * static_cast<size_t>(cnt > 0 ? cnt : 1)));
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_ApiVersion_t *api = &arr[i];
    ravlin_buf_read_i16(rkbuf, &api->ApiKey);
    ravlin_buf_read_i16(rkbuf, &api->MinVer);
    if (!ravlin_buf_read_i16(rkbuf, &api->MaxVer)) goto err_parse;
    if (rkb)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_FEATURE, "APIVERSION", "  ApiKey %s (%hd) Versions %hd..%hd",
                     ravlin_ApiKey2str(api->ApiKey), api->ApiKey, api->MinVer, api->MaxVer);
    if (!ravlin_buf_skip_tags(rkbuf)) goto err_parse;
  }
  // In this response the throttle time follows the array, from version 1 on. The version comes
  // from the request, since the layout depends on what was asked for.
  if (request->reqhdr.ApiVersion >= 1 && !ravlin_buf_read_throttle_time(rkbuf)) goto err_parse;
  if (!ravlin_buf_skip_tags(rkbuf)) goto err_parse;

  // The broker's order is not relied on; the caller gets the entries in the order of this
  // comparison.
  qsort(arr, static_cast<size_t>(cnt), sizeof(*arr), ravlin_ApiVersion_key_cmp);
  *apis = arr;
  *api_cnt = static_cast<size_t>(cnt);
  return err;

// Reached with arr still null or partly filled; free accepts both, and the caller never sees a
// half-read list.
err_parse:
  std::free(arr);
  *apis = nullptr;
  *api_cnt = 0;
  // The broker's own error wins over the parse error, and __BAD_MSG stands in when neither is set,
  // so a failed parse cannot return 0.
  return ErrorCode ? static_cast<ravlin_resp_err_t>(ErrorCode)
                   : (rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG);
}

void ravlin_SaslHandshakeRequest(ravlin_broker_t *rkb, const char *mechanism, ravlin_replyq_t replyq,
                                 ravlin_resp_cb_t *resp_cb, void *opaque) {
  ravlin_t *rk = rkb->rk;
  size_t mechlen = mechanism ? std::strlen(mechanism) : 0;
  // The size is a two-byte length and the text: 7 for "PLAIN".
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_SaslHandshake, 1, 2 + mechlen);
  rkbuf->prio = RAVLIN_PRIO_FLASH;
  ravlin_buf_write_str(rkbuf, mechanism, static_cast<ssize_t>(mechlen));
  rkbuf->max_retries = 0;
  // Applies just when version requests are turned off: a socket timeout of 60000 ms is cut to
  // 10000 here, while one of 5000 is left alone.
  if (!rk->conf.api_version_request && rk->conf.socket_timeout_ms > 10 * 1000)
    ravlin_buf_set_abs_timeout(rkbuf, 10 * 1000, 0);
  // An unsupported result (negative) is not an error here; the request goes out as version 0.
  int16_t ver = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_SaslHandshake, 0, 1, nullptr);
  ravlin_buf_ApiVersion_set(rkbuf, ver < 0 ? 0 : ver, 0);
  enqueue(rkb, rkbuf, replyq, resp_cb, opaque);
}

void ravlin_SaslAuthenticateRequest(ravlin_broker_t *rkb, const void *buf, size_t size, ravlin_replyq_t replyq,
                                    int32_t /*reply_version*/, ravlin_resp_cb_t *resp_cb, void *opaque) {
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_SaslAuthenticate, 0, 0);
  rkbuf->prio = RAVLIN_PRIO_FLASH;
  // Never null bytes: a missing token is a zero-length one.
  ravlin_buf_write_bytes(rkbuf, buf ? buf : "", static_cast<ssize_t>(buf ? size : 0));
  // A token belongs to one step of the SASL exchange, so sending it again would not repeat that
  // step; the failure goes to the callback instead.
  rkbuf->max_retries = 0;
  int16_t ver = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_SaslAuthenticate, 0, 1, nullptr);
  ravlin_buf_ApiVersion_set(rkbuf, ver < 0 ? 0 : ver, 0);
  enqueue(rkb, rkbuf, replyq, resp_cb, opaque);
}

// The return value covers parsing alone. A broker that refuses the mechanism still yields 0, with
// the refusal in *ErrorCode and its own mechanisms in mechs.
ravlin_resp_err_t ravlin_SaslHandshake_parse(ravlin_buf_t *rkbuf, int16_t *ErrorCode, char *mechs,
                                             size_t mechs_size) {
  int32_t MechCnt = 0;
  *ErrorCode = 0;
  // Emptied first so that the early returns leave a valid string. With mechs_size 0, mechs is not
  // touched at all.
  if (mechs_size) *mechs = '\0';
  // A negative count is let through: the loop does not run and the list is empty.
  if (!ravlin_buf_read_i16(rkbuf, ErrorCode) || !ravlin_buf_read_i32(rkbuf, &MechCnt)) return rkbuf->err;
  if (MechCnt > 100) {
    ravlin_buf_parse_fail(rkbuf, "Invalid MechanismCount %d", MechCnt);
    return rkbuf->err;
  }
  std::string joined;
  for (int32_t i = 0; i < MechCnt; i++) {
    ravlin_proto_str_t mech;
    if (!ravlin_buf_read_str(rkbuf, &mech)) return rkbuf->err;
    // The comma depends on the index, not on the text, so an empty or null name leaves a gap: "A",
    // null, "B" gives "A,,B".
    if (i) joined += ',';
    if (mech.len > 0) joined.append(mech.str, static_cast<size_t>(mech.len));
  }
  // Two mechanisms allow 64 characters in all, 16 would allow 512 and are held to 510, and a
  // 32-byte buffer lowers either to 31. The limit is on the joined text, so one long name may use
  // another's share and the cut can fall inside a name.
  size_t cap = static_cast<size_t>(MechCnt > 0 ? MechCnt : 0) * 32;
  if (cap > 510) cap = 510;
  if (cap + 1 > mechs_size) cap = mechs_size ? mechs_size - 1 : 0;
  if (mechs_size) std::snprintf(mechs, cap + 1, "%s", joined.c_str());
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_SaslAuthenticate_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion,
                                                ravlin_SaslAuthenticate_response_t *resp) {
  *resp = {};
  // -1 marks a null field, so what is not read below looks absent rather than empty.
  resp->ErrorMessage.len = -1;
  resp->AuthBytes.len = -1;
  if (!ravlin_buf_read_i16(rkbuf, &resp->ErrorCode) || !ravlin_buf_read_str(rkbuf, &resp->ErrorMessage))
    return rkbuf->err;
  // Returns success with the token and lifetime unread; callers must test resp->ErrorCode before
  // using them.
  if (resp->ErrorCode) return RAVLIN_RESP_ERR_NO_ERROR;
  if (!ravlin_buf_read_bytes(rkbuf, &resp->AuthBytes)) return rkbuf->err;
  if (ApiVersion >= 1 && !ravlin_buf_read_i64(rkbuf, &resp->SessionLifetimeMs)) return rkbuf->err;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Each failing branch sets err and leaves its text in errstr for the one ravlin_broker_fail at the
// end; the only way past it is the return after ravlin_sasl_recv accepts the token.
void ravlin_handle_SaslAuthenticate(ravlin_t *, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                    ravlin_buf_t *request, void *) {
  char errstr[512];
  // Filled by the parse call, so it may be read only in the branches after that call.
  ravlin_SaslAuthenticate_response_t resp;

  if (err) {
    std::snprintf(errstr, sizeof errstr, "SaslAuthenticateRequest failed: %s", ravlin_err2str(err));
  } else if ((err = ravlin_SaslAuthenticate_parse(rkbuf, request->reqhdr.ApiVersion, &resp))) {
    std::snprintf(errstr, sizeof errstr, "SaslAuthenticateResponse parsing failed: %s", ravlin_err2str(err));
  } else if (resp.ErrorCode) {
    // A refused login becomes the library's local authentication error; other broker codes pass
    // through unchanged.
    err = resp.ErrorCode == RAVLIN_RESP_ERR_SASL_AUTHENTICATION_FAILED ? RAVLIN_RESP_ERR__AUTHENTICATION
                                                                        : static_cast<ravlin_resp_err_t>(resp.ErrorCode);
    // The message is a slice of the response buffer with a length, hence the precision; a null
    // message prints as nothing.
    std::snprintf(errstr, sizeof errstr, "%.*s", resp.ErrorMessage.len > 0 ? static_cast<int>(resp.ErrorMessage.len) : 0,
                  resp.ErrorMessage.str ? resp.ErrorMessage.str : "");
  } else {
    if (request->reqhdr.ApiVersion >= 1) {
      if (resp.SessionLifetimeMs)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "REAUTH", "Received session lifetime %ld ms from broker",
                       static_cast<long>(resp.SessionLifetimeMs));
      // A lifetime of 0 is passed on too, and only its debug line is skipped. Version 0 carries no
      // lifetime, so the timer is not touched.
      ravlin_broker_start_reauth_timer(rkb, resp.SessionLifetimeMs);
    }
    // The token points into rkbuf and a null one is passed with size 0. On -1, errstr holds the
    // text handed to ravlin_broker_fail.
    if (ravlin_sasl_recv(rkb->transport, resp.AuthBytes.data,
                         resp.AuthBytes.len > 0 ? static_cast<size_t>(resp.AuthBytes.len) : 0, errstr,
                         sizeof errstr) != -1)
      return;
    err = RAVLIN_RESP_ERR__AUTHENTICATION;
  }
  ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, err, "SASL authentication error: %s", errstr);
}

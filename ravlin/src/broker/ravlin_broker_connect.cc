// Connection set-up: the ApiVersion query with its fall-backs, the SASL
// handshake, and the switch to UP; the broker's supported request versions
// that every request builder asks.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_request.h"
#include "sasl/ravlin_sasl.h"

// Returns the new descriptor, or -1 with errno left as socket() set it. Failing to set
// close-on-exec is not fatal: the socket still works, though a program started later through exec
// would inherit it, so a warning is printed and the descriptor is returned.
int ravlin_socket_cb_generic(int domain, int type, int protocol, void *) {
  int s = socket(domain, type, protocol);
  if (s == -1) return -1;
  if (fcntl(s, F_SETFD, FD_CLOEXEC) == -1)
    std::fprintf(stderr, "WARNING: libravlin: %s: fcntl(FD_CLOEXEC) failed: %s: ignoring\n",
                 "ravlin_socket_cb_generic", std::strerror(errno));
  return s;
}

// A non-null apis becomes the broker's property: the previous list is freed and this heap pointer
// is stored, so the caller must not free it. Null selects the version list of the configured
// fallback instead. Both callers here hold rkb->lock, since the list and the features derived from
// it must change together.
void ravlin_broker_set_api_versions(ravlin_broker_t *rkb, ravlin_ApiVersion_t *apis, size_t api_cnt) {
  if (apis) {
    std::free(rkb->api_versions);
    rkb->api_versions = apis;
    rkb->api_version_cnt = api_cnt;
  } else {
    const char *fallback = rkb->rk->conf.broker_version_fallback;
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER | RAVLIN_DBG_PROTOCOL, "APIVERSION",
                   "Using (configuration fallback) %s protocol features", fallback);
    ravlin_ApiVersion_t *legacy;
    size_t legacy_cnt;
    ravlin_get_legacy_ApiVersions(fallback, &legacy, &legacy_cnt, fallback);
    std::free(rkb->api_versions);
    // Cleared before the copy so that a fallback without a legacy table leaves an empty list, not
    // a pointer to freed memory. The table is copied because the next call frees whatever
    // api_versions points to.
    rkb->api_versions = nullptr;
    rkb->api_version_cnt = 0;
    if (legacy) ravlin_ApiVersions_copy(legacy, legacy_cnt, &rkb->api_versions, &rkb->api_version_cnt);
  }
  // The feature set is replaced as a whole, not merged. A bit turned on by hand, as
  // ravlin_broker_connect_done does for ApiVersion, survives this point only if the check returns
  // it too.
  uint32_t features =
      static_cast<uint32_t>(ravlin_features_check(rkb, rkb->api_versions, rkb->api_version_cnt));
  if (features != rkb->features) {
    rkb->features = features;
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "FEATURE", "Updated enabled protocol features to %s",
                   ravlin_features2str(static_cast<int>(features)));
  }
}

// Gives the highest request version both sides speak, or -1 if there is none. With a broker range
// of 2..7, a client range of 0..5 gives 5, 3..11 gives 7, and 0..1 or 8..9 gives -1. Pass do_lock
// as false when rkb->lock is already held, because a std::mutex cannot be locked twice by one
// thread.
int16_t ravlin_broker_ApiVersion_supported0(ravlin_broker_t *rkb, int16_t ApiKey, int16_t minver,
                                            int16_t maxver, int *featuresp, bool do_lock) {
  std::unique_lock<std::mutex> lk(rkb->lock, std::defer_lock);
  if (do_lock) lk.lock();
  // Written before the lookup, so the caller gets the features even when the result is -1.
  if (featuresp) *featuresp = static_cast<int>(rkb->features);
  ravlin_ApiVersion_t key = {ApiKey, 0, 0};
  // The binary search relies on the list being sorted in the order of the same comparison
  // function; a broker without a list counts as supporting nothing.
  const auto *api = static_cast<const ravlin_ApiVersion_t *>(
      rkb->api_versions ? bsearch(&key, rkb->api_versions, rkb->api_version_cnt, sizeof(key),
                                  ravlin_ApiVersion_key_cmp)
                        : nullptr);
  if (!api) return -1;
  if (maxver <= api->MaxVer) return maxver >= api->MinVer ? maxver : -1;
  // Here maxver lies above the broker's range, so the broker's own maximum is the best candidate,
  // provided that the client's minimum does not exceed it.
  return minver <= api->MaxVer ? api->MaxVer : -1;
}

namespace {

void handle_ApiVersion(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                       ravlin_buf_t *request, void *) {
  // On destroy the handler leaves at once, without parsing, retrying or failing the broker.
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  ravlin_ApiVersion_t *apis = nullptr;
  size_t api_cnt = 0;
  err = ravlin_handle_ApiVersion(rk, rkb, err, rkbuf, request, &apis, &api_cnt);

  if (!err) {
    {
      // The lock covers just the swap of the list. It must be released before the next step, since
      // ravlin_broker_connect_auth and ravlin_broker_connect_up lock it themselves.
      std::lock_guard lk(rkb->lock);
      ravlin_broker_set_api_versions(rkb, apis, api_cnt);
    }
    if (rkb->proto == RAVLIN_PROTO_SASL_PLAINTEXT || rkb->proto == RAVLIN_PROTO_SASL_SSL)
      ravlin_broker_connect_auth(rkb);
    else
      ravlin_broker_connect_up(rkb);
    return;
  }

  int16_t reqver = request->reqhdr.ApiVersion;
  // Stays -1 when no retry is worth making, which leads to the failure at the end.
  int16_t next = -1;
  // The error reply may still carry a version list. If that lists ApiVersion with a maximum of 2
  // and v3 was tried, v2 is next; if it claims 5, the retry is 3 - 1 = 2. Without an entry the
  // retry goes straight to v0. The retry is thus below the failed version, so the exchange ends: a
  // failed v0 yields no further attempt.
  if (err == RAVLIN_RESP_ERR_UNSUPPORTED_VERSION) {
    ravlin_ApiVersion_t key = {RAVLINP_ApiVersion, 0, 0};
    const auto *av = static_cast<const ravlin_ApiVersion_t *>(
        apis ? bsearch(&key, apis, api_cnt, sizeof key, ravlin_ApiVersion_key_cmp) : nullptr);
    if (av)
      next = av->MaxVer < reqver ? av->MaxVer : static_cast<int16_t>(reqver - 1);
    else if (reqver > 0)
      next = 0;
  } else if (err == RAVLIN_RESP_ERR_INVALID_REQUEST) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "APIVERSION",
                   "ApiVersionRequest v%hd failed due to invalid request: check client.software.name "
                   "(\"%s\") and client.software.version (\"%s\") for invalid characters: falling back "
                   "to older request version",
                   reqver, rk->conf.client_software_name, rk->conf.client_software_version);
    if (reqver > 0) next = 0;
  }
  // On this path the list was not handed to the broker, so it is still owned here; free accepts
  // null.
  std::free(apis);

  if (next >= 0) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_FEATURE | RAVLIN_DBG_PROTOCOL | RAVLIN_DBG_BROKER, "APIVERSION",
                   "ApiVersionRequest v%hd failed due to %s: retrying with v%hd", reqver, ravlin_err2name(err), next);
    ravlin_ApiVersionRequest(rkb, next, ravlin_replyq_t{}, handle_ApiVersion, nullptr);
    return;
  }
  if (rkb->transport)
    ravlin_broker_fail(rkb, RAVLIN_LOG_WARNING, RAVLIN_RESP_ERR__TRANSPORT,
                       "ApiVersionRequest failed: %s: probably due to broker version < 0.10 (see "
                       "api.version.request configuration)",
                       ravlin_err2str(err));
}

// Three kinds of failure end up in err: the request itself, a reply that cannot be parsed, and an
// error code inside a well-formed reply. In the last case the mechanism list has been read and is
// included in the failure text, which shows what the broker would have accepted.
void handle_SaslHandshake(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                          ravlin_buf_t *, void *) {
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  int16_t ErrorCode = 0;
  char mechs[512] = "";
  bool mechs_read = false;
  if (!err) {
    err = ravlin_SaslHandshake_parse(rkbuf, &ErrorCode, mechs, sizeof mechs);
    mechs_read = !err;
    if (!err && ErrorCode) err = static_cast<ravlin_resp_err_t>(ErrorCode);
  }
  if (mechs_read)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY | RAVLIN_DBG_PROTOCOL | RAVLIN_DBG_BROKER, "SASLMECHS",
                   "Broker supported SASL mechanisms: %s", mechs);
  if (!err) {
    // The state is AUTH_HANDSHAKE by now, so this second call to ravlin_broker_connect_auth skips
    // the handshake and starts the authentication proper.
    if (rkb->proto == RAVLIN_PROTO_SASL_PLAINTEXT || rkb->proto == RAVLIN_PROTO_SASL_SSL)
      ravlin_broker_connect_auth(rkb);
    else
      ravlin_broker_connect_up(rkb);
    return;
  }
  ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__AUTHENTICATION,
                     "SASL %s mechanism handshake failed: %s: broker's supported mechanisms: %s",
                     rk->conf.sasl_mechanisms ? rk->conf.sasl_mechanisms : "", ravlin_err2str(err),
                     mechs_read ? mechs : "(n/a)");
}

}  // namespace

// Runs when a connection attempt ends; a null errstr means success. It must be called without
// rkb->lock, which it takes further down.
void ravlin_broker_connect_done(ravlin_broker_t *rkb, const char *errstr) {
  ravlin_t *rk = rkb->rk;
  if (errstr) {
    ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__TRANSPORT, "%s", errstr);
    return;
  }
  rkb->connid++;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER | RAVLIN_DBG_PROTOCOL, "CONNECTED", "Connected (#%d)", rkb->connid);
  // One request at a time while versions and authentication are being settled;
  // ravlin_broker_connect_up raises the limit to the configured value.
  rkb->max_inflight = 1;
  ravlin_transport_poll_set(rkb->transport, POLLIN);

  std::unique_lock lk(rkb->lock);
  // The feature is switched on before the broker has proved it, so that the query gets sent; the
  // reply then decides the real feature set.
  if (rk->conf.api_version_request && kes_interval(&rkb->apiversion_retry, 0, ravlin_clock()) > 0 &&
      !(rkb->features & RAVLIN_FEATURE_APIVERSION)) {
    rkb->features |= RAVLIN_FEATURE_APIVERSION;
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_FEATURE | RAVLIN_DBG_PROTOCOL | RAVLIN_DBG_BROKER, "FEATURE",
                   "Updated enabled protocol features +%s to %s", "ApiVersion",
                   ravlin_features2str(static_cast<int>(rkb->features)));
  }
  if (!(rkb->features & RAVLIN_FEATURE_APIVERSION)) {
    // Without the query the features come from the configured fallback version. That can itself
    // bring in ApiVersion support, hence the second test of the same bit.
    ravlin_broker_set_api_versions(rkb, nullptr, 0);
    if (!(rkb->features & RAVLIN_FEATURE_APIVERSION)) {
      lk.unlock();
      if (rkb->proto == RAVLIN_PROTO_SASL_PLAINTEXT || rkb->proto == RAVLIN_PROTO_SASL_SSL)
        ravlin_broker_connect_auth(rkb);
      else
        ravlin_broker_connect_up(rkb);
      return;
    }
  }
  ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_APIVERSION_QUERY);
  lk.unlock();
  ravlin_ApiVersionRequest(rkb, -1, ravlin_replyq_t{}, handle_ApiVersion, nullptr);
}

// Passes through here twice when the broker supports the handshake: first to send it, then, from
// its reply handler, to start the SASL client. Without that feature the first call goes directly
// to the client. The caller must not hold rkb->lock.
void ravlin_broker_connect_auth(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY | RAVLIN_DBG_BROKER, "AUTH", "Auth in state %s (handshake %ssupported)",
                 ravlin_broker_state_names[rkb->state],
                 (rkb->features & RAVLIN_FEATURE_SASL_HANDSHAKE) ? "" : "not ");
  if (rkb->state != RAVLIN_BROKER_STATE_AUTH_HANDSHAKE && (rkb->features & RAVLIN_FEATURE_SASL_HANDSHAKE)) {
    {
      std::lock_guard lk(rkb->lock);
      ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_AUTH_HANDSHAKE);
    }
    ravlin_SaslHandshakeRequest(rkb, rk->conf.sasl_mechanisms, ravlin_replyq_t{}, handle_SaslHandshake, nullptr);
    return;
  }
  {
    std::lock_guard lk(rkb->lock);
    ravlin_broker_set_state(rkb, (rkb->features & RAVLIN_FEATURE_SASL_AUTH_REQ) ? RAVLIN_BROKER_STATE_AUTH_REQ
                                                                               : RAVLIN_BROKER_STATE_AUTH_LEGACY);
  }
  char errstr[512];
  // A send that timed out is reported as a transport error, so that a stalled connection is not
  // mistaken for rejected credentials.
  if (ravlin_sasl_client_new(rkb->transport, errstr, sizeof errstr) == -1)
    ravlin_broker_fail(rkb, RAVLIN_LOG_ERR,
                       rkb->transport && rkb->transport->sasl_send_timed_out ? RAVLIN_RESP_ERR__TRANSPORT
                                                                             : RAVLIN_RESP_ERR__AUTHENTICATION,
                       "Failed to initialize SASL authentication: %s", errstr);
}

void ravlin_broker_connect_up(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  rkb->max_inflight = rk->conf.max_in_flight_requests_per_connection;
  rkb->reauth_in_progress = false;
  {
    std::lock_guard lk(rkb->lock);
    ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_UP);
  }
  // With no known topics to refresh, the broker list is requested instead, so a new connection
  // still brings in cluster metadata.
  if (ravlin_metadata_refresh_known_topics(nullptr, rkb, false, "connected") == RAVLIN_RESP_ERR__UNKNOWN_TOPIC)
    ravlin_metadata_refresh_brokers(nullptr, rkb, "connected");

  // With 0 as both minimum and maximum the answer is either 0 or -1, so this asks whether the
  // broker supports version 0 of the request.
  if (rk->conf.enable_metrics_push &&
      ravlin_broker_ApiVersion_supported(rkb, RAVLINP_GetTelemetrySubscriptions, 0, 0, nullptr) >= 0) {
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_SET_TELEMETRY_BROKER);
    // The op carries its own broker reference, which keeps the broker alive while the op waits in
    // the queue.
    rko->payload<ravlin_op_broker_s>()->rkb = ravlin_broker_keep(rkb);
    ravlin_q_enq(rk->ops_q, rko);
  }
}

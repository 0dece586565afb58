// ravlin_sasl_oauthbearer.cc: the OAUTHBEARER mechanism. The handle holds
// one bearer token, which its refresh callback (the application's, the
// unsecured builder below, or the OIDC client) sets and renews; each broker
// connection sends it in the RFC 7628 client response.
#include "sasl/ravlin_sasl_oauthbearer.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_timer.h"
#include "kes/kesbase64.h"
#include "kes/keslist.h"
#include "kes/kesstring.h"

/* The handle's token state. `lock` guards every field but `rk`, the timer
 * and the queue, which are set at creation. */
struct ravlin_sasl_oauthbearer_handle_s {
  std::shared_mutex lock;
  char *token_value = nullptr;      /* none until a token was set */
  int64_t wts_md_lifetime = 0;      /* expiry, wall-clock microseconds */
  // Zero until the first token or failure is recorded, which is before any request time, so the
  // timer stays quiet while the first answer is outstanding.
  int64_t wts_refresh_after = 0;    /* a refresh is due after this */
  int64_t wts_enqueued_refresh = 0; /* when the last refresh was requested */
  char *md_principal_name = nullptr;
  kes_list_t extensions{};          /* kes_strtup_t *, in the order given */
  char *errstr = nullptr;           /* the last refresh failure */
  ravlin_t *rk = nullptr;
  ravlin_timer_t token_refresh_tmr;
  // Points at the SASL queue when that is enabled, otherwise at the main reply queue. Holding a
  // reference keeps it alive until term drops it.
  ravlin_q_t *callback_q = nullptr; /* where refresh operations go (a reference) */
  bool internal_refresh = false;    /* served by the library on the background thread */
};

namespace {

typedef ravlin_sasl_oauthbearer_handle_s oauthbearer_handle_t;
typedef void(refresh_cb_t)(ravlin_t *rk, const char *oauthbearer_config, void *opaque);

constexpr int32_t kRefreshOpPrio = 3;
// Ten seconds, added to the current time after a failed refresh. The timer runs once a second, so
// the retry may start up to about a second later.
constexpr int64_t kFailureRetryUs = 10 * 1000 * 1000;

enum oauthbearer_state_t { CLIENT_FIRST_MESSAGE = 0, SERVER_FIRST_MESSAGE = 1, SERVER_FAILURE_MESSAGE = 2 };
// Indexed by oauthbearer_state_t, so its order must match the enum values.
const char *const kStateNames[] = {"client-first-message", "server-first-message", "server-failure-message"};

/* One connection's exchange. */
struct oauthbearer_state {
  oauthbearer_state_t state = CLIENT_FIRST_MESSAGE;
  char *server_error_msg = nullptr;
  // Copies taken from the handle when the exchange starts. A refresh may replace the handle's
  // token at any time without disturbing a connection that is under way.
  char *token_value = nullptr;
  char *md_principal_name = nullptr;
  kes_list_t extensions{};
};

// Wall-clock time, not the monotonic clock, because token expiry is given as a calendar time. The
// two must not be mixed in comparisons.
int64_t wallclock_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The length is taken with strlen, so this fits NUL-terminated secrets only. Null is accepted.
void free_secret(char *p) {
  if (!p) return;
  OPENSSL_cleanse(p, std::strlen(p));
  std::free(p);
}

// Null before init and again once term has begun, so public entry points check the result.
oauthbearer_handle_t *handle_of(ravlin_t *rk) { return rk->sasl_oauthbearer; }

ravlin_op_res_t ravlin_oauthbearer_refresh_op(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  // A purged queue destroys the operation with DESTROY: nothing to refresh then.
  if (rko->err == RAVLIN_RESP_ERR__DESTROY) return RAVLIN_OP_RES_HANDLED;
  // Runs without the handle's lock. The callback is expected to report through the set_token
  // functions, which take that lock for writing and would deadlock if it were held here.
  if (rk->conf.oauthbearer_token_refresh_cb)
    reinterpret_cast<refresh_cb_t *>(rk->conf.oauthbearer_token_refresh_cb)(rk, rk->conf.sasl_oauthbearer_config,
                                                                            rk->conf.opaque);
  return RAVLIN_OP_RES_HANDLED;
}

/* The caller holds the write lock (or is the only one to see the state). */
void ravlin_oauthbearer_enqueue_token_refresh(oauthbearer_handle_t *h) {
  ravlin_op_t *rko = ravlin_op_new_cb(h->rk, RAVLIN_OP_OAUTHBEARER_REFRESH, ravlin_oauthbearer_refresh_op);
  rko->prio = kRefreshOpPrio;
  // With the library's own refresh the operation must not surface as an event, since the
  // application has no part in answering it.
  if (h->internal_refresh) rko->flags |= RAVLIN_OP_F_NO_EVENT;
  // Recording the request time is what stops the timer from asking again: the refresh time now
  // lies before it until an answer moves it forward.
  h->wts_enqueued_refresh = wallclock_us();
  ravlin_q_enq(h->callback_q, rko);
}

void ravlin_sasl_oauthbearer_token_refresh_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *h = static_cast<oauthbearer_handle_t *>(arg);
  // The lock is exclusive because a request that falls due updates the request time.
  std::unique_lock lk(h->lock);
  // One request per refresh time: the answer (a token or a failure) moves
  // the refresh time past the request.
  if (h->wts_refresh_after < wallclock_us() && h->wts_refresh_after >= h->wts_enqueued_refresh)
    ravlin_oauthbearer_enqueue_token_refresh(h);
}

/* ------------------------------------------------------------------------ */
/* Provider */

int ravlin_sasl_oauthbearer_init(ravlin_t *rk, char *, size_t) {
  auto *h = new oauthbearer_handle_t();
  h->rk = rk;
  // The free function makes the list the owner of its entries, so clearing or destroying it
  // releases them too.
  kes_list_init(&h->extensions, 0, kes_strtup_free);
  rk->sasl_oauthbearer = h;
  if (rk->conf.enable_sasl_queue) {
    rk->sasl_q = ravlin_q_new(rk);
    // The second reference lets term here and ravlin_sasl_term each release the queue on their
    // own.
    h->callback_q = ravlin_q_keep(rk->sasl_q);
  } else {
    h->callback_q = ravlin_q_keep(rk->rep_q);
  }
  // The interval is one second in microseconds. This is only how often the due time is checked,
  // not how often a token is fetched.
  ravlin_timer_start(&rk->timers, &h->token_refresh_tmr, 1 * 1000 * 1000, ravlin_sasl_oauthbearer_token_refresh_tmr_cb,
                     h);

  // This must come before the lock below is taken, because the builder ends in
  // ravlin_oauthbearer_set_token0, which locks the same mutex. A bad configuration does not fail
  // init: it is recorded as a refresh failure and tried again later through the queue.
  if (rk->conf.oauthbearer_token_refresh_cb == reinterpret_cast<void *>(ravlin_oauthbearer_unsecured_token)) {
    // The development token is built at once, on this thread.
    ravlin_oauthbearer_unsecured_token(rk, rk->conf.sasl_oauthbearer_config, rk->conf.opaque);
    return 0;
  }
  if (rk->conf.sasl_oauthbearer_method == 1 &&
      rk->conf.oauthbearer_token_refresh_cb == reinterpret_cast<void *>(ravlin_oidc_token_refresh_cb)) {
    // Has to be set before the first request is queued, since the enqueue step reads it to choose
    // the operation's flags.
    h->internal_refresh = true;
    const char *url = rk->conf.sasl_oauthbearer_token_endpoint_url;
    // The scheme is compared without regard to case. Plain http only draws a warning; the set-up
    // goes on.
    if (url && !strncasecmp(url, "http://", 7))
      ravlin_log(rk, RAVLIN_LOG_WARNING, "OIDC",
                 "sasl.oauthbearer.token.endpoint.url is plain http: the client secret and the tokens travel "
                 "unencrypted");
    // The background thread may not run yet: the handle creation forwards
    // the queue again once it does (the queue's backlog moves with it).
    if (ravlin_error_t *error = ravlin_sasl_background_callbacks_enable(rk)) ravlin_error_destroy(error);
  }
  std::unique_lock lk(h->lock);
  // Asks for the first token straight away. Until it arrives ravlin_sasl_oauthbearer_ready returns
  // false.
  ravlin_oauthbearer_enqueue_token_refresh(h);
  return 0;
}

void ravlin_sasl_oauthbearer_term(ravlin_t *rk) {
  oauthbearer_handle_t *h = handle_of(rk);
  if (!h) return;
  // Cleared first, so that later calls through handle_of find no state. The timer must then be
  // stopped before the memory goes, because its callback holds a direct pointer to it.
  rk->sasl_oauthbearer = nullptr;
  ravlin_timer_stop(&rk->timers, &h->token_refresh_tmr, true);
  free_secret(h->token_value);
  std::free(h->md_principal_name);
  kes_list_destroy(&h->extensions);
  std::free(h->errstr);
  ravlin_q_destroy(h->callback_q);
  delete h;
}

bool ravlin_sasl_oauthbearer_ready(ravlin_t *rk) {
  oauthbearer_handle_t *h = handle_of(rk);
  if (!h) return false;
  std::shared_lock lk(h->lock);
  // Tells only whether a token was ever set. Expiry is not looked at, and a failed refresh leaves
  // the old token in place.
  return h->token_value != nullptr;
}

int ravlin_sasl_oauthbearer_fsm(ravlin_transport_t *rktrans, const kes_chariov_t *in, char *errstr,
                                size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  // Each call handles one step. The first comes from client_new with no input, the later ones from
  // recv with a frame of the broker.
  auto *st = static_cast<oauthbearer_state *>(rktrans->sasl);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "OAUTHBEARER", "SASL OAUTHBEARER client in state %s",
                 kStateNames[st->state]);
  switch (st->state) {
    case CLIENT_FIRST_MESSAGE: {
      std::vector<const char *> ext;
      int i;
      kes_strtup_t *tup;
      // Flattens the list into name, value, name, value, the layout that the message builder
      // takes; its size counts both.
      KES_LIST_FOREACH(tup, &st->extensions, i) {
        ext.push_back(tup->name);
        ext.push_back(tup->value);
      }
      size_t len;
      char *msg = ravlin_oauthbearer_build_client_first(st->token_value, ext.data(), ext.size(), &len);
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "OAUTHBEARER", "Built client first message");
      // The state moves on before the send, so that an answer is matched against the right state
      // however soon it comes.
      st->state = SERVER_FIRST_MESSAGE;
      int r = ravlin_sasl_send(rktrans, msg, static_cast<int>(len), errstr, errstr_size);
      // The message contains the token, so it is wiped before it is freed, also when the send
      // failed.
      OPENSSL_cleanse(msg, len);
      std::free(msg);
      return r;
    }
    case SERVER_FIRST_MESSAGE: {
      // An empty answer, or one that starts with a NUL byte, means the broker accepted the token.
      // The size is tested first because an empty frame arrives with a null pointer.
      if (!in || in->size == 0 || in->ptr[0] == '\0') {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY | RAVLIN_DBG_BROKER, "OAUTHBEARER",
                       "SASL OAUTHBEARER authentication successful (principal=%s)", st->md_principal_name);
        ravlin_sasl_auth_done(rktrans);
        return 0;
      }
      // The broker's error (a JSON status): acknowledge it with 0x01; its
      // answer to that ends the exchange.
      std::free(st->server_error_msg);
      // Copied because the frame's buffer is gone after this call, while the text is needed one
      // step later. The extra byte holds the terminator that the frame does not carry.
      st->server_error_msg = static_cast<char *>(std::malloc(in->size + 1));
      std::memcpy(st->server_error_msg, in->ptr, in->size);
      st->server_error_msg[in->size] = '\0';
      st->state = SERVER_FAILURE_MESSAGE;
      static const char kAck = 0x01;
      return ravlin_sasl_send(rktrans, &kAck, 1, errstr, errstr_size);
    }
    case SERVER_FAILURE_MESSAGE:
      // Whatever the broker sends in this state ends in failure; the text reported is the one
      // saved in the step before.
      std::snprintf(errstr, errstr_size, "SASL OAUTHBEARER authentication failed (principal=%s): %s",
                    st->md_principal_name, st->server_error_msg ? st->server_error_msg : "");
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY | RAVLIN_DBG_BROKER, "OAUTHBEARER", "%s", errstr);
      return -1;
  }
  return -1;
}

int ravlin_sasl_oauthbearer_client_new(ravlin_transport_t *rktrans, const char *, char *errstr, size_t errstr_size) {
  ravlin_t *rk = rktrans->rkb->rk;
  oauthbearer_handle_t *h = handle_of(rk);
  auto *st = new oauthbearer_state();
  kes_list_init(&st->extensions, 0, kes_strtup_free);
  // Attached to the transport before anything can fail, so that ravlin_sasl_oauthbearer_close
  // frees it on the error path as well.
  rktrans->sasl = st;
  {
    // A shared lock is enough for copying, so several connections can start at once. It is
    // released before the send, which may block for a while.
    std::shared_lock lk(h->lock);
    if (!h->token_value) {
      std::snprintf(errstr, errstr_size,
                    "OAUTHBEARER cannot log in because there is no token available; last error: %s",
                    h->errstr ? h->errstr : "(not available)");
      return -1;
    }
    // The principal needs no null check of its own: token and principal are set together under the
    // write lock.
    st->token_value = strdup(h->token_value);
    st->md_principal_name = strdup(h->md_principal_name);
    int i;
    kes_strtup_t *tup;
    KES_LIST_FOREACH(tup, &h->extensions, i) kes_list_add(&st->extensions, kes_strtup_dup(tup));
  }
  return ravlin_sasl_oauthbearer_fsm(rktrans, nullptr, errstr, errstr_size);
}

int ravlin_sasl_oauthbearer_recv(ravlin_transport_t *rktrans, const void *buf, size_t size, char *errstr,
                                 size_t errstr_size) {
  // Guards against a frame that comes before client_new or after close.
  if (!rktrans->sasl) {
    std::snprintf(errstr, errstr_size, "SASL OAUTHBEARER: no exchange in progress");
    return -1;
  }
  // The const is cast away only to fit the struct; the state machine does not write to the input.
  kes_chariov_t in = {const_cast<char *>(static_cast<const char *>(buf)), size};
  return ravlin_sasl_oauthbearer_fsm(rktrans, &in, errstr, errstr_size);
}

void ravlin_sasl_oauthbearer_close(ravlin_transport_t *rktrans) {
  auto *st = static_cast<oauthbearer_state *>(rktrans->sasl);
  if (!st) return;
  std::free(st->server_error_msg);
  free_secret(st->token_value);
  std::free(st->md_principal_name);
  kes_list_destroy(&st->extensions);
  delete st;
  // Cleared so that a second close does nothing and a late frame is refused by recv.
  rktrans->sasl = nullptr;
}

// Nothing is rejected up front: the token comes from a callback, and a bad configuration string
// shows up when the token is built.
int ravlin_sasl_oauthbearer_conf_validate(ravlin_t *, char *, size_t) { return 0; }

/* ------------------------------------------------------------------------ */
/* Token checks */

int check_oauthbearer_extension_key(const char *key, char *errstr, size_t errstr_size) {
  // The client message writes its own auth entry, so an extension of that name would clash with
  // it. The comparison is case-sensitive.
  if (!std::strcmp(key, "auth")) {
    std::snprintf(errstr, errstr_size, "Cannot explicitly set the reserved `auth` SASL/OAUTHBEARER extension key");
    return -1;
  }
  if (!*key) {
    std::snprintf(errstr, errstr_size, "SASL/OAUTHBEARER extension keys must not be empty");
    return -1;
  }
  // Letters only, which also keeps '=' out of keys. The first '=' of an entry in the client
  // message therefore always ends the key.
  for (const char *c = key; *c; c++) {
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'))) {
      std::snprintf(errstr, errstr_size,
                    "SASL/OAUTHBEARER extension keys must only consist of A-Z or a-z characters: %s (%c)", key, *c);
      return -1;
    }
  }
  return 0;
}

int check_oauthbearer_extension_value(const char *value, char *errstr, size_t errstr_size) {
  // Most control characters are refused, above all 0x01, which separates the entries of the client
  // message: a value holding it could end its entry early and start another. Bytes above 0x7e are
  // refused too. An empty value passes.
  for (const char *c = value; *c; c++) {
    auto b = static_cast<unsigned char>(*c);
    if (!((b >= 0x20 && b <= 0x7e) || b == 0x09 || b == 0x0a || b == 0x0d)) {
      std::snprintf(errstr, errstr_size,
                    "SASL/OAUTHBEARER extension values must only consist of space, horizontal tab, CR, LF, and "
                    "visible characters (%%x21-7E): %s (%c)",
                    value, *c);
      return -1;
    }
  }
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Unsecured token */

/* The text as a JSON string's contents. */
std::string json_escape(const std::string &s) {
  std::string out;
  // Read as unsigned, so that bytes from 0x80 up do not look like control characters and go
  // through unchanged as parts of UTF-8 text.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Encodes as ordinary base64 first, then swaps the two characters that are special in URLs and
// strips the '=' padding, as the parts of a JWT require. A failed encoding yields an empty string.
std::string base64url(const std::string &s) {
  kes_chariov_t in = {const_cast<char *>(s.data()), s.size()};
  char *b64 = kes_base64_encode_str(&in);
  std::string out = b64 ? b64 : "";
  std::free(b64);
  for (char &c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

bool ravlin_sasl_oauthbearer_internal_refresh(ravlin_t *rk) {
  // Reads the flag without the lock, which works because only init writes it.
  oauthbearer_handle_t *h = handle_of(rk);
  return h && h->internal_refresh;
}

// Positional, in the order of the struct. The two nulls are the per-broker hooks: the state lives
// either on the handle or on the transport.
const ravlin_sasl_provider_t ravlin_sasl_oauthbearer_provider = {
    "OAUTHBEARER (builtin)",        ravlin_sasl_oauthbearer_init,  ravlin_sasl_oauthbearer_term,
    ravlin_sasl_oauthbearer_ready,  ravlin_sasl_oauthbearer_client_new, ravlin_sasl_oauthbearer_recv,
    ravlin_sasl_oauthbearer_close,  nullptr,                       nullptr,
    ravlin_sasl_oauthbearer_conf_validate};

char *ravlin_oauthbearer_build_client_first(const char *token_value, const char *const *extensions,
                                            size_t extension_size, size_t *lenp) {
  size_t tlen = std::strlen(token_value);
  // The 18 are the 16 bytes of the prefix, the 0x01 after the token and the closing 0x01. Each
  // extension adds 2 for its '=' and 0x01. Token "abc" with the pair k, v gives 18 + 3 + 4 = 25.
  size_t len = 18 + tlen;
  for (size_t i = 0; i + 1 < extension_size; i += 2) len += std::strlen(extensions[i]) + std::strlen(extensions[i + 1]) + 2;
  char *buf = static_cast<char *>(std::malloc(len + 1));
  char *p = buf;
  // The literal is split because a hex escape takes in all hex digits that follow, and the 'a' of
  // auth is one. The copy of 16 bytes leaves out the terminating NUL.
  std::memcpy(p, "n,,\x01" "auth=Bearer ", 16);
  p += 16;
  std::memcpy(p, token_value, tlen);
  p += tlen;
  *p++ = '\x01';
  // The bound must match the length loop above, or the writes would not fit the allocation. An
  // unpaired last element is skipped in both.
  for (size_t i = 0; i + 1 < extension_size; i += 2) {
    size_t kl = std::strlen(extensions[i]), vl = std::strlen(extensions[i + 1]);
    std::memcpy(p, extensions[i], kl);
    p += kl;
    *p++ = '=';
    std::memcpy(p, extensions[i + 1], vl);
    p += vl;
    *p++ = '\x01';
  }
  *p++ = '\x01';
  *p = '\0';
  *lenp = len;
  // The caller owns the buffer. The terminator is not counted in the length.
  return buf;
}

ravlin_resp_err_t ravlin_oauthbearer_set_token0(ravlin_t *rk, const char *token_value, int64_t md_lifetime_ms,
                                                const char *md_principal_name, const char **extensions,
                                                size_t extension_size, char *errstr, size_t errstr_size) {
  oauthbearer_handle_t *h = handle_of(rk);
  // Both conditions matter: another mechanism may be configured, or the handle may not be
  // initialised yet or already be shut down.
  if (rk->sasl_provider != &ravlin_sasl_oauthbearer_provider || !h) {
    std::snprintf(errstr, errstr_size, "SASL/OAUTHBEARER is not the configured authentication mechanism");
    return RAVLIN_RESP_ERR__STATE;
  }
  if (!token_value || !md_principal_name) {
    std::snprintf(errstr, errstr_size, "A token value and a principal name are required");
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  // The size counts keys and values separately, so two extensions mean 4. A null array is accepted
  // only with size 0.
  if (extension_size % 2 != 0 || (extension_size > 0 && !extensions)) {
    std::snprintf(errstr, errstr_size, "Incorrect extension size (must be a non-negative multiple of 2): %zu",
                  extension_size);
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  int64_t now_us = wallclock_us();
  int64_t now_ms = now_us / 1000;
  // The lifetime is an absolute expiry time in milliseconds since the epoch, not a duration. One
  // equal to the present moment counts as expired.
  if (md_lifetime_ms <= now_ms) {
    std::snprintf(errstr, errstr_size, "Must supply an unexpired token: now=%ldms, exp=%ldms",
                  static_cast<long>(now_ms), static_cast<long>(md_lifetime_ms));
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  // The token is held to the same characters as an extension value, since it is embedded in the
  // same 0x01-separated message.
  if (check_oauthbearer_extension_value(token_value, errstr, errstr_size) == -1) return RAVLIN_RESP_ERR__INVALID_ARG;
  // All arguments are checked before the lock is taken and the state touched, so a rejected call
  // leaves the former token fully usable.
  for (size_t i = 0; i < extension_size; i += 2) {
    if (!extensions[i] || !extensions[i + 1]) {
      std::snprintf(errstr, errstr_size, "SASL/OAUTHBEARER extension keys must not be empty");
      return RAVLIN_RESP_ERR__INVALID_ARG;
    }
    if (check_oauthbearer_extension_key(extensions[i], errstr, errstr_size) == -1 ||
        check_oauthbearer_extension_value(extensions[i + 1], errstr, errstr_size) == -1)
      return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  // Expiry times are kept in microseconds: a later one is as good as never.
  if (md_lifetime_ms > INT64_MAX / 1000) md_lifetime_ms = INT64_MAX / 1000;
  {
    std::unique_lock lk(h->lock);
    std::free(h->md_principal_name);
    h->md_principal_name = strdup(md_principal_name);
    free_secret(h->token_value);
    h->token_value = strdup(token_value);
    h->wts_md_lifetime = md_lifetime_ms * 1000;
    // A refresh falls due after 80% of the remaining life: a token good for another 3600 s is
    // renewed after 2880 s, which leaves 720 s for retries. Even at the capped expiry the sum
    // cannot overflow, as it lies between now and the expiry.
    h->wts_refresh_after = now_us + static_cast<int64_t>(static_cast<double>(h->wts_md_lifetime - now_us) * 0.8);
    kes_list_clear(&h->extensions);
    for (size_t i = 0; i < extension_size; i += 2)
      kes_list_add(&h->extensions, kes_strtup_new(extensions[i], extensions[i + 1]));
    std::free(h->errstr);
    // Forgetting the last failure also means that the same error text is reported again if it
    // returns after this success.
    h->errstr = nullptr;
  }
  ravlin_dbg(rk, RAVLIN_DBG_SECURITY, "BRKMAIN", "Waking up waiting broker threads after setting OAUTHBEARER token");
  // Brokers that waited for a token can now connect. This comes after the lock is released,
  // because their readiness check needs it.
  ravlin_all_brokers_wakeup(rk, RAVLIN_BROKER_STATE_TRY_CONNECT, "OAUTHBEARER token update");
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_oauthbearer_set_token_failure0(ravlin_t *rk, const char *errstr) {
  oauthbearer_handle_t *h = handle_of(rk);
  if (rk->sasl_provider != &ravlin_sasl_oauthbearer_provider || !h) return RAVLIN_RESP_ERR__STATE;
  // A failure without a text is refused, as the text is what connections report when no token is
  // available.
  if (!errstr || !*errstr) return RAVLIN_RESP_ERR__INVALID_ARG;
  bool is_new;
  {
    std::unique_lock lk(h->lock);
    // Compared before the old text is freed. A cause that repeats every few seconds is thus
    // reported once, not at each retry.
    is_new = !h->errstr || std::strcmp(h->errstr, errstr) != 0;
    std::free(h->errstr);
    h->errstr = strdup(errstr);
    // Moves the due time past the last request, which lets the timer ask again. The current token,
    // if there is one, is kept and stays in use.
    h->wts_refresh_after = wallclock_us() + kFailureRetryUs;
  }
  if (is_new) {
    // Goes out as an error event if the application enabled those, otherwise to the log. It uses
    // the argument, not the stored copy, since the lock is no longer held.
    if (rk->conf.enabled_events & RAVLIN_EVENT_ERROR)
      ravlin_q_op_err(rk->rep_q, RAVLIN_RESP_ERR__AUTHENTICATION, "Failed to acquire SASL OAUTHBEARER token: %s",
                      errstr);
    else
      ravlin_log(rk, RAVLIN_LOG_ERR, "ERROR", "Failed to acquire SASL OAUTHBEARER token: %s", errstr);
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" ravlin_resp_err_t ravlin_oauthbearer_set_token(ravlin_t *rk, const char *token_value,
                                                          int64_t md_lifetime_ms, const char *md_principal_name,
                                                          const char **extensions, size_t extension_size,
                                                          char *errstr, size_t errstr_size) {
  return ravlin_oauthbearer_set_token0(rk, token_value, md_lifetime_ms, md_principal_name, extensions,
                                       extension_size, errstr, errstr_size);
}

extern "C" ravlin_resp_err_t ravlin_oauthbearer_set_token_failure(ravlin_t *rk, const char *errstr) {
  return ravlin_oauthbearer_set_token_failure0(rk, errstr);
}

/* ------------------------------------------------------------------------ */
/* Unsecured token builder */

void ravlin_oauthbearer_unsecured_token_free(ravlin_oauthbearer_token_t *token) {
  free_secret(token->token_value);
  std::free(token->md_principal_name);
  // Here extension_size counts single strings, names and values alike, so each gets its own free.
  for (size_t i = 0; i < token->extension_size; i++) std::free(token->extensions[i]);
  std::free(token->extensions);
  *token = ravlin_oauthbearer_token_t{};
}

int ravlin_oauthbearer_unsecured_token0(ravlin_oauthbearer_token_t *token, const char *cfg, int64_t now_wallclock_ms,
                                        char *errstr, size_t errstr_size) {
  if (!cfg || !*cfg) {
    std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: must not be empty");
    return -1;
  }
  struct Single {
    const char *key;
    std::string value;
    bool set;
  };
  // Each key includes its '=', so "principal=" does not match an entry that begins with
  // "principalClaimName=" and the order of the table does not matter.
  Single principal_claim{"principalClaimName=", "", false}, principal{"principal=", "", false};
  Single scope_claim{"scopeClaimName=", "", false}, scope{"scope=", "", false};
  Single *singles[] = {&principal_claim, &principal, &scope_claim, &scope};
  long long life_seconds = 3600;
  std::vector<std::string> ext;

  const char *p = cfg;
  // Advances the caller's pointer to the next space or the end. Values cannot contain spaces, as
  // there is no quoting.
  auto value_to_space = [](const char *&q) {
    const char *start = q;
    while (*q && *q != ' ') q++;
    return std::string(start, static_cast<size_t>(q - start));
  };
  while (*p) {
    if (*p == ' ') {
      p++;
      continue;
    }
    bool matched = false;
    for (Single *s : singles) {
      size_t kl = std::strlen(s->key);
      if (std::strncmp(p, s->key, kl)) continue;
      matched = true;
      // A repeated entry is an error for these four keys, whereas a later lifeSeconds silently
      // replaces an earlier one.
      if (s->set) {
        std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: multiple '%s' entries", s->key);
        return -1;
      }
      p += kl;
      s->value = value_to_space(p);
      if (s->value.empty()) {
        std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: empty '%s'", s->key);
        return -1;
      }
      s->set = true;
      break;
    }
    // The break above leaves only the inner loop; this moves on to the next entry.
    if (matched) continue;
    if (!std::strncmp(p, "lifeSeconds=", 12)) {
      p += 12;
      std::string v = value_to_space(p);
      if (v.empty()) {
        std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: empty '%s'", "lifeSeconds=");
        return -1;
      }
      // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
      // otherwise be taken for a new one.
      errno = 0;
      char *end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      bool digits_only = true;
      // strtoll skips leading white space such as a tab; this check refuses it. Signs pass, so
      // that "-5" gets the out-of-range message rather than the non-integral one.
      for (char c : v)
        if (!(c >= '0' && c <= '9') && c != '-' && c != '+') digits_only = false;
      if (!end || *end || !digits_only) {
        std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: non-integral '%s': %s", "lifeSeconds=",
                      v.c_str());
        return -1;
      }
      // The accepted range is 1 to INT_MAX, which also keeps the later multiplication by 1000 well
      // inside 64 bits.
      if (errno == ERANGE || n < 1 || n > INT_MAX) {
        std::snprintf(errstr, errstr_size,
                      "Invalid sasl.oauthbearer.config: value out of range of positive int '%s': %s", "lifeSeconds=",
                      v.c_str());
        return -1;
      }
      life_seconds = n;
      continue;
    }
    if (!std::strncmp(p, "extension_", 10)) {
      p += 10;
      const char *name = p;
      while (*p && *p != '=') p++;
      if (p == name) {
        std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: empty '%s' key", "extension_");
        return -1;
      }
      // Name and value are pushed one after the other, the alternating layout that the set_token
      // functions expect. The characters of the name are checked there, not here.
      ext.emplace_back(name, static_cast<size_t>(p - name));
      if (*p == '=') p++;
      ext.push_back(value_to_space(p));
      continue;
    }
    // Anything unknown ends the parse, and the message quotes the rest of the string from that
    // point.
    std::snprintf(errstr, errstr_size, "Unrecognized sasl.oauthbearer.config beginning at: %s", p);
    return -1;
  }
  // Defaults are filled in after the loop because entries may come in any order.
  if (!principal_claim.set) principal_claim.value = "sub";
  if (!scope_claim.set) scope_claim.value = "scope";
  if (!principal.set) {
    std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: no principal=<value>");
    return -1;
  }
  struct {
    const std::string *v;
    const char *what;
  } quoted[] = {{&principal.value, "principal"},
                {&principal_claim.value, "principalClaimName"},
                {&scope_claim.value, "scopeClaimName"},
                {&scope.value, "scope"}};
  for (const auto &q : quoted) {
    // Double quotes are refused in these four values, although json_escape could handle them; the
    // escaping still matters for backslashes and control characters.
    if (q.v->find('"') != std::string::npos) {
      std::snprintf(errstr, errstr_size, "Invalid sasl.oauthbearer.config: '\"' cannot appear in %s: %s", q.what,
                    q.v->c_str());
      return -1;
    }
  }
  std::vector<std::string> scopes;
  {
    size_t at = 0;
    const std::string &s = scope.value;
    while (at <= s.size()) {
      size_t comma = s.find(',', at);
      std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      bool seen = false;
      // Empty items and repeats are dropped while the order is kept: "a,,b,a" yields a and b. The
      // linear search suits the few scopes expected.
      for (const auto &x : scopes) seen = seen || x == item;
      if (!item.empty() && !seen) scopes.push_back(item);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  // Seconds with a fraction: at 1500 ms and a life of 3600 s, iat is 1.500 and exp is 3601.500.
  // The token's lifetime below is the same instant in milliseconds, 3601500.
  double iat = static_cast<double>(now_wallclock_ms * 1000) / 1000000.0;
  double exp = iat + static_cast<double>(life_seconds);
  std::string scope_part;
  // Without scopes the claim is left out altogether instead of being sent as an empty array. The
  // leading comma belongs to this part for that reason.
  if (!scopes.empty()) {
    scope_part = ",\"" + json_escape(scope_claim.value) + "\":[";
    for (size_t i = 0; i < scopes.size(); i++) {
      if (i) scope_part += ",";
      scope_part += "\"" + json_escape(scopes[i]) + "\"";
    }
    scope_part += "]";
  }
  char times[96];
  std::snprintf(times, sizeof times, "\"iat\":%.3f,\"exp\":%.3f", iat, exp);
  // For principal bob with scopes a and b at 1500 ms this gives
  // {"sub":"bob","iat":1.500,"exp":3601.500,"scope":["a","b"]}.
  std::string claims = "{\"" + json_escape(principal_claim.value) + "\":\"" + json_escape(principal.value) + "\"," +
                       times + scope_part + "}";
  // The final dot is followed by nothing: the signature part is empty, which is why such a token
  // suits development only.
  std::string jws = "eyJhbGciOiJub25lIn0." + base64url(claims) + ".";

  *token = ravlin_oauthbearer_token_t{};
  // The result holds its own heap copies, which ravlin_oauthbearer_unsecured_token_free releases.
  token->token_value = strdup(jws.c_str());
  token->md_lifetime_ms = now_wallclock_ms + life_seconds * 1000;
  token->md_principal_name = strdup(principal.value.c_str());
  token->extension_size = ext.size();
  if (!ext.empty()) {
    token->extensions = static_cast<char **>(std::calloc(ext.size(), sizeof(char *)));
    for (size_t i = 0; i < ext.size(); i++) token->extensions[i] = strdup(ext[i].c_str());
  }
  return 0;
}

// Has the signature of a refresh callback and serves two callers: init runs it directly for the
// first token, and the refresh operation runs it for each renewal.
void ravlin_oauthbearer_unsecured_token(ravlin_t *rk, const char *oauthbearer_config, void *) {
  ravlin_dbg(rk, RAVLIN_DBG_SECURITY, "OAUTHBEARER", "Creating unsecured token");
  char errstr[512];
  ravlin_oauthbearer_token_t token;
  int64_t now_ms = wallclock_us() / 1000;
  // The second step runs only if the token was built. Whichever one fails leaves its reason in
  // errstr, which is then recorded as the refresh failure and sets the time of the next try.
  if (ravlin_oauthbearer_unsecured_token0(&token, oauthbearer_config, now_ms, errstr, sizeof errstr) == -1 ||
      ravlin_oauthbearer_set_token(rk, token.token_value, token.md_lifetime_ms, token.md_principal_name,
                                   const_cast<const char **>(token.extensions), token.extension_size, errstr,
                                   sizeof errstr) != RAVLIN_RESP_ERR_NO_ERROR)
    ravlin_oauthbearer_set_token_failure(rk, errstr);
  ravlin_oauthbearer_unsecured_token_free(&token);
}

// ravlin_sasl.cc: the SASL framework of broker connections and the PLAIN
// mechanism (RFC 4616, no authorisation identity).
#include "sasl/ravlin_sasl.h"

#include <endian.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_request.h"
#include "sasl/ravlin_sasl_oauthbearer.h"

// Takes a broker, so code that runs before any connection exists calls ravlin_dbg with the same
// debug context instead.
#define SASL_DBG(rkb, fac, ...) ravlin_rkb_dbg((rkb), RAVLIN_DBG_SECURITY, (fac), __VA_ARGS__)

/* ------------------------------------------------------------------------ */
/* Handle */

int ravlin_sasl_select_provider(ravlin_t *rk, char *errstr, size_t errstr_size) {
  // An unset mechanism becomes the empty string, which matches no branch below and ends in the
  // unsupported-mechanism error rather than in strcmp on null.
  const char *mech = rk->conf.sasl_mechanisms ? rk->conf.sasl_mechanisms : "";
  const ravlin_sasl_provider_t *provider = nullptr;
  // Kept apart from the generic error so that the user learns the mechanism is known but not built
  // in, and which ones are.
  if (!std::strcmp(mech, "GSSAPI")) {
    std::snprintf(errstr, errstr_size,
                  "No provider for SASL mechanism %s: recompile libravlin with libsasl2 or openssl support. Current "
                  "build options: PLAIN SASL_SCRAM OAUTHBEARER",
                  mech);
    return -1;
  }
  if (!std::strcmp(mech, "PLAIN")) {
    provider = &ravlin_sasl_plain_provider;
  } else if (!std::strncmp(mech, "SCRAM-SHA-", 10)) {
    // Only the ten characters of the prefix are compared: "SCRAM-SHA-256" and any other suffix
    // both land here, and the rest of the name is not looked at in this function.
    provider = &ravlin_sasl_scram_provider;
  } else if (!std::strcmp(mech, "OAUTHBEARER")) {
    provider = &ravlin_sasl_oauthbearer_provider;
  } else {
    std::snprintf(errstr, errstr_size, "Unsupported SASL mechanism: %s", mech);
    return -1;
  }
  ravlin_dbg(rk, RAVLIN_DBG_SECURITY, "SASL", "Selected provider %s for SASL mechanism %s", provider->name, mech);
  // The provider is stored only after its configuration check passes, so a failed selection leaves
  // rk->sasl_provider as it was.
  if (provider->conf_validate && provider->conf_validate(rk, errstr, errstr_size) == -1) return -1;
  rk->sasl_provider = provider;
  return 0;
}

// Needs ravlin_sasl_select_provider to have run first. Without a provider, or with one that has no
// init hook such as PLAIN, there is nothing to set up and the result is success.
int ravlin_sasl_init(ravlin_t *rk, char *errstr, size_t errstr_size) {
  const ravlin_sasl_provider_t *provider = rk->sasl_provider;
  if (provider && provider->init) return provider->init(rk, errstr, errstr_size);
  return 0;
}

// The provider goes first because it may hold its own reference to the queue, as OAUTHBEARER does
// in callback_q. The handle's reference is dropped last and the pointer cleared, so a second call
// skips the queue.
void ravlin_sasl_term(ravlin_t *rk) {
  const ravlin_sasl_provider_t *provider = rk->sasl_provider;
  if (provider && provider->term) provider->term(rk);
  if (rk->sasl_q) {
    ravlin_q_disable(rk->sasl_q);
    ravlin_q_purge(rk->sasl_q);
    ravlin_q_destroy(rk->sasl_q);
    rk->sasl_q = nullptr;
  }
}

int ravlin_sasl_global_init(void) { return 0; }
void ravlin_sasl_global_term(void) {}

/* ------------------------------------------------------------------------ */
/* Broker side */

bool ravlin_sasl_ready(ravlin_t *rk) {
  // A missing provider or a missing ready hook counts as ready. Only a mechanism that has to wait
  // for something, such as a first bearer token, can hold connections back here.
  const ravlin_sasl_provider_t *provider = rk->sasl_provider;
  return !provider || !provider->ready || provider->ready(rk);
}

// The hook returns nothing, so this result is 0 whether or not the provider has one.
int ravlin_sasl_broker_init(ravlin_broker_t *rkb) {
  const ravlin_sasl_provider_t *provider = rkb->rk->sasl_provider;
  if (provider && provider->broker_init) provider->broker_init(rkb);
  return 0;
}

int ravlin_sasl_broker_term(ravlin_broker_t *rkb) {
  const ravlin_sasl_provider_t *provider = rkb->rk->sasl_provider;
  if (provider && provider->broker_term) provider->broker_term(rkb);
  return 0;
}

int ravlin_sasl_client_new(ravlin_transport_t *rktrans, char *errstr, size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  ravlin_t *rk = rkb->rk;
  const char *mech = rk->conf.sasl_mechanisms ? rk->conf.sasl_mechanisms : "";
  // Checked before the provider is touched, so no per-connection state exists when this fails. The
  // hint about api.version.request is added only when that setting is off.
  if (!(rkb->features & RAVLIN_FEATURE_SASL_HANDSHAKE)) {
    std::snprintf(errstr, errstr_size, "SASL Handshake not supported by broker (required by mechanism %s)%s", mech,
                  rk->conf.api_version_request ? "" : ": try api.version.request=true");
    return -1;
  }
  char hostname[256];
  {
    std::lock_guard lk(rkb->lock);
    // The name is copied under the broker lock and used after it is released, so the provider's
    // client_new runs without the lock. A name longer than 255 characters is cut.
    std::snprintf(hostname, sizeof hostname, "%s", rkb->nodename);
  }
  // Drops the port from the copy: "broker1:9092" becomes "broker1".
  if (char *t = std::strchr(hostname, ':')) *t = '\0';
  const ravlin_sasl_provider_t *provider = rk->sasl_provider;
  SASL_DBG(rkb, "SASL", "Initializing SASL client: service name %s, hostname %s, mechanisms %s, provider %s",
           rk->conf.sasl_kerberos_service_name ? rk->conf.sasl_kerberos_service_name : "", hostname, mech,
           provider ? provider->name : "(none)");
  if (!provider) {
    std::snprintf(errstr, errstr_size, "No SASL provider selected");
    return -1;
  }
  // Starts the exchange, usually by sending the first token. On failure any state the mechanism
  // left in rktrans->sasl stays there for ravlin_sasl_close to free.
  if (provider->client_new(rktrans, hostname, errstr, errstr_size) == -1) return -1;
  /* The mechanism may have finished and failed the connection already. */
  if (rkb->transport == rktrans) ravlin_transport_poll_set(rktrans, POLLIN);
  return 0;
}

int ravlin_sasl_io_event(ravlin_transport_t *rktrans, int events, char *errstr, size_t errstr_size) {
  // Other events are not an error; the call simply has nothing to read.
  if (!(events & POLLIN)) return 0;
  ravlin_buf_t *rkbuf = nullptr;
  int r = ravlin_transport_framed_recv(rktrans, &rkbuf, errstr, errstr_size);
  if (r == -1) {
    // Matches the exact text that the receive step writes. A broker may answer bad credentials by
    // just closing the connection, so the bare reason is replaced by one that points at them.
    if (!std::strcmp(errstr, "Disconnected")) {
      const char *mech = rktrans->rkb->rk->conf.sasl_mechanisms;
      std::snprintf(errstr, errstr_size, "Disconnected: check client %s credentials and broker logs",
                    mech ? mech : "");
    }
    return -1;
  }
  // The frame is still incomplete. The next POLLIN carries on with it.
  if (r == 0) return 0;
  /* A whole frame: its payload after the length, in one run of memory. */
  size_t len = kes_slice_remains(&rkbuf->reader);
  // The pointer refers into rkbuf, so it is valid only until the buffer is destroyed below; a
  // mechanism must copy what it wants to keep. An empty frame is passed on as null with length 0.
  const void *p = len > 0 ? kes_slice_ensure_contig(&rkbuf->reader, len) : nullptr;
  r = ravlin_sasl_recv(rktrans, p, len, errstr, errstr_size);
  ravlin_buf_destroy(rkbuf);
  return r;
}

// Accepts a null transport and one without a broker, so teardown can call it at any stage of the
// connection.
void ravlin_sasl_close(ravlin_transport_t *rktrans) {
  if (!rktrans || !rktrans->rkb) return;
  const ravlin_sasl_provider_t *provider = rktrans->rkb->rk->sasl_provider;
  if (provider && provider->close) provider->close(rktrans);
}

// Calls the provider unchecked: a frame may only arrive here after ravlin_sasl_client_new has
// succeeded in finding one.
int ravlin_sasl_recv(ravlin_transport_t *rktrans, const void *buf, size_t len, char *errstr, size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  SASL_DBG(rkb, "SASL", "Received SASL frame from broker (%zu bytes)", len);
  return rkb->rk->sasl_provider->recv(rktrans, buf, len, errstr, errstr_size);
}

/* ------------------------------------------------------------------------ */
/* Sending tokens */

int ravlin_sasl_send(ravlin_transport_t *rktrans, const void *payload, int len, char *errstr, size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  // The broker's feature flag picks the framing, so mechanisms hand over bare tokens and need not
  // know which one is used.
  bool authreq = rkb->features & RAVLIN_FEATURE_SASL_AUTH_REQ;
  SASL_DBG(rkb, "SASL", "Send SASL %s frame to broker (%d bytes)", authreq ? "Kafka" : "legacy", len);
  if (authreq) {
    // Here 0 means only that the request was handed over. The broker's verdict comes later,
    // through ravlin_handle_SaslAuthenticate.
    ravlin_SaslAuthenticateRequest(rkb, payload, static_cast<size_t>(len), ravlin_replyq_t{}, 0,
                                   ravlin_handle_SaslAuthenticate, nullptr);
    return 0;
  }

  // Legacy framing: the length and the token, written synchronously. A
  // socket that accepts nothing is given up after the connection set-up
  // time-out, as a transport failure.
  kes_buf_t buf;
  kes_buf_init(&buf, 1, 4);
  // The length goes out in network byte order and does not count its own four bytes: an 11-byte
  // token is preceded by 00 00 00 0b. An empty token is sent as four zero bytes alone.
  uint32_t be = htobe32(static_cast<uint32_t>(len));
  kes_buf_write(&buf, &be, 4);
  if (len > 0) kes_buf_push(&buf, payload, static_cast<size_t>(len), nullptr);
  kes_slice_t slice;
  kes_slice_init_full(&slice, &buf);
  // Milliseconds to microseconds: a setting of 30000 adds 30000000. The limit covers the whole
  // frame and is not extended when part of it gets through.
  int64_t deadline = ravlin_clock() + static_cast<int64_t>(rkb->rk->conf.socket_connection_setup_timeout_ms) * 1000;
  int ret = 0;
  // Each send may take only part of the slice, so the loop goes on until nothing remains. The
  // clock is read after a send, which gives every frame at least one attempt.
  while (kes_slice_remains(&slice) > 0) {
    ssize_t r = ravlin_transport_send(rktrans, &slice, errstr, errstr_size);
    if (r == -1) {
      SASL_DBG(rkb, "SASL", "SASL send failed: %s", errstr);
      ret = -1;
      break;
    }
    if (kes_slice_remains(&slice) == 0) break;
    if (ravlin_clock() >= deadline) {
      std::snprintf(errstr, errstr_size, "Timed out after %dms writing a SASL frame to the broker",
                    rkb->rk->conf.socket_connection_setup_timeout_ms);
      // Set on this exit only; a failed send also returns -1 but leaves the flag alone.
      rktrans->sasl_send_timed_out = true;
      ret = -1;
      break;
    }
    // Waits 10 ms between attempts. nanosleep stores the unslept rest in ts, so a signal resumes
    // the wait instead of restarting it.
    struct timespec ts = {0, 10 * 1000 * 1000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
  }
  kes_buf_destroy(&buf);
  return ret;
}

// Mechanisms call this once the broker has accepted them; it lets the connection set-up move on.
void ravlin_sasl_auth_done(ravlin_transport_t *rktrans) { ravlin_broker_connect_up(rktrans->rkb); }

/* ------------------------------------------------------------------------ */
/* Public interface */

extern "C" ravlin_queue_t *ravlin_queue_get_sasl(ravlin_t *rk) {
  // The result is a new queue object that the caller must destroy. Null means that no SASL queue
  // was set up for this handle.
  if (!rk->sasl_q) return nullptr;
  return ravlin_queue_new0(rk, rk->sasl_q);
}

extern "C" ravlin_error_t *ravlin_sasl_background_callbacks_enable(ravlin_t *rk) {
  if (!rk->sasl_q)
    return ravlin_error_new(RAVLIN_RESP_ERR__NOT_CONFIGURED, "No SASL mechanism using callbacks is configured");
  ravlin_queue_t *bgq = ravlin_queue_get_background(rk);
  if (!bgq)
    return ravlin_error_new(RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE, "The background thread is not available");
  // The two queue objects are needed only to set up the forwarding, so both are released right
  // after it.
  ravlin_queue_t *saslq = ravlin_queue_get_sasl(rk);
  ravlin_queue_forward(saslq, bgq);
  ravlin_queue_destroy(saslq);
  ravlin_queue_destroy(bgq);
  return nullptr;
}

extern "C" ravlin_error_t *ravlin_sasl_set_credentials(ravlin_t *rk, const char *username, const char *password) {
  if (!username || !password)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Username and password are required");
  {
    // The same lock guards the readers in the PLAIN mechanism, so a connection sees either the old
    // pair or the new one, never a mix.
    std::lock_guard lk(rk->sasl_lock);
    std::free(rk->conf.sasl_username);
    rk->conf.sasl_username = strdup(username);
    if (rk->conf.sasl_password) {
      // The old password is wiped before it is freed, so that it does not linger in the heap.
      OPENSSL_cleanse(rk->conf.sasl_password, std::strlen(rk->conf.sasl_password));
      std::free(rk->conf.sasl_password);
    }
    rk->conf.sasl_password = strdup(password);
  }
  // Done after the lock is released, so that a woken broker thread can take it at once to read the
  // new pair.
  ravlin_all_brokers_wakeup(rk, RAVLIN_BROKER_STATE_INIT, "SASL credentials updated");
  return nullptr;
}

/* ------------------------------------------------------------------------ */
/* PLAIN */

namespace {

int plain_conf_validate(ravlin_t *rk, char *errstr, size_t errstr_size) {
  std::lock_guard lk(rk->sasl_lock);
  if (!rk->conf.sasl_username || !rk->conf.sasl_password) {
    std::snprintf(errstr, errstr_size, "sasl.username and sasl.password must be set");
    return -1;
  }
  return 0;
}

int plain_client_new(ravlin_transport_t *rktrans, const char *, char *errstr, size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  ravlin_t *rk = rkb->rk;
  char *buf;
  size_t size;
  {
    std::lock_guard lk(rk->sasl_lock);
    const char *user = rk->conf.sasl_username ? rk->conf.sasl_username : "";
    const char *pass = rk->conf.sasl_password ? rk->conf.sasl_password : "";
    size_t ulen = std::strlen(user), plen = std::strlen(pass);
    // Two extra bytes for the two NULs, with no terminator at the end. User "bob" with password
    // "pw" gives 3 + 2 + 2 = 7 bytes: NUL, bob, NUL, pw.
    size = ulen + plen + 2;
    buf = static_cast<char *>(std::malloc(size));
    buf[0] = '\0';
    std::memcpy(buf + 1, user, ulen);
    buf[1 + ulen] = '\0';
    std::memcpy(buf + 2 + ulen, pass, plen);
  }
  SASL_DBG(rkb, "SASLPLAIN", "Sending SASL PLAIN (builtin) authentication token");
  int r = ravlin_sasl_send(rktrans, buf, static_cast<int>(size), errstr, errstr_size);
  // The token holds the password in clear text, so it is wiped whether or not the send worked.
  OPENSSL_cleanse(buf, size);
  std::free(buf);
  return r == -1 ? -1 : 0;
}

// The content is ignored: any frame that gets here means success. A refusal has to show up as an
// error or a disconnect before this point.
int plain_recv(ravlin_transport_t *rktrans, const void *, size_t size, char *, size_t) {
  if (size > 0)
    SASL_DBG(rktrans->rkb, "SASLPLAIN", "Received non-empty SASL PLAIN (builtin) response from broker (%zu bytes)",
             size);
  ravlin_sasl_auth_done(rktrans);
  return 0;
}

}  // namespace

// The entries are positional and must follow the order of the struct. PLAIN keeps no handle or
// connection state, so it has no init, term or close, and with no ready hook it never delays a
// connection.
const ravlin_sasl_provider_t ravlin_sasl_plain_provider = {
    "PLAIN (builtin)", nullptr, nullptr, nullptr, plain_client_new, plain_recv, nullptr, nullptr, nullptr,
    plain_conf_validate};

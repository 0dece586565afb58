// ravlin_sasl_scram.cc: the SCRAM mechanisms (RFC 5802; SHA-256 as in RFC
// 7677, and SHA-1 and SHA-512 the same way), without channel binding or
// authorisation identity.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_handle.h"
#include "kes/kesbase64.h"
#include "sasl/ravlin_sasl.h"
#include "ssl/ravlin_ssl.h"

namespace {

// Runs the client side of a SCRAM login as a small state machine, one step for each message.
// scram_client_new creates the state and sends the first message; scram_recv then feeds each
// broker message to scram_fsm, which picks the handler, sends its reply and moves on. What one
// step computes for a later one, namely the nonce, the first message and the expected server
// signature, lives in the scram_state hung on the transport until scram_close. The hash choice is
// shared by the whole handle and must be set by scram_conf_validate before an exchange starts.
enum scram_state_t { SCRAM_CLIENT_FIRST_MESSAGE = 0, SCRAM_SERVER_FIRST_MESSAGE = 1, SCRAM_CLIENT_FINAL_MESSAGE = 2 };
// Indexed by scram_state_t, so the order must follow the enum values.
const char *const kScramStateNames[] = {"client-first-message", "server-first-message", "client-final-message"};

// One exchange on one transport. rktrans->sasl owns it, and scram_close releases it together with
// the two malloc'd strings.
struct scram_state {
  scram_state_t state = SCRAM_CLIENT_FIRST_MESSAGE;
  // 32 nonce characters and the terminator, the size ravlin_sasl_scram_generate_nonce fills.
  char cnonce[33] = {0};
  size_t cnonce_len = 0;
  // The first message without its "n,," prefix, kept because the signatures in the final step are
  // computed over it.
  char *first_msg_bare = nullptr;
  size_t first_msg_bare_len = 0;
  // The signature the server is expected to return, in base64. It is computed along with the
  // client proof and compared when the server's final message arrives.
  char *server_signature_b64 = nullptr;
};

// Callers may pass null; len has to be the text length, since only that many bytes are wiped.
void free_scram_secret(char *p, size_t len) {
  if (!p) return;
  OPENSSL_cleanse(p, len);
  std::free(p);
}

// Besides checking the settings, this fills rk->scram, which the key derivation reads without
// further checks.
int scram_conf_validate(ravlin_t *rk, char *errstr, size_t errstr_size) {
  {
    std::lock_guard lk(rk->sasl_lock);
    if (!rk->conf.sasl_username || !rk->conf.sasl_password) {
      std::snprintf(errstr, errstr_size, "sasl.username and sasl.password must be set");
      return -1;
    }
  }
  const char *mech = rk->conf.sasl_mechanisms;
  // The three fields must describe the same digest: evp drives the HMACs, hash makes the stored
  // key, and hash_size (20, 32 or 64 bytes) bounds the proof.
  if (!std::strcmp(mech, "SCRAM-SHA-1")) {
    rk->scram.evp = EVP_sha1();
    rk->scram.hash = SHA1;
    rk->scram.hash_size = SHA_DIGEST_LENGTH;
  } else if (!std::strcmp(mech, "SCRAM-SHA-256")) {
    rk->scram.evp = EVP_sha256();
    rk->scram.hash = SHA256;
    rk->scram.hash_size = SHA256_DIGEST_LENGTH;
  } else if (!std::strcmp(mech, "SCRAM-SHA-512")) {
    rk->scram.evp = EVP_sha512();
    rk->scram.hash = SHA512;
    rk->scram.hash_size = SHA512_DIGEST_LENGTH;
  } else {
    std::snprintf(errstr, errstr_size, "Unsupported hash function: %s (try SCRAM-SHA-512)", mech);
    return -1;
  }
  return 0;
}

// out->ptr must already have room for a full digest; out->size is set only on success. A failure
// is only logged here, so the caller has to supply the error text.
int scram_hmac(ravlin_t *rk, const kes_chariov_t *key, const kes_chariov_t *str, kes_chariov_t *out) {
  unsigned int outsize = 0;
  if (!HMAC(rk->scram.evp, key->ptr, static_cast<int>(key->size), reinterpret_cast<const unsigned char *>(str->ptr),
            str->size, reinterpret_cast<unsigned char *>(out->ptr), &outsize)) {
    ravlin_dbg(rk, RAVLIN_DBG_SECURITY, "SCRAM", "HMAC failed");
    return -1;
  }
  out->size = outsize;
  return 0;
}

// The caller owns the returned text.
char *b64(const void *p, size_t n) {
  kes_chariov_t in = {const_cast<char *>(static_cast<const char *>(p)), n};
  return kes_base64_encode_str(&in);
}

/* The client-final-message; 0 or -1. *out is NUL-terminated, out->size excludes it. */
int build_client_final_message(ravlin_transport_t *rktrans, const kes_chariov_t *salt, const char *server_nonce,
                               const kes_chariov_t *server_first_msg, int itcnt, kes_chariov_t *out) {
  // The keys are derived in a chain: password and salt give SaltedPassword, which gives ClientKey
  // and ServerKey, and hashing ClientKey gives StoredKey. StoredKey and ServerKey then sign the
  // same AuthMessage, one for the client proof and one for the signature expected from the server.
  ravlin_t *rk = rktrans->rkb->rk;
  auto *st = static_cast<scram_state *>(rktrans->sasl);
  char *password;
  {
    std::lock_guard lk(rk->sasl_lock);
    // The password is copied so that the lock is not held during the iterated hashing, whose
    // length the broker's iteration count decides.
    password = strdup(rk->conf.sasl_password ? rk->conf.sasl_password : "");
  }
  kes_chariov_t pw = {password, std::strlen(password)};
  // EVP_MAX_MD_SIZE holds the largest of the supported digests, so the same buffers serve all
  // three mechanisms.
  char salted[EVP_MAX_MD_SIZE], client_key[EVP_MAX_MD_SIZE], stored_key[EVP_MAX_MD_SIZE];
  char server_key[EVP_MAX_MD_SIZE], server_sig[EVP_MAX_MD_SIZE], client_sig[EVP_MAX_MD_SIZE];
  char proof[EVP_MAX_MD_SIZE];
  kes_chariov_t SaltedPassword = {salted, 0}, ClientKey = {client_key, 0}, ServerKey = {server_key, 0};
  kes_chariov_t ServerSignature = {server_sig, 0}, ClientSignature = {client_sig, 0};
  static char kClientKey[] = "Client Key", kServerKey[] = "Server Key";
  // The 10 counts the characters without the terminator, which must not enter the HMAC.
  kes_chariov_t ClientKeyVerbatim = {kClientKey, 10}, ServerKeyVerbatim = {kServerKey, 10};
  char *without_proof = nullptr, *auth_message = nullptr, *proof_b64 = nullptr;
  int ret = -1;
  int n;
  size_t wp_len, am_len;

  if (ravlin_ssl_hmac(rktrans->rkb, rk->scram.evp, &pw, salt, itcnt, &SaltedPassword) == -1) goto done;
  if (scram_hmac(rk, &SaltedPassword, &ClientKeyVerbatim, &ClientKey) == -1) goto done;
  if (!rk->scram.hash(reinterpret_cast<const unsigned char *>(ClientKey.ptr), ClientKey.size,
                      reinterpret_cast<unsigned char *>(stored_key)))
    goto done;

  // The c= value is the base64 form of the header that scram_fsm puts in front of its first
  // message, so the two must change together. The first snprintf only measures the text.
  n = std::snprintf(nullptr, 0, "c=%s,r=%s", "biws", server_nonce);
  wp_len = static_cast<size_t>(n);
  without_proof = static_cast<char *>(std::malloc(wp_len + 1));
  std::snprintf(without_proof, wp_len + 1, "c=%s,r=%s", "biws", server_nonce);

  // AuthMessage is the bare first message, the server's first message and the final message
  // without its proof, joined by two commas. Lengths of 50, 80 and 60 give 50 + 1 + 80 + 1 + 60 =
  // 192. Both sides must build it byte for byte alike or the signatures differ.
  am_len = st->first_msg_bare_len + 1 + server_first_msg->size + 1 + wp_len;
  auth_message = static_cast<char *>(std::malloc(am_len + 1));
  // The precision arguments matter for the server's message, which comes with a length and is not
  // assumed to end in NUL.
  std::snprintf(auth_message, am_len + 1, "%.*s,%.*s,%.*s", static_cast<int>(st->first_msg_bare_len),
                st->first_msg_bare, static_cast<int>(server_first_msg->size), server_first_msg->ptr,
                static_cast<int>(wp_len), without_proof);
  {
    // The inner block keeps these initialised variables out of the scope that the earlier gotos
    // jump into.
    kes_chariov_t AuthMessage = {auth_message, am_len};
    kes_chariov_t StoredKey = {stored_key, rk->scram.hash_size};
    if (scram_hmac(rk, &SaltedPassword, &ServerKeyVerbatim, &ServerKey) == -1) goto done;
    if (scram_hmac(rk, &ServerKey, &AuthMessage, &ServerSignature) == -1) goto done;
    std::free(st->server_signature_b64);
    st->server_signature_b64 = b64(ServerSignature.ptr, ServerSignature.size);
    if (scram_hmac(rk, &StoredKey, &AuthMessage, &ClientSignature) == -1) goto done;
  }
  // XOR lets the server recover ClientKey from the proof with its own ClientSignature, then hash
  // it and compare it with StoredKey. For one byte, 0x5A ^ 0x3C = 0x66 is sent, and 0x66 ^ 0x3C
  // gives 0x5A back.
  for (size_t i = 0; i < rk->scram.hash_size; i++) proof[i] = static_cast<char>(ClientKey.ptr[i] ^ ClientSignature.ptr[i]);
  proof_b64 = b64(proof, rk->scram.hash_size);
  n = std::snprintf(nullptr, 0, "%s,p=%s", without_proof, proof_b64);
  out->size = static_cast<size_t>(n);
  out->ptr = static_cast<char *>(std::malloc(out->size + 1));
  std::snprintf(out->ptr, out->size + 1, "%s,p=%s", without_proof, proof_b64);
  ret = 0;

// Success and failure both pass through here, so the password copy and every key buffer are wiped
// either way.
done:
  free_scram_secret(password, pw.size);
  OPENSSL_cleanse(salted, sizeof salted);
  OPENSSL_cleanse(client_key, sizeof client_key);
  OPENSSL_cleanse(stored_key, sizeof stored_key);
  OPENSSL_cleanse(server_key, sizeof server_key);
  OPENSSL_cleanse(client_sig, sizeof client_sig);
  OPENSSL_cleanse(server_sig, sizeof server_sig);
  OPENSSL_cleanse(proof, sizeof proof);
  if (proof_b64) free_scram_secret(proof_b64, std::strlen(proof_b64));
  std::free(without_proof);
  std::free(auth_message);
  return ret;
}

int handle_server_first_message(ravlin_transport_t *rktrans, const kes_chariov_t *in, kes_chariov_t *out,
                                char *errstr, size_t errstr_size) {
  auto *st = static_cast<scram_state *>(rktrans->sasl);
  // An m attribute announces an extension the client must understand, and none is supported, so
  // its presence ends the login. In the normal case it is absent and the lookup leaves a "could
  // not find" text in errstr, which means nothing unless -1 is returned.
  char *attr_m = ravlin_sasl_scram_get_attr(in->ptr, in->size, 'm', "server-first-message", errstr, errstr_size);
  if (attr_m) {
    std::free(attr_m);
    std::snprintf(errstr, errstr_size, "Unsupported mandatory SCRAM extension");
    return -1;
  }
  char *server_nonce =
      ravlin_sasl_scram_get_attr(in->ptr, in->size, 'r', "Server nonce in server-first-message", errstr, errstr_size);
  if (!server_nonce) return -1;
  size_t snlen = std::strlen(server_nonce);
  // The server's nonce must start with ours and add something of its own. With a 32-character
  // client nonce, 33 characters is the shortest accepted; a plain echo is refused.
  if (snlen <= st->cnonce_len || std::strncmp(server_nonce, st->cnonce, st->cnonce_len)) {
    std::snprintf(errstr, errstr_size, "Server/client nonce mismatch in server-first-message");
    std::free(server_nonce);
    return -1;
  }
  char *salt_b64 =
      ravlin_sasl_scram_get_attr(in->ptr, in->size, 's', "Salt in server-first-message", errstr, errstr_size);
  if (!salt_b64) {
    std::free(server_nonce);
    return -1;
  }
  // From here on, each early return has to free both server_nonce and the decoded salt.
  kes_chariov_t salt_in = {salt_b64, std::strlen(salt_b64)};
  kes_chariov_t salt = {nullptr, 0};
  if (kes_base64_decode(&salt_in, &salt) == -1) {
    std::snprintf(errstr, errstr_size, "Invalid Base64 Salt in server-first-message");
    std::free(server_nonce);
    std::free(salt_b64);
    return -1;
  }
  std::free(salt_b64);
  char *itcnt_str = ravlin_sasl_scram_get_attr(in->ptr, in->size, 'i', "Iteration count in server-first-message",
                                               errstr, errstr_size);
  if (!itcnt_str) {
    std::free(server_nonce);
    std::free(salt.ptr);
    return -1;
  }
  errno = 0;
  char *end = nullptr;
  unsigned long long itcnt = std::strtoull(itcnt_str, &end, 10);
  // strtoull accepts a sign and wraps negative numbers, so "-18446744073709551615" would come out
  // as 1; hence the test on the first character. "4096x" fails because end stops at the x. The
  // upper limit bounds the hashing work and lets the count fit an int.
  bool bad = !*itcnt_str || !end || *end || errno == ERANGE || itcnt_str[0] == '-' || itcnt_str[0] == '+' ||
             itcnt > 1000000ULL;
  std::free(itcnt_str);
  if (bad) {
    std::snprintf(errstr, errstr_size, "Invalid value (not integer or too large) for Iteration count in server-first-message");
    std::free(server_nonce);
    std::free(salt.ptr);
    return -1;
  }
  int r = build_client_final_message(rktrans, &salt, server_nonce, in, static_cast<int>(itcnt), out);
  std::free(server_nonce);
  std::free(salt.ptr);
  if (r == -1) {
    // The builder returns no reason text, so a general one is given here.
    std::snprintf(errstr, errstr_size, "Failed to build SCRAM client-final-message");
    return -1;
  }
  return 0;
}

int handle_server_final_message(ravlin_transport_t *rktrans, const kes_chariov_t *in, char *errstr,
                                size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  ravlin_t *rk = rkb->rk;
  auto *st = static_cast<scram_state *>(rktrans->sasl);
  // An error reported by the server is looked for first, so its own text reaches the user instead
  // of a complaint about a missing verifier.
  char *e = ravlin_sasl_scram_get_attr(in->ptr, in->size, 'e', "server-error in server-final-message", errstr,
                                       errstr_size);
  if (e) {
    std::snprintf(errstr, errstr_size, "SASL SCRAM authentication failed: broker responded with %s", e);
    std::free(e);
    return -1;
  }
  char *v = ravlin_sasl_scram_get_attr(in->ptr, in->size, 'v', "verifier in server-final-message", errstr,
                                       errstr_size);
  if (!v) {
    std::snprintf(errstr, errstr_size, "SASL SCRAM authentication failed: no verifier or server-error returned from broker");
    return -1;
  }
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY | RAVLIN_DBG_BROKER, "SCRAMAUTH",
                 "SASL SCRAM authentication successful on server: verifying ServerSignature");
  // This is where the server proves that it knows the keys for this password. A signature that was
  // never computed counts as a mismatch.
  if (!st->server_signature_b64 || std::strcmp(v, st->server_signature_b64)) {
    std::snprintf(errstr, errstr_size, "SASL SCRAM authentication failed: ServerSignature mismatch (server's %s != ours %s)",
                  v, st->server_signature_b64 ? st->server_signature_b64 : "");
    std::free(v);
    return -1;
  }
  std::free(v);
  {
    std::lock_guard lk(rk->sasl_lock);
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY | RAVLIN_DBG_BROKER, "SCRAMAUTH", "Authenticated as %s using %s",
                   rk->conf.sasl_username ? rk->conf.sasl_username : "", rk->conf.sasl_mechanisms);
  }
  // Reached only once the signature has matched, whatever success the broker itself claims.
  ravlin_sasl_auth_done(rktrans);
  return 0;
}

// Handles one step: in is null for the opening step and the broker's message afterwards. A handler
// that has a reply leaves it in out, and the sending and wiping are shared below the switch.
int scram_fsm(ravlin_transport_t *rktrans, const kes_chariov_t *in, char *errstr, size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  ravlin_t *rk = rkb->rk;
  auto *st = static_cast<scram_state *>(rktrans->sasl);
  // Remembered because the timing message at the end runs after the state may have moved on.
  scram_state_t entry_state = st->state;
  int64_t ts_start = ravlin_clock();
  kes_chariov_t out = {nullptr, 0};
  int r = -1;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "SASLSCRAM", "SASL SCRAM client in state %s", kScramStateNames[st->state]);

  switch (st->state) {
    case SCRAM_CLIENT_FIRST_MESSAGE: {
      ravlin_sasl_scram_generate_nonce(st->cnonce);
      st->cnonce_len = std::strlen(st->cnonce);
      char *safe;
      {
        std::lock_guard lk(rk->sasl_lock);
        safe = ravlin_sasl_safe_string(rk->conf.sasl_username ? rk->conf.sasl_username : "");
      }
      // The 8 is for the fixed text: "n,," (3), "n=" (2) and ",r=" (3). For the name "user", 4 +
      // 32 + 8 = 44 characters.
      out.size = std::strlen(safe) + st->cnonce_len + 8;
      out.ptr = static_cast<char *>(std::malloc(out.size + 1));
      std::snprintf(out.ptr, out.size + 1, "n,,n=%s,r=%.*s", safe, static_cast<int>(st->cnonce_len), st->cnonce);
      std::free(safe);
      std::free(st->first_msg_bare);
      // Skipping the 3 characters of "n,," leaves 41 of those 44; the copy below takes one more
      // byte for the terminator.
      st->first_msg_bare_len = out.size - 3;
      st->first_msg_bare = static_cast<char *>(std::malloc(st->first_msg_bare_len + 1));
      std::memcpy(st->first_msg_bare, out.ptr + 3, st->first_msg_bare_len + 1);
      st->state = SCRAM_SERVER_FIRST_MESSAGE;
      r = 0;
      break;
    }
    case SCRAM_SERVER_FIRST_MESSAGE:
      r = handle_server_first_message(rktrans, in, &out, errstr, errstr_size);
      // The state advances only when the reply was built, so a rejected message leaves it where it
      // was.
      if (r == 0) st->state = SCRAM_CLIENT_FINAL_MESSAGE;
      break;
    case SCRAM_CLIENT_FINAL_MESSAGE:
      // This step has no reply, so out stays empty and nothing is sent.
      r = handle_server_final_message(rktrans, in, errstr, errstr_size);
      break;
  }

  if (out.ptr) {
    // The result of the send becomes the result of the step, so a failed send fails the login even
    // though the state has already advanced.
    if (r == 0) r = ravlin_sasl_send(rktrans, out.ptr, static_cast<int>(out.size), errstr, errstr_size);
    free_scram_secret(out.ptr, out.size);
  }
  int64_t took = ravlin_clock() - ts_start;
  // The clock counts in microseconds: the threshold is 100 ms, and a step of 250000 is logged as
  // 250ms.
  if (took >= 100 * 1000)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "SCRAM", "SASL SCRAM state %s handled in %ldms", kScramStateNames[entry_state],
                   static_cast<long>(took / 1000));
  return r;
}

int scram_recv(ravlin_transport_t *rktrans, const void *buf, size_t size, char *errstr, size_t errstr_size) {
  kes_chariov_t in = {const_cast<char *>(static_cast<const char *>(buf)), size};
  // Without this check, data arriving before scram_client_new or after scram_close would
  // dereference a null state.
  if (!rktrans->sasl) {
    std::snprintf(errstr, errstr_size, "SASL SCRAM: no exchange in progress");
    return -1;
  }
  return scram_fsm(rktrans, &in, errstr, errstr_size);
}

int scram_client_new(ravlin_transport_t *rktrans, const char *, char *errstr, size_t errstr_size) {
  // The state is attached before the first step runs, and a failure there leaves it in place for
  // scram_close to release.
  rktrans->sasl = new scram_state();
  return scram_fsm(rktrans, nullptr, errstr, errstr_size);
}

void scram_close(ravlin_transport_t *rktrans) {
  auto *st = static_cast<scram_state *>(rktrans->sasl);
  // The pointer is cleared at the end, so a repeated call returns here.
  if (!st) return;
  OPENSSL_cleanse(st->cnonce, sizeof st->cnonce);
  std::free(st->first_msg_bare);
  std::free(st->server_signature_b64);
  delete st;
  rktrans->sasl = nullptr;
}

}  // namespace

// In SCRAM ',' separates attributes and '=' follows their names, so both are escaped in a user
// name: "a,b=c" (5 characters) becomes "a=2Cb=3Dc" (9). The first loop sizes the buffer and must
// count exactly what the second one writes.
char *ravlin_sasl_safe_string(const char *str) {
  size_t len = 0;
  for (const char *s = str; *s; s++) len += (*s == ',' || *s == '=') ? 3 : 1;
  char *safe = static_cast<char *>(std::malloc(len + 1));
  char *d = safe;
  for (const char *s = str; *s; s++) {
    if (*s == ',') {
      std::memcpy(d, "=2C", 3);
      d += 3;
    } else if (*s == '=') {
      std::memcpy(d, "=3D", 3);
      d += 3;
    } else {
      *d++ = *s;
    }
  }
  *d = '\0';
  return safe;
}

// Walks the comma-separated fields and returns the first whose name matches. In
// "r=abc,s=QUJD,i=4096" the search for s skips from 0 to 6, finds the field's end at 12 and copies
// 12 - 6 - 2 = 4 characters. Later '=' signs, such as base64 padding, stay in the value. An empty
// value gives an empty string, not null; the caller frees the result.
char *ravlin_sasl_scram_get_attr(const char *inbuf, size_t insize, char attr, const char *description,
                                 char *errstr, size_t errstr_size) {
  size_t of = 0;
  while (of < insize) {
    size_t end = of;
    while (end < insize && inbuf[end] != ',') end++;
    if (end - of >= 2 && inbuf[of] == attr && inbuf[of + 1] == '=') {
      size_t vlen = end - of - 2;
      char *v = static_cast<char *>(std::malloc(vlen + 1));
      std::memcpy(v, inbuf + of + 2, vlen);
      v[vlen] = '\0';
      return v;
    }
    of = end + 1;
  }
  std::snprintf(errstr, errstr_size, "%s: could not find attribute (%c)", description, attr);
  return nullptr;
}

void ravlin_sasl_scram_generate_nonce(char *dst33) {
  // 32 characters drawn uniformly from '-' (45) to '~' (126), which holds no
  // ','; bytes at or above 246 (three times the 82 characters) are drawn again.
  int i = 0;
  // Rejected bytes can leave a round of 64 short of 32 characters, hence the outer loop. Keeping
  // 246 to 255 would make the first ten characters likelier than the rest; the highest byte kept,
  // 245, gives 45 + 81 = 126.
  while (i < 32) {
    unsigned char rnd[64];
    // Without random bytes the process stops, as a predictable nonce would defeat its purpose.
    if (RAND_bytes(rnd, sizeof rnd) != 1) RAVLIN_CRASH(nullptr, "RAND_bytes failed: no entropy for a SCRAM nonce");
    for (size_t j = 0; j < sizeof rnd && i < 32; j++)
      if (rnd[j] < 246) dst33[i++] = static_cast<char>(45 + rnd[j] % 82);
    OPENSSL_cleanse(rnd, sizeof rnd);
  }
  dst33[32] = '\0';
}

// The entries are positional, so their order must match ravlin_sasl_provider_t.
const ravlin_sasl_provider_t ravlin_sasl_scram_provider = {
    "SCRAM (builtin)", nullptr, nullptr, nullptr, scram_client_new, scram_recv, scram_close, nullptr, nullptr,
    scram_conf_validate};

// ravlin_sasl_oauthbearer_oidc.cc: OAUTHBEARER tokens from an OAuth 2.0 /
// OIDC token endpoint with the client-credentials grant (RFC 6749 4.4, the
// client authenticated with HTTP Basic). Runs as the handle's refresh
// callback on the background thread.
#include <openssl/crypto.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ravlin_conf.h"
#include "core/ravlin_handle.h"
#include "kes/kesbase64.h"
#include "kes/keshttp.h"
#include "kes/kesstring.h"
#include "sasl/ravlin_sasl_oauthbearer.h"

namespace {

// Fetches an access token over HTTP and installs it in the handle. The refresh callback builds the
// Basic credentials and the form body, posts them, and gives the parsed JSON answer to
// ravlin_oidc_token_answer. That function finds the token and has ravlin_oidc_jwt_claims read the
// subject and expiry out of the token's own payload. Once the callback is past its termination
// check, it reports either a token or a failure reason to the handle. Buffers that held the client
// secret are wiped before they are released.
constexpr int kTimeoutSeconds = 20;
constexpr int kRetries = 4;
constexpr int kRetryMs = 5000;
constexpr double kMaxExpSeconds = 9.0e12;

// The wipe goes through OPENSSL_cleanse because a compiler may drop a plain memset on memory that
// is about to be freed. len is the text length without the terminator; a null p is accepted.
void free_secret_len(char *p, size_t len) {
  if (!p) return;
  OPENSSL_cleanse(p, len);
  std::free(p);
}

/* application/x-www-form-urlencoded value: unreserved characters stay,
 * every other byte becomes %XX, so that '&', '=' and '+' stay data. */
std::string form_encode(const char *s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned: with a signed char, a byte of 0x80 or more would be negative and c
  // >> 4 would index before kHex.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: a space (0x20) gives "%20", so "a b&c" is sent as
      // "a%20b%26c".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

/* The JWT's payload, decoded; -1 with a reason. */
int jwt_payload(const char *src, char **bufplainp, char *errstr, size_t errstr_size) {
  // A compact JWT is header.payload.signature, so exactly two dots are required and the payload is
  // the text between them.
  const char *first = std::strchr(src, '.');
  const char *second = first ? std::strchr(first + 1, '.') : nullptr;
  if (!first || !second) {
    std::snprintf(errstr, errstr_size, "The token is invalid with less than 2 delimiters");
    return -1;
  }
  if (std::strchr(second + 1, '.')) {
    std::snprintf(errstr, errstr_size, "The token is invalid with more than 2 delimiters");
    return -1;
  }
  // JWTs use the URL-safe base64 alphabet without padding, while the decoder is given the standard
  // form. '-' and '_' are mapped back to '+' and '/', then '=' fills the length to a multiple of
  // 4: 10 characters become 12.
  std::string payload(first + 1, static_cast<size_t>(second - first - 1));
  for (char &c : payload) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  kes_chariov_t in = {payload.data(), payload.size()};
  kes_chariov_t out = {nullptr, 0};
  if (kes_base64_decode(&in, &out) == -1) {
    std::snprintf(errstr, errstr_size, "Failed to decode base64 payload");
    return -1;
  }
  // The decoded bytes carry a length but are not relied on to end in NUL, which cJSON_Parse needs.
  // They are copied with one added, and the decoder's buffer is wiped at once.
  char *plain = static_cast<char *>(std::malloc(out.size + 1));
  if (out.size > 0) std::memcpy(plain, out.ptr, out.size);
  plain[out.size] = '\0';
  free_secret_len(out.ptr, out.size);
  *bufplainp = plain;
  return 0;
}

}  // namespace

// A null or empty scope leaves the parameter out altogether. With scope "read write" the body is
// "grant_type=client_credentials&scope=read%20write"; the size excludes the terminator.
char *ravlin_oidc_build_post_fields(const char *scope, size_t *post_fields_size) {
  std::string body = "grant_type=" + form_encode("client_credentials");
  if (scope && *scope) body += "&scope=" + form_encode(scope);
  *post_fields_size = body.size();
  return strdup(body.c_str());
}

// *subp and *expp are written only on success, so a caller that gets -1 has no subject to free.
int ravlin_oidc_jwt_claims(const char *jwt, char **subp, double *expp, char *errstr, size_t errstr_size) {
  char *plain = nullptr;
  char reason[256];
  if (jwt_payload(jwt, &plain, reason, sizeof reason) == -1) {
    std::snprintf(errstr, errstr_size, "Failed to decode JWT payload: %s", reason);
    return -1;
  }
  cJSON *payload = cJSON_Parse(plain);
  // cJSON keeps its own copies of the strings, so the decoded text can be wiped before the parse
  // result is even checked.
  free_secret_len(plain, std::strlen(plain));
  if (!payload) {
    std::snprintf(errstr, errstr_size, "Failed to parse JSON JWT payload");
    return -1;
  }
  int ret = -1;
  cJSON *exp = cJSON_GetObjectItem(payload, "exp");
  cJSON *sub = cJSON_GetObjectItem(payload, "sub");
  // The checks run as one chain, so errstr names the first problem found. Writing !(value > 0)
  // rejects zero and negative numbers and also NaN, for which every comparison is false.
  if (!exp)
    std::snprintf(errstr, errstr_size, "Expected JSON JWT response with \"exp\" field");
  else if (!cJSON_IsNumber(exp) || !(cJSON_GetNumberValue(exp) > 0))
    std::snprintf(errstr, errstr_size, "Expected JSON JWT response with valid \"exp\" field");
  else if (!sub)
    std::snprintf(errstr, errstr_size, "Expected JSON JWT response with \"sub\" field");
  else if (!cJSON_IsString(sub) || !cJSON_GetStringValue(sub))
    std::snprintf(errstr, errstr_size, "Expected JSON JWT response with valid \"sub\" field");
  else {
    *expp = cJSON_GetNumberValue(exp);
    *subp = strdup(cJSON_GetStringValue(sub));
    ret = 0;
  }
  // The subject was duplicated above because its original goes away with this tree.
  cJSON_Delete(payload);
  return ret;
}

int ravlin_oidc_token_answer(const cJSON *json, const char **tokenp, char **subp, double *expp, char *errstr,
                             size_t errstr_size) {
  // A null json takes the same path as an answer without the field.
  cJSON *access_token = json ? cJSON_GetObjectItem(json, "access_token") : nullptr;
  if (!access_token) {
    std::snprintf(errstr, errstr_size, "Expected JSON JWT response with \"access_token\" field");
    return -1;
  }
  if (!cJSON_IsString(access_token) || !cJSON_GetStringValue(access_token)) {
    std::snprintf(errstr, errstr_size, "Expected JSON response as a value string");
    return -1;
  }
  const char *token = cJSON_GetStringValue(access_token);
  // *tokenp is set only after the claims have been read. It points into json, so the tree must
  // outlive every use of the token.
  if (ravlin_oidc_jwt_claims(token, subp, expp, errstr, errstr_size) == -1) return -1;
  *tokenp = token;
  return 0;
}

void ravlin_oidc_token_refresh_cb(ravlin_t *rk, const char *, void *) {
  // A handle that is shutting down gets neither a token nor a failure report.
  if (ravlin_terminating(rk)) return;
  const ravlin_conf_t *conf = &rk->conf;
  // Unset settings become empty strings, so the length and format calls below never see a null
  // pointer.
  const char *id = conf->sasl_oauthbearer_client_id ? conf->sasl_oauthbearer_client_id : "";
  const char *secret = conf->sasl_oauthbearer_client_secret ? conf->sasl_oauthbearer_client_secret : "";
  const char *url = conf->sasl_oauthbearer_token_endpoint_url ? conf->sasl_oauthbearer_token_endpoint_url : "";

  // Authorization: Basic base64(id:secret). Every copy of the secret is wiped.
  size_t cred_len = std::strlen(id) + 1 + std::strlen(secret);
  // With id "app" and secret "s3", cred_len is 3 + 1 + 2 = 6 and cred is "app:s3", which encodes
  // to "YXBwOnMz".
  char *cred = static_cast<char *>(std::malloc(cred_len + 1));
  std::snprintf(cred, cred_len + 1, "%s:%s", id, secret);
  kes_chariov_t in = {cred, cred_len};
  char *cred_b64 = kes_base64_encode_str(&in);
  free_secret_len(cred, cred_len);
  size_t auth_len = std::strlen("Authorization: Basic ") + std::strlen(cred_b64);
  char *auth = static_cast<char *>(std::malloc(auth_len + 1));
  std::snprintf(auth, auth_len + 1, "Authorization: Basic %s", cred_b64);
  free_secret_len(cred_b64, std::strlen(cred_b64));

  struct curl_slist *headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, auth);
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  // curl_slist_append duplicates its string, so this copy can go before the request is made.
  free_secret_len(auth, auth_len);

  size_t body_size;
  char *body = ravlin_oidc_build_post_fields(conf->sasl_oauthbearer_scope, &body_size);
  cJSON *json = nullptr;
  kes_http_error_t *herr =
      kes_http_post_expect_json(rk, url, headers, body, body_size, kTimeoutSeconds, kRetries, kRetryMs, &json);
  std::free(body);
  // libcurl kept its own copies of the headers; the list's copy of the
  // authorisation header is wiped before it goes.
  for (struct curl_slist *h = headers; h; h = h->next) OPENSSL_cleanse(h->data, std::strlen(h->data));
  curl_slist_free_all(headers);

  // These are declared ahead of the first goto because C++ forbids jumping over an initialisation.
  // Their null values also let the frees at done work when the jump comes early.
  char errstr[512];
  char *sub = nullptr;
  double exp = 0;
  char **extensions = nullptr;
  size_t extension_size = 0;
  char **fields = nullptr;
  const char *token = nullptr;
  if (herr) {
    ravlin_log(rk, RAVLIN_LOG_ERR, "OIDC", "Failed to retrieve OIDC token from \"%s\": %s (%d)", url, herr->errstr,
               herr->code);
    ravlin_oauthbearer_set_token_failure(rk, herr->errstr);
    kes_http_error_destroy(herr);
    return;
  }
  if (ravlin_oidc_token_answer(json, &token, &sub, &exp, errstr, sizeof errstr) == -1) {
    ravlin_oauthbearer_set_token_failure(rk, errstr);
    goto done;
  }
  if (conf->sasl_oauthbearer_extensions) {
    size_t cnt = 0;
    fields = kes_string_split(conf->sasl_oauthbearer_extensions, ',', true, &cnt);
    // If the split into name and value pairs yields nothing, the count is forced to 0 so that it
    // never describes a null array.
    extensions = ravlin_conf_kv_split(const_cast<const char **>(fields), cnt, &extension_size);
    if (!extensions) extension_size = 0;
  }
  // An "exp" beyond what milliseconds hold (or infinite) means no expiry in practice.
  if (exp > kMaxExpSeconds) exp = kMaxExpSeconds;
  // The fraction is dropped before scaling: 1700000000.9 becomes 1700000000000 ms. The cap above
  // keeps the product at 9.0e15 or less, well within int64_t.
  if (ravlin_oauthbearer_set_token(rk, token, static_cast<int64_t>(std::trunc(exp)) * 1000, sub,
                                   const_cast<const char **>(extensions), extension_size, errstr,
                                   sizeof errstr) != RAVLIN_RESP_ERR_NO_ERROR)
    ravlin_oauthbearer_set_token_failure(rk, errstr);

// Success and late failures both end here. The json tree has to stay until now because token
// points into it.
done:
  std::free(sub);
  std::free(extensions);
  std::free(fields);
  if (json) {
    // The answer holds the token: wipe its text before the tree goes.
    if (cJSON *t = cJSON_GetObjectItem(json, "access_token"); t && cJSON_IsString(t) && t->valuestring)
      OPENSSL_cleanse(t->valuestring, std::strlen(t->valuestring));
    cJSON_Delete(json);
  }
}

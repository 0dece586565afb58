// Fuzzes the OAUTHBEARER texts that come from outside: the first byte picks
// the reader (even: a JWT as a token endpoint hands it out, read for its
// "sub" and "exp"; odd: a sasl.oauthbearer.config text for the unsecured
// token), the rest is the text. A JWT that is accepted has a subject and a
// positive expiry; an unsecured token that is built has claims that are
// JSON and a value of visible characters only.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kes/kesbase64.h"
#include "sasl/ravlin_sasl_oauthbearer.h"

namespace {

std::string Payload(const std::string &jwt) {
  size_t a = jwt.find('.'), b = jwt.find('.', a + 1);
  std::string p = jwt.substr(a + 1, b - a - 1);
  for (char &c : p) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (p.size() % 4) p += '=';
  kes_chariov_t in = {p.data(), p.size()}, out = {nullptr, 0};
  if (kes_base64_decode(&in, &out) == -1) std::abort();
  std::string s(out.ptr, out.size);
  std::free(out.ptr);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str(); /* the readers take zero-terminated texts */
  char errstr[512];
  if (data[0] % 2 == 0) {
    char *sub = nullptr;
    double exp = 0;
    if (ravlin_oidc_jwt_claims(text.c_str(), &sub, &exp, errstr, sizeof errstr) == 0) {
      if (!sub || !(exp > 0)) std::abort();
      std::free(sub);
    }
    return 0;
  }
  ravlin_oauthbearer_token_t t;
  if (ravlin_oauthbearer_unsecured_token0(&t, text.c_str(), 1700000000000, errstr, sizeof errstr) == 0) {
    for (const char *c = t.token_value; *c; c++)
      if (*c < 0x21 || *c > 0x7e) std::abort();
    // Whatever the names and values, the claims are one JSON object.
    cJSON *claims = cJSON_Parse(Payload(t.token_value).c_str());
    if (!claims || !cJSON_IsObject(claims)) std::abort();
    cJSON_Delete(claims);
    if (t.extension_size % 2) std::abort();
    ravlin_oauthbearer_unsecured_token_free(&t);
  }
  return 0;
}

// Fuzzes the reading of an OIDC token endpoint's answer: the input is the
// HTTP body, parsed as the HTTP client parses it, then read for its
// "access_token" and that JWT's "sub" and "exp". An answer that is accepted
// gives a token that is the answer's "access_token" string, a subject and a
// positive expiry.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sasl/ravlin_sasl_oauthbearer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string body(reinterpret_cast<const char *>(data), size);
  const char *end = nullptr;
  cJSON *json = cJSON_ParseWithOpts(body.c_str(), &end, 0);
  char errstr[512];
  const char *token = nullptr;
  char *sub = nullptr;
  double exp = 0;
  if (ravlin_oidc_token_answer(json, &token, &sub, &exp, errstr, sizeof errstr) == 0) {
    cJSON *t = cJSON_GetObjectItem(json, "access_token");
    if (!token || !t || token != cJSON_GetStringValue(t) || !sub || !(exp > 0)) std::abort();
    std::free(sub);
  } else if (!*errstr || sub) {
    std::abort();
  }
  cJSON_Delete(json);
  return 0;
}

// Fuzzes the SaslAuthenticate response parser. The first byte picks the
// request version (0 or 1); the rest is the response body.
#include "fuzz_support.h"
#include "proto/ravlin_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 2;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_SaslAuthenticate, ver, false);
  ravlin_SaslAuthenticate_response_t resp;
  if (ravlin_SaslAuthenticate_parse(rkbuf, ver, &resp) == RAVLIN_RESP_ERR_NO_ERROR && resp.AuthBytes.len > 0) {
    // The token lies inside the input.
    const auto *p = static_cast<const uint8_t *>(resp.AuthBytes.data);
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < resp.AuthBytes.len; i++) sum = static_cast<uint8_t>(sum + p[i]);
  }
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

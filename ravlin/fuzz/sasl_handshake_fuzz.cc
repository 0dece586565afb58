// Fuzzes the SaslHandshake response parser (version 0 and 1 share a body).
#include <cstring>

#include "fuzz_support.h"
#include "proto/ravlin_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto &env = ravlin_fuzz::Get();
  // No byte picks a version, so an empty input is parsed too, as a zero-length body.
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data, size, RAVLINP_SaslHandshake, 1, false);
  int16_t error_code;
  char mechs[512];
  // mechs starts uninitialised, so its length is read only after a successful parse; 511
  // characters would trap.
  if (ravlin_SaslHandshake_parse(rkbuf, &error_code, mechs, sizeof mechs) == RAVLIN_RESP_ERR_NO_ERROR &&
      std::strlen(mechs) > 510)
    __builtin_trap();
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

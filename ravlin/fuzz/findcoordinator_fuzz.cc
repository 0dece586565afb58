// Fuzzes the FindCoordinator response parser. The first byte picks the
// version (0 to 2, never flexible); the rest is the response body.
#include "fuzz_support.h"
#include "proto/ravlin_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 3;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_FindCoordinator, ver, false);
  ravlin_FindCoordinator_response_t resp;
  (void)ravlin_FindCoordinator_parse(rkbuf, ver, &resp);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

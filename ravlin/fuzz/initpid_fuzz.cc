// Fuzzes the InitProducerId response parser. The first byte picks the
// version (0 to 5; 2 and up are flexible); the rest is the response body.
#include <cstdlib>

#include "eos/ravlin_idempotence.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 6;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_InitProducerId, ver, ver >= 2);
  ravlin_pid_t pid = RAVLIN_PID_INITIALIZER;
  ravlin_resp_err_t err = ravlin_InitProducerId_parse(rkbuf, &pid);
  (void)err;
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

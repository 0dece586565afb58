// Fuzzes the ConsumerGroupHeartbeat response reader (version 0, flexible):
// the whole input is the response body.
#include "fuzz_support.h"
#include "proto/ravlin_group_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto &env = ravlin_fuzz::Get();
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data, size, RAVLINP_ConsumerGroupHeartbeat, 0, true);
  ravlin_ConsumerGroupHeartbeat_response_t resp;
  (void)ravlin_ConsumerGroupHeartbeat_parse(rkbuf, &resp);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

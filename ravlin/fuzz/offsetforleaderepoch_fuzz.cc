// Fuzzes the OffsetForLeaderEpoch response handler. The first byte picks the
// version (0 to 2, never flexible); the rest is the response body.
#include "fuzz_support.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 3;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_OffsetForLeaderEpoch, ver, false);
  ravlin_topic_partition_list_t *out = nullptr;
  if (!ravlin_handle_OffsetForLeaderEpoch(&env.rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, rkbuf, &out))
    ravlin_topic_partition_list_destroy(out);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

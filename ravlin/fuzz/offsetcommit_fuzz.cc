// Fuzzes the OffsetCommit response handler (handle without a group: no
// coordinator action). The first byte picks the version (0 to 9; 8 and up
// are flexible); the rest is the response body.
#include "fuzz_support.h"
#include "proto/ravlin_group_request.h"
#include "topic/ravlin_partition_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 10;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_OffsetCommit, ver, ver >= 8);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(offsets, "a", 0);
  ravlin_topic_partition_list_add(offsets, "a", 1);
  (void)ravlin_handle_OffsetCommit(&env.rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, nullptr, offsets, false);
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

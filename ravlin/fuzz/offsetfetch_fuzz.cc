// Fuzzes the OffsetFetch response handler. The first byte picks the version
// (0 to 9; 6 and up are flexible) and, by its top bit, whether partitions the
// list does not hold are added; the rest is the response body.
#include "fuzz_support.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = (data[0] & 0x7f) % 10;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_OffsetFetch, ver, ver >= 6);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(offsets, "a", 0);
  (void)ravlin_handle_OffsetFetch(&env.rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, rkbuf, &offsets, true,
                                  data[0] & 0x80, false);
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

// Fuzzes the ListOffsets response parser. The first byte picks the version
// (0 to 7; 6 and up are flexible); the rest is the response body.
#include "fuzz_support.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 8;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_ListOffsets, ver, ver >= 6);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(0);
  (void)ravlin_parse_ListOffsets(rkbuf, offsets);
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

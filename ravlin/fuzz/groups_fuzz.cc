// Fuzzes the ListGroups (versions 0 to 5; 3 and up flexible) and
// DescribeGroups (0 to 4) response readers. The first byte picks the reader
// (bit 7) and the version; the rest is the response body.
#include <vector>

#include "fuzz_support.h"
#include "proto/ravlin_group_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  bool describe = data[0] & 0x80;
  int16_t ver = describe ? (data[0] & 0x7f) % 5 : (data[0] & 0x7f) % 6;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, describe ? RAVLINP_DescribeGroups : RAVLINP_ListGroups,
                                              ver, !describe && ver >= 3);
  if (describe) {
    std::vector<ravlin_DescribeGroups_group_t> groups;
    (void)ravlin_DescribeGroups_parse(rkbuf, ver, &groups);
  } else {
    ravlin_ListGroups_response_t resp;
    (void)ravlin_ListGroups_parse(rkbuf, ver, &resp);
  }
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

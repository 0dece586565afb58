// Fuzzes the Produce response parser, with its tags (CurrentLeader and
// NodeEndpoints in version 10). The first byte picks the version (3 to 10;
// 9 and up are flexible), the second the batch's message count (1 to 256);
// the rest is the response body.
#include <cstdlib>

#include "fuzz_support.h"
#include "msg/ravlin_msg.h"
#include "proto/ravlin_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = static_cast<int16_t>(3 + data[0] % 8);
  int32_t msg_cnt = 1 + data[1];
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 2, size - 2, RAVLINP_Produce, ver, ver >= 9);
  ravlin_Produce_result_t *result = ravlin_Produce_result_new(RAVLIN_OFFSET_INVALID, -1);
  ravlinp_Produce_reply_tags_t tags{};
  ravlin_resp_err_t err = ravlin_Produce_parse0(rkbuf, ver, msg_cnt, result, &tags);
  // Record errors never outnumber the batch's messages.
  if (result->record_errors_cnt > msg_cnt) std::abort();
  (void)err;
  ravlinp_Produce_reply_tags_destroy(&tags);
  ravlin_Produce_result_destroy(result);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

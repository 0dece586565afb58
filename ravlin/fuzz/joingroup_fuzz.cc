// Fuzzes the JoinGroup response reader and, for every member it returns,
// the consumer protocol's member metadata reader. The first byte picks the
// version (0 to 5); the rest is the response body.
#include "assignor/ravlin_assignor.h"
#include "fuzz_support.h"
#include "proto/ravlin_group_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 6;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_JoinGroup, ver, false);
  ravlin_JoinGroup_response_t resp;
  if (ravlin_JoinGroup_parse(rkbuf, ver, &resp) == RAVLIN_RESP_ERR_NO_ERROR) {
    for (const auto &m : resp.Members) {
      ravlin_group_member_t gm{};
      gm.rkgm_member_id = ravlin_proto_str_new(m.MemberId.str, m.MemberId.str ? m.MemberId.len : -1);
      gm.rkgm_generation = -1;
      (void)ravlin_group_MemberMetadata_consumer_read(env.rkb, &gm, m.Metadata.data,
                                                      m.Metadata.len > 0 ? static_cast<size_t>(m.Metadata.len) : 0);
      ravlin_group_member_clear(&gm);
    }
  }
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

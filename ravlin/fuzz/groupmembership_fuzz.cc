// Fuzzes the SyncGroup (with the member assignment record it carries),
// Heartbeat and LeaveGroup response readers and the generic LeaveGroup
// callback. The first byte picks the reader (bits 0-1) and the version
// (bits 2-3); the rest is the response body.
#include <string>

#include "assignor/ravlin_assignor.h"
#include "fuzz_support.h"
#include "proto/ravlin_group_request.h"
#include "topic/ravlin_partition_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int which = data[0] & 3;
  int16_t ver = (data[0] >> 2) & 3;
  int16_t key = which == 0 ? RAVLINP_SyncGroup : which == 1 ? RAVLINP_Heartbeat : RAVLINP_LeaveGroup;
  if (key == RAVLINP_LeaveGroup) ver &= 1;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, key, ver, false);
  int16_t ec = 0;
  if (which == 0) {
    ravlin_proto_bytes_t state;
    if (ravlin_SyncGroup_parse(rkbuf, ver, &ec, &state) == RAVLIN_RESP_ERR_NO_ERROR && state.len > 0) {
      ravlin_topic_partition_list_t *assignment = nullptr;
      ravlin_proto_bytes_t *ud = nullptr;
      (void)ravlin_consumer_protocol_member_assignment_read(env.rkb, state.data, static_cast<size_t>(state.len), &assignment, &ud);
      ravlin_topic_partition_list_destroy(assignment);
      ravlin_proto_bytes_destroy(ud);
    }
  } else if (which == 1) {
    (void)ravlin_Heartbeat_parse(rkbuf, ver, &ec);
  } else if (which == 2) {
    (void)ravlin_LeaveGroup_parse(rkbuf, ver, &ec);
  } else {
    ravlin_handle_LeaveGroup(&env.rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, nullptr, nullptr);
  }
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

// Fuzzes the consumer group's own records: the first byte picks the member
// metadata reader, the member assignment reader or the "CGMDv2:" consumer
// group metadata reader (whose result is written back and must read back
// the same); the rest is the record.
#include <cstring>
#include <string>

#include "cgrp/ravlin_cgrp_metadata.h"
#include "assignor/ravlin_assignor.h"
#include "core/ravlin_error.h"
#include "fuzz_support.h"
#include "topic/ravlin_partition_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  const uint8_t *rec = data + 1;
  size_t len = size - 1;
  switch (data[0] % 3) {
    case 0: {
      ravlin_group_member_t gm{};
      gm.rkgm_generation = -1;
      (void)ravlin_group_MemberMetadata_consumer_read(env.rkb, &gm, rec, len);
      ravlin_group_member_clear(&gm);
      break;
    }
    case 1: {
      ravlin_topic_partition_list_t *assignment = nullptr;
      ravlin_proto_bytes_t *ud = nullptr;
      (void)ravlin_consumer_protocol_member_assignment_read(env.rkb, rec, len, &assignment, &ud);
      ravlin_topic_partition_list_destroy(assignment);
      ravlin_proto_bytes_destroy(ud);
      break;
    }
    default: {
      ravlin_consumer_group_metadata_t *m = nullptr;
      ravlin_error_t *e = ravlin_consumer_group_metadata_read(&m, rec, len);
      if (e) {
        ravlin_error_destroy(e);
        break;
      }
      /* Any non-zero flag byte reads as "no instance id" and is written back
       * as 1, so the round trip compares what was read, not the bytes. */
      void *out;
      size_t out_size;
      (void)ravlin_consumer_group_metadata_write(m, &out, &out_size);
      ravlin_consumer_group_metadata_t *again = nullptr;
      if (ravlin_consumer_group_metadata_read(&again, out, out_size)) __builtin_trap();
      auto same = [](const char *a, const char *b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); };
      if (again->generation_id != m->generation_id || !same(again->group_id, m->group_id) ||
          !same(again->member_id, m->member_id) || !same(again->group_instance_id, m->group_instance_id))
        __builtin_trap();
      std::free(out);
      ravlin_consumer_group_metadata_destroy(again);
      ravlin_consumer_group_metadata_destroy(m);
    }
  }
  env.Reset();
  return 0;
}

// Fuzzes the reader of topic-partition arrays. The first byte picks topic
// names, ids or both (bits 0-1), flexible encoding (bit 2) and one of four
// field lists (bits 3-4); the rest is the array.
#include <cstdlib>

#include "fuzz_support.h"
#include "proto/ravlin_topic_partition_wire.h"
#include "topic/ravlin_partition_list.h"

namespace {

const ravlin_topic_partition_field_t kFields[4][6] = {
    {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION, RAVLIN_TOPIC_PARTITION_FIELD_END},
    {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION, RAVLIN_TOPIC_PARTITION_FIELD_ERR, RAVLIN_TOPIC_PARTITION_FIELD_END},
    {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION, RAVLIN_TOPIC_PARTITION_FIELD_OFFSET, RAVLIN_TOPIC_PARTITION_FIELD_EPOCH,
     RAVLIN_TOPIC_PARTITION_FIELD_ERR, RAVLIN_TOPIC_PARTITION_FIELD_END},
    {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION, RAVLIN_TOPIC_PARTITION_FIELD_CURRENT_EPOCH,
     RAVLIN_TOPIC_PARTITION_FIELD_NOOP, RAVLIN_TOPIC_PARTITION_FIELD_END},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int ids = data[0] & 3;
  if (ids == 0) ids = 1;
  bool flex = data[0] & 4;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_OffsetCommit, flex ? 9 : 0, flex);
  bool parse_err = false;
  ravlin_topic_partition_list_t *parts = ravlin_buf_read_topic_partitions_nullable(
      rkbuf, ids & 2, ids & 1, 0, kFields[(data[0] >> 3) & 3], &parse_err);
  if (parts && parse_err) std::abort();
  if (parts) ravlin_topic_partition_list_destroy(parts);
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}

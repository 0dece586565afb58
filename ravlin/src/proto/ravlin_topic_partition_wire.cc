// Topic-partition arrays on the wire: the nested topic/partition shape many
// requests and responses share, written from and read into partition lists,
// driven by a list of field selectors.
#include <cstring>

#include "kes/kes_alloc.h"

#include "proto/ravlin_topic_partition_wire.h"
#include "topic/ravlin_partition_list.h"

namespace {

// Counts the selectors in front of END, so the array must be terminated by it. NOOP is counted
// like the others although it puts nothing on the wire, and the tag rule of both writer and reader
// builds on that.
int field_cnt(const ravlin_topic_partition_field_t *fields) {
  int n = 0;
  while (fields[n] != RAVLIN_TOPIC_PARTITION_FIELD_END) n++;
  return n;
}

// With use_topic_id the id alone decides, so two entries with equal ids share a topic even if
// their names differ. Otherwise names are compared, a null name being equal to an empty one.
bool same_topic(const ravlin_topic_partition_t *a, const ravlin_topic_partition_t *b, bool use_topic_id) {
  if (use_topic_id) {
    ravlin_Uuid_t x = ravlin_topic_partition_get_topic_id(a), y = ravlin_topic_partition_get_topic_id(b);
    return ravlin_Uuid_eq(&x, &y);
  }
  return !std::strcmp(a->topic ? a->topic : "", b->topic ? b->topic : "");
}

}  // namespace

// Groups entries in one pass and merges neighbours only: a/0, a/1, b/0 gives two topics with
// counts 2 and 1 and returns 3, while a/0, b/0, a/1 gives three topics, with a written twice. A
// caller that needs each topic once must pass a list already grouped by topic.
int ravlin_buf_write_topic_partitions(ravlin_buf_t *rkbuf, const ravlin_topic_partition_list_t *parts,
                                      bool skip_invalid_offsets, bool only_invalid_offsets, bool use_topic_id,
                                      bool use_topic_name, const ravlin_topic_partition_field_t *fields) {
  // Together the filters would drop every entry: one skips the negative offsets, the other skips
  // the rest.
  RAVLIN_ASSERT(nullptr, !(skip_invalid_offsets && only_invalid_offsets));
  bool flex = ravlin_buf_is_flexver(rkbuf);
  // With a single selector an entry is a bare value and has no tag section, even in a flexible
  // version. The selectors PARTITION, NOOP, END count as 2, so such an entry gets tags while still
  // carrying just the partition.
  bool entry_tags = field_cnt(fields) >= 2;
  // The filters below decide how many topics remain, so the count's place is kept here and filled
  // in after the loop.
  size_t of_topic_cnt = ravlin_buf_write_arraycnt_pos(rkbuf);
  size_t of_part_cnt = 0;
  int topic_cnt = 0, part_cnt = 0, cnt = 0;
  const ravlin_topic_partition_t *opened = nullptr;
  for (int i = 0; i < parts->cnt; i++) {
    const ravlin_topic_partition_t *e = &parts->elems[i];
    // Filtering before the topic check keeps a topic whose entries are all dropped from appearing
    // with an empty array. A dropped entry also does not end the run of the topic around it.
    if (skip_invalid_offsets && e->offset < 0) continue;
    if (only_invalid_offsets && e->offset >= 0) continue;
    if (!opened || !same_topic(opened, e, use_topic_id)) {
      if (opened) {
        // The previous topic is closed before the next one's first byte is written: its partition
        // count is filled in, then its tags follow the partitions. The last topic has no successor
        // and is closed after the loop.
        ravlin_buf_finalize_arraycnt(rkbuf, of_part_cnt, static_cast<size_t>(part_cnt));
        if (flex) ravlin_buf_write_tags(rkbuf);
      }
      if (use_topic_name) ravlin_buf_write_str(rkbuf, e->topic, -1);
      if (use_topic_id) {
        ravlin_Uuid_t id = ravlin_topic_partition_get_topic_id(e);
        uint8_t bytes[16];
        ravlin_Uuid_to_bytes(&id, bytes);
        ravlin_buf_write_uuid(rkbuf, bytes);
      }
      of_part_cnt = ravlin_buf_write_arraycnt_pos(rkbuf);
      part_cnt = 0;
      topic_cnt++;
      opened = e;
    }
    for (int f = 0; fields[f] != RAVLIN_TOPIC_PARTITION_FIELD_END; f++) {
      switch (fields[f]) {
        case RAVLIN_TOPIC_PARTITION_FIELD_PARTITION:
          ravlin_buf_write_i32(rkbuf, e->partition);
          break;
        case RAVLIN_TOPIC_PARTITION_FIELD_OFFSET:
          ravlin_buf_write_i64(rkbuf, e->offset);
          break;
        case RAVLIN_TOPIC_PARTITION_FIELD_EPOCH:
          ravlin_buf_write_i32(rkbuf, ravlin_topic_partition_get_leader_epoch(e));
          break;
        case RAVLIN_TOPIC_PARTITION_FIELD_CURRENT_EPOCH:
          ravlin_buf_write_i32(rkbuf, ravlin_topic_partition_get_current_leader_epoch(e));
          break;
        case RAVLIN_TOPIC_PARTITION_FIELD_ERR:
          ravlin_buf_write_i16(rkbuf, static_cast<int16_t>(e->err));
          break;
        case RAVLIN_TOPIC_PARTITION_FIELD_TIMESTAMP:
          ravlin_buf_write_i64(rkbuf, -1);
          break;
        case RAVLIN_TOPIC_PARTITION_FIELD_METADATA:
          // Missing metadata is sent as an empty string, not as a null one.
          if (e->metadata)
            ravlin_buf_write_str(rkbuf, static_cast<const char *>(e->metadata), static_cast<ssize_t>(e->metadata_size));
          else
            ravlin_buf_write_str(rkbuf, "", 0);
          break;
        default:
          break;
      }
    }
    if (flex && entry_tags) ravlin_buf_write_tags(rkbuf);
    part_cnt++;
    cnt++;
  }
  if (opened) {
    ravlin_buf_finalize_arraycnt(rkbuf, of_part_cnt, static_cast<size_t>(part_cnt));
    if (flex) ravlin_buf_write_tags(rkbuf);
  }
  ravlin_buf_finalize_arraycnt(rkbuf, of_topic_cnt, static_cast<size_t>(topic_cnt));
  return cnt;
}

ravlin_topic_partition_list_t *ravlin_buf_read_topic_partitions_nullable(
    ravlin_buf_t *rkbuf, bool use_topic_id, bool use_topic_name, size_t estimated_part_cnt,
    const ravlin_topic_partition_field_t *fields, bool *parse_errp) {
  RAVLIN_ASSERT(nullptr, use_topic_id || use_topic_name);
  *parse_errp = false;
  bool flex = ravlin_buf_is_flexver(rkbuf);
  bool entry_tags = field_cnt(fields) >= 2;
  int32_t topic_cnt;
  // Nothing has been allocated yet, so this failure returns directly instead of going through
  // fail, which destroys the list.
  if (!ravlin_buf_read_arraycnt(rkbuf, &topic_cnt, 1000000)) {
    *parse_errp = true;
    return nullptr;
  }
  // A null array gives nullptr with *parse_errp still false, whereas a count of 0 goes on and
  // gives an empty list.
  if (topic_cnt == -1) return nullptr;
  // Takes the larger of four partitions per topic and the caller's estimate: 3 topics with an
  // estimate of 5 give 12, cut to 10 if only 10 bytes remain.
  size_t cap = static_cast<size_t>(topic_cnt) * 4 > estimated_part_cnt ? static_cast<size_t>(topic_cnt) * 4
                                                                      : estimated_part_cnt;
  // The room is only a pre-size: no more entries than the bytes left can hold.
  size_t remain = ravlin_buf_read_remain(rkbuf);
  if (cap > remain) cap = remain;
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(static_cast<int>(cap));
  for (int32_t t = 0; t < topic_cnt; t++) {
    ravlin_Uuid_t topic_id{};
    ravlin_proto_str_t name{-1, nullptr};
    if (use_topic_id) {
      uint8_t bytes[16];
      ravlin_buf_read_uuid(rkbuf, bytes);
      topic_id = ravlin_Uuid_from_bytes(bytes);
    }
    if (use_topic_name) ravlin_buf_read_str(rkbuf, &name);
    int32_t part_cnt;
    // A null partition array arrives as -1, so the loop below does not run and the topic adds
    // nothing to the list.
    if (!ravlin_buf_read_arraycnt(rkbuf, &part_cnt, 100000)) goto fail;
    {
      // The name up to its first zero byte; a null name reads as empty.
      size_t nlen = name.len > 0 ? strnlen(name.str, static_cast<size_t>(name.len)) : 0;
      char *topic = kes_strndup(name.len > 0 ? name.str : "", nlen);
      for (int32_t p = 0; p < part_cnt; p++) {
        // The value -1234 marks a field that was not read, so that the list's own default stays in
        // place. A -1 from the wire is a real value and is stored.
        int32_t partition = -1, epoch = -1234, current_epoch = -1234;
        int64_t offset = -1234;
        int16_t err = 0;
        for (int f = 0; fields[f] != RAVLIN_TOPIC_PARTITION_FIELD_END; f++) {
          switch (fields[f]) {
            case RAVLIN_TOPIC_PARTITION_FIELD_PARTITION:
              ravlin_buf_read_i32(rkbuf, &partition);
              break;
            case RAVLIN_TOPIC_PARTITION_FIELD_OFFSET:
              ravlin_buf_read_i64(rkbuf, &offset);
              break;
            case RAVLIN_TOPIC_PARTITION_FIELD_EPOCH:
              ravlin_buf_read_i32(rkbuf, &epoch);
              break;
            case RAVLIN_TOPIC_PARTITION_FIELD_CURRENT_EPOCH:
              ravlin_buf_read_i32(rkbuf, &current_epoch);
              break;
            case RAVLIN_TOPIC_PARTITION_FIELD_ERR:
              ravlin_buf_read_i16(rkbuf, &err);
              break;
            case RAVLIN_TOPIC_PARTITION_FIELD_TIMESTAMP:
              // Selecting this field or the metadata is a caller's mistake, not bad input, and
              // stops the process as soon as a partition entry is read.
              RAVLIN_CRASH(nullptr, "assert: !*\"timestamp not implemented\"");
            case RAVLIN_TOPIC_PARTITION_FIELD_METADATA:
              RAVLIN_CRASH(nullptr, "assert: !*\"metadata not implemented\"");
            default:
              break;
          }
        }
        if (flex && entry_tags) ravlin_buf_skip_tags(rkbuf);
        // The reads above are not checked one by one; a failure shows in the buffer's error,
        // tested here before the entry can enter the list. The topic copy is freed here because
        // fail does not know of it.
        if (rkbuf->err) {
          std::free(topic);
          goto fail;
        }
        ravlin_topic_partition_t *e =
            use_topic_id ? (use_topic_name ? ravlin_topic_partition_list_add_with_topic_name_and_id(parts, topic_id, topic, partition)
                                           : ravlin_topic_partition_list_add_with_topic_id(parts, topic_id, partition))
                         : ravlin_topic_partition_list_add(parts, topic, partition);
        if (offset != -1234) e->offset = offset;
        if (epoch != -1234) ravlin_topic_partition_set_leader_epoch(e, epoch);
        if (current_epoch != -1234) ravlin_topic_partition_set_current_leader_epoch(e, current_epoch);
        e->err = static_cast<ravlin_resp_err_t>(err);
      }
      std::free(topic);
    }
    if (flex) ravlin_buf_skip_tags(rkbuf);
    // Also catches a failure in the topic's tags, or in a topic without partitions, which the
    // check inside the partition loop never sees.
    if (rkbuf->err) goto fail;
  }
  return parts;

fail:
  // Topics already read are discarded as well, so a caller never gets a partial list.
  ravlin_topic_partition_list_destroy(parts);
  *parse_errp = true;
  return nullptr;
}

// Drops the parse flag, so nullptr alone does not tell a null array from a malformed one.
ravlin_topic_partition_list_t *ravlin_buf_read_topic_partitions(ravlin_buf_t *rkbuf, bool use_topic_id,
                                                                bool use_topic_name, size_t estimated_part_cnt,
                                                                const ravlin_topic_partition_field_t *fields) {
  bool parse_err;
  return ravlin_buf_read_topic_partitions_nullable(rkbuf, use_topic_id, use_topic_name, estimated_part_cnt, fields,
                                                   &parse_err);
}

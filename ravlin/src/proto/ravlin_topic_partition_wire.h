// ravlin_topic_partition_wire.h: topic-partition arrays on the wire, the
// nested topic -> partitions shape that many requests and responses share
// (by topic name, by topic id, or both), written from and read into
// partition lists, driven by a list of field selectors. Clients and the
// mock brokers use the same writer and reader; the reader refuses counts
// below -1 or above 1,000,000 topics or 100,000 partitions per topic
// (RAVLIN_RESP_ERR__BAD_MSG) and never sizes a list beyond the bytes left.
#ifndef RAVLIN_TOPIC_PARTITION_WIRE_H
#define RAVLIN_TOPIC_PARTITION_WIRE_H

#include <cstddef>

#include "broker/ravlin_buf.h"
#include "ravlin_int.h"

/* The fields of each partition entry, in order, ended by
 * RAVLIN_TOPIC_PARTITION_FIELD_END. */
typedef enum {
  RAVLIN_TOPIC_PARTITION_FIELD_END = 0,
  RAVLIN_TOPIC_PARTITION_FIELD_PARTITION = 1,     /* int32 */
  RAVLIN_TOPIC_PARTITION_FIELD_OFFSET = 2,        /* int64 */
  RAVLIN_TOPIC_PARTITION_FIELD_EPOCH = 3,         /* int32: leader epoch */
  RAVLIN_TOPIC_PARTITION_FIELD_CURRENT_EPOCH = 4, /* int32: current leader epoch */
  RAVLIN_TOPIC_PARTITION_FIELD_ERR = 5,           /* int16 */
  RAVLIN_TOPIC_PARTITION_FIELD_TIMESTAMP = 6,     /* int64, always -1 (writer only) */
  RAVLIN_TOPIC_PARTITION_FIELD_METADATA = 7,      /* string (writer only) */
  RAVLIN_TOPIC_PARTITION_FIELD_NOOP = 8,          /* nothing */
} ravlin_topic_partition_field_t;

/* Appends the array of the list; returns the number of partition entries written. */
int ravlin_buf_write_topic_partitions(ravlin_buf_t *rkbuf, const ravlin_topic_partition_list_t *parts,
                                      bool skip_invalid_offsets, bool only_invalid_offsets, bool use_topic_id,
                                      bool use_topic_name, const ravlin_topic_partition_field_t *fields);
/* Reads an array into a new list; nullptr for a null array or a malformed one
 * (*parse_errp true, the buffer's error set). */
ravlin_topic_partition_list_t *ravlin_buf_read_topic_partitions_nullable(
    ravlin_buf_t *rkbuf, bool use_topic_id, bool use_topic_name, size_t estimated_part_cnt,
    const ravlin_topic_partition_field_t *fields, bool *parse_errp);
ravlin_topic_partition_list_t *ravlin_buf_read_topic_partitions(ravlin_buf_t *rkbuf, bool use_topic_id,
                                                                bool use_topic_name, size_t estimated_part_cnt,
                                                                const ravlin_topic_partition_field_t *fields);

#endif /* RAVLIN_TOPIC_PARTITION_WIRE_H */

// ravlin_msgset.h: the record formats of Kafka (MessageSet versions 0 and 1,
// RecordBatch version 2), the message-set writer that turns a partition's
// transmit queue into a Produce request, and the reader that turns fetched
// record data into messages.
#ifndef RAVLIN_MSGSET_H
#define RAVLIN_MSGSET_H

#include <cstddef>
#include <cstdint>

#include "broker/ravlin_buf.h"
#include "eos/ravlin_pid.h"
#include "kes/keslist.h"
#include "kes/kesmap.h"
#include "ravlin_int.h"

/* Attribute bits. */
inline constexpr int RAVLIN_MSG_ATTR_COMPRESSION_MASK = 0x7;
inline constexpr int RAVLIN_MSG_ATTR_CREATE_TIME = 0;
inline constexpr int RAVLIN_MSG_ATTR_LOG_APPEND_TIME = 0x8; /* v1 messages and v2 batches */
inline constexpr int RAVLIN_MSGSET_V2_ATTR_TRANSACTIONAL = 0x10;
inline constexpr int RAVLIN_MSGSET_V2_ATTR_CONTROL = 0x20;

/* Fixed sizes. */
inline constexpr size_t RAVLIN_MESSAGE_V0_OVERHEAD = 26; /* Offset+MessageSize+Crc+Magic+Attributes+KeyLen+ValueLen */
inline constexpr size_t RAVLIN_MESSAGE_V1_OVERHEAD = 34; /* the same with the Timestamp */
inline constexpr size_t RAVLIN_MESSAGE_V2_MAX_OVERHEAD = 36; /* a record's worst case beyond key, value and headers */
inline constexpr size_t RAVLIN_MSGSET_V2_HDR_SIZE = 61;
inline constexpr size_t RAVLIN_MSGSET_V2_MIN_LENGTH = 49; /* the header after its Length field */
inline constexpr int16_t RAVLIN_PRODUCE_API_MAX = 10;

/* Offsets of the fields of a v2 batch header. */
enum : size_t {
  RAVLIN_MSGSET_V2_OF_BaseOffset = 0,
  RAVLIN_MSGSET_V2_OF_Length = 8,
  RAVLIN_MSGSET_V2_OF_PartitionLeaderEpoch = 12,
  RAVLIN_MSGSET_V2_OF_Magic = 16,
  RAVLIN_MSGSET_V2_OF_CRC = 17,
  RAVLIN_MSGSET_V2_OF_Attributes = 21,
  RAVLIN_MSGSET_V2_OF_LastOffsetDelta = 23,
  RAVLIN_MSGSET_V2_OF_BaseTimestamp = 27,
  RAVLIN_MSGSET_V2_OF_MaxTimestamp = 35,
  RAVLIN_MSGSET_V2_OF_ProducerId = 43,
  RAVLIN_MSGSET_V2_OF_ProducerEpoch = 51,
  RAVLIN_MSGSET_V2_OF_BaseSequence = 53,
  RAVLIN_MSGSET_V2_OF_RecordCount = 57,
};

/* ------------------------------------------------------------------------ */
/* Writer (ravlin_msgset_writer.cc) */

/* A Produce request from the head of rkmq (the partition's transmit queue),
 * or nullptr when none was made; *MessageSetSizep gets the record data size. */
ravlin_buf_t *ravlin_msgset_create_ProduceRequest(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq,
                                                  ravlin_pid_t pid, uint64_t epoch_base_msgid, size_t *MessageSetSizep);

/* The writer without a broker, for tests and tools: the record data of the
 * messages of rkmq (all of them, taken out of the queue into the returned
 * buffer's batch) in the given message version and codec, from byte 0 of
 * the returned buffer; the messages stay in the buffer's batch. */
ravlin_buf_t *ravlin_msgset_write_standalone(ravlin_t *rk, ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq, int msg_version,
                                             int codec, ravlin_pid_t pid, uint64_t epoch_base_msgid, size_t *sizep);

/* ------------------------------------------------------------------------ */
/* Reader (ravlin_msgset_reader.cc) */

typedef struct ravlin_aborted_txns_s ravlin_aborted_txns_t;
ravlin_aborted_txns_t *ravlin_aborted_txns_new(int32_t txn_cnt);
void ravlin_aborted_txns_add(ravlin_aborted_txns_t *aborted_txns, int64_t pid, int64_t first_offset);
void ravlin_aborted_txns_sort(ravlin_aborted_txns_t *aborted_txns);
int64_t ravlin_aborted_txns_next_offset(ravlin_aborted_txns_t *aborted_txns, int64_t pid, bool increment_idx,
                                        int64_t max_offset);
void ravlin_aborted_txns_destroy(ravlin_aborted_txns_t *aborted_txns);

/* Decodes one partition's record data (the buffer's read range) into ops on
 * the partition's fetch queue and advances its fetch position. */
ravlin_resp_err_t ravlin_msgset_parse(ravlin_buf_t *rkbuf, ravlin_buf_t *request, ravlin_toppar_t *rktp,
                                      ravlin_aborted_txns_t *aborted_txns, int32_t tver_version);

#endif /* RAVLIN_MSGSET_H */

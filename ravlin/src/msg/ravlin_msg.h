// ravlin_msg.h: the library's message record. Its first member is the
// public message view (ravlin_message_t) that the application sees, so the
// accessors reach the internal fields behind it. The data path adds the
// producer and consumer fields when it lands.
#ifndef RAVLIN_MSG_H
#define RAVLIN_MSG_H

#include <cstdint>

#include "ravlin_int.h"

/* Message flags. */
inline constexpr int32_t RAVLIN_MSG_F_FREE_RKM = 0x1; /* the record itself is a heap allocation to free */

typedef enum {
  RAVLIN_TIMESTAMP_NOT_AVAILABLE = 0,
  RAVLIN_TIMESTAMP_CREATE_TIME = 1,
  RAVLIN_TIMESTAMP_LOG_APPEND_TIME = 2,
} ravlin_timestamp_type_t;

struct ravlin_msg_s {
  ravlin_message_t rkm_rkmessage; /* must be first */
  int32_t rkm_flags;
  int32_t rkm_broker_id;
  int64_t rkm_timestamp;
  ravlin_timestamp_type_t rkm_tstype;
  int rkm_status; /* persistence status; 0 = not persisted */
  int64_t rkm_ts_enq;
  void *rkm_headers;
};

/* The public view of a message record and back. */
inline ravlin_message_t *ravlin_msg_public(ravlin_msg_t *rkm) { return &rkm->rkm_rkmessage; }
inline ravlin_msg_t *ravlin_msg_of(ravlin_message_t *rkmessage) {
  return reinterpret_cast<ravlin_msg_t *>(rkmessage);
}

#endif /* RAVLIN_MSG_H */

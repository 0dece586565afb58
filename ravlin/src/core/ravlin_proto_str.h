// ravlin_proto_str.h: a string kept together with its Kafka protocol
// encoding (16-bit big-endian length, then the bytes), ready to copy into
// requests.
#ifndef RAVLIN_PROTO_STR_H
#define RAVLIN_PROTO_STR_H

#include <cstddef>
#include <cstdint>

typedef struct ravlin_proto_str_s {
  int32_t len;     /* -1 for a null string */
  const char *str; /* null for a null string */
  /* Follows in the same allocation (not for a null string): the 2-byte
   * length and the bytes, then a terminating zero. */
} ravlin_proto_str_t;

/* Protocol bytes as read from a response: a length (-1 for null) and the
 * data, pointing into the response buffer. */
typedef struct ravlin_proto_bytes_s {
  int32_t len;
  const void *data;
} ravlin_proto_bytes_t;

/* len -1 means NUL-terminated; a null str makes a null string. Freed with one free. */
ravlin_proto_str_t *ravlin_proto_str_new(const char *str, int len);
void ravlin_proto_str_destroy(ravlin_proto_str_t *kstr);
/* The wire form: 2-byte length and the bytes. */
const void *ravlin_proto_str_serialized(const ravlin_proto_str_t *kstr, size_t *sizep);

/* Owned protocol bytes: a copy of len bytes (a null data or len -1 makes
 * null bytes) in one allocation with the record. Freed with
 * ravlin_proto_bytes_destroy (nullptr is fine). */
ravlin_proto_bytes_t *ravlin_proto_bytes_new(const void *data, int32_t len);
ravlin_proto_bytes_t *ravlin_proto_bytes_copy(const ravlin_proto_bytes_t *src);
void ravlin_proto_bytes_destroy(ravlin_proto_bytes_t *kbytes);

#endif /* RAVLIN_PROTO_STR_H */

// ravlin_headers.h: the ordered header list of a v2 record. The list keeps
// the sum of its entries' serialized sizes, so the message-set writer knows a
// message's wire size without walking it.
#ifndef RAVLIN_HEADERS_H
#define RAVLIN_HEADERS_H

#include <cstddef>

#include "core/ravlin_proto_str.h"
#include "kes/keslist.h"
#include "ravlin_int.h"

/* One entry, one allocation: the name and, for a non-null value, the value
 * follow the record, each with a terminating zero. */
typedef struct ravlin_header_s {
  size_t ser_size;   /* name + value + the varints of both sizes */
  size_t value_size; /* 0 for a null value */
  size_t name_size;
  char *value; /* into this allocation, or nullptr */
  char name[1];
} ravlin_header_t;

struct ravlin_headers_s {
  kes_list_t hdrs; /* ravlin_header_t *, owned */
  size_t ser_size;
};

/* The serialized size of the whole list (0 for none). */
inline size_t ravlin_headers_serialized_size(const ravlin_headers_t *hdrs) {
  return hdrs ? hdrs->ser_size : 0;
}
/* Adds one entry of src to hdrs (ravlin_headers_copy's step). */
void ravlin_header_copy(ravlin_headers_t *hdrs, const ravlin_header_t *src);
/* Parses the raw header block of a v2 record (count, then per header the
 * name and value lengths as varints and their bytes; a value length of -1 is
 * a null value) into a new list. RAVLIN_RESP_ERR__NOENT for a count of 0 or
 * less; RAVLIN_RESP_ERR__BAD_MSG for lengths below -1 or more than 100,000
 * headers; RAVLIN_RESP_ERR__UNDERFLOW for a null name or a short block.
 * Nothing is allocated on failure. */
ravlin_resp_err_t ravlin_msg_headers_parse(const ravlin_proto_bytes_t *binhdrs, ravlin_headers_t **hdrsp);
/* Bytes of a v2 record's varint (ZigZag) of v: the header sizes and the
 * record writer's fields. Inline, as the writer sizes every record with it. */
inline size_t ravlin_varint_size(int64_t v) {
  uint64_t zz = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  size_t n = 1;
  while (zz >= 0x80) {
    zz >>= 7;
    n++;
  }
  return n;
}

#endif /* RAVLIN_HEADERS_H */

// ravlin_proto_str.cc: protocol strings.
#include "core/ravlin_proto_str.h"

#include <cstdlib>
#include <cstring>

#include "kes/kes_alloc.h"

// Builds Kafka strings and byte blocks in which the record and its contents share one allocation,
// so a single free releases both. The string constructor writes the big-endian length and the
// bytes right behind the record, and the serialized call hands out that block without encoding it
// again.
ravlin_proto_str_t *ravlin_proto_str_new(const char *str, int len) {
  if (!str) {
    auto *kstr = static_cast<ravlin_proto_str_t *>(kes_malloc(sizeof(ravlin_proto_str_t) + 2));
    kstr->len = -1;
    kstr->str = nullptr;
    auto *wire = reinterpret_cast<unsigned char *>(kstr + 1);
    wire[0] = 0xff;
    wire[1] = 0xff;
    return kstr;
  }
  if (len == -1) len = static_cast<int>(strlen(str));
  auto *kstr = static_cast<ravlin_proto_str_t *>(
      kes_malloc(sizeof(ravlin_proto_str_t) + 2 + static_cast<size_t>(len) + 1));
  auto *wire = reinterpret_cast<unsigned char *>(kstr + 1);
  // High byte first: a length of 300 (0x012c) is stored as 0x01, 0x2c.
  wire[0] = static_cast<unsigned char>((len >> 8) & 0xff);
  wire[1] = static_cast<unsigned char>(len & 0xff);
  memcpy(wire + 2, str, static_cast<size_t>(len));
  wire[2 + len] = '\0';
  kstr->len = len;
  kstr->str = reinterpret_cast<const char *>(wire + 2);
  return kstr;
}

void ravlin_proto_str_destroy(ravlin_proto_str_t *kstr) { free(kstr); }

// The size leaves out the terminating zero: "abc" gives 2 + 3 = 5, a null string just its 2 length
// bytes.
const void *ravlin_proto_str_serialized(const ravlin_proto_str_t *kstr, size_t *sizep) {
  *sizep = 2 + (kstr->len < 0 ? 0 : static_cast<size_t>(kstr->len));
  return kstr + 1;
}

ravlin_proto_bytes_t *ravlin_proto_bytes_new(const void *data, int32_t len) {
  if (!data || len < 0) len = -1;
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  auto *kbytes = static_cast<ravlin_proto_bytes_t *>(kes_malloc(sizeof(ravlin_proto_bytes_t) + n));
  kbytes->len = len;
  if (len < 0) {
    kbytes->data = nullptr;
  } else {
    if (n) memcpy(kbytes + 1, data, n);
    // An empty block still gets a non-null pointer, which keeps it apart from null bytes.
    kbytes->data = kbytes + 1;
  }
  return kbytes;
}

ravlin_proto_bytes_t *ravlin_proto_bytes_copy(const ravlin_proto_bytes_t *src) {
  return ravlin_proto_bytes_new(src->data, src->len);
}

void ravlin_proto_bytes_destroy(ravlin_proto_bytes_t *kbytes) { free(kbytes); }

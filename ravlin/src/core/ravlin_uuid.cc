// Topic ids and UUIDs: comparison, hashing, wire bytes, random version-4
// values and the text forms (hexadecimal groups, the cached base64 text).
#include "core/ravlin_uuid.h"

#include <endian.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "kes/kes_alloc.h"
#include "kes/kesbase64.h"
#include "kes/kesmap.h"

// Holds a 128-bit id as two signed halves and converts it to and from 16 big-endian bytes,
// hexadecimal text and base64 text. Both text forms and the random generator go through the byte
// form, so they agree on byte order whatever the host's own order is. Base64 text is kept inside
// the id after the first request, while comparison and hashing look at the two halves alone. Heap
// copies and hexadecimal strings belong to the caller.
void ravlin_Uuid_to_bytes(const ravlin_Uuid_t *u, uint8_t out[16]) {
  uint64_t hi = htobe64(static_cast<uint64_t>(u->most_significant_bits));
  uint64_t lo = htobe64(static_cast<uint64_t>(u->least_significant_bits));
  std::memcpy(out, &hi, 8);
  std::memcpy(out + 8, &lo, 8);
}

ravlin_Uuid_t ravlin_Uuid_from_bytes(const uint8_t in[16]) {
  uint64_t hi, lo;
  std::memcpy(&hi, in, 8);
  std::memcpy(&lo, in + 8, 8);
  return ravlin_Uuid_make(static_cast<int64_t>(be64toh(hi)), static_cast<int64_t>(be64toh(lo)));
}

int ravlin_Uuid_cmp(const ravlin_Uuid_t *a, const ravlin_Uuid_t *b) {
  if (a->most_significant_bits != b->most_significant_bits)
    return a->most_significant_bits < b->most_significant_bits ? -1 : 1;
  if (a->least_significant_bits != b->least_significant_bits)
    return a->least_significant_bits < b->least_significant_bits ? -1 : 1;
  return 0;
}

int ravlin_Uuid_ptr_cmp(const void *a, const void *b) {
  return ravlin_Uuid_cmp(static_cast<const ravlin_Uuid_t *>(a), static_cast<const ravlin_Uuid_t *>(b));
}

extern "C" ravlin_Uuid_t *ravlin_Uuid_new(int64_t most_significant_bits, int64_t least_significant_bits) {
  auto *u = static_cast<ravlin_Uuid_t *>(kes_calloc(1, sizeof(ravlin_Uuid_t)));
  ravlin_Uuid_set(u, most_significant_bits, least_significant_bits);
  return u;
}

extern "C" ravlin_Uuid_t *ravlin_Uuid_copy(const ravlin_Uuid_t *uuid) {
  // The struct copy takes the cached base64 text along, and it stays valid because the halves are
  // the same.
  auto *u = static_cast<ravlin_Uuid_t *>(kes_malloc(sizeof(ravlin_Uuid_t)));
  *u = *uuid;
  return u;
}

extern "C" void ravlin_Uuid_destroy(ravlin_Uuid_t *uuid) { std::free(uuid); }

extern "C" int64_t ravlin_Uuid_most_significant_bits(const ravlin_Uuid_t *uuid) {
  return uuid->most_significant_bits;
}

extern "C" int64_t ravlin_Uuid_least_significant_bits(const ravlin_Uuid_t *uuid) {
  return uuid->least_significant_bits;
}

extern "C" const char *ravlin_Uuid_base64str(const ravlin_Uuid_t *u) {
  auto *mu = const_cast<ravlin_Uuid_t *>(u); /* the cache only */
  if (mu->base64str[0]) return mu->base64str;
  uint8_t bytes[16];
  ravlin_Uuid_to_bytes(u, bytes);
  kes_chariov_t in{reinterpret_cast<char *>(bytes), sizeof bytes}, out{};
  kes_base64_encode(&in, &out);
  if (!out.ptr) return nullptr;
  // 16 bytes encode to 24 characters, the last two being "=" padding. Keeping 22 drops the padding
  // and, with the zero, fills the 23-byte cache exactly.
  size_t n = out.size < 22 ? out.size : 22;
  std::memcpy(mu->base64str, out.ptr, n);
  mu->base64str[n] = '\0';
  std::free(out.ptr);
  return mu->base64str;
}

uint32_t ravlin_Uuid_hash(const ravlin_Uuid_t *u) {
  // Hashing a copy of the halves keeps the cached text out, so equal ids hash alike whether or not
  // their text has been asked for.
  int64_t halves[2] = {u->most_significant_bits, u->least_significant_bits};
  return kes_bytes_hash(halves, sizeof halves);
}

ravlin_Uuid_t ravlin_Uuid_random(void) {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) RAVLIN_CRASH(nullptr, "assert: RAND_bytes failed");
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, binary 10: 0xab turns into 0x4b and 0xff into 0xbf. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return ravlin_Uuid_from_bytes(b);
}

char *ravlin_Uuid_str(const ravlin_Uuid_t *uuid) {
  uint8_t b[16];
  ravlin_Uuid_to_bytes(uuid, b);
  // 32 hexadecimal digits, 4 hyphens and the final zero make 37.
  char *s = static_cast<char *>(kes_malloc(37));
  std::snprintf(s, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

// ravlin_uuid.h: the 128-bit ids of topics (and of the client instance):
// two signed 64-bit halves, most significant first, with a cached base64 text.
#ifndef RAVLIN_UUID_H
#define RAVLIN_UUID_H

#include <cstddef>
#include <cstdint>

#include "ravlin_int.h"

struct ravlin_Uuid_s {
  int64_t most_significant_bits;
  int64_t least_significant_bits;
  char base64str[23]; /* 22 characters and a zero; empty until first asked for */
};

inline ravlin_Uuid_t ravlin_Uuid_make(int64_t msb, int64_t lsb) { return ravlin_Uuid_t{msb, lsb, {}}; }
inline bool ravlin_Uuid_is_zero(const ravlin_Uuid_t *u) {
  return u->most_significant_bits == 0 && u->least_significant_bits == 0;
}
inline bool ravlin_Uuid_eq(const ravlin_Uuid_t *a, const ravlin_Uuid_t *b) {
  return a->most_significant_bits == b->most_significant_bits &&
         a->least_significant_bits == b->least_significant_bits;
}
/* Sets the halves (clearing the cached text). */
inline void ravlin_Uuid_set(ravlin_Uuid_t *u, int64_t msb, int64_t lsb) {
  u->most_significant_bits = msb;
  u->least_significant_bits = lsb;
  u->base64str[0] = '\0';
}
/* The 16 wire bytes: each half big-endian, the most significant first. */
void ravlin_Uuid_to_bytes(const ravlin_Uuid_t *u, uint8_t out[16]);
ravlin_Uuid_t ravlin_Uuid_from_bytes(const uint8_t in[16]);
/* By the most significant half, then the least, each signed: -1, 0 or 1. */
int ravlin_Uuid_cmp(const ravlin_Uuid_t *a, const ravlin_Uuid_t *b);
int ravlin_Uuid_ptr_cmp(const void *a, const void *b);
/* ravlin_Uuid_base64str (ravlin.h): the 22-character base64 text, computed once and cached in the id. */
uint32_t ravlin_Uuid_hash(const ravlin_Uuid_t *u);
/* A random (version 4) id from the process's cryptographic generator. */
ravlin_Uuid_t ravlin_Uuid_random(void);
/* "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hexadecimal; the caller frees it. */
char *ravlin_Uuid_str(const ravlin_Uuid_t *uuid);

#endif /* RAVLIN_UUID_H */

// crc32c.cc: CRC-32C. The hardware path runs three streams side by side to
// hide the instruction's latency and joins them with precomputed zero
// operators; the software path consumes 8 bytes per table step.
#include "kes/crc32c.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <cstring>
#include <mutex>

namespace {
// Computes CRC-32C over a byte range, continuing from an earlier result so that input can arrive
// in pieces. kes_crc32c picks the instruction path or the table path by what the processor
// reports, and both give the same value. The tables and the processor flag are shared globals,
// filled once under crc32c_once; each path runs that initialisation before it reads them. The
// instruction path needs the zero-operator tables to join its streams, the other path only the
// slicing tables.
constexpr uint32_t POLY = 0x82f63b78;
constexpr size_t LONG = 8192;
constexpr size_t SHORT = 256;

// Row k holds the effect of a byte that is followed by k zero bytes, so eight independent lookups
// can replace eight dependent byte steps.
uint32_t crc32c_table[8][256];
// Row k carries byte k of a CRC over LONG zero bytes; four lookups then stand in for a full matrix
// product.
uint32_t crc32c_long[4][256];
uint32_t crc32c_short[4][256];
bool crc32c_sse42 = false;
std::once_flag crc32c_once;

void crc32c_init_sw() {
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t crc = n;
    // The register is bit-reflected: the lowest bit leaves first, and POLY is folded in when that
    // bit was 1.
    for (int k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ POLY : crc >> 1;
    crc32c_table[0][n] = crc;
  }
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t crc = crc32c_table[0][n];
    for (int k = 1; k < 8; k++) {
      // Appends one zero byte to the previous row's value, which is why row 0 must be complete
      // before this loop.
      crc = crc32c_table[0][crc & 0xff] ^ (crc >> 8);
      crc32c_table[k][n] = crc;
    }
  }
}

/* Multiplies a vector by a GF(2) matrix. */
uint32_t gf2_matrix_times(const uint32_t *mat, uint32_t vec) {
  uint32_t sum = 0;
  while (vec) {
    if (vec & 1) sum ^= *mat;
    vec >>= 1;
    mat++;
  }
  return sum;
}

void gf2_matrix_square(uint32_t *square, const uint32_t *mat) {
  for (int n = 0; n < 32; n++) square[n] = gf2_matrix_times(mat, mat[n]);
}

/* The operator that advances a CRC over len zero bytes. */
void crc32c_zeros_op(uint32_t *even, size_t len) {
  uint32_t odd[32];
  odd[0] = POLY; /* one zero bit */
  uint32_t row = 1;
  for (int n = 1; n < 32; n++) {
    // A bit other than the lowest just moves one place down: bit n becomes bit n - 1.
    odd[n] = row;
    row <<= 1;
  }
  gf2_matrix_square(even, odd); /* two zero bits */
  gf2_matrix_square(odd, even); /* four zero bits */
  /* The first square gives one zero byte; then keep squaring. */
  do {
    // len must be a power of two, as the bits shifted out are not examined. For 256 the ninth
    // square is the answer and already lies in even; for 8192 the fourteenth lies in odd and is
    // copied after the loop.
    gf2_matrix_square(even, odd);
    len >>= 1;
    if (len == 0) return;
    gf2_matrix_square(odd, even);
    len >>= 1;
  } while (len);
  for (int n = 0; n < 32; n++) even[n] = odd[n];
}

void crc32c_zeros(uint32_t zeros[][256], size_t len) {
  uint32_t op[32];
  crc32c_zeros_op(op, len);
  for (uint32_t n = 0; n < 256; n++) {
    zeros[0][n] = gf2_matrix_times(op, n);
    zeros[1][n] = gf2_matrix_times(op, n << 8);
    zeros[2][n] = gf2_matrix_times(op, n << 16);
    zeros[3][n] = gf2_matrix_times(op, n << 24);
  }
}

inline uint32_t crc32c_shift(const uint32_t zeros[][256], uint32_t crc) {
  return zeros[0][crc & 0xff] ^ zeros[1][(crc >> 8) & 0xff] ^ zeros[2][(crc >> 16) & 0xff] ^
         zeros[3][crc >> 24];
}

void crc32c_init() {
  unsigned int eax, ebx, ecx = 0, edx;
  // Bit 20 of ECX in leaf 1 reports SSE4.2; without that leaf the flag stays false.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) crc32c_sse42 = (ecx >> 20) & 1;
  /* Both sets are cheap; the software tables also serve tests of that path. */
  crc32c_init_sw();
  crc32c_zeros(crc32c_long, LONG);
  crc32c_zeros(crc32c_short, SHORT);
}

inline uint64_t load64(const unsigned char *p) {
  uint64_t w;
  // memcpy avoids reading bytes through a uint64_t pointer, which the aliasing rules forbid.
  memcpy(&w, p, sizeof(w));
  return w; /* x86-64 is little-endian */
}
}  // namespace

void kes_crc32c_global_init(void) { std::call_once(crc32c_once, crc32c_init); }

bool kes_crc32c_hw_available(void) {
  kes_crc32c_global_init();
  return crc32c_sse42;
}

uint32_t crc32c_sw(uint32_t crci, const void *buf, size_t len) {
  kes_crc32c_global_init();
  const auto *next = static_cast<const unsigned char *>(buf);
  // Undoes the final inversion of the previous call, so passing the CRC of A along with B yields
  // the CRC of A followed by B. A fresh start passes 0.
  uint64_t crc = crci ^ 0xffffffff;
  while (len && (reinterpret_cast<uintptr_t>(next) & 7) != 0) {
    crc = crc32c_table[0][(crc ^ *next++) & 0xff] ^ (crc >> 8);
    len--;
  }
  while (len >= 8) {
    crc ^= load64(next);
    // The lowest byte came first in memory and has seven bytes after it, hence table 7; the
    // highest has none and uses table 0.
    crc = crc32c_table[7][crc & 0xff] ^ crc32c_table[6][(crc >> 8) & 0xff] ^
          crc32c_table[5][(crc >> 16) & 0xff] ^ crc32c_table[4][(crc >> 24) & 0xff] ^
          crc32c_table[3][(crc >> 32) & 0xff] ^ crc32c_table[2][(crc >> 40) & 0xff] ^
          crc32c_table[1][(crc >> 48) & 0xff] ^ crc32c_table[0][crc >> 56];
    next += 8;
    len -= 8;
  }
  while (len) {
    crc = crc32c_table[0][(crc ^ *next++) & 0xff] ^ (crc >> 8);
    len--;
  }
  return static_cast<uint32_t>(crc) ^ 0xffffffff;
}

namespace {
/* Three interleaved streams over consecutive blocks, joined by the zero operator. */
__attribute__((target("sse4.2"))) const unsigned char *crc32c_hw_blocks(
    const unsigned char *next, size_t &len, uint64_t &crc0, size_t block,
    const uint32_t zeros[][256]) {
  while (len >= 3 * block) {
    uint64_t crc1 = 0, crc2 = 0;
    const unsigned char *end = next + block;
    do {
      crc0 = _mm_crc32_u64(crc0, load64(next));
      crc1 = _mm_crc32_u64(crc1, load64(next + block));
      crc2 = _mm_crc32_u64(crc2, load64(next + 2 * block));
      next += 8;
    } while (next < end);
    // CRCs are linear: carrying the first register over one block of zeros and XORing the second
    // stream's gives the register for both blocks. This only works because the other two streams
    // start from 0.
    crc0 = crc32c_shift(zeros, static_cast<uint32_t>(crc0)) ^ crc1;
    crc0 = crc32c_shift(zeros, static_cast<uint32_t>(crc0)) ^ crc2;
    // The inner loop moved next over the first block only.
    next += 2 * block;
    len -= 3 * block;
  }
  return next;
}
}  // namespace

__attribute__((target("sse4.2"))) uint32_t crc32c_hw(uint32_t crc, const void *buf, size_t len) {
  kes_crc32c_global_init();
  const auto *next = static_cast<const unsigned char *>(buf);
  uint64_t crc0 = crc ^ 0xffffffff;
  while (len && (reinterpret_cast<uintptr_t>(next) & 7) != 0) {
    crc0 = _mm_crc32_u8(static_cast<uint32_t>(crc0), *next++);
    len--;
  }
  // An aligned input of 30000 bytes takes one LONG round (24576), then seven SHORT rounds (5376),
  // and leaves 48 bytes for the loop below.
  next = crc32c_hw_blocks(next, len, crc0, LONG, crc32c_long);
  next = crc32c_hw_blocks(next, len, crc0, SHORT, crc32c_short);
  const unsigned char *end = next + (len - (len & 7));
  while (next < end) {
    crc0 = _mm_crc32_u64(crc0, load64(next));
    next += 8;
  }
  len &= 7;
  while (len) {
    crc0 = _mm_crc32_u8(static_cast<uint32_t>(crc0), *next++);
    len--;
  }
  return static_cast<uint32_t>(crc0) ^ 0xffffffff;
}

uint32_t kes_crc32c(uint32_t crc, const void *buf, size_t len) {
  if (len == 0) return crc;
  return kes_crc32c_hw_available() ? crc32c_hw(crc, buf, len) : crc32c_sw(crc, buf, len);
}

/*
 * Implements the RC2 block cipher of RFC 2268 on single eight-byte blocks. The constructor expands
 * the key into 64 sixteen-bit words, which Encrypt and Decrypt only read, so one object can
 * process many blocks. Both work in place, and Decrypt undoes the steps of Encrypt in exact
 * reverse. Chaining and padding are left to the caller.
 */
#include "pkg/pkcs12/internal/rc2/rc2.h"

#include <cstdlib>

namespace ostrel::pkcs12::rc2 {
namespace {

// PITABLE of RFC 2268 section 2: a permutation of 0..255 from the digits of pi.
constexpr std::uint8_t piTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// The operands widen to int before shifting, so the cast is what drops the bits above 16. Shifts
// here are 1 to 5.
inline std::uint16_t Rol(std::uint16_t x, int s) { return static_cast<std::uint16_t>((x << s) | (x >> (16 - s))); }
inline std::uint16_t Ror(std::uint16_t x, int s) { return static_cast<std::uint16_t>((x >> s) | (x << (16 - s))); }

}  // namespace

// t1 is the effective key length in bits and is separate from the number of key bytes; both limits
// are enforced by aborting.
rc2Cipher::rc2Cipher(std::span<const std::uint8_t> key, int t1) {
  const std::size_t T = key.size();
  if (T < 1 || T > 128 || t1 < 1 || t1 > 1024) std::abort();  // callers pass fixed sizes
  std::uint8_t L[128];
  for (std::size_t i = 0; i < T; ++i) L[i] = key[i];
  // Stretches the key to 128 bytes, each from the byte before it and the one T places back. The
  // cast keeps the sum modulo 256, inside the table.
  for (std::size_t i = T; i < 128; ++i) L[i] = piTable[static_cast<std::uint8_t>(L[i - 1] + L[i - T])];
  const int T8 = (t1 + 7) / 8;
  // Masks the spare high bits when t1 is not a multiple of 8: 63 bits give T8 = 8 and TM = 0x7f,
  // while 40 bits give T8 = 5 and TM = 0xff.
  const std::uint8_t TM = static_cast<std::uint8_t>(0xff >> (8 * T8 - t1));
  L[128 - T8] = piTable[L[128 - T8] & TM];
  // Must run downwards, as each byte depends on two above it. Everything is rebuilt from the top
  // T8 bytes, which is how t1 bounds the effective key.
  for (int i = 127 - T8; i >= 0; --i) L[i] = piTable[L[i + 1] ^ L[i + T8]];
  for (int i = 0; i < 64; ++i) k[i] = static_cast<std::uint16_t>(L[2 * i] | (L[2 * i + 1] << 8));
}

void rc2Cipher::Encrypt(std::uint8_t b[BlockSize]) const {
  std::uint16_t r0 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  std::uint16_t r1 = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  std::uint16_t r2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  std::uint16_t r3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  int j = 0;
  // Each call uses the next four key words. The two masked terms pick bit by bit: where r3 has a 1
  // the bit comes from r2, elsewhere from r1. Later lines use the words already updated above
  // them.
  auto mix = [&] {
    r0 = Rol(static_cast<std::uint16_t>(r0 + k[j++] + (r3 & r2) + (~r3 & r1)), 1);
    r1 = Rol(static_cast<std::uint16_t>(r1 + k[j++] + (r0 & r3) + (~r0 & r2)), 2);
    r2 = Rol(static_cast<std::uint16_t>(r2 + k[j++] + (r1 & r0) + (~r1 & r3)), 3);
    r3 = Rol(static_cast<std::uint16_t>(r3 + k[j++] + (r2 & r1) + (~r2 & r0)), 5);
  };
  // Picks key words by the low six bits of the neighbouring word and leaves j alone.
  auto mash = [&] {
    r0 = static_cast<std::uint16_t>(r0 + k[r3 & 63]);
    r1 = static_cast<std::uint16_t>(r1 + k[r0 & 63]);
    r2 = static_cast<std::uint16_t>(r2 + k[r1 & 63]);
    r3 = static_cast<std::uint16_t>(r3 + k[r2 & 63]);
  };
  // 5 + 6 + 5 mixing rounds of four words use each of the 64 key words once.
  for (int i = 0; i < 5; ++i) mix();
  mash();
  for (int i = 0; i < 6; ++i) mix();
  mash();
  for (int i = 0; i < 5; ++i) mix();
  const std::uint16_t r[4] = {r0, r1, r2, r3};
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(r[i]);
    b[2 * i + 1] = static_cast<std::uint8_t>(r[i] >> 8);
  }
}

void rc2Cipher::Decrypt(std::uint8_t b[BlockSize]) const {
  std::uint16_t r0 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  std::uint16_t r1 = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  std::uint16_t r2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  std::uint16_t r3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  // Key words are taken from the last to the first, mirroring the rising j in Encrypt.
  int j = 63;
  // Undoes mix from r3 back to r0, because r3 was changed last, using the final values of the
  // other three. Each line rotates back before subtracting, as mix added first and rotated after.
  auto rmix = [&] {
    r3 = static_cast<std::uint16_t>(Ror(r3, 5) - k[j--] - (r2 & r1) - (~r2 & r0));
    r2 = static_cast<std::uint16_t>(Ror(r2, 3) - k[j--] - (r1 & r0) - (~r1 & r3));
    r1 = static_cast<std::uint16_t>(Ror(r1, 2) - k[j--] - (r0 & r3) - (~r0 & r2));
    r0 = static_cast<std::uint16_t>(Ror(r0, 1) - k[j--] - (r3 & r2) - (~r3 & r1));
  };
  // r3 has to be restored first: mash changed r0 using the old r3, so the last line here needs
  // that old value as its index.
  auto rmash = [&] {
    r3 = static_cast<std::uint16_t>(r3 - k[r2 & 63]);
    r2 = static_cast<std::uint16_t>(r2 - k[r1 & 63]);
    r1 = static_cast<std::uint16_t>(r1 - k[r0 & 63]);
    r0 = static_cast<std::uint16_t>(r0 - k[r3 & 63]);
  };
  // The 5, 6, 5 pattern reads the same both ways, so the reversed rounds keep these counts.
  for (int i = 0; i < 5; ++i) rmix();
  rmash();
  for (int i = 0; i < 6; ++i) rmix();
  rmash();
  for (int i = 0; i < 5; ++i) rmix();
  const std::uint16_t r[4] = {r0, r1, r2, r3};
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(r[i]);
    b[2 * i + 1] = static_cast<std::uint8_t>(r[i] >> 8);
  }
}

}  // namespace ostrel::pkcs12::rc2

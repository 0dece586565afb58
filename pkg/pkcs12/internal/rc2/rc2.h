#pragma once
// RC2 (RFC 2268), the 64-bit block cipher of the pbeWithSHAAnd40BitRC2-CBC
// scheme that PKCS#12 files still use for their certificates. OpenSSL 3 keeps
// RC2 only in its legacy provider, which the operator does not load, so the
// package carries its own. Only the PKCS#12 code uses it.

#include <array>
#include <cstdint>
#include <span>

namespace ostrel::pkcs12::rc2 {

inline constexpr int BlockSize = 8;

class rc2Cipher {
 public:
  // The key words expanded from `key` (1 to 128 bytes) with the effective key
  // length `t1` in bits (1 to 1024).
  rc2Cipher(std::span<const std::uint8_t> key, int t1);
  int blockSize() const { return BlockSize; }
  // One block, in place.
  void Encrypt(std::uint8_t block[BlockSize]) const;
  void Decrypt(std::uint8_t block[BlockSize]) const;

 private:
  std::array<std::uint16_t, 64> k;
};

// New: the cipher of RFC 2268 for this key and effective key length.
inline rc2Cipher New(std::span<const std::uint8_t> key, int t1) { return rc2Cipher(key, t1); }

}  // namespace ostrel::pkcs12::rc2

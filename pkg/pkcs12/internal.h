#pragma once
// The cryptographic layer of the pkcs12 package: BMPString, the RFC 7292
// appendix B key derivation, the password-based encryption schemes and the
// integrity MAC. Only the package's own files (and its tests) include it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "pkg/errors/errors.h"
#include "pkg/pkcs12/der.h"

namespace ostrel::pkcs12 {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Object identifiers (content octets).
namespace oids {
const Bytes& PBEWithSHAAnd3KeyTripleDESCBC();  // 1.2.840.113549.1.12.1.3
const Bytes& PBEWithSHAAnd40BitRC2CBC();       // 1.2.840.113549.1.12.1.6
const Bytes& PBES2();                          // 1.2.840.113549.1.5.13
const Bytes& PBKDF2();                         // 1.2.840.113549.1.5.12
const Bytes& HmacWithSHA256();                 // 1.2.840.113549.2.9
const Bytes& HmacWithSHA1();                   // 1.2.840.113549.2.7
const Bytes& AES256CBC();                      // 2.16.840.1.101.3.4.1.42
const Bytes& SHA1();                           // 1.3.14.3.2.26
const Bytes& SHA256();                         // 2.16.840.1.101.3.4.2.1
}  // namespace oids

// Users' files may ask for any iteration count; more than this is refused so
// that one Secret cannot stall reconciles.
inline constexpr std::int64_t MaxIterations = 5'000'000;

// An algorithm identifier: its OID's content octets and its parameters'
// whole encoding (absent when the identifier has none).
struct AlgorithmIdentifier {
  Bytes Algorithm;
  std::optional<Bytes> Parameters;
};
errors::Result<AlgorithmIdentifier> ParseAlgorithmIdentifier(const der::Value& v);
Bytes EncodeAlgorithmIdentifier(const AlgorithmIdentifier& a);

// pbeParams of both RFC 7292 schemes.
struct pbeParams {
  Bytes Salt;
  std::int64_t Iterations = 0;
};
Bytes EncodePbeParams(const pbeParams& p);

// ---- BMPString
errors::Result<Bytes> bmpString(std::string_view text);
errors::Result<Bytes> bmpStringZeroTerminated(std::string_view text);
errors::Result<std::string> decodeBMPString(View bmp);

// ---- RFC 7292 appendix B.2
Bytes fillWithRepeats(View pattern, std::size_t v);
// `md` is SHA-1 (u 20) or SHA-256 (u 32); v is 64 for both.
Bytes pbkdf(const EVP_MD* md, std::size_t u, std::size_t v, View salt, View password, std::int64_t r,
            std::uint8_t ID, std::size_t size);
Bytes sha1Sum(View in);
Bytes sha256Sum(View in);

// ---- password-based encryption
// A block cipher in CBC mode with its key and IV, without padding.
class CBCCipher {
 public:
  virtual ~CBCCipher() = default;
  virtual std::size_t BlockSize() const = 0;
  // `data` is a whole number of blocks; done in place.
  virtual errors::Status Encrypt(std::span<std::uint8_t> data) const = 0;
  virtual errors::Status Decrypt(std::span<std::uint8_t> data) const = 0;
};
// The cipher of an algorithm identifier under a password given as a
// BMPString with its terminator (or no bytes at all, see DecodeChain).
errors::Result<std::unique_ptr<CBCCipher>> pbeCipherFor(const AlgorithmIdentifier& alg, View password);
// PBES2 (PBKDF2 and AES-256-CBC) under a UTF-8 password.
errors::Result<std::unique_ptr<CBCCipher>> pbes2CipherFor(const AlgorithmIdentifier& alg, View password);
// Decrypts and strips the PKCS#7 padding.
errors::Result<Bytes> pbDecrypt(const AlgorithmIdentifier& alg, View data, View password);
// Pads and encrypts.
errors::Result<Bytes> pbEncrypt(const AlgorithmIdentifier& alg, View plain, View password);

// ---- integrity MAC over the authenticated safe
struct macData {
  AlgorithmIdentifier Algorithm;  // of the digest
  Bytes Digest;
  Bytes MacSalt;
  std::int64_t Iterations = 1;
};
errors::Status verifyMac(const macData& m, View message, View password);
errors::Status computeMac(macData& m, View message, View password);

}  // namespace ostrel::pkcs12

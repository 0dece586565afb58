#pragma once
// OpenSSL handles for the operator's certificate code: owning pointers with
// the matching free function, shared handles of immutable keys and
// certificates, the library's error queue as text, a random source that can
// be replaced in tests, and parsers of DER certificates and keys that keep the
// parsed objects of recent inputs.
//
// Why the parse cache: OpenSSL 3 decodes every key and every certificate's
// public key through its provider decoders (about 100-200 us each), and a key
// decoded afresh pays again for its Montgomery and blinding set-up at its first
// signature (about 300 us). Reconciles read the same few keys and certificates
// again and again, so equal DER bytes give back the one parsed object. Parsed
// keys and certificates are never changed after parsing, and OpenSSL allows
// them to be used from several threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrel::ossl {

using Bytes = std::vector<std::uint8_t>;

// Owning pointers: Ptr<X509>, Ptr<EVP_PKEY>, ...
template <class T>
struct Free;
#define OSTREL_OSSL_FREE(T, fn) \
  template <>                   \
  struct Free<T> {              \
    void operator()(T* p) const { fn(p); } \
  }
OSTREL_OSSL_FREE(EVP_PKEY, EVP_PKEY_free);
OSTREL_OSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
OSTREL_OSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free);
OSTREL_OSSL_FREE(EVP_MD, EVP_MD_free);
OSTREL_OSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
OSTREL_OSSL_FREE(EVP_CIPHER, EVP_CIPHER_free);
OSTREL_OSSL_FREE(EVP_MAC, EVP_MAC_free);
OSTREL_OSSL_FREE(EVP_MAC_CTX, EVP_MAC_CTX_free);
OSTREL_OSSL_FREE(X509, X509_free);
OSTREL_OSSL_FREE(X509_REQ, X509_REQ_free);
OSTREL_OSSL_FREE(X509_NAME, X509_NAME_free);
OSTREL_OSSL_FREE(X509_EXTENSION, X509_EXTENSION_free);
OSTREL_OSSL_FREE(GENERAL_NAMES, GENERAL_NAMES_free);
OSTREL_OSSL_FREE(EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free);
OSTREL_OSSL_FREE(BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free);
// ASN1_INTEGER, ASN1_OCTET_STRING, ASN1_BIT_STRING, ... are all ASN1_STRING.
OSTREL_OSSL_FREE(ASN1_STRING, ASN1_STRING_free);
OSTREL_OSSL_FREE(ASN1_OBJECT, ASN1_OBJECT_free);
OSTREL_OSSL_FREE(AUTHORITY_KEYID, AUTHORITY_KEYID_free);
OSTREL_OSSL_FREE(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
OSTREL_OSSL_FREE(BIO, BIO_free_all);
OSTREL_OSSL_FREE(BIGNUM, BN_clear_free);
OSTREL_OSSL_FREE(BN_CTX, BN_CTX_free);
#undef OSTREL_OSSL_FREE
template <class T>
using Ptr = std::unique_ptr<T, Free<T>>;

// The first entry of OpenSSL's error queue as text ("" when empty); the queue
// is emptied.
std::string LastError();
// Empties the error queue.
void ClearErrors();

// A shared handle of a key (private or public). Copies share the key; a key
// is never changed after it was made.
class PKey {
 public:
  PKey() = default;
  // Takes over the caller's reference.
  static PKey Adopt(EVP_PKEY* k);
  // Adds a reference for the new handle.
  static PKey Share(EVP_PKEY* k);
  EVP_PKEY* get() const { return k_.get(); }
  explicit operator bool() const { return k_ != nullptr; }
  // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519, ...; 0 without a key.
  int BaseId() const;

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

// A shared handle of a parsed certificate. The DER bytes are the ones parsed
// (or the signer's output), unchanged.
class Certificate {
 public:
  Certificate() = default;
  static Certificate Adopt(X509* x);
  X509* get() const { return x_.get(); }
  explicit operator bool() const { return x_ != nullptr; }
  // The DER encoding as received.
  Bytes Der() const;
  // The certificate's public key (shares the certificate's reference).
  PKey PublicKey() const;
  // Basic constraints say it is a CA.
  bool IsCA() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  // The DNS names of the subject alternative names, in order.
  std::vector<std::string> DNSNames() const;
  // The subject's common name ("" without one).
  std::string CommonName() const;
  // Subject and issuer in the RFC 2253 string form.
  std::string SubjectRFC2253() const;
  std::string IssuerRFC2253() const;
  // The encoded subject and issuer names differ (the certificate is not self-issued).
  bool IssuerDiffersFromSubject() const;

 private:
  std::shared_ptr<X509> x_;
};

// Parsed objects of recent inputs, by the bytes they were parsed from.
// Bounded: when full it starts again empty, which costs one parse per input
// afterwards. Safe from any thread.
template <class V>
class Cache {
 public:
  static constexpr std::size_t kMaxEntries = 512;

  bool Find(std::string_view key, V* out) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    *out = it->second;
    return true;
  }
  void Put(std::string key, V v) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), std::move(v));
  }

 private:
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, V, std::less<>> entries_;
};

// A DER certificate; the input must hold exactly one. Cached (see above).
std::expected<Certificate, std::string> ParseCertificate(std::span<const std::uint8_t> der);
// The certificate at the front of `der`, which is advanced past it.
std::expected<Certificate, std::string> ParseCertificatePrefix(std::span<const std::uint8_t>& der);

// Key encodings the parsers read.
enum class KeyFormat {
  PKCS1,  // RSAPrivateKey
  SEC1,   // ECPrivateKey
  PKCS8,  // PrivateKeyInfo (unencrypted), any key type OpenSSL knows
};
// A private key from DER in the given encoding; trailing bytes are refused.
// Cached (see above): equal bytes give the same key.
std::expected<PKey, std::string> ParsePrivateKey(KeyFormat format, std::span<const std::uint8_t> der);
// The key as an unencrypted PKCS#8 PrivateKeyInfo.
std::expected<Bytes, std::string> MarshalPKCS8(const PKey& key);

// A time as the seconds of a certificate time.
std::chrono::system_clock::time_point FromAsn1Time(const ASN1_TIME* t);

// A cryptographically secure source of random bytes, or a replacement in tests.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or fails with a text.
  virtual std::expected<void, std::string> Read(std::span<std::uint8_t> out) = 0;
};
// OpenSSL's RAND_bytes; safe from any thread.
RandomSource& SystemRandom();

// A fetched algorithm implementation, looked up once per process.
const EVP_MD* SHA1();
const EVP_MD* SHA256();

}  // namespace ostrel::ossl

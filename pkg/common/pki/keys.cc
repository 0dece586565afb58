/*
 * Reads private keys from PEM text, writes them back as PKCS#8, and compares public keys with each
 * other and with certificates. Decoding goes through a cache in front of the real parser, which
 * picks the format by the label of the PEM block. The RSA check and the comparisons fetch the
 * numbers of a key through one helper that gives null for a value the key does not have.
 */
#include "pkg/common/pki/keys.h"

#include <openssl/core_names.h>

#include "pkg/common/pki/pem.h"

namespace ostrel::common::pki {
namespace {

// OpenSSL allocates the number because bn starts as null, and the returned pointer takes it over.
// A missing value is an ordinary answer here, so the error it leaves in OpenSSL's queue is
// cleared, lest a later call report it as its own.
ossl::Ptr<BIGNUM> Param(const PrivateKey& k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k.get(), name, &bn) != 1) {
    ossl::ClearErrors();
    return nullptr;
  }
  return ossl::Ptr<BIGNUM>(bn);
}

// PKCS#8 can wrap keys of other kinds, such as X25519, which only does key agreement and cannot
// sign.
bool IsSigningKind(int id) { return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519; }

errors::Result<PrivateKey> decodePrivateKeyBytes(std::string_view pem);

}  // namespace

// Checks that the numbers of the key fit together. With primes 61 and 53, n = 3233, e = 17 and d =
// 413, the product d*e is 7021, which leaves 1 when divided by 60 and by 52, and 61 * 53 gives n
// back.
errors::Status ValidateRSAKey(const PrivateKey& key) {
  ossl::Ptr<BN_CTX> ctx(BN_CTX_new());
  auto n = Param(key, OSSL_PKEY_PARAM_RSA_N), e = Param(key, OSSL_PKEY_PARAM_RSA_E),
       d = Param(key, OSSL_PKEY_PARAM_RSA_D);
  if (!ctx || !n || !e || !d) return errors::Fail("missing key components");
  // Allows odd exponents from 3 up to 2^31 - 1; the usual 65537 has 17 bits.
  if (BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > 31 || !BN_is_odd(e.get()))
    return errors::Fail("public exponent is out of range");
  // The prime factors (two for a standard key, more for a multi-prime one).
  std::vector<ossl::Ptr<BIGNUM>> primes;
  // OpenSSL numbers the factors from 1, and the first one missing ends the list.
  for (int i = 1; i <= 10; ++i) {
    auto p = Param(key, ("rsa-factor" + std::to_string(i)).c_str());
    if (!p) break;
    primes.push_back(std::move(p));
  }
  if (primes.size() < 2) return errors::Fail("missing prime factors");
  ossl::Ptr<BIGNUM> product(BN_new()), de(BN_new()), pm1(BN_new()), r(BN_new());
  BN_one(product.get());
  BN_mul(de.get(), d.get(), e.get(), ctx.get());
  for (const auto& p : primes) {
    // Must come before the division below, since a prime value of 1 would make the divisor p - 1
    // zero.
    if (BN_cmp(p.get(), BN_value_one()) <= 0) return errors::Fail("invalid prime value");
    BN_mul(product.get(), product.get(), p.get(), ctx.get());
    BN_sub(pm1.get(), p.get(), BN_value_one());
    BN_mod(r.get(), de.get(), pm1.get(), ctx.get());
    if (!BN_is_one(r.get())) return errors::Fail("invalid exponents");
  }
  if (BN_cmp(product.get(), n.get()) != 0) return errors::Fail("invalid modulus");
  // The CRT values of the first two primes.
  auto dp = Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
       qinv = Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // These values only speed up private operations, so a key that lacks one of them skips this
  // check. For the primes 61 and 53 with d = 413 they are 413 mod 60 = 53, 413 mod 52 = 49, and
  // 38, because 38 * 53 leaves 1 modulo 61.
  if (dp && dq && qinv) {
    const BIGNUM* p = primes[0].get();
    const BIGNUM* q = primes[1].get();
    BN_sub(pm1.get(), p, BN_value_one());
    BN_mod(r.get(), d.get(), pm1.get(), ctx.get());
    bool ok = BN_cmp(r.get(), dp.get()) == 0;
    BN_sub(pm1.get(), q, BN_value_one());
    BN_mod(r.get(), d.get(), pm1.get(), ctx.get());
    ok = ok && BN_cmp(r.get(), dq.get()) == 0;
    BN_mod_mul(r.get(), qinv.get(), q, p, ctx.get());
    ok = ok && BN_is_one(r.get());
    if (!ok) return errors::Fail("invalid CRT values");
  }
  return {};
}

errors::Result<PrivateKey> DecodePrivateKeyBytes(std::string_view pem) {
  // Keys that decoded (and passed their check) before, by their PEM text.
  static auto* cache = new ossl::Cache<PrivateKey>();
  PrivateKey cached;
  if (cache->Find(pem, &cached)) return cached;
  auto key = decodePrivateKeyBytes(pem);
  // Failures are not stored, so bad text is parsed again on each call and gives its error anew.
  // The whole PEM text is the lookup key: the same private key in another layout gets an entry of
  // its own.
  if (key) cache->Put(std::string(pem), *key);
  return key;
}

namespace {
errors::Result<PrivateKey> decodePrivateKeyBytes(std::string_view pem) {
  PEMBlock block;
  if (!DecodeFirstPEMBlock(pem, &block)) return errors::Fail("error decoding private key PEM block");
  if (block.Type == "EC PRIVATE KEY") {
    auto k = ossl::ParsePrivateKey(ossl::KeyFormat::SEC1, block.Bytes);
    if (!k) return errors::Fail("error parsing ecdsa private key: " + k.error());
    return *k;
  }
  if (block.Type == "RSA PRIVATE KEY") {
    auto k = ossl::ParsePrivateKey(ossl::KeyFormat::PKCS1, block.Bytes);
    if (!k) return errors::Fail("error parsing rsa private key: " + k.error());
    if (auto st = ValidateRSAKey(*k); !st) return errors::Fail("rsa private key failed validation: " + st.error().Text());
    return *k;
  }
  if (block.Type == "PRIVATE KEY") {
    auto k = ossl::ParsePrivateKey(ossl::KeyFormat::PKCS8, block.Bytes);
    if (!k) return errors::Fail("error parsing pkcs#8 private key: " + k.error());
    if (!IsSigningKind(k->BaseId())) return errors::Fail("error parsing pkcs#8 private key: invalid key type");
    return *k;
  }
  return errors::Fail("unknown private key type: " + block.Type);
}
}  // namespace

errors::Result<std::string> EncodePrivateKey(const PrivateKey& key) {
  auto der = ossl::MarshalPKCS8(key);
  if (!der) return errors::Fail(der.error());
  std::string pem = EncodePEMBlock("PRIVATE KEY", *der);
  // Clears the binary copy once the text is made; the returned text still contains the private
  // key.
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

// The first key decides what is supported: an Ed25519 key as a is an error, while as b beside an
// RSA or EC key it simply gives false.
errors::Result<bool> PublicKeysEqual(const PublicKey& a, const PublicKey& b) {
  const int kind = a.BaseId();
  if (kind != EVP_PKEY_RSA && kind != EVP_PKEY_EC) return errors::Fail("unrecognised public key type");
  if (b.BaseId() != kind) return false;
  if (EVP_PKEY_eq(a.get(), b.get()) == 1) return true;  // the common case, without copies
  // A failed comparison may leave errors queued. The plain numbers then decide, and a number that
  // cannot be read counts as not equal, not as an error.
  ossl::ClearErrors();
  if (kind == EVP_PKEY_RSA) {
    auto na = Param(a, OSSL_PKEY_PARAM_RSA_N), nb = Param(b, OSSL_PKEY_PARAM_RSA_N);
    return na && nb && BN_cmp(na.get(), nb.get()) == 0;
  }
  auto xa = Param(a, OSSL_PKEY_PARAM_EC_PUB_X), ya = Param(a, OSSL_PKEY_PARAM_EC_PUB_Y);
  auto xb = Param(b, OSSL_PKEY_PARAM_EC_PUB_X), yb = Param(b, OSSL_PKEY_PARAM_EC_PUB_Y);
  return xa && ya && xb && yb && BN_cmp(xa.get(), xb.get()) == 0 && BN_cmp(ya.get(), yb.get()) == 0;
}

// Only certificates with an RSA key are supported; any other gives an error whatever the key is,
// whereas a key of another kind beside an RSA certificate is just no match.
errors::Result<bool> PublicKeyMatchesCertificate(const PublicKey& key, const Certificate& cert) {
  PublicKey certKey = cert.PublicKey();
  if (certKey.BaseId() != EVP_PKEY_RSA) return errors::Fail("unrecognised Certificate public key type");
  if (key.BaseId() != EVP_PKEY_RSA) return false;
  if (EVP_PKEY_eq(key.get(), certKey.get()) == 1) return true;  // the common case, without copies
  ossl::ClearErrors();
  auto na = Param(key, OSSL_PKEY_PARAM_RSA_N), nb = Param(certKey, OSSL_PKEY_PARAM_RSA_N);
  return na && nb && BN_cmp(na.get(), nb.get()) == 0;
}

}  // namespace ostrel::common::pki

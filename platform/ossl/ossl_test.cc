/*
 * Checks certificate and private key parsing, and the system random source, with input made during
 * the run. A fresh RSA key signs its own certificate, and that DER is then parsed unchanged,
 * lengthened by a byte and cut short. The key goes out as PKCS#8 and comes back through the key
 * parser in the right and in wrong formats.
 */
#include "platform/ossl/ossl.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace ostrel::ossl {
namespace {

Bytes SelfSigned(const PKey& key) {
  Ptr<X509> x(X509_new());
  X509_set_version(x.get(), 2);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("x"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  int n = i2d_X509(x.get(), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Equal bytes give the one parsed object; damaged input is refused.
TEST(Parse, CachesAndRefuses) {
  PKey key = PKey::Adopt(EVP_RSA_gen(2048));
  Bytes der = SelfSigned(key);
  auto a = ParseCertificate(der), b = ParseCertificate(Bytes(der));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->Der(), der);
  EXPECT_EQ(EVP_PKEY_eq(a->PublicKey().get(), key.get()), 1);

  Bytes trailing = der;
  trailing.push_back(0);
  EXPECT_EQ(ParseCertificate(trailing).error(), "x509: trailing data");
  EXPECT_FALSE(ParseCertificate(Bytes(der.begin(), der.begin() + 100)));
  std::span<const std::uint8_t> run(trailing);
  // The prefix parser moves `run` past the certificate, leaving the one zero byte appended above.
  EXPECT_TRUE(ParseCertificatePrefix(run));
  EXPECT_EQ(run.size(), 1u);

  auto pkcs8 = MarshalPKCS8(key);
  ASSERT_TRUE(pkcs8);
  auto k1 = ParsePrivateKey(KeyFormat::PKCS8, *pkcs8), k2 = ParsePrivateKey(KeyFormat::PKCS8, *pkcs8);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->get(), k2->get());
  EXPECT_EQ(k1->BaseId(), EVP_PKEY_RSA);
  EXPECT_FALSE(ParsePrivateKey(KeyFormat::PKCS1, *pkcs8));  // PKCS#8 is not PKCS#1
  EXPECT_FALSE(ParsePrivateKey(KeyFormat::SEC1, *pkcs8));
  EXPECT_EQ(ERR_peek_error(), 0u);  // failures leave OpenSSL's queue empty
}

TEST(Random, FillsAndAllowsEmpty) {
  Bytes a(32), b(32);
  ASSERT_TRUE(SystemRandom().Read(a));
  ASSERT_TRUE(SystemRandom().Read(b));
  // Two independent 32-byte draws agree by chance with probability 2^-256, so equality means
  // unfilled or repeated output.
  EXPECT_NE(a, b);
  EXPECT_TRUE(SystemRandom().Read({}));
}

}  // namespace
}  // namespace ostrel::ossl

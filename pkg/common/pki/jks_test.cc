// The JKS writer, read back with the tests' own reader (keytool reads the
// same stores in the peer tests).
#include "pkg/common/pki/jks.h"

#include <gtest/gtest.h>

#include "pkg/common/pki/certs.h"
#include "pkg/common/pki/testing/fixtures.h"

namespace ostrel::common::pki {
namespace {

namespace t = pki_testing;

// The keys are declared first because the certificates below use them while the object is being
// built. The three CAs share one key, so only their subjects and serials, and with them their DER
// bytes, tell them apart.
struct Material {
  ossl::PKey caKey = t::RSAKey(0), key = t::RSAKey(1);
  ossl::Certificate ca = t::MakeCert({.subject = "/CN=ca", .isCA = true}, caKey, {}, {});
  ossl::Certificate ca2 = t::MakeCert({.subject = "/CN=ca2", .isCA = true, .serial = 2}, caKey, {}, {});
  ossl::Certificate ca3 = t::MakeCert({.subject = "/CN=ca3", .isCA = true, .serial = 3}, caKey, {}, {});
  ossl::Certificate leaf = t::MakeCert({.subject = "/CN=leaf", .serial = 4}, key, ca, caKey);
};
const Material& M() {
  static Material m;
  return m;
}

TEST(JKS, KeyStoreAliasesAndContent) {
  const auto& m = M();
  // A fixed clock makes the creation time checkable: 1,700,000,000 seconds must be stored as
  // 1,700,000,000,000 milliseconds. The null random source next to it selects the system's.
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  JKSOptions opts{nullptr, now};
  // The key comes as PKCS#1 and is stored as PKCS#8; the CA text holds three
  // certificates and only the first is stored.
  auto ks = EncodeJKSKeystore("changeit", t::PKCS1PEM(m.key), t::CertsPEM({m.leaf, m.ca}),
                              t::CertsPEM({m.ca, m.ca2, m.ca3}), opts);
  ASSERT_TRUE(ks) << ks.error().Text();
  auto entries = t::ReadJKS(*ks, "changeit");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  const auto& cert = (*entries)[0];
  EXPECT_EQ(cert.alias, "certificate");
  EXPECT_TRUE(cert.isKey);
  EXPECT_EQ(cert.createdMillis, 1'700'000'000'000);
  // EVP_PKEY_eq also has negative results for keys that cannot be compared, so the check is for
  // exactly 1.
  EXPECT_EQ(EVP_PKEY_eq(cert.key.get(), m.key.get()), 1);
  ASSERT_EQ(cert.chain.size(), 2u);
  EXPECT_EQ(cert.chain[0].Der(), m.leaf.Der());
  EXPECT_EQ(cert.chain[1].Der(), m.ca.Der());
  EXPECT_EQ(cert.certTypes, (std::vector<std::string>{"X509", "X509"}));
  const auto& ca = (*entries)[1];
  EXPECT_EQ(ca.alias, "ca");
  EXPECT_FALSE(ca.isKey);
  ASSERT_EQ(ca.chain.size(), 1u);
  EXPECT_EQ(ca.chain[0].Der(), m.ca.Der());
  // A password that differs only in the case of its last letter must be refused.
  EXPECT_FALSE(t::ReadJKS(*ks, "changeiT"));

  auto noCA = EncodeJKSKeystore("changeit", t::PKCS8PEM(m.key), t::CertPEM(m.leaf), "");
  ASSERT_TRUE(noCA);
  // Empty CA text leaves out the "ca" entry altogether instead of failing.
  EXPECT_EQ(t::ReadJKS(*noCA, "changeit")->size(), 1u);

  EXPECT_EQ(EncodeJKSKeystore("x", "no key", t::CertPEM(m.leaf), "").error().Text(),
            "error decoding private key PEM block");
  // The key is valid here, so the error has to come from the empty certificate text.
  EXPECT_EQ(EncodeJKSKeystore("x", t::PKCS8PEM(m.key), "", "").error().Text(), "error decoding certificate PEM block");
}

// Each text adds an entry only when it is not empty, and the current CA comes before the previous
// one. In the last case ca3 follows ca in the same text and must not appear: each entry holds one
// certificate.
TEST(JKS, TrustStoreWithDualCA) {
  const auto& m = M();
  struct Case {
    std::string current, previous;
    std::vector<std::string> aliases;
  } cases[] = {
      {"", "", {}},
      {t::CertPEM(m.ca), "", {"ca"}},
      {"", t::CertPEM(m.ca2), {"ca-previous"}},
      {t::CertsPEM({m.ca, m.ca3}), t::CertPEM(m.ca2), {"ca", "ca-previous"}},
  };
  for (const auto& c : cases) {
    auto ts = EncodeJKSTruststoreWithDualCA("pw", c.current, c.previous);
    ASSERT_TRUE(ts);
    auto entries = t::ReadJKS(*ts, "pw");
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> aliases;
    for (const auto& e : *entries) {
      aliases.push_back(e.alias);
      EXPECT_FALSE(e.isKey);
      EXPECT_EQ(e.chain.size(), 1u);
    }
    EXPECT_EQ(aliases, c.aliases);
  }
}

// Creation times and salts differ; the content does not. Passwords are
// UTF-16 (a code point above U+FFFF as a surrogate pair).
TEST(JKS, EncodingsDifferPasswordsAreUTF16) {
  const auto& m = M();
  // The four passwords are plain ASCII, letters of two UTF-8 bytes each, one character that needs
  // a surrogate pair, and the empty password, which adds no bytes to the digests.
  for (std::string pw : {"quietbarnlights", "p\xc3\xa4ssw\xc3\xb6rd", "\xf0\x9f\x98\x80", ""}) {
    SCOPED_TRACE(pw);
    auto a = EncodeJKSKeystore(pw, t::PKCS8PEM(m.key), t::CertPEM(m.leaf), t::CertPEM(m.ca));
    auto b = EncodeJKSKeystore(pw, t::PKCS8PEM(m.key), t::CertPEM(m.leaf), t::CertPEM(m.ca));
    ASSERT_TRUE(a && b);
    // This holds even when both encodings fall in the same millisecond, because each draws its own
    // salt.
    EXPECT_NE(*a, *b);
    auto ea = t::ReadJKS(*a, pw), eb = t::ReadJKS(*b, pw);
    // Prints the error of the read that failed; a successful one has no error to show.
    ASSERT_TRUE(ea && eb) << (ea ? eb.error() : ea.error());
    ASSERT_EQ(ea->size(), eb->size());
    for (std::size_t i = 0; i < ea->size(); ++i) {
      EXPECT_EQ((*ea)[i].alias, (*eb)[i].alias);
      // The first certificate is the leaf in the key entry and the CA in the trusted one, so both
      // kinds are compared.
      EXPECT_EQ((*ea)[i].chain[0].Der(), (*eb)[i].chain[0].Der());
    }
  }
}

}  // namespace
}  // namespace ostrel::common::pki

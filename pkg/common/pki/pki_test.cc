// PEM, keys, certificates and requests, and password files.
#include <gtest/gtest.h>

#include <openssl/param_build.h>

#include "pkg/common/pki/pki.h"
#include "pkg/common/pki/testing/fixtures.h"

namespace ostrel::common::pki {
namespace {

namespace t = pki_testing;

TEST(ClusterDNSNames, SevenNamesInOrder) {
  EXPECT_EQ(ClusterDNSNames("kafka", "prod", ""),
            (std::vector<std::string>{"kafka", "kafka.prod", "kafka.prod.svc", "kafka.prod.svc.cluster.local",
                                      "*.kafka.prod", "*.kafka.prod.svc.cluster.local",
                                      "*.prod.svc.cluster.local"}));
  auto corp = ClusterDNSNames("kafka", "prod", "corp.internal");
  EXPECT_EQ(corp[3], "kafka.prod.svc.corp.internal");
  EXPECT_EQ(corp[5], "*.kafka.prod.svc.corp.internal");
  EXPECT_EQ(corp[6], "*.prod.svc.corp.internal");
}

TEST(DecodePrivateKeyBytes, EveryBlockTypeAndItsFailures) {
  const auto rsa = t::RSAKey(0);
  const auto ec = t::ECKey(0);
  struct Case {
    std::string name, pem, error;
    int kind = 0;
  } cases[] = {
      {"PKCS#1", t::PKCS1PEM(rsa), "", EVP_PKEY_RSA},
      {"PKCS#8 RSA", t::PKCS8PEM(rsa), "", EVP_PKEY_RSA},
      {"SEC 1", t::SEC1PEM(ec), "", EVP_PKEY_EC},
      {"PKCS#8 EC", t::PKCS8PEM(ec), "", EVP_PKEY_EC},
      {"PKCS#8 Ed25519", t::PKCS8PEM(t::Ed25519Key()), "", EVP_PKEY_ED25519},
      {"first of two blocks", t::PKCS8PEM(ec) + t::PKCS8PEM(rsa), "", EVP_PKEY_EC},
      {"X25519", t::PKCS8PEM(t::X25519Key()), "error parsing pkcs#8 private key: invalid key type"},
      {"DSA block", t::PEMBlock("DSA PRIVATE KEY", {0x30, 0x00}), "unknown private key type: DSA PRIVATE KEY"},
      {"no block", "just text", "error decoding private key PEM block"},
      {"empty", "", "error decoding private key PEM block"},
      {"PKCS#8 in an RSA block", t::PEMBlock("RSA PRIVATE KEY", *ossl::MarshalPKCS8(rsa)), "error parsing rsa private key: "},
      {"garbage PKCS#8", t::PEMBlock("PRIVATE KEY", {0x30, 0x03, 0x02, 0x01, 0x00}), "error parsing pkcs#8 private key: "},
      {"garbage SEC 1", t::PEMBlock("EC PRIVATE KEY", {0x05, 0x00}), "error parsing ecdsa private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = DecodePrivateKeyBytes(c.pem);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << k.error().Text();
      EXPECT_EQ(k->BaseId(), c.kind);
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().Text().substr(0, c.error.size()), c.error);
    }
  }
}

// A PKCS#1 key whose CRT coefficient does not fit its primes parses but fails
// the consistency check.
TEST(DecodePrivateKeyBytes, RSAConsistencyCheck) {
  PEMBlock block;
  ASSERT_TRUE(DecodeFirstPEMBlock(t::PKCS1PEM(t::RSAKey(1)), &block));
  // RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dp, dq, qinv }: flip
  // a bit in the last byte (inside qinv).
  block.Bytes.back() ^= 0x01;
  auto k = DecodePrivateKeyBytes(EncodePEMBlock("RSA PRIVATE KEY", block.Bytes));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "rsa private key failed validation: invalid CRT values");
  EXPECT_TRUE(ValidateRSAKey(t::RSAKey(1)));
}

TEST(EncodePrivateKey, OnePKCS8BlockThatDecodesToTheSameKey) {
  auto pem = EncodePrivateKey(t::RSAKey(0));
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto back = DecodePrivateKeyBytes(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back->get(), t::RSAKey(0).get()), 1);
}

TEST(DecodeX509CertificateChainBytes, BlocksInOrderAndFailures) {
  auto k = t::RSAKey(0);
  auto a = t::MakeCert({.subject = "/CN=a"}, k, {}, {});
  auto b = t::MakeCert({.subject = "/CN=b"}, k, {}, {});
  auto chain = DecodeX509CertificateChainBytes("intro\n" + t::CertPEM(a) + "between\n" +
                                               t::PEMBlock("ANY TYPE", b.Der()) + "after");
  ASSERT_TRUE(chain) << chain.error().Text();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].CommonName(), "a");
  EXPECT_EQ((*chain)[1].CommonName(), "b");

  for (std::string empty : {"", "no pem here"}) {
    auto none = DecodeX509CertificateChainBytes(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "error decoding certificate PEM block");
  }
  auto withKey = DecodeX509CertificateChainBytes(t::CertPEM(a) + t::PKCS8PEM(k));
  ASSERT_FALSE(withKey);
  EXPECT_EQ(withKey.error().Text().rfind("error parsing TLS certificate: ", 0), 0u);
}

TEST(PublicKeys, ComparisonRules) {
  // Same modulus, other exponent: equal.
  ossl::Ptr<BIGNUM> n, e3(BN_new());
  BIGNUM* nraw = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(t::RSAKey(0).get(), "n", &nraw), 1);
  n.reset(nraw);
  BN_set_word(e3.get(), 3);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, "n", n.get());
  OSSL_PARAM_BLD_push_BN(bld, "e", e3.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  ossl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  auto otherExponent = ossl::PKey::Adopt(raw);

  EXPECT_EQ(PublicKeysEqual(t::RSAKey(0), otherExponent), true);
  EXPECT_EQ(PublicKeysEqual(t::RSAKey(0), t::RSAKey(1)), false);
  EXPECT_EQ(PublicKeysEqual(t::RSAKey(0), t::ECKey(0)), false);
  EXPECT_EQ(PublicKeysEqual(t::ECKey(0), t::ECKey(0)), true);
  EXPECT_EQ(PublicKeysEqual(t::ECKey(0), t::ECKey(1)), false);
  auto ed = PublicKeysEqual(t::Ed25519Key(), t::RSAKey(0));
  ASSERT_FALSE(ed);
  EXPECT_EQ(ed.error().Text(), "unrecognised public key type");

  auto rsaCert = t::MakeCert({}, t::RSAKey(0), {}, {});
  auto ecCert = t::MakeCert({}, t::ECKey(0), {}, {});
  EXPECT_EQ(PublicKeyMatchesCertificate(t::RSAKey(0), rsaCert), true);
  EXPECT_EQ(PublicKeyMatchesCertificate(t::RSAKey(1), rsaCert), false);
  auto notRSA = PublicKeyMatchesCertificate(t::ECKey(0), ecCert);
  ASSERT_FALSE(notRSA);
  EXPECT_EQ(notRSA.error().Text(), "unrecognised Certificate public key type");
}

TEST(EncodeCSR, DeterministicAndVerifiable) {
  CertificateRequestTemplate tmpl;
  tmpl.Subject.Country = {"DE"};
  tmpl.Subject.Organization = {"Ostrel & Söhne"};
  tmpl.Subject.CommonName = "kafka";
  tmpl.DNSNames = {"kafka", "*.kafka.ns"};
  auto a = EncodeCSR(tmpl, t::RSAKey(0));
  auto b = EncodeCSR(tmpl, t::RSAKey(0));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, *b);
  auto req = DecodeX509CertificateRequestBytes(EncodePEMBlock("CERTIFICATE REQUEST", *a));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req->get(), RequestPublicKey(*req).get()), 1);
  EXPECT_EQ(PublicKeysEqual(RequestPublicKey(*req), t::RSAKey(0)), true);

  auto ec = EncodeCSR(tmpl, t::ECKey(0));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Text().rfind("error creating x509 certificate: ", 0), 0u);
  auto none = DecodeX509CertificateRequestBytes("nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "error decoding certificate request PEM block");
}

TEST(PasswordFile, SplitsAtTheFirstEqualsAndDropsOneLineBreak) {
  struct Case {
    std::string in;
    std::optional<PasswordFile> want;
  } cases[] = {
      {"jksPassword=secret", PasswordFile{"jksPassword", "secret"}},
      {"jksPassword=a=b\n", PasswordFile{"jksPassword", "a=b"}},
      {"jksPassword=x\r\n", PasswordFile{"jksPassword", "x"}},
      {"jksPassword=x\n\n", PasswordFile{"jksPassword", "x\n"}},
      {"jksPassword= x \r", PasswordFile{"jksPassword", " x \r"}},
      {"jksPassword=", PasswordFile{"jksPassword", ""}},
      {"no equals sign", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ReadPasswordFile(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Key, c.want->Key);
      EXPECT_EQ(got->Password, c.want->Password);
    }
  }
  EXPECT_EQ(PasswordFromFile("jksPassword=p\n", JksPasswordKey), "p");
  auto wrongKey = PasswordFromFile("JksPassword=p", JksPasswordKey);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().Text(), "invalid jksPassword secret data, use format jksPassword=<password>");
  EXPECT_EQ(PasswordFileText(JksPasswordKey, "pw"), "jksPassword=pw");
}

}  // namespace
}  // namespace ostrel::common::pki

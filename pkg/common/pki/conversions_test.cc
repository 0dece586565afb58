// PEM to PKCS#12 and back, the certificate bundle rules and the key pair of a
// TLS Secret.
#include "pkg/common/pki/conversions.h"

#include <gtest/gtest.h>

#include <mutex>

#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/pkcs12/pkcs12.h"

namespace ostrel::common::pki {
namespace {

namespace t = pki_testing;
using std::chrono::hours;

// Members are initialised in the order they are declared, so the keys must stay above the
// certificates, and each issuer above what it signs: root, then inter, then leaf. The certificate
// named other gets the same empty issuer arguments as root and a key that nothing else here uses,
// so it stands outside the chain.
struct ChainMaterial {
  ossl::PKey rootKey = t::RSAKey(0), interKey = t::RSAKey(2), key = t::RSAKey(1);
  ossl::Certificate root = t::MakeCert({.subject = "/CN=root", .isCA = true}, rootKey, {}, {});
  ossl::Certificate inter = t::MakeCert({.subject = "/CN=inter", .isCA = true, .serial = 2}, interKey, root, rootKey);
  ossl::Certificate leaf =
      t::MakeCert({.subject = "/CN=leaf", .dnsNames = {"a.example", "b.example"}, .serial = 3}, key, inter, interKey);
  ossl::Certificate other = t::MakeCert({.subject = "/CN=other-ca", .isCA = true, .serial = 4}, t::RSAKey(3), {}, {});
};
// Built on the first call and then shared by the tests; the const reference keeps one test from
// changing the material of another.
const ChainMaterial& Chain() {
  static ChainMaterial m;
  return m;
}

// Certificates are compared by their DER bytes, and since the result is a vector, an equality
// check covers their order as well as their content.
std::vector<Bytes> Ders(const std::vector<Certificate>& cs) {
  std::vector<Bytes> out;
  for (const auto& c : cs) out.push_back(c.Der());
  return out;
}

// Collects the logged lines for as long as the object lives. The logger's callback holds this
// object's address, which stays valid because the mutex member makes the class impossible to copy
// or move.
class Warnings {
 public:
  Warnings() {
    SetStandardLogger([this](const std::string& s) {
      std::lock_guard lock(mu_);
      lines_.push_back(s);
    });
  }
  // The destructor body runs before the members are destroyed, so the callback is replaced while
  // the mutex and the lines still exist.
  ~Warnings() { SetStandardLogger(nullptr); }
  // Emptying the list on each call means that a check sees only the lines logged since the
  // previous one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The expected CAs are what remains of the certificate text once the leaf is taken out, followed
// by the CA text. Root, inter, leaf with other as CA must come back as inter, root, other; when
// the leaf sits in the CA text, it is still found and inter still comes first.
TEST(ParseKeyPairAndCA, OrderAndLeaf) {
  const auto& m = Chain();
  const std::string key = t::PKCS8PEM(m.key);
  struct Case {
    const char* name;
    std::string certs, cas;
    std::vector<Bytes> caCerts;
    // A non-empty text marks a case that must fail, and caCerts is then not looked at.
    std::string error = {};
  } cases[] = {
      {"leaf first", t::CertsPEM({m.leaf, m.inter}), t::CertPEM(m.other), Ders({m.inter, m.other})},
      {"root first is reversed", t::CertsPEM({m.root, m.inter, m.leaf}), t::CertPEM(m.other),
       Ders({m.inter, m.root, m.other})},
      {"leaf in the CA file", t::CertPEM(m.inter), t::CertsPEM({m.leaf, m.root}), Ders({m.inter, m.root})},
      {"no match", t::CertPEM(m.inter), "", {}, "no certificate matches the private key"},
      {"key block among certificates", t::CertPEM(m.leaf) + key, "", {}, "invalid pem block type: PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseKeyPairAndCA(key, c.certs, c.cas);
    // A failed result holds no value, so these cases must leave the loop body before the checks
    // below read one.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Leaf.Der(), m.leaf.Der());
    EXPECT_EQ(Ders(r->CACerts), c.caCerts);
  }
}

TEST(LoadCertBundleFromPEM, WarningsNotErrors) {
  const auto& m = Chain();
  Warnings w;
  // The label is right but the five bytes are no certificate, so it is the certificate parser that
  // must refuse the block, not the PEM reader.
  std::string corrupt = t::PEMBlock("CERTIFICATE", {0x30, 0x03, 0x02, 0x01, 0x00});
  // A block that does not parse costs one warning as long as another one in the text is good; with
  // none left, as below, the load fails.
  auto mixed = LoadCertBundleFromPEM(t::CertPEM(m.root) + corrupt);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 1u);
  EXPECT_EQ(w.Take(), std::vector<std::string>{"invalid certificate detected"});
  auto onlyCorrupt = LoadCertBundleFromPEM(corrupt);
  ASSERT_FALSE(onlyCorrupt);
  EXPECT_EQ(onlyCorrupt.error().Text(), "no valid certificates found");
  // Drops whatever the failed load logged; otherwise those lines would be counted with the single
  // warning expected for the expired leaf.
  w.Take();

  // An expired leaf converts, with one warning describing it.
  auto expired = t::MakeCert({.subject = "/CN=old", .dnsNames = {"x.example", "y.example"},
                              .notBefore = -hours(48), .notAfter = -hours(24), .serial = 9},
                             m.key, m.root, m.rootKey);
  auto p12 = PemToP12(t::PKCS8PEM(m.key), t::CertPEM(expired), "", "pw");
  ASSERT_TRUE(p12) << p12.error().Text();
  auto lines = w.Take();
  ASSERT_EQ(lines.size(), 1u);
  // The times are taken from the certificate itself, because its validity is set relative to the
  // moment the test runs.
  EXPECT_EQ(lines[0], "certificate expired. expiration: " + TimeText(expired.NotAfter()) +
                          " DNSNames: [x.example y.example] Subject: CN=old Issuer: CN=root NotBefore: " +
                          TimeText(expired.NotBefore()));
  // A fixed instant pins the exact layout of the time text, which the other checks only compare
  // with itself.
  EXPECT_EQ(TimeText(std::chrono::system_clock::from_time_t(0)), "1970-01-01 00:00:00 +0000 UTC");
}

TEST(PemToP12, KeyStoreAnnotationsAndTrustStore) {
  const auto& m = Chain();
  auto r = PemToP12(t::PKCS8PEM(m.key), t::CertPEM(m.leaf), "", "pw");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Annotations.at(annotationCertCN), "leaf");
  EXPECT_EQ(r->Annotations.at(annotationCertSAN), "a.example,b.example");
  EXPECT_EQ(r->Annotations.at(annotationCertNotAfter), TimeText(m.leaf.NotAfter()));
  EXPECT_EQ(r->Annotations.at(annotationCertNotBefore), TimeText(m.leaf.NotBefore()));
  auto chain = pkcs12::DecodeChain(r->P12, "pw");
  ASSERT_TRUE(chain);
  // Only the leaf went in and the CA text was empty, so the store must not have gained any CA.
  EXPECT_TRUE(chain->caCerts.empty());
  auto noSAN = PemToP12(t::PKCS8PEM(m.rootKey), t::CertPEM(m.root), "", "pw");
  // A certificate without DNS names still gets the annotation, with an empty value; at() would
  // throw if the key were missing.
  EXPECT_EQ(noSAN->Annotations.at(annotationCertSAN), "");
  EXPECT_EQ(PemToP12(t::PKCS8PEM(m.key), t::CertPEM(m.root), "", "pw").error().Text(),
            "no certificate matches the private key");

  // Trust-store entries are named ca0, ca1, ... in file order.
  auto ts = PemToP12TrustStoreOnly(t::CertsPEM({m.root, m.inter, m.other}), "pw");
  ASSERT_TRUE(ts);
  EXPECT_EQ(Ders(*pkcs12::DecodeTrustStore(*ts, "pw")), Ders({m.root, m.inter, m.other}));
  // The legacy provider lets OpenSSL decrypt bags that use older algorithms. Loading a provider
  // explicitly turns off the automatic loading of the default one, so that has to be loaded by
  // hand too.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* dflt = OSSL_PROVIDER_load(nullptr, "default");
  // d2i_PKCS12 moves the pointer it is given past the parsed bytes, hence a separate variable.
  const unsigned char* p = ts->data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(ts->size()));
  ASSERT_NE(p12, nullptr);
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  ASSERT_EQ(sk_PKCS7_num(safes), 1);
  // The 2 is the length of the password "pw" and must change along with it.
  STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7encdata(sk_PKCS7_value(safes, 0), "pw", 2);
  ASSERT_NE(bags, nullptr) << ossl::LastError();
  std::vector<std::string> names;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    // The name is an allocated copy that has to be freed, or null for a bag without one; the empty
    // string then makes the comparison below fail instead of crashing.
    char* n = PKCS12_get_friendlyname(sk_PKCS12_SAFEBAG_value(bags, i));
    names.push_back(n ? n : "");
    OPENSSL_free(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ca0", "ca1", "ca2"}));
  // The stacks are freed together with their elements, and the providers are unloaded only once
  // the decoding that needs them is over.
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(dflt);
}

transformed::Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

TEST(GetKeyPairAndCAFromTLSConfig, TheThreeGroups) {
  const auto& m = Chain();
  transformed::TLSConfig tls;
  tls.SecretName = "s";
  tls.JksPassword = "pw";
  // The config is disabled and has no secret data either; the error must be the one about being
  // disabled.
  EXPECT_EQ(errors::GetKind(GetKeyPairAndCAFromTLSConfig(tls).error()), errors::KindInputValidationError);
  EXPECT_EQ(GetKeyPairAndCAFromTLSConfig(tls).error().Text(), "expecting tlsConfig to be enabled");
  tls.Enabled = true;

  // These stores are PKCS#12, although the secret below carries them under names ending in .jks.
  auto ks = pkcs12::Encode(ossl::SystemRandom(), m.key, m.leaf, {m.inter, m.root}, "pw");
  auto noCA = pkcs12::Encode(ossl::SystemRandom(), m.key, m.leaf, {}, "pw");
  auto ts = pkcs12::EncodeTrustStore(ossl::SystemRandom(), {m.other}, "pw");

  // The PEM pair wins over a key store.
  tls.SecretData = {{"tls.crt", B(t::CertPEM(m.leaf))}, {"tls.key", B(t::PKCS8PEM(m.key))}, {"keystore.jks", *ks}};
  // The key store next to the pair holds inter and root, so an empty CA list shows that it was not
  // used.
  auto pem = GetKeyPairAndCAFromTLSConfig(tls);
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_TRUE(pem->CACerts.empty());
  EXPECT_EQ(pem->PEM.at("fullchain.pem"), t::CertPEM(m.leaf));
  EXPECT_EQ(pem->PEM.at("cacerts.pem"), "");
  EXPECT_EQ(pem->PEM.at("jksPassword.txt"), "pw");

  tls.SecretData = {{"fullchain.pem", B(t::CertsPEM({m.leaf, m.inter}))},
                    {"privkey.pem", B(t::PKCS1PEM(m.key))},
                    {"cacerts.pem", B(t::CertPEM(m.root))}};
  // The certificates after the leaf in fullchain.pem come first, then those of cacerts.pem.
  auto group1 = GetKeyPairAndCAFromTLSConfig(tls);
  ASSERT_TRUE(group1) << group1.error().Text();
  EXPECT_EQ(Ders(group1->CACerts), Ders({m.inter, m.root}));
  // The key text is handed back as it was given, still PKCS#1, whereas a key taken from a key
  // store is written as PKCS#8.
  EXPECT_EQ(group1->PEM.at("privkey.pem"), t::PKCS1PEM(m.key));

  // The key-store road: the leaf alone in fullchain.pem, the CAs in cacerts.pem.
  tls.SecretData = {{"keystore.jks", *ks}};
  auto store = GetKeyPairAndCAFromTLSConfig(tls);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(store->PEM.at("fullchain.pem"), t::CertPEM(m.leaf));
  EXPECT_EQ(store->PEM.at("cacerts.pem"), t::CertsPEM({m.inter, m.root}));
  EXPECT_EQ(store->PEM.at("privkey.pem"), t::PKCS8PEM(m.key));
  // Without CAs in the key store the trust store gives them.
  tls.SecretData = {{"keystore.jks", *noCA}, {"truststore.jks", *ts}};
  EXPECT_EQ(Ders(GetKeyPairAndCAFromTLSConfig(tls)->CACerts), Ders({m.other}));
  tls.JksPassword = "wrong";
  // The secret data is unchanged from the step above, so the password alone causes the failure,
  // and the returned error must still be recognisable as that kind.
  EXPECT_TRUE(pkcs12::IsErrIncorrectPassword(GetKeyPairAndCAFromTLSConfig(tls).error()));

  // A trust store alone has no private key to offer. The password is still the wrong one here, yet
  // the error names the missing key store, so that is noticed before any password matters.
  tls.SecretData = {{"truststore.jks", *ts}};
  auto none = GetKeyPairAndCAFromTLSConfig(tls);
  EXPECT_EQ(errors::GetKind(none.error()), errors::KindCertificateIssue);
  EXPECT_EQ(none.error().Text(), "expecting data:keystore.jks in secret: s");
}

}  // namespace
}  // namespace ostrel::common::pki

// The certificate manager against an in-memory API: the generated Secret's
// content, what a second call keeps, renewal on an injected clock, the CA
// sources and their settings, extra DNS names and the trust-store phase.
#include "pkg/pki/pki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/x509v3.h>

#include "pkg/common/hash.h"
#include "pkg/common/pki/pki.h"
#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/common/vardle_records.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/core/data.h"
#include "pkg/pki/internal.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::pki {
namespace {

namespace t = pki_testing;
namespace cpki = common::pki;
namespace ann = controller_pkg::annotations;
using std::chrono::hours;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
constexpr auto kDay = hours(24);

class CaptureSink : public log::Sink {
 public:
  bool Enabled(int level) const override { return level <= 1; }
  void Info(const log::Entry& e) const override {
    std::lock_guard lock(mu);
    std::string line(e.message);
    for (const auto& f : *e.fields) line += " " + f.key + "=" + f.value.Text();
    lines.push_back(line);
  }
  void Error(const log::Entry& e) const override { Info(e); }
  std::shared_ptr<const log::Sink> WithValues(const log::Fields&) const override { return nullptr; }
  std::shared_ptr<const log::Sink> WithName(std::string_view) const override { return nullptr; }
  bool Saw(const std::string& text) const {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

// The CAs of these tests.
struct CA {
  ossl::PKey key;
  ossl::Certificate cert;
};
CA RootCA(int index, const std::string& subject = "/C=DE/ST=Berlin/L=Berlin/O=Ostrel/OU=Platform/CN=Ostrel CA") {
  auto key = t::RSAKey(10 + index);
  return {key, t::MakeCert({.subject = subject, .isCA = true, .days = 3650, .serial = 10 + index}, key, {}, {})};
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resource_.kind = "Kafka";
    resource_.metadata.name = "kafka";
    resource_.metadata.namespace_ = "ns";
  }

  Options Opts() {
    Options o;
    o.now = [this] { return now_; };
    o.managedCerts = &settings_;
    o.keyStorePassword = "store-pass";
    return o;
  }
  std::unique_ptr<Manager> M() {
    return GetPKIManager(client_, client_, resource_, log::Logger(log::PlatformLogger{sink_, 0}),
                         std::nullopt, Opts());
  }
  void PutSecret(const std::string& name, const std::map<std::string, std::string>& data,
                 const std::map<std::string, std::string>& annotations = {}) {
    json::Value d = json::Value::object();
    for (const auto& [k, v] : data) d[k] = base64::Encode(v);
    json::Value meta = {{"name", name}, {"namespace", "ns"}};
    if (!annotations.empty()) meta["annotations"] = annotations;
    client_.Put({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", meta}, {"data", d}});
  }
  void PutDefaultCA(const CA& ca, const std::map<std::string, std::string>& annotations = {}) {
    PutSecret(DefaultCAPairSecretName, {{"tls.crt", t::CertPEM(ca.cert)}, {"tls.key", t::PKCS8PEM(ca.key)}},
              annotations);
  }
  // CreateCertificate, with the result stored as the applier would.
  json::Value Create(std::vector<std::string> names = {}) {
    auto r = M()->CreateCertificate("kafka-generated-jks", std::move(names));
    EXPECT_FALSE(r.err) << r.err.Text();
    if (!r.secret) return json::Value();
    json::Value stored = *r.secret;
    client_.Put(stored);
    return *client_.Stored(kube::Secrets, "ns", "kafka-generated-jks");
  }
  static std::map<std::string, std::string> Data(const json::Value& s) { return k8s::core::SecretData(s); }
  static std::string Annotation(const json::Value& s, const std::string& key) {
    const auto& a = s["metadata"]["annotations"];
    return a.contains(key) ? a[key].get<std::string>() : "";
  }
  static ossl::Certificate Leaf(const json::Value& s) {
    auto chain = cpki::DecodeX509CertificateChainBytes(Data(s)["tls.crt"]);
    EXPECT_TRUE(chain);
    return chain ? chain->front() : ossl::Certificate();
  }

  kube::FakeClient client_;
  common::ManagedCertsSettings settings_;
  Clock::time_point now_ = Clock::from_time_t(1'900'000'000);
  Resource resource_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(ManagerTest, FirstCallIssuesTheWholeSecret) {
  CA ca = RootCA(0);
  PutDefaultCA(ca, {{ann::ManagedCertAddSanAnnotation, " extra.example.com ,, "}});
  json::Value s = Create();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["type"], "kubernetes.io/tls");
  auto data = Data(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : data) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ca.crt", "csr.pem", "jksPassword.txt", "keystore.jks", "secretHash.json",
                                            "tls.crt", "tls.key", "truststore.jks"}));
  EXPECT_EQ(data["jksPassword.txt"], "jksPassword=store-pass");

  // The key: RSA 2048 in one PKCS#8 block.
  EXPECT_EQ(data["tls.key"].rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto key = cpki::DecodePrivateKeyBytes(data["tls.key"]);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);

  // The leaf, then nothing else for a self-signed CA; ca.crt the CA alone.
  auto chain = cpki::DecodeX509CertificateChainBytes(data["tls.crt"]);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  const ossl::Certificate& leaf = chain->front();
  EXPECT_EQ(EVP_PKEY_eq(leaf.PublicKey().get(), key->get()), 1);
  EXPECT_EQ(data["ca.crt"], t::CertPEM(ca.cert));
  EXPECT_EQ(X509_verify(leaf.get(), ca.key.get()), 1);

  // The profile.
  EXPECT_EQ(X509_get_version(leaf.get()), 2);
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_sha256WithRSAEncryption);
  auto names = cpki::ClusterDNSNames("kafka", "ns", "cluster.local");
  names.push_back("extra.example.com");
  EXPECT_EQ(leaf.DNSNames(), names);
  EXPECT_EQ(X509_get_key_usage(leaf.get()), KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN);
  EXPECT_FALSE(leaf.IsCA());
  EXPECT_TRUE(X509_get_extension_flags(leaf.get()) & EXFLAG_BCONS);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(leaf.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(leaf.SubjectRFC2253(), "CN=kafka,OU=Platform,O=Ostrel,L=Berlin,ST=Berlin,C=DE");
  EXPECT_EQ(leaf.NotBefore(), now_);
  EXPECT_EQ(leaf.NotAfter(), now_ + 360 * kDay);  // the default Secret names no validity

  // Annotations and labels.
  EXPECT_EQ(Annotation(s, ManagedCertSanAnnotation), [&] {
    std::string j;
    for (const auto& n : names) j += (j.empty() ? "" : ",") + n;
    return j;
  }());
  EXPECT_EQ(Annotation(s, ManagedCertCNAnnotation), "kafka");
  EXPECT_EQ(Annotation(s, ann::ManagedCertDurationAnnotation), "360");
  EXPECT_EQ(Annotation(s, ann::ManagedCertRenewBeforeAnnotation), "30");
  EXPECT_EQ(Annotation(s, ManagedCertDefaultCAPairAnnotation), "true");
  EXPECT_EQ(Annotation(s, ann::CRNameAnnotation), "kafka");
  EXPECT_EQ(Annotation(s, ann::TypeAnnotation), "kafka");
  EXPECT_EQ(Annotation(s, ManagedCertCAHashAnnotation),
            *common::GenerateSha256Hash(t::Bytes(data["ca.crt"])));
  EXPECT_EQ(Annotation(s, std::string(ann::SecretRevisionAnnotation) + "-for-kafka"),
            common::GenerateHash("kafka-generated-jks", "ns",
                                 common::SecretData{{"tls.key", data["tls.key"]},
                                                    {"tls.crt", data["tls.crt"]},
                                                    {"ca.crt", data["ca.crt"]},
                                                    {"csr.pem", data["csr.pem"]}}));
  EXPECT_EQ(s["metadata"]["labels"]["cr-name"], "kafka");
  EXPECT_EQ(s["metadata"]["labels"]["type"], "kafka");
  auto hash = common::GetSecretHashDataFromJsonBytes(data["secretHash.json"]);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->SecretName, "kafka-generated-jks");
  EXPECT_EQ(hash->SecretHash, common::GenerateHash("kafka-generated-jks", "ns",
                                                   common::SecretData{{"jksPassword.txt", data["jksPassword.txt"]},
                                                                      {"tls.key", data["tls.key"]},
                                                                      {"tls.crt", data["tls.crt"]},
                                                                      {"ca.crt", data["ca.crt"]}}));

  // The stores open with the password and hold what they should.
  auto ks = t::ReadJKS(t::Bytes(data["keystore.jks"]), "store-pass");
  ASSERT_TRUE(ks) << ks.error();
  ASSERT_EQ(ks->size(), 2u);
  EXPECT_EQ((*ks)[0].alias, "certificate");
  EXPECT_EQ(EVP_PKEY_eq((*ks)[0].key.get(), key->get()), 1);
  EXPECT_EQ((*ks)[1].alias, "ca");
  auto ts = t::ReadJKS(t::Bytes(data["truststore.jks"]), "store-pass");
  ASSERT_TRUE(ts) << ts.error();
  ASSERT_EQ(ts->size(), 1u);  // no old CA configured
  EXPECT_EQ((*ts)[0].alias, "ca");
  EXPECT_FALSE(t::ReadJKS(t::Bytes(data["keystore.jks"]), "another"));

  // A second call changes nothing and says so.
  auto again = M()->CreateCertificate("kafka-generated-jks", {});
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(json::Marshal(*again.secret), json::Marshal(s));
  EXPECT_TRUE(sink_->Saw("certificate update not required yet!"));
  EXPECT_EQ(client_.Calls("create") + client_.Calls("update"), 0);
}

TEST_F(ManagerTest, ChangesThatReissue) {
  CA ca = RootCA(0);
  PutDefaultCA(ca);
  json::Value first = Create();
  auto d1 = Data(first);

  // An extra name: a new certificate for the same key, password kept, hash moved.
  resource_.metadata.annotations[ann::ManagedCertAddSanAnnotation] = "new.example.com";  // not read on this road
  PutDefaultCA(ca, {{ann::ManagedCertAddSanAnnotation, "new.example.com"}});
  json::Value second = Create();
  auto d2 = Data(second);
  EXPECT_EQ(d2["tls.key"], d1["tls.key"]);
  EXPECT_NE(d2["tls.crt"], d1["tls.crt"]);
  EXPECT_EQ(d2["jksPassword.txt"], d1["jksPassword.txt"]);
  EXPECT_NE(d2["secretHash.json"], d1["secretHash.json"]);
  EXPECT_EQ(Leaf(second).DNSNames().back(), "new.example.com");

  // An emptied key: a new key and a certificate for it, in one call.
  auto emptied = d2;
  emptied["tls.key"] = "";
  PutSecret("kafka-generated-jks", emptied, {{ManagedCertDefaultCAPairAnnotation, "true"}});
  json::Value third = Create();
  auto d3 = Data(third);
  ASSERT_FALSE(d3["tls.key"].empty());
  EXPECT_NE(d3["tls.key"], d1["tls.key"]);
  auto key = cpki::DecodePrivateKeyBytes(d3["tls.key"]);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(Leaf(third).PublicKey().get(), key->get()), 1);
}

TEST_F(ManagerTest, IntermediateCAChain) {
  CA root = RootCA(0);
  auto ikey = t::RSAKey(12);
  auto inter = t::MakeCert({.subject = "/O=Ostrel/CN=Intermediate", .isCA = true, .serial = 7}, ikey, root.cert, root.key);
  PutSecret(DefaultCAPairSecretName,
            {{"tls.crt", t::CertPEM(inter) + t::CertPEM(root.cert)}, {"tls.key", t::PKCS8PEM(ikey)}});
  PutSecret("kafka-generated-jks", {{"tls.key", t::PKCS8PEM(t::RSAKey(1))}});
  json::Value s = Create();
  auto chain = cpki::DecodeX509CertificateChainBytes(Data(s)["tls.crt"]);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);  // leaf and intermediate, never the root
  EXPECT_EQ((*chain)[1].Der(), inter.Der());
  EXPECT_EQ(Data(s)["ca.crt"], t::CertPEM(inter));
  EXPECT_EQ(chain->front().SubjectRFC2253(), "CN=kafka,O=Ostrel");
}

TEST_F(ManagerTest, ReadFailuresAndCASecrets) {
  CA ca = RootCA(0);
  // A read failure other than not-found: no key is made.
  PutDefaultCA(ca);
  client_.SetHook([](std::string_view verb, const kube::GroupVersionResource&, std::string_view,
                     std::string_view name) -> std::optional<kube::ApiError> {
    if (verb == "get" && name == "kafka-generated-jks") return kube::ApiError{403, "Forbidden", "forbidden", {}};
    return std::nullopt;
  });
  auto r = M()->CreateCertificate("kafka-generated-jks", {});
  EXPECT_FALSE(r.secret);
  EXPECT_EQ(r.err.Text(), "forbidden");
  client_.SetHook(nullptr);

  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    std::string error;
  } cases[] = {
      {"no key", {{"tls.crt", t::CertPEM(ca.cert)}},
       "missing private key data for \"tls.key\" in secret ca-pair-sslcerts in namespace ns"},
      {"no certificate", {{"tls.key", t::PKCS8PEM(ca.key)}},
       "missing certificate data for \"tls.crt\" in secret ca-pair-sslcerts in namespace ns"},
      {"bad key", {{"tls.key", "x"}, {"tls.crt", t::CertPEM(ca.cert)}},
       "failed to decode private key bytes from ca file: error decoding private key PEM block"},
      {"bad certificate", {{"tls.key", t::PKCS8PEM(ca.key)}, {"tls.crt", "x"}},
       "failed to decode X509 certificate chain bytes: error decoding certificate PEM block"},
      {"mismatched pair", {{"tls.key", t::PKCS8PEM(t::RSAKey(3))}, {"tls.crt", t::CertPEM(ca.cert)}},
       "the CA private key  in secret ca-pair-sslcerts in namespace ns does not match its first certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutSecret(DefaultCAPairSecretName, c.data);
    auto got = M()->CreateCertificate("kafka-generated-jks", {});
    EXPECT_FALSE(got.secret);
    EXPECT_EQ(got.err.Text(), c.error);
  }

  // An EC CA key signs with ECDSA and SHA-256.
  auto eckey = t::ECKey(0);
  auto eccert = t::MakeCert({.subject = "/O=Ostrel/CN=EC CA", .isCA = true}, eckey, {}, {});
  PutSecret(DefaultCAPairSecretName, {{"tls.crt", t::CertPEM(eccert)}, {"tls.key", t::SEC1PEM(eckey)}});
  PutSecret("kafka-generated-jks", {{"tls.key", t::PKCS8PEM(t::RSAKey(1))}});
  json::Value s = Create();
  EXPECT_EQ(X509_get_signature_nid(Leaf(s).get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(Leaf(s).get(), eckey.get()), 1);
}

TEST_F(ManagerTest, CASourcesDurationsAndSans) {
  CA ca = RootCA(0), other = RootCA(1, "/O=Other/CN=Other CA");
  auto caData = [](const CA& c) {
    return std::map<std::string, std::string>{{"tls.crt", t::CertPEM(c.cert)}, {"tls.key", t::PKCS8PEM(c.key)}};
  };
  settings_.managedCertsEnabledAtOperatorLevel = true;
  settings_.managedCertsCaCertBytes = t::CertPEM(ca.cert);
  settings_.managedCertsCaKeyBytes = t::PKCS8PEM(ca.key);
  settings_.managedCertsSans = "c.internal";
  PutSecret("named-ca", caData(other));
  PutDefaultCA(other, {{ann::ManagedCertAddSanAnnotation, "default.internal"}, {ann::ManagedCertDurationAnnotation, "ninety"}});

  auto resolve = [&](const std::map<std::string, std::string>& annotations) {
    kube::ObjectMeta meta = resource_.metadata;
    meta.annotations = annotations;
    CertificateData d;
    return std::make_pair(GetManagedCertsCAPairAndSans(meta, client_, d, log::Logger(), settings_), d);
  };

  // A named Secret that does not exist: kind 6, no fallback.
  auto [missing, d0] = resolve({{ann::ManagedCertCACertAnnotation, "absent"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::GetKind(missing.error()), errors::KindK8sSecretKeyIssue);
  EXPECT_EQ(missing.error().Text(), "secret absent missing in namespace ns. Please create a secret object accordingly");

  // The named Secret wins; its SANs are the resource's.
  auto [named, d1] = resolve({{ann::ManagedCertCACertAnnotation, "named-ca"}, {ann::ManagedCertAddSanAnnotation, "x.other.svc"}});
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->caCerts.front().Der(), other.cert.Der());
  EXPECT_EQ(named->sans, "x.other.svc");  // a CA of the namespace: syntax only
  EXPECT_EQ(d1.CertDuration, 60);
  EXPECT_FALSE(d1.IsLegacyCAPair);

  // An empty annotation is ignored: the operator settings, SANs joined.
  auto [op, d2] = resolve({{ann::ManagedCertCACertAnnotation, ""},
                           {ann::ManagedCertAddSanAnnotation, "a.internal, b.internal"}});
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(op->caCerts.front().Der(), ca.cert.Der());
  EXPECT_EQ(op->sans, "c.internal,a.internal,b.internal");

  // The shared CA issues Service names of the resource's own namespace only.
  struct San {
    std::string value;
    bool ok;
  } sans[] = {{"kafka.ns.svc", true},           {"*.ns.svc.cluster.local", true}, {"ns.svc", true},
              {"kafka.other.svc", false},       {"*.svc.cluster.local", false},   {"svc.cluster.local", false},
              {"kafka.example.com", true},      {"a b", false},                   {"*.*.example.com", false},
              {"-bad.example.com", false},      {"*", false},                     {"ok-1.example.com", true}};
  for (const auto& s : sans) {
    SCOPED_TRACE(s.value);
    auto [r, d] = resolve({{ann::ManagedCertAddSanAnnotation, s.value}});
    EXPECT_EQ(r.has_value(), s.ok);
    if (!r) {
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
      EXPECT_NE(r.error().Text().find(ann::ManagedCertAddSanAnnotation), std::string::npos);
      EXPECT_NE(r.error().Text().find("\"" + s.value + "\""), std::string::npos);
    }
  }

  // Durations: the parser's error on the resource, equal values refused.
  auto [ninety, d3] = resolve({{ann::ManagedCertDurationAnnotation, "ninety"}});
  ASSERT_FALSE(ninety);
  EXPECT_EQ(ninety.error().Text(), "strconv.Atoi: parsing \"ninety\": invalid syntax");
  auto [equal, d4] = resolve({{ann::ManagedCertDurationAnnotation, "30"}});
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().Text(), "certDurationInDays 30 for managedCerts should be greater than renewBeforeInDays 30");
  auto [longer, d5] = resolve({{ann::ManagedCertDurationAnnotation, "31"}});
  ASSERT_TRUE(longer);
  EXPECT_EQ(d5.CertDuration, 31);

  // The default Secret: its own annotations, "ninety" counts as 360 days.
  settings_.managedCertsEnabledAtOperatorLevel = false;
  auto [dflt, d6] = resolve({{ann::ManagedCertAddSanAnnotation, "ignored.example.com"}});
  ASSERT_TRUE(dflt) << dflt.error().Text();
  EXPECT_EQ(dflt->sans, "default.internal");
  EXPECT_EQ(d6.CertDuration, 360);
  EXPECT_EQ(d6.RenewBeforeExpiration, 30);
  EXPECT_TRUE(d6.IsLegacyCAPair);
}

// The renew-before window on the injected clock: 60/30 opens with 30 days
// left; 20/30 (window longer than the validity) with a third of it left.
TEST_F(ManagerTest, RenewalWindow) {
  CA ca = RootCA(0);
  PutSecret("kafka-generated-jks", {{"tls.key", t::PKCS8PEM(t::RSAKey(1))}});
  struct Case {
    int validity, renew;
    Clock::duration opensAfter;
  } cases[] = {{60, 30, 30 * kDay}, {20, 30, 20 * kDay - (6 * kDay + hours(16))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.validity) + "/" + std::to_string(c.renew));
    PutDefaultCA(ca, {{ann::ManagedCertDurationAnnotation, std::to_string(c.validity)},
                      {ann::ManagedCertRenewBeforeAnnotation, std::to_string(c.renew)}});
    if (c.validity <= c.renew) {
      // The default Secret refuses it; issue through the settings instead.
      settings_.managedCertsEnabledAtOperatorLevel = true;
      settings_.managedCertsCaCertBytes = t::CertPEM(ca.cert);
      settings_.managedCertsCaKeyBytes = t::PKCS8PEM(ca.key);
      settings_.managedCertsDurationInDays = c.validity;
      settings_.managedCertsRenewBeforeInDays = 10;
    }
    const auto issued = now_;
    json::Value s = Create();
    ASSERT_TRUE(s.is_object());
    // The renew-before recorded on the Secret governs: make it c.renew.
    s["metadata"]["annotations"][ann::ManagedCertRenewBeforeAnnotation] = std::to_string(c.renew);
    client_.Put(s);
    const bool isDefault = !settings_.managedCertsEnabledAtOperatorLevel;
    for (auto [offset, want] : {std::pair<Clock::duration, bool>{-seconds(1), false}, {Clock::duration::zero(), true}, {seconds(1), true}}) {
      now_ = issued + c.opensAfter + offset;
      auto renew = M()->RenewalCertificate("kafka-generated-jks", isDefault);
      ASSERT_TRUE(renew) << renew.error().Text();
      EXPECT_EQ(*renew, want) << "offset " << offset.count();
    }
    now_ = issued;
    // A later CreateCertificate inside the window reissues.
    now_ = issued + c.opensAfter;
    json::Value renewed = Create();
    EXPECT_NE(Data(renewed)["tls.crt"], Data(s)["tls.crt"]);
    now_ = issued;
    client_.Put(json::Value{{"apiVersion", "v1"}, {"kind", "Secret"},
                            {"metadata", {{"name", "kafka-generated-jks"}, {"namespace", "ns"}}},
                            {"data", {{"tls.key", base64::Encode(t::PKCS8PEM(t::RSAKey(1)))}}}});
  }
}

TEST_F(ManagerTest, ForceAnnotationsAndCASourceChange) {
  CA ca = RootCA(0);
  PutDefaultCA(ca);
  PutSecret("kafka-generated-jks", {{"tls.key", t::PKCS8PEM(t::RSAKey(1))}});
  json::Value s = Create();
  auto renewal = [&](bool isDefault) {
    auto r = M()->RenewalCertificate("kafka-generated-jks", isDefault);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(false);
  };
  EXPECT_FALSE(renewal(true));
  // Leaving the default CA pair renews once; a Secret marked "false" not.
  EXPECT_TRUE(renewal(false));
  s["metadata"]["annotations"][ManagedCertDefaultCAPairAnnotation] = "false";
  client_.Put(s);
  EXPECT_FALSE(renewal(false));
  s["metadata"]["annotations"][ManagedCertDefaultCAPairAnnotation] = "TRUE";
  client_.Put(s);

  for (const char* v : {"true", "True", "TRUE"}) {
    resource_.metadata.annotations = {{ann::ManagedCertForceRenewalAnnotation, v}};
    EXPECT_TRUE(renewal(true)) << v;
  }
  resource_.metadata.annotations = {{ann::ManagedCertForceRenewalAnnotation, "yes"}};
  EXPECT_FALSE(renewal(true));
  resource_.metadata.annotations = {{ann::ManagedCertForceRenewalAnnotation, "true"},
                                    {ann::ManagedCertForceTruststoreRenewalAnnotation, "true"}};
  EXPECT_FALSE(IsTruststoreOnlyRenewal(resource_.metadata));
  auto both = M()->RenewalCertificate("kafka-generated-jks", true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(),
            "cannot apply both force-managed-cert-renewal and force-managed-truststore-renewal annotations "
            "simultaneously on kafka. For proper 2-phase CA rotation, apply truststore renewal first, then "
            "certificate renewal separately");
  EXPECT_FALSE(M()->CreateCertificate("kafka-generated-jks", {}).secret);
  EXPECT_TRUE(M()->CleanUpCertificate("anything"));
}

// Rotation: the old CA setting reaches the trust store; the trust-store phase
// keeps key, certificate and request; the force renewal then reissues.
TEST_F(ManagerTest, TwoPhaseRotation) {
  CA oldCA = RootCA(0), newCA = RootCA(1, "/O=Ostrel/CN=New CA");
  settings_.managedCertsEnabledAtOperatorLevel = true;
  settings_.managedCertsCaCertBytes = t::CertPEM(oldCA.cert);
  settings_.managedCertsCaKeyBytes = t::PKCS8PEM(oldCA.key);
  settings_.managedCertsOldCaCertBytes = t::CertPEM(oldCA.cert);  // equal bytes: no "ca-previous"
  PutSecret("kafka-generated-jks", {{"tls.key", t::PKCS8PEM(t::RSAKey(1))}});
  resource_.metadata.annotations = {{ann::ManagedCertForceTruststoreRenewalAnnotation, "true"}};
  auto noCert = M()->CreateCertificate("kafka-generated-jks", {});
  EXPECT_EQ(noCert.err.Text(), "cannot perform truststore-only renewal: no existing certificate found");
  resource_.metadata.annotations.clear();
  json::Value first = Create();
  auto ts1 = t::ReadJKS(t::Bytes(Data(first)["truststore.jks"]), "store-pass");
  ASSERT_TRUE(ts1);
  EXPECT_EQ(ts1->size(), 1u);

  // The operator moves to the new CA, the old one stays trusted.
  settings_.managedCertsCaCertBytes = t::CertPEM(newCA.cert);
  settings_.managedCertsCaKeyBytes = t::PKCS8PEM(newCA.key);
  resource_.metadata.annotations = {{ann::ManagedCertForceTruststoreRenewalAnnotation, "true"}};
  json::Value phase1 = Create();
  auto d0 = Data(first), d1 = Data(phase1);
  EXPECT_EQ(d1["tls.key"], d0["tls.key"]);
  EXPECT_EQ(d1["tls.crt"], d0["tls.crt"]);
  EXPECT_EQ(d1["csr.pem"], d0["csr.pem"]);
  EXPECT_EQ(d1["ca.crt"], t::CertPEM(newCA.cert));
  auto ts = t::ReadJKS(t::Bytes(d1["truststore.jks"]), "store-pass");
  ASSERT_TRUE(ts) << ts.error();
  ASSERT_EQ(ts->size(), 2u);
  EXPECT_EQ((*ts)[0].alias, "ca");
  EXPECT_EQ((*ts)[0].chain[0].Der(), newCA.cert.Der());
  EXPECT_EQ((*ts)[1].alias, "ca-previous");
  EXPECT_EQ((*ts)[1].chain[0].Der(), oldCA.cert.Der());
  EXPECT_TRUE(sink_->Saw("truststore successfully updated with dual CA"));

  // Phase two: a certificate of the new CA.
  resource_.metadata.annotations = {{ann::ManagedCertForceRenewalAnnotation, "true"}};
  json::Value phase2 = Create();
  EXPECT_EQ(X509_verify(Leaf(phase2).get(), newCA.key.get()), 1);
  EXPECT_EQ(Data(phase2)["tls.key"], d0["tls.key"]);
}

// The request encoding is pinned: drift would reissue every certificate.
TEST(CSRTest, GoldenRequest) {
  auto read = [](const std::string& name) {
    std::ifstream in(std::string(OSTREL_PKI_TESTDATA) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string keyPEM = read("golden-key.pem");
  const std::string golden = read("golden-request.pem");
  ASSERT_FALSE(keyPEM.empty());
  ASSERT_FALSE(golden.empty());
  cpki::Name subject;
  subject.Country = {"DE"};
  subject.Province = {"Berlin"};
  subject.Locality = {"Berlin"};
  subject.StreetAddress = {"Hauptstraße 1"};
  subject.PostalCode = {"10115"};
  subject.Organization = {"Ostrel"};
  subject.OrganizationalUnit = {"Platform", "Security"};
  subject.SerialNumber = "42";
  subject.CommonName = "kafka";
  auto builder = NewCSR(cpki::ClusterDNSNames("kafka", "ns", "cluster.local"), subject);
  auto tmpl = builder->GenerateCSR();
  ASSERT_TRUE(tmpl);
  auto key = cpki::DecodePrivateKeyBytes(keyPEM);
  ASSERT_TRUE(key);
  auto der = cpki::EncodeCSR(*tmpl, *key);
  ASSERT_TRUE(der);
  std::string pem = cpki::EncodePEMBlock("CERTIFICATE REQUEST", *der);
  EXPECT_EQ(pem, golden);
  EXPECT_TRUE(ValidateCSR(keyPEM, pem));
  EXPECT_EQ(ValidateCSR(t::PKCS8PEM(t::RSAKey(0)), pem).error().Text(),
            "stored private key is not valid for CSR stored on existing CertificateRequest, recreating "
            "CertificateRequest resource");
  auto none = NewCSR({}, cpki::Name{})->GenerateCSR();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "missing common name, DNS name, on certificate");
}

}  // namespace
}  // namespace ostrel::pki

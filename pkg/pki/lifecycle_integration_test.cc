// The generated Secret's life on the local control plane, written through the
// reconcile framework's applier as a workload builder would: creation, a
// second reconcile that writes nothing, extra DNS names, forced renewal, the
// two-phase CA rotation and renewal on the injected clock. The store password
// is a sentinel set through the built-in credential settings; it shows in no
// log line, error, event or annotation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "pkg/common/pki/pki.h"
#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/core/data.h"
#include "pkg/pki/pki.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"

namespace ostrel::pki {
namespace {

namespace t = pki_testing;
namespace cp = controller_pkg;
namespace ann = controller_pkg::annotations;
using Clock = std::chrono::system_clock;

constexpr char kSentinel[] = "s3ntinel-St0re-Passw0rd";
constexpr char kSecret[] = "kafka-generated-jks";

// Every record written, as text with its key/value pairs.
class TextSink : public log::Sink {
 public:
  bool Enabled(int level) const override { return level <= 1; }
  void Info(const log::Entry& e) const override {
    std::lock_guard lock(mu);
    std::string line(e.message);
    if (e.error) line += " error=" + *e.error;
    for (const auto& f : *e.fields) line += " " + f.key + "=" + f.value.Text();
    lines.push_back(line);
  }
  void Error(const log::Entry& e) const override { Info(e); }
  std::shared_ptr<const log::Sink> WithValues(const log::Fields&) const override { return nullptr; }
  std::shared_ptr<const log::Sink> WithName(std::string_view) const override { return nullptr; }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = cp::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = cp::testing::CreateNamespace(*client_, "pki");
    // Stored: the garbage collector deletes Secrets whose owner does not exist.
    cr_ = cp::testing::StoredTestResource(*client_, ns_, "kafka");
    vc_ = cp::NewBaseController("kafka-controller", *client_, recorder_, log::Logger());
    // The store password comes from the built-in credential settings.
    creds_.Write(common::DefaultKeyStorePasswordFile, std::string(kSentinel) + "\n");
    ::setenv(common::BuiltInCredentialsDirectoryEnv, creds_.path().c_str(), 1);
    ASSERT_TRUE(common::LoadBuiltInCredentials(Log()));
    ASSERT_EQ(common::DefaultKeyStorePassword(), kSentinel);
    root_ = {t::RSAKey(30), {}};
    root_.cert = t::MakeCert({.subject = "/O=Ostrel/CN=Namespace CA", .isCA = true, .days = 3650}, root_.key, {}, {});
    PutCASecret({});
  }
  void TearDown() override {
    ::unsetenv(common::BuiltInCredentialsDirectoryEnv);
    if (client_) (void)common::LoadBuiltInCredentials(log::Logger());
  }

  log::Logger Log() { return log::Logger(log::PlatformLogger{sink_, 0}); }

  void PutCASecret(const std::map<std::string, std::string>& annotations) {
    json::Value s = {{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata", {{"name", DefaultCAPairSecretName}, {"namespace", ns_}}},
                     {"data",
                      {{"tls.crt", base64::Encode(t::CertPEM(root_.cert))},
                       {"tls.key", base64::Encode(t::PKCS8PEM(root_.key))}}}};
    if (!annotations.empty()) s["metadata"]["annotations"] = annotations;
    auto existing = client_->Get(kube::Secrets, ns_, DefaultCAPairSecretName);
    if (existing) {
      s["metadata"]["resourceVersion"] = (*existing)["metadata"]["resourceVersion"];
      ASSERT_TRUE(client_->Update(kube::Secrets, ns_, s));
    } else {
      ASSERT_TRUE(client_->Create(kube::Secrets, ns_, s));
    }
  }

  // One reconcile: the manager's Secret through the applier. Returns the
  // stored Secret.
  json::Value Reconcile(const std::map<std::string, std::string>& crAnnotations = {}) {
    kube::ObjectMeta meta;
    meta.name = "kafka";
    meta.namespace_ = ns_;
    meta.annotations = crAnnotations;
    Options o;
    o.now = [this] { return now_; };
    if (operatorCA_) o.managedCerts = &settings_;
    auto m = GetPKIManager(*client_, *client_, Resource{"Kafka", meta}, Log(), std::nullopt, o);
    auto created = m->CreateCertificate(kSecret, common::pki::ClusterDNSNames("kafka", ns_, "cluster.local"));
    errors_ += created.err.Text() + "\n";
    EXPECT_FALSE(created.err) << created.err.Text();
    if (!created.secret) return {};
    cp::ResourcesMap resources;
    resources[cp::K8sSecretType].push_back(*created.secret);
    json::Value cr = cr_;
    cr["metadata"]["annotations"] = crAnnotations;
    auto applied = cp::NewResource(*client_, *vc_, {})->CreateOrUpdateK8sResources(cr, resources);
    errors_ += applied.err.Text() + "\n";
    EXPECT_FALSE(applied.err) << applied.err.Text();
    auto stored = client_->Get(kube::Secrets, ns_, kSecret);
    EXPECT_TRUE(stored);
    for (const auto& e : recorder_.Take()) events_ += e.reason + " " + e.message + "\n";
    return stored ? *stored : json::Value();
  }

  static std::string RV(const json::Value& s) { return s["metadata"]["resourceVersion"]; }
  static std::map<std::string, std::string> Data(const json::Value& s) { return k8s::core::SecretData(s); }
  static ossl::Certificate Leaf(const json::Value& s) {
    return common::pki::DecodeX509CertificateChainBytes(Data(s)["tls.crt"])->front();
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(sink_->mu);
    for (const auto& l : sink_->lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<kube::Client> client_;
  cp::testing::RecordingRecorder recorder_;
  std::unique_ptr<cp::VanthClient> vc_;
  std::string ns_;
  json::Value cr_;
  t::TempDir creds_;
  std::shared_ptr<TextSink> sink_ = std::make_shared<TextSink>();
  struct {
    ossl::PKey key;
    ossl::Certificate cert;
  } root_;
  Clock::time_point now_ = Clock::now();
  bool operatorCA_ = false;
  common::ManagedCertsSettings settings_;
  std::string errors_, events_;
};

TEST_F(Lifecycle, ThroughTheApplier) {
  if (!client_) return;
  // Creation.
  json::Value first = Reconcile();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["metadata"]["ownerReferences"][0]["kind"], "Kafka");
  EXPECT_EQ(Data(first)["jksPassword.txt"], std::string("jksPassword=") + kSentinel);
  EXPECT_TRUE(t::ReadJKS(t::Bytes(Data(first)["keystore.jks"]), kSentinel));
  EXPECT_NE(events_.find("SuccessfulCreate"), std::string::npos) << events_;

  // A second reconcile writes nothing.
  events_.clear();
  json::Value second = Reconcile();
  EXPECT_EQ(RV(second), RV(first));
  EXPECT_EQ(events_, "");
  EXPECT_TRUE(Logged("certificate update not required yet!"));

  // An extra name on the default CA Secret: a new certificate, the same key.
  PutCASecret({{ann::ManagedCertAddSanAnnotation, "extra.example.com"}});
  json::Value sans = Reconcile();
  EXPECT_NE(RV(sans), RV(first));
  EXPECT_EQ(Data(sans)["tls.key"], Data(first)["tls.key"]);
  EXPECT_EQ(Leaf(sans).DNSNames().back(), "extra.example.com");

  // Forced renewal, then the switch set back to "false": one new certificate.
  json::Value forced = Reconcile({{ann::ManagedCertForceRenewalAnnotation, "true"}});
  EXPECT_NE(Data(forced)["tls.crt"], Data(sans)["tls.crt"]);
  json::Value settled = Reconcile({{ann::ManagedCertForceRenewalAnnotation, "false"}});
  EXPECT_EQ(RV(settled), RV(forced));

  // Renewal on the clock: the default CA Secret gives 360 days, renewed 30
  // days before the end.
  const auto issued = Leaf(settled).NotBefore();
  now_ = issued + std::chrono::hours(24 * 330) - std::chrono::seconds(1);
  EXPECT_EQ(RV(Reconcile()), RV(settled));
  now_ = issued + std::chrono::hours(24 * 330);
  json::Value renewed = Reconcile();
  EXPECT_NE(RV(renewed), RV(settled));
  EXPECT_EQ(Leaf(renewed).NotBefore(), std::chrono::floor<std::chrono::seconds>(now_));

  // Two-phase rotation to the operator's CA, the namespace's CA as the old one.
  auto newKey = t::RSAKey(31);
  auto newCA = t::MakeCert({.subject = "/O=Ostrel/CN=Operator CA", .isCA = true, .serial = 2}, newKey, {}, {});
  operatorCA_ = true;
  settings_.managedCertsEnabledAtOperatorLevel = true;
  settings_.managedCertsCaCertBytes = t::CertPEM(newCA);
  settings_.managedCertsCaKeyBytes = t::PKCS8PEM(newKey);
  settings_.managedCertsOldCaCertBytes = t::CertPEM(root_.cert);
  json::Value phase1 = Reconcile({{ann::ManagedCertForceTruststoreRenewalAnnotation, "true"}});
  EXPECT_EQ(Data(phase1)["tls.crt"], Data(renewed)["tls.crt"]);
  EXPECT_EQ(Data(phase1)["ca.crt"], t::CertPEM(newCA));
  auto trust = t::ReadJKS(t::Bytes(Data(phase1)["truststore.jks"]), kSentinel);
  ASSERT_TRUE(trust) << trust.error();
  ASSERT_EQ(trust->size(), 2u);
  EXPECT_EQ((*trust)[1].alias, "ca-previous");
  json::Value phase2 = Reconcile({{ann::ManagedCertForceRenewalAnnotation, "true"}});
  EXPECT_EQ(X509_verify(Leaf(phase2).get(), newKey.get()), 1);
  EXPECT_EQ(Data(phase2)["tls.key"], Data(first)["tls.key"]);
  json::Value quiet = Reconcile();
  EXPECT_EQ(RV(quiet), RV(phase2));

  // The sentinel: in the password file only.
  std::string everything = errors_ + events_;
  {
    std::lock_guard lock(sink_->mu);
    for (const auto& l : sink_->lines) everything += l + "\n";
  }
  for (const json::Value* s : {&first, &sans, &forced, &renewed, &phase1, &phase2}) {
    everything += json::Marshal((*s)["metadata"]);
    for (const auto& [k, v] : Data(*s))
      if (k != "jksPassword.txt") everything += v;
  }
  EXPECT_EQ(everything.find(kSentinel), std::string::npos);
}

}  // namespace
}  // namespace ostrel::pki

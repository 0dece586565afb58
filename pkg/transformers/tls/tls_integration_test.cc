// The TLS collaborator against the local API server (test/controlplane): a
// user's key-store Secret receives its password file once, a converted
// Secret applied after the first reconcile is not changed by the second, and
// one that another resource wants under the same name is never taken over.
#include <gtest/gtest.h>

#include "api/v1beta1/types.h"
#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/secrets/testing/on_server.h"
#include "pkg/transformers/tls/tls.h"

namespace ostrel::transformers::tls {
namespace {

namespace st = ::ostrel::transformers::secrets::testing;
namespace t = ::ostrel::pki_testing;

// logs_ is shared by all runs of a test, so the updates() count below covers every run made so
// far.
class TlsOnServer : public st::OnServer {
 protected:
  TlsOnServer() : st::OnServer("tls") {}
  st::RecordingLogger logs_;
};

TEST_F(TlsOnServer, PasswordFileWrittenOnceAndConversionStable) {
  v1beta1::Kafka kafka;
  kafka.metadata.name = "kafka";
  kafka.metadata.namespace_ = ns_;
  kafka.spec.replicas = 3;
  // The Kafka is created first and the server's answer, not the local object, is handed to New:
  // owner references need the uid that only the API server assigns.
  auto k = k8s::CreateResource(*client_, kafka);
  ASSERT_TRUE(k) << k.error().Text();

  auto caKey = t::RSAKey(0), leafKey = t::RSAKey(1);
  auto ca = t::MakeCert({.subject = "/CN=cp-ca", .isCA = true}, caKey, {}, {});
  auto leaf = t::MakeCert({.subject = "/CN=kafka", .dnsNames = {"kafka." + ns_ + ".svc"}, .serial = 2}, leafKey, ca,
                          caKey);
  // The key stores are mounted as they are and not opened on this path, so any bytes will do. The
  // "pem" Secret needs real material, because it is converted.
  Secret("ks", {{"keystore.jks", "JKS-BYTES"}, {"truststore.jks", "TRUST-BYTES"}});
  Secret("pem", {{"fullchain.pem", t::CertPEM(leaf)}, {"privkey.pem", t::PKCS8PEM(leafKey)},
                 {"cacerts.pem", t::CertPEM(ca)}});
  // Each run uses a new collaborator, so nothing is remembered in memory between runs and stable
  // results must come from what the server has stored.
  auto run = [&](const std::string& secret) {
    v1beta1::TLS section;
    section.secretRef = secret;
    return New(*client_, *client_, logs_.logger, *k)->ServerSide("cluster.local", section);
  };

  auto first = run("ks");
  ASSERT_TRUE(first) << first.error().Text();
  auto stored = Stored("ks");
  EXPECT_EQ(k8s::core::SecretData(stored)["jksPassword.txt"], "jksPassword=" + common::DefaultKeyStorePassword());
  // The loader tied the Secret to the Kafka as well.
  EXPECT_EQ(stored["metadata"]["ownerReferences"].size(), 1u);
  // Taken after the first run has added the password file and the owner reference. The API server
  // gives a new resourceVersion to every real change, so an equal version after the second run
  // proves nothing was changed.
  std::string version = stored["metadata"]["resourceVersion"];
  // Adds one for each log record that mentions the update, so a second write of the password file
  // would raise the count to 2.
  auto updates = [&] {
    int n = 0;
    for (const auto& r : logs_.Records()) n += r.text.find("jksPassword updated") != std::string::npos;
    return n;
  };
  EXPECT_EQ(updates(), 1);
  auto second = run("ks");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Version("ks"), version);
  EXPECT_EQ(updates(), 1);

  auto converted = run("pem");
  ASSERT_TRUE(converted) << converted.error().Text();
  // ServerSide only returns the converted Secret, so the test has to store it before the next run
  // can find and reuse it.
  auto created = client_->Create(kube::Secrets, ns_, converted->Secret->Get());  // as the applier would
  ASSERT_TRUE(created) << created.error().Text();
  Created("kafka-pkcs12");
  std::string convertedVersion = (*created)["metadata"]["resourceVersion"];
  auto again = run("pem");
  ASSERT_TRUE(again) << again.error().Text();
  json::Value doc = again->Secret->Get();
  // The version of the stored object makes this a conditional update of exactly that object. The
  // server keeps the version when an update changes nothing, so the check below fails if even one
  // byte of the stores was drawn again.
  doc["metadata"]["resourceVersion"] = convertedVersion;
  auto updated = client_->Update(kube::Secrets, ns_, doc);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ((*updated)["metadata"]["resourceVersion"], convertedVersion);
  EXPECT_EQ(k8s::core::SecretData(*updated), k8s::core::SecretData(converted->Secret->Get()));
}

// Resources of two kinds with one name, and client sides whose names join
// alike, want one converted Secret. The first to write it keeps it; the
// other's apply is an input error that names the owner and leaves the Secret
// as it was.
TEST_F(TlsOnServer, ConvertedSecretOfAnotherResourceIsNotTaken) {
  auto caKey = t::RSAKey(0);
  auto ca = t::MakeCert({.subject = "/CN=cp-ca", .isCA = true}, caKey, {}, {});
  // Each index gives its own key, subject and serial, such as "/CN=leaf1" with serial 11 for 1.
  // Two claimants of one name therefore have different content, and a takeover would show in the
  // hash.
  auto pem = [&](int i) -> std::map<std::string, std::string> {
    auto key = t::RSAKey(i);
    auto leaf =
        t::MakeCert({.subject = "/CN=leaf" + std::to_string(i), .serial = 10 + i}, key, ca, caKey);
    return {{"fullchain.pem", t::CertPEM(leaf)},
            {"privkey.pem", t::PKCS8PEM(key)},
            {"cacerts.pem", t::CertPEM(ca)}};
  };
  Secret("pem1", pem(1));
  Secret("pem2", pem(2));
  // The client-side name joins resource and Secret with dashes: "a-b" with "c" and "a" with "b-c"
  // both come to "a-b-c-pkcs12".
  Secret("c", pem(1));
  Secret("b-c", pem(2));

  // Returns the object as the server stored it, with its uid. After a failure it records the error
  // and hands back its input, since a lambda that returns a value cannot use ASSERT.
  auto stored = [&](auto typed) {
    typed.metadata.namespace_ = ns_;
    auto made = k8s::CreateResource(*client_, typed);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : typed;
  };
  auto kafka = [&](const std::string& name) {
    v1beta1::Kafka k;
    k.metadata.name = name;
    k.spec.replicas = 1;
    return stored(k);
  };
  v1beta1::Connect connect;
  connect.metadata.name = "prod";
  connect.spec.replicas = 1;
  connect = stored(connect);

  struct Want {
    json::Value owner;   // the resource, as the applier takes it
    json::Value secret;  // its converted Secret
  };
  // The converted name depends on the resource's name alone, not on its kind, so a Kafka and a
  // Connect called "prod" both want "prod-pkcs12".
  auto server = [&](const auto& owner, const std::string& secret) {
    v1beta1::TLS section;
    section.secretRef = secret;
    auto tls = New(*client_, *client_, logs_.logger, owner)->ServerSide("cluster.local", section);
    EXPECT_TRUE(tls && tls->Secret) << (tls ? "no Secret" : tls.error().Text());
    return Want{k8s::ToObject(owner), tls && tls->Secret ? tls->Secret->Get() : json::Value()};
  };
  // The global TLS may stay empty, because a section with its own secretRef does not fall back to
  // it.
  auto client = [&](const auto& owner, const std::string& secret) {
    v1beta1::ClientTLSConfig section;
    section.enabled = true;
    section.secretRef = secret;
    auto tls = New(*client_, *client_, logs_.logger, owner)->ClientSide(section, tf::TLSConfig{});
    EXPECT_TRUE(tls && tls->Secret) << (tls ? "no Secret" : tls.error().Text());
    return Want{k8s::ToObject(owner), tls && tls->Secret ? tls->Secret->Get() : json::Value()};
  };
  controller_pkg::testing::RecordingRecorder recorder;
  auto writer = controller_pkg::NewBaseController("tls-test", *client_, recorder, log::Logger());
  // Sends the Secret through the controller's own create-or-update path, where ownership is
  // decided. The returned error is empty on success, hence the ASSERT_FALSE on it below.
  auto apply = [&](const Want& w) {
    controller_pkg::ResourcesMap m{{controller_pkg::K8sSecretType, {w.secret}}};
    return controller_pkg::NewResource(*client_, *writer, {})
        ->CreateOrUpdateK8sResources(w.owner, m)
        .err;
  };
  // Lists only the references marked as controller, each followed by a space, so one owner reads
  // "Kafka/prod ". Comparing the whole string also catches a second controller next to the right
  // one.
  auto controller = [&](const json::Value& secret) {
    std::string out;
    for (const auto& r : secret["metadata"].value("ownerReferences", json::Value::array()))
      if (r.value("controller", false))
        out += r.value("kind", "") + "/" + r.value("name", "") + " ";
    return out;
  };

  struct Case {
    const char* name;
    Want first, second;
    std::string secret;
  };
  // All four conversions run here, before anything is applied. The second claimant thus cannot
  // find or reuse the first one's stored Secret, and the conflict is left to the apply step.
  const Case cases[] = {
      {"one name, two kinds", server(kafka("prod"), "pem1"), server(connect, "pem2"),
       "prod-pkcs12"},
      {"names that join alike", client(kafka("a-b"), "c"), client(kafka("a"), "b-c"),
       "a-b-c-pkcs12"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both claims must really meet on one name, otherwise the refusal below would not be tested at
    // all.
    ASSERT_EQ(controller_pkg::NameOf(tc.first.secret), tc.secret);
    ASSERT_EQ(controller_pkg::NameOf(tc.second.secret), tc.secret);
    auto first = apply(tc.first);
    ASSERT_FALSE(first) << first.Text();
    Created(tc.secret);
    // Snapshot of the Secret once the first claimant owns it; the checks after the refused apply
    // compare against it.
    const json::Value before = Stored(tc.secret);
    const std::string owner =
        controller_pkg::KindOf(tc.first.owner) + "/" + controller_pkg::NameOf(tc.first.owner);
    EXPECT_EQ(controller(before), owner + " ");

    auto second = apply(tc.second);
    EXPECT_EQ(errors::GetKind(second), errors::KindInputValidationError) << second.Text();
    EXPECT_EQ(second.Text(), "Object " + ns_ + "/" + tc.secret + " is already owned by another " +
                                 controller_pkg::KindOf(tc.first.owner) + " controller " +
                                 controller_pkg::NameOf(tc.first.owner));
    const json::Value after = Stored(tc.secret);
    EXPECT_EQ(controller(after), owner + " ");
    // An equal version shows that the refused apply wrote nothing, not even a change of references
    // or labels.
    EXPECT_EQ(after["metadata"]["resourceVersion"], before["metadata"]["resourceVersion"]);
    EXPECT_EQ(k8s::core::SecretData(after)["secretHash.json"],
              k8s::core::SecretData(before)["secretHash.json"]);
    // Its owner still writes it.
    auto again = apply(tc.first);
    EXPECT_FALSE(again) << again.Text();
  }
}

}  // namespace
}  // namespace ostrel::transformers::tls

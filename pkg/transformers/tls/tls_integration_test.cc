// The TLS collaborator against the local API server (test/controlplane): a
// user's key-store Secret receives its password file once, and a converted
// Secret applied after the first reconcile is not changed by the second.
#include <gtest/gtest.h>

#include "api/v1beta1/types.h"
#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/common/settings.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/secrets/testing/on_server.h"
#include "pkg/transformers/tls/tls.h"

namespace ostrel::transformers::tls {
namespace {

namespace st = ::ostrel::transformers::secrets::testing;
namespace t = ::ostrel::pki_testing;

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
  auto k = k8s::CreateResource(*client_, kafka);
  ASSERT_TRUE(k) << k.error().Text();

  auto caKey = t::RSAKey(0), leafKey = t::RSAKey(1);
  auto ca = t::MakeCert({.subject = "/CN=cp-ca", .isCA = true}, caKey, {}, {});
  auto leaf = t::MakeCert({.subject = "/CN=kafka", .dnsNames = {"kafka." + ns_ + ".svc"}, .serial = 2}, leafKey, ca,
                          caKey);
  Secret("ks", {{"keystore.jks", "JKS-BYTES"}, {"truststore.jks", "TRUST-BYTES"}});
  Secret("pem", {{"fullchain.pem", t::CertPEM(leaf)}, {"privkey.pem", t::PKCS8PEM(leafKey)},
                 {"cacerts.pem", t::CertPEM(ca)}});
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
  std::string version = stored["metadata"]["resourceVersion"];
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
  auto created = client_->Create(kube::Secrets, ns_, converted->Secret->Get());  // as the applier would
  ASSERT_TRUE(created) << created.error().Text();
  Created("kafka-pkcs12");
  std::string convertedVersion = (*created)["metadata"]["resourceVersion"];
  auto again = run("pem");
  ASSERT_TRUE(again) << again.error().Text();
  json::Value doc = again->Secret->Get();
  doc["metadata"]["resourceVersion"] = convertedVersion;
  auto updated = client_->Update(kube::Secrets, ns_, doc);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ((*updated)["metadata"]["resourceVersion"], convertedVersion);
  EXPECT_EQ(k8s::core::SecretData(*updated), k8s::core::SecretData(converted->Secret->Get()));
}

}  // namespace
}  // namespace ostrel::transformers::tls

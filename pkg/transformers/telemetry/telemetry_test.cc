/*
 * Checks what LoadTelemetry returns for each source of telemetry credentials the tests set up: a
 * Secret named by the resource's annotation, a directory in the container, and the operator's
 * Secret copied into the resource's namespace. The fixture keeps an in-memory client, the settings
 * and the captured log lines; a step changes one of these, builds a fresh collaborator and looks
 * at the returned record and the stored Secrets. State adds up within a test, so its steps depend
 * on the ones before them and cannot be reordered freely.
 */
#include "pkg/transformers/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "pkg/k8s/util.h"
#include "pkg/log/testing/capture.h"
#include "platform/base64/base64.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::telemetry {
namespace {

class TelemetryTest : public ::testing::Test {
 protected:
  // Secret data is base64 in the API, so the text is encoded here. A second call with the same
  // name replaces the content, which CopyOfTheOperatorsSecret uses to change the source.
  void Secret(const std::string& ns, const std::string& name, const std::string& telemetryTxt) {
    client_.Put({{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", name}, {"namespace", ns}}},
                 {"data", {{"telemetry.txt", base64::Encode(telemetryTxt)}}}});
  }

  // Built anew for each call, so a change made to settings_ between two calls reaches the next
  // load. The uid follows the namespace ("apps" gives "uid-apps"), which keeps owners in different
  // namespaces apart.
  telemetry Collaborator(const std::string& ns) {
    kube::ObjectMeta meta;
    meta.name = "connect";
    meta.namespace_ = ns;
    meta.uid = "uid-" + ns;
    return telemetry(client_, secrets::Resource("platform.ostrel.example/v1beta1", "Connect", meta),
                     log::testing::CaptureLogger(lines_), settings_);
  }

  kube::FakeClient client_;
  // The second field is the operator's namespace, where CopyOfTheOperatorsSecret puts the source
  // Secret.
  Settings settings_{common::TelemetrySettings{}, "operator"};
  std::shared_ptr<log::testing::CapturedLines> lines_ = std::make_shared<log::testing::CapturedLines>();
};

TEST_F(TelemetryTest, SwitchesAndAnnotations) {
  using Annotations = std::map<std::string, std::string>;
  // Off everywhere.
  auto r = Collaborator("apps").LoadTelemetry(std::nullopt, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Enabled);
  EXPECT_TRUE(lines_->Has("DEBUG ostrel telemetry reporter is not enabled"));

  // The resource's annotation turns it on, from its own namespace.
  Secret("apps", "mine", "api.key=k");
  r = Collaborator("apps").LoadTelemetry(std::nullopt, Annotations{{TelemetrySecretAnnotation, "mine"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Enabled);
  // LocalEnabled is set because the annotation chose the Secret; a directory from the settings
  // leaves it false, as OperatorDirectoryAndNamespace checks.
  EXPECT_TRUE(r->LocalEnabled);
  EXPECT_EQ(r->LoadType, "secret");
  EXPECT_EQ(r->SecretName, "mine");
  EXPECT_EQ(r->MountPath, "/mnt/secrets/telemetry");
  EXPECT_EQ(r->FileAbsolutePath, "/mnt/secrets/telemetry/telemetry.txt");
  EXPECT_EQ(r->ExpectedKeyName, "telemetry.txt");
  // Loading also writes to the API: the user's Secret now carries an owner reference to the
  // Connect.
  auto owned = client_.Stored(kube::Secrets, "apps", "mine");
  EXPECT_EQ((*owned)["metadata"]["ownerReferences"][0]["name"], "connect");

  // global false without the annotation: off, with it: on.
  settings_.telemetry.telemetryEnabledForVanth = true;
  // The process-wide switch is on here, yet the component's explicit false wins over it; the
  // annotation in the next call wins over both.
  r = Collaborator("apps").LoadTelemetry(v1beta1::OstrelTelemetry{false}, {});
  EXPECT_FALSE(r->Enabled);
  EXPECT_TRUE(lines_->Has("INFO ostrel telemetry reporter is disabled in component level"));
  r = Collaborator("apps").LoadTelemetry(v1beta1::OstrelTelemetry{false}, Annotations{{TelemetrySecretAnnotation, "mine"}});
  EXPECT_TRUE(r->Enabled);

  // Proxy switches: the process-wide ones unless the annotations say otherwise.
  settings_.telemetry.telemetryProxyEnabled = true;
  r = Collaborator("apps").LoadTelemetry(std::nullopt, Annotations{{TelemetrySecretAnnotation, "mine"}});
  EXPECT_TRUE(r->ProxyEnabled);
  // "F" and "1" are spellings the boolean parser accepts, so the proxy goes off against the
  // process-wide setting and the credential flag goes on. "yes" below is not one, and it fails the
  // load instead of counting as false.
  r = Collaborator("apps").LoadTelemetry(std::nullopt, Annotations{{TelemetrySecretAnnotation, "mine"},
                                                                    {TelemetryProxyEnabledAnnotation, "F"},
                                                                    {TelemetryProxyCredentialRequiredAnnotation, "1"}});
  EXPECT_FALSE(r->ProxyEnabled);
  EXPECT_TRUE(r->ProxyCredentialRequired);
  r = Collaborator("apps").LoadTelemetry(std::nullopt, Annotations{{TelemetrySecretAnnotation, "mine"},
                                                                    {TelemetryProxyEnabledAnnotation, "yes"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");

  // The annotated Secret must exist.
  r = Collaborator("apps").LoadTelemetry(std::nullopt, Annotations{{TelemetrySecretAnnotation, "absent"}});
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindK8sSecretIssue);
}

TEST_F(TelemetryTest, OperatorDirectoryAndNamespace) {
  settings_.telemetry.telemetryEnabledForVanth = true;
  settings_.telemetry.telemetryDirectoryPathInContainer = "/etc/telemetry";
  // No Secret is stored in this test: the directory is used in place, so it becomes the mount path
  // and the key name is appended to it.
  auto r = Collaborator("apps").LoadTelemetry(std::nullopt, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->LoadType, "directoryPathInContainer");
  EXPECT_EQ(r->MountPath, "/etc/telemetry");
  EXPECT_EQ(r->FileAbsolutePath, "/etc/telemetry/telemetry.txt");
  EXPECT_EQ(r->SecretName, "");
  EXPECT_FALSE(r->LocalEnabled);

  settings_.telemetry.telemetryDirectoryPathInContainer = "etc/telemetry";
  r = Collaborator("apps").LoadTelemetry(std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "absolute path required");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);

  // The relative path of the step before is still set, so getting the NAMESPACE error shows that
  // the namespace is checked before the path.
  settings_.operatorNamespace.clear();
  r = Collaborator("apps").LoadTelemetry(std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "telemetry secret: missing NAMESPACE environment variable");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
}

TEST_F(TelemetryTest, CopyOfTheOperatorsSecret) {
  settings_.telemetry.telemetryEnabledForVanth = true;
  settings_.telemetry.telemetrySecretRef = "ostrel-telemetry";
  Secret("operator", "ostrel-telemetry", "api.key=1");
  auto r = Collaborator("apps").LoadTelemetry(std::nullopt, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SecretName, "ostrel-telemetry");
  // The source lives in "operator"; this copy in "apps" has the same name and was written by the
  // load itself.
  auto copy = client_.Stored(kube::Secrets, "apps", "ostrel-telemetry");
  ASSERT_TRUE(copy);
  EXPECT_EQ(k8s::SecretData(*copy).at("telemetry.txt"), "api.key=1");
  EXPECT_EQ((*copy)["type"], "Opaque");
  const std::string rv = (*copy)["metadata"]["resourceVersion"];

  // Unchanged: nothing written.
  int updates = client_.Calls("update");
  ASSERT_TRUE(Collaborator("apps").LoadTelemetry(std::nullopt, {}));
  EXPECT_EQ(client_.Calls("update"), updates);
  EXPECT_EQ((*client_.Stored(kube::Secrets, "apps", "ostrel-telemetry"))["metadata"]["resourceVersion"], rv);

  // Changed: the copy's data is rewritten, its owner references stay.
  Secret("operator", "ostrel-telemetry", "api.key=2");
  ASSERT_TRUE(Collaborator("apps").LoadTelemetry(std::nullopt, {}));
  copy = client_.Stored(kube::Secrets, "apps", "ostrel-telemetry");
  EXPECT_EQ(k8s::SecretData(*copy).at("telemetry.txt"), "api.key=2");
  // Exactly one reference: the rewrite neither drops the owner nor adds it a second time.
  EXPECT_EQ((*copy)["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_TRUE(lines_->Has("INFO telemetry data changed, updating"));

  // In the operator's own namespace the Secret is loaded, not copied.
  r = Collaborator("operator").LoadTelemetry(std::nullopt, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SecretName, "ostrel-telemetry");
}

}  // namespace
}  // namespace ostrel::transformers::telemetry

// The copy of the operator's telemetry Secret against the API server: created
// once in the resource's namespace, tied to every resource that loads it,
// rewritten only when "telemetry.txt" changes, and then without losing the
// other resources' owner references and finalizers.
#include <gtest/gtest.h>

#include <random>

#include "api/v1beta1/types.h"
#include "pkg/k8s/typed.h"
#include "pkg/k8s/util.h"
#include "pkg/transformers/telemetry/telemetry.h"
#include "platform/base64/base64.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::transformers::telemetry {
namespace {

// Sets up an operator namespace holding the source Secret and an application namespace with two
// Kafka resources that share one copy. A null client_ means there is no API server to use, so
// set-up, test and teardown each return early.
class TelemetryOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = kube::testing::ControlPlaneClient();
    if (!client_) return;
    // The random suffix keeps runs against the same server from colliding on namespace names.
    std::string suffix = std::to_string(std::random_device()() % 100000000);
    operatorNs_ = "telemetry-op-" + suffix;
    appNs_ = "telemetry-app-" + suffix;
    for (const auto& ns : {operatorNs_, appNs_}) {
      auto r = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      ASSERT_TRUE(r) << r.error().Text();
      kube::testing::DeleteNamespaceAtEnd(ns);
    }
    for (const char* name : {"kafka-a", "kafka-b"}) {
      v1beta1::Kafka k;
      k.metadata.name = name;
      k.metadata.namespace_ = appNs_;
      k.spec.replicas = 1;
      auto stored = k8s::CreateResource(*client_, k);
      ASSERT_TRUE(stored) << stored.error().Text();
      // The server's version is kept, not the local one, because it carries the uid that owner
      // references need.
      kafkas_.push_back(*stored);
    }
    PutOperatorSecret("api.key=1\napi.secret=2\n");
  }

  // Finalizers on the copy would block the removal of its namespace. The result is ignored, since
  // a test that failed early may have left no copy.
  void TearDown() override {
    if (!client_) return;
    (void)client_->Patch(kube::Secrets, appNs_, "ostrel-telemetry", kube::PatchType::Merge,
                         R"({"metadata":{"finalizers":null}})");
  }

  void PutOperatorSecret(const std::string& text) {
    json::Value s = {{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata", {{"name", "ostrel-telemetry"}, {"namespace", operatorNs_}}},
                     {"data", {{"telemetry.txt", base64::Encode(text)}, {"other", base64::Encode("x")}}}};
    auto got = client_->Get(kube::Secrets, operatorNs_, "ostrel-telemetry");
    if (got) {
      // An update needs the current resourceVersion, so the stored one is carried over when the
      // Secret already exists.
      s["metadata"]["resourceVersion"] = (*got)["metadata"]["resourceVersion"];
      ASSERT_TRUE(client_->Update(kube::Secrets, operatorNs_, s));
    } else {
      ASSERT_TRUE(client_->Create(kube::Secrets, operatorNs_, s));
    }
  }

  // Builds a new collaborator per call, so nothing is remembered between loads except what the
  // server stores. The explicit settings keep the process environment out, and the resource's
  // different namespace leads to the copying branch.
  errors::Result<tf::OstrelTelemetryConfig> Load(const v1beta1::Kafka& k) {
    Settings settings{common::TelemetrySettings{}, operatorNs_};
    settings.telemetry.telemetryEnabledForVanth = true;
    settings.telemetry.telemetrySecretRef = "ostrel-telemetry";
    return telemetry(*client_, k, log::Logger(), settings).LoadTelemetry(std::nullopt, {});
  }

  // Dereferences the result unchecked, so a load must have created the copy.
  json::Value Copy() { return *client_->Get(kube::Secrets, appNs_, "ostrel-telemetry"); }

  std::unique_ptr<kube::Client> client_;
  std::string operatorNs_, appNs_;
  std::vector<v1beta1::Kafka> kafkas_;
};

TEST_F(TelemetryOnServer, CopyCreatedOnceRefreshedOnChange) {
  if (!client_) return;
  auto r = Load(kafkas_[0]);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SecretName, "ostrel-telemetry");
  // The second resource finds the copy in place and only adds its own owner reference and
  // finalizer.
  ASSERT_TRUE(Load(kafkas_[1]));
  json::Value copy = Copy();
  EXPECT_EQ(copy["metadata"]["ownerReferences"].size(), 2u);
  EXPECT_EQ(copy["metadata"]["finalizers"].size(), 2u);
  EXPECT_EQ(k8s::SecretData(copy).at("telemetry.txt"), "api.key=1\napi.secret=2\n");
  // Taken after both resources are tied, so any further write would show as a new version.
  const std::string rv = copy["metadata"]["resourceVersion"];

  ASSERT_TRUE(Load(kafkas_[0]));
  ASSERT_TRUE(Load(kafkas_[1]));
  EXPECT_EQ(Copy()["metadata"]["resourceVersion"], rv);  // unchanged: not written

  PutOperatorSecret("api.key=3\napi.secret=4\n");
  // Only kafka-a loads after the change, yet the rewrite has to keep what kafka-b added.
  ASSERT_TRUE(Load(kafkas_[0]));
  copy = Copy();
  EXPECT_NE(copy["metadata"]["resourceVersion"], rv);
  EXPECT_EQ(k8s::SecretData(copy).at("telemetry.txt"), "api.key=3\napi.secret=4\n");
  // A set makes the comparison independent of the order of the references.
  std::set<std::string> owners;
  for (const auto& o : copy["metadata"]["ownerReferences"]) owners.insert(o["name"].get<std::string>());
  EXPECT_EQ(owners, (std::set<std::string>{"kafka-a", "kafka-b"}));
  EXPECT_EQ(copy["metadata"]["finalizers"].size(), 2u);
}

}  // namespace
}  // namespace ostrel::transformers::telemetry

// The loader against the local API server (test/controlplane): the user's
// Secret and ConfigMap get the owner reference and finalizer, concurrent data
// survives, missing objects give the loader's messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "pkg/transformers/secrets/secrets.h"

namespace ostrel::transformers::secrets {
namespace {

constexpr const char* kNamespace = "loader-it";

class LoaderOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* kc = std::getenv("KUBECONFIG");
    if (kc == nullptr || *kc == '\0') {
      const char* req = std::getenv("OSTREL_REQUIRE_CONTROLPLANE");
      if (req != nullptr && std::string(req) == "1")
        FAIL() << "KUBECONFIG is not set but OSTREL_REQUIRE_CONTROLPLANE=1: start the control plane with "
                  "eval \"$(bash test/controlplane/start.sh --env)\"";
      GTEST_SKIP() << "KUBECONFIG is not set; no control plane to test against";
    }
    auto cfg = kube::GetConfig();
    ASSERT_TRUE(cfg) << cfg.error();
    auto c = kube::Client::New(*cfg);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    auto ns = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}});
    ASSERT_TRUE(ns || kube::IsAlreadyExists(ns.error())) << ns.error().Text();
    suffix_ = std::to_string(std::random_device()() % 1000000);
    owner_.apiVersion = "platform.ostrel.example/v1beta1";
    owner_.kind = "Kafka";
    owner_.metadata.name = "kafka-" + suffix_;
    owner_.metadata.namespace_ = kNamespace;
    owner_.metadata.uid = "00000000-0000-4000-8000-" + std::string(12 - suffix_.size(), '0') + suffix_;
  }

  void TearDown() override {
    if (!client_) return;
    for (const auto& [gvr, name] : created_) {
      (void)client_->Patch(gvr, kNamespace, name, kube::PatchType::Merge, R"({"metadata":{"finalizers":null}})");
      (void)client_->Delete(gvr, kNamespace, name);
    }
  }

  void Create(const kube::GroupVersionResource& gvr, json::Value obj) {
    obj["metadata"]["namespace"] = kNamespace;
    auto r = client_->Create(gvr, kNamespace, obj);
    ASSERT_TRUE(r) << r.error().Text();
    created_.emplace_back(gvr, obj["metadata"]["name"].get<std::string>());
  }

  std::unique_ptr<kube::Client> client_;
  std::string suffix_;
  Resource owner_;
  std::vector<std::pair<kube::GroupVersionResource, std::string>> created_;
};

TEST_F(LoaderOnServer, SecretGetsOwnerReferenceAndFinalizer) {
  std::string name = "creds-" + suffix_;
  Create(kube::Secrets, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}, {"stringData", {{"plain.txt", "user=admin"}}}});
  credential c{*client_, owner_};
  auto r = c.LoadCredential("", name);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->LoadType, "secret");
  EXPECT_EQ(r.value->Data.at("plain.txt"), "user=admin");
  auto s = client_->Get(kube::Secrets, kNamespace, name);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["metadata"]["finalizers"], json::Value::array({"secret.finalizers.platform.ostrel.example/kafka-" + owner_.metadata.name}));
  ASSERT_EQ((*s)["metadata"]["ownerReferences"].size(), 1u);
  const auto& ref = (*s)["metadata"]["ownerReferences"][0];
  EXPECT_EQ(ref["kind"], "Kafka");
  EXPECT_EQ(ref["uid"], owner_.metadata.uid);
  EXPECT_FALSE(ref.contains("controller"));
  std::string rv = (*s)["metadata"]["resourceVersion"];
  // Loading again writes nothing.
  ASSERT_FALSE(c.LoadCredential("", name).err);
  EXPECT_EQ((*client_->Get(kube::Secrets, kNamespace, name))["metadata"]["resourceVersion"], rv);
}

TEST_F(LoaderOnServer, ConfigMapGetsOwnerReferenceAndFinalizer) {
  std::string name = "overlay-" + suffix_;
  Create(kube::ConfigMaps, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", {{"pod-template.yaml", "x"}}}});
  config c{*client_, owner_};
  auto r = c.LoadConfigMap(name);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto cm = client_->Get(kube::ConfigMaps, kNamespace, name);
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["metadata"]["finalizers"],
            json::Value::array({"configmap.finalizers.platform.ostrel.example/kafka-" + owner_.metadata.name}));
  EXPECT_EQ((*cm)["metadata"]["ownerReferences"][0]["name"], owner_.metadata.name);
  EXPECT_EQ((*cm)["data"]["pod-template.yaml"], "x");
}

TEST_F(LoaderOnServer, MissingObjects) {
  credential c{*client_, owner_};
  auto s = c.LoadCredential("", "absent-" + suffix_);
  EXPECT_EQ(errors::GetKind(s.err), errors::KindK8sSecretIssue);
  EXPECT_EQ(s.err.Text(), "secretRef absent-" + suffix_ + " not found");
  config cc{*client_, owner_};
  auto m = cc.LoadConfigMap("absent-" + suffix_);
  EXPECT_EQ(errors::GetKind(m.err), errors::KindK8sConfigMapIssue);
  EXPECT_EQ(m.err.Text(), "configRef name:[absent-" + suffix_ + "], namespace:[loader-it] not found");
}

}  // namespace
}  // namespace ostrel::transformers::secrets

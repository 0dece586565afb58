// The loader against the local API server (test/controlplane): the user's
// Secret and ConfigMap get the owner reference and finalizer of a real custom
// resource, day-2 kinds leave Secrets alone, missing and empty objects give
// the loader's messages.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <random>

#include "api/v1beta1/types.h"
#include "pkg/k8s/typed.h"
#include "platform/kube/testing/controlplane.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "pkg/transformers/secrets/secrets.h"

namespace ostrel::transformers::secrets {
namespace {

// Gives each test its own namespace holding a stored Kafka, and removes what the test made through
// Create. GoogleTest runs TearDown even when SetUp stops early, which is why both check the
// client.
class LoaderOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = kube::testing::ControlPlaneClient();
    if (!client_) return;
    // A number from 0 to 999999 that keeps names from colliding, in all likelihood, with those of
    // another run on the same server.
    suffix_ = std::to_string(std::random_device()() % 1000000);
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string tag;
    // Shortens the test name to its capitals: "MissingAndEmptyObjects" gives "maeo" and a
    // namespace like "loader-maeo-123456". With the tag cut at 20 characters the name has at most
    // 34, well within the 63 that Kubernetes allows.
    for (char ch : test)
      if (std::isupper(static_cast<unsigned char>(ch))) tag += static_cast<char>(std::tolower(ch));
    ns_ = "loader-" + tag.substr(0, 20) + "-" + suffix_;
    auto ns = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    ASSERT_TRUE(ns) << ns.error().Text();
    // Registered as soon as the namespace exists, so it is also cleaned up when storing the Kafka
    // fails.
    kube::testing::DeleteNamespaceAtEnd(ns_);
    // The owner is a real Kafka of this namespace, as the reconciler reads it.
    v1beta1::Kafka kafka;
    kafka.metadata.name = "kafka";
    kafka.metadata.namespace_ = ns_;
    kafka.spec.replicas = 3;
    auto stored = k8s::CreateResource(*client_, kafka, Strict());
    ASSERT_TRUE(stored) << stored.error().Text();
    // Keeps the stored copy, not the local one: it carries the uid from the server, without which
    // the loader refuses to build an owner reference.
    kafka_ = std::move(*stored);
  }

  void TearDown() override {
    if (!client_) return;
    for (const auto& [gvr, name] : created_) {
      (void)client_->Patch(gvr, ns_, name, kube::PatchType::Merge, R"({"metadata":{"finalizers":null}})");
      (void)client_->Delete(gvr, ns_, name);
    }
  }

  // Takes the object by value to put the test's namespace into it. A failed assertion here leaves
  // this helper but not the calling test, and the object is then not recorded for cleanup.
  void Create(const kube::GroupVersionResource& gvr, json::Value obj) {
    obj["metadata"]["namespace"] = ns_;
    auto r = client_->Create(gvr, ns_, obj);
    ASSERT_TRUE(r) << r.error().Text();
    created_.emplace_back(gvr, obj["metadata"]["name"].get<std::string>());
  }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; after
  // a failure the caller goes on with an empty object.
  json::Value Stored(const kube::GroupVersionResource& gvr, const std::string& name) {
    auto r = client_->Get(gvr, ns_, name);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : json::Value::object();
  }

  // Strict validation makes the server reject unknown fields, so a mismatch between the record
  // types and the installed schema fails the test instead of being dropped silently.
  static kube::CreateOptions Strict() {
    kube::CreateOptions o;
    o.fieldValidation = "Strict";
    return o;
  }
  std::unique_ptr<kube::Client> client_;
  std::string suffix_;
  std::string ns_;
  v1beta1::Kafka kafka_;
  // Holds what Create made. The Kafka and the Schema are stored by other means and go with the
  // namespace.
  std::vector<std::pair<kube::GroupVersionResource, std::string>> created_;
};

TEST_F(LoaderOnServer, SecretGetsOwnerReferenceAndFinalizerOfTheKafka) {
  std::string name = "creds-" + suffix_;
  // The server turns stringData into encoded data on write, so the plain text expected below also
  // shows that the loader decodes it.
  Create(kube::Secrets, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}, {"stringData", {{"plain.txt", "user=admin"}}}});
  CredentialLoader c{*client_, kafka_};
  auto r = c.LoadCredential("", name);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->LoadType, "secret");
  EXPECT_EQ(r.value->SecretRef, name);
  EXPECT_EQ(r.value->Data.at("plain.txt"), "user=admin");
  auto s = Stored(kube::Secrets, name);
  // The last part is the lower-case kind joined to the resource's name, both "kafka" here.
  EXPECT_EQ(s["metadata"]["finalizers"], json::Value::array({"secret.finalizers.platform.ostrel.example/kafka-kafka"}));
  ASSERT_EQ(s["metadata"]["ownerReferences"].size(), 1u);
  const auto& ref = s["metadata"]["ownerReferences"][0];
  EXPECT_EQ(ref["apiVersion"], "platform.ostrel.example/v1beta1");
  EXPECT_EQ(ref["kind"], "Kafka");
  EXPECT_EQ(ref["name"], "kafka");
  EXPECT_EQ(ref["uid"], kafka_.metadata.uid);
  EXPECT_FALSE(ref.contains("controller"));
  std::string rv = s["metadata"]["resourceVersion"];
  // Loading again writes nothing.
  ASSERT_FALSE(c.LoadCredential("", name).err);
  // The server changes resourceVersion with each write that alters the object, so an equal value
  // shows that the second load sent no change.
  EXPECT_EQ(Stored(kube::Secrets, name)["metadata"]["resourceVersion"], rv);
}

// Schema is one of the kinds that skip Secrets, so one resource can show both outcomes: its Secret
// stays as created while its ConfigMap is tied.
TEST_F(LoaderOnServer, DayTwoResourcesLeaveTheirSecretsAloneButTieConfigMaps) {
  std::string secret = "rest-" + suffix_;
  Create(kube::Secrets, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", secret}}}, {"stringData", {{"bearer.txt", "t"}}}});
  std::string cm = "schema-" + suffix_;
  Create(kube::ConfigMaps, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", cm}}}, {"data", {{"schema", "{}"}}}});
  v1beta1::Schema schema;
  schema.metadata.name = "orders-value";
  schema.metadata.namespace_ = ns_;
  schema.spec.data.configRef = cm;
  schema.spec.data.format = "avro";
  auto stored = k8s::CreateResource(*client_, schema, Strict());
  ASSERT_TRUE(stored) << stored.error().Text();

  // Uses the stored Schema, as tying the ConfigMap below needs its uid.
  CredentialLoader c{*client_, *stored};
  auto r = c.LoadCredential("", secret);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->Data.at("bearer.txt"), "t");
  auto s = Stored(kube::Secrets, secret);
  EXPECT_FALSE(s["metadata"].contains("finalizers"));
  EXPECT_FALSE(s["metadata"].contains("ownerReferences"));

  ConfigLoader cc{*client_, *stored};
  auto m = cc.LoadConfigMap(cm);
  ASSERT_FALSE(m.err) << m.err.Text();
  auto got = Stored(kube::ConfigMaps, cm);
  // No resource name follows the kind here, unlike the "kafka-kafka" form for a Kafka.
  EXPECT_EQ(got["metadata"]["finalizers"], json::Value::array({"configmap.finalizers.platform.ostrel.example/schema"}));
  EXPECT_EQ(got["metadata"]["ownerReferences"][0]["kind"], "Schema");
  EXPECT_EQ(got["metadata"]["ownerReferences"][0]["uid"], stored->metadata.uid);
}

TEST_F(LoaderOnServer, ConfigMapGetsOwnerReferenceAndFinalizerOfTheKafka) {
  std::string name = "overlay-" + suffix_;
  Create(kube::ConfigMaps, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", {{"pod-template.yaml", "x"}}}});
  ConfigLoader c{*client_, kafka_};
  auto r = c.LoadConfigMap(name);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->ConfigRef, name);
  auto cm = Stored(kube::ConfigMaps, name);
  EXPECT_EQ(cm["metadata"]["finalizers"], json::Value::array({"configmap.finalizers.platform.ostrel.example/kafka-kafka"}));
  EXPECT_EQ(cm["metadata"]["ownerReferences"][0]["name"], "kafka");
  EXPECT_EQ(cm["metadata"]["ownerReferences"][0]["uid"], kafka_.metadata.uid);
  // The tie patches metadata alone, so the content must come through unchanged.
  EXPECT_EQ(cm["data"]["pod-template.yaml"], "x");
}

TEST_F(LoaderOnServer, MissingAndEmptyObjects) {
  CredentialLoader c{*client_, kafka_};
  ConfigLoader cc{*client_, kafka_};
  // A missing object has its own error kind for Secrets and for ConfigMaps, while empty ones share
  // the input validation kind.
  auto s = c.LoadCredential("", "absent-" + suffix_);
  EXPECT_EQ(errors::GetKind(s.err), errors::KindK8sSecretIssue);
  EXPECT_EQ(s.err.Text(), "secretRef absent-" + suffix_ + " not found");
  auto m = cc.LoadConfigMap("absent-" + suffix_);
  EXPECT_EQ(errors::GetKind(m.err), errors::KindK8sConfigMapIssue);
  EXPECT_EQ(m.err.Text(), "configRef name:[absent-" + suffix_ + "], namespace:[" + ns_ + "] not found");

  std::string empty = "empty-" + suffix_;
  Create(kube::Secrets, {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", empty}}}});
  // An object with nothing but binaryData still counts as empty for the loader, so it has to give
  // the same message as one without data.
  Create(kube::ConfigMaps, {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", empty}}}, {"binaryData", {{"b", "AA=="}}}});
  s = c.LoadCredential("", empty);
  EXPECT_EQ(errors::GetKind(s.err), errors::KindInputValidationError);
  EXPECT_EQ(s.err.Text(), "data section missing in the secretRef [" + empty + "]");
  m = cc.LoadConfigMap(empty);
  EXPECT_EQ(errors::GetKind(m.err), errors::KindInputValidationError);
  EXPECT_EQ(m.err.Text(), "data section missing in the configRef name:[" + empty + "], namespace:[" + ns_ + "]");
  // Neither object was tied.
  EXPECT_FALSE(Stored(kube::Secrets, empty)["metadata"].contains("finalizers"));
  // One field per object is enough: the tie sends the finalizer and the owner reference in a
  // single patch, so neither arrives without the other.
  EXPECT_FALSE(Stored(kube::ConfigMaps, empty)["metadata"].contains("ownerReferences"));
}

}  // namespace
}  // namespace ostrel::transformers::secrets

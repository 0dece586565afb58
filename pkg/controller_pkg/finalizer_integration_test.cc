// The finalizer step against the local API server: the key added to a live
// resource, the hooks run on deletion, the Secrets and the pod-overlay
// ConfigMap detached, and the day-2 exception for terminating namespaces.
#include <gtest/gtest.h>

#include "pkg/common/names.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::controller_pkg {
namespace {

const kube::GroupVersionResource kKafkas{"platform.ostrel.example", "v1beta1", "kafkas"};
const kube::GroupVersionResource kTopics{"platform.ostrel.example", "v1beta1", "kafkatopics"};

bool HasFinalizer(const json::Value& obj) {
  const json::Value* f = At(obj, {"metadata", "finalizers"});
  return f != nullptr && f->is_array() && !f->empty();
}

class FinalizerOnServer : public ::testing::Test {
 protected:
  // The reconcilers' keys are fixed names without a path.
  kube::testing::AcceptWarnings finalizerNames_{kube::testing::kFinalizerNameAdvice};

  void SetUp() override {
    client_ = testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = testing::CreateNamespace(*client_, "finalizer");
  }

  json::Value CreateCR(const std::string& kind, const std::string& name, json::Value annotations = json::Value::object()) {
    json::Value cr = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                      {"kind", kind},
                      {"metadata", {{"name", name}, {"namespace", ns_}, {"annotations", annotations}}},
                      {"spec", json::Value::object()}};
    auto r = client_->Create(cr);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : cr;
  }

  json::Value Read(const kube::GroupVersionResource& gvr, const std::string& name) {
    auto r = client_->Get(gvr, ns_, name);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : json::Value();
  }

  // Marks the resource deleted (it stays: the finalizer holds it) and reads it back.
  json::Value Delete(const kube::GroupVersionResource& gvr, const std::string& name) {
    auto d = client_->Delete(gvr, ns_, name);
    EXPECT_TRUE(d) << d.error().Text();
    return Read(gvr, name);
  }

  json::Value Owned(const std::string& kind, const std::string& name, const json::Value& cr,
                    const std::string& finalizer, const json::Value& otherOwner) {
    json::Value refs = json::Value::array();
    refs.push_back({{"apiVersion", "platform.ostrel.example/v1beta1"}, {"kind", "Kafka"},
                    {"name", NameOf(cr)}, {"uid", cr["metadata"]["uid"]}});
    if (!otherOwner.is_null()) refs.push_back(otherOwner);
    json::Value obj = {{"apiVersion", "v1"},
                       {"kind", kind},
                       {"metadata", {{"name", name}, {"namespace", ns_}, {"ownerReferences", refs}}}};
    if (!finalizer.empty()) obj["metadata"]["finalizers"] = json::Value::array({finalizer});
    auto r = client_->Create(obj);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : obj;
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
};

TEST_F(FinalizerOnServer, LiveResourceGetsTheKeyOnce) {
  if (!client_) return;
  json::Value cr = CreateCR("Kafka", "kafka");
  cr["metadata"]["finalizers"] = json::Value::array({"other.example/keep"});
  auto u = client_->Update(cr);
  ASSERT_TRUE(u);
  cr = *u;
  Finalizer f{*client_, *client_, cr, log::Logger()};
  auto r = f.AddOrRemoveFinalizers(KafkaFinalizer);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  json::Value stored = Read(kKafkas, "kafka");
  EXPECT_EQ(stored["metadata"]["finalizers"], json::Value::array({"other.example/keep", KafkaFinalizer}));
  const std::string rv = stored["metadata"]["resourceVersion"];
  r = f.AddOrRemoveFinalizers(KafkaFinalizer);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Read(kKafkas, "kafka")["metadata"]["resourceVersion"], rv);
  (void)client_->Patch(kKafkas, ns_, "kafka", kube::PatchType::Merge, R"({"metadata":{"finalizers":null}})");
}

TEST_F(FinalizerOnServer, DeletionRunsHooksAndDetachesSecretsAndConfigMap) {
  if (!client_) return;
  json::Value cr = CreateCR("Kafka", "kafka", {{annotations::PodOverlayAnnotation, "overlay"}});
  Finalizer add{*client_, *client_, cr, log::Logger()};
  ASSERT_TRUE(add.AddOrRemoveFinalizers(KafkaFinalizer));

  const std::string key = common::SecretFinalizer("Kafka", "kafka");
  // A real owner: the garbage collector drops references to owners that do not exist.
  json::Value otherCR = CreateCR("Kafka", "other");
  json::Value other = {{"apiVersion", "platform.ostrel.example/v1beta1"}, {"kind", "Kafka"},
                       {"name", "other"}, {"uid", otherCR["metadata"]["uid"]}};
  Owned("Secret", "a", cr, key, other);
  Owned("Secret", "b", cr, key, nullptr);
  Owned("Secret", "c", cr, "", nullptr);  // owned, but without the key: untouched
  Owned("ConfigMap", "overlay", cr, common::ConfigMapFinalizer("Kafka", "kafka"), nullptr);

  cr = Delete(kKafkas, "kafka");
  ASSERT_TRUE(cr["metadata"].contains("deletionTimestamp"));
  std::vector<std::string> ran;
  auto hook = [&](const char* name) {
    return [&ran, name](const kube::Writer&, const kube::Reader&, const json::Value& obj,
                        const log::Logger&) -> errors::Status {
      EXPECT_EQ(NameOf(obj), "kafka");
      ran.push_back(name);
      return {};
    };
  };
  Finalizer f{*client_, *client_, cr, log::Logger()};
  auto r = f.AddOrRemoveFinalizers(KafkaFinalizer, {hook("first"), RemoveFinalizerFromRefConfigMap, hook("second")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  for (const char* name : {"a", "b"}) {
    json::Value s = Read(kube::Secrets, name);
    EXPECT_FALSE(s["metadata"].contains("finalizers")) << name;
  }
  // The other resource's reference of the same kind stays.
  json::Value a = Read(kube::Secrets, "a");
  ASSERT_EQ(a["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(a["metadata"]["ownerReferences"][0]["name"], "other");
  EXPECT_FALSE(Read(kube::Secrets, "b")["metadata"].contains("ownerReferences"));
  // "c" keeps its reference, unless the garbage collector has already
  // collected it: its one owner is gone.
  if (auto c = client_->Get(kube::Secrets, ns_, "c")) { EXPECT_EQ((*c)["metadata"]["ownerReferences"].size(), 1u); }
  json::Value overlay = Read(kube::ConfigMaps, "overlay");
  EXPECT_FALSE(overlay["metadata"].contains("finalizers"));
  EXPECT_FALSE(overlay["metadata"].contains("ownerReferences"));
  // The key was the last finalizer: the resource is gone.
  EXPECT_FALSE(client_->Get(kKafkas, ns_, "kafka"));
}

TEST_F(FinalizerOnServer, FailingHookKeepsTheKeyUnlessADay2NamespaceTerminates) {
  if (!client_) return;
  auto failing = [](const kube::Writer&, const kube::Reader&, const json::Value&, const log::Logger&) -> errors::Status {
    return errors::Fail("remote delete failed");
  };
  int later = 0;
  auto counting = [&later](const kube::Writer&, const kube::Reader&, const json::Value&,
                           const log::Logger&) -> errors::Status {
    ++later;
    return {};
  };
  json::Value kafka = CreateCR("Kafka", "kafka");
  json::Value topic = CreateCR("KafkaTopic", "topic");
  for (json::Value* cr : {&kafka, &topic}) {
    Finalizer add{*client_, *client_, *cr, log::Logger()};
    ASSERT_TRUE(add.AddOrRemoveFinalizers(KindOf(*cr) == "Kafka" ? KafkaFinalizer : KafkaTopicFinalizer));
  }
  Owned("Secret", "topic-creds", topic, common::SecretFinalizer("KafkaTopic", "topic"), nullptr);
  kafka = Delete(kKafkas, "kafka");
  topic = Delete(kTopics, "topic");

  // A live namespace: the failure is returned and nothing later runs.
  Finalizer t{*client_, *client_, topic, log::Logger()};
  auto r = t.AddOrRemoveFinalizers(KafkaTopicFinalizer, {failing, counting});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "remote delete failed");
  EXPECT_EQ(later, 0);

  // The namespace terminates (and stays so while the finalizers hold its resources).
  ASSERT_TRUE(client_->Delete(kube::Namespaces, "", ns_));
  EXPECT_FALSE(IsNamespaceAvailable(*client_, ns_));
  EXPECT_FALSE(IsNamespaceAvailable(*client_, "no-such-namespace"));
  EXPECT_TRUE(IsNamespaceAvailable(*client_, "default"));

  Finalizer k{*client_, *client_, kafka, log::Logger()};
  r = k.AddOrRemoveFinalizers(KafkaFinalizer, {failing, counting});
  ASSERT_FALSE(r);
  EXPECT_EQ(later, 0);
  EXPECT_TRUE(HasFinalizer(Read(kKafkas, "kafka")));

  r = t.AddOrRemoveFinalizers(KafkaTopicFinalizer, {failing, counting});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(later, 1);
  // Without its finalizer the namespace controller's deletion of the Secret completes.
  auto creds = client_->Get(kube::Secrets, ns_, "topic-creds");
  EXPECT_TRUE(!creds || !(*creds)["metadata"].contains("finalizers"));
  EXPECT_FALSE(client_->Get(kTopics, ns_, "topic"));
  (void)client_->Patch(kKafkas, ns_, "kafka", kube::PatchType::Merge, R"({"metadata":{"finalizers":null}})");
}

}  // namespace
}  // namespace ostrel::controller_pkg

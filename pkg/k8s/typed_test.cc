#include "pkg/k8s/typed.h"

#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "pkg/k8s/errors.h"
#include "platform/kube/fake.h"

namespace ostrel::k8s {
namespace {

v1beta1::Kafka SampleKafka(std::string name) {
  v1beta1::Kafka k;
  k.metadata.name = std::move(name);
  k.metadata.namespace_ = "ops";
  k.spec.replicas = 3;
  return k;
}

TEST(Typed, EveryKindHasItsResource) {
  EXPECT_EQ(ResourceOf<v1beta1::Kafka>().GVR(),
            (kube::GroupVersionResource{"platform.ostrel.example", "v1beta1", "kafkas"}));
  EXPECT_EQ(ResourceOf<v1beta1::KafkaRestClassList>().resource, "kafkarestclasses");
  EXPECT_EQ(ResourceOf<v1beta1::KafkaRestClassList>().kind, "KafkaRestClassList");
  EXPECT_EQ(ResourceOf<v1beta1::Zookeeper>().kind, "Zookeeper");
}

TEST(Typed, LifecycleThroughTheWriter) {
  kube::FakeClient c;
  auto created = CreateResource(c, SampleKafka("k1"));
  ASSERT_TRUE(created) << created.error().Text();
  // The type information is filled in on the way out.
  auto stored = c.Stored(ResourceOf<v1beta1::Kafka>().GVR(), "ops", "k1");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["apiVersion"], "platform.ostrel.example/v1beta1");
  EXPECT_EQ((*stored)["kind"], "Kafka");
  EXPECT_FALSE(created->metadata.resourceVersion.empty());

  auto got = GetKafkaCluster(c, "k1", "ops");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->spec.replicas, 3);
  got->spec.replicas = 5;
  auto updated = UpdateResource(c, *got);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(GetKafkaCluster(c, "k1", "ops")->spec.replicas, 5);

  ASSERT_TRUE(CreateResource(c, SampleKafka("k2")));
  auto list = GetKafkaClusterList(c, "ops");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_TRUE(list->items);
  ASSERT_EQ(list->items->size(), 2u);
  EXPECT_EQ(list->kind, "KafkaList");
  for (const auto& item : *list->items) EXPECT_EQ(item.kind, "Kafka");
  EXPECT_TRUE(GetConnectList(c, "ops")->items->empty());

  ASSERT_TRUE(DeleteResource(c, *updated));
  auto gone = GetKafkaCluster(c, "k1", "ops");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  // A stale write is the server's conflict, unchanged.
  auto stale = SampleKafka("k2");
  stale.metadata.resourceVersion = "1";
  auto conflict = UpdateResource(c, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
}

TEST(Typed, ADocumentThatDoesNotFitNamesKindAndObject) {
  auto reg = kube::KindRegistry::WithBuiltins();
  v1beta1::RegisterKinds(reg);
  kube::FakeClient c(&reg);
  c.Put(json::Value{{"apiVersion", "platform.ostrel.example/v1beta1"},
                    {"kind", "Kafka"},
                    {"metadata", {{"name", "bad"}, {"namespace", "ops"}}},
                    {"spec", {{"replicas", "three"}}}});
  auto k = GetKafkaCluster(c, "bad", "ops");
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().Text().find("cannot decode Kafka ops/bad: "), std::string::npos) << k.error().Text();
  EXPECT_NE(k.error().Text().find("replicas"), std::string::npos) << k.error().Text();
}

}  // namespace
}  // namespace ostrel::k8s

/*
 * Tests the facade against a fake client that serves as both writer and reader. The fixture stores
 * a resource with known hashes, runs Prepare with a chosen image, configuration and replica count,
 * and reads the outcome back from the client, so that a change made only in memory would not pass.
 * Further tests seed roll records, StatefulSets and pods directly to drive single roll steps, and
 * compare the rolling condition's exact texts.
 */
#include "pkg/roll/roll.h"

// Designated initializers leave members at their default initializers on
// purpose; GCC 12 warns about that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "pkg/common/hash.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "pkg/util/pod_template_hash.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::roll {
namespace {

namespace ru = operator_runtime::roll::roll_utils;
namespace anno = controller_pkg::annotations;
using namespace operator_runtime::roll::testing;

const log::Logger kLog;

// The image is the one part of the template that varies, so two different images stand for a pod
// template change and equal images for none.
json::Value DesiredSts(const std::string& image) {
  auto sts = StatefulSet("ns", "kafka", 3, "RollingUpdate", std::nullopt, {});
  sts["spec"]["template"] = {{"spec", {{"containers", {{{"name", "kafka"}, {"image", image}}}}}}};
  return sts;
}

// The dynamic settings go under their own key, which is left out when empty. That lets a case
// change them while server.properties stays the same.
json::Value SharedConfig(const std::string& server, const std::string& dynamic = "") {
  json::Value cm = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "kafka-shared-config"}, {"namespace", "ns"}}},
                    {"data", {{"server.properties", server}}}};
  if (!dynamic.empty()) cm["data"]["kafka-dynamic.properties"] = dynamic;
  return cm;
}

// The second argument has to match the one Prepare passes, or the seeded hash would differ from
// the computed one and "nothing changed" would look like a template change.
std::string PodHash(const std::string& image) { return util::ComputePodTemplateHash(DesiredSts(image)["spec"]["template"], 1); }

class Facade : public ::testing::Test {
 protected:
  // A Kafka resource prepared with image "a" and configuration "x=1", three
  // replicas in its status, plus the given annotations.
  json::Value Prepared(std::map<std::string, std::string> more = {}) {
    // These two entries replace any given under the same keys, so the stored state always matches
    // image "a" and "x=1".
    more[anno::PodTemplateHashAnnotation] = PodHash("a");
    more[anno::ConfigRevisionAnnotation] = common::GetConfigMapHash(SharedConfig("x=1"));
    auto cr = KafkaResource("ns", "kafka", more);
    cr["status"] = {{"replicas", 3}};
    return client_.Put(cr);
  }
  struct Outcome {
    bool rolls;
    json::Value strategy;
    std::string storedConfigHash;
  };
  // Runs one preparation on a new facade. Whether a roll began is judged by the roll record on the
  // stored resource, while the strategy is taken from the desired StatefulSet that Prepare filled
  // in.
  Outcome Prepare(json::Value& cr, std::int32_t replicas, const std::string& image, const json::Value& cm) {
    auto facade = New(client_, client_, cr, kLog, false);
    auto desired = DesiredSts(image);
    auto r = facade->Prepare({}, replicas, desired, cm);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    auto stored = *client_.Stored(KafkaGVR(), "ns", "kafka");
    return {ru::IsRollMetadataPresent(stored, ru::RollAnnotation), desired["spec"]["updateStrategy"],
            stored["metadata"]["annotations"].value(anno::ConfigRevisionAnnotation, "")};
  }

  kube::FakeClient client_{&Kinds()};
};

// The resource starts without either hash annotation. Both hashes must be recorded and the plain
// strategy set, with no partition, because there is no earlier state to differ from.
TEST_F(Facade, FirstPreparationStoresTheHashesWithoutARoll) {
  json::Value cr = client_.Put(KafkaResource("ns", "kafka"));
  auto o = Prepare(cr, 3, "a", SharedConfig("x=1"));
  EXPECT_FALSE(o.rolls);
  EXPECT_EQ(o.strategy, json::Value::parse(R"({"type":"RollingUpdate"})"));
  auto stored = *client_.Stored(KafkaGVR(), "ns", "kafka");
  EXPECT_EQ(stored["metadata"]["annotations"][anno::PodTemplateHashAnnotation], PodHash("a"));
  EXPECT_EQ(o.storedConfigHash, common::GetConfigMapHash(SharedConfig("x=1")));
}

TEST_F(Facade, WhatRolls) {
  const std::string oldHash = common::GetConfigMapHash(SharedConfig("x=1"));
  const std::string newHash = common::GetConfigMapHash(SharedConfig("x=2"));
  // Prepared reports 3 replicas in the status, so a desired count of 2 is a shrink and 3 is not.
  // storedConfigHash shows whether a change was taken over or held back: the shrink keeps the old
  // hash, whereas switched-off configuration rolls store the new one without rolling. The dynamic
  // settings case expects the old hash, since those settings do not count towards it.
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    std::int32_t replicas;
    std::string image;
    json::Value cm;
    bool rolls;
    std::string storedConfigHash;
  } cases[] = {
      {"nothing changed", {}, 3, "a", SharedConfig("x=1"), false, oldHash},
      {"only the dynamic settings changed", {}, 3, "a", SharedConfig("x=1", "ssl.x=y"), false, oldHash},
      {"the configuration changed", {}, 3, "a", SharedConfig("x=2"), true, newHash},
      {"a shrink defers the configuration change", {}, 2, "a", SharedConfig("x=2"), false, oldHash},
      {"configuration rolls switched off", {{anno::ConfigRollAnnotation, "False"}}, 3, "a", SharedConfig("x=2"), false,
       newHash},
      {"the pod template changed, configuration rolls off", {{anno::ConfigRollAnnotation, "false"}}, 3, "b",
       SharedConfig("x=1"), true, oldHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value cr = Prepared(c.annotations);
    auto o = Prepare(cr, c.replicas, c.image, c.cm);
    EXPECT_EQ(o.rolls, c.rolls);
    EXPECT_EQ(o.storedConfigHash, c.storedConfigHash);
    if (c.rolls) {
      // Kubernetes updates pods whose ordinal is at or above the partition. With 3 replicas the
      // ordinals are 0 to 2, so a partition of 3 holds every pod back until the roll steps lower
      // it.
      EXPECT_EQ(o.strategy["rollingUpdate"]["partition"], c.replicas);
    }
    // Each case uses the same resource name, so the object is removed before the next one is
    // stored.
    client_.Delete(KafkaGVR(), "ns", "kafka");
  }
}

// Walks Kafka through its outcomes in sequence. The record m and the objects in the client carry
// over from one part to the next, so moving a part changes what the later ones see.
TEST_F(Facade, RollSteps) {
  // A roll paused at its start: nothing is chosen, the step asks to come back.
  ru::RollMetadata m;
  m.WithRollAnnotationKey(ru::RollAnnotation).WithRollType("RollingUpdate").WithPartition(3).WithRollStage("RollStarted");
  // The pause flag keeps the step from selecting a pod, so the record still has none when the text
  // is built.
  json::Value cr = client_.Put(KafkaResource("ns", "kafka", {{ru::RollAnnotation, m.Marshal()}, {ru::RollPauseAnnotation, "true"}}));
  auto sts = client_.Put(StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, {.currentRevision = "r1", .updateRevision = "r2"}));
  for (auto& p : Pods("ns", "kafka", 3, {.revision = "r1"})) client_.Put(p);
  auto r = New(client_, client_, cr, kLog, false)->Kafka({});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindRollRequeue);
  EXPECT_EQ(r.error().Text(), "rolling is starting for kafka cluster");

  // A pod under way names the pod.
  m.WithRollStage("PostRollStart").WithPodSelected("kafka-2");
  client_.Delete(KafkaGVR(), "ns", "kafka");
  cr = client_.Put(KafkaResource("ns", "kafka", {{ru::RollAnnotation, m.Marshal()}, {ru::RollPauseAnnotation, "true"}}));
  r = New(client_, client_, cr, kLog, false)->Kafka({});
  EXPECT_EQ(r.error().Text(), "rolling is in progress for pod kafka-2");

  // A record of another type than the StatefulSet's: nothing happens.
  m.WithRollType("OnDelete");
  client_.Delete(KafkaGVR(), "ns", "kafka");
  // The pause flag is gone here, so it is the type mismatch with the RollingUpdate StatefulSet
  // that makes the step succeed without acting.
  cr = client_.Put(KafkaResource("ns", "kafka", {{ru::RollAnnotation, m.Marshal()}}));
  EXPECT_TRUE(New(client_, client_, cr, kLog, false)->Kafka({}));

  // No record: nothing to do. A malformed record: an input error.
  client_.Delete(KafkaGVR(), "ns", "kafka");
  cr = client_.Put(KafkaResource("ns", "kafka"));
  EXPECT_TRUE(New(client_, client_, cr, kLog, false)->Kafka({}));
  client_.Delete(KafkaGVR(), "ns", "kafka");
  cr = client_.Put(KafkaResource("ns", "kafka", {{ru::RollAnnotation, "{oops"}}));
  r = New(client_, client_, cr, kLog, false)->Kafka({});
  ASSERT_FALSE(r);
  // Kafka wraps the parse error as unexpected, yet the kind of the cause must remain visible to
  // the caller.
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);

  // Completion: the record goes and the step succeeds.
  m.WithRollType("RollingUpdate").WithRollStage("PostRollComplete").WithPartition(0);
  m.LastRollReconcileTime = kube::Time{ru::TimeNow().t - std::chrono::seconds(120)};
  client_.Delete(KafkaGVR(), "ns", "kafka");
  cr = client_.Put(KafkaResource("ns", "kafka", {{ru::RollAnnotation, m.Marshal()}}));
  // Both revisions are now "r2", the partition is 0 and the pods below carry "r2" too, which
  // matches a roll whose last pod is done.
  client_.Put(StatefulSet("ns", "kafka", 3, "RollingUpdate", 0, {.currentRevision = "r2", .updateRevision = "r2"}));
  for (auto& p : Pods("ns", "kafka", 3, {.revision = "r2"})) client_.Put(p);
  EXPECT_TRUE(New(client_, client_, cr, kLog, false)->Kafka({}));
  // Success alone would not prove completion, since a type mismatch succeeds as well; the record
  // must also be gone from the stored resource.
  EXPECT_FALSE(ru::IsRollMetadataPresent(*client_.Stored(KafkaGVR(), "ns", "kafka"), ru::RollAnnotation));
  (void)sts;
}

// Nothing is put into the client, because the condition depends on the StatefulSet passed in and
// the resource's annotations.
TEST_F(Facade, RollingCondition) {
  json::Value cr = KafkaResource("ns", "kafka", {{ru::RollPauseAnnotation, "true"}});
  auto facade = New(client_, client_, cr, kLog, false);
  // The resource is paused, but the revisions are equal, so the result must be "not rolling" and
  // not "paused".
  auto same = facade->GetRollingCondition(StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, {}));
  EXPECT_EQ(same.type, ClusterRolling);
  EXPECT_EQ(same.status, "False");
  EXPECT_EQ(same.message, "Cluster is not rolling, ignore=false");
  EXPECT_EQ(same.reason, "ClusterNotRolling");
  auto paused = facade->GetRollingCondition(
      StatefulSet("ns", "kafka", 3, "RollingUpdate", 2, {.updatedReplicas = 1, .updateRevision = "r2"}));
  EXPECT_EQ(paused.status, "False");
  EXPECT_EQ(paused.message, "Cluster roll is paused, 1/3 pods updated, paused due to explicit pause flag ignore=false");
  EXPECT_EQ(paused.reason, "ClusterRollingPaused");
  // The same StatefulSet status without the pause flag must turn the condition to "True" and drop
  // the pause reason from the message.
  json::Value plain = KafkaResource("ns", "kafka");
  auto rolling = New(client_, client_, plain, kLog, false)
                     ->GetRollingCondition(StatefulSet("ns", "kafka", 3, "RollingUpdate", 2,
                                                       {.updatedReplicas = 1, .updateRevision = "r2"}));
  EXPECT_EQ(rolling.status, "True");
  EXPECT_EQ(rolling.message, "Cluster is rolling, 1/3 pods updated, ignore=false");
  EXPECT_EQ(rolling.reason, "ClusterRolling");
}

}  // namespace
}  // namespace ostrel::roll

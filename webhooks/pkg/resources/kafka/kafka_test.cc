/*
 * Runs KafkaValidator against a fake cluster and compares its code and message. The message
 * matters as much as the code, since several checks answer 200 and only the text tells which one
 * did. The fixture sets the environment from which the operator's own service account is derived
 * and creates the namespace; each test adds the resources and volume claims it needs.
 */
#include "webhooks/pkg/resources/kafka/kafka.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "webhooks/pkg/metadata/metadata.h"
#include "webhooks/pkg/testing/fixtures.h"

namespace ostrel::webhooks::resources::kafka {
namespace {

using testing::Cluster;
using testing::Resource;
using testing::Review;

// Puts the scale metadata on the object under review, not on the stored resource; an empty text
// leaves the annotation out.
json::Value KafkaObject(int replicas, const std::string& scale = "") {
  auto k = Resource<v1beta1::Kafka>("ops", "k", replicas);
  if (!scale.empty()) k.metadata.annotations[metadata::ClusterScaleMetadataAnnotation] = scale;
  return k8s::ToObject(k);
}

class KafkaValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Together these make system:serviceaccount:operator:ostrel, the user the migration lock lets
    // through.
    setenv("NAMESPACE", "operator", 1);
    setenv("OSTREL_SERVICE_ACCOUNT_NAME", "ostrel", 1);
    cl.Namespace("ops");
  }
  void TearDown() override {
    // Environment variables belong to the whole process and would leak into later tests.
    unsetenv("NAMESPACE");
    unsetenv("OSTREL_SERVICE_ACCOUNT_NAME");
  }
  util::Response Run(const util::Request& r) { return KafkaValidator(cl.client, cl.client, dec, log::Logger()).Validate(r); }
  Cluster cl;
  util::Decoder dec;
};

TEST_F(KafkaValidatorTest, ReplicaChangesDuringAShrinkAreRefused) {
  // Stored because an allowed scale check is followed by one that looks the resource up by name.
  cl.Create(Resource<v1beta1::Kafka>("ops", "k", 5));
  const std::string shrink6to5 = R"({"oldReplicas":6,"newReplicas":5,"kafkaMetadata":{"state":"BrokerRemovalStarted"}})";
  struct Case {
    const char* name;
    int from, to;
    std::string scale;
    int code;
    std::string message;
  } cases[] = {
      {"shrink running", 5, 3, shrink6to5, 403,
       "Scale operation in progress: cannot change replicas from 5 to 3 while scaling from 6 to 5 is in "
       "BrokerRemovalStarted state. Please wait for the current scale operation to complete before attempting "
       "another scale operation."},
      {"no metadata", 5, 3, "", 200, "operation allowed"},
      {"shrink done", 5, 3, R"({"oldReplicas":6,"newReplicas":5,"kafkaMetadata":{"state":"ShrinkDone"}})", 200,
       "operation allowed"},
      {"same replicas", 5, 5, shrink6to5, 200, "operation allowed"},
      {"unreadable metadata", 5, 3, "{not json", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Review("Kafka", "UPDATE", "ops", "k");
    r.oldObject = KafkaObject(c.from);
    r.object = KafkaObject(c.to, c.scale);
    auto resp = Run(r);
    EXPECT_EQ(resp.code, c.code) << c.name << ": " << resp.message;
    if (!c.message.empty()) {
      EXPECT_EQ(resp.message, c.message) << c.name;
    }
  }
}

TEST_F(KafkaValidatorTest, UndecodableObjectsAreErrors) {
  auto r = Review("Kafka", "UPDATE", "ops", "k");
  // One bad side at a time, so both decode steps are reached: the old object is decoded first and
  // would hide a bad new one.
  r.oldObject = json::Value{{"spec", {{"replicas", "three"}}}};
  r.object = KafkaObject(3);
  EXPECT_EQ(Run(r).code, 400);
  r.oldObject = KafkaObject(3);
  r.object = json::Value{{"spec", "nope"}};
  EXPECT_EQ(Run(r).code, 400);
}

TEST_F(KafkaValidatorTest, TheMigrationLockHoldsUpdatesAndDeletions) {
  auto k = Resource<v1beta1::Kafka>("ops", "k", 3);
  // The lock is read from the stored resource; the objects in the reviews below carry no
  // annotation.
  k.metadata.annotations[metadata::KRaftMigrationLockAnnotation] = "true";
  cl.Create(k);
  for (const char* op : {"UPDATE", "DELETE"}) {
    auto admin = Review("Kafka", op, "ops", "k", "admin");
    admin.oldObject = admin.object = KafkaObject(3);
    auto denied = Run(admin);
    EXPECT_EQ(denied.code, 403) << op;
    EXPECT_EQ(denied.message, "kraft migration is in progress updates/deletion not allowed by other users");
    // The deletion also passes the volume check, as this test creates no claims.
    auto self = Review("Kafka", op, "ops", "k", "system:serviceaccount:operator:ostrel");
    self.oldObject = self.object = KafkaObject(3);
    auto allowed = Run(self);
    EXPECT_EQ(allowed.code, 200) << op;
  }
  auto upd = Review("Kafka", "UPDATE", "ops", "k", "system:serviceaccount:operator:ostrel");
  upd.oldObject = upd.object = KafkaObject(3);
  EXPECT_EQ(Run(upd).message, "operation allowed");
}

TEST_F(KafkaValidatorTest, DeletionChecksExistenceThenVolumes) {
  EXPECT_EQ(Run(Review("Kafka", "DELETE", "ops", "k")).message, "kafka already deleted");
  cl.Create(Resource<v1beta1::Kafka>("ops", "k", 3));
  // One claim with the Delete policy, out of three replicas, is enough for a refusal.
  cl.BoundClaim("ops", "data0-k-1", "Delete");
  auto denied = Run(Review("Kafka", "DELETE", "ops", "k"));
  EXPECT_EQ(denied.code, 403);
  EXPECT_NE(denied.message.find("Delete reclaim policy"), std::string::npos);
  // An operation other than DELETE and UPDATE skips the checks, even with the claim in place.
  EXPECT_EQ(Run(Review("Kafka", "CONNECT", "ops", "k")).message, "operation allowed");

  cl.client.SetHook([](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                       std::string_view) -> std::optional<kube::ApiError> {
    // Only reads of the Kafka resource fail. The 400 below shows that a failed read is not taken
    // for an absent resource, which would answer "kafka already deleted".
    if (verb == "get" && r.resource == "kafkas") return kube::ErrorFromResponse(403, R"({"message":"forbidden"})");
    return std::nullopt;
  });
  auto failed = Run(Review("Kafka", "DELETE", "ops", "k"));
  EXPECT_EQ(failed.code, 400);
}

TEST_F(KafkaValidatorTest, AResourceBeingDeletedIsLetGo) {
  auto stored = cl.Create(Resource<v1beta1::Kafka>("ops", "k", 3));
  auto obj = *cl.client.Stored(k8s::ResourceOf<v1beta1::Kafka>().GVR(), "ops", "k");
  obj["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  cl.client.Put(obj);
  // This claim would cause a refusal if the volume check ran, so the message shows that the
  // deletion timestamp ends the review earlier.
  cl.BoundClaim("ops", "data0-k-0", "Delete");
  EXPECT_EQ(Run(Review("Kafka", "DELETE", "ops", "k")).message, "kafka already being deleted");
}

}  // namespace
}  // namespace ostrel::webhooks::resources::kafka

/*
 * Checks the guard's answers for StatefulSets stored in a test cluster next to the resource their
 * labels name. The table varies the resource's type, its label and a volume claim; the second test
 * follows one StatefulSet from absent, through missing labels, to a resource that is gone.
 */
#include "webhooks/pkg/resources/statefulset/statefulset.h"

#include <gtest/gtest.h>

#include "webhooks/pkg/metadata/metadata.h"
#include "webhooks/pkg/testing/fixtures.h"

namespace ostrel::webhooks::resources::statefulset {
namespace {

using testing::Cluster;
using testing::Resource;
using testing::Review;

// Takes the labels whole, so a test can leave out either or both of those the guard needs.
void PutStatefulSet(Cluster& cl, const std::string& name, json::Value labels) {
  cl.client.Put({{"apiVersion", "apps/v1"},
                 {"kind", "StatefulSet"},
                 {"metadata", {{"name", name}, {"namespace", "ops"}, {"labels", labels}}}});
}

template <class T>
void PutResource(Cluster& cl, const std::string& name, const char* label) {
  // An empty label leaves the resource without an opt-out, which is the case that must be refused.
  auto r = Resource<T>("ops", name, 1);
  if (*label) r.metadata.labels[label] = "true";
  cl.Create(r);
}

TEST(StatefulsetValidator, ManagedStatefulSetsGoWithTheirResource) {
  const std::string allowSts = metadata::AllowStatefulSetDeletionLabel;
  struct Case {
    const char* name;
    const char* type;
    const char* crLabel;  // label on the resource
    // The claim name follows the pattern data0-<resource>-<ordinal>, so data0-c1-0 belongs to the
    // resource c1.
    const char* claim;    // a Delete-policy claim, "" none
    int code;
    std::string message;
  } cases[] = {
      {"connect", "connect", "", "", 403, "statefulsets should not be deleted, instead delete connect [c1] itself"},
      {"connect opted out", "connect", metadata::AllowStatefulSetDeletionLabel, "", 200,
       "connect has label: " + allowSts + " and does not have any persistent volumes"},
      {"kafka opted out, retained", "kafka", metadata::AllowStatefulSetDeletionLabel, "", 200,
       "kafka has label: " + allowSts + " and no persistent volumes are in Delete reclaim policy"},
      {"kafka opted out, Delete volume", "kafka", metadata::AllowStatefulSetDeletionLabel, "data0-c1-0", 403,
       "one or more persistent volumes are in Delete reclaim policy. to allow request set label: "
       "ostrel-operator.webhooks.platform.ostrel.example/allow-pv-deletion"},
      {"kafka disabled", "kafka", metadata::DisableLabel, "data0-c1-0", 200,
       std::string("kafka has label: ") + metadata::DisableLabel},
      {"zookeeper", "zookeeper", "", "", 403, "statefulsets should not be deleted, instead delete zookeeper [c1] itself"},
      {"unknown type", "elastic", "", "", 200, "non ostrel managed cr can be deleted"},
  };
  for (const auto& c : cases) {
    // A new cluster for each case keeps the resources, labels and claims of one from deciding
    // another.
    Cluster cl;
    cl.Namespace("ops");
    PutStatefulSet(cl, "c1", {{"type", c.type}, {"cr-name", "c1"}});
    // No resource is created for the type elastic, as the guard answers an unknown type without
    // looking one up.
    std::string type = c.type;
    if (type == "connect") PutResource<v1beta1::Connect>(cl, "c1", c.crLabel);
    if (type == "kafka") PutResource<v1beta1::Kafka>(cl, "c1", c.crLabel);
    if (type == "zookeeper") PutResource<v1beta1::Zookeeper>(cl, "c1", c.crLabel);
    // The same claim is refused under the deletion label but let through under the disable label,
    // which shows that the latter skips the volume check.
    if (*c.claim) cl.BoundClaim("ops", c.claim, "Delete");
    util::Decoder dec;
    auto r = StatefulsetValidator(cl.client, cl.client, dec, log::Logger()).Validate(Review("StatefulSet", "DELETE", "ops", "c1"));
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST(StatefulsetValidator, MissingLabelsAndMissingObjects) {
  Cluster cl;
  cl.Namespace("ops");
  util::Decoder dec;
  StatefulsetValidator v(cl.client, cl.client, dec, log::Logger());
  EXPECT_EQ(v.Validate(Review("StatefulSet", "DELETE", "ops", "s")).message, "statefulset already deleted");
  // Both labels are missing here, and the message names type because that one is checked first.
  PutStatefulSet(cl, "s", json::Value::object());
  auto none = v.Validate(Review("StatefulSet", "DELETE", "ops", "s"));
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.message, "statefulset [s] missing type label");
  PutStatefulSet(cl, "s", {{"type", "kafka"}});
  EXPECT_EQ(v.Validate(Review("StatefulSet", "DELETE", "ops", "s")).message, "statefulset [s] missing cr-name label");
  // The StatefulSet exists but its Kafka resource does not, so the answer speaks of kafka, not of
  // the statefulset.
  PutStatefulSet(cl, "s", {{"type", "kafka"}, {"cr-name", "gone"}});
  EXPECT_EQ(v.Validate(Review("StatefulSet", "DELETE", "ops", "s")).message, "kafka already deleted");
  // The stored objects are unchanged, so the operation alone brings about this answer.
  EXPECT_EQ(v.Validate(Review("StatefulSet", "UPDATE", "ops", "s")).message, "operation allowed");
}

}  // namespace
}  // namespace ostrel::webhooks::resources::statefulset

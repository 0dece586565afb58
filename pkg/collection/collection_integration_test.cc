// Garbage collection against the local API server: a scale-down deletes the
// Services and claims no longer rendered only once the clean-up check allows
// it, resuming from the stored condition.
#include <gtest/gtest.h>

#include "pkg/collection/collection.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/status/status.h"
#include "platform/json/json.h"

namespace ostrel::collection {
namespace {

using controller_pkg::testing::BuildSettings;
using controller_pkg::testing::TestBuilder;

controller_pkg::ResourcesMap Render(const json::Value& cr, int brokers) {
  BuildSettings s;
  s.replicas = brokers;
  auto m = TestBuilder(cr, s);
  auto& svcs = m[controller_pkg::K8sServiceType];
  auto& pvcs = m[controller_pkg::K8sPVCType];
  for (int i = 1; i < brokers; ++i) {
    json::Value svc = svcs[1];
    svc["metadata"]["name"] = "kafka-" + std::to_string(i) + "-external";
    svcs.push_back(svc);
    json::Value pvc = pvcs[0];
    pvc["metadata"]["name"] = "data0-kafka-" + std::to_string(i);
    pvcs.push_back(pvc);
  }
  return m;
}

TEST(CollectionOnServer, ScaleDownWaitsForTheCleanupCheckThenResumes) {
  auto client = controller_pkg::testing::ControlPlaneClient();
  if (!client) return;
  const std::string ns = controller_pkg::testing::CreateNamespace(*client, "gc");
  json::Value cr = controller_pkg::testing::StoredTestResource(*client, ns, "kafka");
  controller_pkg::testing::RecordingRecorder rec;
  auto vc = controller_pkg::NewBaseController("kafka-controller", *client, rec, log::Logger());
  auto three = Render(cr, 3);
  ASSERT_FALSE(controller_pkg::NewResource(*client, *vc, {})->CreateOrUpdateK8sResources(cr, three).err);
  // A Service of the same namespace that is not the resource's stays.
  ASSERT_TRUE(client->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Service"},
                                         {"metadata", {{"name", "foreign"}, {"namespace", ns}}},
                                         {"spec", {{"ports", json::Value::array({{{"port", 80}}})}}}}));

  auto one = Render(cr, 1);
  ASSERT_FALSE(controller_pkg::NewResource(*client, *vc, {})->CreateOrUpdateK8sResources(cr, one).err);
  auto exists = [&](const kube::GroupVersionResource& gvr, const std::string& name) {
    return client->Get(gvr, ns, name).has_value();
  };

  v1beta1::CommonStatus st;
  bool ready = false;
  auto reconcile = [&](std::int32_t previous) {
    std::vector<std::unique_ptr<GarbageCollection>> members;
    members.push_back(NewScaleDownGarbageCollection(*client, *vc, cr, log::Logger(), "kafka",
                                                    ScaleDownCheck(1, previous), {}));
    GarbageCollectionsRunner runner(std::move(members), *client, *vc, cr, log::Logger(),
                                    [&ready] { return errors::Result<bool>(ready); });
    EXPECT_TRUE(runner.Prepare(st));
    auto s = runner.Collect(one);
    status::SetStatusConditions(st.conditions, runner.GetConditions());
    return s;
  };

  auto s = reconcile(3);  // pods not ready yet
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsCRNotReady(s.error()));
  const status::Condition* c = status::FindStatusCondition(st.conditions, GarbageCollectingCondition);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, "True");
  EXPECT_EQ(c->reason, "ScaleDown");
  EXPECT_TRUE(exists(kube::Services, "kafka-2-external"));
  EXPECT_TRUE(exists(kube::PersistentVolumeClaims, "data0-kafka-2"));

  ready = true;
  s = reconcile(1);  // the replica counts agree now; the stored condition resumes the clean-up
  ASSERT_TRUE(s) << s.error().Text();
  c = status::FindStatusCondition(st.conditions, GarbageCollectingCondition);
  EXPECT_EQ(c->status, "False");
  EXPECT_EQ(c->message, "Runner, Cluster is not being garbage collected");
  // Deletion of claims and Services only marks them (no controller manager
  // runs to finish it): a gone or terminating object counts as deleted.
  auto deleted = [&](const kube::GroupVersionResource& gvr, const std::string& name) {
    auto got = client->Get(gvr, ns, name);
    return !got || (got->contains("metadata") && (*got)["metadata"].contains("deletionTimestamp"));
  };
  EXPECT_TRUE(deleted(kube::Services, "kafka-1-external"));
  EXPECT_TRUE(deleted(kube::Services, "kafka-2-external"));
  EXPECT_TRUE(deleted(kube::PersistentVolumeClaims, "data0-kafka-1"));
  EXPECT_TRUE(deleted(kube::PersistentVolumeClaims, "data0-kafka-2"));
  EXPECT_FALSE(deleted(kube::Services, "kafka-0-external"));
  EXPECT_FALSE(deleted(kube::Services, "kafka"));
  EXPECT_FALSE(deleted(kube::PersistentVolumeClaims, "data0-kafka-0"));
  EXPECT_FALSE(deleted(kube::Services, "foreign"));

  // This API server serves no Routes: nothing to delete.
  EXPECT_TRUE(controller_pkg::DeleteUnusedRoutes(*client, *vc, cr, {}));

  // An empty rendering of claims deletes none of them.
  one.erase(controller_pkg::K8sPVCType);
  ASSERT_TRUE(controller_pkg::DeleteUnusedPVCs(*client, *vc, cr, {}));
  EXPECT_FALSE(deleted(kube::PersistentVolumeClaims, "data0-kafka-0"));
}

}  // namespace
}  // namespace ostrel::collection

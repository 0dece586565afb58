#include "pkg/operator-runtime/k8s/pods.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace ostrel::operator_runtime::k8s {
namespace {

json::Value Pod(const char* phase, json::Value conditions) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", "kafka-0"}, {"namespace", "ops"}}},
          {"status", {{"phase", phase}, {"conditions", std::move(conditions)}}}};
}

TEST(IsPodHealthy, RunningReadyAndNotDeleted) {
  json::Value ready = json::Value::array(
      {{{"type", "Initialized"}, {"status", "True"}}, {{"type", "Ready"}, {"status", "True"}}});
  EXPECT_TRUE(IsPodHealthy(Pod("Running", ready)));

  json::Value deleting = Pod("Running", ready);
  deleting["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  EXPECT_FALSE(IsPodHealthy(deleting));
  json::Value nullDeletion = Pod("Running", ready);
  nullDeletion["metadata"]["deletionTimestamp"] = nullptr;
  EXPECT_TRUE(IsPodHealthy(nullDeletion));

  EXPECT_FALSE(IsPodHealthy(Pod("Pending", ready)));
  EXPECT_FALSE(IsPodHealthy(Pod("Running", json::Value::array({{{"type", "Ready"}, {"status", "False"}}}))));
  // Only the first Ready condition counts.
  EXPECT_FALSE(IsPodHealthy(Pod(
      "Running", json::Value::array({{{"type", "Ready"}, {"status", "False"}}, {{"type", "Ready"}, {"status", "True"}}}))));
  EXPECT_FALSE(IsPodHealthy(Pod("Running", json::Value::array())));
  EXPECT_FALSE(IsPodHealthy(json::Value::object()));
  EXPECT_FALSE(IsPodHealthy(json::Value()));
}

}  // namespace
}  // namespace ostrel::operator_runtime::k8s

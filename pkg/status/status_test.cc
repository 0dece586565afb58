#include "pkg/status/status.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace ostrel::status {
namespace {

kube::Time Old() { return kube::Time{std::chrono::sys_seconds{std::chrono::seconds{1000}}}; }

TEST(SetStatusCondition, TransitionTimeMovesOnlyOnChange) {
  Conditions list;
  Condition c = NewCondition("t", ConditionTrue, "m", "r");
  c.lastTransitionTime = Old();
  c.lastProbeTime = Old();
  SetStatusCondition(list, c);
  ASSERT_EQ(list.size(), 1u);

  SetStatusCondition(list, NewCondition("t", ConditionTrue, "m", "r"));
  EXPECT_EQ(list[0].lastTransitionTime, Old());

  SetStatusCondition(list, NewCondition("t", ConditionTrue, "other", "r"));
  EXPECT_NE(list[0].lastTransitionTime, Old());
  EXPECT_EQ(list[0].message, "other");
  EXPECT_EQ(list[0].lastProbeTime, Old());  // never moved by a merge

  Condition unset;
  unset.type = "u";
  unset.status = ConditionFalse;
  SetStatusCondition(list, unset);
  EXPECT_FALSE(FindStatusCondition(list, "u")->lastTransitionTime.IsZero());
}

TEST(HandleStatefulSetConditions, ReadyCountsAndPodTemplateSwitches) {
  v1beta1::CommonSpec spec;
  spec.replicas = 3;
  auto sts = json::Value::parse(R"({"spec":{"template":{"metadata":{"annotations":{
      "platform.ostrel.example/config-change-roll-cluster":"FALSE",
      "platform.ostrel.example/secret-change-roll-cluster":"no",
      "platform.ostrel.example/config-revision-hash":"abc"}}}},
      "status":{"readyReplicas":1,"updateRevision":"r2","currentRevision":"r1"}})");
  Conditions list;
  HandleStatefulSetConditions(sts, spec, list);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].type, StatefulSetAvailableCondition);
  EXPECT_EQ(list[0].message, "2 out of 3 replicas are not ready");
  EXPECT_EQ(list[0].reason, "MinimumReplicasUnavailable");
  EXPECT_EQ(list[1].reason, "KubernetesResourcesNotReady");
  EXPECT_EQ(list[2].type, "platform.ostrel.example/config-change-roll-cluster");
  EXPECT_EQ(list[2].status, ConditionTrue);
  EXPECT_EQ(list[3].status, ConditionFalse);
  EXPECT_EQ(list[3].message, "Secret watch is disabled.");
  EXPECT_EQ(list[4].type, "platform.ostrel.example/config-revision-hash");
  EXPECT_EQ(list[4].status, ConditionTrue);  // update revision not rolled out yet

  sts["status"] = json::Value::parse(R"({"readyReplicas":3,"updateRevision":"r2","currentRevision":"r2"})");
  HandleStatefulSetConditions(sts, spec, list);
  EXPECT_EQ(list[0].message, "Deployment has minimum availability.");
  EXPECT_EQ(list[1].message, "Kubernetes resources ready.");
  EXPECT_EQ(list[4].status, ConditionFalse);
}

TEST(HandleClusterReadyCondition, Table) {
  struct Case {
    int replicas, ready;
    const char* status;
    const char* reason;
    const char* message;
  } cases[] = {
      {3, 3, "True", "ClusterIsReady", "Cluster is ready."},
      {3, 1, "False", "ReplicasNotReady", "2 out of 3 replicas are not ready."},
      {3, 4, "False", "ClusterIsScalingDown", "Cluster is scaling down."},
  };
  for (const auto& c : cases) {
    v1beta1::CommonStatus st;
    st.replicas = c.replicas;
    st.readyReplicas = c.ready;
    Conditions list;
    HandleClusterReadyCondition(list, st);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, c.status);
    EXPECT_EQ(list[0].reason, c.reason);
    EXPECT_EQ(list[0].message, c.message);
  }
}

TEST(HandleClusterApplyFailedCondition, EmptyAndLongTexts) {
  Conditions list;
  HandleClusterApplyFailedCondition("", list);
  EXPECT_EQ(list[0].message, "Unknown error.");
  EXPECT_EQ(list[0].reason, "ApplyFailed");
  HandleClusterApplyFailedCondition(std::string(1000, 'x'), list);
  EXPECT_EQ(list[0].message, std::string(400, 'x'));
}

TEST(HandleAppReadyCondition, Transitions) {
  auto appErr = [](const char* op) { return errors::E(errors::Op(op), errors::KindAppIssue, "boom"); };
  struct Case {
    const char* name;
    const char* storedReason;  // nullptr: no stored condition
    const char* state;
    errors::ErrorValue err;
    const char* wantReason;
    const char* wantStatus;
    const char* wantState;
  } cases[] = {
      {"no error", nullptr, "", {}, "Created", "True", "Created"},
      {"delete fails first", nullptr, "Created", appErr("app.delete"), "DeleteFailed", "False", "Failed"},
      {"update fails first", nullptr, "Created", appErr("app.update"), "UpdateFailed", "False", "Failed"},
      {"create fails first", nullptr, "", appErr("app.create"), "CreateFailed", "False", "Failed"},
      {"delete failed stays", "DeleteFailed", "Created", appErr("app.delete"), "DeleteFailed", "True", "Failed"},
      {"from created", "Created", "Created", appErr("app.update"), "UpdateFailed", "False", "Failed"},
      {"create failed to update", "CreateFailed", "Created", appErr("app.update"), "UpdateFailed", "False", "Failed"},
      {"create failed stays", "CreateFailed", "Created", appErr("app.create"), "CreateFailed", "False", "Failed"},
      {"other kind, failed", "Created", "Failed", errors::E(errors::KindInputValidationError, "bad"), "Created", "True",
       "Failed"},
      {"other kind, empty", "Created", "", errors::E(errors::KindInputValidationError, "bad"), "Created", "True",
       "Unknown"},
      {"delete failed recovers", "DeleteFailed", "Failed", {}, "Created", "True", "Created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conditions list;
    if (c.storedReason != nullptr) {
      Condition s = NewCondition(AppReadyCondition, "True", "stored", c.storedReason);
      s.lastTransitionTime = Old();
      list.push_back(s);
    }
    EXPECT_EQ(HandleAppReadyCondition(c.state, c.err, list), c.wantState);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].reason, c.wantReason);
    EXPECT_EQ(list[0].status, c.wantStatus);
    if (c.storedReason != nullptr) {
      EXPECT_EQ(list[0].lastTransitionTime, Old());
    }
  }
  Conditions list;
  HandleAppReadyCondition("Created", appErr("app.delete"), list);
  EXPECT_EQ(list[0].message, "boom");
  EXPECT_TRUE(IsAppReadyConditionWithCreateFailed(list) == false);
}

TEST(AnnotationConditions, MirrorPresentKeys) {
  Annotations a{{"platform.ostrel.example/force-reconcile", "TRUE"},
                {"platform.ostrel.example/block-reconcile", "no"},
                {"platform.ostrel.example/restart-task", "2"},
                {"platform.ostrel.example/pause-schema-exporter", "true"}};
  Conditions list;
  HandleCRConditions(a, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, "True");
  EXPECT_EQ(list[0].message, "Force reconcile is triggered.");
  EXPECT_EQ(list[1].status, "False");
  EXPECT_EQ(list[1].reason, "ReconcileIsBlocked");

  Conditions se;
  HandleSchemaExporterAnnotationConditions(a, se);
  ASSERT_EQ(se.size(), 1u);
  EXPECT_EQ(se[0].reason, "PauseSchemaExporter");

  Conditions task;
  HandleRestartConnectorTaskCondition(a, task, 2);
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(task[0].type, "platform.ostrel.example/restart-task-2");
  EXPECT_EQ(task[0].status, "True");
  EXPECT_EQ(task[0].message, "Restart task 2 is triggered.");
  a["platform.ostrel.example/restart-task"] = "";
  HandleRestartConnectorTaskCondition(a, task, 2);
  EXPECT_EQ(task[0].status, "False");

  Conditions none;
  HandleRestartConnectorCondition(a, none);
  HandlePauseConnectorCondition(a, none);
  HandleResumeConnectorCondition(a, none);
  EXPECT_TRUE(none.empty());
}

TEST(HandleOstrelTelemetryConditions, Switches) {
  Conditions list;
  HandleOstrelTelemetryConditions(false, false, false, list);
  EXPECT_TRUE(list.empty());
  HandleOstrelTelemetryConditions(true, true, false, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, "True");
  EXPECT_EQ(list[0].message, "Ostrel Telemetry Reporter is ON, global=true, local=false");
  HandleOstrelTelemetryConditions(false, false, false, list);
  EXPECT_EQ(list[0].status, "False");
  EXPECT_EQ(list[0].message, "Ostrel Telemetry Reporter is ON, global=false, local=false");
  HandleOstrelTelemetryConditions(true, false, false, list);
  EXPECT_EQ(list[0].message, "Ostrel Telemetry Reporter is ON, global=true, local=false");
  EXPECT_EQ(list[0].reason, "OstrelTelemetryReporter");
}

}  // namespace
}  // namespace ostrel::status

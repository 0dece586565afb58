#include "pkg/status/status.h"

#include <string>

#include "pkg/common/settings.h"
#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "platform/json/json.h"

namespace ostrel::status {
namespace {

namespace ann = controller_pkg::annotations;

using common::EqualFold;
using controller_pkg::IntAt;
using controller_pkg::StringAt;

const std::string* Get(const Annotations& a, std::string_view key) {
  auto it = a.find(std::string(key));
  return it == a.end() ? nullptr : &it->second;
}

std::string Cut(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kMaxMessageBytes)));
}

// A condition mirroring a trigger annotation: only when the key is present,
// "True" when its value is "true" in any case.
void MirrorTrueAnnotation(const Annotations& a, std::string_view key, std::string_view reason,
                          std::string_view message, Conditions& list) {
  const std::string* v = Get(a, key);
  if (v == nullptr) return;
  SetStatusCondition(list, NewCondition(key, EqualFold(*v, "true") ? ConditionTrue : ConditionFalse, message, reason));
}

}  // namespace

Condition NewCondition(std::string_view type, std::string_view status, std::string_view message,
                       std::string_view reason) {
  Condition c;
  c.type = std::string(type);
  c.status = std::string(status);
  c.message = std::string(message);
  c.reason = std::string(reason);
  c.lastProbeTime = kube::Time::Now();
  c.lastTransitionTime = c.lastProbeTime;
  return c;
}

void SetStatusCondition(Conditions& list, Condition c) {
  if (Condition* existing = FindStatusCondition(list, c.type)) {
    if (existing->status != c.status || existing->reason != c.reason || existing->message != c.message) {
      existing->lastTransitionTime = c.lastTransitionTime.IsZero() ? kube::Time::Now() : c.lastTransitionTime;
    }
    existing->status = std::move(c.status);
    existing->reason = std::move(c.reason);
    existing->message = std::move(c.message);
    return;
  }
  if (c.lastTransitionTime.IsZero()) c.lastTransitionTime = kube::Time::Now();
  list.push_back(std::move(c));
}

void SetStatusConditions(Conditions& list, const Conditions& cs) {
  for (const auto& c : cs) SetStatusCondition(list, c);
}

const Condition* FindStatusCondition(const Conditions& list, std::string_view type) {
  for (const auto& c : list)
    if (c.type == type) return &c;
  return nullptr;
}

Condition* FindStatusCondition(Conditions& list, std::string_view type) {
  for (auto& c : list)
    if (c.type == type) return &c;
  return nullptr;
}

bool IsAppReadyConditionWithCreateFailed(const Conditions& list) {
  const Condition* c = FindStatusCondition(list, AppReadyCondition);
  return c != nullptr && c->status == ConditionFalse && c->reason == "CreateFailed";
}

void HandleStatefulSetConditions(const json::Value& sts, const v1beta1::CommonSpec& spec, Conditions& list) {
  const std::int64_t ready = IntAt(sts, {"status", "readyReplicas"});
  const std::int64_t replicas = spec.replicas;
  if (ready < replicas) {
    SetStatusCondition(list, NewCondition(StatefulSetAvailableCondition, ConditionFalse,
                                          std::to_string(replicas - ready) + " out of " + std::to_string(replicas) + " replicas are not ready",
                                          "MinimumReplicasUnavailable"));
    SetStatusCondition(list, NewCondition(ResourcesReadyCondition, ConditionFalse, "Kubernetes resources not ready.",
                                          "KubernetesResourcesNotReady"));
  } else {
    SetStatusCondition(list, NewCondition(StatefulSetAvailableCondition, ConditionTrue,
                                          "Deployment has minimum availability.", "MinimumReplicasAvailable"));
    SetStatusCondition(list, NewCondition(ResourcesReadyCondition, ConditionTrue, "Kubernetes resources ready.",
                                          "KubernetesResourcesReady"));
  }

  Annotations podAnnotations;
  if (auto t = sts.find("spec"); t != sts.end() && t->is_object()) {
    if (auto tp = t->find("template"); tp != t->end() && tp->is_object()) {
      if (auto m = tp->find("metadata"); m != tp->end() && m->is_object()) {
        if (auto a = m->find("annotations"); a != m->end() && a->is_object()) {
          for (const auto& [k, v] : a->items())
            if (v.is_string()) podAnnotations[k] = v.get<std::string>();
        }
      }
    }
  }
  auto rollSwitch = [&](const char* key, const char* reason, const char* message) {
    const std::string* v = Get(podAnnotations, key);
    if (v == nullptr) return;
    SetStatusCondition(list, NewCondition(key, EqualFold(*v, "false") ? ConditionTrue : ConditionFalse, message, reason));
  };
  rollSwitch(ann::ConfigRollAnnotation, "ConfigChangeRollIsDisabled", "Config roll is disabled.");
  rollSwitch(ann::SecretRollAnnotation, "SecretWatchIsDisabled", "Secret watch is disabled.");
  const bool rolledOut =
      StringAt(sts, {"status", "updateRevision"}) == StringAt(sts, {"status", "currentRevision"});
  auto revision = [&](const char* key, const char* reason, const char* message) {
    if (Get(podAnnotations, key) == nullptr) return;
    SetStatusCondition(list, NewCondition(key, rolledOut ? ConditionFalse : ConditionTrue, message, reason));
  };
  revision(ann::ConfigRevisionAnnotation, "ConfigurationIsUpdated", "Configuration is updated.");
  revision(ann::SecretRevisionAnnotation, "ReferenceSecretIsUpdated", "Reference secret is updated.");
}

void HandleClusterReadyCondition(Conditions& list, const v1beta1::CommonStatus& st) {
  if (st.readyReplicas == st.replicas) {
    SetStatusCondition(list, NewCondition(ClusterReadyCondition, ConditionTrue, "Cluster is ready.", "ClusterIsReady"));
  } else if (st.readyReplicas < st.replicas) {
    SetStatusCondition(list, NewCondition(ClusterReadyCondition, ConditionFalse,
                                          std::to_string(st.replicas - st.readyReplicas) + " out of " +
                                              std::to_string(st.replicas) + " replicas are not ready.",
                                          "ReplicasNotReady"));
  } else {
    SetStatusCondition(list, NewCondition(ClusterReadyCondition, ConditionFalse, "Cluster is scaling down.",
                                          "ClusterIsScalingDown"));
  }
}

void HandleClusterApplyFailedCondition(std::string_view errorText, Conditions& list) {
  SetStatusCondition(list, NewCondition(ClusterReadyCondition, ConditionFalse,
                                        errorText.empty() ? std::string("Unknown error.") : Cut(errorText),
                                        "ApplyFailed"));
}

std::string HandleAppReadyCondition(std::string_view currentState, const errors::ErrorValue& err, Conditions& list) {
  std::string state = currentState.empty() ? std::string(AppStateUnknown) : std::string(currentState);
  Condition fresh;
  Condition* c = FindStatusCondition(list, AppReadyCondition);
  if (c == nullptr) {
    fresh = NewCondition(AppReadyCondition, ConditionUnknown, "Application state is unknown", "AppStateUnknown");
    c = &fresh;
  }
  const bool appIssue = err && errors::GetKind(err) == errors::KindAppIssue;
  if (!appIssue) {
    if (!err || state == AppStateCreated) {
      c->status = ConditionTrue;
      c->reason = "Created";
      c->message = "Application is created";
      state = AppStateCreated;
    }
  } else {
    bool hasDelete = false, hasCreate = false;
    for (const auto& op : errors::GetOps(err)) {
      if (op.str() == "app.delete") hasDelete = true;
      if (op.str() == "app.create") hasCreate = true;
    }
    std::string next;
    const std::string& reason = c->reason;
    if (reason == "AppStateUnknown") {
      next = hasDelete ? "DeleteFailed" : state == AppStateCreated ? "UpdateFailed" : "CreateFailed";
    } else if (reason == "Created" || reason == "UpdateFailed") {
      next = hasDelete ? "DeleteFailed" : "UpdateFailed";
    } else if (reason == "CreateFailed") {
      next = !hasCreate && state == AppStateCreated ? "UpdateFailed" : "CreateFailed";
    }
    if (!next.empty()) {
      c->reason = next;
      c->status = ConditionFalse;
      c->message = Cut(err.Text());
    }
    state = AppStateFailed;
  }
  if (c == &fresh) SetStatusCondition(list, fresh);
  return state;
}

void HandleCRConditions(const Annotations& a, Conditions& list) {
  MirrorTrueAnnotation(a, ann::ForceReconcileAnnotation, "ForceReconcileIsTriggered", "Force reconcile is triggered.",
                       list);
  MirrorTrueAnnotation(a, ann::BlockReconcileAnnotation, "ReconcileIsBlocked", "Reconcile is blocked.", list);
  MirrorTrueAnnotation(a, ann::KRaftMigrationHoldOffAnnotation, "KRaftMigrationControllerCreationDisable",
                       "KRaftMigration is enabled, Controller creation is in hold off state.", list);
}

void HandleOstrelTelemetryConditions(bool enabled, bool localEnabled, Conditions& list) {
  HandleOstrelTelemetryConditions(common::Telemetry().telemetryEnabledForVanth, enabled, localEnabled, list);
}

void HandleOstrelTelemetryConditions(bool globalEnabled, bool enabled, bool localEnabled, Conditions& list) {
  constexpr std::string_view kOn = "Ostrel Telemetry Reporter is ON";
  constexpr char kReason[] = "OstrelTelemetryReporter";
  if (!globalEnabled && !localEnabled) {
    if (FindStatusCondition(list, OstrelTelemetryCondition) != nullptr)
      SetStatusCondition(list, NewCondition(OstrelTelemetryCondition, ConditionFalse,
                                            std::string(kOn) + ", global=false, local=false", kReason));
    return;
  }
  if (enabled) {
    SetStatusCondition(list, NewCondition(OstrelTelemetryCondition, ConditionTrue,
                                          std::string(kOn) + ", global=" + (globalEnabled ? "true" : "false") + ", local=" + (localEnabled ? "true" : "false"),
                                          kReason));
    return;
  }
  SetStatusCondition(list, NewCondition(OstrelTelemetryCondition, ConditionFalse,
                                        std::string(kOn) + ", global=true, local=false", kReason));
}

void HandleSchemaExporterAnnotationConditions(const Annotations& a, Conditions& list) {
  MirrorTrueAnnotation(a, ann::SchemaExporterPauseAnnotation, "PauseSchemaExporter",
                       "Pause schema exporter is triggered.", list);
  MirrorTrueAnnotation(a, ann::SchemaExporterResumeAnnotation, "ResumeSchemaExporter",
                       "Resume schema exporter is triggered.", list);
  MirrorTrueAnnotation(a, ann::SchemaExporterResetAnnotation, "ResetSchemaExporter",
                       "Reset schema exporter is triggered.", list);
}

void HandleRestartConnectorCondition(const Annotations& a, Conditions& list) {
  MirrorTrueAnnotation(a, ann::ConnectorRestartAnnotation, "RestartConnector", "Restart connector is triggered.", list);
}
void HandlePauseConnectorCondition(const Annotations& a, Conditions& list) {
  MirrorTrueAnnotation(a, ann::ConnectorPauseAnnotation, "PauseConnector", "Pause connector is triggered.", list);
}
void HandleResumeConnectorCondition(const Annotations& a, Conditions& list) {
  MirrorTrueAnnotation(a, ann::ConnectorResumeAnnotation, "ResumeConnector", "Resume connector is triggered.", list);
}

void HandleRestartConnectorTaskCondition(const Annotations& a, Conditions& list, std::int64_t task) {
  const std::string* v = Get(a, ann::ConnectorRestartTaskAnnotation);
  if (v == nullptr) return;
  SetStatusCondition(list, NewCondition(std::string(ann::ConnectorRestartTaskAnnotation) + "-" + std::to_string(task),
                                        v->empty() ? ConditionFalse : ConditionTrue,
                                        "Restart task " + std::to_string(task) + " is triggered.", "RestartTask"));
}

}  // namespace ostrel::status

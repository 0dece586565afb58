#pragma once
// Status conditions: making one, merging one into a resource's list, and the
// handlers every reconciler calls while it computes a resource's status.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "platform/json/raw.h"

namespace ostrel::status {

using Condition = v1beta1::Condition;
using Conditions = std::vector<Condition>;
using Annotations = std::map<std::string, std::string>;

inline constexpr char ConditionTrue[] = "True";
inline constexpr char ConditionFalse[] = "False";
inline constexpr char ConditionUnknown[] = "Unknown";

inline constexpr char StatefulSetAvailableCondition[] = "platform.ostrel.example/statefulset-available";
inline constexpr char ResourcesReadyCondition[] = "platform.ostrel.example/resources-ready";
inline constexpr char ClusterReadyCondition[] = "platform.ostrel.example/cluster-ready";
inline constexpr char AppReadyCondition[] = "platform.ostrel.example/app-ready";
inline constexpr char OstrelTelemetryCondition[] = "platform.ostrel.example/ostrel-telemetry";

// Application states of the day-2 resources.
inline constexpr char AppStateCreated[] = "Created";
inline constexpr char AppStateFailed[] = "Failed";
inline constexpr char AppStateUnknown[] = "Unknown";

// Messages taken from an error are cut to this many bytes.
inline constexpr std::size_t kMaxMessageBytes = 400;

// A condition whose probe and transition times are now.
Condition NewCondition(std::string_view type, std::string_view status, std::string_view message,
                       std::string_view reason);
// Merges by type: an existing condition takes the new status, reason and
// message, and moves its transition time only when one of them changed.
void SetStatusCondition(Conditions& list, Condition c);
void SetStatusConditions(Conditions& list, const Conditions& cs);
// The first condition of the type, or nullptr.
const Condition* FindStatusCondition(const Conditions& list, std::string_view type);
Condition* FindStatusCondition(Conditions& list, std::string_view type);
bool IsAppReadyConditionWithCreateFailed(const Conditions& list);

// From the StatefulSet's ready replicas against spec.replicas, and the
// roll switches and revision hashes of its pod template.
void HandleStatefulSetConditions(const nlohmann::ordered_json& statefulSet, const v1beta1::CommonSpec& spec,
                                 Conditions& list);
void HandleClusterReadyCondition(Conditions& list, const v1beta1::CommonStatus& status);
void HandleClusterApplyFailedCondition(std::string_view errorText, Conditions& list);
// Keeps the app-ready condition of a day-2 resource; returns the new
// application state.
std::string HandleAppReadyCondition(std::string_view currentState, const errors::ErrorValue& err,
                                    Conditions& list);
void HandleCRConditions(const Annotations& annotations, Conditions& list);
// The global switch is the process-wide telemetryEnabledForVanth.
void HandleOstrelTelemetryConditions(bool enabled, bool localEnabled, Conditions& list);
void HandleOstrelTelemetryConditions(bool globalEnabled, bool enabled, bool localEnabled, Conditions& list);
void HandleSchemaExporterAnnotationConditions(const Annotations& annotations, Conditions& list);
void HandleRestartConnectorCondition(const Annotations& annotations, Conditions& list);
void HandlePauseConnectorCondition(const Annotations& annotations, Conditions& list);
void HandleResumeConnectorCondition(const Annotations& annotations, Conditions& list);
void HandleRestartConnectorTaskCondition(const Annotations& annotations, Conditions& list, std::int64_t task);

}  // namespace ostrel::status

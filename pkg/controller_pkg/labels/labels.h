#pragma once
// The labels of managed objects, the selector labels that join pods and
// Services, and the checks of labels and annotations that users add.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "platform/json/raw.h"
#include "platform/kube/meta.h"

namespace ostrel::controller_pkg::labels {

using LabelMap = std::map<std::string, std::string>;

inline constexpr char OstrelPlatformLabel[] = "ostrel-platform";
inline constexpr char ManagedByLabel[] = "app.kubernetes.io/managed-by";
inline constexpr char ManagedByValue[] = "ostrel-operator";
inline constexpr char TypeLabel[] = "type";
inline constexpr char CRNameLabel[] = "cr-name";
inline constexpr char AppLabel[] = "app";
inline constexpr char ClusterIdLabel[] = "clusterId";
// Label of every StatefulSet pod template: the owning resource's lower-case kind.
inline constexpr char PodTypeLabel[] = "platform.ostrel.example/type";

// The standard labels of objects of a resource of this kind: "ostrel-platform"
// "true", "app.kubernetes.io/managed-by" "ostrel-operator", "type" the
// lower-case kind and "cr-name" the resource's name. Also the list selector
// that finds all objects of one resource.
LabelMap Labels(std::string_view resourceKind, const kube::ObjectMeta& resource);
// The same for one managed object (its JSON document); when it is a
// StatefulSet, its pod template gets "platform.ostrel.example/type" with the
// lower-case kind (replacing an earlier value).
LabelMap Labels(std::string_view resourceKind, const kube::ObjectMeta& resource,
                nlohmann::ordered_json& object);

// The selector labels of a component: "ostrel-platform" "true", "app" and
// "type" the component name, "clusterId" the namespace.
LabelMap MatchLabelSelector(std::string_view name, std::string_view ns);

// The text form of a StatefulSet's (JSON document's) label selector, its
// requirements sorted by key and joined by ","; "" when it has none or it
// cannot be converted.
std::string GetLabelSelector(const nlohmann::ordered_json& statefulSet);

// Annotation keys must not hold "platform.ostrel.example" (an input error)
// and must be valid label keys. Values are not checked.
errors::Status ValidateAnnotations(const std::map<std::string, std::string>& annotations);
// Label keys must not be the operator's own (an input error) and keys and
// values must follow the Kubernetes label syntax.
errors::Status ValidateLabels(const LabelMap& labels);

// The Kubernetes label-key check (a qualified name): the messages, empty when valid.
std::vector<std::string> IsQualifiedName(std::string_view key);
// The Kubernetes label-value check: the messages, empty when valid.
std::vector<std::string> IsValidLabelValue(std::string_view value);

}  // namespace ostrel::controller_pkg::labels

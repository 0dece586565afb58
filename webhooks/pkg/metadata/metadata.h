#pragma once
// The labels and annotations the admission webhooks read. Every opt-out is a
// label whose value is "true" in any letter case.

#include <map>
#include <string>
#include <string_view>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "platform/gotext/gotext.h"

namespace ostrel::webhooks::metadata {

inline constexpr std::string_view WebhookPrefix = "ostrel-operator.webhooks.platform.ostrel.example/";

// Labels on a resource (or its namespace) that let a request through.
inline constexpr char DisableLabel[] = "ostrel-operator.webhooks.platform.ostrel.example/disable";
inline constexpr char AllowPVDeletionLabel[] = "ostrel-operator.webhooks.platform.ostrel.example/allow-pv-deletion";
inline constexpr char AllowDuringKRaftMigrationLabel[] =
    "ostrel-operator.webhooks.platform.ostrel.example/allow-request-during-kraft-migration";
inline constexpr char AllowStatefulSetDeletionLabel[] =
    "ostrel-operator.webhooks.platform.ostrel.example/allow-statefulset-deletion";
inline constexpr char AllowKafkaPodDeletionLabel[] =
    "ostrel-operator.webhooks.platform.ostrel.example/allow-kafka-pod-deletion";

// Annotations: the operator's own, and the pod guard's.
using controller_pkg::annotations::ClusterScaleMetadataAnnotation;
using controller_pkg::annotations::KRaftMigrationLockAnnotation;
inline constexpr char InflightKafkaPodDeletionAnnotation[] =
    "ostrel-operator.webhooks.platform.ostrel.example/inflight-kafka-pod-deletion";

// Labels of managed StatefulSets and pods: the operator's own.
using controller_pkg::labels::AppLabel;
using controller_pkg::labels::CRNameLabel;
using controller_pkg::labels::PodTypeLabel;
using controller_pkg::labels::TypeLabel;

// "true" in any letter case.
inline bool IsTrue(std::string_view v) { return gotext::EqualFold(v, "true"); }
// Whether the map holds the key with a true value.
inline bool HasTrue(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it != m.end() && IsTrue(it->second);
}

}  // namespace ostrel::webhooks::metadata

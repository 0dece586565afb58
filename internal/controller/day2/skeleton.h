#pragma once
// The steps every day-2 reconciler shares: the latency sample, the block and
// force annotations, the status write, the metadata of a stored copy, the
// mapping of a failed apply and the final metadata write.

#include <chrono>

#include "internal/controller/day2/day2.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/typed.h"
#include "pkg/metrics/metrics.h"
#include "platform/gotext/gotext.h"

namespace ostrel::controller::day2::detail {

namespace annotations = controller_pkg::annotations;

// Records the reconcile's duration when it goes out of scope.
struct LatencySample {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const char* kind;
  bool armed = false;
  ~LatencySample() {
    if (armed) metrics::RecordLatency(metrics::ControllerReconcileLatencyTime, start, kind);
  }
};

inline bool Blocked(const kube::ObjectMeta& meta) {
  auto it = meta.annotations.find(annotations::BlockReconcileAnnotation);
  return it != meta.annotations.end() && gotext::EqualFold(it->second, "true");
}

inline bool ForceReconcile(const kube::ObjectMeta& meta) {
  auto it = meta.annotations.find(annotations::ForceReconcileAnnotation);
  return it != meta.annotations.end() && gotext::EqualFold(it->second, "true");
}

// Writes the status; the resource takes the new resource version.
template <class CR>
errors::Status StoreStatus(const controller_pkg::VanthClient& base, CR& cr) {
  json::Value obj = k8s::ToObject(cr);
  if (auto st = base.UpdateStatus(obj); !st) return st;
  cr.metadata.resourceVersion = controller_pkg::StringAt(obj, {"metadata", "resourceVersion"});
  return {};
}

// The finalizer step may store the resource: go on with that copy's metadata.
template <class CR>
void TakeStoredMetadata(const json::Value& obj, CR& cr) {
  if (auto stored = k8s::FromObject<CR>(obj)) cr.metadata = std::move(stored->metadata);
}

// The count, the log and the mapping of a failed apply.
inline Outcome ApplyFailed(const Collaborators& c, const log::Logger& log, const char* kind, const kube::ObjectMeta& meta,
                    const json::Value& obj, const errors::ErrorValue& err) {
  log.Error(err, "apply failed");
  metrics::ReconcileErrors.Add(1, {{metrics::MetricAttributeControllerKey, std::string(kind)}});
  return controller_pkg::ErrorTypes(c.Recorder, meta.name, meta.namespace_, obj, err);
}

// Force annotations reset, then the resource stored when its annotations or
// owner references changed.
template <class CR>
errors::Status UpdateMetadata(const Collaborators& c, const CR& before, CR& cr) {
  annotations::CleanUpForceAnnotations(cr.metadata);
  json::Value changed = k8s::ToObject(cr);
  return controller_pkg::UpdateMetadataIfNeeded(c.Client, k8s::ToObject(before), changed);
}

}  // namespace ostrel::controller::day2::detail

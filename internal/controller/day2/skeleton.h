#pragma once
// The steps every day-2 reconciler shares: the opening read, the latency
// sample, the block and force annotations, the status write, the finalizer
// step, the mapping of a failed apply and the closing status and metadata
// writes.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/day2/day2.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/metrics/metrics.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/frame/frame.h"
#include "platform/gotext/gotext.h"

namespace ostrel::controller::day2::detail {

namespace annotations = controller_pkg::annotations;

// The request's logger, named after the resource.
inline log::Logger RequestLogger(const Collaborators& c, std::string_view ns, std::string_view name) {
  log::Logger log = c.Log.WithValues("name", std::string(name), "namespace", std::string(ns));
  log.Debug("reconcile triggered");
  return log;
}

// The opening read: the resource, or the outcome to return (nothing to do
// when it is gone, the error when it could not be read).
template <class CR>
std::expected<CR, Outcome> ReadResource(const Collaborators& c, std::string_view ns, std::string_view name) {
  auto read = k8s::GetResource<CR>(c.Client, ns, name);
  if (read) return std::move(*read);
  if (k8s::IsNotFound(read.error())) return std::unexpected(Outcome{});
  return std::unexpected(Outcome{result, read.error()});
}

using metrics::LatencySample;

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

// The block step: a blocked resource gets its conditions from the
// annotations, stored, and the outcome to return; nullopt when not blocked.
template <class CR>
std::optional<Outcome> BlockStep(const controller_pkg::VanthClient& base, const log::Logger& log, CR& cr) {
  if (!Blocked(cr.metadata)) return std::nullopt;
  log.Info("reconcile is blocked", "annotation", std::string(annotations::BlockReconcileAnnotation));
  status::HandleCRConditions(cr.metadata.annotations, cr.status.conditions);
  if (auto st = StoreStatus(base, cr); !st) return Outcome{result, st.error()};
  return Outcome{};
}

// The finalizer step: the key added to a live resource, or, under
// deletion, the hooks run and the key removed. nullopt: go on, with the
// stored copy's metadata; else the outcome to return (nothing more to do
// once released). A failure marks the resource failed (and its application
// state on an application issue) and stores the status.
template <class CR>
std::optional<Outcome> FinalizerStep(const Collaborators& c, const controller_pkg::VanthClient& base,
                                     const log::Logger& log, std::string_view key,
                                     const std::vector<controller_pkg::PreDeleteHookFns>& hooks, CR& cr) {
  json::Value obj = k8s::ToObject(cr);
  controller_pkg::Finalizer finalizer{c.Client, c.Reader, obj, log};
  auto released = finalizer.AddOrRemoveFinalizers(key, hooks);
  if (!released) {
    cr.status.state = transformers::day2::frame::StateError;
    if (errors::GetKind(released.error()) == errors::KindAppIssue)
      cr.status.appState = status::HandleAppReadyCondition(cr.status.appState, released.error(), cr.status.conditions);
    if (auto st = StoreStatus(base, cr); !st) return Outcome{result, st.error()};
    return Outcome{result, released.error()};
  }
  if (*released) return Outcome{};
  // Go on with the stored copy's metadata, unless its spec moved meanwhile.
  if (!k8s::TakeStoredMetadata(obj, cr)) return Outcome{controller_pkg::ResultReadAgain, {}};
  return std::nullopt;
}

// The log, the reconcile-error count and the mapping of a failed apply; the
// mapping counts a missing Secret or ConfigMap reference.
inline Outcome ApplyFailed(const Collaborators& c, const log::Logger& log, const char* kind,
                           const kube::ObjectMeta& meta, const json::Value& obj, const errors::ErrorValue& err) {
  log.Error(err, "apply failed");
  metrics::ReconcileErrors.Add(1, {{metrics::MetricAttributeControllerKey, std::string(kind)}});
  return controller_pkg::ErrorTypes(c.Recorder, meta.name, meta.namespace_, obj, err, metrics::CountSecretRefError);
}

// Force annotations reset, then the resource stored when its annotations or
// owner references changed.
template <class CR>
errors::Status UpdateMetadata(const Collaborators& c, const CR& before, CR& cr) {
  annotations::CleanUpForceAnnotations(cr.metadata);
  json::Value changed = k8s::ToObject(cr);
  return controller_pkg::UpdateMetadataIfNeeded(c.Client, k8s::ToObject(before), changed);
}

// The closing step: the status stored when it changed, then the metadata;
// the apply's outcome unless a write failed.
template <class CR>
Outcome StoreChanges(const Collaborators& c, const controller_pkg::VanthClient& base, const CR& before, CR& cr,
                     const Outcome& outcome) {
  if (!(cr.status == before.status)) {
    if (auto st = StoreStatus(base, cr); !st) return {outcome.result, st.error()};
  }
  if (auto st = UpdateMetadata(c, before, cr); !st) return {requeue, st.error()};
  return outcome;
}

}  // namespace ostrel::controller::day2::detail

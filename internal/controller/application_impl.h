#pragma once
// The skeleton of the application reconcilers; instantiated for the five
// kinds in kinds.cc (and by the tests).

#include <utility>

#include "internal/controller/application.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"

namespace ostrel::controller {

template <class K>
Outcome ApplicationReconciler<K>::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  detail::LatencySample latency{std::chrono::steady_clock::now(), K::Lower};
  log::Logger log;
  CR cr;
  json::Value crObj;
  if (auto done = detail::Open(c_, *base_, ns, name, latency, log, cr, crObj)) return *done;

  if (auto done = detail::Finalize(c_, log, K::Finalizer, cr, crObj)) return *done;

  if constexpr (K::SingleReplica) {
    if (cr.spec.replicas > 1) {
      errors::ErrorValue err = errors::New(K::SingleReplicaMessage);
      log.Error({}, K::SingleReplicaMessage);
      c_.Recorder.Event(crObj, controller_pkg::EventTypeWarning, "FailedToCreate", K::SingleReplicaMessage);
      return Outcome{{}, err};
    }
  }

  return detail::ApplyAndStoreStatus(c_, *base_, log, K::Lower, cr, crObj,
                                     [&](Outcome& outcome) { return apply(stop, log, cr, crObj, outcome); });
}

template <class K>
errors::Status ApplicationReconciler<K>::apply(std::stop_token stop, const log::Logger& log, CR& cr,
                                               json::Value& crObj, Outcome& outcome) const {
  // 1-3: build and render.
  auto made = newBuilder_(cr, c_.Client, c_.Reader, log, K::BuilderOptions(extra_, c_, cr, log));
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<Builder> builder = std::move(*made);
  auto rendered = builder->Transform();
  if (!rendered) return std::unexpected(rendered.error());
  controller_pkg::ResourcesMap resources = std::move(*rendered);
  K::Built(c_, *builder, crObj);

  // 4: the pod overlay; its failure is held back until the objects are written.
  auto overlay = workflow::podoverlay::PodOverlayWorkflow(c_.Client, crObj, cr.spec.podTemplate, resources, log);

  // 5-6: the objects, written as the builder's copy of the resource sees them
  // (its in-memory switches such as disable-pdb).
  auto applier = controller_pkg::NewResource(c_.Client, *base_, detail::ApplierOptions(cr.spec));
  const json::Value built = k8s::ToObject(builder->Resource());
  auto applied = applier->CreateOrUpdateK8sResources(built, resources);
  if (applied.err) return std::unexpected(applied.err);
  // The force switches (a certificate renewal among them) are set back once
  // the objects are written: a later step may fail, and a switch left on
  // would renew the certificate, and so roll the pods, on every reconcile.
  if (auto st = applier->UpdateOrRemoveAnnotations(crObj); !st) return st;
  cr.metadata.resourceVersion = controller_pkg::StringAt(crObj, {"metadata", "resourceVersion"});
  cr.metadata.annotations = controller_pkg::AnnotationsOf(crObj);
  if (!(cr.spec.authorization && cr.spec.authorization->type == "rbac")) {
    if (auto st = detail::DeleteInternalRolebindings(c_.Reader, *base_, crObj, cr.metadata); !st)
      return st;
  }

  // 7-10: status, garbage collection, conditions.
  const CR previous = cr;
  builder->Status(applied.statefulSet, cr.status);
  Collected gc = garbageCollect(previous, cr, crObj, applied.statefulSet, resources);
  detail::CollectionAndOverlayConditions(gc.runner.get(), overlay.manager.get(), cr.status.conditions);
  errors::ErrorValue own = K::OwnStatus(extra_, c_, stop, cr);

  // 11-12.
  if (overlay.err) return std::unexpected(overlay.err);
  if (gc.err) return std::unexpected(gc.err);
  if (auto st = applier->UpdateOrRemoveAnnotations(crObj); !st) return st;
  cr.metadata.resourceVersion = controller_pkg::StringAt(crObj, {"metadata", "resourceVersion"});
  cr.metadata.annotations = controller_pkg::AnnotationsOf(crObj);

  // 13.
  if (own && errors::GetKind(own) == errors::KindListConnectorPluginsIssue)
    outcome.result = controller_pkg::ReconcileResult{true, PluginListingRetry};
  return {};
}

template <class K>
typename ApplicationReconciler<K>::Collected ApplicationReconciler<K>::garbageCollect(
    const CR& previous, const CR& cr, const json::Value& crObj, const json::Value& statefulSet,
    const controller_pkg::ResourcesMap& resources) const {
  collection::Check cleanup = K::PhaseCleanup
                                  ? collection::PhaseRunningCheck(cr.status.phase)
                                  : collection::StatefulSetReadyReplicasCheck(cr.spec.replicas, statefulSet);
  std::vector<std::unique_ptr<collection::GarbageCollection>> members;
  members.push_back(collection::NewExternalAccessGarbageCollection(
      c_.Reader, *base_, crObj, c_.Log, collection::ExternalAccessCheck(k8s::ToObject(cr), k8s::ToObject(previous)),
      cleanup));
  members.push_back(collection::NewSecretGarbageCollection(
      c_.Reader, *base_, crObj, c_.Log,
      collection::InternalSecretsCheck(cr.status.internalSecrets, previous.status.internalSecrets), cleanup));
  if constexpr (K::ScaleDown != nullptr) {
    members.push_back(collection::NewScaleDownGarbageCollection(
        c_.Reader, *base_, crObj, c_.Log, K::ScaleDown,
        collection::ScaleDownCheck(cr.spec.replicas, previous.status.replicas), cleanup));
  }
  Collected out;
  out.runner = std::make_unique<collection::GarbageCollectionsRunner>(std::move(members), c_.Reader, *base_, crObj,
                                                                       c_.Log, cleanup);
  // Which collections are due (queued ones kept in the condition included).
  if (auto st = out.runner->Prepare(cr.status); !st) {
    out.err = st.error();
    return out;
  }
  if (auto st = out.runner->Collect(resources); !st) out.err = st.error();
  return out;
}

}  // namespace ostrel::controller

#include "internal/controller/day2/schema.h"

#include "internal/controller/day2/skeleton.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/k8s/errors.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/schema/schema.h"

namespace ostrel::controller::day2 {

namespace frame = transformers::day2::frame;
using namespace detail;  // NOLINT(google-build-using-namespace)

SchemaReconciler::SchemaReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                                   lexicor_client::LexicorRestAPIFactory builder)
    : c_(std::move(c)), base_(std::move(base)), builder_(std::move(builder)) {}

Outcome SchemaReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  using CR = v1beta1::Schema;
  const log::Logger log = c_.Log.WithValues("name", std::string(name), "namespace", std::string(ns));
  log.Debug("reconcile triggered");
  auto read = k8s::GetResource<CR>(c_.Client, ns, name);
  if (!read) {
    if (k8s::IsNotFound(read.error())) return {};
    return {result, read.error()};
  }
  LatencySample latency{.kind = "schema", .armed = true};
  CR cr = std::move(*read);
  const http::RequestContext ctx = frame::RequestContext(stop);
  transformers::day2::schema::Transformer tr(frame::Env{c_.Client, c_.Reader, c_.Rest}, builder_, log);

  json::Value obj = k8s::ToObject(cr);
  controller_pkg::Finalizer finalizer{c_.Client, c_.Reader, obj, log};
  controller_pkg::PreDeleteHookFns removeSubject = [&](const kube::Writer&, const kube::Reader&, const json::Value&,
                                                       const log::Logger&) { return tr.RemoveSubject(ctx, cr); };
  controller_pkg::PreDeleteHookFns releaseConfigMap = [&](const kube::Writer&, const kube::Reader&,
                                                          const json::Value&, const log::Logger&) {
    return tr.removeFinalizerFromRefConfigMap(cr);
  };
  auto released = finalizer.AddOrRemoveFinalizers(
      controller_pkg::SchemaFinalizer, {removeSubject, releaseConfigMap, controller_pkg::RemoveFinalizerFromRefSecret});
  if (!released) {
    cr.status.state = frame::StateError;
    if (errors::GetKind(released.error()) == errors::KindAppIssue)
      cr.status.appState = status::HandleAppReadyCondition(cr.status.appState, released.error(), cr.status.conditions);
    if (auto st = StoreStatus(*base_, cr); !st) return {result, st.error()};
    return {result, released.error()};
  }
  if (*released) return {};
  TakeStoredMetadata(obj, cr);

  if (Blocked(cr.metadata)) {
    log.Info("reconcile is blocked", "annotation", std::string(annotations::BlockReconcileAnnotation));
    status::HandleCRConditions(cr.metadata.annotations, cr.status.conditions);
    if (auto st = StoreStatus(*base_, cr); !st) return {result, st.error()};
    return {};
  }

  const CR before = cr;
  Outcome outcome{result, {}};
  errors::Status applied = tr.Transform(ctx, cr);
  if (applied) applied = tr.Workflow(ctx, cr);
  if (!applied) {
    outcome = ApplyFailed(c_, log, "schema", cr.metadata, k8s::ToObject(cr), applied.error());
  } else if (tr.Requeue()) {
    outcome = {requeue, {}};
  }
  tr.Status(cr);
  cr.status.appState = status::HandleAppReadyCondition(cr.status.appState, applied ? errors::ErrorValue() : applied.error(),
                                                       cr.status.conditions);
  if (!(cr.status == before.status)) {
    if (auto st = StoreStatus(*base_, cr); !st) return {outcome.result, st.error()};
  }
  if (auto st = UpdateMetadata(c_, before, cr); !st) return {requeue, st.error()};
  return outcome;
}

}  // namespace ostrel::controller::day2

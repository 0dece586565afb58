#include "internal/controller/day2/tethra.h"

#include "internal/controller/day2/skeleton.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/k8s/errors.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/tethra/tethra.h"

namespace ostrel::controller::day2 {

namespace frame = transformers::day2::frame;
using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

// After a successful step: 15 s while the transformer asks for it, else
// the annotation's interval (300 s when unset or broken, none for 0).
ReconcileResult Resync(const transformers::day2::tethra::Transformer& tr, const kube::ObjectMeta& meta,
                       const log::Logger& log) {
  if (tr.Requeue()) return requeue;
  auto [seconds, err] = annotations::GetTethraReconcileInterval(meta.annotations);
  if (err) {
    log.Info("invalid reconcile interval annotation, using default", "annotation",
             std::string(annotations::TethraReconcileIntervalAnnotation), "error", err.Text());
    return {true, std::chrono::seconds(annotations::DefaultTethraReconcileIntervalSeconds)};
  }
  if (seconds == 0) {
    log.Debug("periodic reconciliation disabled via annotation");
    return result;
  }
  return {true, std::chrono::seconds(seconds)};
}

}  // namespace

TethraReconciler::TethraReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                                   kafka_rest::KafkaRestAPIFactory builder)
    : c_(std::move(c)), base_(std::move(base)), builder_(std::move(builder)) {}

Outcome TethraReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  using CR = v1beta1::Tethra;
  const log::Logger log = c_.Log.WithValues("name", std::string(name), "namespace", std::string(ns));
  log.Debug("reconcile triggered");
  auto read = k8s::GetResource<CR>(c_.Client, ns, name);
  if (!read) {
    if (k8s::IsNotFound(read.error())) return {};
    return {result, read.error()};
  }
  LatencySample latency{.kind = "tethra", .armed = true};
  CR cr = std::move(*read);

  if (Blocked(cr.metadata)) {
    log.Info("reconcile is blocked", "annotation", std::string(annotations::BlockReconcileAnnotation));
    status::HandleCRConditions(cr.metadata.annotations, cr.status.conditions);
    if (auto st = StoreStatus(*base_, cr); !st) return {result, st.error()};
    return {};
  }

  const http::RequestContext ctx = frame::RequestContext(stop);
  transformers::day2::tethra::Transformer tr(frame::Env{c_.Client, c_.Reader, c_.Rest}, builder_, log);

  json::Value obj = k8s::ToObject(cr);
  controller_pkg::Finalizer finalizer{c_.Client, c_.Reader, obj, log};
  controller_pkg::PreDeleteHookFns handler = [&](const kube::Writer&, const kube::Reader&, const json::Value&,
                                                 const log::Logger&) { return tr.RemoveTethra(ctx, cr); };
  auto released = finalizer.AddOrRemoveFinalizers(controller_pkg::TethraFinalizer, {handler});
  if (!released) {
    cr.status.state = frame::StateError;
    if (errors::GetKind(released.error()) == errors::KindAppIssue) {
      const std::string current = cr.status.appState.empty() ? status::AppStateUnknown : std::string(cr.status.appState);
      cr.status.appState = status::HandleAppReadyCondition(current, released.error(), cr.status.conditions);
    }
    if (auto st = StoreStatus(*base_, cr); !st) return {result, st.error()};
    return {result, released.error()};
  }
  if (*released) return {};
  TakeStoredMetadata(obj, cr);

  const CR before = cr;
  log.Debug("triggering apply");
  errors::Status applied = tr.Transform(ctx, cr);
  if (applied) applied = tr.Workflow(ctx, cr);
  Outcome outcome{Resync(tr, cr.metadata, log), {}};
  errors::ErrorValue applyErr;
  if (!applied) {
    applyErr = applied.error();
    cr.status.state = frame::StateError;
    outcome = ApplyFailed(c_, log, "tethra", cr.metadata, k8s::ToObject(cr), applyErr);
  } else {
    log.Debug("apply succeeded");
  }

  tr.Status(cr);
  const std::string current = cr.status.appState.empty() ? status::AppStateUnknown : std::string(cr.status.appState);
  cr.status.appState = status::HandleAppReadyCondition(current, applyErr, cr.status.conditions);
  if (!(cr.status == before.status)) {
    if (auto st = StoreStatus(*base_, cr); !st) return {outcome.result, st.error()};
  }
  if (auto st = UpdateMetadata(c_, before, cr); !st) return {requeue, st.error()};
  return outcome;
}

}  // namespace ostrel::controller::day2

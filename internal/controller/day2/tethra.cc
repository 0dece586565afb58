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


Outcome TethraReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  using CR = v1beta1::Tethra;
  const log::Logger log = RequestLogger(c_, ns, name);
  auto read = ReadResource<CR>(c_, ns, name);
  if (!read) return read.error();
  LatencySample latency{.kind = "tethra", .armed = true};
  CR cr = std::move(*read);
  if (auto blocked = BlockStep(*base_, log, cr)) return *blocked;

  const http::RequestContext ctx = frame::RequestContext(stop);
  transformers::day2::tethra::Transformer tr(frame::Env{c_.Client, c_.Reader, c_.Rest}, builder_, log);

  controller_pkg::PreDeleteHookFns handler = [&](const kube::Writer&, const kube::Reader&, const json::Value&,
                                                 const log::Logger&) { return tr.RemoveTethra(ctx, cr); };
  if (auto done = FinalizerStep(c_, *base_, log, controller_pkg::TethraFinalizer, {handler}, cr)) return *done;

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
  cr.status.appState = status::HandleAppReadyCondition(cr.status.appState, applyErr, cr.status.conditions);
  return StoreChanges(c_, *base_, before, cr, outcome);
}

}  // namespace ostrel::controller::day2

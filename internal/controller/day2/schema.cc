#include "internal/controller/day2/schema.h"

#include "internal/controller/day2/skeleton.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/k8s/errors.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/schema/schema.h"

namespace ostrel::controller::day2 {

namespace frame = transformers::day2::frame;
using namespace detail;  // NOLINT(google-build-using-namespace)


Outcome SchemaReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  using CR = v1beta1::Schema;
  const log::Logger log = RequestLogger(c_, ns, name);
  auto read = ReadResource<CR>(c_, ns, name);
  if (!read) return read.error();
  LatencySample latency{.kind = "schema", .armed = true};
  CR cr = std::move(*read);
  const http::RequestContext ctx = frame::RequestContext(stop);
  transformers::day2::schema::Transformer tr(frame::Env{c_.Client, c_.Reader, c_.Rest}, builder_, log);

  controller_pkg::PreDeleteHookFns removeSubject = [&](const kube::Writer&, const kube::Reader&, const json::Value&,
                                                       const log::Logger&) { return tr.RemoveSubject(ctx, cr); };
  controller_pkg::PreDeleteHookFns releaseConfigMap = [&](const kube::Writer&, const kube::Reader&,
                                                          const json::Value&, const log::Logger&) {
    return tr.removeFinalizerFromRefConfigMap(cr);
  };
  if (auto done = FinalizerStep(c_, *base_, log, controller_pkg::SchemaFinalizer,
                                {removeSubject, releaseConfigMap}, cr))
    return *done;
  if (auto blocked = BlockStep(*base_, log, cr)) return *blocked;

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
  return StoreChanges(c_, *base_, before, cr, outcome);
}

}  // namespace ostrel::controller::day2

#include "internal/controller/day2/schemaexporter.h"

#include "api/v1beta1/codec.h"
#include "internal/controller/day2/skeleton.h"
#include "pkg/common/hash.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/k8s/errors.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/schemaexporter/schemaexporter.h"

namespace ostrel::controller::day2 {

namespace frame = transformers::day2::frame;
using namespace detail;  // NOLINT(google-build-using-namespace)


Outcome SchemaExporterReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  using CR = v1beta1::SchemaExporter;
  const log::Logger log = RequestLogger(c_, ns, name);
  auto read = ReadResource<CR>(c_, ns, name);
  if (!read) return read.error();
  LatencySample latency{.kind = "schemaexporter", .armed = true};
  CR cr = std::move(*read);
  if (auto blocked = BlockStep(*base_, log, cr)) return *blocked;

  const http::RequestContext ctx = frame::RequestContext(stop);
  transformers::day2::schemaexporter::Transformer tr(frame::Env{c_.Client, c_.Reader, c_.Rest}, builder_, log);

  controller_pkg::PreDeleteHookFns handler = [&](const kube::Writer&, const kube::Reader&, const json::Value&,
                                                 const log::Logger&) { return tr.RemoveSchemaExporter(ctx, cr); };
  if (auto done = FinalizerStep(c_, *base_, log, controller_pkg::SchemaExporterFinalizer, {handler}, cr)) return *done;

  const CR before = cr;
  errors::Status applied = tr.Transform(ctx, cr);
  if (applied) applied = tr.Workflow(ctx, cr);
  Outcome outcome{tr.Requeue() ? requeue : result, {}};
  errors::ErrorValue applyErr;
  if (!applied) {
    applyErr = applied.error();
    outcome = ApplyFailed(c_, log, "schemaexporter", cr.metadata, k8s::ToObject(cr), applyErr);
  } else {
    auto hash = common::GenerateSha256Hash(cr.spec);
    if (!hash) return {outcome.result, hash.error()};
    cr.metadata.annotations[annotations::LastSpecHashAnnotation] = *hash;
  }

  tr.Status(cr);
  cr.status.appState = status::HandleAppReadyCondition(cr.status.appState, applyErr, cr.status.conditions);
  return StoreChanges(c_, *base_, before, cr, outcome);
}

}  // namespace ostrel::controller::day2

#pragma once
// The SchemaExporter reconciler: the day-2 skeleton without the spec-hash
// skip (the executor compares the hash itself, so an unchanged exporter is
// still looked at), with the finalizer after the block step. An exporter
// whose spec is unchanged, or that is starting, is looked at again after
// 15 s, which keeps its reported state current.

#include <stop_token>
#include <string_view>

#include "internal/controller/day2/day2.h"
#include "pkg/lexicor-client/lexicor_client.h"

namespace ostrel::controller::day2 {

inline constexpr char SchemaExporterControllerName[] = "schemaexporter-controller";

class SchemaExporterReconciler : public ReconcilerBase<lexicor_client::LexicorRestAPIFactory> {
 public:
  using ReconcilerBase::ReconcilerBase;
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;
};

}  // namespace ostrel::controller::day2

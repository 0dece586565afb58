#pragma once
// The SchemaExporter reconciler: the day-2 skeleton without the spec-hash
// skip (the executor compares the hash itself, so an unchanged exporter is
// still looked at), with the finalizer after the block step. An exporter
// whose spec is unchanged, or that is starting, is looked at again after
// 15 s, which keeps its reported state current.

#include <memory>
#include <stop_token>
#include <string_view>

#include "internal/controller/day2/day2.h"
#include "pkg/lexicor-client/lexicor_client.h"

namespace ostrel::controller::day2 {

inline constexpr char SchemaExporterControllerName[] = "schemaexporter-controller";

class SchemaExporterReconciler {
 public:
  SchemaExporterReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                           lexicor_client::LexicorRestAPIFactory builder);
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;

 private:
  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  lexicor_client::LexicorRestAPIFactory builder_;
};

}  // namespace ostrel::controller::day2

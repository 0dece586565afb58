#pragma once
// The Schema reconciler: the day-2 skeleton without the spec-hash skip, with
// the finalizer step before the block step (a blocked Schema that is being
// deleted is still deleted) and two delete handlers: the subject, then the
// Schema's hold on its ConfigMap. A Schema is reconciled again on events
// (its own and those of the ConfigMaps it owns) or after 15 s when its
// transformer asks.

#include <stop_token>
#include <string_view>

#include "internal/controller/day2/day2.h"
#include "pkg/lexicor-client/lexicor_client.h"

namespace ostrel::controller::day2 {

inline constexpr char SchemaControllerName[] = "schema-controller";

class SchemaReconciler : public ReconcilerBase<lexicor_client::LexicorRestAPIFactory> {
 public:
  using ReconcilerBase::ReconcilerBase;
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;
};

}  // namespace ostrel::controller::day2

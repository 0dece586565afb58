#pragma once
// The controller builder, as controller-runtime's builder reads:
//
//   auto c = ctrl::NewControllerManagedBy(mgr)
//                .Named("kafka")
//                .For(kafkaKind)
//                .Owns(kube::builtin::StatefulSet())
//                .WithEventFilter(filter)
//                .WithOptions({.maxConcurrentReconciles = 1})
//                .Complete(reconcile);
//
// For the reconciled kind the request is the object itself; for owned kinds
// it is the controller owner of the reconciled kind; Watches adds any mapping.

#include <expected>
#include <string>
#include <vector>

#include "platform/ctrl/manager.h"
#include "platform/kube/resources.h"

namespace ostrel::ctrl {

struct BuilderOptions {
  int maxConcurrentReconciles = 1;
};

class Builder {
 public:
  explicit Builder(Manager& mgr) : mgr_(mgr) {}
  Builder& Named(std::string name);
  Builder& For(const kube::ResourceInfo& kind, std::vector<Predicate> predicates = {});
  Builder& Owns(const kube::ResourceInfo& kind, std::vector<Predicate> predicates = {});
  Builder& Watches(const kube::ResourceInfo& kind, MapFunc map, std::vector<Predicate> predicates = {});
  // Filters applied to every watch of the controller.
  Builder& WithEventFilter(Predicate p);
  Builder& WithOptions(BuilderOptions o);
  // Makes the controller and its watches; fails without For.
  std::expected<Controller*, std::string> Complete(ReconcileFunc reconcile);

 private:
  struct WatchSpec {
    kube::ResourceInfo kind;
    MapFunc map;  // empty: owned by the reconciled kind
    std::vector<Predicate> predicates;
  };
  Manager& mgr_;
  std::string name_;
  std::optional<WatchSpec> for_;
  std::vector<WatchSpec> watches_;
  std::vector<Predicate> global_;
  BuilderOptions opts_;
};

inline Builder NewControllerManagedBy(Manager& mgr) { return Builder(mgr); }

}  // namespace ostrel::ctrl

/*
 * Collects a controller's settings through chained calls and applies them in Complete, which
 * creates the controller, adds the global predicates and then starts the watches on the manager's
 * cached informers. Until Complete runs, the manager is not touched, so the chained calls may come
 * in any order. A repeated For replaces the earlier one, while Owns and Watches add up.
 */
#include "platform/ctrl/builder.h"

#include <algorithm>
#include <cctype>

namespace ostrel::ctrl {

Builder& Builder::Named(std::string name) {
  name_ = std::move(name);
  return *this;
}

Builder& Builder::For(const kube::ResourceInfo& kind, std::vector<Predicate> predicates) {
  for_ = WatchSpec{kind, EnqueueRequestForObject(), std::move(predicates)};
  return *this;
}

Builder& Builder::Owns(const kube::ResourceInfo& kind, std::vector<Predicate> predicates) {
  // The null map marks an owned kind. Its mapping needs the owner's group and kind, and For may
  // not have been called yet, so Complete fills it in.
  watches_.push_back(WatchSpec{kind, nullptr, std::move(predicates)});
  return *this;
}

Builder& Builder::Watches(const kube::ResourceInfo& kind, MapFunc map, std::vector<Predicate> predicates) {
  watches_.push_back(WatchSpec{kind, std::move(map), std::move(predicates)});
  return *this;
}

Builder& Builder::WithEventFilter(Predicate p) {
  global_.push_back(std::move(p));
  return *this;
}

Builder& Builder::WithOptions(BuilderOptions o) {
  opts_ = o;
  return *this;
}

std::expected<Controller*, std::string> Builder::Complete(ReconcileFunc reconcile) {
  if (!for_) return std::unexpected(std::string("must provide an object for reconciliation"));
  std::string name = name_;
  // Without a name the reconciled kind in lower case is used, so "Pod" gives "pod".
  if (name.empty()) {
    name = for_->kind.kind;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  ControllerOptions co;
  co.name = name;
  co.maxConcurrentReconciles = opts_.maxConcurrentReconciles;
  co.log = mgr_.GetLogger().WithValues("controllerGroup", for_->kind.group, "controllerKind", for_->kind.kind);
  Controller& c = mgr_.NewController(std::move(co), std::move(reconcile));
  for (auto& p : global_) c.AddGlobalPredicate(p);
  c.Watch(mgr_.GetCache().GetInformer(for_->kind.GVR()), for_->map, for_->predicates);
  for (auto& w : watches_) {
    // An empty function passed to Watches is also treated as an owned kind.
    MapFunc map = w.map ? w.map : EnqueueRequestForOwner(for_->kind.group, for_->kind.kind, true);
    c.Watch(mgr_.GetCache().GetInformer(w.kind.GVR()), map, w.predicates);
  }
  return &c;
}

}  // namespace ostrel::ctrl

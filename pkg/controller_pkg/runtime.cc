#include "pkg/controller_pkg/runtime.h"

namespace ostrel::controller_pkg {

ctrl::Predicate RuntimePredicate(const Predicate& filter) {
  ctrl::Predicate p;
  if (filter.Create) p.create = [f = filter.Create](const ctrl::CreateEvent& e) { return f(e.object); };
  if (filter.Update) {
    p.update = [f = filter.Update](const ctrl::UpdateEvent& e) { return f(e.objectOld, e.objectNew); };
  }
  if (filter.Delete) p.delete_ = [f = filter.Delete](const ctrl::DeleteEvent& e) { return f(e.object, false); };
  return p;
}

ctrl::ReconcileResult ToRuntimeResult(const ReconcileResult& result, const errors::ErrorValue& err) {
  if (err) return std::unexpected(err.Text());
  return ctrl::Result{.requeue = result.requeue, .requeueAfter = result.requeueAfter};
}

}  // namespace ostrel::controller_pkg

#pragma once
// Joins the reconcile framework to the controller runtime: the framework's
// event recorder over the manager's recorder, its event filter as the
// runtime's predicate, and a reconcile's outcome as the runtime's result.
// The manager's cached client (`GetClient()`) serves the framework as its
// `kube::Writer` and its uncached client (`GetAPIReader()`) as its reader as
// they are.

#include <string_view>

#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/predicate.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/errors/errors.h"
#include "platform/ctrl/predicate.h"
#include "platform/ctrl/reconcile.h"
#include "platform/ctrl/recorder.h"

namespace ostrel::controller_pkg {

// Events through the manager's recorder, whose name is their source
// component. `recorder` must outlive this one.
class RuntimeEventRecorder final : public EventRecorder {
 public:
  explicit RuntimeEventRecorder(ctrl::EventRecorder& recorder) : recorder_(recorder) {}
  void Event(const nlohmann::ordered_json& object, std::string_view type, std::string_view reason,
             std::string_view message) override {
    recorder_.Event(object, type, reason, message);
  }

 private:
  ctrl::EventRecorder& recorder_;
};

// The filter's create, update and delete functions; generic events pass.
// The runtime delivers no deletions whose final state is unknown, so the
// delete filter is told the state is known.
ctrl::Predicate RuntimePredicate(const Predicate& filter);

// A handed-back error becomes the runtime's error (retried with its
// back-off); otherwise the result with its delay.
ctrl::ReconcileResult ToRuntimeResult(const ReconcileResult& result, const errors::ErrorValue& err);
inline ctrl::ReconcileResult ToRuntimeResult(const ReconcileOutcome& o) { return ToRuntimeResult(o.result, o.err); }

}  // namespace ostrel::controller_pkg

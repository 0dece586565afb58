#pragma once
// The Tethra reconciler: the day-2 skeleton without the spec-hash skip. A
// live link is applied on every reconcile (existence asked anew, the whole
// configuration sent, mirror topics compared with the spec) and looked at
// again after the interval of its annotation (300 s by default, 0 for
// never), or after 15 s while a sync or mirror-topic step failed or a
// mirror topic is still stopping. Its finalizer handler fails the remaining
// mirror topics over and deletes the link.

#include <stop_token>
#include <string_view>

#include "internal/controller/day2/day2.h"

namespace ostrel::controller::day2 {

inline constexpr char TethraControllerName[] = "tethra-controller";

class TethraReconciler : public ReconcilerBase<kafka_rest::KafkaRestAPIFactory> {
 public:
  using ReconcilerBase::ReconcilerBase;
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;
};

}  // namespace ostrel::controller::day2

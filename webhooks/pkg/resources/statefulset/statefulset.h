#pragma once
// The guard of managed StatefulSets: one of the operator's workloads goes
// with its resource, not by itself. The webhook configuration sends only
// deletions; any other operation is allowed.

#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::statefulset {

class StatefulsetValidator : public util::ValidatorBase {
 public:
  using ValidatorBase::ValidatorBase;

  util::Response Validate(const util::Request& req) const;
};

}  // namespace ostrel::webhooks::resources::statefulset

#pragma once
// The guard of Vigilo resources: a deletion whose volumes would be deleted with
// it.

#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::vigilo {

class VigiloValidator : public util::ValidatorBase {
 public:
  using ValidatorBase::ValidatorBase;

  util::Response Validate(const util::Request& req) const;
};

}  // namespace ostrel::webhooks::resources::vigilo

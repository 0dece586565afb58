#pragma once
// The guard of QuarnDB resources: a deletion whose volumes would be deleted with
// it.

#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::quarndb {

class QuarnDBValidator : public util::ValidatorBase {
 public:
  using ValidatorBase::ValidatorBase;

  util::Response Validate(const util::Request& req) const;
};

}  // namespace ostrel::webhooks::resources::quarndb

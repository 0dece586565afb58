#pragma once
// The guard of Zookeeper resources: a deletion whose volumes would be deleted with
// it, and any change by another user while a KRaft migration holds the
// resource.

#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::zookeeper {

class ZookeeperValidator : public util::ValidatorBase {
 public:
  using ValidatorBase::ValidatorBase;

  util::Response Validate(const util::Request& req) const;
};

}  // namespace ostrel::webhooks::resources::zookeeper

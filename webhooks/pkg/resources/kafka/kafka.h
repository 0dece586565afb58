#pragma once
// The guard of Kafka resources: a deletion whose volumes would be deleted
// with it, a replica change while a shrink runs, and any change by another
// user while a KRaft migration holds the resource.

#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::kafka {

class KafkaValidator : public util::ValidatorBase {
 public:
  using ValidatorBase::ValidatorBase;

  util::Response Validate(const util::Request& req) const;
  util::Response ValidateScaleOperations(const util::Request& req, const log::Logger& log) const;
};

}  // namespace ostrel::webhooks::resources::kafka

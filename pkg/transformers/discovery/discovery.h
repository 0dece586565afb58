#pragma once
// The discovery collaborator: finds the Kafka cluster a dependency names
// through its discovery section.

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"

namespace ostrel::transformers::discovery {

namespace tf = ::ostrel::common::transformed;

class Discovery {
 public:
  virtual ~Discovery() = default;

  // The bootstrap endpoint, the Kafka client authentication section and
  // whether TLS is on.
  virtual errors::Result<tf::DependencyConfig> KafkaDependencyDiscovery(const v1beta1::Discovery& section) = 0;
};

}  // namespace ostrel::transformers::discovery

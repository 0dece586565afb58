#pragma once
// The discovery collaborator: finds the Kafka cluster a dependency names
// through its discovery section, and the resources a day-2 resource reaches
// its REST endpoint through.

#include <optional>
#include <string_view>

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

  // The KafkaRestClass name in namespace ns. Logs "trying to discover
  // kafkarestclass..." at debug level with "in-namespace" and "in-name". An
  // empty name fails with kind 9 "missing kafkarestclass name"; a class that
  // does not exist with kind 23 "kafkarestclass %s not found"; another read
  // failure with kind 0 wrapping it; a class whose status.endpoint is empty
  // with kind 15 "kafkarestclass [%s] failed to discovery the kafka cluster
  // endpoint".
  virtual errors::Result<v1beta1::KafkaRestClass> KafkaRestClass(std::string_view name, std::string_view ns) = 0;

  // A Kafka resource and the error of its lookup: both may be set.
  struct KafkaLookup {
    std::optional<v1beta1::Kafka> kafka;
    errors::ErrorValue err;
  };
  // The Kafka resource name in ns, or without a name the only one of ns
  // (none: kind 15 "kafka cluster not found in namespace %s"; several: kind
  // 15 "multiple kafka cluster found in cluster to connect in namespace
  // %s"). Logs "trying to discover kafka cluster..." at debug level. A read
  // failure comes back unchanged; a resource without a ready replica comes
  // back with kind 19 "waiting for at-least one kafka pod availability".
  virtual KafkaLookup KafkaCluster(std::string_view name, std::string_view ns) = 0;
};

}  // namespace ostrel::transformers::discovery

#pragma once
// The configuration builder of the Kafka workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"
#include "pkg/errors/errors.h"

namespace ostrel::config::kafka {

namespace tf = ::ostrel::common::transformed;

// Shared files of the brokers besides the common ones.
inline const std::string KafkaPropertiesKey = "kafka.properties";
// Settings that the brokers take without a restart; left out of the
// configuration hash that decides whether brokers roll.
inline const std::string KafkaDynamicPropertiesKey = "kafka-dynamic.properties";
inline const std::string ClusterIDKey = "cluster.id";

// The brokers' configuration. The builder owns the record and reads it while
// it renders. Fails when a listener name is not allowed or a listener's
// external access data does not match its type.
errors::Result<std::unique_ptr<config::Configuration>> NewKafkaConfigs(std::unique_ptr<tf::TransformedKafka> record);

}  // namespace ostrel::config::kafka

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

// The brokers' configuration. The builder owns the record and reads it while
// it renders.
errors::Result<std::unique_ptr<config::Configuration>> NewKafkaConfigs(std::unique_ptr<tf::TransformedKafka> record);

}  // namespace ostrel::config::kafka

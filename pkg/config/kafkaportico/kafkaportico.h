#pragma once
// The configuration builder of the KafkaPortico workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::kafkaportico {

namespace tf = ::ostrel::common::transformed;

// The KafkaPortico gateway's configuration. The builder owns the record and reads it while
// it renders.
std::unique_ptr<config::Configuration> NewKPTCConfigs(std::unique_ptr<tf::TransformedKafkaPortico> record);

}  // namespace ostrel::config::kafkaportico

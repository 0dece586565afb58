#pragma once
// The configuration builder of the QuarnDB workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::quarndb {

namespace tf = ::ostrel::common::transformed;

// The QuarnDB servers' configuration: "quarndb.properties", "jvm.config",
// "log4j.properties", "jmx-exporter.yaml", "disk-usage-agent.properties", and
// "jolokia.config" and "jaas-config.file" when they have content. The builder
// owns the record; the resource it points at must outlive the builder.
std::unique_ptr<config::Configuration> NewQUARNConfigs(std::unique_ptr<tf::TransformedQuarnDB> record);

}  // namespace ostrel::config::quarndb

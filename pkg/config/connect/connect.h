#pragma once
// The configuration builder of the Connect workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::connect {

namespace tf = ::ostrel::common::transformed;

// The Connect workers' configuration: "connect.properties", "jvm.config",
// "log4j.properties", "jmx-exporter.yaml", "disk-usage-agent.properties" (empty),
// "jolokia.config" and "jaas-config.file" when they have content, and
// "plugins.json" when the record has a plug-in build. The builder owns the
// record and reads it while it renders; the resource the record points at must
// outlive the builder.
std::unique_ptr<config::Configuration> NewConnectConfigs(std::unique_ptr<tf::TransformedConnect> record);

}  // namespace ostrel::config::connect

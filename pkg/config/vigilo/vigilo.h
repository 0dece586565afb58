#pragma once
// The configuration builder of the Vigilo workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::vigilo {

namespace tf = ::ostrel::common::transformed;

// The monitoring console's configuration: "vigilo.properties", "jvm.config",
// "log4j.properties", "jmx-exporter.yaml", "disk-usage-agent.properties", and
// "jolokia.config" and "jaas-config.file" when they have content. The
// clusters of the record's maps are visited in key order; their names become
// parts of keys and must be of letters, digits, "_" and "-". The builder owns
// the record; the resource it points at must outlive the builder.
std::unique_ptr<config::Configuration> NewVigiloConfigs(std::unique_ptr<tf::TransformedVigiloConfigs> record);

}  // namespace ostrel::config::vigilo

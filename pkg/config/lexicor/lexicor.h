#pragma once
// The configuration builder of the Lexicor workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::lexicor {

namespace tf = ::ostrel::common::transformed;

// The schema service's configuration: "lexicor.properties", "jvm.config",
// "log4j.properties", "jmx-exporter.yaml", and "jolokia.config" and
// "jaas-config.file" when they have content. The builder owns the record; the
// resource it points at must outlive the builder.
std::unique_ptr<config::Configuration> NewLXCRConfigs(std::unique_ptr<tf::TransformedLXCRrConfigs> record);

}  // namespace ostrel::config::lexicor

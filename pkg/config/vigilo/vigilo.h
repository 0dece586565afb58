#pragma once
// The configuration builder of the Vigilo workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::vigilo {

namespace tf = ::ostrel::common::transformed;

// The Vigilo console's configuration. The builder owns the record and reads it while
// it renders.
std::unique_ptr<config::Configuration> NewVigiloConfigs(std::unique_ptr<tf::TransformedVigiloConfigs> record);

}  // namespace ostrel::config::vigilo

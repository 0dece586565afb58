#pragma once

#include "platform/ctrl/manager.h"

namespace ostrel::manager {

// Whether the OpenShift Route API can be listed across all namespaces;
// the outcome is logged at debug level on the manager's logger.
bool openShiftRouteResourceExist(ctrl::Manager& mgr);

}  // namespace ostrel::manager

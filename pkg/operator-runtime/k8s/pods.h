#pragma once
// Pod helpers of the roll and scale workflows.

#include "platform/json/raw.h"

namespace ostrel::operator_runtime::k8s {

// True when the pod (its JSON document) is in phase "Running", its first
// condition of type "Ready" has status "True", and it is not being deleted.
bool IsPodHealthy(const nlohmann::ordered_json& pod);

}  // namespace ostrel::operator_runtime::k8s

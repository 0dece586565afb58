#pragma once
// Event handlers: what requests a watched object's event enqueues.

#include <functional>
#include <string>
#include <vector>

#include "platform/ctrl/workqueue.h"
#include "platform/json/json.h"

namespace ostrel::ctrl {

// Maps one object to the requests it wakes; updates map the old and the new
// object and enqueue both results.
using MapFunc = std::function<std::vector<Request>(const json::Value& obj)>;

// The object itself.
MapFunc EnqueueRequestForObject();
// The owner named by the object's owner references of the given group
// ("" = core) and kind; only the controller reference when onlyController.
MapFunc EnqueueRequestForOwner(std::string ownerGroup, std::string ownerKind, bool onlyController = true);
// Any mapping.
inline MapFunc EnqueueRequestsFromMapFunc(MapFunc f) { return f; }

}  // namespace ostrel::ctrl

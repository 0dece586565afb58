#pragma once
// The process-wide metrics registry (Prometheus) and the controller runtime's
// own instruments: reconcile totals, errors and durations per controller,
// work-queue depth, adds, latency, work duration and retries per queue, and
// the leader-election status.

#include <memory>
#include <string>

#include "platform/ctrl/workqueue.h"

namespace prometheus {
class Registry;
class Collectable;
}

namespace ostrel::ctrl {
class HttpServer;
}

namespace ostrel::ctrl::metrics {

// The registry every instrument of the process registers in.
std::shared_ptr<prometheus::Registry> Registry();
// Adds a collector whose families are served with the registry's (held
// weakly: it stops being served when its owner drops it).
void RegisterCollectable(const std::shared_ptr<prometheus::Collectable>& c);
// The registry's content in the Prometheus text exposition format.
std::string Gather();

// result: "success", "error", "requeue" or "requeue_after".
void ObserveReconcile(const std::string& controller, const std::string& result, double seconds);
void SetWorkers(const std::string& controller, int max_workers);
void AddActiveWorker(const std::string& controller, int delta);
// Instruments of one work queue, named after its controller.
QueueMetrics ForQueue(const std::string& name);
void SetLeader(const std::string& lock_name, bool leader);

// Serves Gather() at "/metrics" on the server.
void InstallMetrics(ctrl::HttpServer& srv);

}  // namespace ostrel::ctrl::metrics

#pragma once
// A controller: one work queue, a number of workers calling the reconciler,
// and the watches that fill the queue (an informer, a mapping of its objects
// to requests, and event filters applied before enqueueing).

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ctrl/cache.h"
#include "platform/ctrl/handler.h"
#include "platform/ctrl/predicate.h"
#include "platform/ctrl/reconcile.h"
#include "platform/ctrl/workqueue.h"
#include "platform/logr/logr.h"

namespace ostrel::ctrl {

struct ControllerOptions {
  std::string name;  // the queue's and the metrics' name
  int maxConcurrentReconciles = 1;
  RateLimitingQueue::Options queue;  // metrics filled in by the controller
  logr::Logger log;
};

class Controller {
 public:
  Controller(ControllerOptions opts, ReconcileFunc reconcile);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::string& Name() const { return opts_.name; }
  // Enqueues what `map` gives for every event of the informer that passes the
  // predicates (the controller's own filters first).
  void Watch(Informer& informer, MapFunc map, std::vector<Predicate> predicates = {});
  // Filters applied to every watch added afterwards.
  void AddGlobalPredicate(Predicate p) { global_.push_back(std::move(p)); }
  // Runs the workers until `stop`; the queue shuts down then and the workers
  // end after their current reconcile.
  void Start(std::stop_token stop);
  RateLimitingQueue& Queue() { return *queue_; }

 private:
  void Worker(std::stop_token stop);
  void ReconcileOne(std::stop_token stop, const Request& req);

  ControllerOptions opts_;
  ReconcileFunc reconcile_;
  std::vector<Predicate> global_;
  std::unique_ptr<RateLimitingQueue> queue_;
};

}  // namespace ostrel::ctrl

#pragma once
// What a reconciler returns: done, run again after a delay, run again through
// the rate limiter, or an error (retried with the rate limiter's back-off).

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "platform/ctrl/workqueue.h"

namespace ostrel::ctrl {

struct Result {
  bool requeue = false;                      // again, rate-limited
  std::chrono::nanoseconds requeueAfter{0};  // again after this delay; wins over requeue
  bool IsZero() const { return !requeue && requeueAfter.count() == 0; }
};

// The error is logged by the controller and the request retried with back-off.
using ReconcileResult = std::expected<Result, std::string>;
using ReconcileFunc = std::function<ReconcileResult(std::stop_token, const Request&)>;

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual ReconcileResult Reconcile(std::stop_token stop, const Request& req) = 0;
};

}  // namespace ostrel::ctrl

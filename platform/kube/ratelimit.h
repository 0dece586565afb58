#pragma once
// A token bucket (client-go's flowcontrol.NewTokenBucketRateLimiter): `burst`
// requests may go at once, then `qps` per second. The clock is injectable so
// the arithmetic can be tested without sleeping.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

namespace ostrel::kube {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  RateLimiter(double qps, int burst, NowFn now = {});

  // Takes a token now if one is there.
  bool TryAccept();
  // Reserves the next token and says how long the caller must wait before
  // using it (zero when one was there). Reservations queue up in order.
  Clock::duration Reserve();
  // Reserve, then sleep the wait (ending early when stop is requested; the
  // result says whether the wait was completed).
  bool Wait(std::stop_token stop = {});

  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  void Refill(Clock::time_point now);

  const double qps_;
  const int burst_;
  NowFn now_;
  std::mutex mu_;  // guards tokens_ and last_
  double tokens_;
  Clock::time_point last_;
};

}  // namespace ostrel::kube

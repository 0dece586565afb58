/*
 * Computes the token balance lazily: no thread refills it, and each attempt first credits the time
 * since last_ under mu_. Reserve may drive the balance below zero, and Wait sleeps off that debt
 * without holding mu_.
 */
#include "platform/kube/ratelimit.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace ostrel::kube {

RateLimiter::RateLimiter(double qps, int burst, NowFn now)
    : qps_(qps > 0 ? qps : 1), burst_(burst > 0 ? burst : 1), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
  tokens_ = burst_;
  last_ = now_();
}

void RateLimiter::Refill(Clock::time_point now) {
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
}

bool RateLimiter::TryAccept() {
  std::lock_guard lock(mu_);
  Refill(now_());
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  return false;
}

RateLimiter::Clock::duration RateLimiter::Reserve() {
  std::lock_guard lock(mu_);
  Refill(now_());
  tokens_ -= 1;  // may go negative: later reservations wait behind this one
  if (tokens_ >= 0) return Clock::duration::zero();
  // At 10 qps a balance of -2 gives 0.2 s; rounding up keeps the caller from waking before its
  // token is due.
  auto wait = std::chrono::duration<double>(-tokens_ / qps_);
  return std::chrono::ceil<Clock::duration>(wait);
}

bool RateLimiter::Wait(std::stop_token stop) {
  auto wait = Reserve();
  if (wait <= Clock::duration::zero()) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wake-up resumes the wait.
  cv.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace ostrel::kube

#include "platform/ctrl/workqueue.h"

#include <algorithm>
#include <cmath>

namespace ostrel::ctrl {

RateLimitingQueue::RateLimitingQueue() : RateLimitingQueue(Options{}) {}

RateLimitingQueue::RateLimitingQueue(Options opts)
    : opts_(std::move(opts)), tokens_(opts_.burst), last_refill_(Clock::now()),
      bucket_next_(Clock::now()) {}

RateLimitingQueue::~RateLimitingQueue() {
  ShutDown();
  delay_thread_.request_stop();
  delay_cv_.notify_all();
}

void RateLimitingQueue::ReportDepthLocked() {
  if (opts_.metrics.depth) opts_.metrics.depth(static_cast<std::int64_t>(queue_.size()));
}

void RateLimitingQueue::AddLocked(const Request& r) {
  if (shutting_down_) return;
  if (dirty_.contains(r)) return;
  if (opts_.metrics.add) opts_.metrics.add();
  dirty_.insert(r);
  if (processing_.contains(r)) return;  // queued again once Done is called
  queue_.push_back(r);
  added_at_.try_emplace(r, Clock::now());
  ReportDepthLocked();
  cv_.notify_one();
}

void RateLimitingQueue::Add(const Request& r) {
  std::lock_guard lock(mu_);
  AddLocked(r);
}

void RateLimitingQueue::AddAfter(const Request& r, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  if (delay <= std::chrono::nanoseconds::zero()) {
    AddLocked(r);
    return;
  }
  // One wait per item, at its earliest due time: each reconcile of an item
  // that asks to come back later would otherwise add a wait that brings
  // another reconcile, which adds another, without end.
  const Clock::time_point at = Clock::now() + delay;
  auto [it, added] = waiting_.try_emplace(r, at);
  if (!added) {
    if (it->second <= at) return;
    it->second = at;
  }
  delayed_.push(Delayed{at, r});
  // The thread that hands delayed items over starts with the first of them:
  // most queues never get one.
  if (!delay_thread_.joinable()) delay_thread_ = std::jthread([this](std::stop_token st) { DelayLoop(st); });
  delay_cv_.notify_all();
}

std::chrono::nanoseconds RateLimitingQueue::BackoffLocked(const Request& r) {
  // Per-item exponential back-off.
  int n = failures_[r]++;
  double per_item = static_cast<double>(opts_.base_delay.count()) * std::pow(2.0, n);
  auto item_delay = per_item > static_cast<double>(opts_.max_delay.count())
                        ? opts_.max_delay
                        : std::chrono::nanoseconds(static_cast<std::int64_t>(per_item));
  // Overall token bucket: each add takes a token; without one, it waits for the next.
  auto now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - last_refill_).count();
  tokens_ = std::min<double>(opts_.burst, tokens_ + elapsed * opts_.qps);
  last_refill_ = now;
  std::chrono::nanoseconds bucket_delay{0};
  if (tokens_ >= 1) {
    tokens_ -= 1;
  } else {
    bucket_next_ = std::max(bucket_next_, now) +
                   std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / opts_.qps));
    bucket_delay = std::chrono::duration_cast<std::chrono::nanoseconds>(bucket_next_ - now);
  }
  return std::max(item_delay, bucket_delay);
}

void RateLimitingQueue::AddRateLimited(const Request& r) {
  std::chrono::nanoseconds d;
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    d = BackoffLocked(r);
    if (opts_.metrics.retry) opts_.metrics.retry();
  }
  AddAfter(r, d);
}

void RateLimitingQueue::Forget(const Request& r) {
  std::lock_guard lock(mu_);
  failures_.erase(r);
}

int RateLimitingQueue::NumRequeues(const Request& r) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(r);
  return it == failures_.end() ? 0 : it->second;
}

std::optional<Request> RateLimitingQueue::Get() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || shutting_down_; });
  if (queue_.empty()) return std::nullopt;
  Request r = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(r);
  dirty_.erase(r);
  auto now = Clock::now();
  if (auto it = added_at_.find(r); it != added_at_.end()) {
    if (opts_.metrics.latency)
      opts_.metrics.latency(std::chrono::duration<double>(now - it->second).count());
    added_at_.erase(it);
  }
  started_at_[r] = now;
  ReportDepthLocked();
  return r;
}

void RateLimitingQueue::Done(const Request& r) {
  std::lock_guard lock(mu_);
  processing_.erase(r);
  if (auto it = started_at_.find(r); it != started_at_.end()) {
    if (opts_.metrics.work_duration)
      opts_.metrics.work_duration(std::chrono::duration<double>(Clock::now() - it->second).count());
    started_at_.erase(it);
  }
  if (dirty_.contains(r) && !shutting_down_) {
    queue_.push_back(r);
    added_at_.try_emplace(r, Clock::now());
    ReportDepthLocked();
    cv_.notify_one();
  }
}

std::size_t RateLimitingQueue::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RateLimitingQueue::ShutDown() {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  delay_cv_.notify_all();
}

bool RateLimitingQueue::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

void RateLimitingQueue::DelayLoop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested() && !shutting_down_) {
    if (delayed_.empty()) {
      delay_cv_.wait(lock, st, [&] { return !delayed_.empty() || shutting_down_; });
      continue;
    }
    auto at = delayed_.top().at;
    if (Clock::now() >= at) {
      Request r = delayed_.top().item;
      delayed_.pop();
      if (auto it = waiting_.find(r); it != waiting_.end() && it->second == at) {
        waiting_.erase(it);
        AddLocked(r);
      }
      continue;
    }
    delay_cv_.wait_until(lock, st, at, [&] {
      return shutting_down_ || (!delayed_.empty() && delayed_.top().at < at);
    });
  }
}

}  // namespace ostrel::ctrl

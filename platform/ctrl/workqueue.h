#pragma once
// A controller's work queue, with client-go's semantics: an item waiting in the
// queue is held once however often it is added; an item being processed is not
// handed to a second worker, and an add during processing re-queues it once
// processing is done; AddAfter delays an add, and an item waits once for its
// earliest delay however often it is delayed; AddRateLimited delays it by the
// item's exponential back-off (5 ms doubling up to 1000 s) or the overall
// token bucket (10 per second, bursts of 100), whichever is longer. Delayed
// items are handed over by a thread of the queue's own, started with the
// first of them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ostrel::ctrl {

// The key of a reconcile: the namespace and name of the root object.
struct Request {
  std::string namespace_;
  std::string name;
  friend bool operator==(const Request&, const Request&) = default;
  std::string String() const { return namespace_.empty() ? name : namespace_ + "/" + name; }
};

struct RequestHash {
  std::size_t operator()(const Request& r) const {
    return std::hash<std::string>()(r.namespace_) * 31 + std::hash<std::string>()(r.name);
  }
};

// Observes a queue's activity; the controller wires it to its metrics.
struct QueueMetrics {
  std::function<void(std::int64_t depth)> depth;
  std::function<void()> add;
  std::function<void(double seconds)> latency;       // time from add to Get
  std::function<void(double seconds)> work_duration;  // time from Get to Done
  std::function<void()> retry;
};

class RateLimitingQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::nanoseconds base_delay = std::chrono::milliseconds(5);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(1000);
    double qps = 10;
    int burst = 100;
    QueueMetrics metrics;
  };

  RateLimitingQueue();
  explicit RateLimitingQueue(Options opts);
  ~RateLimitingQueue();
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  void Add(const Request& r);
  void AddAfter(const Request& r, std::chrono::nanoseconds delay);
  void AddRateLimited(const Request& r);
  // Drops the item's back-off history.
  void Forget(const Request& r);
  int NumRequeues(const Request& r) const;

  // Blocks until an item is ready or the queue shuts down (nullopt).
  std::optional<Request> Get();
  // Marks an item as processed; a pending re-add is queued now.
  void Done(const Request& r);
  std::size_t Len() const;

  // Wakes every Get; items still queued are dropped.
  void ShutDown();
  bool ShuttingDown() const;

 private:
  struct Delayed {
    Clock::time_point at;
    Request item;
    bool operator>(const Delayed& o) const { return at > o.at; }
  };

  void AddLocked(const Request& r);
  void DelayLoop(std::stop_token st);
  std::chrono::nanoseconds BackoffLocked(const Request& r);
  void ReportDepthLocked();

  Options opts_;
  mutable std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  std::condition_variable_any delay_cv_;
  std::deque<Request> queue_;
  std::unordered_set<Request, RequestHash> dirty_;
  std::unordered_set<Request, RequestHash> processing_;
  std::unordered_map<Request, Clock::time_point, RequestHash> added_at_;
  std::unordered_map<Request, Clock::time_point, RequestHash> started_at_;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  // The due time of each delayed item; an entry of delayed_ at another time is
  // one an earlier delay replaced.
  std::unordered_map<Request, Clock::time_point, RequestHash> waiting_;
  std::unordered_map<Request, int, RequestHash> failures_;
  double tokens_;
  Clock::time_point last_refill_;
  Clock::time_point bucket_next_;  // next free slot of the overall bucket
  bool shutting_down_ = false;
  std::jthread delay_thread_;
};

}  // namespace ostrel::ctrl

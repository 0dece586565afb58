#pragma once
// Channel<T>: the binding's queue between tasks. A capacity (0: a send is a
// hand-over that completes when a receiver takes the value), Close, a send
// that waits until there is room or the value was taken (or a termination
// signal fires), a send that does not wait, and receives with or without a
// deadline. Copies share one queue.
//
// Signal: a termination signal that is only ever fired (a closed signal is
// always ready). Context: a cancellation with an optional deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace ravlin::cpp {

class Signal {
 public:
  void Fire() { src_.request_stop(); }
  bool Fired() const { return src_.stop_requested(); }
  std::stop_token Token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
};

// A cancellation with an optional deadline (the transactional calls' time-out).
struct Context {
  Signal cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  static Context WithTimeout(std::chrono::milliseconds d) {
    Context c;
    c.deadline = std::chrono::steady_clock::now() + d;
    return c;
  }
};

enum class SendResult { Sent, Closed, Terminated, Full };
enum class RecvStatus { Ok, Closed, Timeout, Terminated };

template <class T>
class Channel {
  struct Item {
    T v;
    std::uint64_t seq;
  };
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable_any cv;
    std::deque<Item> q;
    std::size_t cap = 0;
    bool closed = false;
    std::uint64_t nextSeq = 0, taken = 0;  // items below `taken` were received
    std::size_t waiting = 0;               // receivers waiting now
  };

 public:
  explicit Channel(std::size_t capacity = 0) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  std::size_t Capacity() const { return s_->cap; }
  // Values waiting to be received (0 for a hand-over channel, as Go's len).
  std::size_t Len() const {
    std::lock_guard l(s_->mu);
    return s_->cap == 0 ? 0 : s_->q.size();
  }
  bool IsClosed() const {
    std::lock_guard l(s_->mu);
    return s_->closed;
  }
  // Closing twice is harmless; receivers drain what is queued, then see Closed.
  void Close() const {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  SendResult Send(T v, std::stop_token term = {}) const {
    std::unique_lock l(s_->mu);
    if (s_->closed) return SendResult::Closed;
    if (s_->cap > 0) {
      if (!s_->cv.wait(l, term, [&] { return s_->closed || s_->q.size() < s_->cap; }))
        return SendResult::Terminated;
      if (s_->closed) return SendResult::Closed;
      s_->q.push_back(Item{std::move(v), s_->nextSeq++});
      s_->cv.notify_all();
      return SendResult::Sent;
    }
    std::uint64_t seq = s_->nextSeq++;
    s_->q.push_back(Item{std::move(v), seq});
    s_->cv.notify_all();
    s_->cv.wait(l, term, [&] { return s_->taken > seq || s_->closed; });
    if (s_->taken > seq) return SendResult::Sent;
    for (auto it = s_->q.begin(); it != s_->q.end(); ++it)
      if (it->seq == seq) {
        s_->q.erase(it);
        break;
      }
    return s_->closed ? SendResult::Closed : SendResult::Terminated;
  }

  // Sends only when that needs no waiting: room in the buffer, or a receiver
  // already waiting for a hand-over.
  SendResult TrySend(T v) const {
    std::lock_guard l(s_->mu);
    if (s_->closed) return SendResult::Closed;
    bool room = s_->cap > 0 ? s_->q.size() < s_->cap : s_->waiting > s_->q.size();
    if (!room) return SendResult::Full;
    s_->q.push_back(Item{std::move(v), s_->nextSeq++});
    s_->cv.notify_all();
    return SendResult::Sent;
  }

  // Waits for a value; none once the channel is closed and drained, or when
  // the termination signal fires.
  std::optional<T> Receive(std::stop_token term = {}) const {
    auto [st, v] = ReceiveUntil(std::chrono::steady_clock::time_point::max(), term);
    return std::move(v);
  }
  std::pair<RecvStatus, std::optional<T>> ReceiveFor(std::chrono::nanoseconds d, std::stop_token term = {}) const {
    return ReceiveUntil(std::chrono::steady_clock::now() + d, term);
  }
  std::pair<RecvStatus, std::optional<T>> ReceiveUntil(std::chrono::steady_clock::time_point deadline,
                                                       std::stop_token term = {}) const {
    std::unique_lock l(s_->mu);
    ++s_->waiting;
    s_->cv.notify_all();  // a TrySend may be looking for a receiver
    auto ready = [&] { return !s_->q.empty() || s_->closed; };
    bool ok = deadline == std::chrono::steady_clock::time_point::max() ? s_->cv.wait(l, term, ready)
                                                                        : s_->cv.wait_until(l, term, deadline, ready);
    --s_->waiting;
    if (!s_->q.empty()) return {RecvStatus::Ok, Pop()};
    if (s_->closed) return {RecvStatus::Closed, std::nullopt};
    (void)ok;
    return {term.stop_requested() ? RecvStatus::Terminated : RecvStatus::Timeout, std::nullopt};
  }
  // A value only when one is queued now.
  std::optional<T> TryReceive() const {
    std::lock_guard l(s_->mu);
    if (s_->q.empty()) return std::nullopt;
    return Pop();
  }

  friend bool operator==(const Channel& a, const Channel& b) { return a.s_ == b.s_; }

 private:
  std::optional<T> Pop() const {
    Item it = std::move(s_->q.front());
    s_->q.pop_front();
    if (it.seq >= s_->taken) s_->taken = it.seq + 1;
    s_->cv.notify_all();
    return std::optional<T>(std::move(it.v));
  }
  std::shared_ptr<State> s_;
};

}  // namespace ravlin::cpp

/*
 * Runs HTTP transfers on one libcurl multi handle from a single loop thread. Callers put an
 * operation and a transfer in queue_ under mu_ and wake the loop; Run takes the queue, applies it
 * in posting order, lets libcurl work and hands the outcomes to Finish, which releases Wait. Only
 * the loop uses active_, so it needs no lock, and its entries keep transfers alive while libcurl
 * holds raw pointers to them.
 */
#include "platform/kube/transport.h"

#include <pthread.h>

namespace ostrel::kube {
namespace {

constexpr const char* kClosed = "the API client is closed";

// Idle connections the multi handle keeps open for later transfers (the
// HTTP/1.1 case; over HTTP/2 there is one).
constexpr long kMaxIdleConnections = 16;

}  // namespace

Transport::Transfer::Transfer() : easy(curl_easy_init()) {}

Transport::Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
}

Transport::Transport() : multi_(curl_multi_init()) {
  // Without a multi handle no thread is started, so closed_ is set here and Post fails starts
  // itself.
  if (multi_ == nullptr) {
    closed_ = true;
    return;
  }
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  // No limit of connections to the host: over HTTP/2 the transfers wait for
  // the one connection (CURLOPT_PIPEWAIT) and share it (up to libcurl's 100
  // streams a connection), and over HTTP/1.1 a limit would hold watches back
  // behind each other.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  thread_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kube-client");
    Run(stop);
  });
}

Transport::~Transport() {
  Close();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

// The lock is held across the join, so a second caller returns only after the loop has ended, and
// then finds the thread no longer joinable. The loop thread must not call this, since it would be
// joining itself.
void Transport::Close() {
  std::lock_guard lock(close_mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  curl_multi_wakeup(multi_);
  thread_.join();
}

void Transport::Start(std::shared_ptr<Transfer> t) { Post(Op::Start, std::move(t)); }
void Transport::Resume(std::shared_ptr<Transfer> t) { Post(Op::Resume, std::move(t)); }
void Transport::Cancel(std::shared_ptr<Transfer> t) { Post(Op::Cancel, std::move(t)); }

// Only Finish sets the flag, so a transfer that was never passed to Start blocks here for good.
void Transport::Wait(Transfer& t) {
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, [&] { return t.finished; });
}

void Transport::Post(Op op, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queue_.emplace_back(op, std::move(t));
      // Null now means queued; a refused start still holds its transfer and is finished below,
      // after mu_ is released.
      t = nullptr;
    }
  }
  if (t == nullptr) {
    curl_multi_wakeup(multi_);
  } else if (op == Op::Start) {
    Finish(*t, CURLE_ABORTED_BY_CALLBACK, kClosed);
  }
}

void Transport::Finish(Transfer& t, CURLcode result, std::string failure) {
  std::lock_guard lock(t.mu);
  t.finished = true;
  t.result = result;
  t.failure = std::move(failure);
  t.cv.notify_all();
}

void Transport::Run(const std::stop_token& stop) {
  // Removes an added transfer and tells its owner.
  auto end = [this](Transfer* t, CURLcode result, std::string failure) {
    auto it = active_.find(t);
    if (it == active_.end()) return;
    // The map entry may be the last owner, so this reference keeps the transfer alive until Finish
    // has unlocked its mutex.
    std::shared_ptr<Transfer> keep = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    Finish(*t, result, std::move(failure));
  };
  auto endAll = [&](CURLcode result, const std::string& failure) {
    // end erases from active_, so the pointers are copied first to keep the iteration valid.
    std::vector<Transfer*> all;
    for (auto& [t, _] : active_) all.push_back(t);
    for (Transfer* t : all) end(t, result, failure);
  };
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> ops;
  while (true) {
    ops.clear();
    // Read before the queue is taken: closed_ is then set in the same locked step that empties the
    // queue, so a post is either in this last batch or refused, and none is left behind.
    const bool stopping = stop.stop_requested();
    {
      std::lock_guard lock(mu_);
      ops.swap(queue_);
      if (stopping) closed_ = true;
    }
    for (auto& [op, t] : ops) {
      switch (op) {
        case Op::Start:
          if (stopping) {
            Finish(*t, CURLE_ABORTED_BY_CALLBACK, kClosed);
          } else if (t->easy == nullptr) {
            Finish(*t, CURLE_FAILED_INIT, "cannot create an HTTP handle");
          } else if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
            Finish(*t, CURLE_FAILED_INIT, curl_multi_strerror(mc));
          } else {
            curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
            active_.emplace(t.get(), t);
          }
          break;
        case Op::Resume:
          // The transfer may have ended before its resume was handled, and then its easy handle is
          // no longer the loop's to touch.
          if (active_.contains(t.get())) curl_easy_pause(t->easy, CURLPAUSE_CONT);
          break;
        case Op::Cancel:
          end(t.get(), CURLE_ABORTED_BY_CALLBACK, {});
          break;
      }
    }
    ops.clear();
    if (stopping) break;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK)
      endAll(CURLE_FAILED_INIT, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message does not outlive curl_multi_remove_handle, which end calls, so the result is
      // copied first.
      const CURLcode result = msg->data.result;
      void* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      end(static_cast<Transfer*>(t), result, {});
    }
    // Wakes for socket activity, libcurl's own timers (time-outs), a posted
    // op or the stop.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  endAll(CURLE_ABORTED_BY_CALLBACK, kClosed);
}

}  // namespace ostrel::kube

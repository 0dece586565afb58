#pragma once
// A plain HTTP server on a free 127.0.0.1 port that tests give handlers to,
// standing in for the API server, and a client of it. Header-only; the test
// links cpp-httplib.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/kube/client.h"

namespace ostrel::kube::testing {

class FakeServer {
 public:
  FakeServer() {
    // A client that stops reading a while (a watch paused under a burst, a
    // slow test build) must not have its stream cut after httplib's 5 s.
    svr_.set_write_timeout(std::chrono::seconds(60));
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() {
    stopping_ = true;
    svr_.stop();
  }
  httplib::Server& svr() { return svr_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Set when the server goes: streams that hold a watch open end on it.
  std::atomic<bool>& stopping() { return stopping_; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

// A client of the server with a bearer token and no effective rate limit.
inline std::unique_ptr<Client> NewClient(const FakeServer& s, std::string token = "tok") {
  Config cfg;
  cfg.host = s.url();
  cfg.bearerToken = std::move(token);
  cfg.qps = 1000;
  cfg.burst = 1000;
  auto c = Client::New(cfg);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

}  // namespace ostrel::kube::testing

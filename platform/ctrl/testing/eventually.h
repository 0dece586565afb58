#pragma once
// Polls a condition, as tests against a running controller wait for what it
// does in its own threads. Header-only.

#include <chrono>
#include <thread>

namespace ostrel::ctrl::testing {

// Whether `f` held within `within`, checked every 50 ms and once at the end.
template <class F>
bool Eventually(F f, std::chrono::milliseconds within = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

}  // namespace ostrel::ctrl::testing

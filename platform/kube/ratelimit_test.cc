/*
 * Drives the limiter with a hand-moved clock, so refill and queueing are checked with exact
 * numbers and no sleeping. The stop test does block for real, until another thread requests the
 * stop.
 */
#include "platform/kube/ratelimit.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::kube {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  RateLimiter::Clock::time_point now{RateLimiter::Clock::time_point{} + 1000s};
  RateLimiter::NowFn Fn() {
    // The function captures this, so the clock must outlive the limiter and is declared before it.
    return [this] { return now; };
  }
};

TEST(RateLimiter, BurstThenQPS) {
  FakeClock clock;
  RateLimiter rl(20, 30, clock.Fn());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.TryAccept()) << i;
  EXPECT_FALSE(rl.TryAccept());
  clock.now += 50ms;  // one token at 20 per second
  EXPECT_TRUE(rl.TryAccept());
  EXPECT_FALSE(rl.TryAccept());
  clock.now += 10s;  // refills up to the burst, not beyond
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.TryAccept()) << i;
  EXPECT_FALSE(rl.TryAccept());
}

TEST(RateLimiter, ReservationsQueueInOrder) {
  FakeClock clock;
  RateLimiter rl(10, 2, clock.Fn());
  EXPECT_EQ(rl.Reserve(), RateLimiter::Clock::duration::zero());
  EXPECT_EQ(rl.Reserve(), RateLimiter::Clock::duration::zero());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rl.Reserve()), 100ms);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rl.Reserve()), 200ms);
  clock.now += 200ms;  // both reserved tokens are now due; nothing spare
  // The balance was -2 after the fourth reservation; 200 ms at 10 per second brings it to 0, and
  // TryAccept needs 1.
  EXPECT_FALSE(rl.TryAccept());
  clock.now += 100ms;
  EXPECT_TRUE(rl.TryAccept());
}

TEST(RateLimiter, DefaultsForNonsense) {
  RateLimiter rl(0, 0);
  EXPECT_EQ(rl.burst(), 1);
  EXPECT_GT(rl.qps(), 0);
}

TEST(RateLimiter, WaitEndsOnStop) {
  FakeClock clock;  // never advances: the wait would last 100 s
  RateLimiter rl(0.01, 1, clock.Fn());
  // Takes the single burst token and returns at once, so the next Wait has to block.
  EXPECT_TRUE(rl.Wait());
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  EXPECT_FALSE(rl.Wait(src.get_token()));
}

}  // namespace
}  // namespace ostrel::kube

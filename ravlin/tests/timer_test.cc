// Timer lists: start, stop, one-shots, back-off, override, running, and the
// wake-up of the owner thread. A fake clock keeps the schedule tests exact.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_handle.h"
#include "ravlin_int.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_timer.h"

namespace {

std::atomic<int64_t> fake_now{1000000};
int64_t FakeClock() { return fake_now.load(); }

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1000000;
    rtmrs.clock = FakeClock;
    ravlin_timers_init(&rtmrs, &rk, nullptr);
  }
  // Tests end with ravlin_timers_destroy while their timers are still alive.
  void TearDown() override { ravlin_timers_destroy(&rtmrs); }
  ravlin_t rk;
  ravlin_timers_t rtmrs;
};

struct Fired {
  std::vector<int64_t> at;  // fake times the callback ran at
};
void Record(ravlin_timers_t*, void* arg) { static_cast<Fired*>(arg)->at.push_back(fake_now.load()); }

TEST_F(TimerTest, StartWithAndWithoutRestart) {
  ravlin_timer_t t;
  Fired a, b;
  ravlin_timer_start0(&rtmrs, &t, 1000, false, false, Record, &a);
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &t, true), 1000);
  fake_now += 400;
  ravlin_timer_start0(&rtmrs, &t, 5000, false, false, Record, &b);  // keeps the old schedule
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &t, true), 600);
  EXPECT_EQ(t.callback, Record);
  EXPECT_EQ(t.arg, &a);
  ravlin_timer_start0(&rtmrs, &t, 5000, false, true, Record, &b);
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &t, true), 5000);
  EXPECT_EQ(t.arg, &b);
  ravlin_timer_start(&rtmrs, &t, 0, Record, &b);  // 0 starts with 1 µs
  EXPECT_EQ(t.interval, 1);
  EXPECT_EQ(ravlin_timer_stop(&rtmrs, &t, true), 1);
  EXPECT_EQ(ravlin_timer_stop(&rtmrs, &t, true), 0);
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &t, true), -1);
  ravlin_timers_destroy(&rtmrs);
}

TEST_F(TimerTest, OneShotAndPeriodicRuns) {
  ravlin_timer_t once, every;
  Fired fo, fe;
  ravlin_timer_start_oneshot(&rtmrs, &once, true, 500, Record, &fo);
  ravlin_timer_start(&rtmrs, &every, 1000, Record, &fe);
  ravlin_timers_run(&rtmrs, 0);  // nothing due: returns at once
  EXPECT_TRUE(fo.at.empty());
  fake_now += 1000;
  ravlin_timers_run(&rtmrs, 0);
  EXPECT_EQ(fo.at.size(), 1u);
  EXPECT_EQ(fe.at.size(), 1u);
  EXPECT_FALSE(ravlin_timer_is_started(&rtmrs, &once));
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &every, true), 1000);  // from after its callback
  fake_now += 5000;
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &every, true), 0);  // overdue
  ravlin_timers_run(&rtmrs, 0);
  EXPECT_EQ(fo.at.size(), 1u);
  EXPECT_EQ(fe.at.size(), 2u);  // one firing per pass, however late
  ravlin_timers_destroy(&rtmrs);
}

struct SelfStop {
  ravlin_timer_t t;
  int calls = 0;
  bool override_once = false;
};
void StopOrOverride(ravlin_timers_t* rtmrs, void* arg) {
  auto* s = static_cast<SelfStop*>(arg);
  s->calls++;
  if (s->override_once) {
    if (s->calls == 1) ravlin_timer_override_once(rtmrs, &s->t, 100);
  } else {
    ravlin_timer_stop(rtmrs, &s->t, true);
  }
}

TEST_F(TimerTest, CallbacksThatStopOrOverrideTheirTimer) {
  SelfStop stop;
  ravlin_timer_start(&rtmrs, &stop.t, 1000, StopOrOverride, &stop);
  fake_now += 1000;
  ravlin_timers_run(&rtmrs, 0);
  EXPECT_EQ(stop.calls, 1);
  EXPECT_FALSE(ravlin_timer_is_started(&rtmrs, &stop.t));
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &stop.t, true), -1);

  SelfStop ov;
  ov.override_once = true;
  ravlin_timer_start(&rtmrs, &ov.t, 1000, StopOrOverride, &ov);
  fake_now += 1000;
  ravlin_timers_run(&rtmrs, 0);
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &ov.t, true), 100);  // the override
  fake_now += 100;
  ravlin_timers_run(&rtmrs, 0);
  EXPECT_EQ(ov.calls, 2);
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &ov.t, true), 1000);  // back to its interval
  ravlin_timers_destroy(&rtmrs);
}

TEST_F(TimerTest, ExponentialBackoff) {
  ravlin_timer_t t;
  Fired f;
  ravlin_timer_start(&rtmrs, &t, 100000, Record, &f);
  std::vector<int64_t> intervals;
  for (int i = 0; i < 5; i++) {
    ravlin_timer_exp_backoff(&rtmrs, &t, 100000, 1000000, 0);
    intervals.push_back(t.interval);
    EXPECT_EQ(ravlin_timer_next(&rtmrs, &t, true), t.interval);
  }
  EXPECT_EQ(intervals, (std::vector<int64_t>{200000, 400000, 800000, 1000000, 1000000}));

  // With jitter the schedule moves within the bounds but the stored interval does not.
  ravlin_timer_start(&rtmrs, &t, 100000, Record, &f);
  for (int i = 0; i < 20; i++) {
    ravlin_timer_exp_backoff(&rtmrs, &t, 100000, -1, 20);
    int64_t next = ravlin_timer_next(&rtmrs, &t, true);
    EXPECT_GE(next, t.interval * 80 / 100);
    EXPECT_LE(next, t.interval * 120 / 100);
    if (t.interval > 100000000) break;
  }
  EXPECT_EQ(t.interval % 100000, 0);
  ravlin_timers_destroy(&rtmrs);
}

TEST_F(TimerTest, NextOfTheListAndOrderOfEqualDeadlines) {
  EXPECT_EQ(ravlin_timers_next(&rtmrs, 777, true), 777);
  ravlin_timer_t a, b, c;
  std::vector<int> order;
  auto cb = [](ravlin_timers_t*, void* arg) {
    auto* p = static_cast<std::pair<std::vector<int>*, int>*>(arg);
    p->first->push_back(p->second);
  };
  std::pair<std::vector<int>*, int> pa{&order, 1}, pb{&order, 2}, pc{&order, 3};
  ravlin_timer_start(&rtmrs, &a, 3000, cb, &pa);
  ravlin_timer_start(&rtmrs, &b, 2000, cb, &pb);
  ravlin_timer_start(&rtmrs, &c, 2000, cb, &pc);
  EXPECT_EQ(ravlin_timers_next(&rtmrs, 10000, true), 2000);
  EXPECT_EQ(ravlin_timers_next(&rtmrs, 500, true), 500);
  fake_now += 3000;
  ravlin_timers_run(&rtmrs, 0);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  ravlin_timers_destroy(&rtmrs);  // disables: nothing is scheduled any more
  ravlin_timer_start(&rtmrs, &a, 1000, cb, &pa);
  EXPECT_EQ(ravlin_timer_next(&rtmrs, &a, true), -1);
}

TEST(Timers, RunReturnsAtOnceWhenTerminating) {
  ravlin_t rk;
  ravlin_timers_t rtmrs;
  ravlin_timers_init(&rtmrs, &rk, nullptr);
  rk.terminate = 1;
  ravlin_timers_run(&rtmrs, int64_t{3600} * 1000000);  // would sleep an hour otherwise
  ravlin_timers_destroy(&rtmrs);
}

// The owner thread waits on its operations queue; a timer that becomes the
// earliest makes that wait return so it can sleep for the new, shorter time.
TEST(Timers, NewEarliestTimerWakesTheOwnersQueue) {
  ravlin_t rk;
  ravlin_q_t* ops_q = ravlin_q_new0(&rk, false, "ops");
  ravlin_timers_t rtmrs;
  ravlin_timers_init(&rtmrs, &rk, ops_q);
  std::atomic<int> fired{0};
  std::thread owner([&] {
    // Sleeps on the queue for up to a minute unless woken.
    ravlin_q_serve(ops_q, 60000, 0, RAVLIN_Q_CB_CALLBACK, nullptr, nullptr);
    while (fired.load() == 0) {
      int64_t sleep_us = ravlin_timers_next(&rtmrs, 1000000, true);
      ravlin_q_serve(ops_q, static_cast<int>((sleep_us + 999) / 1000), 0, RAVLIN_Q_CB_CALLBACK,
                     nullptr, nullptr);
      ravlin_timers_run(&rtmrs, 0);
    }
  });
  ravlin_timer_t t;
  auto start = std::chrono::steady_clock::now();
  ravlin_timer_start_oneshot(&rtmrs, &t, true, 1000, [](ravlin_timers_t*, void* arg) {
    static_cast<std::atomic<int>*>(arg)->store(1);
  }, &fired);
  owner.join();
  // Far below the minute the owner would otherwise have slept.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ravlin_timers_destroy(&rtmrs);
  ravlin_q_destroy_owner(ops_q);
}

}  // namespace

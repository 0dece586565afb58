#include "platform/ctrl/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace ostrel::ctrl {
namespace {

using namespace std::chrono_literals;

TEST(WorkQueue, DeduplicatesWaitingItems) {
  RateLimitingQueue q;
  q.Add({"ns", "a"});
  q.Add({"ns", "a"});
  q.Add({"ns", "b"});
  EXPECT_EQ(q.Len(), 2u);
  auto a = q.Get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  q.Done(*a);
  auto b = q.Get();
  EXPECT_EQ(b->name, "b");
  q.Done(*b);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueue, AddDuringProcessingRequeuesOnceAfterDone) {
  RateLimitingQueue q;
  q.Add({"ns", "a"});
  auto a = q.Get();
  q.Add({"ns", "a"});
  q.Add({"ns", "a"});
  EXPECT_EQ(q.Len(), 0u);  // not handed to a second worker while processing
  q.Done(*a);
  EXPECT_EQ(q.Len(), 1u);
}

TEST(WorkQueue, AddAfterDelaysTheItem) {
  RateLimitingQueue q;
  // "late" is due an hour after its add, far past any stall of this thread, so
  // "early" is due first however long the two adds take; the delay thread,
  // waiting for "late", wakes for it.
  auto start = std::chrono::steady_clock::now();
  q.AddAfter({"ns", "late"}, 1h);
  q.AddAfter({"ns", "early"}, 50ms);
  auto first = q.Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "early");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(q.Len(), 0u);  // "late" is still held back
  q.Done(*first);
  // The delay thread goes on handing over items while "late" waits.
  q.AddAfter({"ns", "next"}, 10ms);
  auto second = q.Get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "next");
}

// An item delayed again while it waits waits once, for the earliest of its
// delays: a reconcile that asks to come back later, run once for each of a
// burst of events, brings one reconcile later, not one for each.
TEST(WorkQueue, AnItemDelayedAgainWaitsOnceForItsEarliestDelay) {
  // The later delay must come while the earlier one still waits: a try whose
  // adds took as long as the earlier delay (a stall of this thread) shows
  // nothing and is made again on a fresh queue.
  constexpr std::chrono::milliseconds kEarlier = 100ms, kLater = 300ms, kLast = 1s;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "every try's adds took " << kEarlier.count() << " ms or more";
    RateLimitingQueue q;
    q.AddAfter({"ns", "x"}, 1h);
    const auto before = std::chrono::steady_clock::now();
    q.AddAfter({"ns", "x"}, kEarlier);  // replaces the hour
    q.AddAfter({"ns", "x"}, kLater);    // later than the wait it has: none more
    q.AddAfter({"ns", "x"}, 1h);
    if (std::chrono::steady_clock::now() - before >= kEarlier) continue;
    // Due after every delay of "x": a second wait of "x" would come first.
    q.AddAfter({"ns", "last"}, kLast);
    auto first = q.Get();  // would wait an hour had the earlier delay not replaced the first
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "x");
    q.Done(*first);
    auto second = q.Get();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "last") << "x handed over again";
    q.Done(*second);
    EXPECT_EQ(q.Len(), 0u);
    return;
  }
}

TEST(WorkQueue, RateLimitedBackOffGrowsAndForgetResets) {
  RateLimitingQueue::Options o;
  o.base_delay = 1ms;
  RateLimitingQueue q(o);
  Request r{"ns", "x"};
  for (int i = 0; i < 3; ++i) {
    q.AddRateLimited(r);
    auto got = q.Get();
    ASSERT_TRUE(got);
    q.Done(*got);
  }
  EXPECT_EQ(q.NumRequeues(r), 3);
  q.Forget(r);
  EXPECT_EQ(q.NumRequeues(r), 0);
}

TEST(WorkQueue, ShutDownWakesWorkers) {
  RateLimitingQueue q;
  std::atomic<int> ended{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&] {
      while (auto r = q.Get()) q.Done(*r);
      ++ended;
    });
  q.Add({"", "a"});
  std::this_thread::sleep_for(10ms);
  q.ShutDown();
  workers.clear();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(q.Get().has_value());
}

TEST(WorkQueue, ManyProducersNoItemProcessedTwiceAtOnce) {
  RateLimitingQueue q;
  std::mutex mu;
  std::set<std::string> in_flight;
  std::atomic<bool> overlap{false};
  std::atomic<int> processed{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      while (auto r = q.Get()) {
        {
          std::lock_guard l(mu);
          if (!in_flight.insert(r->name).second) overlap = true;
        }
        std::this_thread::yield();
        {
          std::lock_guard l(mu);
          in_flight.erase(r->name);
        }
        ++processed;
        q.Done(*r);
      }
    });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) q.Add({"ns", "item" + std::to_string(i % 7)});
      });
  }
  while (q.Len() > 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  q.ShutDown();
  workers.clear();
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(processed.load(), 0);
}

}  // namespace
}  // namespace ostrel::ctrl

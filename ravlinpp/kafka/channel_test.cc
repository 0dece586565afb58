/*
 * Exercises the channel from several threads: hand-over with capacity 0, then buffering, deadlines
 * and close, then contention among senders. Short sleeps let a waiting call block before the event
 * that ends it.
 */
#include "ravlinpp/kafka/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace ravlin::cpp {
namespace {

TEST(Channel, HandOverCompletesWhenTaken) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.TrySend(1), SendResult::Full);  // nobody waits
  // Expects 2, since the refused TrySend queued nothing.
  std::jthread rx([&] { EXPECT_EQ(ch.Receive(), 2); });
  EXPECT_EQ(ch.Send(2), SendResult::Sent);
  rx.join();
  Signal term;
  std::jthread fire([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    term.Fire();
  });
  EXPECT_EQ(ch.Send(3, term.Token()), SendResult::Terminated);
  EXPECT_FALSE(ch.TryReceive());  // the abandoned value was taken back
}

TEST(Channel, BufferedDeadlineAndClose) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.TrySend(1), SendResult::Sent);
  EXPECT_EQ(ch.TrySend(2), SendResult::Full);
  EXPECT_EQ(ch.Len(), 1u);
  auto [st, v] = ch.ReceiveFor(std::chrono::milliseconds(1));
  EXPECT_EQ(st, RecvStatus::Ok);
  EXPECT_EQ(v, 1);
  auto t0 = std::chrono::steady_clock::now();
  // The buffer is empty again, so this wait can end only by its deadline.
  EXPECT_EQ(ch.ReceiveFor(std::chrono::milliseconds(30)).first, RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  ch.TrySend(5);
  ch.Close();
  EXPECT_EQ(ch.Send(6), SendResult::Closed);
  EXPECT_EQ(ch.Receive(), 5);  // drained after close
  // Returns without using the five seconds, because a closed, drained channel ends the wait at
  // once.
  EXPECT_EQ(ch.ReceiveFor(std::chrono::seconds(5)).first, RecvStatus::Closed);
}

TEST(Channel, ManySendersOneReceiver) {
  Channel<int> ch(0);
  // Declared after ch, so the threads are joined before the channel goes away.
  std::vector<std::jthread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      for (int j = 0; j < 100; ++j) ASSERT_EQ(ch.Send(i * 1000 + j), SendResult::Sent);
    });
  long sum = 0;
  // Must match 8 * 100 sends; with fewer receives a sender would stay blocked and its join would
  // hang.
  for (int n = 0; n < 800; ++n) sum += *ch.Receive();
  long want = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 100; ++j) want += i * 1000 + j;
  EXPECT_EQ(sum, want);
}

}  // namespace
}  // namespace ravlin::cpp

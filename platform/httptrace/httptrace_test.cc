#include "platform/httptrace/httptrace.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::httptrace {
namespace {

// A client request of the family (the rings are the process's: each test
// records under families of its own).
Request Req(std::string_view family, std::string_view target, int status, std::string_view error = {},
            std::string_view method = "GET") {
  Request r;
  r.family = family;
  r.method = method;
  r.target = target;
  r.status = status;
  r.error = error;
  return r;
}


std::vector<RequestRecord> Of(std::string_view family) {
  std::vector<RequestRecord> out;
  for (auto& r : Requests())
    if (r.family == family) out.push_back(std::move(r));
  return out;
}

TEST(HttpTrace, TargetsLoseUserInformationQueryAndFragment) {
  struct Case {
    const char* target;
    const char* kept;
  } cases[] = {
      {"https://user:secret@host:8443/a/b?token=x#frag", "https://host:8443/a/b"},
      {"https://host/a?b=c", "https://host/a"},
      {"http://host/p#f", "http://host/p"},
      // An "@" in the path is no user information.
      {"http://host/mail@example.com", "http://host/mail@example.com"},
      {"http://a@b@host", "http://host"},
      {"/debug/pprof/heap?debug=1", "/debug/pprof/heap"},
      {"/healthz", "/healthz"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Record(Req("t-target", c.target, 200));
    auto got = Of("t-target");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().target, c.kept) << c.target;
  }
}

TEST(HttpTrace, RingKeepsTheNewestNewestFirst) {
  const std::uint64_t before = Requests().empty() ? 0 : Requests().front().seq;
  const int n = static_cast<int>(kRequestSlots) + 5;
  for (int i = 0; i < n; ++i)
    Record(Req("t-ring", "/" + std::to_string(i), 200));
  auto all = Requests();
  ASSERT_EQ(all.size(), kRequestSlots);
  EXPECT_EQ(all.front().seq, before + n);
  EXPECT_EQ(all.front().target, "/" + std::to_string(n - 1));
  EXPECT_EQ(all.back().target, "/5");
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].seq + 1, all[i - 1].seq);
}

TEST(HttpTrace, TextsAreCutAtTheirLengthsNeverInsideACharacter) {
  // "é" is two bytes: a cut that would split it keeps neither.
  std::string target = "/" + std::string(kTargetLength - 2, 'a') + "é";
  std::string error(kErrorLength + 40, 'e');
  Record(Req("t-cut", target, 0, error, "PROPPATCHXXXXXXXXXXXX"));
  auto got = Of("t-cut");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, target.substr(0, kTargetLength - 1));
  EXPECT_EQ(got[0].error.size(), kErrorLength);
  EXPECT_EQ(got[0].method.size(), kMethodLength);
  EXPECT_TRUE(got[0].Failed());
}

TEST(HttpTrace, CountsByFamilyBeyondTheRing) {
  for (int i = 0; i < 3; ++i) Record(Req("t-count", "/", 200));
  Record(Req("t-count", "/", 503));
  Record(Req("t-count", "/", 0, "connection refused"));
  Record(Req("t-count", "/", 404));  // an answer, not a failure
  for (const auto& c : Counts()) {
    if (c.family == "t-count") {
      EXPECT_EQ(c.requests, 6u);
      EXPECT_EQ(c.errors, 2u);
      return;
    }
  }
  FAIL() << "no count for t-count";
}

TEST(HttpTrace, EventsNewestFirstWithTheirThread) {
  RecordEvent("t-events", "listening on :1");
  pid_t other = 0;
  std::thread([&] {
    other = gettid();
    RecordEvent("t-events", "cannot listen on :2", true);
  }).join();
  std::vector<EventRecord> mine;
  for (auto& e : Events())
    if (e.family == "t-events") mine.push_back(std::move(e));
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].text, "cannot listen on :2");
  EXPECT_TRUE(mine[0].error);
  EXPECT_EQ(mine[0].thread, other);
  EXPECT_EQ(mine[1].text, "listening on :1");
  EXPECT_FALSE(mine[1].error);
  EXPECT_EQ(mine[1].thread, gettid());
}

// Recorders and readers at once (run under ThreadSanitizer too).
TEST(HttpTrace, ConcurrentRecordersAndReaders) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        Record(Req("t-concurrent", "/" + std::to_string(t), 200));
        if (i % 50 == 0) RecordEvent("t-concurrent", "tick");
      }
    });
  for (int i = 0; i < 20; ++i) {
    (void)Requests();
    (void)Events();
    (void)Counts();
  }
  threads.clear();
  for (const auto& c : Counts()) {
    if (c.family == "t-concurrent") {
      EXPECT_EQ(c.requests, 2000u);
    }
  }
}

}  // namespace
}  // namespace ostrel::httptrace

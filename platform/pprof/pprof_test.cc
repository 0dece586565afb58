#include "platform/pprof/pprof.h"

#include <arpa/inet.h>
#include <errno.h>  // program_invocation_short_name
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/json/json.h"

namespace ostrel::pprof {
namespace {

// A non-loopback IPv4 address of this machine, "" when it has none: a
// connection to it comes from it, so the server sees a non-local caller.
std::string OwnAddress() {
  // Takes the first match and copies it as text before the list is freed. Interfaces can come
  // without an address, hence the null check ahead of the family.
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string out;
  for (ifaddrs* i = all; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (!IsLoopback(buf)) out = buf;
  }
  freeifaddrs(all);
  return out;
}

class PprofServer : public ::testing::Test {
 protected:
  // The handlers are registered before the server starts, so no request can meet a half-filled
  // table. Port 0 lets the system pick a free port, which the tests read from `srv.Port()`.
  void SetUp() override {
    Install(srv);
    ASSERT_EQ(srv.Start(), "");
  }
  // Every interface, so that a caller can also come from a non-loopback address.
  ctrl::HttpServer srv{"0.0.0.0:0"};
  httplib::Client Local() { return httplib::Client("127.0.0.1", srv.Port()); }
};

TEST_F(PprofServer, ServesIndexCmdlineThreadsAndSymbols) {
  auto c = Local();
  auto idx = c.Get("/debug/pprof/");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->status, 200);
  for (const char* name : {"profile", "trace", "/debug/vars"})
    EXPECT_NE(idx->body.find(name), std::string::npos) << name;
  auto cmd = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  // The short name is searched for, not compared, because the command line can hold a path before
  // it and arguments after it.
  EXPECT_NE(cmd->body.find(program_invocation_short_name), std::string::npos);
  auto thr = c.Get("/debug/pprof/goroutine?debug=2");
  ASSERT_TRUE(thr);
  EXPECT_NE(thr->body.find("threads: total "), std::string::npos);
  auto sym = c.Get("/debug/pprof/symbol");
  EXPECT_EQ(sym->body, "num_symbols: 1\n");
  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  // Both builds are covered: with gperftools the heap profile is served, without it the stub
  // answers 501.
  EXPECT_EQ(heap->status, ProfilesAvailable() ? 200 : 501);
}

// A thread that spins and one that keeps asking the server for the command
// line, while the trace runs: the first shows as running, the second's
// requests as server requests on the server's threads.
TEST_F(PprofServer, TraceShowsRunningThreadsAndTheRequestsServed) {
  std::atomic<bool> done{false};
  // Doubles as the ready signal: it stays 0 until the thread has set its name. The trace reads a
  // name once, when it first sees the thread, so a later rename would not show up.
  std::atomic<pid_t> spinner{0};
  std::jthread spin([&] {
    pthread_setname_np(pthread_self(), "pprof-spin");
    spinner = gettid();
    spinner.notify_all();
    // `volatile` keeps the compiler from removing the additions, and the loop uses processor time
    // for the sampler to see.
    volatile std::uint64_t x = 0;
    while (!done.load(std::memory_order_relaxed)) x = x + 1;
  });
  spinner.wait(0);  // named before the trace starts
  std::jthread ask([&] {
    auto c = Local();
    while (!done.load()) (void)c.Get("/debug/pprof/cmdline");
  });
  auto c = Local();
  // The handler blocks for the window of 0.3 s, about 30 samples 10 ms apart. Meanwhile the server
  // has to answer the other client on another thread, or no command line request would fall into
  // the window.
  auto r = c.Get("/debug/pprof/trace?seconds=0.3");
  // Both threads are stopped and joined ahead of the first ASSERT. An ASSERT returns from the
  // test, and with `done` still false the jthread destructors would wait for loops that do not
  // end.
  done = true;
  spin.join();
  ask.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto doc = json::Parse(r->body);
  ASSERT_TRUE(doc) << doc.error();
  // The window passes through whole nanoseconds and back: 300000000 ns over 1e9 is the double 0.3
  // again, so the exact comparison holds.
  EXPECT_EQ((*doc)["otherData"]["seconds"], 0.3);
  bool named = false, ran = false, served = false;
  for (const auto& e : (*doc)["traceEvents"]) {
    // Name and thread id have to belong together: the event that carries the name must have the id
    // the spinning thread reported.
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["args"]["name"] == "pprof-spin") named = e["tid"] == spinner.load();
    if (e["ph"] == "X" && e["name"] == "running" && e["tid"] == spinner.load() && e["args"]["cpuMicros"] > 0) ran = true;
    // The query string plays no part here: the slice is named by method and path, and its category
    // tells served requests from those sent.
    if (e["ph"] == "X" && e["name"] == "GET /debug/pprof/cmdline" && e["cat"] == "http.server") served = true;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(served);
}

TEST_F(PprofServer, TraceWindowFromTheSecondsParameter) {
  struct Case {
    const char* query;
    double seconds;
  } cases[] = {{"?seconds=0.05", 0.05}, {"?seconds=abc", 1}};
  auto c = Local();
  for (const auto& k : cases) {
    auto r = c.Get(std::string("/debug/pprof/trace") + k.query);
    ASSERT_TRUE(r);
    auto doc = json::Parse(r->body);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)["otherData"]["seconds"], k.seconds) << k.query;
  }
}

TEST_F(PprofServer, VarsHoldCommandLineMemoryAndCounts) {
  auto c = Local();
  // A request completed beforehand gives the server's family a count of at least one, whatever the
  // request for the variables adds.
  ASSERT_TRUE(c.Get("/debug/pprof/cmdline"));
  auto r = c.Get("/debug/vars");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto doc = json::Parse(r->body);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE((*doc)["cmdline"].is_array());
  EXPECT_NE((*doc)["cmdline"][0].get<std::string>().find(program_invocation_short_name),
            std::string::npos);
  EXPECT_GT((*doc)["memstats"]["residentBytes"], 0);
  // Besides the test's own thread there are those of the server, so a count of 1 would mean the
  // task directory was not read.
  EXPECT_GT((*doc)["process"]["threads"], 1);
  EXPECT_GT((*doc)["process"]["openFiles"], 2);
  // The uptime in hundredths of a second, as the system counts it: no
  // digits of rounding noise in the text.
  const std::string uptime = json::Marshal((*doc)["process"]["uptimeSeconds"]);
  const auto point = uptime.find('.');
  // Counts the digits after the point: "0.37" has size 4 and its point at 1, which leaves 4 - 1 -
  // 1 = 2. A whole number has no point and passes too.
  EXPECT_TRUE(point == std::string::npos || uptime.size() - point - 1 <= 2) << uptime;
  EXPECT_TRUE((*doc)["kubeRequests"].contains("GET"));
  const std::string family = "server 0.0.0.0:" + std::to_string(srv.Port());
  ASSERT_TRUE((*doc)["httpRequests"].contains(family)) << r->body;
  EXPECT_GE((*doc)["httpRequests"][family]["requests"], 1);
}

TEST_F(PprofServer, RequestsAndEventsToLocalCallers) {
  auto c = Local();
  // Leaves a finished request with a query in the record. Address 0x1 need not resolve, as an
  // unknown one is still answered with 200.
  ASSERT_TRUE(c.Get("/debug/pprof/symbol?addr=0x1"));
  const std::string family = "server 0.0.0.0:" + std::to_string(srv.Port());
  auto req = c.Get("/debug/requests");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->status, 200);
  // The query is never kept.
  EXPECT_NE(req->body.find(family), std::string::npos) << req->body;
  // Fixes the order of the line's end: method, target without its query, status, peer.
  EXPECT_NE(req->body.find("GET /debug/pprof/symbol 200 from 127.0.0.1"), std::string::npos) << req->body;
  EXPECT_EQ(req->body.find("addr=0x1"), std::string::npos);
  auto ev = c.Get("/debug/events");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->status, 200);
  // This event dates from the start of the server in SetUp, not from a request.
  EXPECT_NE(ev->body.find(family + " listening"), std::string::npos) << ev->body;
}

TEST_F(PprofServer, RequestsAndEventsRefuseOtherCallers) {
  const std::string own = OwnAddress();
  // Without a second address the refusal cannot be provoked, so the test reports itself as skipped
  // and does not pass unseen.
  if (own.empty()) GTEST_SKIP() << "no address but loopback on this machine";
  httplib::Client c(own, srv.Port());
  // A header naming a local caller changes nothing: the peer address counts.
  const httplib::Headers forwarded = {{"X-Forwarded-For", "127.0.0.1"}};
  for (const char* path : {"/debug/requests", "/debug/events"}) {
    auto r = c.Get(path, forwarded);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(r->body, "not allowed\n") << path;
  }
  // The rest of the table is for every caller.
  auto vars = c.Get("/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->status, 200);
}

TEST(Pprof, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},        {"127.1.2.3", true},         {"::1", true},
               {"[::1]", true},            {"::ffff:127.0.0.1", true},  {"10.0.0.1", false},
               {"192.0.2.2", false},       {"::ffff:10.0.0.1", false},  {"fe80::1", false},
               {"128.0.0.1", false},       {"localhost", false},        {"", false},
               {"127.0.0.1:80", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace ostrel::pprof

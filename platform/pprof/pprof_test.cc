#include "platform/pprof/pprof.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace ostrel::pprof {
namespace {

TEST(Pprof, ServesIndexCmdlineThreadsAndSymbols) {
  ctrl::HttpServer srv("127.0.0.1:0");
  Install(srv);
  ASSERT_EQ(srv.Start(), "");
  httplib::Client c("127.0.0.1", srv.Port());
  auto idx = c.Get("/debug/pprof/");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->status, 200);
  EXPECT_NE(idx->body.find("profile"), std::string::npos);
  auto cmd = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_NE(cmd->body.find("platform_pprof_test"), std::string::npos);
  auto thr = c.Get("/debug/pprof/goroutine?debug=2");
  ASSERT_TRUE(thr);
  EXPECT_NE(thr->body.find("threads: total "), std::string::npos);
  auto sym = c.Get("/debug/pprof/symbol");
  EXPECT_EQ(sym->body, "num_symbols: 1\n");
  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, ProfilesAvailable() ? 200 : 501);
}

}  // namespace
}  // namespace ostrel::pprof

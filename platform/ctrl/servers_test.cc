#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "platform/ctrl/healthz.h"
#include "platform/ctrl/http_server.h"
#include "platform/ctrl/metrics.h"

namespace ostrel::ctrl {
namespace {

TEST(HttpServer, ProbesAnswerAsKubernetesExpects) {
  ProbeHandler healthz, readyz;
  std::atomic<bool> ready = false;  // read by the server's thread
  ASSERT_EQ(healthz.AddCheck("liveness", [](const HttpRequest&) { return std::string(); }), "");
  ASSERT_NE(healthz.AddCheck("liveness", [](const HttpRequest&) { return std::string(); }), "");
  readyz.AddCheck("readiness", [&](const HttpRequest&) { return ready ? "" : std::string("not yet"); });
  HttpServer srv("127.0.0.1:0");
  InstallProbes(srv, healthz, readyz);
  ASSERT_EQ(srv.Start(), "");
  httplib::Client c("127.0.0.1", srv.Port());
  auto h = c.Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "ok");
  auto r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("[-]readiness failed"), std::string::npos);
  ready = true;
  EXPECT_EQ(c.Get("/readyz")->status, 200);
  EXPECT_EQ(c.Get("/healthz/liveness")->status, 200);
  EXPECT_EQ(c.Get("/healthz/nope")->status, 404);
  srv.Stop();
}

TEST(HttpServer, BindFailureNamesTheAddress) {
  HttpServer a("127.0.0.1:0");
  ASSERT_EQ(a.Start(), "");
  HttpServer b("127.0.0.1:" + std::to_string(a.Port()));
  EXPECT_NE(b.Start().find("listen tcp 127.0.0.1:"), std::string::npos);
  HttpServer bad("nonsense");
  EXPECT_NE(bad.Start(), "");
}

TEST(Metrics, RuntimeInstrumentsAreExposed) {
  metrics::SetWorkers("test", 2);
  metrics::ObserveReconcile("test", "success", 0.01);
  auto q = metrics::ForQueue("test");
  q.add();
  q.depth(3);
  HttpServer srv("127.0.0.1:0");
  metrics::InstallMetrics(srv);
  ASSERT_EQ(srv.Start(), "");
  httplib::Client c("127.0.0.1", srv.Port());
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("controller_runtime_reconcile_total{controller=\"test\",result=\"success\"} 1"),
            std::string::npos);
  EXPECT_NE(res->body.find("workqueue_depth{controller=\"test\",name=\"test\"} 3"), std::string::npos);
  EXPECT_NE(res->body.find("controller_runtime_max_concurrent_reconciles{controller=\"test\"} 2"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::ctrl

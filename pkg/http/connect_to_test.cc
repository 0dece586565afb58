// OSTREL_TEST_CONNECT_TO in effect. A program of its own: the setting is
// read at the first request of a process.
#include <httplib.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/http/http.h"
#include "pkg/http/testing/pki.h"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Issue;
using testing::ThePki;

TEST(ConnectTo, ReachesTheTargetUnderTheClusterName) {
  const auto& pki = ThePki();
  // The server's certificate names the cluster name only.
  static const testing::KeyPair named =
      Issue("kafka-0", &pki.ca, false, "DNS:kafka-0.kafka.ns.svc.cluster.local");
  httplib::SSLServer server([](SSL_CTX& ctx) {
    SSL_CTX_use_certificate(&ctx, named.cert);
    SSL_CTX_use_PrivateKey(&ctx, named.key);
    return true;
  });
  server.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  std::string setting = "kafka-0.kafka.ns.svc.cluster.local:7777=127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(setenv("OSTREL_TEST_CONNECT_TO", setting.c_str(), 1), 0);

  HTTPClientConfig cfg;
  cfg.TLSEnabled = true;
  cfg.Certs.CA = Bytes(pki.ca.CertPEM());
  auto client = NewHttpClient(cfg, false);
  ASSERT_TRUE(client);
  Request req;
  req.URL = "https://kafka-0.kafka.ns.svc.cluster.local:7777/host";
  auto r = client->Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "kafka-0.kafka.ns.svc.cluster.local:7777");

  EXPECT_EQ(ConnectToTarget("kafka-0.kafka.ns.svc.cluster.local:7777"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(ConnectToTarget("other:1"), "other:1");

  // Another name on the same target fails the name check.
  req.URL = "https://127.0.0.1:" + std::to_string(port) + "/host";
  EXPECT_FALSE(client->Do(req));

  server.stop();
  t.join();
}

}  // namespace
}  // namespace ostrel::http

// The Connect REST client against a real Apache Kafka Connect worker: the
// one test/peers/kafka/start.sh --connect starts beside the shared broker
// (scripts/test.sh does; OSTREL_CONNECT_* name it). Without it the tests
// skip, unless OSTREL_REQUIRE_KAFKA=1, when they fail.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/connect-rest/connect_rest.h"
#include "pkg/http/testing/pki.h"
#include "platform/ctrl/testing/eventually.h"

namespace ostrel::connect_rest {
namespace {

using namespace std::chrono_literals;
using ctrl::testing::Eventually;
namespace cred = ::ostrel::transformers::authentication::credentials;

// Kafka 4 no longer ships the runtime's verifiable test connectors; the file
// sink of connect-file makes one task per tasks.max, which is what the
// parallel restarts need.
constexpr std::string_view kFileSink = "org.apache.kafka.connect.file.FileStreamSinkConnector";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The worker is shared with the other tests' connectors: while one of them
// makes it rebalance, it refuses calls with 409 ("stale configuration" or
// "rebalance in progress"). call() again until its answer is something else.
template <typename F>
auto OutsideRebalances(F call) {
  auto r = call();
  for (auto end = std::chrono::steady_clock::now() + 30s;
       !r && r.error().Text().ends_with("(409)") && std::chrono::steady_clock::now() < end; r = call())
    std::this_thread::sleep_for(200ms);
  return r;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The worker's names and the test user's credentials.
struct Worker {
  std::string url, httpsURL, ca, clientCert, clientKey, user, password, kafkaState;
};

class ConnectWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.url = Env("OSTREL_CONNECT_URL");
    if (w.url.empty()) {
      if (Env("OSTREL_REQUIRE_KAFKA") == "1") FAIL() << "no Connect worker: OSTREL_CONNECT_URL unset";
      GTEST_SKIP() << "no Connect worker (eval \"$(bash test/peers/kafka/start.sh --env --connect)\")";
    }
    w.httpsURL = Env("OSTREL_CONNECT_HTTPS_URL");
    w.ca = ReadFile(Env("OSTREL_CONNECT_CA"));
    w.clientCert = ReadFile(Env("OSTREL_CONNECT_CLIENT_CERT"));
    w.clientKey = ReadFile(Env("OSTREL_CONNECT_CLIENT_KEY"));
    w.user = Env("OSTREL_CONNECT_USER");
    w.password = Trim(ReadFile(Env("OSTREL_CONNECT_PASSWORD_FILE")));
    w.kafkaState = Env("OSTREL_KAFKA_STATE");
    basic = http::Credentials{cred::BasicCredential{w.user, w.password}, "basicCredentials"};
  }

  std::unique_ptr<ConnectRestClient> Client(const std::string& endpoint, const http::Credentials* creds,
                                            const http::HTTPClientConfig* cfg = nullptr) {
    auto c = NewConnectRestClient(endpoint, creds, {}, cfg);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // A connector name of this test run.
  static std::string Unique(std::string_view what) {
    return "ostrel-" + std::string(what) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  }

  Worker w;
  http::Credentials basic;
  http::RequestContext ctx;
};

TEST_F(ConnectWorkerTest, ConnectorLifecycle) {
  auto client = Client(w.url, &basic);
  const std::string name = Unique("file-sink");
  ASSERT_EQ(client->IsConnectorAvailable(ctx, name), false);

  ConfigMap config{{"connector.class", std::string(kFileSink)}, {"tasks.max", "8"}, {"topics", name}, {"file", "/dev/null"}};
  auto stored = client->CreateOrUpdateConnector(ctx, name, config);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->at("connector.class"), kFileSink);
  EXPECT_EQ((*stored)->at("name"), name);  // the worker adds the name

  auto listed = client->IsConnectorAvailable(ctx, name);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(*listed);
  // Right after a create the worker rebalances, and answers reads with 500
  // "a rebalance is expected" until it is done: try again.
  auto read = client->GetConnectorConfig(ctx, name);
  ASSERT_TRUE(Eventually([&] { return (read && *read) || (read = client->GetConnectorConfig(ctx, name), read && *read); },
                         30s))
      << (read ? "no map" : read.error().Text());
  EXPECT_EQ((*read)->at("tasks.max"), "8");

  // The eight tasks come up; restart them all at once through one client.
  auto running = [&](std::string_view state) {
    auto s = client->GetConnectorStatus(ctx, name);
    if (!s || s->ConnectorState.State != state || s->Tasks.size() != 8) return false;
    for (const auto& t : s->Tasks)
      if (t.State != state) return false;
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return running("RUNNING"); }, 60s));
  auto status = client->GetConnectorStatus(ctx, name);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Name, name);
  EXPECT_EQ(status->ConnectorType, "sink");
  EXPECT_FALSE(status->ConnectorState.WorkerId.empty());
  std::vector<std::thread> restarts;
  std::vector<errors::Status> results(8);
  for (int t = 0; t < 8; ++t)
    restarts.emplace_back([&, t] { results[t] = OutsideRebalances([&] { return client->RestartTask(ctx, name, t); }); });
  for (auto& t : restarts) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(results[t]) << "task " << t << ": " << results[t].error().Text();

  ASSERT_TRUE(client->PauseConnector(ctx, name));
  ASSERT_TRUE(Eventually([&] { return running("PAUSED"); }, 60s));
  ASSERT_TRUE(client->ResumeConnector(ctx, name));
  ASSERT_TRUE(Eventually([&] { return running("RUNNING"); }, 60s));
  auto restarted = client->RestartConnector(ctx, name);
  // A restart during a rebalance is refused with 409: try again.
  ASSERT_TRUE(Eventually([&] { return restarted || (restarted = client->RestartConnector(ctx, name)); }, 30s))
      << restarted.error().Text();

  ASSERT_TRUE(client->DeleteConnector(ctx, name));
  ASSERT_TRUE(Eventually([&] {
    auto l = client->IsConnectorAvailable(ctx, name);
    return l && !*l;
  }));
  // The 404 rules on the deleted connector.
  EXPECT_TRUE(client->DeleteConnector(ctx, name));
  auto gone = client->GetConnectorConfig(ctx, name);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_FALSE(*gone);
  // The worker writes the deleted connector's status away after the
  // connector itself: its last status can still be read for a moment.
  auto empty = client->GetConnectorStatus(ctx, name);
  EXPECT_TRUE(Eventually([&] {
    empty = client->GetConnectorStatus(ctx, name);
    return empty && *empty == ConnectorStatus{};
  }, 30s));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, ConnectorStatus{});
  auto paused = OutsideRebalances([&] { return client->PauseConnector(ctx, name); });
  ASSERT_FALSE(paused);
  EXPECT_EQ(errors::GetKind(paused.error()), errors::KindHTTPError);
  EXPECT_EQ(paused.error().Text(), "connect Rest API request failed: Unknown connector " + name + " (404)");
}

TEST_F(ConnectWorkerTest, WorkerErrors) {
  auto client = Client(w.url, &basic);
  // The worker's own 400: a configuration without a connector class.
  auto bad = OutsideRebalances([&] { return client->CreateOrUpdateConnector(ctx, Unique("bad"), {{"tasks.max", "1"}}); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindHTTPError);
  EXPECT_TRUE(bad.error().Text().starts_with("connect Rest API request failed: ")) << bad.error().Text();
  EXPECT_TRUE(bad.error().Text().ends_with("(400)")) << bad.error().Text();
  // Its 404 on a task of a connector it does not know.
  auto task = OutsideRebalances([&] { return client->RestartTask(ctx, Unique("none"), 0); });
  ASSERT_FALSE(task);
  EXPECT_TRUE(task.error().Text().ends_with("(404)")) << task.error().Text();

  // Without credentials: the basic-auth extension's 401.
  auto anonymous = Client(w.url, nullptr)->ListConnectorPlugins(ctx);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(errors::GetKind(anonymous.error()), errors::KindHTTPError);
  EXPECT_NE(anonymous.error().Text().find("401"), std::string::npos) << anonymous.error().Text();
  http::Credentials wrong{cred::BasicCredential{w.user, w.password + "x"}, "basicCredentials"};
  EXPECT_FALSE(Client(w.url, &wrong)->GetConnectWorkerInfo(ctx));

  // A closed port.
  std::string closed = w.url.substr(0, w.url.rfind(':')) + ":1";
  auto refused = Client(closed, &basic)->ListConnectorPlugins(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::GetKind(refused.error()), errors::KindHTTPError);
  EXPECT_TRUE(refused.error().Text().starts_with(closed + " ")) << refused.error().Text();
}

TEST_F(ConnectWorkerTest, PluginsAndWorkerInfo) {
  auto client = Client(w.url, &basic);
  auto plugins = client->ListConnectorPlugins(ctx);
  ASSERT_TRUE(plugins) << plugins.error().Text();
  bool file = false;
  for (const auto& p : *plugins) file = file || p.Class == "org.apache.kafka.connect.file.FileStreamSourceConnector";
  EXPECT_TRUE(file);
  auto info = client->GetConnectWorkerInfo(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Version, "4.3.1");
  std::string meta = ReadFile(w.kafkaState + "/kraft/meta.properties");
  auto at = meta.find("cluster.id=");
  ASSERT_NE(at, std::string::npos) << meta;
  EXPECT_EQ(info->KafkaClusterId, meta.substr(at + 11, meta.find('\n', at) - at - 11));
  // Validation of a plugin's configuration.
  auto valid = client->ValidateConnectorConfigs(ctx, "FileStreamSourceConnector",
                                                {{"connector.class", "FileStreamSourceConnector"}, {"topic", "t"}});
  ASSERT_TRUE(valid && *valid) << (valid ? "none" : valid.error().Text());
  EXPECT_EQ((*valid)->Name, "FileStreamSourceConnector");
  EXPECT_FALSE((*valid)->Groups.empty());
  EXPECT_FALSE((*valid)->Configs.empty());
}

TEST_F(ConnectWorkerTest, MutualTLS) {
  auto settings = [&](const std::string& ca, bool withClient) {
    http::HTTPClientConfig cfg;
    cfg.TLSEnabled = true;
    cfg.MTLS = withClient;
    cfg.Certs.CA.assign(ca.begin(), ca.end());
    if (withClient) {
      cfg.Certs.Cert.assign(w.clientCert.begin(), w.clientCert.end());
      cfg.Certs.Key.assign(w.clientKey.begin(), w.clientKey.end());
    }
    return cfg;
  };
  auto right = settings(w.ca, true);
  auto info = Client(w.httpsURL, &basic, &right)->GetConnectWorkerInfo(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Version, "4.3.1");

  std::string otherCA = http::testing::ThePki().other_ca.CertPEM();
  auto wrongCA = settings(otherCA, true);
  auto untrusted = Client(w.httpsURL, &basic, &wrongCA)->GetConnectWorkerInfo(ctx);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(errors::GetKind(untrusted.error()), errors::KindHTTPError);
  EXPECT_TRUE(untrusted.error().Text().starts_with(w.httpsURL + " ")) << untrusted.error().Text();

  auto noClient = settings(w.ca, false);
  auto refused = Client(w.httpsURL, &basic, &noClient)->GetConnectWorkerInfo(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::GetKind(refused.error()), errors::KindHTTPError);
}

}  // namespace
}  // namespace ostrel::connect_rest

// The Connector reconciler against a real Apache Kafka Connect worker (the
// one test/peers/kafka/start.sh --connect starts beside the shared broker;
// OSTREL_CONNECT_* name it), over an in-memory API server. Without the
// worker the tests skip, unless OSTREL_REQUIRE_KAFKA=1, when they fail.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/controller/day2/connector.h"
#include "internal/controller/day2/fixture_test.h"
#include "internal/controller/day2/setup.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/status/status.h"
#include "platform/base64/base64.h"
#include "platform/ctrl/testing/eventually.h"

namespace ostrel::controller::day2 {
namespace {

using namespace std::chrono_literals;
using ctrl::testing::Eventually;
namespace ann = controller_pkg::annotations;
namespace fs = std::filesystem;
namespace cred = ::ostrel::transformers::authentication::credentials;

constexpr char kFileSource[] = "org.apache.kafka.connect.file.FileStreamSourceConnector";
constexpr char kFileSink[] = "org.apache.kafka.connect.file.FileStreamSinkConnector";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string out = s.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The real client, counting the configuration writes the worker accepted.
class CountingClient final : public connect_rest::ConnectRestClient {
 public:
  CountingClient(std::unique_ptr<connect_rest::ConnectRestClient> inner, std::atomic<int>& writes)
      : in_(std::move(inner)), writes_(writes) {}
  using Ctx = http::RequestContext;
  using S = std::string;
  errors::Result<std::optional<connect_rest::ConfigMap>> CreateOrUpdateConnector(
      const Ctx& c, const S& n, const connect_rest::ConfigMap& m) const override {
    auto written = in_->CreateOrUpdateConnector(c, n, m);
    if (written) ++writes_;
    return written;
  }
  errors::Status DeleteConnector(const Ctx& c, const S& n) const override { return in_->DeleteConnector(c, n); }
  errors::Result<connect_rest::ConnectWorkerInfo> GetConnectWorkerInfo(const Ctx& c) const override {
    return in_->GetConnectWorkerInfo(c);
  }
  errors::Result<std::optional<connect_rest::ConfigMap>> GetConnectorConfig(const Ctx& c, const S& n) const override {
    return in_->GetConnectorConfig(c, n);
  }
  errors::Result<connect_rest::ConnectorStatus> GetConnectorStatus(const Ctx& c, const S& n) const override {
    return in_->GetConnectorStatus(c, n);
  }
  errors::Result<bool> IsConnectorAvailable(const Ctx& c, const S& n) const override {
    return in_->IsConnectorAvailable(c, n);
  }
  errors::Result<std::vector<connect_rest::ConnectorPlugin>> ListConnectorPlugins(const Ctx& c) const override {
    return in_->ListConnectorPlugins(c);
  }
  errors::Status PauseConnector(const Ctx& c, const S& n) const override { return in_->PauseConnector(c, n); }
  errors::Status RestartConnector(const Ctx& c, const S& n) const override { return in_->RestartConnector(c, n); }
  errors::Status RestartTask(const Ctx& c, const S& n, std::int32_t id) const override {
    return in_->RestartTask(c, n, id);
  }
  errors::Status ResumeConnector(const Ctx& c, const S& n) const override { return in_->ResumeConnector(c, n); }
  errors::Result<std::optional<connect_rest::ValidatedConnectorConfig>> ValidateConnectorConfigs(
      const Ctx& c, const S& p, const connect_rest::ConfigMap& m) const override {
    return in_->ValidateConnectorConfigs(c, p, m);
  }

 private:
  std::unique_ptr<connect_rest::ConnectRestClient> in_;
  std::atomic<int>& writes_;
};

class ConnectorWorkerTest : public fixture::Day2Test {
 protected:
  void SetUp() override {
    url = Env("OSTREL_CONNECT_URL");
    if (url.empty()) {
      if (Env("OSTREL_REQUIRE_KAFKA") == "1") FAIL() << "no Connect worker: OSTREL_CONNECT_URL unset";
      GTEST_SKIP() << "no Connect worker (eval \"$(bash test/peers/kafka/start.sh --env --connect)\")";
    }
    password = ReadFile(Env("OSTREL_CONNECT_PASSWORD_FILE"));
    suffix = std::to_string(getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    dir = fs::temp_directory_path() / ("ostrel-connector-" + suffix);
    fs::create_directories(dir);
    std::ofstream(dir / "in.txt") << "one\ntwo\n";
    // The worker's test user, read by the security package's basic loader.
    api.Put(json::Value{{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", "connect-basic"}, {"namespace", "apps"}}},
                        {"data",
                         {{"basic.txt",
                           base64::Encode("username=" + Env("OSTREL_CONNECT_USER") + "\npassword=" + password)}}}});
    Collaborators c = Collab();
    c.Rest.Readers = StandardReaders(api, api, log::Logger());
    r = std::make_unique<ConnectorReconciler>(
        std::move(c), controller_pkg::NewBaseController(ConnectorControllerName, api, events, log::Logger()),
        [this](const std::string& e, const http::Credentials* a, const log::Logger& l,
               const http::HTTPClientConfig* h) -> errors::Result<std::unique_ptr<connect_rest::ConnectRestClient>> {
          auto c = connect_rest::NewConnectRestClient(e, a, l, h);
          if (!c) return std::unexpected(c.error());
          return std::make_unique<CountingClient>(std::move(*c), writes);
        });
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  v1beta1::Connector Connector(const std::string& name, const char* cls, connect_rest::ConfigMap configs,
                               bool explicitEndpoint = true) {
    v1beta1::Connector cr;
    cr.apiVersion = "platform.ostrel.example/v1beta1";
    cr.kind = "Connector";
    cr.metadata.namespace_ = "apps";
    cr.metadata.name = name;
    cr.metadata.generation = 1;
    cr.spec.name = "ostrel-" + name + "-" + suffix;
    cr.spec.class_ = cls;
    cr.spec.taskMax = 1;
    cr.spec.configs = std::move(configs);
    cr.spec.connectRest = v1beta1::Day2HttpRestRef{};
    if (explicitEndpoint) cr.spec.connectRest->endpoint = url;
    cr.spec.connectRest->authentication = v1beta1::Day2RestClientAuthentication{};
    cr.spec.connectRest->authentication->type = "basic";
    cr.spec.connectRest->authentication->basic = v1beta1::BasicAuthentication{};
    cr.spec.connectRest->authentication->basic->secretRef = "connect-basic";
    return cr;
  }
  Outcome Run(const std::string& name) { return r->Reconcile({}, "apps", name); }
  // Reconciles until `done` holds for the stored resource.
  bool RunUntil(const std::string& name, const std::function<bool(const v1beta1::Connector&)>& done,
                std::chrono::milliseconds within = 60s) {
    return Eventually(
        [&] {
          Outcome o = Run(name);
          if (o.err) ADD_FAILURE() << o.err.Text();
          return done(Get<v1beta1::Connector>(name));
        },
        within);
  }
  // Reconciles until the stored annotation reads `want`. A worker busy with
  // a rebalance refuses calls; the next reconcile tries again.
  bool RunUntilAnnotation(const std::string& name, const char* key, const std::string& want) {
    return Eventually(
        [&] {
          Run(name);
          return Annotation(name, key) == want;
        },
        60s);
  }
  // The worker's view, through a client of the test's own.
  std::unique_ptr<connect_rest::ConnectRestClient> Worker() {
    http::Credentials basic{cred::BasicCredential{Env("OSTREL_CONNECT_USER"), password}, "basicCredentials"};
    auto c = connect_rest::NewConnectRestClient(url, &basic, {}, nullptr);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
  // The stored configuration. Right after a write the worker rebalances and
  // answers reads with an error until it is done: try again for a while.
  template <class Ctx>
  errors::Result<std::optional<connect_rest::ConfigMap>> StoredConfig(const Ctx& ctx, const std::string& remote) {
    auto w = Worker();
    auto got = w->GetConnectorConfig(ctx, remote);
    for (int i = 0; i < 60 && !got; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      got = w->GetConnectorConfig(ctx, remote);
    }
    return got;
  }
  void Annotate(const std::string& name, const char* key, const std::string& value) {
    Update<v1beta1::Connector>(name, [&](auto& cr) { cr.metadata.annotations[key] = value; });
  }
  std::string Annotation(const std::string& name, const char* key) {
    auto a = Get<v1beta1::Connector>(name).metadata.annotations;
    return a.contains(key) ? a[key] : "<unset>";
  }

  std::string url, password, suffix;
  fs::path dir;
  std::atomic<int> writes{0};
  std::unique_ptr<ConnectorReconciler> r;
  http::RequestContext ctx;
};

TEST_F(ConnectorWorkerTest, SourceConnectorLifecycleByExplicitEndpoint) {
  auto cr = Connector("src", kFileSource, {{"file", (dir / "in.txt").string()}, {"topic", "ostrel-src-" + suffix}});
  const std::string remote = cr.spec.name;
  Put(cr);
  ASSERT_TRUE(RunUntil("src", [](const auto& c) { return c.status.connectorState == "RUNNING" && c.status.tasksReady == "1/1"; }));
  auto got = Get<v1beta1::Connector>("src");
  EXPECT_EQ(got.status.state, "CREATED");
  EXPECT_EQ(got.status.appState, "Created");
  EXPECT_EQ(got.status.connectRestEndpoint, url);
  auto info = Worker()->GetConnectWorkerInfo(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(got.status.kafkaClusterID, info->KafkaClusterId);
  EXPECT_FALSE(got.status.kafkaClusterID.empty());
  // The version the worker answers with its configuration, when it names
  // one (Apache Kafka's worker does not: the configurations are compared).
  auto stored = StoredConfig(ctx, remote);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(got.status.lastConfigVersion,
            (*stored)->contains("__internal.config.version") ? (*stored)->at("__internal.config.version") : "");
  EXPECT_EQ(got.status.restartPolicy, (v1beta1::RestartPolicy{"OnFailure", 10}));
  EXPECT_EQ(got.metadata.finalizers, std::vector<std::string>{controller_pkg::ConnectorFinalizer});
  EXPECT_EQ(fixture::AppReady(got.status.conditions).status, "True");
  EXPECT_TRUE(got.metadata.ownerReferences.empty());
  // Healthy: looked at again after 300 s; nothing written while unchanged.
  const int written = writes.load();
  EXPECT_EQ(written, 1);
  // (A reconcile that meets the worker's rebalance of another test's connector
  // fails and is looked at again in 10 s.)
  Outcome o;
  EXPECT_TRUE(Eventually([&] {
    o = Run("src");
    return o.result.requeueAfter == 300s;
  }, 60s));
  EXPECT_EQ(writes.load(), written);
  // Forced: written again, and the annotation reads "false".
  Annotate("src", ann::ForceReconcileAnnotation, "true");
  ASSERT_TRUE(RunUntilAnnotation("src", ann::ForceReconcileAnnotation, "false"));
  EXPECT_EQ(writes.load(), written + 1);

  // A changed configuration is written: a new version.
  Update<v1beta1::Connector>("src", [&](auto& c) {
    c.spec.configs["topic"] = "ostrel-src2-" + suffix;
    c.metadata.generation = 2;
  });
  ASSERT_TRUE(RunUntil("src", [](const auto& c) { return c.status.observedGeneration == 2; }));
  EXPECT_EQ(writes.load(), written + 2);
  auto config = StoredConfig(ctx, remote);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->at("topic"), "ostrel-src2-" + suffix);

  // Pause, then resume, by annotation; each reads "false" afterwards.
  Annotate("src", ann::ConnectorPauseAnnotation, "TRUE");
  ASSERT_TRUE(RunUntilAnnotation("src", ann::ConnectorPauseAnnotation, "false"));
  ASSERT_TRUE(RunUntil("src", [](const auto& c) { return c.status.connectorState == "PAUSED"; }));
  Annotate("src", ann::ConnectorResumeAnnotation, "true");
  ASSERT_TRUE(RunUntilAnnotation("src", ann::ConnectorResumeAnnotation, "false"));
  ASSERT_TRUE(RunUntil("src", [](const auto& c) { return c.status.connectorState == "RUNNING"; }));

  // Restart of task 0: the annotation reads empty. Bad ids fail and stay.
  Annotate("src", ann::ConnectorRestartTaskAnnotation, "0");
  ASSERT_TRUE(RunUntilAnnotation("src", ann::ConnectorRestartTaskAnnotation, ""));
  for (const std::string bad : {"two", "-1", "99999999999"}) {
    Annotate("src", ann::ConnectorRestartTaskAnnotation, bad);
    events.Take();
    o = Run("src");
    EXPECT_EQ(Annotation("src", ann::ConnectorRestartTaskAnnotation), bad);
    EXPECT_EQ(Get<v1beta1::Connector>("src").status.state, "ERROR") << bad;
    auto seen = events.Take();
    ASSERT_EQ(seen.size(), 1u) << bad;
    EXPECT_NE(seen[0].find("Warning"), std::string::npos) << seen[0];
  }
  Annotate("src", ann::ConnectorRestartTaskAnnotation, "");
  ASSERT_TRUE(RunUntil("src", [](const auto& c) { return c.status.state == "CREATED"; }));

  // Deletion removes the connector from the worker and releases the resource.
  Delete<v1beta1::Connector>("src");
  o = Run("src");
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_TRUE(Get<v1beta1::Connector>("src").metadata.finalizers.empty());
  ASSERT_TRUE(Eventually([&] {
    auto l = Worker()->IsConnectorAvailable(ctx, remote);
    return l && !*l;
  }));
}

TEST_F(ConnectorWorkerTest, FailingSinkTaskIsRestartedWithinThePolicy) {
  // The sink's task cannot open its file and fails at start.
  auto cr = Connector("sink", kFileSink,
                      {{"file", (dir / "missing" / "out.txt").string()}, {"topics", "ostrel-sink-" + suffix}});
  cr.spec.restartPolicy = v1beta1::RestartPolicy{"OnFailure", 2};
  const std::string remote = cr.spec.name;
  Put(cr);
  ASSERT_FALSE(Run("sink").err);  // created
  // One reconcile each time the worker reports the task failed, as the 15 s
  // requeues would: a restart is counted whether it succeeds or not, until
  // the policy's two are used up. The worker may move the task between the
  // probe and the reconcile (another test's connector rebalances it), and a
  // reconcile that finds the task not failed forgets its count: each one is
  // checked against the count stored before it.
  bool counted = false;
  auto reconcileFailed = [&] {
    auto s = Worker()->GetConnectorStatus(ctx, remote);
    if (!s || s->Tasks.size() != 1 || s->Tasks[0].State != "FAILED") return false;
    auto before = Get<v1beta1::Connector>("sink").status.failedTasks;
    const int previous = before.contains("task-0") ? before["task-0"].retryCount : 0;
    Outcome o = Run("sink");
    EXPECT_FALSE(o.err) << o.err.Text();
    auto got = Get<v1beta1::Connector>("sink");
    // A worker busy with a rebalance fails the reconcile (kept as ERROR, tried
    // again in 10 s); or the task moved meanwhile.
    if (got.status.state != "CREATED" || !got.status.failedTasks.contains("task-0")) return false;
    EXPECT_EQ(got.status.failedTasksCount, 1);
    EXPECT_EQ(got.status.tasksReady, "0/1");
    if (previous < 2) {
      EXPECT_EQ(got.status.failedTasks["task-0"].retryCount, previous + 1);
      EXPECT_EQ(o.result.requeueAfter, 15s);
      counted = counted || previous == 1;
      return false;
    }
    EXPECT_EQ(got.status.failedTasks["task-0"].retryCount, 2);
    EXPECT_EQ(o.result.requeueAfter, 300s);  // the policy is used up
    return true;
  };
  ASSERT_TRUE(Eventually(reconcileFailed, 120s));
  EXPECT_TRUE(counted);
  Delete<v1beta1::Connector>("sink");
  ASSERT_FALSE(Run("sink").err);
  auto l = Worker()->IsConnectorAvailable(ctx, remote);
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
}

TEST_F(ConnectorWorkerTest, ConnectClusterReferenceOwnsTheConnector) {
  v1beta1::Connect connect;
  connect.apiVersion = "platform.ostrel.example/v1beta1";
  connect.kind = "Connect";
  connect.metadata.namespace_ = "apps";
  connect.metadata.name = "c1";
  connect.metadata.uid = "uid-c1";
  connect.status.phase = "RUNNING";
  connect.status.readyReplicas = 1;
  connect.status.restConfig.internalEndpoint = url;
  Put(connect);
  auto cr = Connector("ref", kFileSource, {{"file", (dir / "in.txt").string()}, {"topic", "ostrel-ref-" + suffix}},
                      false);
  cr.spec.connectClusterRef = v1beta1::Day1ClusterRef{"c1", ""};
  const std::string remote = cr.spec.name;
  Put(cr);
  ASSERT_TRUE(RunUntil("ref", [](const auto& c) { return c.status.connectorState == "RUNNING"; }));
  auto got = Get<v1beta1::Connector>("ref");
  ASSERT_EQ(got.metadata.ownerReferences.size(), 1u);
  EXPECT_EQ(got.metadata.ownerReferences[0].kind, "Connect");
  EXPECT_EQ(got.metadata.ownerReferences[0].name, "c1");
  EXPECT_EQ(got.status.connectRestEndpoint, url);

  // An explicit endpoint drops the Connect owner.
  Update<v1beta1::Connector>("ref", [&](auto& c) { c.spec.connectRest->endpoint = url; });
  ASSERT_FALSE(Run("ref").err);
  EXPECT_TRUE(Get<v1beta1::Connector>("ref").metadata.ownerReferences.empty());

  Delete<v1beta1::Connector>("ref");
  ASSERT_FALSE(Run("ref").err);
  auto l = Worker()->IsConnectorAvailable(ctx, remote);
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
}

}  // namespace
}  // namespace ostrel::controller::day2

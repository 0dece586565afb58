#include "internal/controller/day2/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "internal/controller/day2/fixture_test.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"

namespace ostrel::controller::day2 {
namespace {

namespace ann = controller_pkg::annotations;
using connect_rest::ConnectorStatus;

TEST(ConnectorPolicy, EffectiveRestartPolicy) {
  struct Case {
    std::optional<v1beta1::RestartPolicy> in;
    v1beta1::RestartPolicy want;
  } cases[] = {
      {std::nullopt, {"OnFailure", 10}},
      {v1beta1::RestartPolicy{"OnFailure", 0}, {"OnFailure", 10}},
      {v1beta1::RestartPolicy{"OnFailure", 3}, {"OnFailure", 3}},
      {v1beta1::RestartPolicy{"Never", 0}, {"Never", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveRestartPolicy(c.in), c.want) << (c.in ? c.in->type : "absent");
}

v1beta1::Connector Connector(std::int32_t taskMax = 2) {
  v1beta1::Connector cr;
  cr.apiVersion = "platform.ostrel.example/v1beta1";
  cr.kind = "Connector";
  cr.metadata.namespace_ = "apps";
  cr.metadata.name = "c";
  cr.metadata.generation = 1;
  cr.spec.class_ = "org.apache.kafka.connect.file.FileStreamSourceConnector";
  cr.spec.taskMax = taskMax;
  return cr;
}

TEST(ConnectorConfigs, SpecConfigsOverTheThreeKeys) {
  auto cr = Connector(2);
  cr.spec.configs = {{"tasks.max", "5"}, {"file", "/tmp/x"}};
  EXPECT_EQ(getOrderedConfigs(cr, "wanted"),
            (connect_rest::ConfigMap{{"connector.class", std::string(cr.spec.class_)},
                                     {"tasks.max", "5"},
                                     {"name", "wanted"},
                                     {"file", "/tmp/x"}}));
}

TEST(ConnectorTasks, DesiredTaskStatus) {
  auto cr = Connector(4);
  cr.status.failedTasks = {{"task-1", {1, "w0", 2}}, {"task-3", {3, "w0", 10}}, {"task-9", {9, "w0", 4}}};
  ConnectorStatus st;
  st.Tasks = {{0, "RUNNING", "w1", ""},  {1, "FAILED", "w2", "boom"}, {2, "failed", "w1", ""},
              {3, "FAILED", "w1", "again"}, {4, "FAILED", "w3", ""},  {5, "PAUSED", "w1", ""}};
  auto d = getDesiredTaskStatus(cr, st, 10, log::Logger());
  EXPECT_EQ(d.runningTasksCount, 1);
  // Task 9 no longer fails and drops out; "failed" in lower case counts for nothing.
  EXPECT_EQ(d.failedTasksMap, (std::map<std::string, v1beta1::TaskStatus>{
                                  {"task-1", {1, "w2", 2}}, {"task-3", {3, "w1", 10}}, {"task-4", {4, "w3", 0}}}));
  // Task 3 has used its ten retries.
  EXPECT_EQ(d.failedRetriableTasks, (std::vector<v1beta1::TaskStatus>{{1, "w2", 2}, {4, "w3", 0}}));
}

// A Connect worker that answers every call, with a given connector status.
class StatusClient final : public connect_rest::ConnectRestClient {
 public:
  using R = errors::Status;
  StatusClient(ConnectorStatus status, std::atomic<int>& restarts)
      : status_(std::move(status)), restarts_(restarts) {}
  errors::Result<std::optional<connect_rest::ConfigMap>> CreateOrUpdateConnector(
      const http::RequestContext&, const std::string&,
      const connect_rest::ConfigMap&) const override {
    return std::nullopt;
  }
  R DeleteConnector(const http::RequestContext&, const std::string&) const override { return {}; }
  errors::Result<connect_rest::ConnectWorkerInfo> GetConnectWorkerInfo(
      const http::RequestContext&) const override {
    return connect_rest::ConnectWorkerInfo{};
  }
  errors::Result<std::optional<connect_rest::ConfigMap>> GetConnectorConfig(
      const http::RequestContext&, const std::string&) const override {
    return std::nullopt;
  }
  errors::Result<ConnectorStatus> GetConnectorStatus(const http::RequestContext&,
                                                     const std::string&) const override {
    return status_;
  }
  errors::Result<bool> IsConnectorAvailable(const http::RequestContext&,
                                            const std::string&) const override {
    return true;
  }
  errors::Result<std::vector<connect_rest::ConnectorPlugin>> ListConnectorPlugins(
      const http::RequestContext&) const override {
    return std::vector<connect_rest::ConnectorPlugin>{};
  }
  R PauseConnector(const http::RequestContext&, const std::string&) const override { return {}; }
  R RestartConnector(const http::RequestContext&, const std::string&) const override {
    ++restarts_;
    return {};
  }
  R ResumeConnector(const http::RequestContext&, const std::string&) const override { return {}; }
  errors::Result<std::optional<connect_rest::ValidatedConnectorConfig>> ValidateConnectorConfigs(
      const http::RequestContext&, const std::string&,
      const connect_rest::ConfigMap&) const override {
    return std::nullopt;
  }
  R RestartTask(const http::RequestContext&, const std::string&, std::int32_t) const override {
    ++restarts_;
    return {};
  }

 private:
  ConnectorStatus status_;
  std::atomic<int>& restarts_;
};

class ConnectorRequeue : public fixture::Day2Test {};

// The reconciler looks again after 15 s only while the connector failed,
// tasks were restarted or the cluster does not know the connector; a
// connector whose tasks are not placed yet, or that runs none, is looked at
// again after 300 s like a healthy one.
TEST_F(ConnectorRequeue, FastOnlyWhileFailedRestartedOrUnknown) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* connector;
    decltype(ConnectorStatus::Tasks) tasks;
    std::int32_t storedRetries;  // of task 0, -1: none stored
    std::chrono::seconds want;
    int restarts;
  };
  const Case cases[] = {
      {"unknown to the cluster", "", {}, -1, 15s, 0},
      {"connector failed (any case)", "failed", {{0, "RUNNING", "w1", ""}}, -1, 15s, 1},
      {"a task failed, restarted", "RUNNING", {{0, "FAILED", "w1", "boom"}}, -1, 15s, 1},
      {"a task failed, policy used up", "RUNNING", {{0, "FAILED", "w1", "boom"}}, 10, 300s, 0},
      {"all running", "RUNNING", {{0, "RUNNING", "w1", ""}}, -1, 300s, 0},
      {"running, no task listed", "RUNNING", {}, -1, 300s, 0},
      {"a task unassigned", "RUNNING", {{0, "UNASSIGNED", "w1", ""}}, -1, 300s, 0},
      {"a task restarting", "RUNNING", {{0, "RESTARTING", "w1", ""}}, -1, 300s, 0},
      {"connector unassigned", "UNASSIGNED", {}, -1, 300s, 0},
      {"paused", "PAUSED", {{0, "PAUSED", "w1", ""}}, -1, 300s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorStatus st;
    st.ConnectorState.State = c.connector;
    st.Tasks = c.tasks;
    std::atomic<int> restarts{0};
    auto r = Make<ConnectorReconciler>(
        ConnectorControllerName,
        ConnectRestClientFactory(
            [&](const std::string&, const http::Credentials*, const log::Logger&,
                const http::HTTPClientConfig*)
                -> errors::Result<std::unique_ptr<connect_rest::ConnectRestClient>> {
              return std::make_unique<StatusClient>(st, restarts);
            }));
    auto cr = Connector(1);
    cr.spec.connectRest = v1beta1::Day2HttpRestRef{};
    cr.spec.connectRest->endpoint = "http://127.0.0.1:1";
    if (c.storedRetries >= 0) cr.status.failedTasks["task-0"] = {0, "w1", c.storedRetries};
    Put(cr);
    Outcome out = r->Reconcile({}, "apps", "c");
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.result.requeueAfter, c.want);
    EXPECT_EQ(restarts.load(), c.restarts);
    api.Delete(k8s::ResourceOf<v1beta1::Connector>().GVR(), "apps", "c");
  }
}

// Counts the restarts and how many ran at the same time; task 2's fails.
class RestartCounter final : public connect_rest::ConnectRestClient {
 public:
  using R = errors::Status;
  errors::Result<std::optional<connect_rest::ConfigMap>> CreateOrUpdateConnector(const http::RequestContext&,
                                                                                 const std::string&,
                                                                                 const connect_rest::ConfigMap&) const override {
    return std::nullopt;
  }
  R DeleteConnector(const http::RequestContext&, const std::string&) const override { return {}; }
  errors::Result<connect_rest::ConnectWorkerInfo> GetConnectWorkerInfo(const http::RequestContext&) const override {
    return connect_rest::ConnectWorkerInfo{};
  }
  errors::Result<std::optional<connect_rest::ConfigMap>> GetConnectorConfig(const http::RequestContext&,
                                                                            const std::string&) const override {
    return std::nullopt;
  }
  errors::Result<ConnectorStatus> GetConnectorStatus(const http::RequestContext&, const std::string&) const override {
    return ConnectorStatus{};
  }
  errors::Result<bool> IsConnectorAvailable(const http::RequestContext&, const std::string&) const override {
    return false;
  }
  errors::Result<std::vector<connect_rest::ConnectorPlugin>> ListConnectorPlugins(
      const http::RequestContext&) const override {
    return std::vector<connect_rest::ConnectorPlugin>{};
  }
  R PauseConnector(const http::RequestContext&, const std::string&) const override { return {}; }
  R RestartConnector(const http::RequestContext&, const std::string&) const override { return {}; }
  R ResumeConnector(const http::RequestContext&, const std::string&) const override { return {}; }
  errors::Result<std::optional<connect_rest::ValidatedConnectorConfig>> ValidateConnectorConfigs(
      const http::RequestContext&, const std::string&, const connect_rest::ConfigMap&) const override {
    return std::nullopt;
  }
  R RestartTask(const http::RequestContext&, const std::string&, std::int32_t id) const override {
    int now = ++running;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // The first call waits for a second one to come in (10 s at most, for
    // restarts made one after another): two overlap however the threads run.
    if (++calls == 1)
      for (int i = 0; i < 1000 && peak.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // keeps the calls overlapping
    {
      std::lock_guard lock(mu);
      ids.insert(id);
    }
    --running;
    if (id == 2) return std::unexpected(errors::New("restart refused"));
    return {};
  }
  mutable std::atomic<int> running{0}, peak{0}, calls{0};
  mutable std::mutex mu;
  mutable std::set<std::int32_t> ids;
};

TEST(ConnectorTasks, RestartsAtMostEightAtOnceAndCountEveryAttempt) {
  RestartCounter client;
  std::vector<v1beta1::TaskStatus> restart;
  std::map<std::string, v1beta1::TaskStatus> failed;
  for (int i = 0; i < 20; ++i) {
    restart.push_back({i, "w", i % 3});
    failed["task-" + std::to_string(i)] = restart.back();
  }
  failed["task-99"] = {99, "w", 10};  // not retried
  auto out = restartFailedRetriableTasks({}, "c", client, failed, restart, log::Logger());
  EXPECT_EQ(client.ids.size(), 20u);
  EXPECT_LE(client.peak.load(), 8);
  EXPECT_GT(client.peak.load(), 1);
  ASSERT_EQ(out.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out["task-" + std::to_string(i)].retryCount, i % 3 + 1) << i;
  EXPECT_EQ(out["task-99"].retryCount, 10);
  EXPECT_TRUE(restartFailedRetriableTasks({}, "c", client, {}, {}, log::Logger()).empty());
}

// The reconciler's steps that end before a REST call.
class ConnectorRefusals : public fixture::Day2Test {
 protected:
  Outcome Run() { return r->Reconcile({}, "apps", "c"); }
  std::atomic<int> clients{0};
  std::unique_ptr<ConnectorReconciler> r = Make<ConnectorReconciler>(
      ConnectorControllerName,
      ConnectRestClientFactory([this](const std::string&, const http::Credentials*, const log::Logger&,
                                      const http::HTTPClientConfig*)
                                   -> errors::Result<std::unique_ptr<connect_rest::ConnectRestClient>> {
        ++clients;
        return std::unexpected(errors::New("no client in this test"));
      }));
};

v1beta1::Connect RunningConnect(const std::string& name, const std::string& authorization) {
  v1beta1::Connect c;
  c.apiVersion = "platform.ostrel.example/v1beta1";
  c.kind = "Connect";
  c.metadata.namespace_ = "apps";
  c.metadata.name = name;
  c.metadata.uid = "uid-" + name;
  c.status.phase = "RUNNING";
  c.status.readyReplicas = 1;
  c.status.authorizationType = authorization;
  c.status.restConfig.internalEndpoint = "http://c1.apps.svc.cluster.local:8083";
  return c;
}

TEST_F(ConnectorRefusals, ClusterLookupAndInputErrors) {
  struct Case {
    std::string name;
    std::function<void(v1beta1::Connector&)> change;
    std::vector<v1beta1::Connect> connects;
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"no Connect", [](auto&) {}, {}, errors::KindDiscoveryIssue, "connect cluster not found in namespace apps"},
      {"not running",
       [](auto&) {},
       {[] {
         auto c = RunningConnect("c1", "");
         c.status.phase = "PROVISIONING";
         return c;
       }()},
       errors::KindClusterProvisioning,
       "connect cluster [c1] is not in running state"},
      {"no endpoint",
       [](auto&) {},
       {[] {
         auto c = RunningConnect("c1", "");
         c.status.restConfig.internalEndpoint.clear();
         return c;
       }()},
       errors::KindDiscoveryIssue,
       "restApi endpoint in connect cluster [c1] status API not found"},
      {"RBAC without authentication",
       [](auto&) {},
       {RunningConnect("c1", "rbac")},
       errors::KindInputValidationError,
       "authentication is enabled for connect rest api for a cluster [c1]"},
      {"time-out annotation",
       [](auto& cr) { cr.metadata.annotations[ann::HttpClientTimeoutAnnotation] = "soon"; },
       {RunningConnect("c1", "")},
       errors::KindInputValidationError,
       ""},
      {"mtls without tls",
       [](auto& cr) {
         cr.spec.connectRest = v1beta1::Day2HttpRestRef{};
         cr.spec.connectRest->endpoint = "https://127.0.0.1:1";
         cr.spec.connectRest->authentication = v1beta1::Day2RestClientAuthentication{};
         cr.spec.connectRest->authentication->type = "mtls";
       },
       {},
       errors::KindInputValidationError,
       "missing client tls config when authType is mtls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cc : c.connects) Put(cc);
    auto cr = Connector();
    c.change(cr);
    Put(cr);
    events.Take();
    Outcome out = Run();
    // Known kinds become an event and the kind's delay.
    auto mapping = controller_pkg::MappingFor(c.kind);
    ASSERT_TRUE(mapping);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.result.requeueAfter, mapping->requeueAfter);
    auto seen = events.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(mapping->reason), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find(c.text), std::string::npos) << seen[0];
    EXPECT_EQ(Get<v1beta1::Connector>("c").status.state, "ERROR");
    EXPECT_EQ(clients.load(), 0);
    api.Delete(k8s::ResourceOf<v1beta1::Connector>().GVR(), "apps", "c");
    for (const auto& cc : c.connects) api.Delete(k8s::ResourceOf<v1beta1::Connect>().GVR(), "apps", cc.metadata.name);
  }
}

TEST_F(ConnectorRefusals, BlockedConnectorIsStillDeleted) {
  auto cr = Connector();
  cr.metadata.annotations[ann::BlockReconcileAnnotation] = "true";
  cr.metadata.finalizers = {controller_pkg::ConnectorFinalizer};
  Put(cr);
  EXPECT_FALSE(Run().err);
  Delete<v1beta1::Connector>("c");
  // Never created (no state): released without a REST call.
  EXPECT_FALSE(Run().err);
  EXPECT_TRUE(Get<v1beta1::Connector>("c").metadata.finalizers.empty());
  EXPECT_EQ(clients.load(), 0);
}

}  // namespace
}  // namespace ostrel::controller::day2

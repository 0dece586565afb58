#include "pkg/controller_pkg/testing/fixtures.h"

#include <cstdlib>
#include <random>

#include "api/v1beta1/scheme.h"
#include "pkg/controller_pkg/object.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::controller_pkg::testing {

void RecordingRecorder::Event(const json::Value& object, std::string_view type, std::string_view reason,
                              std::string_view message) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(type), std::string(reason), std::string(message), NameOf(object)});
}

std::vector<RecordedEvent> RecordingRecorder::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

struct WarningLog::State {
  std::mutex mu;  // guards records
  std::vector<std::string> records;
};

namespace {
class WarningSink final : public logr::Sink {
 public:
  WarningSink(std::shared_ptr<WarningLog::State> state, logr::Fields base = {})
      : state_(std::move(state)), base_(std::move(base)) {}
  bool Enabled(int) const override { return true; }
  void Info(const logr::Entry& e) const override {
    if (e.level >= 0) return;
    std::string text(e.message);
    for (const auto* fields : {&base_, e.fields})
      for (const auto& f : *fields) text += " " + f.key + "=" + f.value.Text();
    std::lock_guard lock(state_->mu);
    state_->records.push_back(std::move(text));
  }
  void Error(const logr::Entry&) const override {}
  std::shared_ptr<const logr::Sink> WithValues(const logr::Fields& kv) const override {
    logr::Fields f = base_;
    f.insert(f.end(), kv.begin(), kv.end());
    return std::make_shared<WarningSink>(state_, std::move(f));
  }
  std::shared_ptr<const logr::Sink> WithName(std::string_view) const override {
    return std::make_shared<WarningSink>(state_, base_);
  }

 private:
  std::shared_ptr<WarningLog::State> state_;
  logr::Fields base_;
};
}  // namespace

WarningLog::WarningLog() : state_(std::make_shared<State>()), logger_{std::make_shared<WarningSink>(state_), 0} {}

std::vector<std::string> WarningLog::Take() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->records, {});
}

std::unique_ptr<kube::Client> ControlPlaneClient() {
  auto c = kube::testing::ControlPlaneClient();
  if (c) v1beta1::RegisterKinds(kube::KindRegistry::Default());
  return c;
}

std::string CreateNamespace(const kube::Client& c, const std::string& prefix) {
  std::string name = prefix + "-" + std::to_string(std::random_device()() % 100000000);
  auto r = c.Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
  EXPECT_TRUE(r) << r.error().Text();
  if (r) kube::testing::DeleteNamespaceAtEnd(name);
  return name;
}

json::Value TestResource(const std::string& ns, const std::string& name) {
  return json::Value{{"apiVersion", "platform.ostrel.example/v1beta1"},
                     {"kind", "Kafka"},
                     {"metadata",
                      {{"name", name},
                       {"namespace", ns},
                       {"uid", "6b1c7a52-0d7e-4f57-9a3e-" + std::string("0000000") + "12345"}}},
                     {"spec", {{"replicas", 1}}}};
}

json::Value StoredTestResource(const kube::Client& c, const std::string& ns, const std::string& name) {
  json::Value cr = TestResource(ns, name);
  cr["metadata"].erase("uid");
  cr["spec"]["image"] = {{"application", "example.invalid/kafka:1"}, {"init", "example.invalid/init:1"}};
  cr["spec"]["dataVolumeCapacity"] = "1Gi";
  auto r = c.Create(cr);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : cr;
}

ResourcesMap TestBuilder(const json::Value& cr, const BuildSettings& s) {
  const std::string name = NameOf(cr), ns = NamespaceOf(cr);
  auto meta = [&](const std::string& n) { return json::Value{{"name", n}, {"namespace", ns}}; };
  ResourcesMap m;
  if (s.withPDB) {
    m[K8sPDBType].push_back({{"apiVersion", "policy/v1"},
                             {"kind", "PodDisruptionBudget"},
                             {"metadata", meta(name)},
                             {"spec", {{"maxUnavailable", 1}, {"selector", {{"matchLabels", {{"app", name}}}}}}}});
  }
  m[K8sSecretType].push_back({{"apiVersion", "v1"},
                              {"kind", "Secret"},
                              {"metadata", meta(name + "-creds")},
                              {"type", "Opaque"},
                              {"stringData", {{"password.txt", s.secretValue}}}});
  auto service = [&](const std::string& n, int port) {
    return json::Value{{"apiVersion", "v1"},
                       {"kind", "Service"},
                       {"metadata", meta(n)},
                       {"spec",
                        {{"selector", {{"app", name}}},
                         {"ports", json::Value::array({{{"name", "kafka"}, {"port", port}}})}}}};
  };
  m[K8sServiceType].push_back(service(name, s.servicePort));
  m[K8sServiceType].push_back(service(name + "-0-external", s.extraServicePort));
  m[K8sConfigMapType].push_back({{"apiVersion", "v1"},
                                 {"kind", "ConfigMap"},
                                 {"metadata", meta(name + "-shared-config")},
                                 {"data", {{"server.properties", s.sharedConfig}}}});
  m[K8sConfigMapType].push_back({{"apiVersion", "v1"},
                                 {"kind", "ConfigMap"},
                                 {"metadata", meta(name + "-init-config")},
                                 {"data", {{"template.jsonnet", "{}"}, {"init.sh", "true"}}}});
  m[K8sPVCType].push_back(
      {{"apiVersion", "v1"},
       {"kind", "PersistentVolumeClaim"},
       {"metadata", meta("data0-" + name + "-0")},
       {"spec",
        {{"accessModes", json::Value::array({"ReadWriteOnce"})},
         {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}});
  json::Value container = {{"name", "kafka"},
                           {"image", "example.invalid/kafka:1"},
                           {"resources", {{"limits", {{"cpu", "0.5"}, {"memory", "0.5Gi"}}},
                                          {"requests", {{"cpu", "0.1"}, {"memory", "0.5Gi"}}}}}};
  m[K8sStatefulSetType].push_back(
      {{"apiVersion", "apps/v1"},
       {"kind", "StatefulSet"},
       {"metadata", meta(name)},
       {"spec",
        {{"replicas", s.replicas},
         {"serviceName", name},
         {"selector", {{"matchLabels", {{"app", name}}}}},
         {"template",
          {{"metadata", {{"labels", {{"app", name}}}}},
           {"spec", {{"containers", json::Value::array({container})}}}}},
         {"volumeClaimTemplates",
          json::Value::array({{{"metadata", {{"name", "data0"}}},
                               {"spec",
                                {{"accessModes", json::Value::array({"ReadWriteOnce"})},
                                 {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}}})}}}});
  return m;
}

}  // namespace ostrel::controller_pkg::testing

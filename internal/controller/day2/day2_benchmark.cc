// Reconciles of unchanged KafkaTopic resources: 1,000 topics created once
// through the in-memory Kafka REST service, then reconciled again and again
// on DEFAULT_DAY2_WORKER (4) workers over an in-memory API server. Reports
// reconciles per second and the REST requests of a cycle (target 0: the
// spec-hash skip looks at nothing remote).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "api/v1beta1/scheme.h"
#include "internal/controller/day2/day2.h"
#include "pkg/common/settings.h"
#include "pkg/k8s/typed.h"
#include "pkg/kafka-rest/testing/fake.h"
#include "pkg/transformers/discovery/discovery.h"
#include "platform/kube/fake.h"

namespace ostrel::controller::day2 {
namespace {

constexpr int kTopics = 1000;

class NoEvents final : public controller_pkg::EventRecorder {
 public:
  void Event(const json::Value&, std::string_view, std::string_view, std::string_view) override {}
};

struct Fixture {
  Fixture() : api(Registry()) {
    api.Put(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
    transformers::day2::kafkarest::Collaborators rest;
    rest.Discovery = [this] {
      return std::make_unique<transformers::discovery::serviceDiscoveryConfig>(api, api, log::Logger(), nullptr,
                                                                               nullptr);
    };
    reconciler = std::make_unique<KafkaTopicReconciler>(
        Collaborators{api, api, log::Logger(), events, std::move(rest)},
        controller_pkg::NewBaseController(KafkaTopicControllerName, api, events, log::Logger()), service.Factory());
    for (int i = 0; i < kTopics; ++i) {
      v1beta1::KafkaTopic t;
      t.apiVersion = "platform.ostrel.example/v1beta1";
      t.kind = "KafkaTopic";
      t.metadata.namespace_ = "apps";
      t.metadata.name = "t" + std::to_string(i);
      t.metadata.generation = 1;
      t.spec.kafkaRest = v1beta1::Day2HttpRestRef{};
      t.spec.kafkaRest->endpoint = "http://127.0.0.1:8090";
      t.spec.configs = {{"cleanup.policy", "compact"}, {"retention.ms", "86400000"}};
      api.Put(k8s::ToObject(t));
    }
    ::setenv("DEFAULT_DAY2_WORKER", "4", 1);
    workers = common::GetNumberOfDay2Workers(log::Logger());
  }
  static const kube::KindRegistry* Registry() {
    v1beta1::RegisterKinds(kube::KindRegistry::Default());
    return &kube::KindRegistry::Default();
  }
  // One reconcile of every topic; the number that failed.
  int Cycle() {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (int i = next++; i < kTopics; i = next++)
          if (reconciler->Reconcile({}, "apps", "t" + std::to_string(i)).err) ++failed;
      });
    pool.clear();
    return failed.load();
  }

  kube::FakeClient api;
  NoEvents events;
  kafka_rest::testing::FakeKafkaRest service;
  std::unique_ptr<KafkaTopicReconciler> reconciler;
  int workers = 1;
};

void BM_UnchangedTopics(benchmark::State& state) {
  Fixture f;
  if (f.Cycle() != 0) {
    state.SkipWithError("the first cycle failed");
    return;
  }
  f.service.Take();
  std::size_t requests = 0, cycles = 0;
  for (auto _ : state) {
    if (f.Cycle() != 0) {
      state.SkipWithError("a reconcile failed");
      return;
    }
    requests += f.service.Take().size();
    ++cycles;
  }
  state.counters["reconciles/s"] = benchmark::Counter(double(cycles) * kTopics, benchmark::Counter::kIsRate);
  state.counters["rest_requests_per_cycle"] = double(requests) / double(cycles);
  state.counters["workers"] = f.workers;
}
BENCHMARK(BM_UnchangedTopics)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::controller::day2

// CPU cost of one reconcile's broker configuration: Shared() and Pod() of the
// RBAC fixture (brokers hosting Tollan with LDAP, OAuth, OIDC single sign-on,
// the REST API and the password encoder).
#include <benchmark/benchmark.h>

#include "api/v1beta1/codec.h"
#include "pkg/config/kafka/fixtures.h"
#include "pkg/config/kafka/kafka.h"
#include "pkg/config/testing/golden.h"

namespace ostrel::config::kafka {
namespace {

v1beta1::Kafka Resource() {
  auto cr = config::testing::LoadResource<v1beta1::Kafka>(config::testing::CaseDir("kafka", "rbac-tollan"));
  if (!cr) std::abort();
  return *cr;
}

void BM_SharedAndPod(benchmark::State& state) {
  const v1beta1::Kafka cr = Resource();
  for (auto _ : state) {
    auto kt = std::make_unique<tf::TransformedKafka>();
    kt->CR = &cr;
    fixtures::Cases().at("rbac-tollan")(*kt);
    auto c = NewKafkaConfigs(std::move(kt));
    if (!c) std::abort();
    auto shared = (*c)->Shared();
    auto pod = (*c)->Pod();
    if (!shared || !pod) std::abort();
    benchmark::DoNotOptimize(shared);
    benchmark::DoNotOptimize(pod);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedAndPod)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::config::kafka


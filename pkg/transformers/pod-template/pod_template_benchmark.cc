// One reconcile's secret mapping and pod template: the mapper run over a
// Kafka builder's records (server TLS, a PLAIN listener, JMX and Jolokia
// access control, telemetry, client properties), the mapping turned into
// volumes, and the StatefulSet assembled with the kit and written as JSON.
#include <benchmark/benchmark.h>

#include "pkg/transformers/pod-template/testing/sample.h"

namespace ostrel::transformers::pod_template {
namespace {

void BM_SecretMappingAndPodTemplate(benchmark::State& state) {
  const v1beta1::Kafka kafka = testing::SampleKafka("ops", "kafka");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto built = testing::BuildSampleKafka(kafka);
    if (!built) state.SkipWithError(built.error().Text().c_str());
    std::string text = json::Marshal(built->statefulSet);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["statefulSetBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SecretMappingAndPodTemplate);

}  // namespace
}  // namespace ostrel::transformers::pod_template

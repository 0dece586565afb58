// Decoding a ReplicaStatusDataList of 100,000 entries (what the min-ISR
// admission check reads for a large cluster) with the client's streaming
// decoder, beside nlohmann::json parsing the same body into a document.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "pkg/restapi/core/json_reader.h"
#include "pkg/restapi/kafkarestv3/codec.h"

namespace {

// The static local is built on the first call and shared afterwards. Both benchmarks call this
// before their loop starts, so building the text stays out of the measured time.
const std::string& Body() {
  static const std::string body = [] {
    std::string s = R"({"kind":"KafkaReplicaStatusList","metadata":{"self":"https://kafka:8090/kafka/v3/clusters/c1/topics/-/partitions/-/replica-status","next":null},"data":[)";
    for (int i = 0; i < 100000; ++i) {
      if (i) s += ',';
      // Each topic takes 60 entries, 20 partitions with 3 replicas each. For i = 125 this gives
      // topic-2, partition 1 (125 / 3 = 41, 41 % 20 = 1) and broker 2; the last entry falls in
      // topic-1666. Broker 0 is the leader throughout.
      std::string topic = "topic-" + std::to_string(i / 60);
      std::string p = std::to_string(i / 3 % 20), b = std::to_string(i % 3);
      s += R"({"kind":"KafkaReplicaStatus","metadata":{"self":"https://kafka:8090/kafka/v3/clusters/c1/topics/)" + topic +
           "/partitions/" + p + "/replicas/" + b + R"(/replica-status","resource_name":"crn:///kafka=c1/topic=)" + topic +
           R"("},"cluster_id":"c1","topic_name":")" + topic + R"(","broker_id":)" + b + R"(,"partition_id":)" + p +
           R"(,"is_leader":)" + (i % 3 == 0 ? "true" : "false") +
           R"(,"is_observer":false,"is_isr_eligible":true,"is_in_isr":true,"is_caught_up":true,"log_start_offset":0,"log_end_offset":1234567,"last_caught_up_time_ms":1714557600000,"last_fetch_time_ms":1714557600123,"link_name":""})";
    }
    return s + "]}";
  }();
  return body;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body);
    // Keeps the compiler from dropping a parse whose result is not used.
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DecodeReplicaStatusDataList(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    ostrel::restapi::kafkarestv3::ReplicaStatusDataList list;
    auto r = ostrel::restapi::core::DecodeJSON(body, list);
    // A failed decode stops the condition at !r, so Data is dereferenced only after success. The
    // count guards against timing a decoder that drops entries.
    if (!r || list.Data->size() != 100000) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(list);
  }
  // Iterations times body length, as in the other benchmark, so the two throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeReplicaStatusDataList)->Unit(benchmark::kMillisecond);

}  // namespace

// Rendering cost of one reconcile: a few dozen templates opened, decompressed,
// parsed and executed, then merged with overrides.
#include <benchmark/benchmark.h>

#include "api/v1beta1/codec.h"
#include "pkg/config/config.h"
#include "pkg/config/connect/connect.h"
#include "pkg/config/connect/fixtures.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/config/testing/fixtures.h"
#include "pkg/config/testing/golden.h"
#include "platform/template/template.h"

namespace ostrel::config {
namespace bench_records {
struct Sasl {
  std::string AuthenticationType = "plain";
  bool TLS = true;
  std::string MountPath = "/mnt/secrets/kafka-client/plain-jaas.conf";
  bool IsJaaSPassThrough = false;
};
OSTREL_TEMPLATE_FIELDS(Sasl, AuthenticationType, TLS, MountPath, IsJaaSPassThrough)
struct Ssl {
  bool Enabled = true, CA = true, MTLS = true, FIPS = true;
  std::string JksPasswordPath = "/mnt/sslcerts/jksPassword.txt";
};
OSTREL_TEMPLATE_FIELDS(Ssl, Enabled, CA, MTLS, FIPS, JksPasswordPath)
struct Disk {
  std::string DiskData = "/mnt/data/data0", ServiceName = "kafka";
};
OSTREL_TEMPLATE_FIELDS(Disk, DiskData, ServiceName)
struct Listener {
  std::string Name;
  int Port = 0;
  bool TLS = false;
};
OSTREL_TEMPLATE_FIELDS(Listener, Name, Port, TLS)
struct Server {
  std::vector<Listener> Listeners;
  std::optional<Ssl> TLS;
  int Replicas = 3;
};
OSTREL_TEMPLATE_FIELDS(Server, Listeners, TLS, Replicas)
struct Empty {};
OSTREL_TEMPLATE_FIELDS(Empty)
}  // namespace bench_records

namespace {
using namespace bench_records;

// A broker-properties-sized template (about 120 lines with ranges and tests),
// parsed and executed from memory.
std::string BigTemplate() {
  std::string t;
  for (int i = 0; i < 100; ++i) t += "setting." + std::to_string(i) + "={{ .Replicas }}\n";
  t += "{{- range $i, $l := .Listeners }}\n"
       "listener.name.{{ $l.Name }}.port={{ $l.Port }}\n"
       "{{- if and $.TLS $l.TLS }}\n"
       "listener.name.{{ $l.Name }}.ssl.truststore.location=${file:{{ $.TLS.JksPasswordPath }}:jksPassword}\n"
       "{{- end }}\n"
       "{{- end }}\n";
  return t;
}

void BM_ReconcileRenders(benchmark::State& state) {
  Server server;
  server.Listeners = {{"internal", 9071, true}, {"replication", 9072, true}, {"external", 9092, false}, {"token", 9073, true}};
  server.TLS = Ssl{};
  const std::string big = BigTemplate();
  const tmpl::Value sasl = tmpl::ToValue(Sasl{}), ssl = tmpl::ToValue(Ssl{}), disk = tmpl::ToValue(Disk{}),
                    empty = tmpl::ToValue(Empty{});
  const std::vector<std::string> jvm_overrides = {"-Xmx4G", "--XX:+UseG1GC", "-Dfoo=bar"};
  for (auto _ : state) {
    std::string all;
    // 32 store renders, as the fragments of one broker reconcile do.
    for (int i = 0; i < 8; ++i) {
      all += CreateConfigBuffer("common/templates/client-sasl-plain.tmpl", sasl).text;
      all += CreateConfigBuffer("common/templates/kafka-ssl-client.tmpl", ssl).text;
      all += CreateConfigBuffer("common/templates/disk-usage.tmpl", disk).text;
      all += CreateConfigBuffer("common/templates/jmx-access-control.tmpl", empty).text;
    }
    // Four larger component templates.
    for (int i = 0; i < 4; ++i) {
      auto t = tmpl::Template::Parse("kafka/templates/server.tmpl", big);
      std::string out;
      (void)t->Execute(tmpl::ToValue(server), out);
      all += out;
    }
    auto merged = overrides::Apply(all, jvm_overrides, overrides::JVMConfigBlackList);
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations() * 36);
}
BENCHMARK(BM_ReconcileRenders)->Unit(benchmark::kMicrosecond);

// Shared() and Pod() of one Connect resource under Tollan (OAuth with a scope,
// Lexicor over TLS, producer and consumer interceptors, external endpoints):
// the whole ConfigMap step of a reconcile, record built afresh each time.
void BM_ConnectTollanConfigMaps(benchmark::State& state) {
  testing::SetTestVersions();
  auto cr = testing::LoadResource<v1beta1::Connect>(testing::CaseDir("connect", "tollan-oauth"));
  if (!cr) {
    state.SkipWithError(cr.error().Text().c_str());
    return;
  }
  const auto recordFor = connect::fixtures::Cases().at("tollan-oauth");
  for (auto _ : state) {
    auto config = connect::NewConnectConfigs(recordFor(*cr));
    auto shared = config->Shared();
    auto pod = config->Pod();
    if (!shared || !pod) {
      state.SkipWithError("render failed");
      return;
    }
    benchmark::DoNotOptimize(shared->size() + pod->size());
  }
}
BENCHMARK(BM_ConnectTollanConfigMaps)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::config

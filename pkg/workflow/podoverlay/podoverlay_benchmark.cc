// The pod overlay workflow of one reconcile on a generated Kafka StatefulSet:
// the ConfigMap loaded (an in-memory client), the YAML converted, the
// validators run and the overlay merged as a strategic merge patch.
#include <benchmark/benchmark.h>

#include "api/v1beta1/scheme.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/pod-template/testing/sample.h"
#include "pkg/workflow/podoverlay/podoverlay.h"
#include "platform/kube/fake.h"

namespace ostrel::workflow::podoverlay {
namespace {

// Exercises both kinds of merge: "kafka" matches a container by name and gains a variable and a
// mount, while "log-shipper" is new and gets appended. Both mount the volume "cache", which the
// overlay itself adds.
constexpr char kOverlay[] = R"(metadata:
  labels:
    owner: team-a
spec:
  template:
    metadata:
      labels:
        sidecar: injected
      annotations:
        example.com/scrape: "true"
    spec:
      containers:
        - name: kafka
          env:
            - name: EXTRA_OPTS
              value: "-Dfoo=bar"
          volumeMounts:
            - name: cache
              mountPath: /mnt/cache
        - name: log-shipper
          image: example.com/shipper:1.2
          args: ["--path", "/var/log/kafka"]
          resources:
            limits:
              memory: 128Mi
          volumeMounts:
            - name: cache
              mountPath: /mnt/cache
      volumes:
        - name: cache
          emptyDir:
            medium: Memory
      nodeSelector:
        disk: ssd
)";

void BM_OverlayWorkflow(benchmark::State& state) {
  v1beta1::RegisterKinds(kube::KindRegistry::Default());
  kube::FakeClient client;
  auto kafka = transformers::pod_template::testing::SampleKafka("ops", "kafka");
  // This object never passes through an API server, which would otherwise assign the uid.
  kafka.metadata.uid = "uid-kafka";
  kafka.metadata.annotations[controller_pkg::annotations::PodOverlayAnnotation] = "overlay";
  // The name has to equal the annotation's value and the namespace that of the Kafka resource, or
  // the load would fail and the benchmark would stop with an error.
  client.Put({{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "overlay"}, {"namespace", "ops"}}},
              {"data", {{PodOverlayKey, kOverlay}}}});
  // Built before the loop, so that generating the StatefulSet is not part of the measured time.
  auto built = transformers::pod_template::testing::BuildSampleKafka(kafka);
  const json::Value cr = k8s::ToObject(kafka);
  for (auto _ : state) {
    // A fresh map for each round, because the workflow replaces the entry with the patched
    // StatefulSet; a reused map would have the overlay merged into its own result.
    controller_pkg::ResourcesMap resources;
    resources[controller_pkg::K8sStatefulSetType] = {built->statefulSet};
    auto applied = PodOverlayWorkflow(client, cr, kafka.spec.podTemplate, resources, log::Logger());
    if (applied.err) state.SkipWithError(applied.err.Text().c_str());
    benchmark::DoNotOptimize(resources);
  }
}
BENCHMARK(BM_OverlayWorkflow);

}  // namespace
}  // namespace ostrel::workflow::podoverlay

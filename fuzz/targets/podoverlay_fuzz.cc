// The pod overlay as a user writes it into the ConfigMap the resource names
// ("pod-template.yaml"): read as YAML, checked by the validators against a
// generated Kafka StatefulSet and merged into it. The first byte picks
// whether the resource's own pod template counts (its fields are then off
// limits). A refused overlay leaves the generated StatefulSet in the map.
#include <cstdint>
#include <string>

#include "api/v1beta1/scheme.h"
#include "fuzz/fuzz_support.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/pod-template/testing/sample.h"
#include "pkg/workflow/podoverlay/podoverlay.h"
#include "platform/kube/fake.h"

namespace ostrel {
namespace {

namespace sample = transformers::pod_template::testing;

struct Fixture {
  v1beta1::Kafka kafka;
  json::Value generated;
  json::Value crWithTemplate;
  Fixture() {
    v1beta1::RegisterKinds(kube::KindRegistry::Default());
    kafka = sample::SampleKafka("ns", "kafka");
    kafka.metadata.uid = "uid-kafka";
    kafka.metadata.annotations[controller_pkg::annotations::PodOverlayAnnotation] = "overlay";
    auto built = sample::BuildSampleKafka(kafka);
    if (!built) {
      std::fprintf(stderr, "fuzz: the sample StatefulSet does not build: %s\n", built.error().Text().c_str());
      std::abort();
    }
    generated = built->statefulSet;
    crWithTemplate = k8s::ToObject(kafka);
  }
};

const Fixture& Get() {
  static const Fixture* f = new Fixture();
  return *f;
}

}  // namespace
}  // namespace ostrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  const Fixture& f = Get();
  fuzz::Input in(data, size);
  bool ownTemplate = in.Byte() & 1;
  kube::FakeClient client;
  client.Put({{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "overlay"}, {"namespace", "ns"}}},
              {"data", {{workflow::podoverlay::PodOverlayKey, std::string(in.Rest())}}}});
  controller_pkg::ResourcesMap resources;
  resources[controller_pkg::K8sStatefulSetType] = {f.generated};
  std::optional<v1beta1::K8sPodTemplate> podTemplate;
  if (ownTemplate) podTemplate = f.kafka.spec.podTemplate;
  auto applied = workflow::podoverlay::PodOverlayWorkflow(client, f.crWithTemplate, podTemplate, resources,
                                                          log::Logger());
  const auto& sts = resources[controller_pkg::K8sStatefulSetType];
  OSTREL_FUZZ_CHECK(sts.size() == 1, "the map holds " + std::to_string(sts.size()) + " StatefulSets");
  if (applied.err) {
    OSTREL_FUZZ_CHECK(sts.front() == f.generated, "a refused overlay changed the StatefulSet: " + applied.err.Text());
  } else {
    // The patched StatefulSet keeps what the overlay may not reach.
    auto field = [](const json::Value& sts, const char* key) -> const json::Value* {
      auto spec = sts.find("spec");
      if (spec == sts.end() || !spec->is_object()) return nullptr;
      auto it = spec->find(key);
      return it == spec->end() ? nullptr : &*it;
    };
    for (const char* k : {"replicas", "selector", "volumeClaimTemplates", "updateStrategy"}) {
      const json::Value *a = field(f.generated, k), *b = field(sts.front(), k);
      OSTREL_FUZZ_CHECK((a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b), std::string("spec.") + k +
                                                                                           " changed");
    }
  }
  if (applied.manager) (void)applied.manager->GetCondition({});
  return 0;
}

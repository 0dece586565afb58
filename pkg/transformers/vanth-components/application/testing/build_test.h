#pragma once
// The fixture of each kind's builder tests: the harness over the stand-in
// world, resources made from the kind's base spec, and the golden
// StatefulSet of the kind's fully featured resource.

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/k8s/typed.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "pkg/transformers/vanth-components/application/testing/golden.h"
#include "platform/json/json.h"

namespace ostrel::transformers::vanth_components::application::testing {

// What every kind's tests start from: replicas, the application and init
// images, an explicit Kafka endpoint and, when given, the data volume.
json::Value BaseSpec(int replicas, std::string_view image, std::string_view dataVolumeCapacity = "");

template <class T, class CR>
class BuildTest : public ::testing::Test {
 protected:
  BuildTest(typename Harness<T, CR>::New make, std::string kind, json::Value base)
      : h(make), kind_(std::move(kind)), base_(std::move(base)) {}

  // The base spec with the patch merged over it.
  CR Resource(const json::Value& patch, json::Value annotations = json::Value::object()) const {
    return MakeResource<CR>(kind_, base_, patch, std::move(annotations));
  }
  errors::Result<std::unique_ptr<T>> Build(const CR& cr) { return h.Build(cr); }
  controller_pkg::ResourcesMap Render(const CR& cr, std::unique_ptr<T>* keep = nullptr) { return h.Render(cr, keep); }
  json::Value StatefulSet(const CR& cr) { return h.StatefulSet(cr); }

  // The case <testdata>/full, under secured metrics: the StatefulSet of its
  // resource, rendered twice, is the same both times and as stored.
  void ExpectGoldenStatefulSet(const std::string& testdata) {
    auto doc = ReadJSON(testdata + "/full/resource.json");
    ASSERT_TRUE(doc) << doc.error().Text();
    auto cr = k8s::FromObject<CR>(*doc);
    ASSERT_TRUE(cr) << cr.error().Text();
    w.metrics = SecuredMetrics(w.owner);
    const json::Value first = StatefulSet(*cr);
    const json::Value second = StatefulSet(*cr);
    EXPECT_EQ(json::MarshalIndent(first, "", "  "), json::MarshalIndent(second, "", "  "));
    EXPECT_EQ(CompareGolden(testdata + "/full/statefulset.json", first), "");
  }

  Harness<T, CR> h;
  World& w = h.w;

 private:
  std::string kind_;
  json::Value base_;
};

}  // namespace ostrel::transformers::vanth_components::application::testing

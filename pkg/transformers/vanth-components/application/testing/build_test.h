#pragma once
// The fixture of each kind's builder tests: the harness over the stand-in
// world, resources made from the kind's base spec, and the kind's golden
// cases (testdata/<case>/: the resource, every object it renders to, its
// status).

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "pkg/common/settings.h"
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

  // Each case <testdata>/<name>, under secured metrics and what `prepare`
  // sets for it: the objects of its "resource.json", the same when rendered
  // twice and as stored in "objects.json", and the status the builder
  // reports once every pod of the StatefulSet is ready, as stored in
  // "status.json" (without the conditions, which carry times). The cases
  // are rendered with no operator version, whatever an earlier test set.
  void ExpectGoldenCases(const std::string& testdata, std::initializer_list<const char*> names,
                         const std::function<void(std::string_view, World&)>& prepare = {}) {
    const World pristine = w;
    ostrel::common::SetOperatorVersion("");
    for (const char* name : names) {
      SCOPED_TRACE(name);
      const std::string dir = testdata + "/" + name;
      auto doc = ReadJSON(dir + "/resource.json");
      ASSERT_TRUE(doc) << doc.error().Text();
      auto cr = k8s::FromObject<CR>(*doc);
      ASSERT_TRUE(cr) << cr.error().Text();
      w = pristine;
      w.metrics = SecuredMetrics(w.owner);
      if (prepare) prepare(name, w);
      const json::Value first = ObjectsDocument(Render(*cr));
      std::unique_ptr<T> b;
      auto m = Render(*cr, &b);
      ASSERT_TRUE(b);
      EXPECT_EQ(json::MarshalIndent(first, "", "  "), json::MarshalIndent(ObjectsDocument(m), "", "  "));
      EXPECT_EQ(CompareGolden(dir + "/objects.json", first), "");
      json::Value sts = m[controller_pkg::K8sStatefulSetType].at(0);
      const json::Value replicas = sts["spec"]["replicas"];
      sts["status"] = {{"replicas", replicas}, {"readyReplicas", replicas}, {"currentReplicas", replicas}};
      auto st = cr->status;
      b->Status(sts, st);
      json::Value stDoc = json::Encode(st);
      stDoc.erase("conditions");
      EXPECT_EQ(CompareGolden(dir + "/status.json", stDoc), "");
    }
  }

  Harness<T, CR> h;
  World& w = h.w;

 private:
  std::string kind_;
  json::Value base_;
};

}  // namespace ostrel::transformers::vanth_components::application::testing

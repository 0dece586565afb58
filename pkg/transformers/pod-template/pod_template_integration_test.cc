// The StatefulSet a builder assembles with the kit, and the Secrets its
// mapping generates, pass the API server as server-side dry-run creates:
// volume and mount names, key items, file modes, probes, affinity and
// quantities.
#include <gtest/gtest.h>

#include <random>

#include "pkg/transformers/pod-template/testing/sample.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::transformers::pod_template {
namespace {

TEST(PodTemplateOnServer, SampleStatefulSetPassesTheServer) {
  auto client = kube::testing::ControlPlaneClient();
  if (!client) return;
  std::string ns = "pod-template-" + std::to_string(std::random_device()() % 100000000);
  auto created = client->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  ASSERT_TRUE(created) << created.error().Text();
  kube::testing::DeleteNamespaceAtEnd(ns);
  auto build = testing::BuildSampleKafka(testing::SampleKafka(ns, "kafka"));
  ASSERT_TRUE(build) << build.error().Text();
  kube::CreateOptions dry;
  dry.dryRun = true;
  dry.fieldValidation = "Strict";
  auto sts = client->Create(build->statefulSet, dry);
  ASSERT_TRUE(sts) << sts.error().Text();
  // Quantities come back canonical, volumes as built.
  const auto& pod = (*sts)["spec"]["template"]["spec"];
  EXPECT_EQ(pod["containers"][0]["resources"]["requests"]["memory"], "4Gi");
  EXPECT_EQ(pod["volumes"].size(), build->statefulSet["spec"]["template"]["spec"]["volumes"].size());
  ASSERT_FALSE(build->secrets.empty());
  for (const auto& s : build->secrets) {
    auto r = client->Create(s, dry);
    EXPECT_TRUE(r) << s["metadata"]["name"] << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace ostrel::transformers::pod_template

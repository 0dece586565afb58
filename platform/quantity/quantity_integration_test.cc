// The canonical text of quantities against the API server: each case goes
// into an emptyDir size limit (a lone quantity) and a container's memory
// limit (a resource list, rounded to milli units) of a StatefulSet created as
// a server-side dry run, and the server's answer must carry our texts.
#include <gtest/gtest.h>

#include <random>

#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"
#include "platform/quantity/quantity.h"
#include "platform/quantity/testing/cases.h"

namespace ostrel::quantity {
namespace {

TEST(QuantityOnServer, CanonicalTextMatchesTheServer) {
  auto client = kube::testing::ControlPlaneClient();
  if (!client) return;
  std::string ns = "quantity-" + std::to_string(std::random_device()() % 1000000);
  auto created = client->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  ASSERT_TRUE(created) << created.error().Text();
  kube::testing::DeleteNamespaceAtEnd(ns);

  json::Value containers = json::Value::array(), volumes = json::Value::array();
  int i = 0;
  for (const auto& c : testing::kCanonicalCases) {
    std::string n = std::to_string(i++);
    containers.push_back(
        {{"name", "c" + n}, {"image", "busybox"}, {"resources", {{"limits", {{"memory", c.in}}}}}});
    volumes.push_back({{"name", "v" + n}, {"emptyDir", {{"sizeLimit", c.in}}}});
  }
  json::Value sts = {
      {"apiVersion", "apps/v1"},
      {"kind", "StatefulSet"},
      {"metadata", {{"name", "quantities"}, {"namespace", ns}}},
      {"spec",
       {{"serviceName", "quantities"},
        {"selector", {{"matchLabels", {{"app", "q"}}}}},
        {"template", {{"metadata", {{"labels", {{"app", "q"}}}}}, {"spec", {{"containers", containers}, {"volumes", volumes}}}}}}}};
  kube::CreateOptions dry;
  dry.dryRun = true;
  // Fractional memory values are the point here: the server warns about them.
  kube::testing::ExpectWarnings warned;
  auto got = client->Create(sts, dry);
  ASSERT_TRUE(got) << got.error().Text();
  for (const auto& w : warned.Take()) EXPECT_NE(w.find("fractional byte value"), std::string::npos) << w;
  const json::Value& pod = (*got)["spec"]["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), containers.size());
  ASSERT_EQ(pod["volumes"].size(), volumes.size());
  i = 0;
  for (const auto& c : testing::kCanonicalCases) {
    std::string lone = pod["volumes"][i]["emptyDir"]["sizeLimit"].get<std::string>();
    std::string listed = pod["containers"][i]["resources"]["limits"]["memory"].get<std::string>();
    ++i;
    EXPECT_EQ(lone, c.canonical) << c.in << " (our table, lone)";
    EXPECT_EQ(listed, c.resourceList) << c.in << " (our table, resource list)";
    auto q = ParseQuantity(c.in);
    EXPECT_EQ(q->String(), lone) << c.in << " (our parser, lone)";
    q->RoundUp(kResourceListScale);
    EXPECT_EQ(q->String(), listed) << c.in << " (our parser, resource list)";
  }
}

}  // namespace
}  // namespace ostrel::quantity

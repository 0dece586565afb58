// Every golden object of every workload kind (each "testdata/<case>/objects.json"
// of the five application builders and of the Kafka, KRaft controller and
// ZooKeeper builders) passes the API server as a strict server-side dry-run
// create. New cases are found by walking the directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "api/v1beta1/scheme.h"
#include "pkg/transformers/vanth-components/application/testing/golden.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::transformers::vanth_components {
namespace {

namespace fs = std::filesystem;

TEST(GoldenObjectsOnServer, EveryObjectOfEveryKindPassesADryRun) {
  // The platform's own kinds (the role bindings among them) by resource.
  v1beta1::RegisterKinds(kube::KindRegistry::Default());
  auto client = kube::testing::ControlPlaneClient();
  if (!client) return;
  // The golden objects are moved into a namespace of the test's own.
  const std::string ns = "golden-" + std::to_string(std::random_device()() % 100000000);
  auto made = client->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  ASSERT_TRUE(made) << made.error().Text();
  kube::testing::DeleteNamespaceAtEnd(ns);
  kube::CreateOptions dry;
  dry.dryRun = true;
  dry.fieldValidation = "Strict";
  for (const char* kind : {"connect", "kafka", "kafkaportico", "kraftcontroller", "lexicor", "quarndb", "vigilo",
                           "zookeeper"}) {
    SCOPED_TRACE(kind);
    std::vector<fs::path> cases;
    for (const auto& e : fs::directory_iterator(fs::path(OSTREL_VANTH_COMPONENTS) / kind / "testdata"))
      if (fs::exists(e.path() / "objects.json")) cases.push_back(e.path());
    std::sort(cases.begin(), cases.end());
    // Each kind has golden objects, so none drops out of the check unseen.
    EXPECT_FALSE(cases.empty());
    for (const fs::path& dir : cases) {
      auto doc = application::testing::ReadJSON((dir / "objects.json").string());
      ASSERT_TRUE(doc) << doc.error().Text();
      for (const auto& [type, list] : doc->items())
        for (json::Value o : list) {
          o["metadata"]["namespace"] = ns;
          auto r = client->Create(o, dry);
          EXPECT_TRUE(r) << dir.filename().string() << " " << type << " " << o["metadata"]["name"] << ": "
                         << r.error().Text();
        }
    }
  }
  (void)client->Delete(kube::Namespaces, "", ns);
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components

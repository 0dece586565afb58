// Every object the Kafka builder renders for the golden resources passes the
// API server as a server-side dry-run create (strict field validation).
#include <gtest/gtest.h>

#include <random>

#include "pkg/controller_pkg/object.h"
#include "pkg/transformers/vanth-components/application/testing/golden.h"
#include "pkg/transformers/vanth-components/kafka/testing/fakes.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::transformers::vanth_components::kafka {
namespace {

namespace kt = ::ostrel::transformers::vanth_components::kafka::testing;
namespace golden = ::ostrel::transformers::vanth_components::application::testing;

// The namespace is really created, because the API server refuses a namespaced object whose
// namespace is missing even in a dry run. The rendered objects themselves are not stored.
TEST(KafkaBuilderOnServer, EveryObjectPassesADryRun) {
  auto client = kube::testing::ControlPlaneClient();
  // Without a client the test returns early and counts as passed, having checked nothing.
  if (!client) return;
  // The random suffix of up to eight digits keeps a run from meeting the namespace of another run
  // that is still being deleted.
  const std::string ns = "kafka-builder-" + std::to_string(std::random_device()() % 100000000);
  auto created = client->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  ASSERT_TRUE(created) << created.error().Text();
  // Registered as soon as the namespace exists, because a failing ASSERT below returns from the
  // test before the Delete at its end.
  kube::testing::DeleteNamespaceAtEnd(ns);
  kube::CreateOptions dry;
  dry.dryRun = true;
  dry.fieldValidation = "Strict";
  for (const char* name : {"plain-kraft", "tls-sasl-lb", "rbac-tollan", "zookeeper"}) {
    SCOPED_TRACE(name);
    // A fresh harness for each resource, so the KRaft controller given to one does not reach the
    // ZooKeeper resource, which must build without it.
    kt::Harness h;
    if (std::string(name) != "zookeeper") h.kw.kraft = kt::ReadyKRaftController(ns);
    auto input = golden::ReadJSON(std::string(OSTREL_KAFKA_TESTDATA) + "/" + name + "/resource.json");
    ASSERT_TRUE(input) << input.error().Text();
    auto m = h.Render(kt::MakeKafka((*input)["spec"], (*input)["annotations"], ns));
    ASSERT_FALSE(m.empty());
    for (const auto& [type, objects] : m)
      for (json::Value o : objects) {
        // The fake certificate Secret comes without the namespace the
        // certificate manager gives it.
        if (controller_pkg::NamespaceOf(o).empty()) o["metadata"]["namespace"] = ns;
        auto r = client->Create(o, dry);
        EXPECT_TRUE(r) << o["kind"] << " " << controller_pkg::NameOf(o) << ": " << r.error().Text();
      }
  }
  (void)client->Delete(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components::kafka

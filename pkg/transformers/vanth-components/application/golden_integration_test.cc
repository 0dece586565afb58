// Every golden object of the broker-side builders (KRaft controller: plain,
// TLS and SASL with load balancers, RBAC with Tollan; ZooKeeper) passes the
// API server as a strict server-side dry-run create.
#include <gtest/gtest.h>

#include <random>

#include "pkg/transformers/vanth-components/application/testing/golden.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::transformers::vanth_components {
namespace {

TEST(BrokerGoldenOnServer, EveryObjectPassesADryRun) {
  auto client = kube::testing::ControlPlaneClient();
  if (!client) return;
  // The golden objects are moved into a namespace of the test's own.
  const std::string ns = "broker-golden-" + std::to_string(std::random_device()() % 100000000);
  auto made = client->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  ASSERT_TRUE(made) << made.error().Text();
  kube::CreateOptions dry;
  dry.dryRun = true;
  dry.fieldValidation = "Strict";
  int checked = 0;
  for (const char* file : {OSTREL_KRAFT_TESTDATA "/plain/objects.json", OSTREL_KRAFT_TESTDATA "/tls_sasl/objects.json",
                           OSTREL_KRAFT_TESTDATA "/rbac/objects.json", OSTREL_ZK_TESTDATA "/digest_tls/objects.json"}) {
    auto doc = application::testing::ReadJSON(file);
    ASSERT_TRUE(doc) << doc.error().Text();
    for (const auto& [kind, list] : doc->items())
      for (json::Value o : list) {
        o["metadata"]["namespace"] = ns;
        auto r = client->Create(o, dry);
        EXPECT_TRUE(r) << file << " " << kind << " " << o["metadata"]["name"] << ": " << r.error().Text();
        ++checked;
      }
  }
  EXPECT_GT(checked, 40);
  (void)client->Delete(kube::Namespaces, "", ns);
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components

// Dynamic broker settings on the local control plane: the resource, its
// Secrets and the stored last-applied annotation are real; the Kafka REST
// API is its stand-in. Brokers 102, 101 and 100 (offset 100) are updated in
// that order, and the next run finds the settings applied.

#include <gtest/gtest.h>

#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/workflow/configure/kafka/kafka.h"
#include "pkg/workflow/configure/util/util.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::workflow::configure::kafka {
namespace {

namespace rt = restapi::core::testing;
const log::Logger kLog;

TEST(ConfigureOnServer, BrokersHighestFirstThenSkipped) {
  // Without a control plane client the test returns early and passes with nothing checked.
  auto client = controller_pkg::testing::ControlPlaneClient();
  if (!client) return;
  const std::string ns = controller_pkg::testing::CreateNamespace(*client, "configure");
  const auto gvr = client->kinds().Lookup("platform.ostrel.example/v1beta1", "Kafka")->GVR();
  auto made = client->Create(json::Value{
      {"apiVersion", "platform.ostrel.example/v1beta1"},
      {"kind", "Kafka"},
      {"metadata",
       {{"name", "kafka"},
        {"namespace", ns},
        {"annotations",
         {{"platform.ostrel.example/enable-dynamic-configs", "true"}, {util::BrokerPostCheckAnnotation, "disable"}}}}},
      {"spec", {{"replicas", 3}, {"image", {{"application", "kafka:1"}, {"init", "init:1"}}}, {"dataVolumeCapacity", "1Gi"}}}});
  ASSERT_TRUE(made) << made.error().Text();
  (*made)["status"] = {{"clusterID", "c1"}, {"replicas", 3}, {"brokerIdOffset", 100}};
  ASSERT_TRUE(client->UpdateStatus(gvr, ns, *made));
  ASSERT_TRUE(client->Create(json::Value{
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", "in-kafka-kafka-properties"}, {"namespace", ns}}},
      {"data", {{"kafka-go.json", base64::Encode(R"({"listenerConfigs":{"bootstrap.servers":"kafka:9071"}})")}}}}));

  rt::ReplayServer server;
  for (int b = 100; b < 103; ++b)
    server.On("POST", "/kafka/v3/clusters/c1/brokers/" + std::to_string(b) + "/configs:alter", rt::NoContentType(204, ""));
  auto rest = kafka_rest::NewKafkaRestAPI(server.URL(), nullptr, nullptr, kLog);
  ASSERT_TRUE(rest);
  // This ConfigMap is handed to the workflow as a value and is not created on the server. Its one
  // setting holds no file path, so it leads to no Secret and no sync record.
  json::Value shared = {{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", "kafka-shared-config"}, {"namespace", ns}}},
                        {"data", {{"kafka-dynamic.properties", "log.cleaner.threads=2"}}}};
  // Each run builds a new workflow and reads the resource again, so the second run can learn about
  // the first only from what was stored on the server. The null roll and the empty consumer
  // builder are enough here, because the broker check is disabled by annotation and there are no
  // records to wait for.
  auto run = [&] {
    auto w = New(*client, *client, nullptr, rest->get(), shared, DynamicConfigTopicName, {}, kLog);
    auto cr = *client->Get(gvr, ns, "kafka");
    EXPECT_TRUE(w->SetupConfigure({}, cr));
    EXPECT_TRUE(w->HandleConfigure({}, cr));
    return w->GetCondition().reason;
  };
  EXPECT_EQ(run(), "DynamicConfigsUpdated");
  std::vector<std::string> paths;
  // The paths are kept in order of arrival, so the comparison proves the descending order as well
  // as the set of brokers.
  for (const auto& r : server.APIRequests()) paths.push_back(r.Path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/kafka/v3/clusters/c1/brokers/102/configs:alter",
                                             "/kafka/v3/clusters/c1/brokers/101/configs:alter",
                                             "/kafka/v3/clusters/c1/brokers/100/configs:alter"}));
  // Only the presence of the annotation is checked: with no Secrets involved its value is the
  // empty string, which still marks the settings as applied.
  EXPECT_TRUE((*client->Get(gvr, ns, "kafka"))["metadata"]["annotations"].contains(util::DynamicConfigsLastAppliedAnnotation));
  // The first run's three requests are dropped here, so the emptiness check below speaks for the
  // second run alone.
  server.Clear();
  EXPECT_EQ(run(), "DynamicConfigsSkipped");
  EXPECT_TRUE(server.APIRequests().empty());
  (void)client->Delete(kube::Namespaces, "", ns);
}

}  // namespace
}  // namespace ostrel::workflow::configure::kafka

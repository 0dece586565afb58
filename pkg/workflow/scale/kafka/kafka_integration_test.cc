// A shrink from 5 to 3 brokers on the local control plane: a real
// StatefulSet whose pods the controllers and the hollow node run, the Kafka
// REST API played by its stand-in, the test playing the Kafka reconciler
// (it scales the StatefulSet once a step succeeds).

#include <thread>

#include <gtest/gtest.h>

#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/workflow/scale/kafka/kafka.h"
#include "pkg/workflow/scale/util/util.h"
#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::workflow::scale::kafka {
namespace {

using namespace std::chrono_literals;
namespace rt = restapi::core::testing;
const log::Logger kLog;

TEST(ShrinkOnServer, FiveToThreeOnlyOnceBrokersAreEmpty) {
  auto client = controller_pkg::testing::ControlPlaneClient();
  // Without a client for the control plane the test returns here, which gtest counts as passed.
  if (!client) return;
  const std::string ns = controller_pkg::testing::CreateNamespace(*client, "shrink");
  const auto gvr = client->kinds().Lookup("platform.ostrel.example/v1beta1", "Kafka")->GVR();
  auto made = client->Create(json::Value{
      {"apiVersion", "platform.ostrel.example/v1beta1"},
      {"kind", "Kafka"},
      {"metadata", {{"name", "kafka"}, {"namespace", ns}}},
      {"spec", {{"replicas", 5}, {"image", {{"application", "kafka:1"}, {"init", "init:1"}}}, {"dataVolumeCapacity", "1Gi"}}}});
  ASSERT_TRUE(made) << made.error().Text();
  (*made)["status"] = {{"clusterID", "c1"}};
  // The cluster id lives in the status, which has its own update call. The handler builds its REST
  // paths from it, so it has to match the "c1" in the answers prepared below.
  ASSERT_TRUE(client->UpdateStatus(gvr, ns, *made));
  auto sts = client->Create(json::Value{
      {"apiVersion", "apps/v1"},
      {"kind", "StatefulSet"},
      {"metadata", {{"name", "kafka"}, {"namespace", ns}}},
      {"spec",
       {{"replicas", 5},
        {"serviceName", "kafka"},
        {"podManagementPolicy", "Parallel"},
        {"selector", {{"matchLabels", {{"app", "kafka"}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", "kafka"}}}}},
          {"spec",
           {{"initContainers", {{{"name", "config-init-container"}, {"image", "init:1"}}}},
            {"containers", {{{"name", "kafka"}, {"image", "kafka:1"}}}},
            {"terminationGracePeriodSeconds", 0}}}}}}}});
  ASSERT_TRUE(sts) << sts.error().Text();
  // The default of 0 covers a status field that is absent, as readyReplicas is while no pod is
  // ready.
  auto stsStatus = [&](const char* field) {
    return client->Get(kube::StatefulSets, ns, "kafka")->at("status").value(field, 0);
  };
  // The shrink is accepted only while the pods of the StatefulSet are all there, so the test waits
  // for five ready ones before it starts.
  auto until = std::chrono::steady_clock::now() + 120s;
  while (stsStatus("readyReplicas") != 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(stsStatus("readyReplicas"), 5);

  rt::ReplayServer server;
  auto rest = kafka_rest::NewKafkaRestAPI(server.URL(), nullptr, nullptr, kLog);
  ASSERT_TRUE(rest);
  server.On("POST", "/kafka/v3/clusters/c1/brokers:delete", rt::JSON(202, "{}"));
  // Both removal tasks read as completed from the first poll, so the replica left on broker 4 is
  // what holds the shrink back.
  server.On("GET", "/kafka/v3/clusters/c1/brokers/-/tasks/remove-broker",
            rt::JSON(200, R"({"data":[{"broker_id":3,"task_type":"remove-broker","task_status":"COMPLETED"},)"
                          R"({"broker_id":4,"task_type":"remove-broker","task_status":"COMPLETED"}]})"));
  // Broker 4 still holds a replica at first.
  server.On("GET", "/kafka/v3/clusters/c1/brokers/3/partition-replicas", rt::JSON(200, R"({"data":[]})"));
  server.On("GET", "/kafka/v3/clusters/c1/brokers/4/partition-replicas", rt::JSON(200, R"({"data":[{"topic_name":"t"}]})"));
  server.On("POST", "/kafka/v3/clusters/c1/broker-replica-exclusions:delete", rt::JSON(200, "{}"));

  // The handler keeps the raw pointer and the references, so the REST client and the Kubernetes
  // client have to outlive it.
  KafkaScaleHandler h(*client, *client, kLog, rest->get(), {});
  auto kafka = *client->Get(gvr, ns, "kafka");
  ASSERT_TRUE(h.InitiateScale({}, kafka, 3));
  std::vector<std::string> states;
  bool scaled = false;
  until = std::chrono::steady_clock::now() + 120s;
  for (int step = 0; std::chrono::steady_clock::now() < until; ++step) {
    // The record is stored on the resource, and a write from an outdated copy is refused, so each
    // round reads the resource again as a reconcile would.
    kafka = *client->Get(gvr, ns, "kafka");
    auto record = util::GetScaleMetadata(kafka);
    ASSERT_TRUE(record);
    if (!*record) break;  // done
    // The state is noted before the step runs and only when it differs from the last one, so
    // repeated polls in one state leave a single entry.
    if (states.empty() || states.back() != (*record)->Kafka.State) states.push_back((*record)->Kafka.State);
    // Step 0 sends the removal, and the following steps find broker 4 occupied and stay in
    // BrokerRemovalInitiated. From step 6 on it reads as empty: that step can store
    // BrokerRemovalCompleted, and step 7 is the earliest that can succeed.
    if (step == 6) server.On("GET", "/kafka/v3/clusters/c1/brokers/4/partition-replicas", rt::JSON(200, R"({"data":[]})"));
    auto r = h.HandleScale({}, kafka);
    // A success before the StatefulSet was scaled is the signal to scale it. The flag keeps a
    // later success from doing so twice.
    if (r && !scaled) {
      // Only now may the reconcile shrink the StatefulSet: both brokers are empty.
      EXPECT_GE(step, 6);
      EXPECT_EQ((*record)->Kafka.State, BrokerRemovalCompleted);
      auto s = *client->Get(kube::StatefulSets, ns, "kafka");
      s["spec"]["replicas"] = 3;
      ASSERT_TRUE(client->Update(kube::StatefulSets, ns, s));
      scaled = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  // If the deadline ends the loop early, these expectations report how far the shrink got.
  EXPECT_TRUE(scaled);
  EXPECT_FALSE(*util::GetScaleMetadata(*client->Get(gvr, ns, "kafka")));  // the record is gone
  EXPECT_EQ(states, (std::vector<std::string>{BrokerRemovalToBeInitiated, BrokerRemovalInitiated, BrokerRemovalCompleted,
                                              BrokerExclusionRemoved}));
  // The spec was set to 3 by the test itself, whereas this count comes from the controller and
  // shows that the two pods are gone.
  EXPECT_EQ(stsStatus("replicas"), 3);
  (void)client->Delete(kube::Namespaces, "", ns);
}

}  // namespace
}  // namespace ostrel::workflow::scale::kafka

// A roll on the local control plane: a real StatefulSet whose pods the
// controller manager, the scheduler and the hollow node run. DoRoll steps
// take the pods down one at a time, highest ordinal first; pause and the
// delay between pods hold the roll; under OnDelete the handler deletes the
// pods itself, in list order.

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/util.h"
#include "pkg/operator-runtime/roll/roll.h"
#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::operator_runtime::roll {
namespace {

using namespace std::chrono_literals;
using namespace roll_utils;
const log::Logger kLog;

class RollOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = controller_pkg::testing::CreateNamespace(*client_, "roll");
    gvr_ = client_->kinds().Lookup("platform.ostrel.example/v1beta1", "Kafka")->GVR();
  }
  void TearDown() override {
    if (client_) (void)client_->Delete(kube::Namespaces, "", ns_);
  }

  void CreateKafka(std::map<std::string, std::string> annotations) {
    json::Value a = json::Value::object();
    for (const auto& [k, v] : annotations) a[k] = v;
    auto made = client_->Create(json::Value{
        {"apiVersion", "platform.ostrel.example/v1beta1"},
        {"kind", "Kafka"},
        {"metadata", {{"name", "kafka"}, {"namespace", ns_}, {"annotations", a}}},
        {"spec", {{"replicas", 3}, {"image", {{"application", "kafka:1"}, {"init", "init:1"}}}, {"dataVolumeCapacity", "1Gi"}}}});
    ASSERT_TRUE(made) << made.error().Text();
  }
  void Annotate(const std::string& key, const std::string& value) {
    json::Value patch = {{"metadata", {{"annotations", {{key, value}}}}}};
    ASSERT_TRUE(client_->Patch(gvr_, ns_, "kafka", kube::PatchType::Merge, json::Marshal(patch)));
  }
  json::Value Kafka() { return *client_->Get(gvr_, ns_, "kafka"); }
  json::Value Sts() { return *client_->Get(kube::StatefulSets, ns_, "kafka"); }

  // A StatefulSet of three pods, each with the init container that ends.
  json::Value Desired(const std::string& revision, const json::Value& strategy) {
    return {{"apiVersion", "apps/v1"},
            {"kind", "StatefulSet"},
            {"metadata", {{"name", "kafka"}, {"namespace", ns_}}},
            {"spec",
             {{"replicas", 3},
              {"serviceName", "kafka"},
              {"podManagementPolicy", "Parallel"},
              {"updateStrategy", strategy},
              {"selector", {{"matchLabels", {{"app", "kafka"}}}}},
              {"template",
               {{"metadata", {{"labels", {{"app", "kafka"}}}, {"annotations", {{"revision", revision}}}}},
                {"spec",
                 {{"initContainers", {{{"name", "config-init-container"}, {"image", "init:1"}}}},
                  {"containers", {{{"name", "kafka"}, {"image", "kafka:1"}}}},
                  {"terminationGracePeriodSeconds", 0}}}}}}}};
  }
  // Ready pods of the current revision, all three.
  bool Settled() {
    auto sts = Sts();
    const auto& st = sts["status"];
    return st.value("readyReplicas", 0) == 3 && st.value("updatedReplicas", 0) == 3 &&
           st.value("observedGeneration", 0) == sts["metadata"]["generation"].get<int>() &&
           st.value("currentRevision", "") == st.value("updateRevision", "-");
  }
  void WaitSettled() {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (!Settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(Settled()) << Sts()["status"].dump();
  }
  // Starts a roll to the revision: the record through PrepareForRoll and the
  // StatefulSet with the strategy it chose.
  void StartRoll(const std::string& type, const std::string& revision) {
    auto cr = Kafka();
    auto desired = Desired(revision, json::Value::object());
    auto strategy = PrepareForRoll(*client_, cr, type, 3, true, "hash-" + revision, desired, RollAnnotation, kLog);
    ASSERT_TRUE(strategy) << strategy.error().Text();
    auto sts = Sts();
    sts["spec"]["template"] = desired["spec"]["template"];
    sts["spec"]["updateStrategy"] = strategy->ToJSON();
    ASSERT_TRUE(client_->Update(kube::StatefulSets, ns_, sts));
  }
  // One DoRoll step on what the server holds now.
  errors::Status Step() {
    auto cr = Kafka();
    auto sts = Sts();
    auto pods = k8s::GetStatefulSetPods(sts, *client_);
    if (!pods) return {};  // a pod is being replaced: the next step sees it
    auto driver = std::make_unique<BaseRoll>(*client_, sts, *pods, kLog);
    auto h = NewRollHandler(*client_, cr, sts, *pods, IsRollPausedAnnotation(cr, kLog), std::move(driver),
                            RollAnnotation, kLog);
    if (!h) return std::unexpected(h.error());
    return (*h)->DoRoll({});
  }
  bool Rolling() { return Kafka()["metadata"].value("annotations", json::Value::object()).contains(RollAnnotation); }

  struct Seen {
    std::vector<std::int32_t> partitions;  // distinct, in order
    std::vector<std::string> selected;     // distinct pods chosen, in order
    std::set<std::string> stages;
    int maxNotReady = 0;
  };
  // Steps until the roll record is gone or the time runs out.
  Seen RunRoll(std::chrono::seconds limit = 180s) {
    Seen seen;
    Observe(seen);  // the record as started
    auto until = std::chrono::steady_clock::now() + limit;
    while (Rolling() && std::chrono::steady_clock::now() < until) {
      auto r = Step();
      EXPECT_TRUE(r) << r.error().Text();
      Observe(seen);
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_FALSE(Rolling()) << "the roll did not end";
    return seen;
  }
  void Observe(Seen& seen) {
    auto cr = Kafka();
    if (auto m = GetRollMetadata(cr, RollAnnotation, kLog); m && cr["metadata"]["annotations"].contains(RollAnnotation)) {
      if (m->RollType == "RollingUpdate" && (seen.partitions.empty() || seen.partitions.back() != m->Partition))
        seen.partitions.push_back(m->Partition);
      if (!m->PodSelected.empty() && (seen.selected.empty() || seen.selected.back() != m->PodSelected))
        seen.selected.push_back(m->PodSelected);
      seen.stages.insert(m->RollStage);
    }
    auto sts = Sts();
    seen.maxNotReady = std::max(seen.maxNotReady, 3 - sts["status"].value("readyReplicas", 0));
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
  kube::GroupVersionResource gvr_;
};

TEST_F(RollOnServer, RollingUpdateOnePodAtATimeWithPauseAndDelay) {
  if (!client_) return;
  CreateKafka({{RollDelayIntervalInSecondsAnnotation, "0"}});
  ASSERT_TRUE(client_->Create(Desired("1", {{"type", "RollingUpdate"}})));
  WaitSettled();

  StartRoll("RollingUpdate", "2");
  auto seen = RunRoll();
  EXPECT_EQ(seen.partitions, (std::vector<std::int32_t>{3, 2, 1, 0}));
  EXPECT_EQ(seen.selected, (std::vector<std::string>{"kafka-2", "kafka-1", "kafka-0"}));
  EXPECT_LE(seen.maxNotReady, 1);
  for (const char* stage : {"PostRollStart", "PostRollComplete"}) EXPECT_TRUE(seen.stages.contains(stage)) << stage;
  WaitSettled();

  // Paused: steps change nothing.
  Annotate(RollPauseAnnotation, "true");
  StartRoll("RollingUpdate", "3");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Step());
  EXPECT_EQ(GetRollMetadata(Kafka(), RollAnnotation, kLog)->Partition, 3);
  EXPECT_EQ(Sts()["spec"]["updateStrategy"]["rollingUpdate"]["partition"], 3);

  // Resumed with an hour between pods: the first pod rolls, the next waits.
  Annotate(RollPauseAnnotation, "false");
  Annotate(RollDelayIntervalInSecondsAnnotation, "3600");
  Seen held;
  auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(Step());
    Observe(held);
    if (held.stages.contains("PostRollComplete")) break;
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Step());
    Observe(held);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(held.selected, (std::vector<std::string>{"kafka-2"}));
  EXPECT_EQ(GetRollMetadata(Kafka(), RollAnnotation, kLog)->Partition, 2);
}

TEST_F(RollOnServer, OnDeleteThePodsGoOneByOne) {
  if (!client_) return;
  CreateKafka({{RollDelayIntervalInSecondsAnnotation, "0"}});
  ASSERT_TRUE(client_->Create(Desired("1", {{"type", "OnDelete"}})));
  WaitSettled();
  StartRoll("OnDelete", "2");
  EXPECT_EQ(Sts()["spec"]["updateStrategy"]["type"], "OnDelete");
  auto seen = RunRoll();
  // The pods still to roll, in list order.
  EXPECT_EQ(seen.selected, (std::vector<std::string>{"kafka-0", "kafka-1", "kafka-2"}));
  EXPECT_LE(seen.maxNotReady, 1);
  WaitSettled();
}

}  // namespace
}  // namespace ostrel::operator_runtime::roll

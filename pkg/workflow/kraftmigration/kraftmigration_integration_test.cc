// The migration on the local control plane (the three resources' statuses
// set by the test, as their reconcilers would) and its version check on a
// real Apache Kafka node.

#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/workflow/kraftmigration/kraftmigration.h"
#include "pkg/workflow/kraftmigration/testing_walk.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"
#include "platform/kube/testing/controlplane.h"
#include "test/peers/kafka_cluster.h"

namespace ostrel::workflow::kraftmigration {
namespace {

namespace ann = controller_pkg::annotations;
using Lines = std::vector<std::string>;

// The Jolokia answers of clusters that run the platform's own release.
struct BridgeRelease final : MetricsFetcher {
  errors::Result<std::string> FetchKafkaClusterId(const http::RequestContext&, std::string_view,
                                                  std::string_view) override {
    return std::string("c1");
  }
  errors::Result<std::int64_t> fetchKRaftControllerMigrationState(const http::RequestContext&, std::string_view,
                                                                  std::string_view) override {
    return KafkaMigrationStateMigration;
  }
  errors::Result<std::string> fetchVersion(const http::RequestContext&, std::string_view, std::string_view) override {
    return std::string("7.6.1");
  }
};

class MigrationOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = controller_pkg::testing::CreateNamespace(*client_, "kraftmigration");
  }
  void TearDown() override {
    if (client_) (void)client_->Delete(kube::Namespaces, "", ns_);
  }

  template <class T>
  void Create(const std::string& name, json::Value spec, std::map<std::string, std::string> annotations = {}) {
    json::Value a = json::Value::object();
    for (const auto& [k, v] : annotations) a[k] = v;
    auto doc = json::Value{{"apiVersion", "platform.ostrel.example/v1beta1"},
                           {"kind", std::string(T::Kind)},
                           {"metadata", {{"name", name}, {"namespace", ns_}, {"annotations", a}}},
                           {"spec", spec}};
    auto typed = k8s::FromObject<T>(doc);
    ASSERT_TRUE(typed) << typed.error().Text();
    auto made = k8s::CreateResource(*client_, *typed);
    ASSERT_TRUE(made) << made.error().Text();
  }
  // What a resource's reconciler reports once it has handled the latest spec.
  template <class T>
  void Settle(const std::string& name, const std::function<void(T&)>& more = {}) {
    auto r = k8s::GetResource<T>(*client_, ns_, name);
    ASSERT_TRUE(r) << r.error().Text();
    r->status.observedGeneration = r->metadata.generation;
    r->status.readyReplicas = 3;
    r->status.conditions = {
        status::NewCondition(status::ClusterReadyCondition, "True", "ready", "ClusterIsReady"),
        status::NewCondition("platform.ostrel.example/rolling", "False", "not rolling", "ClusterNotRolling")};
    if (more) more(*r);
    auto w = k8s::UpdateResourceStatus(*client_, *r);
    ASSERT_TRUE(w) << w.error().Text();
  }
  void SetUpClusters() {
    Create<v1beta1::Zookeeper>("zk", {{"replicas", 3}, {"image", {{"application", "zk:1"}, {"init", "init:1"}}}});
    Create<v1beta1::Kafka>("kafka", {{"replicas", 3},
                                     {"image", {{"application", "ostrelinc/vanth-server:7.6.0"}, {"init", "init:1"}}},
                                     {"dataVolumeCapacity", "1Gi"}});
    Create<v1beta1::KRaftController>("kraft",
                                     {{"replicas", 3},
                                      {"image", {{"application", "ostrelinc/vanth-server:7.6.0"}, {"init", "init:1"}}},
                                      {"dataVolumeCapacity", "1Gi"}},
                                     {{ann::KRaftMigrationHoldOffAnnotation, "true"}});
    Settle<v1beta1::Zookeeper>("zk");
    Settle<v1beta1::Kafka>("kafka", [](v1beta1::Kafka& k) { k.status.zookeeperConnect = "zk:2181/kafka-ns"; });
    // The held KRaft controllers run no pod yet.
    auto kraft = k8s::GetResource<v1beta1::KRaftController>(*client_, ns_, "kraft");
    ASSERT_TRUE(kraft);
    job_.metadata.name = "kmj";
    job_.metadata.namespace_ = ns_;
    job_.spec.dependencies.emplace();
    job_.spec.dependencies->zookeeper = Ref{"zk", ns_};
    job_.spec.dependencies->kafka = Ref{"kafka", ns_};
    job_.spec.dependencies->kRaftController = Ref{"kraft", ns_};
  }
  std::unique_ptr<Manager> NewTestManager() {
    Collaborators with;
    with.fetcher = [] { return std::unique_ptr<MetricsFetcher>(std::make_unique<BridgeRelease>()); };
    return NewManager(*client_, *client_, log::Logger(), with);
  }
  Lines Walk(Manager& m) {
    return testing::RunPhase(m, job_, [this](const std::string& kind) {
      if (kind == "Kafka") Settle<v1beta1::Kafka>("kafka", [](v1beta1::Kafka& k) { k.status.zookeeperConnect = "zk:2181/kafka-ns"; });
      else Settle<v1beta1::KRaftController>("kraft");
    });
  }
  // Start, setup and migrate: the job waits in dual write.
  void ToDualWrite(Manager& m) {
    m.Migrate({}, job_);
    EXPECT_EQ(Walk(m), testing::kSetupSubPhases);
    EXPECT_EQ(job_.status.phase, "MIGRATE");
    EXPECT_EQ(Walk(m), testing::kMigrateSubPhases);
    ASSERT_EQ(job_.status.phase, "DUAL-WRITE");
  }
  json::Value Stored(std::string_view kind, const std::string& name) {
    auto gvr = client_->kinds().Lookup("platform.ostrel.example/v1beta1", kind)->GVR();
    return *client_->Get(gvr, ns_, name);
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
  v1beta1::KRaftMigrationJob job_;
};

TEST_F(MigrationOnServer, FinalizeWalksEverySubPhase) {
  if (!client_) return;
  SetUpClusters();
  auto m = NewTestManager();
  ToDualWrite(*m);
  auto kafka = Stored("Kafka", "kafka");
  EXPECT_EQ(kafka["metadata"]["annotations"][CrLockAnnotation], "true");
  EXPECT_EQ(kafka["spec"]["dependencies"]["kRaftController"]["clusterRef"]["name"], "kraft");
  EXPECT_GE(kafka["metadata"]["generation"].get<int>(), 3);  // two spec changes, each a new generation
  job_.metadata.annotations[ann::TriggerKRaftMigrationToKRaft] = "true";
  m->Migrate({}, job_);
  EXPECT_EQ(Walk(*m), testing::kFinalizeSubPhases);
  EXPECT_EQ(job_.status.phase, "COMPLETE");
  kafka = Stored("Kafka", "kafka");
  EXPECT_FALSE(kafka["spec"]["dependencies"].contains("zookeeper"));
  EXPECT_EQ(kafka["spec"]["configOverrides"]["log4j"],
            json::Value({"log4j.logger.org.apache.kafka.metadata.migration=TRACE"}));
  auto kraft = Stored("KRaftController", "kraft");
  EXPECT_FALSE(kraft["metadata"]["annotations"].contains(ann::KRaftMigrationKRaftControllerDependencySpec));
  EXPECT_EQ(kraft["spec"]["clusterID"], "c1");

  ASSERT_TRUE(m->RemoveCrLock({}, job_));
  for (auto [kind, name] : {std::pair{"Zookeeper", "zk"}, {"Kafka", "kafka"}, {"KRaftController", "kraft"}})
    EXPECT_FALSE(Stored(kind, name)["metadata"]["annotations"].contains(CrLockAnnotation)) << kind;
}

TEST_F(MigrationOnServer, RollbackWalksEverySubPhase) {
  if (!client_) return;
  SetUpClusters();
  auto m = NewTestManager();
  ToDualWrite(*m);
  job_.metadata.annotations[ann::TriggerKRaftMigrationRollBackToZk] = "true";
  m->Migrate({}, job_);
  EXPECT_EQ(Walk(*m), testing::kRollbackSubPhases);
  EXPECT_EQ(job_.status.phase, "COMPLETE");
  auto kafka = Stored("Kafka", "kafka");
  EXPECT_FALSE(kafka["spec"]["dependencies"].contains("kRaftController"));
  EXPECT_FALSE(kafka["metadata"]["annotations"].contains(ann::FormatClusterMetadataInKafka));
  EXPECT_EQ(kafka["spec"]["dependencies"]["zookeeper"]["discovery"]["name"], "zk");
}

TEST(MigrationOnKafka, ARealNodeIsBelowTheBridgeRelease) {
  peers::KafkaCluster cluster;
  OSTREL_KAFKA_CLUSTER_OR_SKIP(cluster);
  peers::SetConnectTo({"kafka.ostrel-kafka.svc.cluster.local:7777=" + cluster.nodes[0].jolokia});
  static const kube::KindRegistry kinds = kube::KindRegistry::WithBuiltins();
  kube::FakeClient client(&kinds);
  json::Value sts = {{"apiVersion", "apps/v1"},
                     {"kind", "StatefulSet"},
                     {"metadata", {{"name", "kafka"}, {"namespace", "ostrel-kafka"}}}};
  sts["spec"]["template"]["spec"]["containers"] = json::Value::array();
  sts["spec"]["template"]["spec"]["containers"].push_back({{"name", "kafka"}});
  client.Put(sts);
  metricsFetcher fetcher(client, log::Logger(), FetchMetricByBean);
  auto version = fetcher.fetchVersion({}, "kafka", "ostrel-kafka");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, "4.3.1");
  auto id = fetcher.FetchKafkaClusterId({}, "kafka", "ostrel-kafka");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 22u);  // a base64 UUID
  // KRaft nodes that never migrated have no migration state.
  EXPECT_FALSE(fetcher.fetchKRaftControllerMigrationState({}, "kafka", "ostrel-kafka"));

  v1beta1::KRaftMigrationJob job;
  job.metadata.name = "kmj";
  job.metadata.namespace_ = "ostrel-kafka";
  job.spec.dependencies.emplace();
  job.spec.dependencies->kafka = Ref{"kafka", "ostrel-kafka"};
  job.status.phase = "SETUP";
  job.status.subPhase = "SubPhaseSetupCheckKafkaVersion";
  auto m = NewManager(client, client, log::Logger());
  auto [requeue, err] = m->Migrate({}, job);
  EXPECT_FALSE(requeue);
  EXPECT_EQ(err.Text(), "ostrel-kafka/kafka app version 4.3.1 is below migration bridge release version 7.6.0-0-tr");
  EXPECT_EQ(job.status.phase, "FAILURE");
}

}  // namespace
}  // namespace ostrel::workflow::kraftmigration

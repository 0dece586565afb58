#include "pkg/workflow/kraftmigration/kraftmigration.h"
#include "pkg/workflow/kraftmigration/testing_walk.h"

#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/typed.h"
#include "pkg/log/testing/capture.h"
#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "pkg/status/status.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::workflow::kraftmigration {
namespace {

namespace ann = controller_pkg::annotations;
namespace fx = operator_runtime::roll::testing;
using Lines = std::vector<std::string>;

TEST(KRaftMigrationTexts, ConditionsSwitchesAndSpec) {
  EXPECT_EQ(GetKraftMigrationFailureCondition().status, "False");
  EXPECT_EQ(GetKraftMigrationFailureConditionWithMessage(errors::New("boom")).message, "boom");
  EXPECT_EQ(GetKraftMigrationDualWriteCondition().type, "platform.ostrel.example/kraft-migration");
  EXPECT_NE(KRaftMigrationDualWriteMessage.find(
                "Please apply platform.ostrel.example/kraft-migration-trigger-finalize-to-kraft to complete"),
            std::string::npos);
  EXPECT_TRUE(KRaftMigrationRollBackMessage.ends_with(
      "apply the platform.ostrel.example/continue-kraft-migration-post-zk-node-removal annotation to continue the "
      "rollback process"));

  EXPECT_FALSE(isAnnotationPresent({}, "k", "true"));
  EXPECT_TRUE(isAnnotationPresent({{"k", "TRUE"}}, "k", "true"));
  EXPECT_FALSE(isAnnotationPresent({{"k", "yes"}}, "k", "true"));

  v1beta1::KafkaZookeeperDependencies zk;
  zk.discovery.emplace();
  zk.discovery->name = "zk";
  auto spec = generateKRaftControllerMigrationSpecAnnotation({"kafka", "ns"}, "kafka-ns", zk);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->first, ann::KRaftMigrationKRaftControllerDependencySpec);
  auto doc = *json::Parse(spec->second);
  EXPECT_EQ(doc["KafkaClusterRef"], json::Value({{"name", "kafka"}, {"namespace", "ns"}}));
  EXPECT_EQ(doc["ZkNode"], "kafka-ns");
  EXPECT_EQ(doc["ZookeeperDependency"]["discovery"]["name"], "zk");
}

TEST(KRaftMigrationLines, OrderedEdits) {
  OrderedMap m;
  m.Set("b", "1");
  m.Set("a", "2");
  m.Set("b", "3");
  m.Delete("gone");
  EXPECT_EQ(m.Keys(), (Lines{"b", "a"}));
  EXPECT_EQ(m.Get("b"), "3");
  m.Delete("b");
  EXPECT_EQ(m.Keys(), (Lines{"a"}));
  EXPECT_FALSE(m.Get("b"));

  EXPECT_EQ(_convertConfigsMapToArray(*_convertConfigsIntoMap({"a=1", "b", "a=2"})), (Lines{"a=2", "b"}));
  EXPECT_EQ(*_addConfig({"a=1"}, {"b=2", "a=3"}), (Lines{"a=3", "b=2"}));
  EXPECT_EQ(*_removeConfig({"x=1", "y=2", "--z"}, {"y", "absent", "--z"}), (Lines{"x=1"}));
  EXPECT_EQ(*_removeConfig({"x = 1"}, {"absent"}), (Lines{"x=1"}));
  auto bad = _addConfig({"a=1"}, {"k="});
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindKRaftMigrationJob);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid config: k=, error: ")) << bad.error().Text();
}

TEST(KRaftMigrationIBP, ImageAndAnnotation) {
  const struct {
    const char* image;
    std::optional<std::string> version;
  } images[] = {
      {"ostrelinc/vanth-server:7.6.0", "7.6"},
      {"ostrelinc/vanth-server:7.6.0-1-ubi8", "7.6"},
      {"ostrelinc/vanth-server-operator:v7.9.1", "7.9"},
      {"docker.io/ostrelinc/vanth-server:7.4.2", "7.4"},
      {"ostrelinc/vanth-server:7", "7.0"},
      {"ostrelinc/vanth-server:7.6.0ubi8", "7.6"},
      {"ostrelinc/vanth-server:latest", std::nullopt},
      {"ostrelinc/vanth-server", std::nullopt},
      {"registry:5000/ostrelinc/vanth-server:7.6.0", std::nullopt},
      {"quay.io/ostrelinc/vanth-server:7.6.0", std::nullopt},
      {"apache/kafka:4.3.1", std::nullopt},
  };
  for (const auto& c : images) EXPECT_EQ(extractVanthVersionFromImage(c.image), c.version) << c.image;

  auto lines = std::make_shared<log::testing::CapturedLines>();
  auto log = log::testing::CaptureLogger(lines);
  const std::string key = ann::KRaftMigrationIBPVersion;
  EXPECT_EQ(*deriveIBPVersion({}, "ostrelinc/vanth-server:7.9.0", log), "3.9");
  EXPECT_FALSE(lines->Has("differs"));
  EXPECT_EQ(*deriveIBPVersion({{key, "3.8"}}, "ostrelinc/vanth-server:7.9.0", log), "3.9");
  EXPECT_TRUE(lines->Has("value '3.8' differs from operator's static IBP mapping '3.9' for Vanth version '7.9'"));
  EXPECT_EQ(*deriveIBPVersion({{key, "3.7-IV4"}}, "apache/kafka:4.3.1", log), "3.7-IV4");

  auto r = deriveIBPVersion({}, "ostrelinc/vanth-server:8.1.0", log);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindKRaftMigrationJobNonRecoverable);
  EXPECT_EQ(r.error().Text(),
            "No IBP mapping available for Vanth version '8.1' (from image 'ostrelinc/vanth-server:8.1.0'). Add "
            "annotation '" + key + "' to the Kafka CR with the IBP version corresponding to your Vanth version.");
  r = deriveIBPVersion({{key, "  "}}, "apache/kafka:4.3.1", log);
  EXPECT_EQ(r.error().Text(), "Annotation '" + key + "' is set but empty on Kafka CR. Please provide a valid IBP version.");
  r = deriveIBPVersion({}, "apache/kafka:4.3.1", log);
  EXPECT_TRUE(r.error().Text().starts_with("Cannot derive IBP version from Kafka image 'apache/kafka:4.3.1'."));
}

TEST(KRaftMigrationJolokia, Metadata) {
  json::Value sts = {{"metadata", {{"name", "kafka"}, {"namespace", "ns"}}},
                     {"spec",
                      {{"template",
                        {{"spec",
                          {{"containers",
                            {{{"name", "kafka"},
                              {"env", {{{"name", "JOLOKIA_SECURITY_TYPE"}, {"value", "mtls"}}}},
                              {"ports", {{{"name", "jolokia"}, {"containerPort", 7771}}}}}}}}}}}}}};
  auto [md, err] = GetJolokiaMetadata(sts, "");
  EXPECT_FALSE(err);
  EXPECT_EQ(md.protocol, "https");
  EXPECT_EQ(md.hostPort, "kafka.ns.svc.cluster.local:7771");
  EXPECT_EQ(GetJolokiaMetadata(sts, "corp.example").first.hostPort, "kafka.ns.svc.corp.example:7771");
  sts["spec"]["template"]["spec"]["containers"][0]["env"][0]["value"] = "mtls";
  sts["spec"]["template"]["spec"]["containers"][0]["env"].push_back({{"name", "JOLOKIA_TLS_DPIC"}, {"value", "rel/dir"}});
  auto c = NewHttpClient(sts, kube::FakeClient(), std::chrono::seconds(1));
  ASSERT_FALSE(c);
  EXPECT_EQ(errors::GetKind(c.error()), errors::KindKRaftMigrationJob);
  EXPECT_EQ(c.error().Text(), "absolute path required");
  json::Value empty = {{"metadata", {{"name", "k"}, {"namespace", "ns"}}}, {"spec", {{"template", {{"spec", {}}}}}}};
  auto [md2, err2] = GetJolokiaMetadata(empty, "");
  EXPECT_EQ(md2.hostPort, "k.ns.svc.cluster.local:7777");
  EXPECT_EQ(err2.Text(), "failed to find kafka containers");
}

// ---------------------------------------------------------------- the clusters

// A pass that asked (or did not ask) for a requeue, without an error.
void ExpectResult(const std::pair<bool, errors::ErrorValue>& r, bool requeue) {
  EXPECT_EQ(r.first, requeue);
  EXPECT_FALSE(r.second) << r.second.Text();
}

// Answers of the Jolokia reads by StatefulSet name.
struct FakeFetcher final : MetricsFetcher {
  std::map<std::string, errors::Result<std::string>> versions, ids;
  errors::Result<std::int64_t> state = KafkaMigrationStateMigration;
  errors::Result<std::string> FetchKafkaClusterId(const http::RequestContext&, std::string_view name,
                                                  std::string_view) override {
    auto it = ids.find(std::string(name));
    return it == ids.end() ? errors::Result<std::string>("cluster-1") : it->second;
  }
  errors::Result<std::int64_t> fetchKRaftControllerMigrationState(const http::RequestContext&, std::string_view,
                                                                  std::string_view) override {
    return state;
  }
  errors::Result<std::string> fetchVersion(const http::RequestContext&, std::string_view name,
                                           std::string_view) override {
    auto it = versions.find(std::string(name));
    return it == versions.end() ? errors::Result<std::string>("7.6.0") : it->second;
  }
};

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("Zookeeper", "zk", {}, {{"readyReplicas", 3}});
    Put("Kafka", "kafka",
        {{"image", {{"application", "ostrelinc/vanth-server:7.6.0"}}},
         {"configOverrides", {{"server", {"a=1", "inter.broker.protocol.version=3.4"}}}}},
        {{"readyReplicas", 3}, {"zookeeperConnect", "zk.ns.svc:2181/kafka-ns"}});
    Put("KRaftController", "kraft", {{"listeners", {{"controller", {{"tls", {{"enabled", true}}}}}}}}, {},
        {{ann::KRaftMigrationHoldOffAnnotation, "true"}});
    job_.metadata.name = "kmj";
    job_.metadata.namespace_ = "ns";
    job_.spec.dependencies.emplace();
    job_.spec.dependencies->zookeeper = Ref{"zk", "ns"};
    job_.spec.dependencies->kafka = Ref{"kafka", "ns"};
    job_.spec.dependencies->kRaftController = Ref{"kraft", "ns"};
  }
  kube::GroupVersionResource GVR(const std::string& kind) {
    return fx::Kinds().Lookup("platform.ostrel.example/v1beta1", kind)->GVR();
  }
  void Put(const std::string& kind, const std::string& name, json::Value spec, json::Value status,
           std::map<std::string, std::string> annotations = {}) {
    json::Value a = json::Value::object();
    for (const auto& [k, v] : annotations) a[k] = v;
    client_.Put({{"apiVersion", "platform.ostrel.example/v1beta1"},
                 {"kind", kind},
                 {"metadata", {{"name", name}, {"namespace", "ns"}, {"generation", 1}, {"annotations", a}}},
                 {"spec", spec.is_null() ? json::Value::object() : spec},
                 {"status", status.is_null() ? json::Value::object() : status}});
  }
  json::Value Get(const std::string& kind, const std::string& name) { return *client_.Stored(GVR(kind), "ns", name); }
  void Edit(const std::string& kind, const std::string& name, const std::function<void(json::Value&)>& fn) {
    auto obj = Get(kind, name);
    fn(obj);
    client_.Put(obj);
  }
  // What the resource's reconciler does after a change: a new generation,
  // handled, ready and not rolling.
  void Settle(const std::string& kind, const std::string& name) {
    Edit(kind, name, [](json::Value& o) {
      std::int64_t g = o["metadata"]["generation"].get<std::int64_t>() + 1;
      o["metadata"]["generation"] = g;
      o["status"]["observedGeneration"] = g;
      o["status"]["readyReplicas"] = 3;
      o["status"]["conditions"] = {
          {{"type", "platform.ostrel.example/cluster-ready"}, {"status", "True"}, {"reason", "ClusterIsReady"}},
          {{"type", "platform.ostrel.example/rolling"}, {"status", "False"}, {"reason", "ClusterNotRolling"}}};
    });
  }
  std::unique_ptr<Manager> NewTestManager() {
    Collaborators with;
    with.fetcher = [this] {
      struct Ref final : MetricsFetcher {
        FakeFetcher& f;
        explicit Ref(FakeFetcher& f) : f(f) {}
        errors::Result<std::string> FetchKafkaClusterId(const http::RequestContext& c, std::string_view n,
                                                        std::string_view s) override {
          return f.FetchKafkaClusterId(c, n, s);
        }
        errors::Result<std::int64_t> fetchKRaftControllerMigrationState(const http::RequestContext& c,
                                                                        std::string_view n,
                                                                        std::string_view s) override {
          return f.fetchKRaftControllerMigrationState(c, n, s);
        }
        errors::Result<std::string> fetchVersion(const http::RequestContext& c, std::string_view n,
                                                 std::string_view s) override {
          return f.fetchVersion(c, n, s);
        }
      };
      return std::unique_ptr<MetricsFetcher>(std::make_unique<Ref>(fetcher_));
    };
    return NewManager(client_, client_, log::testing::CaptureLogger(lines_), with);
  }

  Lines RunPhase(Manager& m) {
    return testing::RunPhase(m, job_, [this](const std::string& kind) {
      Settle(kind, kind == "Kafka" ? "kafka" : "kraft");
    });
  }

  kube::FakeClient client_{&fx::Kinds()};
  std::shared_ptr<log::testing::CapturedLines> lines_ = std::make_shared<log::testing::CapturedLines>();
  FakeFetcher fetcher_;
  v1beta1::KRaftMigrationJob job_;
};

TEST_F(Migration, FinalizeWalksEverySubPhase) {
  auto m = NewTestManager();
  auto [requeue, err] = m->Migrate({}, job_);
  EXPECT_FALSE(requeue);
  EXPECT_FALSE(err);
  EXPECT_EQ(job_.status.phase, "SETUP");
  EXPECT_EQ(job_.status.subPhase, "");
  EXPECT_EQ(job_.status.conditions.at(0).reason, "KRaftMigrationSetup");

  EXPECT_EQ(RunPhase(*m), testing::kSetupSubPhases);
  EXPECT_EQ(job_.status.phase, "MIGRATE");
  EXPECT_EQ(job_.status.ibpVersion, "3.6");
  EXPECT_EQ(job_.status.kafkaClusterId, "cluster-1");
  EXPECT_EQ(job_.status.zkEndpointWithNode, "zk.ns.svc:2181/kafka-ns");
  for (const char* kind : {"Zookeeper", "Kafka", "KRaftController"}) {
    std::string name = kind == std::string("Zookeeper") ? "zk" : kind == std::string("Kafka") ? "kafka" : "kraft";
    EXPECT_EQ(Get(kind, name)["metadata"]["annotations"][CrLockAnnotation], "true") << kind;
  }
  auto kafka = Get("Kafka", "kafka");
  // The pinned protocol replaced the user's line in place, with a warning.
  EXPECT_EQ(kafka["spec"]["configOverrides"]["server"], json::Value({"a=1", "inter.broker.protocol.version=3.6"}));
  EXPECT_EQ(kafka["spec"]["configOverrides"]["log4j"],
            json::Value({"log4j.logger.org.apache.kafka.metadata.migration=TRACE"}));
  EXPECT_EQ(kafka["spec"]["podTemplate"]["annotations"][KafkaPodTemplateRollKey], "kafkaIBPUpgrade");
  EXPECT_TRUE(lines_->Has("WARN Kafka CR ns/kafka has existing IBP '3.4' in configOverrides.server which differs "
                          "from derived IBP '3.6'. The derived value will be used."));
  auto kraft = Get("KRaftController", "kraft");
  EXPECT_FALSE(kraft["metadata"]["annotations"].contains(ann::KRaftMigrationHoldOffAnnotation));
  EXPECT_EQ(kraft["spec"]["clusterID"], "cluster-1");
  EXPECT_EQ(kraft["spec"]["configOverrides"]["server"],
            json::Value({"inter.broker.protocol.version=3.6", "zookeeper.metadata.migration.enable=true"}));
  auto dep = *json::Parse(kraft["metadata"]["annotations"][ann::KRaftMigrationKRaftControllerDependencySpec].get<std::string>());
  EXPECT_EQ(dep["ZkNode"], "kafka-ns");
  EXPECT_EQ(dep["ZookeeperDependency"]["discovery"]["name"], "zk");

  EXPECT_EQ(RunPhase(*m), testing::kMigrateSubPhases);
  EXPECT_EQ(job_.status.phase, "DUAL-WRITE");
  kafka = Get("Kafka", "kafka");
  EXPECT_EQ(kafka["spec"]["configOverrides"]["server"],
            json::Value({"a=1", "inter.broker.protocol.version=3.6", "zookeeper.metadata.migration.enable=true",
                         "ostrel.tethra.metadata.topic.enable=true"}));
  EXPECT_EQ(kafka["metadata"]["annotations"][ann::AllowBothKRaftAndZkDependency], "true");
  EXPECT_EQ(kafka["spec"]["dependencies"]["kRaftController"]["clusterRef"]["name"], "kraft");
  EXPECT_EQ(kafka["spec"]["dependencies"]["kRaftController"]["controllerListener"]["tls"]["enabled"], true);
  EXPECT_EQ(kafka["spec"]["dependencies"]["zookeeper"]["discovery"]["name"], "zk");

  // Dual write waits for the user; both switches finalize.
  ExpectResult(m->Migrate({}, job_), false);
  EXPECT_EQ(job_.status.phase, "DUAL-WRITE");
  job_.metadata.annotations[ann::TriggerKRaftMigrationToKRaft] = "True";
  job_.metadata.annotations[ann::TriggerKRaftMigrationRollBackToZk] = "true";
  m->Migrate({}, job_);
  EXPECT_EQ(job_.status.phase, "MoveToKRaftControllerOnly");
  EXPECT_EQ(RunPhase(*m), testing::kFinalizeSubPhases);
  EXPECT_EQ(job_.status.phase, "COMPLETE");
  EXPECT_EQ(status::FindStatusCondition(job_.status.conditions, KRaftMigrationConditionType)->message,
            KRaftMigrationCompleteMessage);
  kafka = Get("Kafka", "kafka");
  EXPECT_EQ(kafka["spec"]["configOverrides"]["server"], json::Value({"a=1"}));
  EXPECT_FALSE(kafka["spec"]["dependencies"].contains("zookeeper"));
  EXPECT_FALSE(kafka["metadata"]["annotations"].contains(ann::AllowBothKRaftAndZkDependency));
  EXPECT_FALSE(kafka["spec"]["podTemplate"]["annotations"].contains(KafkaPodTemplateRollKey));
  kraft = Get("KRaftController", "kraft");
  EXPECT_EQ(kraft["spec"]["configOverrides"].value("server", json::Value::array()), json::Value::array());
  EXPECT_FALSE(kraft["metadata"]["annotations"].contains(ann::KRaftMigrationKRaftControllerDependencySpec));
  ExpectResult(m->Migrate({}, job_), false);  // final

  // Releasing the lock.
  ASSERT_TRUE(m->RemoveCrLock({}, job_));
  EXPECT_FALSE(Get("Kafka", "kafka")["metadata"]["annotations"].contains(CrLockAnnotation));
  EXPECT_FALSE(Get("Zookeeper", "zk")["metadata"]["annotations"].contains(CrLockAnnotation));
}

TEST_F(Migration, RollbackWalksEverySubPhase) {
  auto m = NewTestManager();
  m->Migrate({}, job_);
  RunPhase(*m);
  RunPhase(*m);
  ASSERT_EQ(job_.status.phase, "DUAL-WRITE");
  job_.metadata.annotations[ann::TriggerKRaftMigrationRollBackToZk] = "TRUE";
  m->Migrate({}, job_);
  EXPECT_EQ(job_.status.phase, "RollbackToZk");
  EXPECT_EQ(RunPhase(*m), testing::kRollbackSubPhases);
  EXPECT_EQ(job_.status.phase, "COMPLETE");
  EXPECT_EQ(job_.status.conditions.back().message, KRaftMigrationCompleteMessageInCaseOfRollback);
  auto kafka = Get("Kafka", "kafka");
  EXPECT_EQ(kafka["spec"]["configOverrides"]["server"],
            json::Value({"a=1", "inter.broker.protocol.version=3.6", "ostrel.tethra.metadata.topic.enable=true"}));
  EXPECT_FALSE(kafka["spec"]["dependencies"].contains("kRaftController"));
  EXPECT_FALSE(kafka["metadata"]["annotations"].contains(ann::FormatClusterMetadataInKafka));
}

TEST_F(Migration, FailuresAndWaits) {
  auto m = NewTestManager();
  // Versions below the bridge release end the job; an unreachable agent is retried.
  job_.status.phase = "SETUP";
  job_.status.subPhase = "SubPhaseSetupCheckKafkaVersion";
  fetcher_.versions["kafka"] = errors::Fail("connection refused");
  auto r = m->Migrate({}, job_);
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second.Text(), "Unable to fetch App version ns/kafka: connection refused");
  EXPECT_EQ(job_.status.phase, "SETUP");
  for (const char* v : {"7.6.0", "7.6.1-tr", "7.6.0-tr"}) {
    fetcher_.versions["kafka"] = std::string(v);
    job_.status.subPhase = "SubPhaseSetupCheckKafkaVersion";
    r = m->Migrate({}, job_);
    EXPECT_FALSE(r.second) << v;
    EXPECT_EQ(job_.status.subPhase, "SubPhaseSetupEnsureKRaftControllerExists") << v;
  }
  fetcher_.versions["kafka"] = std::string("7.5.3-tr");
  job_.status.subPhase = "SubPhaseSetupCheckKafkaVersion";
  r = m->Migrate({}, job_);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(errors::GetKind(r.second), errors::KindKRaftMigrationJobNonRecoverable);
  EXPECT_EQ(r.second.Text(), "ns/kafka app version 7.5.3-tr is below migration bridge release version 7.6.0-0-tr");
  EXPECT_EQ(job_.status.phase, "FAILURE");
  EXPECT_EQ(job_.status.conditions.back().reason, "KRaftMigrationFailure");
  ExpectResult(m->Migrate({}, job_), false);

  // A ZooKeeper endpoint without a single node fails the first step, before any lock.
  job_.status = {};
  job_.status.phase = "SETUP";
  job_.status.subPhase = "SubPhaseSetupDeriveIBPVersion";
  Edit("Kafka", "kafka", [](json::Value& o) { o["status"]["zookeeperConnect"] = "zk:2181/a/b"; });
  r = m->Migrate({}, job_);
  EXPECT_EQ(job_.status.phase, "FAILURE");
  EXPECT_EQ(r.second.Text(), "cannot extract ZooKeeper node from Zookeeper Endpoint zk:2181/a/b");
  EXPECT_FALSE(Get("Kafka", "kafka")["metadata"]["annotations"].contains(CrLockAnnotation));

  // An image without an IBP mapping keeps the failure condition and retries.
  job_.status = {};
  job_.status.phase = "SETUP";
  job_.status.subPhase = "SubPhaseSetupDeriveIBPVersion";
  Edit("Kafka", "kafka", [](json::Value& o) {
    o["status"]["zookeeperConnect"] = "zk:2181/kafka-ns";
    o["spec"]["image"]["application"] = "apache/kafka:4.3.1";
  });
  r = m->Migrate({}, job_);
  EXPECT_TRUE(r.first);
  EXPECT_EQ(job_.status.conditions.back().reason, "KRaftMigrationFailure");
  EXPECT_EQ(job_.status.subPhase, "SubPhaseSetupDeriveIBPVersion");
  Edit("Kafka", "kafka", [](json::Value& o) { o["metadata"]["annotations"][ann::KRaftMigrationIBPVersion] = "3.9"; });
  r = m->Migrate({}, job_);
  EXPECT_FALSE(r.second);
  EXPECT_EQ(job_.status.ibpVersion, "3.9");
  EXPECT_EQ(job_.status.conditions.back().reason, "KRaftMigrationSetup");

  // Locking needs a ready Kafka; the KRaft controllers need none.
  Edit("Kafka", "kafka", [](json::Value& o) { o["status"]["readyReplicas"] = 0; });
  r = m->Migrate({}, job_);
  EXPECT_TRUE(r.first);
  EXPECT_TRUE(r.second.Text().starts_with("Cannot add CRLock on Kafka ns/kafka")) << r.second.Text();
  EXPECT_EQ(Get("Zookeeper", "zk")["metadata"]["annotations"][CrLockAnnotation], "true");
  EXPECT_FALSE(Get("KRaftController", "kraft")["metadata"]["annotations"].contains(CrLockAnnotation));

  // Manual node removal is awaited.
  job_.status.phase = "RollbackToZk";
  job_.status.subPhase = "SubPhaseRollbackToZkWaitForManualNodeRemovalFromZk";
  r = m->Migrate({}, job_);
  EXPECT_EQ(r.second.Text(),
            "Annotation platform.ostrel.example/continue-kraft-migration-post-zk-node-removal not found on "
            "KRaftMigrationJob ns/kmj");

  // Dual write not reached yet.
  job_.status.phase = "MIGRATE";
  job_.status.subPhase = "SubPhaseMigrateMonitorMigrationProgress";
  fetcher_.state = KafkaMigrationStatePreMigration;
  r = m->Migrate({}, job_);
  EXPECT_EQ(r.second.Text(), "migration still in progress, current State: 2");

  // An unknown sub-phase waits without doing anything.
  job_.status.subPhase = "Elsewhere";
  ExpectResult(m->Migrate({}, job_), true);
}

TEST_F(Migration, QueriesAndTriggers) {
  FakeFetcher f;
  auto q = NewClusterQuery(client_, log::Logger(), f);
  v1beta1::KRaftMigrationJob job;
  Ref kafka{"kafka", "ns"}, kraft{"kraft", "ns"};
  // Roll complete needs the condition, no roll record, the generation handled and a newer generation.
  Settle("Kafka", "kafka");  // generation 2
  EXPECT_TRUE(q->isKafkaRollComplete({}, kafka, job));
  job.status.kafkaGeneration = 2;
  EXPECT_FALSE(q->isKafkaRollComplete({}, kafka, job));
  job.status.kafkaGeneration = 0;
  Edit("Kafka", "kafka", [](json::Value& o) { o["metadata"]["annotations"]["platform.ostrel.example/roll-metadata"] = "{}"; });
  EXPECT_EQ(q->isKafkaRollComplete({}, kafka, job).error().Text(), "kafka [kafka] in namespace [ns] roll not complete yet");
  EXPECT_TRUE(q->isKafkaClusterReady({}, kafka, job));

  // KRaft controllers on hold: only the key counts.
  Edit("KRaftController", "kraft", [](json::Value& o) { o["metadata"]["annotations"][ann::KRaftMigrationHoldOffAnnotation] = "false"; });
  EXPECT_TRUE(q->doesKRaftControllersExists({}, kraft));
  Settle("KRaftController", "kraft");
  EXPECT_EQ(q->doesKRaftControllersExists({}, kraft).error().Text(),
            "KRaftController is not created correctly, cluster should not be in running state for migration");
  EXPECT_EQ(q->fetchZkEndpointFromKafka({}, {"gone", "ns"}).error().Text().substr(0, 24), "Cannot find Kafka ns/gon");

  // kafkaMigration's access-rule line follows the authorization type.
  auto discovery = std::make_unique<transformers::discovery::serviceDiscoveryConfig>(client_, client_, log::Logger(), nullptr, nullptr);
  auto t = NewClusterTrigger(client_, log::Logger(), *discovery);
  for (auto [type, lines] : {std::pair<const char*, std::size_t>{"rbac", 3}, {"simple", 3}, {nullptr, 2}}) {
    Edit("Kafka", "kafka", [&](json::Value& o) {
      o["spec"]["configOverrides"]["server"] = json::Value::array();
      if (type) o["spec"]["authorization"] = {{"type", type}};
      else o["spec"].erase("authorization");
    });
    ASSERT_TRUE(t->kafkaMigration(kafka, kraft, {"zk", "ns"}, job));
    auto server = Get("Kafka", "kafka")["spec"]["configOverrides"]["server"];
    EXPECT_EQ(server.size(), lines);
    if (type) {
      EXPECT_EQ(server.back(), std::string("ostrel.authorizer.access.rule.providers=") +
                                   (std::string(type) == "rbac" ? "ZK_ACL,OSTREL" : "ZK_ACL"));
    }
  }

  // The ZooKeeper TLS of the dependency spec is completed from the Kafka's server TLS.
  job.status.ibpVersion = "3.6";
  Edit("Kafka", "kafka", [](json::Value& o) {
    o["spec"]["tls"] = {{"secretRef", "kafka-tls"}, {"ignoreTrustStoreConfig", false}};
    o["spec"]["dependencies"]["zookeeper"] = {{"endpoint", "zk:2182"},
                                              {"tls", {{"enabled", true}, {"ignoreTrustStoreConfig", true}}}};
  });
  for (const char* bad : {"zk:2181", "zk:2181/a/b"}) {
    auto r = t->kRaftControllerMigration(kraft, "c1", bad, {"zk", "ns"}, kafka, job);
    EXPECT_EQ(r.error().Text(), std::string("cannot extract ZooKeeper node from Zookeeper Endpoint ") + bad);
  }
  ASSERT_TRUE(t->kRaftControllerMigration(kraft, "c1", "zk:2182/kafka-ns", {"zk", "ns"}, kafka, job));
  auto spec = *json::Parse(Get("KRaftController", "kraft")["metadata"]["annotations"]
                               [ann::KRaftMigrationKRaftControllerDependencySpec].get<std::string>());
  EXPECT_EQ(spec["ZookeeperDependency"]["tls"]["secretRef"], "kafka-tls");
  EXPECT_EQ(spec["ZookeeperDependency"]["tls"].value("ignoreTrustStoreConfig", false), false);

  job.status.ibpVersion = " ";
  EXPECT_EQ(t->kafkaIBPUpgrade(kafka, job).error().Text(),
            "Cannot trigger Kafka IBP upgrade for /: IBPVersion is empty in KRaftMigrationJob status");

  // zkRemovalInKRaftController needs a ready pod.
  Edit("KRaftController", "kraft", [](json::Value& o) { o["status"]["readyReplicas"] = 0; });
  EXPECT_TRUE(t->zkRemovalInKRaftController(kraft, job).error().Text().starts_with("Cannot find KRaftController ns/kraft"));
}

// A trigger's write holds only at the version it read: a user's edit of the
// override lines made since is not replaced by the trigger's copy of them; the
// step fails, and runs again on a fresh read that keeps the edit.
TEST_F(Migration, ATriggerNeverReplacesAnEditMadeSinceItsRead) {
  auto discovery = std::make_unique<transformers::discovery::serviceDiscoveryConfig>(
      client_, client_, log::Logger(), nullptr, nullptr);
  auto t = NewClusterTrigger(client_, log::Logger(), *discovery);
  v1beta1::KRaftMigrationJob job;
  bool edited = false;
  client_.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                      std::string_view) -> std::optional<kube::ApiError> {
    if (verb == "patch" && r.resource == "kafkas" && !edited) {
      edited = true;
      Edit("Kafka", "kafka",
           [](json::Value& o) { o["spec"]["configOverrides"]["server"].push_back("user.edit=1"); });
    }
    return std::nullopt;
  });
  const Ref kafka{"kafka", "ns"}, kraft{"kraft", "ns"}, zk{"zk", "ns"};
  EXPECT_FALSE(t->kafkaMigration(kafka, kraft, zk, job)) << "written over the edit";
  ASSERT_TRUE(edited);
  EXPECT_EQ(Get("Kafka", "kafka")["spec"]["configOverrides"]["server"],
            json::Value::array({"a=1", "inter.broker.protocol.version=3.4", "user.edit=1"}));
  client_.SetHook({});
  ASSERT_TRUE(t->kafkaMigration(kafka, kraft, zk, job));
  const json::Value server = Get("Kafka", "kafka")["spec"]["configOverrides"]["server"];
  EXPECT_NE(std::find(server.begin(), server.end(), "user.edit=1"), server.end()) << server.dump();
  EXPECT_GT(server.size(), 3u) << server.dump();
}

TEST_F(Migration, RemoveCrLockGoesOn) {
  for (const char* kind : {"Zookeeper", "Kafka", "KRaftController"}) {
    std::string name = kind == std::string("Zookeeper") ? "zk" : kind == std::string("Kafka") ? "kafka" : "kraft";
    Edit(kind, name, [](json::Value& o) { o["metadata"]["annotations"][CrLockAnnotation] = "true"; });
  }
  // The ZooKeeper write fails; the others are still unlocked. Without ready pods too.
  Edit("Kafka", "kafka", [](json::Value& o) { o["status"]["readyReplicas"] = 0; });
  client_.SetHook([](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                     std::string_view) -> std::optional<kube::ApiError> {
    if (verb == "patch" && r.resource == "zookeepers") {
      kube::ApiError e;
      e.code = 500;
      e.message = "etcd down";
      return e;
    }
    return std::nullopt;
  });
  auto m = NewTestManager();
  auto r = m->RemoveCrLock({}, job_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(lines_->Has("Failed to remove lock for Zookeeper cluster"));
  EXPECT_FALSE(Get("Kafka", "kafka")["metadata"]["annotations"].contains(CrLockAnnotation));
  EXPECT_FALSE(Get("KRaftController", "kraft")["metadata"]["annotations"].contains(CrLockAnnotation));
  EXPECT_EQ(Get("Zookeeper", "zk")["metadata"]["annotations"][CrLockAnnotation], "true");

  // A resource that is gone holds no lock.
  client_.SetHook({});
  client_.Delete(GVR("Zookeeper"), "ns", "zk");
  EXPECT_TRUE(m->RemoveCrLock({}, job_));
}

}  // namespace
}  // namespace ostrel::workflow::kraftmigration

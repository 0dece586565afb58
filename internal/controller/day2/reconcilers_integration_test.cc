// Every reconciler registered the way the manager registers it, in a manager
// on the local API server: the lines a reconciler logs for a request carry
// its controller's name, group and kind and the request's name and
// namespace; a day-2 resource whose REST credentials name a Secret that does
// not exist is counted in SecretRefErrors under its kind and name, as the
// manager's metrics endpoint serves the counter. A user's edit of a day-2
// resource made while its reconcile runs is neither undone nor skipped.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "api/v1beta1/scheme.h"
#include "internal/controller/day2/fixture_test.h"
#include "internal/controller/day2/setup.h"
#include "internal/controller/kafka.h"
#include "internal/controller/setup.h"
#include "pkg/connect-rest/connect_rest.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/kafka-rest/testing/fake.h"
#include "pkg/kafka-rest/tollan.h"
#include "pkg/lexicor-client/lexicor_client.h"
#include "pkg/log/testing/capture.h"
#include "pkg/metrics/metrics.h"
#include "platform/ctrl/manager.h"
#include "platform/ctrl/testing/eventually.h"
#include "platform/kube/testing/controlplane.h"
#include "platform/kube/testing/hooked_writer.h"

namespace ostrel::controller::day2 {
namespace {

namespace ann = controller_pkg::annotations;

json::Value Resource(std::string_view kind, const std::string& ns, const std::string& name, json::Value spec,
                     json::Value annotations = json::Value::object()) {
  return {{"apiVersion", "platform.ostrel.example/v1beta1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", ns}, {"annotations", std::move(annotations)}}},
          {"spec", std::move(spec)}};
}

// REST settings whose basic credentials are in a Secret nobody made.
json::Value Credless() {
  return {{"endpoint", "http://127.0.0.1:9"},
          {"authentication", {{"type", "basic"}, {"basic", {{"secretRef", "no-such-credentials"}}}}}};
}

// One row of the manager's reconciler table.
struct Row {
  const char* kind;
  const char* controller;
  std::function<errors::Status(ctrl::Manager&, ctrl::EventRecorder&, const log::Logger&)> setup;
};

template <errors::Status (*Setup)(const controller::SetupArgs&)>
Row Workload(const char* kind, const char* controller) {
  return {kind, controller, [](ctrl::Manager& m, ctrl::EventRecorder& r, const log::Logger& l) {
            return Setup(controller::SetupArgs{m, r, l, false});
          }};
}

template <class Factory, errors::Status (*Setup)(const SetupArgs&, Factory), auto NewClient>
Row Day2(const char* kind, const char* controller) {
  return {kind, controller, [](ctrl::Manager& m, ctrl::EventRecorder& r, const log::Logger& l) {
            return Setup(SetupArgs{m, r, l, StandardReaders}, Factory(NewClient));
          }};
}

class Reconcilers : public ::testing::Test {
 protected:
  kube::testing::AcceptWarnings finalizerNames_{kube::testing::kFinalizerNameAdvice};
};

TEST_F(Reconcilers, LogContextAndSecretRefCountsThroughTheManager) {
  auto client = kube::testing::ControlPlaneClient();
  if (!client) return;
  auto cfg = kube::testing::ControlPlaneConfig();
  ASSERT_TRUE(cfg);
  v1beta1::RegisterKinds(kube::KindRegistry::Default());
  // Deleted with its resources' finalizers once the program's tests have run:
  // the manager that would remove them stops first.
  const std::string ns = kube::testing::CreateTestNamespace(*client, "reconcilers");
  ASSERT_FALSE(ns.empty());
  ASSERT_TRUE(metrics::InitOperatorTelemetry(*client, {}));

  ctrl::ManagerOptions mo;
  mo.cacheNamespaces = {ns};
  mo.metricsBindAddress = "127.0.0.1:0";
  auto m = ctrl::Manager::New(*cfg, mo);
  ASSERT_TRUE(m) << m.error();
  ctrl::Manager& mgr = **m;

  auto lines = std::make_shared<log::testing::CapturedLines>();
  const log::Logger root = log::testing::CaptureLogger(lines);
  const Row rows[] = {
      Workload<controller::SetupZookeeperReconciler>("Zookeeper", "vanth-zookeeper-controller"),
      {"Kafka", controller::KafkaControllerName,
       [](ctrl::Manager& m, ctrl::EventRecorder& r, const log::Logger& l) {
         return controller::SetupKafkaReconciler(controller::SetupArgs{m, r, l, false}, kafka_rest::NewKafkaRestAPI,
                                                 controller::KafkaConsumerFactory());
       }},
      Workload<controller::SetupConnectReconciler>("Connect", "connect-controller"),
      Workload<controller::SetupLexicorReconciler>("Lexicor", "lexicor-controller"),
      Workload<controller::SetupKafkaPorticoReconciler>("KafkaPortico", "kafka-portico-controller"),
      Workload<controller::SetupKRaftControllerReconciler>("KRaftController", "kraft-controller"),
      Workload<controller::SetupKRaftMigrationJobReconciler>("KRaftMigrationJob", "kraft-migration-job"),
      Workload<controller::SetupQuarnDBReconciler>("QuarnDB", "quarndb-controller"),
      Workload<controller::SetupVigiloReconciler>("Vigilo", "vigilo-controller"),
      Day2<kafka_rest::KafkaRestAPIFactory, SetupKafkaTopicReconciler, kafka_rest::NewKafkaRestAPI>(
          "KafkaTopic", KafkaTopicControllerName),
      Day2<kafka_rest::TollanRestAPIFactory, SetupOstrelRolebindingReconciler, kafka_rest::NewTollanRestAPI>(
          "OstrelRolebinding", OstrelRolebindingControllerName),
      Day2<kafka_rest::KafkaRestAPIFactory, SetupKafkaRestClassReconciler, kafka_rest::NewKafkaRestAPI>(
          "KafkaRestClass", KafkaRestClassControllerName),
      Day2<lexicor_client::LexicorRestAPIFactory, SetupSchemaReconciler, lexicor_client::NewLexicorRestAPI>(
          "Schema", SchemaControllerName),
      Day2<ConnectRestClientFactory, SetupConnectorReconciler, connect_rest::NewConnectRestClient>(
          "Connector", ConnectorControllerName),
      Day2<kafka_rest::KafkaRestAPIFactory, SetupTethraReconciler, kafka_rest::NewKafkaRestAPI>(
          "Tethra", TethraControllerName),
      Day2<lexicor_client::LexicorRestAPIFactory, SetupSchemaExporterReconciler, lexicor_client::NewLexicorRestAPI>(
          "SchemaExporter", SchemaExporterControllerName),
  };
  for (const Row& row : rows) {
    std::string lower = row.kind;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto st = row.setup(mgr, mgr.GetEventRecorderFor(lower), root.WithName(lower));
    ASSERT_TRUE(st) << row.kind << ": " << st.error().Text();
  }
  std::stop_source stop;
  std::jthread run([&] { (void)mgr.Start(stop.get_token()); });

  // A blocked resource of every kind: its reconciler logs the block through
  // the request's logger and touches nothing else.
  const json::Value blocked = {{ann::BlockReconcileAnnotation, "true"}};
  for (const Row& row : rows) {
    auto r = client->Create(Resource(row.kind, ns, "held", json::Value::object(), blocked));
    ASSERT_TRUE(r) << row.kind << ": " << r.error().Text();
  }
  // The day-2 resources whose REST credentials are missing. Each kind looks
  // for them before it calls anything remote. The kinds that go through a
  // class name one that is held, whose status the test writes: its endpoint
  // is found, its credentials are not.
  const json::Value credless = Credless();
  {
    auto cls = client->Create(Resource("KafkaRestClass", ns, "held-credless", {{"kafkaRest", credless}}, blocked));
    ASSERT_TRUE(cls) << cls.error().Text();
    json::Value withStatus = *cls;
    withStatus["status"] = {{"endpoint", "http://127.0.0.1:9"}, {"kafkaClusterID", "cluster-id"}};
    auto st = client->UpdateStatus(withStatus);
    ASSERT_TRUE(st) << st.error().Text();
  }
  const json::Value created[] = {
      Resource("KafkaRestClass", ns, "credless", {{"kafkaRest", credless}}),
      Resource("KafkaTopic", ns, "credless", {{"kafkaRest", credless}}),
      Resource("OstrelRolebinding", ns, "credless",
               {{"principal", {{"type", "user"}, {"name", "alice"}}},
                {"role", "DeveloperRead"},
                {"kafkaRestClassRef", {{"name", "held-credless"}}}}),
      Resource("Schema", ns, "credless",
               {{"lexicorRest", credless}, {"data", {{"format", "avro"}, {"configRef", "schema-text"}}}}),
      Resource("SchemaExporter", ns, "credless",
               {{"sourceCluster", {{"lexicorRest", credless}}}, {"destinationCluster", {{"lexicorRest", credless}}}}),
      Resource("Connector", ns, "credless",
               {{"class", "org.example.Source"}, {"taskMax", 1}, {"connectRest", credless}}),
      Resource("Tethra", ns, "credless",
               {{"destinationKafkaCluster", {{"kafkaRestClassRef", {{"name", "held-credless"}}}}},
                {"sourceKafkaCluster", {{"clusterID", "src-id"}, {"bootstrapEndpoint", "src.example:9092"}}}}),
  };
  for (const auto& o : created) {
    auto r = client->Create(o);
    ASSERT_TRUE(r) << o["kind"] << ": " << r.error().Text();
  }

  // One wait for all lines, then one wait for all counts, so that a
  // failure costs a minute each rather than a minute a kind.
  std::vector<std::string> wanted;
  for (const Row& row : rows)
    wanted.push_back(std::string("INFO reconcile is blocked controller=") + row.controller +
                     " controllerGroup=platform.ostrel.example controllerKind=" + row.kind + " name=held namespace=" +
                     ns + " ");
  (void)ctrl::testing::Eventually(
      [&] { return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return lines->Has(w); }); },
      std::chrono::seconds(60));
  for (const auto& w : wanted) EXPECT_TRUE(lines->Has(w)) << w;

  std::vector<std::regex> counts;
  for (const auto& o : created)
    counts.emplace_back("example_ostrel_tamber_ostrel_operator_secret_ref_errors_total\\{tamber_controller_name=\"" +
                        o["kind"].get<std::string>() + "\",app=\"credless\"\\} [1-9][0-9]*\n");
  // The held class's own blocked reconcile stores its status too, and on a
  // busy machine that store can land after the test's and take the endpoint
  // away: the test writes it again until it stays.
  const auto classInfo = client->kinds().Lookup("platform.ostrel.example/v1beta1", "KafkaRestClass");
  ASSERT_TRUE(classInfo) << classInfo.error().Text();
  auto keepClassStatus = [&] {
    auto cur = client->Get(classInfo->GVR(), ns, "held-credless");
    if (!cur) return;
    const json::Value& have = *cur;
    if (have.contains("status") && have["status"].contains("endpoint") &&
        have["status"]["endpoint"] == "http://127.0.0.1:9")
      return;
    (*cur)["status"]["endpoint"] = "http://127.0.0.1:9";
    (*cur)["status"]["kafkaClusterID"] = "cluster-id";
    (void)client->UpdateStatus(*cur);
  };
  httplib::Client scrape("127.0.0.1", mgr.MetricsPort());
  std::string body;
  (void)ctrl::testing::Eventually(
      [&] {
        keepClassStatus();
        auto res = scrape.Get("/metrics");
        if (!res || res->status != 200) return false;
        body = res->body;
        return std::all_of(counts.begin(), counts.end(),
                           [&](const std::regex& c) { return std::regex_search(body, c); });
      },
      std::chrono::seconds(60));
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::string kind = created[i]["kind"];
    EXPECT_TRUE(std::regex_search(body, counts[i])) << kind << " not counted; its log:\n" << [&] {
      std::string out;
      for (const auto& l : lines->Take()) {
        if (l.find("controllerKind=" + kind + " name=credless") != std::string::npos) out += l + "\n";
        lines->Add(l);
      }
      return out;
    }();
  }

  stop.request_stop();
  run.join();
}

// A KafkaTopic reconciler on the API server whose writes go through
// `hooked` and whose REST calls reach `rest`.
struct TopicOnServer {
  explicit TopicOnServer(const kube::Client& client)
      : client_(client),
        hooked(client),
        reconciler(Collaborators{hooked, client, log::Logger(), events, RestCollaborators(client)},
                   controller_pkg::NewBaseController(KafkaTopicControllerName, hooked, events,
                                                     log::Logger()),
                   rest.Factory()) {}
  // The topic "t" in `ns`, retention.ms "1000".
  void Create(const std::string& ns) const {
    auto made = client_.Create(Resource("KafkaTopic", ns, "t",
                                        {{"kafkaRest", {{"endpoint", "http://127.0.0.1:8090"}}},
                                         {"configs", {{"retention.ms", "1000"}}}}));
    ASSERT_TRUE(made) << made.error().Text();
  }

 private:
  static transformers::day2::kafkarest::Collaborators RestCollaborators(
      const kube::Client& client) {
    transformers::day2::kafkarest::Collaborators collab;
    collab.Discovery = [&client] {
      return std::make_unique<transformers::discovery::serviceDiscoveryConfig>(
          client, client, log::Logger(), nullptr, nullptr);
    };
    collab.Readers.Authentication = [](const transformers::secrets::Resource&) {
      return std::make_unique<fixture::TypeOnlyAuthentication>();
    };
    return collab;
  }
  const kube::Client& client_;
  fixture::Events events;

 public:
  kube::testing::HookedWriter hooked;
  kafka_rest::testing::FakeKafkaRest rest;
  KafkaTopicReconciler reconciler;
};

// A user edits a topic's settings again while the reconcile of the first
// edit runs, after its read and before its writes (the hook: just before its
// status write). The reconcile ends with the user's second edit stored, not its
// own older copy of the spec, and the next reconcile applies that edit.
TEST_F(Reconcilers, AnEditDuringATopicReconcileIsKeptAndApplied) {
  auto client = kube::testing::ControlPlaneClient();
  if (!client) return;
  v1beta1::RegisterKinds(kube::KindRegistry::Default());
  const std::string ns = kube::testing::CreateTestNamespace(*client, "day2-edit");
  ASSERT_FALSE(ns.empty());
  const auto gvr = k8s::ResourceOf<v1beta1::KafkaTopic>().GVR();
  TopicOnServer on(*client);
  ASSERT_NO_FATAL_FAILURE(on.Create(ns));
  auto reconcile = [&] {
    Outcome o = on.reconciler.Reconcile({}, ns, "t");
    EXPECT_FALSE(o.err) << o.err.Text();
  };
  reconcile();
  ASSERT_EQ(on.rest.Topic("t").configs.at("retention.ms"), "1000");
  on.rest.Take();

  auto edit = [&](const char* value, bool force) {
    json::Value patch = {{"spec", {{"configs", {{"retention.ms", value}}}}}};
    if (force) patch["metadata"]["annotations"][ann::ForceReconcileAnnotation] = "true";
    auto r = client->Patch(gvr, ns, "t", kube::PatchType::Merge, json::Marshal(patch));
    ASSERT_TRUE(r) << r.error().Text();
  };
  edit("2000", true);
  bool edited = false;
  on.hooked.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r,
                        std::string_view, std::string_view) {
    if (edited || verb != "updatestatus" || r.resource != gvr.resource) return;
    edited = true;
    edit("3000", false);
  });
  reconcile();
  on.hooked.SetHook(nullptr);
  ASSERT_TRUE(edited) << "the reconcile wrote no status";
  auto stored = k8s::GetResource<v1beta1::KafkaTopic>(*client, ns, "t");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->spec.configs.at("retention.ms"), "3000")
      << "the reconcile put its older spec back";
  EXPECT_EQ(stored->metadata.annotations.at(ann::ForceReconcileAnnotation), "false");

  reconcile();
  EXPECT_EQ(on.rest.Topic("t").configs.at("retention.ms"), "3000") << "the edit was not applied";
}

// A user edits a new topic's settings after the first reconcile's read and
// before its finalizer's write (the hook): the write meets the conflict and
// is made over the edit, and the reconcile ends there, to read the topic
// again, with no REST call and no status from its older spec; the next
// reconcile creates the topic with the edit.
TEST_F(Reconcilers, AnEditBeforeATopicsFinalizerWriteIsReadAgainAndApplied) {
  auto client = kube::testing::ControlPlaneClient();
  if (!client) return;
  v1beta1::RegisterKinds(kube::KindRegistry::Default());
  const std::string ns = kube::testing::CreateTestNamespace(*client, "day2-final");
  ASSERT_FALSE(ns.empty());
  const auto gvr = k8s::ResourceOf<v1beta1::KafkaTopic>().GVR();
  TopicOnServer on(*client);
  ASSERT_NO_FATAL_FAILURE(on.Create(ns));
  bool edited = false;
  on.hooked.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r,
                        std::string_view, std::string_view) {
    if (edited || verb != "update" || r.resource != gvr.resource) return;
    edited = true;
    json::Value patch = {{"spec", {{"configs", {{"retention.ms", "2000"}}}}}};
    auto p = client->Patch(gvr, ns, "t", kube::PatchType::Merge, json::Marshal(patch));
    ASSERT_TRUE(p) << p.error().Text();
  });
  Outcome o = on.reconciler.Reconcile({}, ns, "t");
  on.hooked.SetHook(nullptr);
  ASSERT_TRUE(edited) << "the reconcile wrote no finalizer";
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, controller_pkg::ResultReadAgain);
  EXPECT_EQ(on.rest.Take(), std::vector<std::string>{});
  auto stored = k8s::GetResource<v1beta1::KafkaTopic>(*client, ns, "t");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->metadata.finalizers.size(), 1u);
  EXPECT_EQ(stored->spec.configs.at("retention.ms"), "2000")
      << "the finalizer's write put the older spec back";
  EXPECT_TRUE(stored->status == v1beta1::KafkaTopicStatus{})
      << "a status was written from the older spec";

  o = on.reconciler.Reconcile({}, ns, "t");
  EXPECT_FALSE(o.err) << o.err.Text();
  ASSERT_TRUE(on.rest.HasTopic("t"));
  EXPECT_EQ(on.rest.Topic("t").configs.at("retention.ms"), "2000") << "the edit was not applied";
}

}  // namespace
}  // namespace ostrel::controller::day2

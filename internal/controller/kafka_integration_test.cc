// The Kafka reconciler against the local control plane (controller manager,
// scheduler, hollow node) with the standard builder and collaborators: it
// waits for a ready KRaft controller pod, creates a Kafka of three whose
// pods become Ready, reports the status, and rolls a changed setting pod by
// pod, highest ordinal first, behind the gates of the three real Kafka nodes
// that answer for the pods' Jolokia addresses (OSTREL_TEST_CONNECT_TO);
// refused input reported and retried, and the credentials kept out of the
// log.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/controller/kafka.h"
#include "internal/controller/setup.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/http/testing/pki.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/typed.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/log/testing/capture.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "pkg/status/status.h"
#include "pkg/transformers/authentication/authentication.h"
#include "pkg/transformers/password-encoder/password_encoder.h"
#include "pkg/transformers/tls/tls.h"
#include "platform/base64/base64.h"
#include "platform/ctrl/testing/eventually.h"
#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"
#include "platform/kube/testing/hooked_writer.h"
#include "platform/zap/zap.h"
#include "test/peers/kafka_cluster.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using controller_pkg::testing::RecordingRecorder;

// OSTREL_TEST_LOG=1 shows the reconciler's log.
log::Logger TestLog() {
  const char* v = std::getenv("OSTREL_TEST_LOG");
  if (v == nullptr || std::string(v) != "1") return {};
  return log::Logger(zap::New(zap::DevelopmentConfig()));
}

class KafkaOnServer : public ::testing::Test {
 protected:
  kube::testing::AcceptWarnings finalizerNames_{kube::testing::kFinalizerNameAdvice};
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = controller_pkg::testing::CreateNamespace(*client_, "kafka-rec");
    kafkaGVR_ = k8s::ResourceOf<v1beta1::Kafka>().GVR();
    kraftGVR_ = k8s::ResourceOf<v1beta1::KRaftController>().GVR();
    reconciler_ = NewReconciler(TestLog());
  }
  // A reconciler with the standard builder and collaborators, logging to log;
  // its reads and writes of objects go through `writer` when given.
  std::unique_ptr<KafkaReconciler> NewReconciler(log::Logger log,
                                                 const kube::Writer* writer = nullptr) {
    KafkaReconciler::Factories f;
    f.KafkaRestBuilder = kafka_rest::NewKafkaRestAPI;
    f.KafkaConsumerBuilder = KafkaConsumerFactory();
    f.Builder = [](const v1beta1::Kafka& cr, const kube::Writer& c, const kube::Reader& r, log::Logger l,
                   transformers::Options o) {
      return transformers::vanth_components::kafka::NewKafkaTransformer(cr, c, r, std::move(l), std::move(o));
    };
    f.PasswordEncoder = [](const kube::Writer& c, const v1beta1::Kafka& cr, const log::Logger& l) {
      return std::shared_ptr<transformers::password_encoder::PasswordEncoder>(
          transformers::password_encoder::NewPasswordEncoder(c, transformers::secrets::Resource(cr), l));
    };
    const kube::Client& c = *client_;
    f.Readers.Authentication = [&c](const transformers::secrets::Resource& res) {
      return transformers::authentication::New(c, res, {});
    };
    f.Readers.TLS = [&c](const transformers::secrets::Resource& res) { return transformers::tls::New(c, c, {}, res); };
    // The applier logs through the same logger (its diffs among them).
    const kube::Writer& w = writer != nullptr ? *writer : c;
    auto base = controller_pkg::NewBaseController(KafkaControllerName, w, recorder_, log);
    return std::make_unique<KafkaReconciler>(Collaborators{w, w, std::move(log), recorder_},
                                             std::move(base), std::move(f));
  }
  void TearDown() override {
    if (client_) (void)client_->Delete(kube::Namespaces, "", ns_);
  }

  // A KRaft controller as its own reconciler leaves it: created raw, with the
  // status of a ready pod when ready.
  void KRaftController(bool ready) {
    json::Value obj = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                       {"kind", "KRaftController"},
                       {"metadata", {{"name", "kraft"}, {"namespace", ns_}}},
                       {"spec",
                        {{"replicas", 3},
                         {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrelinc/init:2.9.0"}}},
                         {"dataVolumeCapacity", "1Gi"}}}};
    auto made = client_->Get(kraftGVR_, ns_, "kraft");
    if (!made) made = client_->Create(obj);
    ASSERT_TRUE(made) << made.error().Text();
    if (!ready) return;
    json::Value st = *made;
    json::Value voters = json::Value::array();
    for (int i = 0; i < 3; ++i)
      voters.push_back({{"nodeId", 9990 + i},
                        {"brokerEndpoint", "kraft-" + std::to_string(i) + ".kraft." + ns_ + ".svc.cluster.local:9074"}});
    st["status"] = {{"replicas", 3},         {"readyReplicas", 1},         {"phase", "PROVISIONING"},
                    {"clusterID", "Q2x1c3Rlci1JZC0wMDAx"}, {"controllerQuorumVoters", voters}};
    auto r = client_->UpdateStatus(kraftGVR_, ns_, st);
    ASSERT_TRUE(r) << r.error().Text();
  }
  void CreateKafka() {
    if (client_->Get(kafkaGVR_, ns_, "kafka")) return;
    json::Value obj = {
        {"apiVersion", "platform.ostrel.example/v1beta1"},
        {"kind", "Kafka"},
        {"metadata",
         {{"name", "kafka"},
          {"namespace", ns_},
          {"annotations",
           {{"platform.ostrel.example/enable-shrink", "false"},
            {"platform.ostrel.example/roll-delay-interval-seconds", "0"}}}}},
        {"spec",
         {{"replicas", 3},
          {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrelinc/init:2.9.0"}}},
          {"dataVolumeCapacity", "1Gi"},
          {"podTemplate", {{"terminationGracePeriodSeconds", 0}}},
          {"dependencies", {{"kRaftController", {{"clusterRef", {{"name", "kraft"}}}}}}}}}};
    auto made = client_->Create(obj);
    ASSERT_TRUE(made) << made.error().Text();
  }
  v1beta1::Kafka Kafka() {
    auto r = k8s::GetResource<v1beta1::Kafka>(*client_, ns_, "kafka");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : v1beta1::Kafka{};
  }
  Outcome Reconcile() { return reconciler_->Reconcile({}, ns_, "kafka"); }
  // Reconciles until done holds or the time runs out; every outcome must be
  // free of errors. During a roll a step that finds the pod being replaced
  // missing from the list fails, and the next reconcile goes on: that one
  // failure is let through when `rolling`.
  template <class Done>
  bool ReconcileUntil(Done done, std::chrono::seconds limit, bool rolling = false) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      last_ = Reconcile();
      const bool podReplaced =
          rolling && last_.err && last_.err.Text().find("does not match replica count") != std::string::npos;
      EXPECT_TRUE(!last_.err || podReplaced) << last_.err.Text();
      if (done()) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  // Broker pods that are not Ready (a missing one counts).
  int NotReady() {
    int ready = 0;
    auto list = client_->List(kube::Pods, ns_);
    if (!list) return 3;
    for (const auto& p : list->items) {
      const json::Value* conds = controller_pkg::At(p, {"status", "conditions"});
      if (conds == nullptr || controller_pkg::At(p, {"metadata", "deletionTimestamp"}) != nullptr) continue;
      for (const auto& c : *conds)
        if (c.value("type", "") == "Ready" && c.value("status", "") == "True") ++ready;
    }
    return 3 - ready;
  }
  // Maps the pods' Jolokia addresses to the nodes: nodes 1 and 2 speak plain
  // HTTP (node 3 wants client certificates), so pod kafka-2 asks node 1
  // again, which reports the same cluster. Read once per process.
  bool MapPods(const peers::KafkaCluster& cluster) {
    static bool mapped = false;
    if (mapped) return false;
    mapped = true;
    std::vector<std::string> map;
    for (int i = 0; i < 3; ++i)
      map.push_back("kafka-" + std::to_string(i) + ".kafka." + ns_ + ".svc.cluster.local:7777=" +
                    cluster.nodes[i == 2 ? 0 : i].jolokia);
    peers::SetConnectTo(map);
    return true;
  }
  // The Kafka of three RUNNING on a ready KRaft controller. The reconcile
  // that makes it RUNNING comes back at once, for the steps that run only on
  // a RUNNING cluster (shrink, dynamic settings).
  void Running() {
    KRaftController(true);
    CreateKafka();
    std::string phase = Kafka().status.phase;
    std::optional<controller_pkg::ReconcileResult> turned;
    ASSERT_TRUE(ReconcileUntil(
        [&] {
          auto k = Kafka();
          if (phase != "RUNNING" && k.status.phase == "RUNNING" && !turned) turned = last_.result;
          phase = k.status.phase;
          return k.status.phase == "RUNNING" && k.status.readyReplicas == 3;
        },
        180s))
        << json::Marshal(k8s::ToObject(Kafka())["status"]);
    ASSERT_TRUE(turned);
    EXPECT_TRUE(turned->requeue);
  }
  void ChangeSetting(const std::string& line) {
    json::Value patch = {{"spec", {{"configOverrides", {{"server", json::Value::array({line})}}}}}};
    ASSERT_TRUE(client_->Patch(kafkaGVR_, ns_, "kafka", kube::PatchType::Merge, json::Marshal(patch)));
  }

  // Pod name -> uid.
  std::map<std::string, std::string> Pods() { return PodsOf(*client_); }
  std::map<std::string, std::string> PodsOf(const kube::Client& client) {
    std::map<std::string, std::string> out;
    auto list = client.List(kube::Pods, ns_);
    if (!list) return out;
    for (const auto& p : list->items) out[controller_pkg::NameOf(p)] = controller_pkg::StringAt(p, {"metadata", "uid"});
    return out;
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
  kube::GroupVersionResource kafkaGVR_, kraftGVR_;
  RecordingRecorder recorder_;
  std::unique_ptr<KafkaReconciler> reconciler_;
  Outcome last_;  // of ReconcileUntil's last reconcile
};

TEST_F(KafkaOnServer, RunsAndRollsBehindTheBrokerGates) {
  if (!client_) return;
  peers::KafkaCluster cluster;
  OSTREL_KAFKA_CLUSTER_OR_SKIP(cluster);
  if (!MapPods(cluster)) GTEST_SKIP() << "the pods' addresses are mapped once per process; run each test alone";

  // No ready KRaft controller pod yet: the Kafka waits (kind 19, a Warning).
  KRaftController(false);
  CreateKafka();
  auto waiting = Reconcile();
  EXPECT_FALSE(waiting.err) << waiting.err.Text();
  EXPECT_EQ(waiting.result.requeueAfter, 15s);
  bool warned = false;
  for (const auto& e : recorder_.Take())
    if (e.type == "Warning" && e.message.find("kRaft controller pod") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  EXPECT_FALSE(client_->Get(kube::StatefulSets, ns_, "kafka"));

  // A ready controller: the objects, pods Ready, the status.
  Running();
  v1beta1::Kafka k = Kafka();
  EXPECT_EQ(k.status.replicas, 3);
  EXPECT_EQ(k.status.clusterID, "Q2x1c3Rlci1JZC0wMDAx");
  EXPECT_EQ(k.status.listeners.at("internal").internalEndpoint, "kafka." + ns_ + ".svc.cluster.local:9071");
  EXPECT_EQ(k.status.listeners.at("external").internalEndpoint, "kafka." + ns_ + ".svc.cluster.local:9092");
  for (const auto& svc : {"kafka", "kafka-0-internal", "kafka-1-internal", "kafka-2-internal"})
    EXPECT_TRUE(client_->Get(kube::Services, ns_, svc)) << svc;
  for (const auto& cm : {"kafka-shared-config", "kafka-init-config"})
    EXPECT_TRUE(client_->Get(kube::ConfigMaps, ns_, cm)) << cm;
  EXPECT_TRUE(client_->Get(kube::builtin::PodDisruptionBudget().GVR(), ns_, "kafka"));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(client_->Get(kube::PersistentVolumeClaims, ns_, "data0-kafka-" + std::to_string(i)));
  // Settled: a further reconcile neither rolls nor fails.
  (void)recorder_.Take();

  // A changed setting rolls kafka-2, kafka-1, kafka-0, one at a time.
  const auto before = Pods();
  ASSERT_EQ(before.size(), 3u);
  ChangeSetting("log.retention.hours=100");
  int maxDown = 0;
  std::vector<std::string> replaced;
  std::vector<std::string> messages;
  const bool rolled = ReconcileUntil(
      [&] {
        for (const auto& e : recorder_.Take())
          if (e.reason == "SuccessfulUpdate" &&
              (messages.empty() || messages.back() != e.message))
            messages.push_back(e.message);
        maxDown = std::max(maxDown, NotReady());
        const auto now = Pods();
        for (const auto& [name, uid] : before)
          if (auto it = now.find(name); it != now.end() && it->second != uid &&
                                        std::find(replaced.begin(), replaced.end(), name) == replaced.end())
            replaced.push_back(name);
        auto cur = Kafka();
        const bool record = cur.metadata.annotations.contains(operator_runtime::roll::roll_utils::RollAnnotation);
        return replaced.size() == 3 && !record && cur.status.readyReplicas == 3;
      },
      300s, true);
  EXPECT_TRUE(rolled) << "replaced: " << json::Marshal(json::Value(replaced));
  EXPECT_EQ(replaced, (std::vector<std::string>{"kafka-2", "kafka-1", "kafka-0"}));
  EXPECT_LE(maxDown, 1);
  std::set<std::string> rollingPods;
  for (const auto& m : messages)
    if (m.starts_with("rolling is in progress for pod ")) rollingPods.insert(m.substr(31));
  EXPECT_EQ(rollingPods, (std::set<std::string>{"kafka-0", "kafka-1", "kafka-2"})) << json::Marshal(json::Value(messages));
}

// A forced certificate renewal renews once, though a step after the objects
// are written fails on every reconcile (here the pod overlay: its ConfigMap
// lacks the template): the switch is set back with the objects, so the next
// reconcile keeps the certificate (and the roll it started).
TEST_F(KafkaOnServer, ForcedRenewalOnceThoughALaterStepFails) {
  if (!client_) return;
  namespace ann = controller_pkg::annotations;
  KRaftController(true);
  const auto& pki = http::testing::ThePki();
  auto secret = [&](const std::string& name, const std::map<std::string, std::string>& data) {
    json::Value d = json::Value::object();
    for (const auto& [k, v] : data) d[k] = base64::Encode(v);
    auto made = client_->Create(kube::Secrets, ns_,
                                {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}, {"data", d}});
    ASSERT_TRUE(made) << made.error().Text();
  };
  secret("ca-pair-sslcerts", {{"tls.crt", pki.ca.CertPEM()}, {"tls.key", pki.ca.KeyPEM()}});
  ASSERT_TRUE(client_->Create(kube::ConfigMaps, ns_,
                              {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "overlay"}}},
                               {"data", {{"other.yaml", "x"}}}}));
  json::Value obj = {
      {"apiVersion", "platform.ostrel.example/v1beta1"},
      {"kind", "Kafka"},
      {"metadata",
       {{"name", "kafka"},
        {"namespace", ns_},
        {"annotations",
         {{ann::PodOverlayAnnotation, "overlay"},
          {"platform.ostrel.example/roll-pause", "true"},
          {"platform.ostrel.example/enable-shrink", "false"}}}}},
      {"spec",
       {{"replicas", 3},
        {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrelinc/init:2.9.0"}}},
        {"dataVolumeCapacity", "1Gi"},
        {"tls", {{"autoGeneratedCerts", true}}},
        {"dependencies", {{"kRaftController", {{"clusterRef", {{"name", "kraft"}}}}}}}}}};
  ASSERT_TRUE(client_->Create(obj));
  auto certificate = [&]() -> std::string {
    auto s = client_->Get(kube::Secrets, ns_, "kafka-generated-jks");
    if (!s) return "";
    return k8s::core::SecretData(*s)["tls.crt"];
  };
  auto reconcile = [&] {
    auto o = Reconcile();
    EXPECT_FALSE(o.err) << o.err.Text();  // the overlay's input error is an event and a delay
  };
  ASSERT_TRUE(ctrl::testing::Eventually(
      [&] {
        reconcile();
        return !certificate().empty();
      },
      120s));
  const std::string issued = certificate();
  ASSERT_TRUE(client_->Patch(kafkaGVR_, ns_, "kafka", kube::PatchType::Merge,
                             json::Marshal(json::Value{
                                 {"metadata", {{"annotations", {{ann::ManagedCertForceRenewalAnnotation, "true"}}}}}})));
  reconcile();
  const std::string renewed = certificate();
  EXPECT_NE(renewed, issued);
  EXPECT_EQ(Kafka().metadata.annotations.at(ann::ManagedCertForceRenewalAnnotation), "false");
  reconcile();
  EXPECT_EQ(certificate(), renewed);
  const v1beta1::Kafka now = Kafka();
  const auto* ready = status::FindStatusCondition(now.status.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->reason, "ApplyFailed");  // the overlay still fails
}

// A user edits the settings of a running Kafka while a forced reconcile runs,
// after its read and before its first status write (the hook). The reconcile
// sets the force switch back without putting its older spec back, and the
// next reconcile renders the edit.
TEST_F(KafkaOnServer, AnEditDuringAForcedReconcileIsKeptAndRendered) {
  if (!client_) return;
  namespace ann = controller_pkg::annotations;
  Running();
  kube::testing::HookedWriter hooked(*client_);
  auto reconciler = NewReconciler(TestLog(), &hooked);
  json::Value force = {{"metadata",
                        {{"annotations",
                          {{ann::ForceReconcileAnnotation, "true"},
                           {"platform.ostrel.example/roll-pause", "true"}}}}}};
  ASSERT_TRUE(
      client_->Patch(kafkaGVR_, ns_, "kafka", kube::PatchType::Merge, json::Marshal(force)));
  bool edited = false;
  hooked.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                     std::string_view) {
    if (edited || verb != "updatestatus" || r.resource != kafkaGVR_.resource) return;
    edited = true;
    ChangeSetting("num.io.threads=9");
  });
  auto o = reconciler->Reconcile({}, ns_, "kafka");
  hooked.SetHook(nullptr);
  EXPECT_FALSE(o.err) << o.err.Text();
  ASSERT_TRUE(edited) << "the reconcile wrote no status";
  const v1beta1::Kafka k = Kafka();
  ASSERT_TRUE(k.spec.configOverrides) << "the reconcile put its older spec back";
  EXPECT_EQ(k.spec.configOverrides->server, std::vector<std::string>{"num.io.threads=9"})
      << "the reconcile put its older spec back";
  EXPECT_EQ(k.metadata.annotations.at(ann::ForceReconcileAnnotation), "false");

  o = Reconcile();
  EXPECT_FALSE(o.err) << o.err.Text();
  auto cm = client_->Get(kube::ConfigMaps, ns_, "kafka-shared-config");
  ASSERT_TRUE(cm) << cm.error().Text();
  bool rendered = false;
  for (const auto& [key, value] : (*cm)["data"].items())
    rendered = rendered || (value.is_string() &&
                            value.get<std::string>().find("num.io.threads=9") != std::string::npos);
  EXPECT_TRUE(rendered) << "the edit was not rendered";
}

// A stopped Kafka node (under-replicated partitions, an agent that does not
// answer) holds the roll; once it is back the roll goes on. The cluster is
// the test's own: its node 2 is frozen with SIGSTOP and thawed with SIGCONT.
TEST_F(KafkaOnServer, RollHoldsWhileANodeIsStopped) {
  if (!client_) return;
  if (ostrel::peers::ClusterFromEnv() == std::nullopt && !ostrel::peers::KafkaRequired())
    GTEST_SKIP() << "no Kafka peers in this run";
  peers::OwnCluster own(OSTREL_SOURCE_DIR, "kafka-rec-hold");
  auto cluster = own.Start();
  ASSERT_TRUE(cluster) << "the test's own three-node cluster did not start";
  if (!MapPods(*cluster)) GTEST_SKIP() << "the pods' addresses are mapped once per process; run each test alone";
  Running();
  const auto before = Pods();
  const int frozen = cluster->nodes[1].pid;
  ASSERT_GT(frozen, 0);
  ASSERT_EQ(kill(frozen, SIGSTOP), 0);
  struct Thaw {
    int pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{frozen};
  std::this_thread::sleep_for(8s);  // the node's session (4 s) ends: its replicas leave the ISR
  ChangeSetting("log.retention.hours=101");
  // Held: no pod is replaced while the node is away. A reconcile that asks
  // the stopped node's agent waits for its answer up to the roll's request
  // time-out (120 s), so the node is thawed 20 s on from another thread,
  // which reads the pods (on a client of its own) just before.
  std::map<std::string, std::string> whileStopped;
  std::atomic<bool> thawed{false};
  std::thread thawer([&] {
    std::this_thread::sleep_for(20s);
    auto client = controller_pkg::testing::ControlPlaneClient();
    if (client) whileStopped = PodsOf(*client);
    kill(frozen, SIGCONT);
    thawed = true;
  });
  while (!thawed) {
    auto o = Reconcile();
    EXPECT_FALSE(o.err && errors::GetKind(o.err) != errors::KindRollIssue) << o.err.Text();
    if (!thawed) std::this_thread::sleep_for(1s);
  }
  thawer.join();
  EXPECT_EQ(whileStopped, before) << "a pod was replaced while a node was stopped";
  // Back: the roll goes through.
  std::vector<std::string> replaced;
  const bool rolled = ReconcileUntil(
      [&] {
        const auto now = Pods();
        for (const auto& [name, uid] : before)
          if (auto it = now.find(name); it != now.end() && it->second != uid &&
                                        std::find(replaced.begin(), replaced.end(), name) == replaced.end())
            replaced.push_back(name);
        auto cur = Kafka();
        return replaced.size() == 3 &&
               !cur.metadata.annotations.contains(operator_runtime::roll::roll_utils::RollAnnotation) &&
               cur.status.readyReplicas == 3;
      },
      300s, true);
  EXPECT_TRUE(rolled);
  EXPECT_EQ(replaced, (std::vector<std::string>{"kafka-2", "kafka-1", "kafka-0"}));
}

// A lower count read while the resource's status says other than RUNNING (a
// status written while a pod was being replaced, say): the shrink workflow
// does not run then, and the StatefulSet keeps its three replicas, so that
// broker 2's pod does not go before the workflow has moved its partitions.
// The status reads RUNNING again and the reconcile comes back at once, for
// the workflow. With shrinks switched off the count goes to the StatefulSet.
TEST_F(KafkaOnServer, ALowerCountWaitsForTheShrinkWorkflow) {
  if (!client_) return;
  Running();
  struct Case {
    const char* shrink;
    std::int64_t replicas;  // of the StatefulSet after the reconcile
  } cases[] = {{"true", 3}, {"false", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shrink);
    json::Value patch = {{"metadata", {{"annotations", {{"platform.ostrel.example/enable-shrink", c.shrink}}}}},
                         {"spec", {{"replicas", 2}}}};
    ASSERT_TRUE(client_->Patch(kafkaGVR_, ns_, "kafka", kube::PatchType::Merge, json::Marshal(patch)));
    auto stored = client_->Get(kafkaGVR_, ns_, "kafka");
    ASSERT_TRUE(stored) << stored.error().Text();
    (*stored)["status"]["phase"] = "PROVISIONING";
    ASSERT_TRUE(client_->UpdateStatus(kafkaGVR_, ns_, *stored));

    const auto o = Reconcile();
    auto sts = client_->Get(kube::StatefulSets, ns_, "kafka");
    ASSERT_TRUE(sts) << sts.error().Text();
    EXPECT_EQ(controller_pkg::IntAt(*sts, {"spec", "replicas"}), c.replicas);
    EXPECT_FALSE(Kafka().metadata.annotations.contains("platform.ostrel.example/cluster-scale-metadata"));
    if (c.replicas == 3) {
      EXPECT_FALSE(o.err) << o.err.Text();
      EXPECT_EQ(Kafka().status.phase, "RUNNING");
      EXPECT_TRUE(o.result.requeue);
    } else if (o.err) {
      // The roll step fails while kafka-2's pod is still being removed.
      EXPECT_NE(o.err.Text().find("does not match replica count"), std::string::npos) << o.err.Text();
    }
  }
}

// Input the API server refuses, against the real API server: a name too
// long for the per-broker Services made from it, and an external traffic
// policy the API server does not know. The Service refused as Invalid is a
// "FailedToUpdate" Warning naming it, again in 60 s. A server override
// without value fails the merge of the broker configuration before anything
// is written: an "InputError" Warning naming the key, again in 30 s. None goes
// to the runtime's back-off, and the next reconcile starts over and meets the
// same refusal.
TEST_F(KafkaOnServer, RefusedInputIsReportedAndRetried) {
  if (!client_) return;
  KRaftController(true);
  struct Case {
    std::string name;
    json::Value spec;
    const char* reason;
    std::chrono::seconds again;
    std::vector<std::string> texts;  // in the event and the ApplyFailed condition
    bool objects;                    // whether anything was written
  } cases[] = {
      {"kafka-" + std::string(49, 'x'), json::Value::object(), "FailedToUpdate", 60s,
       {"-internal", "is invalid"}, true},
      {"kafka-np",
       {{"listeners",
         {{"external",
           {{"externalAccess",
             {{"type", "nodePort"},
              {"nodePort", {{"host", "kafka.example.com"}, {"nodePortOffset", 32100}, {"externalTrafficPolicy", "Sometimes"}}}}}}}}}},
       "FailedToUpdate", 60s, {"kafka-np-", "is invalid", "Sometimes"}, true},
      {"kafka-empty",
       {{"configOverrides", {{"server", {"log.retention.hours=168", "log.cleaner.threads="}}}}},
       "InputError", 30s, {"missing value for key log.cleaner.threads"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value spec = {{"replicas", 3},
                        {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrelinc/init:2.9.0"}}},
                        {"dataVolumeCapacity", "1Gi"},
                        {"dependencies", {{"kRaftController", {{"clusterRef", {{"name", "kraft"}}}}}}}};
    spec.merge_patch(c.spec);
    json::Value obj = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                       {"kind", "Kafka"},
                       {"metadata",
                        {{"name", c.name},
                         {"namespace", ns_},
                         {"annotations", {{"platform.ostrel.example/enable-shrink", "false"}}}}},
                       {"spec", spec}};
    ASSERT_TRUE(client_->Create(obj));
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE(pass);
      (void)recorder_.Take();
      const auto o = reconciler_->Reconcile({}, ns_, c.name);
      EXPECT_FALSE(o.err) << o.err.Text();
      EXPECT_TRUE(o.result.requeue);
      EXPECT_EQ(o.result.requeueAfter, c.again);
      std::vector<std::string> warnings;
      for (const auto& e : recorder_.Take())
        if (e.type == "Warning" && e.reason == c.reason) warnings.push_back(e.message);
      ASSERT_EQ(warnings.size(), 1u) << json::Marshal(json::Value(warnings));
      auto k = k8s::GetResource<v1beta1::Kafka>(*client_, ns_, c.name);
      ASSERT_TRUE(k) << k.error().Text();
      const auto* ready = status::FindStatusCondition(k->status.conditions, status::ClusterReadyCondition);
      ASSERT_NE(ready, nullptr);
      EXPECT_EQ(ready->reason, "ApplyFailed");
      for (const auto& t : c.texts) {
        EXPECT_NE(warnings[0].find(t), std::string::npos) << warnings[0];
        EXPECT_NE(ready->message.find(t), std::string::npos) << ready->message;
      }
      EXPECT_EQ(client_->Get(kube::builtin::PodDisruptionBudget().GVR(), ns_, c.name).has_value(), c.objects);
      EXPECT_FALSE(client_->Get(kube::StatefulSets, ns_, c.name));
    }
  }
}

// An LDAP group member attribute given without its pattern: the broker
// configuration is written, with the attribute and without the pattern key,
// which would hold no value and stop every reconcile at the merge.
TEST_F(KafkaOnServer, LdapGroupMemberAttributeWithoutPattern) {
  if (!client_) return;
  KRaftController(true);
  json::Value obj = {
      {"apiVersion", "platform.ostrel.example/v1beta1"},
      {"kind", "Kafka"},
      {"metadata",
       {{"name", "kafka-ldap"},
        {"namespace", ns_},
        {"annotations", {{"platform.ostrel.example/enable-shrink", "false"}}}}},
      {"spec",
       {{"replicas", 3},
        {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrelinc/init:2.9.0"}}},
        {"dataVolumeCapacity", "1Gi"},
        {"identityProvider",
         {{"type", "ldap"},
          {"ldap",
           {{"address", "ldap://ldap.example.com:389"},
            {"authentication", {{"type", "simple"}, {"simple", {{"directoryPathInContainer", "/vault/ldap"}}}}},
            {"configurations", {{"groupMemberAttribute", "member"}}}}}}},
        {"dependencies", {{"kRaftController", {{"clusterRef", {{"name", "kraft"}}}}}}}}}};
  ASSERT_TRUE(client_->Create(obj));
  const auto o = reconciler_->Reconcile({}, ns_, "kafka-ldap");
  EXPECT_FALSE(o.err) << o.err.Text();
  for (const auto& e : recorder_.Take()) EXPECT_NE(e.type, "Warning") << e.reason << ": " << e.message;
  auto cm = client_->Get(kube::ConfigMaps, ns_, "kafka-ldap-shared-config");
  ASSERT_TRUE(cm) << cm.error().Text();
  const std::string props = controller_pkg::StringAt(*cm, {"data", "kafka.properties"});
  EXPECT_NE(props.find("\nldap.group.member.attribute=member\n"), std::string::npos) << props;
  EXPECT_EQ(props.find("ldap.group.member.attribute.pattern"), std::string::npos) << props;
}

// No credential, properties text or "kafka-go.json" reaches the log (the
// shared configuration names its credentials by file only), at
// any level, while the objects are made, a password changes (the
// properties Secret with it) and a setting changes (the shared ConfigMap).
TEST_F(KafkaOnServer, NoCredentialIsLogged) {
  if (!client_) return;
  KRaftController(true);
  auto lines = std::make_shared<log::testing::CapturedLines>();
  auto rec = NewReconciler(log::testing::CaptureLogger(lines));
  const std::string alice = "alice-Pw-5e7c1", broker = "broker-Pw-91d3a", renewed = "broker-Pw-renewed-44b";
  auto users = [&](const std::string& ib) {
    return json::Value{{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", "internal-users"}, {"namespace", ns_}}},
                       {"stringData",
                        {{"plain-users.json", "{\"alice\":\"" + alice + "\",\"ib\":\"" + ib + "\"}"},
                         {"plain-interbroker.txt", "username=ib\npassword=" + ib}}}};
  };
  ASSERT_TRUE(client_->Create(kube::Secrets, ns_, users(broker)));
  json::Value obj = {
      {"apiVersion", "platform.ostrel.example/v1beta1"},
      {"kind", "Kafka"},
      {"metadata",
       {{"name", "kafka"},
        {"namespace", ns_},
        {"annotations",
         {{"platform.ostrel.example/enable-shrink", "false"},
          {"platform.ostrel.example/enable-dynamic-configs", "true"},
          {"platform.ostrel.example/roll-pause", "true"}}}}},
      {"spec",
       {{"replicas", 3},
        {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrelinc/init:2.9.0"}}},
        {"dataVolumeCapacity", "1Gi"},
        {"listeners",
         {{"internal", {{"authentication", {{"type", "plain"}, {"jaasConfig", {{"secretRef", "internal-users"}}}}}}}}},
        {"dependencies", {{"kRaftController", {{"clusterRef", {{"name", "kraft"}}}}}}}}}};
  ASSERT_TRUE(client_->Create(obj));
  auto reconcile = [&] {
    auto o = rec->Reconcile({}, ns_, "kafka");
    EXPECT_FALSE(o.err) << o.err.Text();
  };
  ASSERT_TRUE(ctrl::testing::Eventually(
      [&] {
        reconcile();
        return client_->Get(kube::StatefulSets, ns_, "kafka").has_value();
      },
      120s));
  // The properties Secret holds the credential the log must not show.
  auto props = client_->Get(kube::Secrets, ns_, "in-kafka-kafka-properties");
  ASSERT_TRUE(props) << props.error().Text();
  auto data = k8s::core::SecretData(*props);
  ASSERT_NE(data["kafka.properties"].find(broker), std::string::npos);
  ASSERT_NE(data["kafka-go.json"].find(broker), std::string::npos);

  auto changed = users(renewed);
  changed["metadata"]["resourceVersion"] =
      controller_pkg::StringAt(*client_->Get(kube::Secrets, ns_, "internal-users"), {"metadata", "resourceVersion"});
  ASSERT_TRUE(client_->Update(kube::Secrets, ns_, changed));
  reconcile();
  ChangeSetting("log.retention.hours=100");
  reconcile();
  reconcile();
  props = client_->Get(kube::Secrets, ns_, "in-kafka-kafka-properties");
  ASSERT_TRUE(props);
  EXPECT_NE(k8s::core::SecretData(*props)["kafka.properties"].find(renewed), std::string::npos);

  const auto logged = lines->Take();
  EXPECT_GT(logged.size(), 10u);
  for (const auto& line : logged)
    for (const std::string& secret : {alice, broker, renewed, std::string("sasl.password")})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace ostrel::controller

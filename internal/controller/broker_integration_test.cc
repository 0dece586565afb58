// The KRaft controller, ZooKeeper and migration job reconcilers against the
// local control plane with its controller manager, scheduler and hollow
// node: quorums and ensembles come up with Ready pods, the size rules, the
// hold-off, a renewed key store rolled pod by pod behind the partition and the
// controllers' log-end-offset check, a scale-down waiting for its pods, and
// the migration job's pass, deletion hold, version check on a real Apache
// Kafka 4.3.1 node and lock release.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "internal/controller/broker.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/http/testing/pki.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/typed.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "pkg/status/status.h"
#include "platform/base64/base64.h"
#include "platform/ctrl/testing/eventually.h"
#include "platform/kube/testing/controlplane.h"
#include "test/peers/kafka_cluster.h"

namespace ostrel::controller {
namespace {

namespace ann = controller_pkg::annotations;
namespace km = workflow::kraftmigration;
namespace vc = transformers::vanth_components;
using controller_pkg::testing::RecordingRecorder;

// The migration and KRaft roll namespaces are named before any request, so
// that the Jolokia addresses of their pods can be mapped to nodes of the
// shared cluster: the migration's Kafka to node 1, the controllers kraft-0,
// kraft-1 and kraft-2 to nodes 1, 2 and 1 (node 3 wants client certificates).
const std::string& MigrationNamespace() {
  static const std::string ns = "kmj-" + std::to_string(std::random_device()() % 100000000);
  return ns;
}
const std::string& KRaftRollNamespace() {
  static const std::string ns = "kraft-roll-" + std::to_string(std::random_device()() % 100000000);
  return ns;
}
const bool kConnectToSet = [] {
  if (auto c = peers::ClusterFromEnv()) {
    std::vector<std::string> map{"kafka." + MigrationNamespace() + ".svc.cluster.local:7777=" + c->nodes[0].jolokia};
    for (int i = 0; i < 3; ++i)
      map.push_back("kraft-" + std::to_string(i) + ".kraft." + KRaftRollNamespace() + ".svc.cluster.local:7777=" +
                    c->nodes[i == 1 ? 1 : 0].jolokia);
    peers::SetConnectTo(map);
  }
  return true;
}();

json::Value Resource(std::string_view kind, const std::string& ns, const std::string& name, json::Value spec,
                     json::Value annotations = json::Value::object()) {
  return {{"apiVersion", "platform.ostrel.example/v1beta1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", ns}, {"annotations", annotations}}},
          {"spec", spec}};
}

json::Value Image() { return {{"application", "ostrel/server:7.9.0"}, {"init", "ostrel/init:2.9.0"}}; }

class BrokerOnServer : public ::testing::Test {
 protected:
  kube::testing::AcceptWarnings finalizerNames_{kube::testing::kFinalizerNameAdvice};
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = controller_pkg::testing::CreateNamespace(*client_, "broker");
  }
  void TearDown() override {
    if (client_) (void)client_->Delete(kube::Namespaces, "", ns_);
  }
  Collaborators With(RecordingRecorder& r) { return Collaborators{*client_, *client_, {}, r}; }
  std::unique_ptr<KRaftControllerReconciler> KRaft() {
    return std::make_unique<KRaftControllerReconciler>(
        With(recorder_), controller_pkg::NewBaseController("kraft-controller", *client_, recorder_, {}),
        [](const v1beta1::KRaftController& cr, const kube::Writer& c, const kube::Reader& r, log::Logger l,
           transformers::Options o) {
          return vc::kraftcontroller::NewKRaftControllerTransformer(cr, c, r, std::move(l), std::move(o));
        });
  }
  std::unique_ptr<ZookeeperReconciler> Zk() {
    return std::make_unique<ZookeeperReconciler>(
        With(recorder_), controller_pkg::NewBaseController("vanth-zookeeper-controller", *client_, recorder_, {}),
        [](const v1beta1::Zookeeper& cr, const kube::Writer& c, const kube::Reader& r, log::Logger l,
           transformers::Options o) { return vc::zookeeper::NewZkTransformer(cr, c, r, std::move(l), std::move(o)); });
  }
  template <class T>
  void Create(const json::Value& doc) {
    auto typed = k8s::FromObject<T>(doc);
    ASSERT_TRUE(typed) << typed.error().Text();
    auto made = k8s::CreateResource(*client_, *typed);
    ASSERT_TRUE(made) << made.error().Text();
  }
  template <class T>
  T Get(const std::string& name) {
    auto r = k8s::GetResource<T>(*client_, ns_, name);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : T{};
  }
  // Reconciles until the resource reports RUNNING with all pods ready.
  template <class T, class R>
  T UntilRunning(R& rec, const std::string& name) {
    T cr;
    const bool up = ctrl::testing::Eventually(
        [&] {
          (void)rec.Reconcile({}, ns_, name);
          cr = Get<T>(name);
          return cr.status.phase == "RUNNING" && cr.status.readyReplicas == cr.spec.replicas;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(up) << name << " phase " << cr.status.phase << " ready " << cr.status.readyReplicas;
    return cr;
  }
  bool HasEvent(const std::vector<controller_pkg::testing::RecordedEvent>& events, std::string_view reason,
                std::string_view text) {
    for (const auto& e : events)
      if (e.reason == reason && e.message.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
  RecordingRecorder recorder_;
};

TEST_F(BrokerOnServer, KRaftControllerQuorumComesUp) {
  if (!client_) return;
  Create<v1beta1::KRaftController>(
      Resource("KRaftController", ns_, "kraft", {{"replicas", 3}, {"image", Image()}, {"dataVolumeCapacity", "1Gi"}}));
  auto rec = KRaft();
  auto cr = UntilRunning<v1beta1::KRaftController>(*rec, "kraft");
  EXPECT_EQ(cr.status.replicas, 3);
  EXPECT_EQ(cr.status.clusterID.size(), 22u);
  EXPECT_EQ(cr.status.brokerIdOffset, 9990);
  ASSERT_EQ(cr.status.controllerQuorumVoters.size(), 3u);
  EXPECT_EQ(cr.status.controllerQuorumVoters[2].nodeId, 9992);
  EXPECT_EQ(cr.status.listeners.at("controller").internalEndpoint,
            "kraft." + ns_ + ".svc.cluster.local:9074");
  EXPECT_NE(std::find(cr.metadata.finalizers.begin(), cr.metadata.finalizers.end(),
                      std::string(controller_pkg::KRaftControllerFinalizer)),
            cr.metadata.finalizers.end());
  for (const char* claim : {"data0-kraft-0", "data0-kraft-1", "data0-kraft-2"})
    EXPECT_TRUE(client_->Get(kube::PersistentVolumeClaims, ns_, claim)) << claim;
  EXPECT_TRUE(client_->Get(kube::builtin::PodDisruptionBudget().GVR(), ns_, "kraft"));

  // A settled quorum: the next reconcile keeps the status.
  const auto again = rec->Reconcile({}, ns_, "kraft");
  EXPECT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(Get<v1beta1::KRaftController>("kraft").status.clusterID, cr.status.clusterID);

  // Its size is fixed once it runs.
  cr.spec.replicas = 5;
  ASSERT_TRUE(k8s::UpdateResource(*client_, cr));
  (void)recorder_.Take();
  const auto grown = rec->Reconcile({}, ns_, "kraft");
  // An input error: a Warning event and a retry after 30 s, no back-off.
  EXPECT_FALSE(grown.err) << grown.err.Text();
  EXPECT_EQ(grown.result.requeueAfter, std::chrono::seconds(30));
  EXPECT_TRUE(HasEvent(recorder_.Take(), "InputError", KRaftReplicasFixedMessage));
}

TEST_F(BrokerOnServer, KRaftControllerSizeRuleAndHold) {
  if (!client_) return;
  Create<v1beta1::KRaftController>(
      Resource("KRaftController", ns_, "even", {{"replicas", 4}, {"image", Image()}, {"dataVolumeCapacity", "1Gi"}}));
  Create<v1beta1::KRaftController>(Resource("KRaftController", ns_, "held",
                                            {{"replicas", 3}, {"image", Image()}, {"dataVolumeCapacity", "1Gi"}},
                                            {{ann::KRaftMigrationHoldOffAnnotation, "true"}}));
  auto rec = KRaft();
  const auto even = rec->Reconcile({}, ns_, "even");
  EXPECT_FALSE(even.err) << even.err.Text();
  EXPECT_EQ(even.result.requeueAfter, std::chrono::seconds(30));
  EXPECT_TRUE(HasEvent(recorder_.Take(), "InputError", KRaftReplicasOddMessage));
  const auto evenCR = Get<v1beta1::KRaftController>("even");
  const auto* ready = status::FindStatusCondition(evenCR.status.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->reason, "ApplyFailed");
  EXPECT_FALSE(client_->Get(kube::builtin::StatefulSet().GVR(), ns_, "even"));

  const auto held = rec->Reconcile({}, ns_, "held");
  EXPECT_FALSE(held.err) << held.err.Text();
  const auto h = Get<v1beta1::KRaftController>("held");
  EXPECT_EQ(h.status.phase, "HOLD");
  EXPECT_TRUE(h.metadata.finalizers.empty());
  EXPECT_FALSE(client_->Get(kube::builtin::StatefulSet().GVR(), ns_, "held"));
}

// A forced certificate renewal renews once, though the pod overlay (a
// ConfigMap without the template) fails every reconcile after the objects
// are written: the switch is set back with the objects.
TEST_F(BrokerOnServer, KRaftControllerForcedRenewalOnceThoughALaterStepFails) {
  if (!client_) return;
  const auto& pki = http::testing::ThePki();
  ASSERT_TRUE(client_->Create(kube::Secrets, ns_,
                              {{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", "ca-pair-sslcerts"}}},
                               {"data",
                                {{"tls.crt", base64::Encode(pki.ca.CertPEM())},
                                 {"tls.key", base64::Encode(pki.ca.KeyPEM())}}}}));
  ASSERT_TRUE(client_->Create(kube::ConfigMaps, ns_,
                              {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "overlay"}}},
                               {"data", {{"other.yaml", "x"}}}}));
  Create<v1beta1::KRaftController>(
      Resource("KRaftController", ns_, "kraft",
               {{"replicas", 3}, {"image", Image()}, {"dataVolumeCapacity", "1Gi"}, {"tls", {{"autoGeneratedCerts", true}}}},
               {{ann::PodOverlayAnnotation, "overlay"}, {"platform.ostrel.example/roll-pause", "true"}}));
  auto rec = KRaft();
  auto certificate = [&]() -> std::string {
    auto s = client_->Get(kube::Secrets, ns_, "kraft-generated-jks");
    return s ? k8s::core::SecretData(*s)["tls.crt"] : std::string();
  };
  auto reconcile = [&] {
    auto o = rec->Reconcile({}, ns_, "kraft");
    EXPECT_FALSE(o.err) << o.err.Text();  // the overlay's input error is an event and a delay
  };
  ASSERT_TRUE(ctrl::testing::Eventually(
      [&] {
        reconcile();
        return !certificate().empty();
      },
      std::chrono::seconds(120)));
  const std::string issued = certificate();
  auto cr = Get<v1beta1::KRaftController>("kraft");
  cr.metadata.annotations[ann::ManagedCertForceRenewalAnnotation] = "true";
  ASSERT_TRUE(k8s::UpdateResource(*client_, cr));
  reconcile();
  const std::string renewed = certificate();
  EXPECT_NE(renewed, issued);
  EXPECT_EQ(Get<v1beta1::KRaftController>("kraft").metadata.annotations.at(ann::ManagedCertForceRenewalAnnotation),
            "false");
  reconcile();
  EXPECT_EQ(certificate(), renewed);
  const auto now = Get<v1beta1::KRaftController>("kraft");
  const auto* ready = status::FindStatusCondition(now.status.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->reason, "ApplyFailed");  // the overlay still fails
}

// ---- the KRaft controller roll

class KRaftRollOnServer : public BrokerOnServer {
 protected:
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = KRaftRollNamespace();
    auto made = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    ASSERT_TRUE(made) << made.error().Text();
    kube::testing::DeleteNamespaceAtEnd(ns_);
  }
  // Pod name -> uid, of the pods not being deleted; `ready` counts the Ready
  // ones among them.
  std::map<std::string, std::string> Pods(int* ready = nullptr) {
    std::map<std::string, std::string> out;
    if (ready != nullptr) *ready = 0;
    if (auto list = client_->List(kube::Pods, ns_))
      for (const auto& p : list->items) {
        if (controller_pkg::At(p, {"metadata", "deletionTimestamp"}) != nullptr) continue;
        out[controller_pkg::NameOf(p)] = controller_pkg::StringAt(p, {"metadata", "uid"});
        if (const json::Value* conds = controller_pkg::At(p, {"status", "conditions"}); conds && ready)
          for (const auto& c : *conds)
            if (c.value("type", "") == "Ready" && c.value("status", "") == "True") ++*ready;
      }
    return out;
  }
  // The partition of the StatefulSet's rolling update (-1: the StatefulSet
  // cannot be read).
  std::int64_t Partition() {
    auto sts = client_->Get(kube::builtin::StatefulSet().GVR(), ns_, "kraft");
    if (!sts) return -1;
    return controller_pkg::IntAt(*sts, {"spec", "updateStrategy", "rollingUpdate", "partition"});
  }
  bool Rolling() {
    return Get<v1beta1::KRaftController>("kraft").metadata.annotations.contains(
        operator_runtime::roll::roll_utils::RollAnnotation);
  }
};

// A renewed key store of a quorum of three is a roll of the operator's, not
// of the StatefulSet's own update: the reconcile that renews it raises the
// partition over every pod and records the roll, and the controllers are then
// replaced one at a time, highest ordinal first, each after the log-end-offset
// check of the three (their Jolokia addresses lead to the real Kafka nodes)
// and only once the partition has come down to it.
TEST_F(KRaftRollOnServer, RenewedKeyStoreRollsPodByPodBehindThePartition) {
  if (!client_) return;
  const auto& pki = http::testing::ThePki();
  ASSERT_TRUE(client_->Create(kube::Secrets, ns_,
                              {{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", "ca-pair-sslcerts"}}},
                               {"data",
                                {{"tls.crt", base64::Encode(pki.ca.CertPEM())},
                                 {"tls.key", base64::Encode(pki.ca.KeyPEM())}}}}));
  Create<v1beta1::KRaftController>(
      Resource("KRaftController", ns_, "kraft",
               {{"replicas", 3},
                {"image", Image()},
                {"dataVolumeCapacity", "1Gi"},
                {"tls", {{"autoGeneratedCerts", true}}},
                {"podTemplate", {{"terminationGracePeriodSeconds", 0}}}},
               {{"platform.ostrel.example/roll-delay-interval-seconds", "0"}}));
  auto rec = KRaft();
  ASSERT_TRUE(ctrl::testing::Eventually(
      [&] {
        (void)rec->Reconcile({}, ns_, "kraft");
        const auto cr = Get<v1beta1::KRaftController>("kraft");
        return cr.status.phase == "RUNNING" && cr.status.readyReplicas == 3 && !Rolling() && Pods().size() == 3;
      },
      std::chrono::seconds(180)));
  const auto before = Pods();

  // Replaced pods, in order, and those replaced below the partition; the
  // most controllers seen down at once.
  std::vector<std::string> replaced, early, rollingPods;
  int maxDown = 0;
  auto observe = [&] {
    for (const auto& e : recorder_.Take())
      if (e.reason == "SuccessfulUpdate" && e.message.starts_with("rolling is in progress for pod ") &&
          std::find(rollingPods.begin(), rollingPods.end(), e.message.substr(31)) == rollingPods.end())
        rollingPods.push_back(e.message.substr(31));
    const std::int64_t partition = Partition();
    int ready = 0;
    const auto pods = Pods(&ready);
    maxDown = std::max(maxDown, 3 - ready);
    for (const auto& [name, uid] : pods) {
      if (before.at(name) == uid || std::find(replaced.begin(), replaced.end(), name) != replaced.end()) continue;
      replaced.push_back(name);
      if (std::stoi(name.substr(6)) < partition) early.push_back(name);
    }
  };

  auto cr = Get<v1beta1::KRaftController>("kraft");
  cr.metadata.annotations[ann::ManagedCertForceRenewalAnnotation] = "true";
  ASSERT_TRUE(k8s::UpdateResource(*client_, cr));
  (void)recorder_.Take();
  (void)rec->Reconcile({}, ns_, "kraft");
  // The renewal's reconcile records the roll and raises the partition over
  // every pod; its roll step may already have lowered it to the first one.
  EXPECT_TRUE(Rolling());
  EXPECT_GE(Partition(), 2);
  observe();

  peers::KafkaCluster cluster;
  OSTREL_KAFKA_CLUSTER_OR_SKIP(cluster);
  const bool rolled = ctrl::testing::Eventually(
      [&] {
        const auto o = rec->Reconcile({}, ns_, "kraft");
        // A step that lists the pods while one is being replaced fails; the
        // next goes on.
        EXPECT_TRUE(!o.err || o.err.Text().find("does not match replica count") != std::string::npos) << o.err.Text();
        observe();
        return replaced.size() == 3 && !Rolling() && Get<v1beta1::KRaftController>("kraft").status.readyReplicas == 3;
      },
      std::chrono::seconds(300));
  EXPECT_TRUE(rolled) << "replaced: " << json::Marshal(json::Value(replaced));
  EXPECT_EQ(replaced, (std::vector<std::string>{"kraft-2", "kraft-1", "kraft-0"}));
  EXPECT_TRUE(early.empty()) << "replaced below the partition: " << json::Marshal(json::Value(early));
  EXPECT_LE(maxDown, 1);
  EXPECT_EQ(rollingPods, (std::vector<std::string>{"kraft-2", "kraft-1", "kraft-0"}));
  EXPECT_EQ(Partition(), 0);
}

TEST_F(BrokerOnServer, ZookeeperEnsemble) {
  if (!client_) return;
  const json::Value spec = {{"replicas", 3}, {"image", Image()}, {"dataVolumeCapacity", "1Gi"},
                            {"logVolumeCapacity", "1Gi"}};
  Create<v1beta1::Zookeeper>(Resource("Zookeeper", ns_, "zk", spec));
  json::Value two = spec;
  two["replicas"] = 2;
  Create<v1beta1::Zookeeper>(Resource("Zookeeper", ns_, "pair", two));
  auto rec = Zk();
  auto cr = UntilRunning<v1beta1::Zookeeper>(*rec, "zk");
  EXPECT_EQ(cr.status.restConfig.internalEndpoint, "zk." + ns_ + ".svc.cluster.local:2181");
  for (const char* claim : {"data-zk-0", "txnlog-zk-2"})
    EXPECT_TRUE(client_->Get(kube::PersistentVolumeClaims, ns_, claim)) << claim;

  (void)recorder_.Take();
  const auto pair = rec->Reconcile({}, ns_, "pair");
  EXPECT_FALSE(pair.err) << pair.err.Text();
  EXPECT_TRUE(HasEvent(recorder_.Take(), "FailedToCreate", ZookeeperReplicasOddMessage));
  EXPECT_FALSE(client_->Get(kube::builtin::StatefulSet().GVR(), ns_, "pair"));
}

// A scale-down waits for the pods to go: while the StatefulSet still
// reports the old ready count the collection says "CR is not ready for
// cleanup", a Normal event and again in 10 s, never a failure; once the
// pods are gone the claims of the removed members are collected.
TEST_F(BrokerOnServer, ZookeeperScaleDownWaitsForItsPods) {
  if (!client_) return;
  Create<v1beta1::Zookeeper>(Resource("Zookeeper", ns_, "zk",
                                      {{"replicas", 3}, {"image", Image()}, {"dataVolumeCapacity", "1Gi"},
                                       {"logVolumeCapacity", "1Gi"}, {"podTemplate", {{"terminationGracePeriodSeconds", 0}}}}));
  auto rec = Zk();
  auto cr = UntilRunning<v1beta1::Zookeeper>(*rec, "zk");
  ASSERT_EQ(cr.status.readyReplicas, 3);
  cr.spec.replicas = 1;
  ASSERT_TRUE(k8s::UpdateResource(*client_, cr));
  (void)recorder_.Take();
  const auto waiting = rec->Reconcile({}, ns_, "zk");
  EXPECT_FALSE(waiting.err) << waiting.err.Text();
  EXPECT_EQ(waiting.result.requeueAfter, BrokerSideRequeue);
  auto events = recorder_.Take();
  bool normal = false;
  for (const auto& e : events) {
    EXPECT_NE(e.type, "Warning") << e.reason << ": " << e.message;
    if (e.type == "Normal" && e.reason == "SuccessfulUpdate" && e.message == "CR is not ready for cleanup") normal = true;
  }
  EXPECT_TRUE(normal);
  const auto scaled = Get<v1beta1::Zookeeper>("zk");
  const auto* ready = status::FindStatusCondition(scaled.status.conditions, status::ClusterReadyCondition);
  EXPECT_TRUE(ready == nullptr || ready->reason != "ApplyFailed") << ready->message;
  // The pods go; the claims of members 1 and 2 follow, member 0 keeps its own.
  const bool collected = ctrl::testing::Eventually(
      [&] {
        const auto o = rec->Reconcile({}, ns_, "zk");
        EXPECT_FALSE(o.err) << o.err.Text();
        return !client_->Get(kube::PersistentVolumeClaims, ns_, "data-zk-1") &&
               !client_->Get(kube::PersistentVolumeClaims, ns_, "data-zk-2");
      },
      std::chrono::seconds(180));
  EXPECT_TRUE(collected);
  EXPECT_TRUE(client_->Get(kube::PersistentVolumeClaims, ns_, "data-zk-0"));
}

// ---- the migration job

class MigrationJobOnServer : public BrokerOnServer {
 protected:
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = MigrationNamespace();
    auto made = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    ASSERT_TRUE(made) << made.error().Text();
    kube::testing::DeleteNamespaceAtEnd(ns_);
  }
  std::unique_ptr<KRaftMigrationJobReconciler> Job() {
    return std::make_unique<KRaftMigrationJobReconciler>(
        With(recorder_), controller_pkg::NewBaseController("kraft-migration-job", *client_, recorder_, {}),
        std::shared_ptr<km::Manager>(km::NewManager(*client_, *client_, log::Logger())));
  }
  json::Value JobDoc(bool all) {
    json::Value deps = {{"kafka", {{"name", "kafka"}, {"namespace", ns_}}},
                        {"kRaftController", {{"name", "kraft"}, {"namespace", ns_}}}};
    if (all) deps["zookeeper"] = {{"name", "zk"}, {"namespace", ns_}};
    return Resource("KRaftMigrationJob", ns_, all ? "kmj" : "partial", {{"dependencies", deps}});
  }
};

TEST_F(MigrationJobOnServer, PassesDeletionHoldVersionCheckAndLockRelease) {
  if (!client_) return;
  peers::KafkaCluster cluster;
  OSTREL_KAFKA_CLUSTER_OR_SKIP(cluster);
  // The clusters the job names, as their reconcilers would report them; the
  // Kafka pods' Jolokia address leads to a real 4.3.1 node.
  Create<v1beta1::Zookeeper>(Resource("Zookeeper", ns_, "zk", {{"replicas", 3}, {"image", Image()},
                                                                {"dataVolumeCapacity", "1Gi"}, {"logVolumeCapacity", "1Gi"}}));
  Create<v1beta1::Kafka>(Resource("Kafka", ns_, "kafka",
                                  {{"replicas", 3},
                                   {"image", {{"application", "ostrelinc/vanth-server:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
                                   {"dataVolumeCapacity", "1Gi"}}));
  Create<v1beta1::KRaftController>(Resource("KRaftController", ns_, "kraft",
                                            {{"replicas", 3}, {"image", Image()}, {"dataVolumeCapacity", "1Gi"}},
                                            {{ann::KRaftMigrationHoldOffAnnotation, "true"}}));
  auto kafka = Get<v1beta1::Kafka>("kafka");
  kafka.status.zookeeperConnect = "zk." + ns_ + ".svc.cluster.local:2181/kafka-" + ns_;
  kafka.status.readyReplicas = 3;
  kafka.status.observedGeneration = kafka.metadata.generation;
  kafka.status.conditions = {status::NewCondition(status::ClusterReadyCondition, "True", "ready", "ClusterIsReady")};
  ASSERT_TRUE(k8s::UpdateResourceStatus(*client_, kafka));
  auto zk = Get<v1beta1::Zookeeper>("zk");
  zk.status.readyReplicas = 3;
  zk.status.observedGeneration = zk.metadata.generation;
  ASSERT_TRUE(k8s::UpdateResourceStatus(*client_, zk));
  json::Value sts = {{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"metadata", {{"name", "kafka"}, {"namespace", ns_}}}};
  json::Value container = {{"name", "kafka"}, {"image", "ostrel/server:7.9.0"}};
  sts["spec"] = {{"replicas", 0}, {"serviceName", "kafka"}, {"selector", {{"matchLabels", {{"app", "kafka"}}}}}};
  sts["spec"]["template"]["metadata"]["labels"]["app"] = "kafka";
  sts["spec"]["template"]["spec"]["containers"] = json::Value::array({container});
  ASSERT_TRUE(client_->Create(sts));

  // A job naming two clusters fails on its first pass.
  Create<v1beta1::KRaftMigrationJob>(JobDoc(false));
  auto rec = Job();
  const auto partial = rec->Reconcile({}, ns_, "partial");
  ASSERT_TRUE(partial.err);
  EXPECT_EQ(errors::GetKind(partial.err), errors::KindKRaftMigrationJobNonRecoverable);
  EXPECT_EQ(Get<v1beta1::KRaftMigrationJob>("partial").status.phase, "FAILURE");

  // One pass per reconcile: the first starts SETUP, the next moves its sub-phase.
  Create<v1beta1::KRaftMigrationJob>(JobDoc(true));
  auto first = rec->Reconcile({}, ns_, "kmj");
  EXPECT_FALSE(first.err) << first.err.Text();
  auto job = Get<v1beta1::KRaftMigrationJob>("kmj");
  EXPECT_EQ(job.status.phase, "SETUP");
  EXPECT_EQ(job.status.subPhase, "");
  auto second = rec->Reconcile({}, ns_, "kmj");
  EXPECT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.result.requeueAfter, MigrationRequeue);
  EXPECT_EQ(Get<v1beta1::KRaftMigrationJob>("kmj").status.subPhase, "SubPhaseSetupDeriveIBPVersion");

  // Deleting it before a final phase leaves it in place.
  ASSERT_TRUE(client_->Delete(k8s::ResourceOf<v1beta1::KRaftMigrationJob>().GVR(), ns_, "kmj"));
  const auto held = rec->Reconcile({}, ns_, "kmj");
  ASSERT_TRUE(held.err);
  EXPECT_EQ(errors::GetKind(held.err), errors::KindKRaftMigrationJob);
  job = Get<v1beta1::KRaftMigrationJob>("kmj");
  EXPECT_FALSE(job.metadata.finalizers.empty());

  // The held job still makes its passes, until the version check asks the
  // node: 4.3.1 is below the bridge release.
  bool failed = ctrl::testing::Eventually(
      [&] {
        (void)rec->Reconcile({}, ns_, "kmj");
        auto j = k8s::GetResource<v1beta1::KRaftMigrationJob>(*client_, ns_, "kmj");
        return !j || j->status.phase == "FAILURE";
      },
      std::chrono::seconds(60));
  {
    auto j = k8s::GetResource<v1beta1::KRaftMigrationJob>(*client_, ns_, "kmj");
    auto o = rec->Reconcile({}, ns_, "kmj");
    EXPECT_TRUE(failed) << (j ? json::Marshal(k8s::ToObject(*j)["status"]) : std::string("gone")) << " last: "
                        << o.err.Text();
  }
  // In FAILURE the held deletion completes.
  EXPECT_TRUE(ctrl::testing::Eventually([&] {
    (void)rec->Reconcile({}, ns_, "kmj");
    return !k8s::GetResource<v1beta1::KRaftMigrationJob>(*client_, ns_, "kmj");
  }));

  // The lock the setup put on the clusters is released on request.
  EXPECT_EQ(Get<v1beta1::Kafka>("kafka").metadata.annotations.count(km::CrLockAnnotation), 1u);
  json::Value release = JobDoc(true);
  release["metadata"]["name"] = "release";
  release["metadata"]["annotations"][ann::TriggerKRaftMigrationCrLockRemoval] = "TRUE";
  Create<v1beta1::KRaftMigrationJob>(release);
  const auto released = rec->Reconcile({}, ns_, "release");
  EXPECT_FALSE(released.err) << released.err.Text();
  EXPECT_EQ(Get<v1beta1::KRaftMigrationJob>("release").metadata.annotations.at(ann::TriggerKRaftMigrationCrLockRemoval),
            "false");
  EXPECT_EQ(Get<v1beta1::KRaftMigrationJob>("release").status.phase, "");
  for (const auto& a : {Get<v1beta1::Kafka>("kafka").metadata.annotations,
                        Get<v1beta1::Zookeeper>("zk").metadata.annotations,
                        Get<v1beta1::KRaftController>("kraft").metadata.annotations})
    EXPECT_EQ(a.count(km::CrLockAnnotation), 0u);
}

}  // namespace
}  // namespace ostrel::controller

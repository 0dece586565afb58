// The application reconcilers against the local API server, with the
// builders' stand-in collaborators: the objects as the server stores them, a
// second reconcile that writes nothing, the scale-down clean-up, the internal
// role bindings in and out of RBAC, Vigilo's one-pod rule and QuarnDB's
// merged listener key store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/controller/kinds.h"
#include "pkg/collection/collection.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/http/testing/pki.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "platform/base64/base64.h"
#include "platform/ctrl/testing/eventually.h"
#include "platform/kube/testing/controlplane.h"
#include "platform/kube/testing/hooked_writer.h"

namespace ostrel::controller {
namespace {

namespace fake = transformers::vanth_components::application::testing;
namespace vcomp = transformers::vanth_components;
using controller_pkg::testing::RecordingRecorder;

// Name and resource version of every object the workloads write.
std::map<std::string, std::string> Versions(const kube::Client& c, const std::string& ns) {
  std::map<std::string, std::string> out;
  for (const auto* gvr : {&kube::Services, &kube::ConfigMaps, &kube::Secrets, &kube::PersistentVolumeClaims}) {
    auto list = c.List(*gvr, ns);
    EXPECT_TRUE(list) << list.error().Text();
    if (!list) continue;
    for (const auto& o : list->items)
      out[gvr->resource + "/" + controller_pkg::NameOf(o)] = controller_pkg::StringAt(o, {"metadata", "resourceVersion"});
  }
  for (const auto& kind : {kube::builtin::StatefulSet(), kube::builtin::PodDisruptionBudget(),
                           k8s::ResourceOf<v1beta1::OstrelRolebinding>(), k8s::ResourceOf<v1beta1::Connect>(),
                           k8s::ResourceOf<v1beta1::QuarnDB>()}) {
    auto list = c.List(kind.GVR(), ns);
    EXPECT_TRUE(list) << list.error().Text();
    if (!list) continue;
    for (const auto& o : list->items)
      out[kind.resource + "/" + controller_pkg::NameOf(o)] = controller_pkg::StringAt(o, {"metadata", "resourceVersion"});
  }
  return out;
}

template <class K>
class OnServer {
 public:
  using CR = typename K::CR;
  using Builder = typename K::Builder;
  using New = errors::Result<std::unique_ptr<Builder>> (*)(const CR&, const kube::Writer&, const kube::Reader&,
                                                           log::Logger, transformers::Options,
                                                           const transformers::Collaborators&);
  // The reconciler's reads and writes go through `through` when given.
  OnServer(const kube::Client& c, std::string ns, New make, typename K::Extra extra = {},
           const kube::Writer* through = nullptr)
      : c_(c), ns_(std::move(ns)) {
    w.owner = "c1";
    w.kafka = {"kafka." + ns_ + ".svc.cluster.local:9071", std::nullopt, false};
    const kube::Writer& rw = through != nullptr ? *through : c_;
    auto base = controller_pkg::NewBaseController(K::ControllerName, rw, recorder, {});
    auto newBuilder = [this, make](const CR& cr, const kube::Writer& cl, const kube::Reader& r, log::Logger l,
                                   transformers::Options) {
      return make(cr, cl, r, std::move(l), fakes.Options(), fake::NoCollaborators());
    };
    reconciler = std::make_unique<ApplicationReconciler<K>>(
        Collaborators{rw, rw, {}, recorder}, std::move(base), newBuilder, std::move(extra));
  }
  Outcome Reconcile(const std::string& name = "c1") const { return reconciler->Reconcile({}, ns_, name); }
  CR Get(const std::string& name = "c1") const {
    auto r = k8s::GetResource<CR>(c_, ns_, name);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : CR{};
  }
  void Update(const CR& cr) const {
    auto r = k8s::UpdateResource(c_, cr);
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::optional<json::Value> Object(const kube::GroupVersionResource& gvr, const std::string& name) const {
    auto r = c_.Get(gvr, ns_, name);
    if (!r) return std::nullopt;
    return *r;
  }
  // Writes what the StatefulSet controller would report for ready pods.
  void ReadyPods(int n) const {
    auto sts = Object(kube::builtin::StatefulSet().GVR(), "c1");
    ASSERT_TRUE(sts);
    json::Value& st = (*sts)["status"];
    for (const char* k : {"replicas", "readyReplicas", "availableReplicas", "currentReplicas", "updatedReplicas"})
      st[k] = n;
    st["observedGeneration"] = (*sts)["metadata"]["generation"];
    auto r = c_.UpdateStatus(kube::builtin::StatefulSet().GVR(), ns_, *sts);
    ASSERT_TRUE(r) << r.error().Text();
  }

  fake::World w;
  fake::Fakes fakes{w};
  RecordingRecorder recorder;
  std::unique_ptr<ApplicationReconciler<K>> reconciler;

 private:
  const kube::Client& c_;
  std::string ns_;
};

class ApplicationOnServer : public ::testing::Test {
 protected:
  kube::testing::AcceptWarnings finalizerNames_{kube::testing::kFinalizerNameAdvice};
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = controller_pkg::testing::CreateNamespace(*client_, "apps");
  }
  // The namespace goes with its pods (where a controller manager runs).
  void TearDown() override {
    if (client_ && !ns_.empty()) (void)client_->Delete(kube::Namespaces, "", ns_);
  }
  template <class CR>
  void Create(std::string_view kind, const json::Value& spec, const std::string& name = "c1") {
    json::Value doc = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                       {"kind", kind},
                       {"metadata", {{"name", name}, {"namespace", ns_}}},
                       {"spec", spec}};
    auto r = client_->Create(doc);
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::unique_ptr<kube::Client> client_;
  std::string ns_;
};

// Pods that no node takes: they stay Pending and use no node's resources.
const json::Value kNoNode = {
    {"nodeAffinity",
     {{"requiredDuringSchedulingIgnoredDuringExecution",
       {{"nodeSelectorTerms",
         json::Value::array({{{"matchExpressions", json::Value::array({{{"key", "ostrel.example/no-such-node"},
                                                                          {"operator", "In"},
                                                                          {"values", json::Value::array({"x"})}}})}}})}}}}}};

json::Value ConnectSpec(const std::string& ns) {
  return {{"replicas", 3},
          {"podTemplate", {{"affinity", kNoNode}}},
          {"image", {{"application", "ostrel/connect:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
          {"authentication", {{"type", "basic"}, {"basic", {{"secretRef", "c1-users"}}}}},
          {"dependencies", {{"kafka", {{"bootstrapEndpoint", "kafka." + ns + ".svc.cluster.local:9071"}}}}}};
}

TEST_F(ApplicationOnServer, ConnectLifecycle) {
  if (!client_) return;
  std::vector<std::string> called;
  ConnectKind::Extra extra;
  extra.listPlugins = [&](std::stop_token, const ConnectRestApiInfo& info, const log::Logger&) {
    called.push_back(info.endpoint);
    return errors::Result<std::vector<v1beta1::ConnectorPluginStatus>>(std::vector<v1beta1::ConnectorPluginStatus>{
        {"org.apache.kafka.connect.file.FileStreamSourceConnector", "4.3.1", "source"}});
  };
  OnServer<ConnectKind> r(*client_, ns_, vcomp::connect::NewConnectTransformer, std::move(extra));
  ASSERT_NO_FATAL_FAILURE(Create<v1beta1::Connect>("Connect", ConnectSpec(ns_)));

  Outcome first = r.Reconcile();
  ASSERT_FALSE(first.err) << first.err.Text();
  auto svc = r.Object(kube::Services, "c1");
  ASSERT_TRUE(svc);
  std::vector<std::string> ports;
  for (const auto& p : (*svc)["spec"]["ports"]) ports.push_back(p["name"]);
  EXPECT_EQ(ports, (std::vector<std::string>{"external", "jmx", "jolokia", "prometheus"}));
  for (const char* name : {"c1-0-internal", "c1-1-internal", "c1-2-internal"}) EXPECT_TRUE(r.Object(kube::Services, name));
  EXPECT_TRUE(r.Object(kube::ConfigMaps, "c1-shared-config"));
  EXPECT_TRUE(r.Object(kube::ConfigMaps, "c1-init-config"));
  auto pdb = r.Object(kube::builtin::PodDisruptionBudget().GVR(), "c1");
  ASSERT_TRUE(pdb);
  EXPECT_EQ((*pdb)["spec"]["maxUnavailable"], 1);
  auto sts = r.Object(kube::builtin::StatefulSet().GVR(), "c1");
  ASSERT_TRUE(sts);
  const json::Value& main = (*sts)["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(main["readinessProbe"]["tcpSocket"]["port"], 8083);
  EXPECT_EQ(main["livenessProbe"]["tcpSocket"]["port"], 8083);

  v1beta1::Connect cr = r.Get();
  EXPECT_EQ(cr.metadata.finalizers, std::vector<std::string>{controller_pkg::ConnectFinalizer});
  EXPECT_EQ(cr.status.phase, "PROVISIONING");
  EXPECT_EQ(cr.status.restConfig.internalEndpoint, "http://c1." + ns_ + ".svc.cluster.local:8083");
  EXPECT_EQ(cr.status.groupID, ns_ + ".c1");
  EXPECT_FALSE(cr.status.internalTopicNames.empty());
  ASSERT_TRUE(cr.status.kafka);
  EXPECT_EQ(cr.status.kafka->bootstrapEndpoint, "kafka." + ns_ + ".svc.cluster.local:9071");
  EXPECT_FALSE(cr.status.selector.empty());
  EXPECT_EQ(cr.status.observedGeneration, cr.metadata.generation);
  EXPECT_TRUE(called.empty());

  // Once a StatefulSet controller, where the control plane runs one, has
  // reported its pods (held Pending), a reconcile of the unchanged resource
  // writes nothing.
  (void)ctrl::testing::Eventually(
      [&] {
        auto s = r.Object(kube::builtin::StatefulSet().GVR(), "c1");
        return s && controller_pkg::IntAt(*s, {"status", "replicas"}) == 3;
      },
      std::chrono::seconds(5));
  ASSERT_FALSE(r.Reconcile().err);
  const auto before = Versions(*client_, ns_);
  Outcome quiet = r.Reconcile();
  ASSERT_FALSE(quiet.err) << quiet.err.Text();
  EXPECT_EQ(Versions(*client_, ns_), before);
  EXPECT_TRUE(called.empty()) << "no REST call before RUNNING";

  // Scale 3 to 2 while the pods are Pending: the clean-up waits in the condition.
  cr = r.Get();
  cr.spec.replicas = 2;
  ASSERT_NO_FATAL_FAILURE(r.Update(cr));
  Outcome waiting = r.Reconcile();
  ASSERT_TRUE(waiting.err);
  EXPECT_TRUE(collection::IsCRNotReady(waiting.err)) << waiting.err.Text();
  cr = r.Get();
  const auto* gc = status::FindStatusCondition(cr.status.conditions, collection::GarbageCollectingCondition);
  ASSERT_NE(gc, nullptr);
  EXPECT_EQ(gc->status, "True");
  EXPECT_NE(gc->reason.find("ScaleDown"), std::string::npos) << gc->reason;
  const auto* ready = status::FindStatusCondition(cr.status.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->reason, "ApplyFailed");
  EXPECT_TRUE(r.Object(kube::Services, "c1-2-internal"));
  for (const auto& e : r.recorder.Take()) EXPECT_NE(e.type, "Warning") << e.reason << ": " << e.message;

  // Under RBAC the workers' role bindings; out of RBAC they go.
  cr = r.Get();
  json::Value rbac = {{"authorization", {{"type", "rbac"}}},
                      {"dependencies",
                       {{"kafka", {{"bootstrapEndpoint", "kafka." + ns_ + ".svc.cluster.local:9071"}}},
                        {"tollan",
                         {{"endpoint", "https://tollan:8090"},
                          {"authentication", {{"type", "bearer"}, {"bearer", {{"secretRef", "tollan-bearer"}}}}},
                          {"tokenKeyPair", {{"secretRef", "token"}}}}}}}};
  json::Value doc = k8s::ToObject(cr);
  doc["spec"].merge_patch(rbac);
  auto withRBAC = k8s::FromObject<v1beta1::Connect>(doc);
  ASSERT_TRUE(withRBAC) << withRBAC.error().Text();
  ASSERT_NO_FATAL_FAILURE(r.Update(*withRBAC));
  // (The scale-down still waits: the objects are written all the same.)
  Outcome underRBAC = r.Reconcile();
  ASSERT_TRUE(!underRBAC.err || collection::IsCRNotReady(underRBAC.err)) << underRBAC.err.Text();
  const auto rbResource = k8s::ResourceOf<v1beta1::OstrelRolebinding>().GVR();
  for (const char* name : {"internal-c1-0", "internal-c1-1", "internal-c1-2"})
    EXPECT_TRUE(r.Object(rbResource, name)) << name;
  cr = r.Get();
  cr.spec.authorization.reset();
  cr.spec.dependencies->tollan.reset();
  ASSERT_NO_FATAL_FAILURE(r.Update(cr));
  Outcome outOfRBAC = r.Reconcile();
  ASSERT_TRUE(!outOfRBAC.err || collection::IsCRNotReady(outOfRBAC.err)) << outOfRBAC.err.Text();
  for (const char* name : {"internal-c1-0", "internal-c1-1", "internal-c1-2"})
    EXPECT_FALSE(r.Object(rbResource, name)) << name;
}

// A user edits the spec after the first reconcile's read and before its
// finalizer's write (the hook): the write meets the conflict and is made over
// the edit, and the reconcile ends there, to read the resource again, with
// no object and no status written from its older spec; the next reconcile
// renders the edit.
TEST_F(ApplicationOnServer, AnEditBeforeTheFinalizersWriteIsReadAgainAndRendered) {
  if (!client_) return;
  kube::testing::HookedWriter hooked(*client_);
  OnServer<ConnectKind> r(*client_, ns_, vcomp::connect::NewConnectTransformer, {}, &hooked);
  ASSERT_NO_FATAL_FAILURE(Create<v1beta1::Connect>("Connect", ConnectSpec(ns_)));
  const auto gvr = k8s::ResourceOf<v1beta1::Connect>().GVR();
  bool edited = false;
  hooked.SetHook([&](std::string_view verb, const kube::GroupVersionResource& res, std::string_view,
                     std::string_view) {
    if (edited || verb != "update" || res.resource != gvr.resource) return;
    edited = true;
    json::Value patch = {
        {"spec", {{"configOverrides", {{"server", json::Value::array({"edited.setting=7"})}}}}}};
    auto p = client_->Patch(gvr, ns_, "c1", kube::PatchType::Merge, json::Marshal(patch));
    ASSERT_TRUE(p) << p.error().Text();
  });
  Outcome o = r.Reconcile();
  hooked.SetHook(nullptr);
  ASSERT_TRUE(edited) << "the reconcile wrote no finalizer";
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, controller_pkg::ResultReadAgain);
  auto written = Versions(*client_, ns_);
  written.erase(gvr.resource + "/c1");
  written.erase("configmaps/kube-root-ca.crt");  // the control plane's, in every namespace
  EXPECT_TRUE(written.empty()) << written.size() << " objects written, the first "
                               << written.begin()->first;
  v1beta1::Connect cr = r.Get();
  EXPECT_EQ(cr.metadata.finalizers, std::vector<std::string>{controller_pkg::ConnectFinalizer});
  ASSERT_TRUE(cr.spec.configOverrides) << "the finalizer's write put the older spec back";
  EXPECT_EQ(cr.spec.configOverrides->server, std::vector<std::string>{"edited.setting=7"});
  EXPECT_TRUE(cr.status == v1beta1::ConnectStatus{}) << "a status was written from the older spec";

  o = r.Reconcile();
  ASSERT_FALSE(o.err) << o.err.Text();
  auto cm = r.Object(kube::ConfigMaps, "c1-shared-config");
  ASSERT_TRUE(cm);
  bool rendered = false;
  for (const auto& [key, value] : (*cm)["data"].items())
    rendered = rendered || (value.is_string() &&
                            value.get<std::string>().find("edited.setting=7") != std::string::npos);
  EXPECT_TRUE(rendered) << "the edit was not rendered";
}

TEST_F(ApplicationOnServer, VigiloWithTwoReplicasCreatesNothing) {
  if (!client_) return;
  OnServer<VigiloKind> r(*client_, ns_, vcomp::vigilo::NewVGILTransformer);
  ASSERT_NO_FATAL_FAILURE(Create<v1beta1::Vigilo>(
      "Vigilo", {{"replicas", 2},
                 {"image", {{"application", "ostrel/vigilo:2.9.0"}, {"init", "ostrel/init:2.9.0"}}},
                 {"dataVolumeCapacity", "1Gi"},
                 {"dependencies", {{"kafka", {{"bootstrapEndpoint", "kafka:9071"}}}}}}));
  Outcome o = r.Reconcile();
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text(), "only 1 pod for vigilo is supported");
  auto events = r.recorder.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "FailedToCreate");
  EXPECT_FALSE(r.Object(kube::builtin::StatefulSet().GVR(), "c1"));
  EXPECT_FALSE(r.Object(kube::Services, "c1"));
  EXPECT_FALSE(r.Object(kube::PersistentVolumeClaims, "data0-c1-0"));
}

// The force switches are set back once the objects are written, though the
// pod overlay (a ConfigMap without the template) fails every reconcile after
// them: a switch left on would repeat its work on every reconcile (a forced
// certificate renewal, and with it a roll of the pods).
TEST_F(ApplicationOnServer, ForceSwitchSetBackThoughALaterStepFails) {
  if (!client_) return;
  namespace ann = controller_pkg::annotations;
  OnServer<ConnectKind> r(*client_, ns_, vcomp::connect::NewConnectTransformer);
  ASSERT_TRUE(client_->Create(kube::ConfigMaps, ns_,
                              {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "overlay"}}},
                               {"data", {{"other.yaml", "x"}}}}));
  json::Value doc = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                     {"kind", "Connect"},
                     {"metadata",
                      {{"name", "c1"},
                       {"namespace", ns_},
                       {"annotations", {{ann::PodOverlayAnnotation, "overlay"}, {ann::ForceReconcileAnnotation, "true"}}}}},
                     {"spec", ConnectSpec(ns_)}};
  ASSERT_TRUE(client_->Create(doc));
  Outcome o = r.Reconcile();
  EXPECT_FALSE(o.err) << o.err.Text();  // the overlay's input error is an event and a delay
  EXPECT_TRUE(r.Object(kube::builtin::StatefulSet().GVR(), "c1"));
  v1beta1::Connect cr = r.Get();
  EXPECT_EQ(cr.metadata.annotations.at(ann::ForceReconcileAnnotation), "false");
  const auto* ready = status::FindStatusCondition(cr.status.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->reason, "ApplyFailed");
}

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) out = "FAILED: " + out;
  }
  return out;
}

TEST_F(ApplicationOnServer, QuarnDBListenersShareOneStableKeyStore) {
  if (!client_) return;
  OnServer<QuarnDBKind> r(*client_, ns_, vcomp::quarndb::NewQuarnDBTransformer);
  r.w.owner = "q1";
  const auto& pki = http::testing::ThePki();
  auto data = [&](const http::testing::KeyPair& leaf) {
    return std::map<std::string, tf::Bytes>{{"tls.crt", http::testing::Bytes(leaf.CertPEM())},
                                            {"tls.key", http::testing::Bytes(leaf.KeyPEM())},
                                            {"ca.crt", http::testing::Bytes(pki.ca.CertPEM())}};
  };
  r.w.secretData["q1-internal-tls"] = data(pki.server);
  r.w.secretData["q1-external-tls"] = data(pki.client);
  ASSERT_NO_FATAL_FAILURE(Create<v1beta1::QuarnDB>(
      "QuarnDB",
      {{"replicas", 1},
       {"podTemplate", {{"affinity", kNoNode}}},
       {"image", {{"application", "ostrel/quarndb:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
       {"dataVolumeCapacity", "2Gi"},
       {"storageClass", {{"name", "standard"}}},
       {"listeners",
        {{"internal", {{"tls", {{"enabled", true}, {"secretRef", "q1-internal-tls"}}}}},
         {"external", {{"tls", {{"enabled", true}, {"secretRef", "q1-external-tls"}}}}}}},
       {"dependencies", {{"kafka", {{"bootstrapEndpoint", "kafka:9071"}}}}}},
      "q1"));

  std::string version;
  for (int i = 0; i < 3; ++i) {
    Outcome o = r.Reconcile("q1");
    ASSERT_FALSE(o.err) << i << ": " << o.err.Text();
    auto secret = r.Object(kube::Secrets, "q1-server-pkcs12");
    ASSERT_TRUE(secret) << i;
    const std::string v = controller_pkg::StringAt(*secret, {"metadata", "resourceVersion"});
    if (i == 0) version = v;
    EXPECT_EQ(v, version) << "reconcile " << i << " rewrote the key store";
  }

  // The store opens with keytool and OpenSSL; both aliases are there.
  auto secret = r.Object(kube::Secrets, "q1-server-pkcs12");
  ASSERT_TRUE(secret);
  const std::string store = base64::Decode((*secret)["data"]["keystore.jks"].get<std::string>()).value_or("");
  const auto dir = std::filesystem::temp_directory_path() / ("q1-" + ns_);
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "keystore.p12").string();
  std::ofstream(file, std::ios::binary) << store;
  const std::string& pw = common::DefaultKeyStorePassword();
  const std::string keytool = Shell("keytool -list -storetype PKCS12 -keystore " + file + " -storepass " + pw);
  EXPECT_NE(keytool.find("internal, "), std::string::npos) << keytool;
  EXPECT_NE(keytool.find("external, "), std::string::npos) << keytool;
  const std::string openssl = Shell("openssl pkcs12 -legacy -info -nokeys -in " + file + " -passin pass:" + pw);
  EXPECT_NE(openssl.find("friendlyName: internal"), std::string::npos) << openssl;
  EXPECT_NE(openssl.find("friendlyName: external"), std::string::npos) << openssl;
  std::filesystem::remove_all(dir);

  auto claim = r.Object(kube::PersistentVolumeClaims, "data-q1-0");
  ASSERT_TRUE(claim);
  EXPECT_EQ((*claim)["spec"]["resources"]["requests"]["storage"], "2Gi");
  EXPECT_EQ((*claim)["spec"]["storageClassName"], "standard");
  auto sts = r.Object(kube::builtin::StatefulSet().GVR(), "q1");
  ASSERT_TRUE(sts);
  EXPECT_EQ((*sts)["spec"]["volumeClaimTemplates"][0]["metadata"]["name"], "data");
  v1beta1::QuarnDB q = r.Get("q1");
  EXPECT_EQ(q.status.serviceID, ns_ + ".q1_");
  EXPECT_FALSE(q.status.internalTopicNames.empty());
  EXPECT_TRUE(q.status.listeners.contains("internal"));
  EXPECT_TRUE(q.status.listeners.contains("external"));
}

}  // namespace
}  // namespace ostrel::controller

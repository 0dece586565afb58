#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "internal/controller/kinds.h"
#include "pkg/collection/collection.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "platform/kube/fake.h"

namespace ostrel::controller {
namespace {

namespace fake = transformers::vanth_components::application::testing;
struct RecordedEvent {
  std::string type, reason, message;
};
class RecordingRecorder final : public controller_pkg::EventRecorder {
 public:
  void Event(const json::Value&, std::string_view type, std::string_view reason, std::string_view message) override {
    events_.push_back({std::string(type), std::string(reason), std::string(message)});
  }
  std::vector<RecordedEvent> Take() { return std::exchange(events_, {}); }

 private:
  std::vector<RecordedEvent> events_;
};

json::Value ConnectSpec() {
  return {{"replicas", 3},
          {"image", {{"application", "ostrel/connect:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
          {"dependencies", {{"kafka", {{"bootstrapEndpoint", "kafka.ns.svc.cluster.local:9071"}}}}}};
}

const kube::KindRegistry& Kinds() {
  static const kube::KindRegistry* r = [] {
    auto* k = new kube::KindRegistry(kube::KindRegistry::Default());
    v1beta1::RegisterKinds(*k);
    return k;
  }();
  return *r;
}

int Writes(const kube::FakeClient& c) {
  return c.Calls("create") + c.Calls("update") + c.Calls("patch") + c.Calls("delete");
}

// A reconciler of kind K over a fake API and the builders' stand-ins.
template <class K>
struct Fixture {
  using CR = typename K::CR;
  using Builder = typename K::Builder;
  using New = errors::Result<std::unique_ptr<Builder>> (*)(const CR&, const kube::Writer&, const kube::Reader&,
                                                           log::Logger, transformers::Options,
                                                           const transformers::Collaborators&);
  Fixture(New make, typename K::Extra extra = {}) {
    w.owner = "c1";
    w.kafka = {"kafka.ns.svc.cluster.local:9071", std::nullopt, false};
    auto base = controller_pkg::NewBaseController(K::ControllerName, client, recorder, {});
    auto newBuilder = [this, make](const CR& cr, const kube::Writer& c, const kube::Reader& r, log::Logger l,
                                   transformers::Options) {
      return make(cr, c, r, std::move(l), fakes.Options(), fake::NoCollaborators());
    };
    reconciler = std::make_unique<ApplicationReconciler<K>>(Collaborators{client, client, {}, recorder},
                                                            std::move(base), newBuilder, std::move(extra));
  }
  void Store(const CR& cr) { client.Put(k8s::ToObject(cr)); }
  CR Stored() {
    auto cr = k8s::GetResource<CR>(client, "ns", "c1");
    EXPECT_TRUE(cr) << cr.error().Text();
    return cr ? *cr : CR{};
  }
  Outcome Reconcile() { return reconciler->Reconcile({}, "ns", "c1"); }
  std::optional<json::Value> Object(const kube::ResourceInfo& kind, std::string_view name) {
    return client.Stored(kind.GVR(), "ns", name);
  }
  // Marks the StatefulSet as the cluster would once all pods are ready.
  void PodsReady(int ready) {
    auto sts = Object(kube::builtin::StatefulSet(), "c1");
    ASSERT_TRUE(sts);
    (*sts)["status"] = {{"replicas", ready}, {"readyReplicas", ready}, {"availableReplicas", ready}};
    client.Put(*sts);
  }

  fake::World w;
  fake::Fakes fakes{w};
  kube::FakeClient client{&Kinds()};
  RecordingRecorder recorder;
  std::unique_ptr<ApplicationReconciler<K>> reconciler;
};

const v1beta1::Condition* Find(const std::vector<v1beta1::Condition>& list, std::string_view type) {
  return status::FindStatusCondition(list, type);
}

template <class CR>
CR Resource(std::string_view kind, const json::Value& spec, const json::Value& patch = json::Value::object(),
            json::Value annotations = json::Value::object()) {
  return fake::MakeResource<CR>(kind, spec, patch, std::move(annotations));
}

TEST(ApplicationReconcile, MissingResourceEndsQuietly) {
  Fixture<ConnectKind> f(transformers::vanth_components::connect::NewConnectTransformer);
  Outcome o = f.Reconcile();
  EXPECT_FALSE(o.err);
  EXPECT_FALSE(o.result.requeue);
  EXPECT_EQ(Writes(f.client), 0);
  EXPECT_TRUE(f.recorder.Take().empty());
}

TEST(ApplicationReconcile, BlockAnnotationOnlyWritesTheAnnotationConditions) {
  struct Case {
    const char* value;
    bool blocks;
  } cases[] = {{"TRUE", true}, {"True", true}, {"false", false}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    Fixture<ConnectKind> f(transformers::vanth_components::connect::NewConnectTransformer);
    f.Store(Resource<v1beta1::Connect>("Connect", ConnectSpec(), {},
                                       {{"platform.ostrel.example/block-reconcile", c.value}}));
    Outcome o = f.Reconcile();
    EXPECT_FALSE(o.err) << c.value << ": " << o.err.Text();
    const bool applied = f.Object(kube::builtin::StatefulSet(), "c1").has_value();
    EXPECT_EQ(applied, !c.blocks) << c.value;
    auto stored = f.Stored();
    EXPECT_EQ(stored.metadata.finalizers.empty(), c.blocks) << c.value;
    if (c.blocks) {
      EXPECT_EQ(f.client.Calls("update"), 1) << "the status, always";  // the /status write only
      EXPECT_NE(Find(stored.status.conditions, "platform.ostrel.example/block-reconcile"), nullptr);
      // Again: written again although nothing changed.
      f.Reconcile();
      EXPECT_EQ(f.client.Calls("update"), 2);
    }
  }
}

TEST(ApplicationReconcile, ConnectAppliedThenQuietWhenUnchanged) {
  std::vector<std::string> calls;
  ConnectKind::Extra extra;
  extra.listPlugins = [&](std::stop_token, const ConnectRestApiInfo& info, const log::Logger&) {
    calls.push_back(info.endpoint);
    return errors::Result<std::vector<v1beta1::ConnectorPluginStatus>>(
        std::vector<v1beta1::ConnectorPluginStatus>{{"org.apache.kafka.connect.file.FileStreamSinkConnector", "4.3.1",
                                                     "sink"}});
  };
  Fixture<ConnectKind> f(transformers::vanth_components::connect::NewConnectTransformer, std::move(extra));
  f.Store(Resource<v1beta1::Connect>("Connect", ConnectSpec()));

  Outcome first = f.Reconcile();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_FALSE(first.result.requeue);
  auto cr = f.Stored();
  EXPECT_EQ(cr.metadata.finalizers, std::vector<std::string>{controller_pkg::ConnectFinalizer});
  for (const char* svc : {"c1", "c1-0-internal", "c1-1-internal", "c1-2-internal"})
    EXPECT_TRUE(f.Object(kube::builtin::Service(), svc)) << svc;
  EXPECT_TRUE(f.Object(kube::builtin::ConfigMap(), "c1-shared-config"));
  EXPECT_TRUE(f.Object(kube::builtin::PodDisruptionBudget(), "c1"));
  EXPECT_EQ(cr.status.phase, "PROVISIONING");
  EXPECT_TRUE(cr.status.connectorPlugins.empty());
  EXPECT_TRUE(calls.empty()) << "no REST call before RUNNING";
  const auto* ready = Find(cr.status.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->status, status::ConditionFalse);

  // The pods turn ready: RUNNING, the plug-ins listed from the status endpoint.
  f.PodsReady(3);
  Outcome second = f.Reconcile();
  ASSERT_FALSE(second.err) << second.err.Text();
  cr = f.Stored();
  EXPECT_EQ(cr.status.phase, "RUNNING");
  EXPECT_EQ(cr.status.readyReplicas, 3);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "http://c1.ns.svc.cluster.local:8083");
  ASSERT_EQ(cr.status.connectorPlugins.size(), 1u);
  EXPECT_EQ(cr.status.connectorPlugins[0].type, "sink");

  // Nothing changed: no object and no status is written.
  const int before = Writes(f.client);
  f.recorder.Take();
  Outcome third = f.Reconcile();
  ASSERT_FALSE(third.err) << third.err.Text();
  EXPECT_EQ(Writes(f.client), before);
  EXPECT_TRUE(f.recorder.Take().empty());
}

TEST(ApplicationReconcile, PluginListingFailureKeepsTheListAndRetries) {
  bool fail = false;
  ConnectKind::Extra extra;
  extra.listPlugins = [&](std::stop_token, const ConnectRestApiInfo&, const log::Logger&)
      -> errors::Result<std::vector<v1beta1::ConnectorPluginStatus>> {
    if (fail) return std::unexpected(errors::E(errors::KindHTTPError, "connect REST request failed: 401"));
    return std::vector<v1beta1::ConnectorPluginStatus>{{"a.B", "1", "source"}};
  };
  Fixture<ConnectKind> f(transformers::vanth_components::connect::NewConnectTransformer, std::move(extra));
  f.Store(Resource<v1beta1::Connect>("Connect", ConnectSpec()));
  ASSERT_FALSE(f.Reconcile().err);
  f.PodsReady(3);
  ASSERT_FALSE(f.Reconcile().err);
  ASSERT_EQ(f.Stored().status.connectorPlugins.size(), 1u);
  f.recorder.Take();

  fail = true;
  Outcome o = f.Reconcile();
  EXPECT_FALSE(o.err);
  EXPECT_TRUE(o.result.requeue);
  EXPECT_EQ(o.result.requeueAfter, std::chrono::seconds(30));
  EXPECT_EQ(f.Stored().status.connectorPlugins.size(), 1u);
  EXPECT_TRUE(f.recorder.Take().empty());
}

TEST(ApplicationReconcile, RefusedBuildAppliesNothing) {
  Fixture<ConnectKind> f(transformers::vanth_components::connect::NewConnectTransformer);
  f.Store(Resource<v1beta1::Connect>("Connect", ConnectSpec(), {{"authorization", {{"type", "rbac"}}}}));
  Outcome o = f.Reconcile();
  EXPECT_FALSE(o.err);
  EXPECT_TRUE(o.result.requeue);
  EXPECT_EQ(o.result.requeueAfter, std::chrono::seconds(30));
  EXPECT_FALSE(f.Object(kube::builtin::StatefulSet(), "c1"));
  EXPECT_FALSE(f.Object(kube::builtin::Service(), "c1"));
  auto events = f.recorder.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "InputError");
  EXPECT_EQ(events[0].message, "Vanth RBAC is enabled, please configure spec.dependencies.tollan");
  const v1beta1::Connect refused = f.Stored();
  const auto* ready = Find(refused.status.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->status, status::ConditionFalse);
  EXPECT_EQ(ready->reason, "ApplyFailed");
}

TEST(ApplicationReconcile, ScaleDownWaitsUntilRunning) {
  ConnectKind::Extra extra;
  extra.listPlugins = [](std::stop_token, const ConnectRestApiInfo&, const log::Logger&) {
    return errors::Result<std::vector<v1beta1::ConnectorPluginStatus>>{};
  };
  Fixture<ConnectKind> f(transformers::vanth_components::connect::NewConnectTransformer, std::move(extra));
  f.Store(Resource<v1beta1::Connect>("Connect", ConnectSpec()));
  ASSERT_FALSE(f.Reconcile().err);
  ASSERT_TRUE(f.Object(kube::builtin::Service(), "c1-2-internal"));

  // Scale to 2 while the pods are not ready: the collection waits.
  auto cr = f.Stored();
  cr.spec.replicas = 2;
  f.Store(cr);
  f.recorder.Take();
  Outcome waiting = f.Reconcile();
  ASSERT_TRUE(waiting.err) << waiting.result.requeue << " " << f.Stored().status.phase;
  EXPECT_TRUE(collection::IsCRNotReady(waiting.err)) << waiting.err.Text();
  for (const auto& e : f.recorder.Take()) EXPECT_NE(e.type, "Warning") << e.reason << ": " << e.message;
  cr = f.Stored();
  const auto* gc = Find(cr.status.conditions, collection::GarbageCollectingCondition);
  ASSERT_NE(gc, nullptr);
  EXPECT_EQ(gc->status, status::ConditionTrue);
  EXPECT_NE(gc->reason.find("ScaleDown"), std::string::npos) << gc->reason;
  EXPECT_TRUE(f.Object(kube::builtin::Service(), "c1-2-internal"));

  // Running with two pods: the clean-up runs and the per-pod Service goes.
  f.PodsReady(2);
  Outcome done = f.Reconcile();
  EXPECT_FALSE(done.err) << done.err.Text();
  EXPECT_FALSE(f.Object(kube::builtin::Service(), "c1-2-internal"));
  EXPECT_TRUE(f.Object(kube::builtin::Service(), "c1-1-internal"));
}

TEST(ApplicationReconcile, UnverifiedPluginArchiveIsWarnedAndBuilt) {
  Fixture<ConnectKind> f(transformers::vanth_components::connect::NewConnectTransformer);
  f.Store(Resource<v1beta1::Connect>(
      "Connect", ConnectSpec(),
      {{"build",
        {{"type", "onDemand"},
         {"onDemand",
          {{"plugins", {{"url", {{{"name", "a"}, {"archivePath", "https://h/a.zip"}},
                                 {{"name", "b"}, {"archivePath", "https://h/b.zip"}, {"checksum", "sha512"}}}}}}}}}}}));
  Outcome o = f.Reconcile();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_TRUE(f.Object(kube::builtin::StatefulSet(), "c1"));
  int warned = 0;
  for (const auto& e : f.recorder.Take()) {
    if (e.type != "Warning") continue;
    ++warned;
    EXPECT_EQ(e.reason, "UnverifiedPlugin");
    EXPECT_EQ(e.message, "plugin archive https://h/a.zip has no checksum and is installed unverified");
  }
  EXPECT_EQ(warned, 1);
}

json::Value VigiloSpec(int replicas) {
  return {{"replicas", replicas},
          {"image", {{"application", "ostrel/vigilo:2.9.0"}, {"init", "ostrel/init:2.9.0"}}},
          {"dataVolumeCapacity", "10Gi"},
          {"dependencies", {{"kafka", {{"bootstrapEndpoint", "kafka.ns.svc.cluster.local:9071"}}}}}};
}

TEST(ApplicationReconcile, VigiloRefusesMoreThanOnePod) {
  Fixture<VigiloKind> f(transformers::vanth_components::vigilo::NewVGILTransformer);
  f.Store(Resource<v1beta1::Vigilo>("Vigilo", VigiloSpec(2)));
  Outcome o = f.Reconcile();
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text(), "only 1 pod for vigilo is supported");
  EXPECT_FALSE(f.Object(kube::builtin::StatefulSet(), "c1"));
  EXPECT_EQ(f.client.Calls("create"), 0);
  auto events = f.recorder.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "Warning");
  EXPECT_EQ(events[0].reason, "FailedToCreate");
  EXPECT_TRUE(f.Stored().status.conditions.empty()) << "no status written";

  // One pod builds, with its claim template.
  auto one = f.Stored();
  one.spec.replicas = 1;
  f.Store(one);
  Outcome ok = f.Reconcile();
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_TRUE(f.Object(kube::builtin::StatefulSet(), "c1"));
}

TEST(ServerSideBasicUserList, FirstClearTextUser) {
  struct Case {
    const char* content;
    const char* user;
    const char* password;  // nullptr: refused
    const char* error;
  } cases[] = {
      {"connect: s3cret,admin\nother: x\n", "connect", "s3cret", ""},
      {"connect:s3cret", "connect", "s3cret", ""},
      {"\n# the workers' users\n\nconnect: pw\n", "connect", "pw", ""},
      {"connect: a:b,role", "connect", "a:b", ""},
      {"nocolon\n", nullptr, nullptr, "basic.txt in secretRef s1 doesn't have any user credential"},
      {"connect:", nullptr, nullptr, "basic.txt in secretRef s1 doesn't have any user credential"},
      {"", nullptr, nullptr, "basic.txt in secretRef s1 doesn't have any user credential"},
      {"connect: MD5:164c88b302622e17050af52c89945d44", nullptr, nullptr,
       "basic.txt in secretRef s1 has no clear-text password"},
      {"connect: OBF:1v2j1uum1xtv", nullptr, nullptr, "basic.txt in secretRef s1 has no clear-text password"},
  };
  for (const auto& c : cases) {
    auto r = RetrieveServerSideBasicAuthUserNameAndPassword(c.content, "s1");
    if (c.password == nullptr) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().Text(), c.error) << c.content;
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
      continue;
    }
    ASSERT_TRUE(r) << c.content << ": " << r.error().Text();
    EXPECT_EQ(r->Username, c.user);
    EXPECT_EQ(r->Password, c.password);
  }
}

}  // namespace
}  // namespace ostrel::controller

// The reconcile framework inside the controller runtime, against the local
// API server: a test reconciler of Zookeeper resources registered through the
// runtime's builder with the framework's event filter writes a resources map
// through the manager's cached client, its events reach the API server under
// the reconciler's name, it records a status condition, and a second
// reconcile of the unchanged resource writes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/v1beta1/types.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/runtime.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "platform/ctrl/builder.h"
#include "platform/ctrl/manager.h"
#include "platform/ctrl/testing/eventually.h"
#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::controller_pkg {
namespace {

using namespace std::chrono_literals;
namespace ann = annotations;

using ctrl::testing::Eventually;

// The manager's cached client, counting the writes that pass through it.
class CountingWriter final : public kube::Writer {
 public:
  explicit CountingWriter(const kube::Writer& w) : w_(w) {}
  int Writes() const { return writes_.load(); }

  const kube::KindRegistry& kinds() const override { return w_.kinds(); }
  kube::Result<json::Value> Get(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const kube::GetOptions& opts = {}) const override {
    return w_.Get(r, ns, name, opts);
  }
  kube::Result<kube::ObjectList> List(const kube::GroupVersionResource& r, std::string_view ns,
                                      const kube::ListOptions& opts = {}) const override {
    return w_.List(r, ns, opts);
  }
  kube::Result<json::Value> Create(const kube::GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const kube::CreateOptions& opts = {}) const override {
    ++writes_;
    return w_.Create(r, ns, obj, opts);
  }
  kube::Result<json::Value> Update(const kube::GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const kube::UpdateOptions& opts = {}) const override {
    ++writes_;
    return w_.Update(r, ns, obj, opts);
  }
  kube::Result<json::Value> UpdateStatus(const kube::GroupVersionResource& r, std::string_view ns,
                                         const json::Value& obj, const kube::UpdateOptions& opts = {}) const override {
    ++writes_;
    return w_.UpdateStatus(r, ns, obj, opts);
  }
  kube::Result<json::Value> Patch(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                  kube::PatchType type, std::string_view patch, const kube::PatchOptions& opts = {},
                                  std::string_view subresource = {}) const override {
    ++writes_;
    return w_.Patch(r, ns, name, type, patch, opts, subresource);
  }
  kube::Result<void> Delete(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                            const kube::DeleteOptions& opts = {}) const override {
    ++writes_;
    return w_.Delete(r, ns, name, opts);
  }
  kube::Result<json::Value> GetLatest(const kube::GroupVersionResource& r, std::string_view ns,
                                      std::string_view name) const override {
    return w_.GetLatest(r, ns, name);
  }
  using Writer::Create;
  using Writer::Delete;
  using Writer::Update;
  using Writer::UpdateStatus;

 private:
  const kube::Writer& w_;
  mutable std::atomic<int> writes_{0};
};

// A Zookeeper resource the CRD accepts. The pod-template hash annotation
// makes the event filter drop its status-only updates.
json::Value Zookeeper(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "platform.ostrel.example/v1beta1"},
          {"kind", "Zookeeper"},
          {"metadata",
           {{"name", name}, {"namespace", ns}, {"annotations", {{ann::PodTemplateHashAnnotation, "h1"}}}}},
          {"spec",
           {{"replicas", 1},
            {"image", {{"application", "example.invalid/zookeeper:1"}, {"init", "example.invalid/init:1"}}},
            {"dataVolumeCapacity", "1Gi"},
            {"logVolumeCapacity", "1Gi"}}}};
}

TEST(FrameworkInRuntime, ReconcilesWritesEventsAndStatusThenNothingWhenUnchanged) {
  std::unique_ptr<kube::Client> api;
  ASSERT_NO_FATAL_FAILURE(api = testing::ControlPlaneClient());
  if (!api) return;
  const std::string ns = testing::CreateNamespace(*api, "framework-runtime");
  auto cfg = kube::testing::ControlPlaneConfig();
  ASSERT_TRUE(cfg);
  ctrl::ManagerOptions mo;
  mo.cacheNamespaces = {ns};
  mo.metricsBindAddress = "0";
  auto m = ctrl::Manager::New(*cfg, mo);
  ASSERT_TRUE(m) << m.error();
  ctrl::Manager& mgr = **m;

  CountingWriter client(mgr.GetClient());
  const kube::Reader& reader = mgr.GetAPIReader();
  RuntimeEventRecorder recorder(mgr.GetEventRecorderFor("zookeeper"));
  auto base = NewBaseController("zookeeper-controller", client, recorder, log::Logger());

  std::mutex mu;  // guards writesPerReconcile
  std::vector<int> writesPerReconcile;
  auto reconcile = [&](std::stop_token, const ctrl::Request& req) -> ctrl::ReconcileResult {
    const int before = client.Writes();
    auto done = [&](ctrl::ReconcileResult r) {
      std::lock_guard l(mu);
      writesPerReconcile.push_back(client.Writes() - before);
      return r;
    };
    auto zk = k8s::GetResource<v1beta1::Zookeeper>(client, req.namespace_, req.name);
    if (!zk) return k8s::IsNotFound(zk.error()) ? ctrl::Result{} : ToRuntimeResult({}, zk.error());
    json::Value cr = k8s::ToObject(*zk);
    // The uncached reader sees the same resource the cache gave.
    if (!reader.Get(k8s::ResourceOf<v1beta1::Zookeeper>().GVR(), req.namespace_, req.name)) {
      return done(std::unexpected(std::string("uncached read failed")));
    }
    ResourcesMap objects = testing::TestBuilder(cr, {.withPDB = false});
    auto applied = NewResource(client, *base, {})->CreateOrUpdateK8sResources(cr, objects);
    if (applied.err) return done(ToRuntimeResult(ErrorTypes(recorder, req.name, req.namespace_, cr, applied.err)));
    const v1beta1::ZookeeperStatus read = zk->status;
    status::HandleStatefulSetConditions(applied.statefulSet, zk->spec, zk->status.conditions);
    if (!(zk->status == read)) {
      json::Value withStatus = k8s::ToObject(*zk);
      if (auto st = base->UpdateStatus(withStatus); !st) return done(ToRuntimeResult({}, st.error()));
    }
    return done(ctrl::Result{});
  };
  auto built = ctrl::NewControllerManagedBy(mgr)
                   .Named("zookeeper")
                   .For(k8s::ResourceOf<v1beta1::Zookeeper>())
                   .Owns(kube::builtin::ConfigMap())
                   .Owns(kube::builtin::Secret())
                   .Owns(kube::builtin::Service())
                   .Owns(kube::builtin::StatefulSet())
                   .WithEventFilter(RuntimePredicate(CreatePredicate()))
                   .Complete(reconcile);
  ASSERT_TRUE(built) << built.error();

  std::stop_source stop;
  std::string runErr = "not ended";
  std::thread run([&] { runErr = mgr.Start(stop.get_token()); });
  struct Joiner {
    std::stop_source& s;
    std::thread& t;
    ~Joiner() {
      s.request_stop();
      t.join();
    }
  } joiner{stop, run};

  auto reconciles = [&] {
    std::lock_guard l(mu);
    return writesPerReconcile;
  };
  ASSERT_TRUE(api->Create(Zookeeper(ns, "zk")));
  ASSERT_TRUE(Eventually([&] { return reconciles().size() >= 1; }));
  // Secret, two Services, two ConfigMaps, the claim, the StatefulSet, the status.
  EXPECT_EQ(reconciles()[0], 8);
  // The controllers then run the StatefulSet's pod and provision its claim;
  // their updates of owned objects reconcile again, until all is quiet.
  bool settled = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !settled && std::chrono::steady_clock::now() < until;) {
    const std::size_t before = reconciles().size();
    std::this_thread::sleep_for(1s);
    auto sts = api->Get(kube::StatefulSets, ns, "zk");
    settled = reconciles().size() == before && sts && (*sts)["status"].value("readyReplicas", 0) == 1;
  }
  ASSERT_TRUE(settled) << "the StatefulSet's pod did not become ready, or reconciles did not stop: "
                       << api->Get(kube::StatefulSets, ns, "zk")->dump() << " reconciles " << reconciles().size();

  auto stored = api->Get(k8s::ResourceOf<v1beta1::Zookeeper>().GVR(), ns, "zk");
  ASSERT_TRUE(stored) << stored.error().Text();
  auto zk = k8s::FromObject<v1beta1::Zookeeper>(*stored);
  ASSERT_TRUE(zk) << zk.error().Text();
  const status::Condition* available =
      status::FindStatusCondition(zk->status.conditions, status::StatefulSetAvailableCondition);
  ASSERT_NE(available, nullptr);
  EXPECT_EQ(available->status, status::ConditionTrue);  // its pod runs

  auto events = api->List(kube::Events, ns);
  ASSERT_TRUE(events) << events.error().Text();
  int creates = 0;
  for (const auto& e : events->items) {
    // The controllers record events of their own (the claim's volume, say).
    const auto source = e.find("source");
    if (source == e.end() || source->value("component", "") != "zookeeper") continue;
    EXPECT_EQ(e["involvedObject"]["kind"], "Zookeeper");
    EXPECT_EQ(e["involvedObject"]["name"], "zk");
    if (e["reason"] == "SuccessfulCreate") creates += e.value("count", 1);
  }
  EXPECT_EQ(creates, 7);  // repeats (the two Services, the two ConfigMaps) are counted on one Event

  // Once the cache holds what was written, a forced reconcile of the
  // unchanged resource writes nothing, not even its status.
  ResourcesMap rendered = testing::TestBuilder(*stored, {.withPDB = false});
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [type, objs] : rendered)
      for (const auto& o : objs) {
        auto gvr = ResourceOf(*api, o);
        auto direct = api->Get(*gvr, ns, NameOf(o));
        auto cached = mgr.GetClient().Get(*gvr, ns, NameOf(o));
        if (!direct || !cached || (*direct)["metadata"]["resourceVersion"] != (*cached)["metadata"]["resourceVersion"])
          return false;
      }
    return true;
  }));
  (*stored)["metadata"]["annotations"][ann::ForceReconcileAnnotation] = "true";
  auto forced = api->Update(*stored);
  ASSERT_TRUE(forced) << forced.error().Text();
  const std::size_t before = reconciles().size();
  ASSERT_TRUE(Eventually([&] { return reconciles().size() > before; }));
  std::this_thread::sleep_for(500ms);  // room for a wrongly passed event to reconcile once more
  const std::vector<int> after_force = reconciles();
  EXPECT_EQ(after_force.size(), before + 1);
  EXPECT_EQ(after_force.back(), 0);
  auto after = api->Get(k8s::ResourceOf<v1beta1::Zookeeper>().GVR(), ns, "zk");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["metadata"]["resourceVersion"], (*forced)["metadata"]["resourceVersion"]);
  (void)api->Delete(kube::Namespaces, "", ns);  // frees the node for other tests' pods
}

}  // namespace
}  // namespace ostrel::controller_pkg

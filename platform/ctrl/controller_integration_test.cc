// The controller runtime against the local API server (test/controlplane): a
// test-only controller over ConfigMaps that owns Secrets. KUBECONFIG names the
// server; without it the tests are skipped, or fail when
// OSTREL_REQUIRE_CONTROLPLANE=1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/ctrl/builder.h"
#include "platform/ctrl/leader.h"
#include "platform/ctrl/manager.h"
#include "platform/ctrl/testing/eventually.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::ctrl {
namespace {

using namespace std::chrono_literals;

using ctrl::testing::Eventually;

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = kube::testing::ControlPlaneConfig();
    if (!cfg) return;
    cfg_ = *cfg;
    auto c = kube::Client::New(cfg_);
    ASSERT_TRUE(c) << c.error().Text();
    api_ = std::move(*c);
    std::random_device rd;
    ns_ = "ctrl-it-" + std::to_string(rd() % 1000000);
    ASSERT_TRUE(api_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}}));
    kube::testing::DeleteNamespaceAtEnd(ns_);
  }

  json::Value ConfigMap(const std::string& name, const std::string& mode, json::Value labels = json::Value::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", ns_}, {"labels", labels}}},
            {"data", {{"mode", mode}}}};
  }

  kube::Config cfg_;
  std::unique_ptr<kube::Client> api_;
  std::string ns_;
};

TEST_F(Runtime, ControllerReconcilesRequeuesBacksOffFollowsOwnedObjectsAndFilters) {
  ManagerOptions o;
  o.cacheNamespaces = {ns_};
  o.metricsBindAddress = "0";
  auto m = Manager::New(cfg_, o);
  ASSERT_TRUE(m) << m.error();
  Manager& mgr = **m;

  std::mutex mu;
  std::map<std::string, int> calls;
  auto count = [&](const std::string& n) {
    std::lock_guard l(mu);
    return calls[n];
  };
  const kube::Writer& client = mgr.GetClient();
  Predicate skipLabelled;
  skipLabelled.create = [](const CreateEvent& e) {
    return !e.object["metadata"].contains("labels") || !e.object["metadata"]["labels"].contains("skip");
  };
  auto built = NewControllerManagedBy(mgr)
                   .Named("test-configmap")
                   .For(kube::builtin::ConfigMap())
                   .Owns(kube::builtin::Secret())
                   .WithEventFilter(skipLabelled)
                   .WithOptions({2})
                   .Complete([&](std::stop_token, const Request& req) -> ReconcileResult {
                                {
                                  std::lock_guard l(mu);
                                  calls[req.name]++;
                                }
                                auto cm = client.Get(kube::ConfigMaps, req.namespace_, req.name);
                                if (!cm) return Result{};
                                std::string mode = (*cm)["data"].value("mode", "");
                                if (mode == "after") return Result{false, 200ms};
                                if (mode == "error") return std::unexpected(std::string("failing on purpose"));
                                if (mode == "requeue") return Result{true, 0ns};
                                return Result{};
                              });
  ASSERT_TRUE(built) << built.error();
  Controller& c = **built;

  std::stop_source stop;
  std::string runErr = "not ended";
  std::thread run([&] { runErr = mgr.Start(stop.get_token()); });

  // Create and update.
  auto a = api_->Create(ConfigMap("a", "ok"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(Eventually([&] { return count("a") >= 1; }));
  int before = count("a");
  json::Value upd = *a;
  upd["data"]["extra"] = "1";
  ASSERT_TRUE(api_->Update(upd));
  EXPECT_TRUE(Eventually([&] { return count("a") > before; }));

  // Requeue after a delay, and errors with back-off.
  ASSERT_TRUE(api_->Create(ConfigMap("b", "after")));
  ASSERT_TRUE(api_->Create(ConfigMap("e", "error")));
  EXPECT_TRUE(Eventually([&] { return count("b") >= 4; }));
  EXPECT_TRUE(Eventually([&] { return count("e") >= 4; }));
  EXPECT_GE(c.Queue().NumRequeues(Request{ns_, "e"}), 3);
  EXPECT_EQ(c.Queue().NumRequeues(Request{ns_, "b"}), 0);

  // An owned object wakes its controller owner.
  before = count("a");
  json::Value secret = {{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata",
                         {{"name", "owned"},
                          {"namespace", ns_},
                          {"ownerReferences",
                           {{{"apiVersion", "v1"},
                             {"kind", "ConfigMap"},
                             {"name", "a"},
                             {"uid", (*a)["metadata"]["uid"]},
                             {"controller", true}}}}}},
                        {"stringData", {{"k", "v"}}}};
  ASSERT_TRUE(api_->Create(secret));
  EXPECT_TRUE(Eventually([&] { return count("a") > before; }));
  EXPECT_EQ(count("owned"), 0);

  // The filter drops the create of a labelled object, not its later update.
  auto s = api_->Create(ConfigMap("skipped", "ok", {{"skip", "yes"}}));
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count("skipped"), 0);
  json::Value su = *s;
  su["data"]["mode"] = "ok2";
  ASSERT_TRUE(api_->Update(su));
  EXPECT_TRUE(Eventually([&] { return count("skipped") >= 1; }));

  // Cached reads see the objects; other namespaces are not cached.
  auto got = mgr.GetClient().Get(kube::ConfigMaps, ns_, "a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["data"]["extra"], "1");
  EXPECT_FALSE(mgr.GetClient().Get(kube::ConfigMaps, "default", "a"));

  // Repeated events are aggregated into one Event with a count.
  for (int i = 0; i < 3; ++i) mgr.GetEventRecorderFor("test-recorder").Event(*a, "Warning", "Tested", "same message");
  auto evs = api_->List(kube::Events, ns_);
  ASSERT_TRUE(evs);
  int found = 0;
  for (const auto& ev : evs->items) {
    if (ev.value("reason", "") != "Tested") continue;
    ++found;
    EXPECT_EQ(ev["count"], 3);
    EXPECT_EQ(ev["source"]["component"], "test-recorder");
    EXPECT_EQ(ev["involvedObject"]["name"], "a");
  }
  EXPECT_EQ(found, 1);

  stop.request_stop();
  run.join();
  EXPECT_EQ(runErr, "");
}

TEST_F(Runtime, AnEmptyNamespaceNameMakesTheCacheHoldEveryNamespace) {
  ASSERT_TRUE(api_->Create(ConfigMap("x", "ok")));
  Cache only(*api_, {"elsewhere"}, {});
  EXPECT_FALSE(only.List(kube::ConfigMaps, ns_));
  Cache all(*api_, {"elsewhere", ""}, {});
  auto got = all.Get(kube::ConfigMaps, ns_, "x");
  ASSERT_TRUE(got) << got.error().Text();
  kube::ListOptions sel;
  sel.labelSelector = "missing";
  auto listed = all.List(kube::ConfigMaps, ns_, sel);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->items.empty());
}

// The API client, with the local times of each Lease write that held: when
// it was sent and when its answer came.
class TimedLeaseWrites final : public kube::Writer {
 public:
  struct Write {
    std::chrono::steady_clock::time_point sent, answered;
  };
  explicit TimedLeaseWrites(const kube::Writer& w) : w_(w) {}
  std::vector<Write> Held() const {
    std::lock_guard l(mu_);
    return held_;
  }

  const kube::KindRegistry& kinds() const override { return w_.kinds(); }
  kube::Result<json::Value> Get(const kube::GroupVersionResource& r, std::string_view ns,
                                std::string_view name,
                                const kube::GetOptions& opts = {}) const override {
    return w_.Get(r, ns, name, opts);
  }
  kube::Result<kube::ObjectList> List(const kube::GroupVersionResource& r, std::string_view ns,
                                      const kube::ListOptions& opts = {}) const override {
    return w_.List(r, ns, opts);
  }
  kube::Result<json::Value> Create(const kube::GroupVersionResource& r, std::string_view ns,
                                   const json::Value& obj,
                                   const kube::CreateOptions& opts = {}) const override {
    return Timed([&] { return w_.Create(r, ns, obj, opts); });
  }
  kube::Result<json::Value> Update(const kube::GroupVersionResource& r, std::string_view ns,
                                   const json::Value& obj,
                                   const kube::UpdateOptions& opts = {}) const override {
    return Timed([&] { return w_.Update(r, ns, obj, opts); });
  }
  kube::Result<json::Value> UpdateStatus(const kube::GroupVersionResource& r, std::string_view ns,
                                         const json::Value& obj,
                                         const kube::UpdateOptions& opts = {}) const override {
    return w_.UpdateStatus(r, ns, obj, opts);
  }
  kube::Result<json::Value> Patch(const kube::GroupVersionResource& r, std::string_view ns,
                                  std::string_view name, kube::PatchType type,
                                  std::string_view patch, const kube::PatchOptions& opts = {},
                                  std::string_view subresource = {}) const override {
    return w_.Patch(r, ns, name, type, patch, opts, subresource);
  }
  kube::Result<void> Delete(const kube::GroupVersionResource& r, std::string_view ns,
                            std::string_view name,
                            const kube::DeleteOptions& opts = {}) const override {
    return w_.Delete(r, ns, name, opts);
  }

 private:
  template <class F>
  kube::Result<json::Value> Timed(F write) const {
    const auto sent = std::chrono::steady_clock::now();
    auto got = write();
    if (got) {
      std::lock_guard l(mu_);
      held_.push_back({sent, std::chrono::steady_clock::now()});
    }
    return got;
  }

  const kube::Writer& w_;
  mutable std::mutex mu_;  // guards held_
  mutable std::vector<Write> held_;
};

// The contender takes the lease only once the holder's last renewal is a
// lease duration old, whenever that comes: while the holder renews, or, a
// holder that stalls past its renew deadline having given the lease up, at
// the first run-out after it.
TEST_F(Runtime, LeaseIsHeldByOneAndTakenOverAfterItRunsOut) {
  LeaderElectionConfig lc{"it-lock", ns_, "first", 2000ms, 1500ms, 300ms, false};
  TimedLeaseWrites firstWrites(*api_), secondWrites(*api_);
  LeaderElector first(firstWrites, lc, {});
  lc.identity = "second";
  LeaderElector second(secondWrites, lc, {});

  std::stop_source s1;
  ASSERT_TRUE(first.Acquire(s1.get_token()));
  std::thread renew([&] { first.Renew(s1.get_token()); });

  std::stop_source s2;
  std::atomic<bool> got{false};
  std::thread contender([&] { got = second.Acquire(s2.get_token()); });
  std::this_thread::sleep_for(3s);  // the holder renews while the contender tries
  s1.request_stop();                // stops renewing, does not release
  renew.join();
  EXPECT_TRUE(Eventually([&] { return got.load(); }, 60s));
  s2.request_stop();
  contender.join();

  const auto renewals = firstWrites.Held();
  const auto takes = secondWrites.Held();
  ASSERT_EQ(takes.size(), 1u);
  ASSERT_FALSE(renewals.empty());
  auto last = renewals.front().sent;
  for (const auto& w : renewals)
    if (w.sent < takes[0].answered) last = std::max(last, w.sent);
  EXPECT_GE(takes[0].answered - last, lc.leaseDuration)
      << "the lease was taken "
      << std::chrono::duration_cast<std::chrono::milliseconds>(takes[0].answered - last).count()
      << " ms after its holder renewed it (of " << renewals.size() << " writes)";
  auto lease = api_->Get(kube::Leases, ns_, "it-lock");
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "second");
  EXPECT_EQ((*lease)["spec"]["leaseTransitions"], 1);
}

}  // namespace
}  // namespace ostrel::ctrl

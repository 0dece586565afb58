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
#include "platform/kube/testing/hooked_writer.h"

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

// The local times of each Lease write of one elector that held: when it was
// sent and when its answer came. The hooks run on the elector's thread; the
// test reads the writes once that thread has ended.
struct LeaseWrites {
  struct Write {
    std::chrono::steady_clock::time_point sent, answered;
  };
  explicit LeaseWrites(const kube::Writer& api) : writer(api) {
    auto isWrite = [](std::string_view verb) { return verb == "create" || verb == "update"; };
    writer.SetHook([this, isWrite](std::string_view verb, const kube::GroupVersionResource&,
                                   std::string_view, std::string_view) {
      if (isWrite(verb)) sent = std::chrono::steady_clock::now();
    });
    writer.SetAfter([this, isWrite](std::string_view verb, const kube::GroupVersionResource&,
                                    std::string_view, std::string_view, bool ok) {
      if (isWrite(verb) && ok) held.push_back({sent, std::chrono::steady_clock::now()});
    });
  }
  kube::testing::HookedWriter writer;
  std::chrono::steady_clock::time_point sent;
  std::vector<Write> held;
};

// The contender takes the lease only once the holder's last renewal is a
// lease duration old, whenever that comes: while the holder renews, or, a
// holder that stalls past its renew deadline having given the lease up, at
// the first run-out after it.
TEST_F(Runtime, LeaseIsHeldByOneAndTakenOverAfterItRunsOut) {
  LeaderElectionConfig lc{"it-lock", ns_, "first", 2000ms, 1500ms, 300ms, false};
  LeaseWrites firstWrites(*api_), secondWrites(*api_);
  LeaderElector first(firstWrites.writer, lc, {});
  lc.identity = "second";
  LeaderElector second(secondWrites.writer, lc, {});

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

  const auto& renewals = firstWrites.held;
  const auto& takes = secondWrites.held;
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

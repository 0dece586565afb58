/*
 * Checks the routing by giving the guarded kinds in one fake cluster a reason to be refused, so
 * that a 403 shows the request reached a validator and a 200 shows it fell through. A fake pod
 * guard counts its calls, and a counting sink sees whether a fall-through logs anything. A second
 * test runs without a pod guard and against an empty cluster.
 */
#include "webhooks/handlers/handlers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/logr/logr.h"
#include "webhooks/pkg/metadata/metadata.h"
#include "webhooks/pkg/testing/fixtures.h"

namespace ostrel::webhooks::handlers {
namespace {

using testing::Cluster;
using testing::Resource;
using testing::Review;

// Counts what reaches the log sink.
struct CountingSink final : logr::Sink {
  mutable std::atomic<int> records = 0;
  bool Enabled(int) const override { return true; }
  void Info(const logr::Entry&) const override { ++records; }
  void Error(const logr::Entry&) const override { ++records; }
  // Hands back the same sink, so records from named or extended loggers land in the one counter.
  // The weak pointer avoids a cycle that would keep the sink alive for good; it must be set before
  // the first call, or lock returns null.
  std::shared_ptr<const logr::Sink> WithValues(const logr::Fields&) const override { return self.lock(); }
  std::shared_ptr<const logr::Sink> WithName(std::string_view) const override { return self.lock(); }
  std::weak_ptr<const CountingSink> self;
};

struct FakePodGuard final : PodGuard {
  mutable int calls = 0;
  util::Response Validate(const util::Request&) const override {
    ++calls;
    return util::Response{false, 403, "Forbidden", "pod guard"};
  }
};

TEST(Dispatch, ByTheKindOfTheObjectCaseIncluded) {
  Cluster cl;
  cl.Namespace("ops");
  // Every guarded kind exists and keeps a Delete-policy volume, so each
  // validator that is reached refuses its deletion.
  cl.Create(Resource<v1beta1::Kafka>("ops", "x", 1));
  cl.Create(Resource<v1beta1::Zookeeper>("ops", "x", 1));
  cl.Create(Resource<v1beta1::KRaftController>("ops", "x", 1));
  cl.Create(Resource<v1beta1::QuarnDB>("ops", "x", 1));
  cl.Create(Resource<v1beta1::Vigilo>("ops", "x", 1));
  cl.Create(Resource<v1beta1::Connect>("ops", "x", 1));
  for (const char* c : {"data0-x-0", "data-x-0", "txnlog-x-0"}) cl.BoundClaim("ops", c, "Delete");
  // The type and cr-name labels name the owner, which the expected refusal repeats as kafka [x].
  cl.client.Put({{"apiVersion", "apps/v1"},
                 {"kind", "StatefulSet"},
                 {"metadata", {{"name", "x"}, {"namespace", "ops"}, {"labels", {{"type", "kafka"}, {"cr-name", "x"}}}}}});
  auto guard = std::make_unique<FakePodGuard>();
  // Kept because the handler takes ownership below; the pointer stays valid as long as h lives.
  FakePodGuard* pods = guard.get();
  auto sink = std::make_shared<CountingSink>();
  sink->self = sink;
  util::Decoder dec;
  ValidatingWebhookHandler h(cl.client, cl.client, cl.kinds, dec, log::Logger(logr::Logger{sink, 0}), std::move(guard));

  struct Case {
    const char* kind;
    int code;
    const char* message;  // "" = not compared
  } cases[] = {
      {"Kafka", 403, ""},           {"Zookeeper", 403, ""},
      {"KRaftController", 403, ""}, {"QuarnDB", 403, ""},
      {"Vigilo", 403, ""},          {"StatefulSet", 403, "statefulsets should not be deleted, instead delete kafka [x] itself"},
      {"Pod", 403, "pod guard"},    {"Eviction", 403, "pod guard"},
      {"Connect", 200, "request is allowed"},   {"ConfigMap", 200, "request is allowed"},
      {"Secret", 200, "request is allowed"},    {"pod", 200, "request is allowed"},
      {"kafka", 200, "request is allowed"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, as validators that refuse may log.
    int before = sink->records;
    auto r = h.Handle(Review(c.kind, "DELETE", "ops", "x"));
    EXPECT_EQ(r.code, c.code) << c.kind << ": " << r.message;
    if (*c.message) {
      EXPECT_EQ(r.message, c.message) << c.kind;
    }
    if (c.code == 200) {
      EXPECT_EQ(sink->records, before) << c.kind << " was logged";
    }
  }
  // Pod and Eviction make two calls; the lower-case pod must not add a third.
  EXPECT_EQ(pods->calls, 2);
}

TEST(Dispatch, VigiloAndQuarnDBUpdatesAreAlwaysAllowed) {
  Cluster cl;
  util::Decoder dec;
  ValidatingWebhookHandler h(cl.client, cl.client, cl.kinds, dec, log::Logger(), nullptr);
  for (const char* kind : {"Vigilo", "QuarnDB"}) {
    auto r = h.Handle(Review(kind, "UPDATE", "ops", "x"));
    EXPECT_EQ(r.code, 200);
    // The fall-through would say "request is allowed", so this text shows that a validator
    // answered.
    EXPECT_EQ(r.message, "operation allowed");
  }
  EXPECT_EQ(h.Handle(Review("Pod", "DELETE", "ops", "kafka-0")).message, "request is allowed");
}

}  // namespace
}  // namespace ostrel::webhooks::handlers

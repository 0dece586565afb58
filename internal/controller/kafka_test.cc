// The Kafka reconciler's REST client set-up and its block annotation, over
// kube::FakeClient: the kinds of its refusals and what reaches the factory.
#include "internal/controller/kafka.h"

#include <gtest/gtest.h>

#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/typed.h"
#include "platform/kube/fake.h"

namespace ostrel::controller {
namespace {

using controller_pkg::testing::RecordingRecorder;

struct Seen {
  std::string endpoint;
  bool credentials = false;
  http::HTTPClientConfig config;
};

class KafkaRest : public ::testing::Test {
 protected:
  KafkaRest() {
    KafkaReconciler::Factories f;
    f.KafkaRestBuilder = [this](const std::string& endpoint, const kafka_rest::Credentials* c,
                                const kafka_rest::HTTPClientConfig* config, const log::Logger&)
        -> errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> {
      seen.endpoint = endpoint;
      seen.credentials = c != nullptr;
      if (config != nullptr) seen.config = *config;
      return errors::Fail("stand-in");
    };
    reconciler = std::make_unique<KafkaReconciler>(
        Collaborators{client, client, {}, recorder},
        controller_pkg::NewBaseController(KafkaControllerName, client, recorder, {}), std::move(f));
  }
  v1beta1::Kafka Cluster(const json::Value& spec) {
    json::Value obj = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                       {"kind", "Kafka"},
                       {"metadata", {{"name", "kafka"}, {"namespace", "ns"}}},
                       {"spec", spec},
                       {"status",
                        {{"readyReplicas", 3},
                         {"services", {{"kafka-rest", {{"internalEndpoint", "http://kafka.ns.svc.cluster.local:8090"}}}}}}}};
    auto cr = k8s::FromObject<v1beta1::Kafka>(obj);
    EXPECT_TRUE(cr) << cr.error().Text();
    return *cr;
  }

  kube::FakeClient client;
  RecordingRecorder recorder;
  std::unique_ptr<KafkaReconciler> reconciler;
  Seen seen;
};

TEST_F(KafkaRest, RefusalsCarryTheirKinds) {
  const json::Value base = {{"replicas", 3}, {"image", {{"application", "a"}, {"init", "i"}}}, {"dataVolumeCapacity", "1Gi"}};
  auto rbac = [&](json::Value auth) {
    json::Value s = base;
    s["authorization"] = {{"type", "rbac"}};
    s["dependencies"] = {{"kafkaRest", {{"authentication", std::move(auth)}}}};
    return s;
  };
  struct Case {
    const char* name;
    json::Value spec;
    std::function<void(v1beta1::Kafka&)> change;
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"no ready broker", base, [](v1beta1::Kafka& k) { k.status.readyReplicas = 0; }, errors::KindClusterProvisioning,
       "kafka cluster [kafka] not in running state"},
      {"no endpoint yet", base, [](v1beta1::Kafka& k) { k.status.services.clear(); }, errors::KindClusterProvisioning,
       "kafka-rest endpoint not in status yet"},
      {"bearer without reference", rbac({{"type", "bearer"}}), nullptr, errors::KindInputValidationError,
       "missing kafka rest dependency configuration for authentication type bearer"},
      {"bearer without secret or directory", rbac({{"type", "oauthbearer"}, {"oauthbearer", json::Value::object()}}),
       nullptr, errors::KindInputValidationError,
       "missing kafka rest dependency configuration secret ref for authentication type oauthbearer"},
      {"oauth pass-through", rbac({{"type", "oauth"}, {"jaasConfigPassThrough", {{"secretRef", "j"}}}}), nullptr,
       errors::KindInputValidationError, "jaasConfigPassThrough not supported for kafka rest api dependency"},
      {"oauth without jaas", rbac({{"type", "oauth"}}), nullptr, errors::KindInputValidationError,
       "missing JassConfig secret ref for kafka rest api dependency"},
      {"plain under rbac", rbac({{"type", "plain"}}), nullptr, errors::KindInputValidationError,
       "authentication type plain not supported for kafka rest api dependency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1beta1::Kafka k = Cluster(c.spec);
    if (c.change) c.change(k);
    auto r = reconciler->KafkaRestClient(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(errors::GetKind(r.error()), c.kind);
  }
}

TEST_F(KafkaRest, PlainEndpointWithoutCredentials) {
  auto r = reconciler->KafkaRestClient(Cluster(
      {{"replicas", 3}, {"image", {{"application", "a"}, {"init", "i"}}}, {"dataVolumeCapacity", "1Gi"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stand-in");
  EXPECT_EQ(seen.endpoint, "http://kafka.ns.svc.cluster.local:8090");
  EXPECT_FALSE(seen.credentials);
  EXPECT_FALSE(seen.config.TLSEnabled);
  EXPECT_EQ(seen.config.TimeoutInSecond, 180);
}

// The reads of watched objects: the cache's copy when it has one (the API
// server's copy differs in the test so that the source shows), the API
// server's when the cache misses, NotFound when neither has it.
TEST(WatchedReader, CacheFirstAMissAskedOfTheServer) {
  kube::FakeClient cache, server;
  auto cm = [](const std::string& name, const std::string& from) {
    return json::Value{{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", name}, {"namespace", "ns"}}},
                       {"data", {{"from", from}}}};
  };
  ASSERT_TRUE(cache.Create(kube::ConfigMaps, "ns", cm("both", "cache")));
  ASSERT_TRUE(server.Create(kube::ConfigMaps, "ns", cm("both", "server")));
  ASSERT_TRUE(server.Create(kube::ConfigMaps, "ns", cm("new", "server")));
  RecordingRecorder recorder;
  const Collaborators c{cache, server, {}, recorder};
  const WatchedReader reader(c);
  struct Case {
    std::string name, from;  // from "" = NotFound
  };
  for (const auto& k : std::vector<Case>{{"both", "cache"}, {"new", "server"}, {"gone", ""}}) {
    SCOPED_TRACE(k.name);
    auto got = reader.Get(kube::ConfigMaps, "ns", k.name);
    if (k.from.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(kube::IsNotFound(got.error()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->at("data").at("from"), k.from);
  }
  auto list = reader.List(kube::ConfigMaps, "ns");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.size(), 1u);  // lists come from the cache
}

}  // namespace
}  // namespace ostrel::controller

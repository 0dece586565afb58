// The Tethra reconciler through the real Kafka REST client against the REST
// test server (answers written from the service's documentation): the link
// created with its settings, a mirror topic created, promoted and stopped
// with its KafkaTopic, the KafkaTopics of stopped topics and the unlisted
// mirror topics of an auto-creating link, the resync interval, a changed
// cluster refused before any request, and deletion failing the live mirror
// topics over before the link goes.

#include "internal/controller/day2/tethra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/controller/day2/fixture_test.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "platform/json/json.h"

namespace ostrel::controller::day2 {
namespace {

namespace rt = ::ostrel::restapi::core::testing;
namespace ann = controller_pkg::annotations;
using std::chrono::seconds;

constexpr char kLink[] = "/kafka/v3/clusters/dest-id/links/link";

std::string Mirrors(const std::vector<std::pair<std::string, std::string>>& topics) {
  std::string out = R"({"data":[)";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i) out += ",";
    out += R"({"link_name":"link","mirror_topic_name":")" + topics[i].first + R"(","source_topic_name":")" +
           topics[i].first + R"(","mirror_status":")" + topics[i].second + R"("})";
  }
  return out + "]}";
}

const status::Condition* FailedUpdate(const std::vector<v1beta1::Condition>& cs) {
  return status::FindStatusCondition(cs, "platform.ostrel.example/failed-update-tethra");
}

class TethraTest : public fixture::Day2Test {
 protected:
  TethraTest() {
    v1beta1::KafkaRestClass cls;
    cls.apiVersion = "platform.ostrel.example/v1beta1";
    cls.kind = "KafkaRestClass";
    cls.metadata.namespace_ = "apps";
    cls.metadata.name = "dest";
    cls.spec.kafkaRest = v1beta1::Day2HttpRestRef{};
    cls.spec.kafkaRest->endpoint = server.URL();
    cls.status.endpoint = server.URL();
    cls.status.kafkaClusterID = "dest-id";
    Put(cls);

    v1beta1::Tethra t;
    t.apiVersion = "platform.ostrel.example/v1beta1";
    t.kind = "Tethra";
    t.metadata.namespace_ = "apps";
    t.metadata.name = "link";
    t.metadata.uid = "3f2a9c1e-1111-4222-8333-444455556666";
    t.metadata.generation = 2;
    t.spec.destinationKafkaCluster = v1beta1::TethraKafkaCluster{};
    t.spec.destinationKafkaCluster->kafkaRestClassRef = v1beta1::KafkaRestClassRef{"dest", ""};
    t.spec.sourceKafkaCluster = v1beta1::TethraKafkaCluster{};
    t.spec.sourceKafkaCluster->clusterID = "src-id";
    t.spec.sourceKafkaCluster->bootstrapEndpoint = "src.example:9092";
    t.spec.configs = {{"consumer.offset.sync.ms", "1000"}};
    v1beta1::MirrorTopic m;
    m.name = "orders";
    t.spec.mirrorTopics = {m};
    Put(t);

    server.On("GET", "/kafka/v3/clusters/dest-id/topics/orders",
              rt::JSON(200, R"({"topic_name":"orders","replication_factor":3})"));
    server.On("GET", "/kafka/v3/clusters/dest-id/topics/payments",
              rt::JSON(200, R"({"topic_name":"payments","replication_factor":2})"));
    for (const char* topic : {"orders", "payments"}) {
      server.On("GET", std::string("/kafka/v3/clusters/dest-id/topics/") + topic + "/partitions",
                rt::JSON(200, R"({"data":[{"partition_id":0},{"partition_id":1},{"partition_id":2}]})"));
      server.On("GET", std::string("/kafka/v3/clusters/dest-id/topics/") + topic + "/configs",
                rt::JSON(200, R"({"data":[{"name":"cleanup.policy","value":"compact"},)"
                              R"({"name":"segment.bytes","value":"1","is_default":true}]})"));
    }
  }

  Outcome Run() { return r->Reconcile({}, "apps", "link"); }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& q : server.Requests()) out.push_back(q.Method + " " + q.Target);
    server.Clear();
    return out;
  }
  // Creates the link with "orders" active.
  void Created() {
    server.OnSequence("GET", kLink,
                      {rt::JSON(404, R"({"error_code":404,"message":"link not found"})"),
                       rt::JSON(200, R"({"link_name":"link","link_id":"l-1","tethra_id":"tethra-1"})")});
    server.On("POST", "/kafka/v3/clusters/dest-id/links", rt::NoContentType(204, ""));
    server.On("POST", std::string(kLink) + "/mirrors", rt::NoContentType(201, ""));
    server.OnSequence("GET", std::string(kLink) + "/mirrors",
                      {rt::JSON(200, Mirrors({})), rt::JSON(200, Mirrors({{"orders", "ACTIVE"}}))});
    Outcome o = Run();
    ASSERT_FALSE(o.err) << o.err.Text();
    server.On("PUT", std::string(kLink) + "/configs:alter", rt::NoContentType(204, ""));
  }

  rt::ReplayServer server;
  std::unique_ptr<TethraReconciler> r =
      Make<TethraReconciler>(TethraControllerName, kafka_rest::KafkaRestAPIFactory(kafka_rest::NewKafkaRestAPI));
};

TEST_F(TethraTest, CreatedPromotedStoppedAndDeleted) {
  Created();
  auto calls = Targets();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[0], std::string("GET ") + kLink);
  EXPECT_EQ(calls[1], "POST /kafka/v3/clusters/dest-id/links?link_name=link");
  EXPECT_EQ(calls[2], std::string("GET ") + kLink + "/mirrors");
  EXPECT_EQ(calls[3], std::string("POST ") + kLink + "/mirrors");
  EXPECT_EQ(calls.back(), std::string("GET ") + kLink);

  auto t = Get<v1beta1::Tethra>("link");
  EXPECT_EQ(t.status.state, "CREATED");
  EXPECT_EQ(t.status.appState, "Created");
  EXPECT_EQ(t.status.tethraName, "link");
  EXPECT_EQ(t.status.tethraID, "tethra-1");
  EXPECT_EQ(t.status.destinationKafkaClusterID, "dest-id");
  EXPECT_EQ(t.status.sourceKafkaClusterID, "src-id");
  EXPECT_EQ(t.status.numMirrorTopics, 1);
  EXPECT_EQ(t.status.mirrorTopics.at("orders").status, "ACTIVE");
  EXPECT_EQ(t.status.mirrorTopics.at("orders").replicationFactor, 3);
  EXPECT_EQ(t.status.observedGeneration, 2);
  EXPECT_EQ(fixture::AppReady(t.status.conditions).status, "True");
  ASSERT_NE(FailedUpdate(t.status.conditions), nullptr);
  EXPECT_EQ(FailedUpdate(t.status.conditions)->status, "False");
  EXPECT_EQ(t.metadata.finalizers, std::vector<std::string>{controller_pkg::TethraFinalizer});

  // Promotion: the call, then a KafkaTopic of the stopped topic; while it is
  // stopping the reconcile comes back after 15 s.
  Update<v1beta1::Tethra>("link", [](auto& t) { t.spec.mirrorTopics[0].state = "PROMOTE"; });
  server.On("POST", std::string(kLink) + "/mirrors:promote", rt::JSON(200, R"({"data":[{"mirror_topic_name":"orders"}]})"));
  server.OnSequence("GET", std::string(kLink) + "/mirrors",
                    {rt::JSON(200, Mirrors({{"orders", "ACTIVE"}})), rt::JSON(200, Mirrors({{"orders", "ACTIVE"}})),
                     rt::JSON(200, Mirrors({{"orders", "PENDING_STOPPED"}}))});
  Outcome o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, requeue);
  calls = Targets();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("POST ") + kLink + "/mirrors:promote"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("PUT ") + kLink + "/configs:alter"), 1);
  auto topic = Get<v1beta1::KafkaTopic>("varek-orders-3f2a9c1e");
  EXPECT_EQ(topic.spec.name, "orders");
  EXPECT_EQ(topic.spec.replicas, 3);
  EXPECT_EQ(topic.spec.partitionCount, 3);
  EXPECT_EQ(topic.spec.configs, (std::map<std::string, std::string>{{"cleanup.policy", "compact"}}));
  ASSERT_TRUE(topic.spec.kafkaRestClassRef);
  EXPECT_EQ(topic.spec.kafkaRestClassRef->name, "dest");
  t = Get<v1beta1::Tethra>("link");
  EXPECT_EQ(t.status.state, "CREATED");
  EXPECT_EQ(FailedUpdate(t.status.conditions)->status, "True");
  EXPECT_EQ(FailedUpdate(t.status.conditions)->reason, "TethraUpdateFailed");

  // Stopped: left alone, nothing promoted again.
  server.On("GET", std::string(kLink) + "/mirrors", rt::JSON(200, Mirrors({{"orders", "STOPPED"}})));
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.result, (ReconcileResult{true, seconds(300)}));
  calls = Targets();
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("POST")) << c;
  EXPECT_EQ(FailedUpdate(Get<v1beta1::Tethra>("link").status.conditions)->status, "False");

  // Deletion: the live mirror topic is failed over and gets its KafkaTopic,
  // the stopped one is left, then the link goes.
  server.On("GET", std::string(kLink) + "/mirrors",
            rt::JSON(200, Mirrors({{"orders", "STOPPED"}, {"payments", "PAUSED"}})));
  server.On("POST", std::string(kLink) + "/mirrors:failover",
            rt::JSON(200, R"({"data":[{"mirror_topic_name":"payments"}]})"));
  server.On("DELETE", kLink, rt::NoContentType(204, ""));
  Delete<v1beta1::Tethra>("link");
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  calls = Targets();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("POST ") + kLink + "/mirrors:failover"), 1);
  EXPECT_EQ(calls.back(), std::string("DELETE ") + kLink);
  EXPECT_EQ(Get<v1beta1::KafkaTopic>("varek-payments-3f2a9c1e").spec.replicas, 2);
  auto gone = k8s::GetResource<v1beta1::Tethra>(api, "apps", "link");
  EXPECT_TRUE(!gone || gone->metadata.finalizers.empty());
}

// Each topic that stops mirroring by promotion or failover ends up with its
// KafkaTopic: one already there for the same topic counts, a refused
// creation keeps neither the other topics nor a later reconcile from theirs.
// An auto-creating link keeps the mirror topics the spec does not list.
TEST_F(TethraTest, MirrorTopicsAndTheirKafkaTopics) {
  Created();
  using Topics = std::vector<std::pair<std::string, std::string>>;  // name, state
  using Objects = std::map<std::string, std::string>;               // KafkaTopic: topic
  const std::string O = "varek-orders-3f2a9c1e", P = "varek-payments-3f2a9c1e";
  const std::string promote = std::string("POST ") + kLink + "/mirrors:promote";
  const std::string failover = std::string("POST ") + kLink + "/mirrors:failover";
  const std::string deleted = "DELETE /kafka/v3/clusters/dest-id/topics/auto.t";
  struct Case {
    std::string name;
    Topics spec;
    Topics before, after;  // the link's mirror topics before the pass, and after its calls
    Objects existing;
    std::set<std::string> refused;  // KafkaTopics whose creation the API server refuses
    bool autoCreate;
    Objects want;
    bool failed;                    // the failed-update condition
    std::set<std::string> changes;  // the requests that change the cluster
  } cases[] = {
      {"promoted", {{"orders", "PROMOTE"}}, {{"orders", "ACTIVE"}}, {{"orders", "STOPPED"}}, {}, {}, false,
       {{O, "orders"}}, false, {promote}},
      {"promoted, its KafkaTopic already there", {{"orders", "PROMOTE"}}, {{"orders", "ACTIVE"}},
       {{"orders", "STOPPED"}}, {{O, "orders"}}, {}, false, {{O, "orders"}}, false, {promote}},
      {"promoted, the name taken by another topic", {{"orders", "PROMOTE"}}, {{"orders", "ACTIVE"}},
       {{"orders", "STOPPED"}}, {{O, "other"}}, {}, false, {{O, "other"}}, true, {promote}},
      {"promoted, the creation refused", {{"orders", "PROMOTE"}}, {{"orders", "ACTIVE"}}, {{"orders", "STOPPED"}}, {},
       {O}, false, {}, true, {promote}},
      {"two promoted, the first creation refused", {{"orders", "PROMOTE"}, {"payments", "PROMOTE"}},
       {{"orders", "ACTIVE"}, {"payments", "ACTIVE"}}, {{"orders", "STOPPED"}, {"payments", "STOPPED"}}, {}, {O},
       false, {{P, "payments"}}, true, {promote}},
      {"failed over", {{"orders", "FAILOVER"}}, {{"orders", "PAUSED"}}, {{"orders", "STOPPED"}}, {}, {}, false,
       {{O, "orders"}}, false, {failover}},
      {"stopped by an earlier promotion, no KafkaTopic", {{"orders", "PROMOTE"}}, {{"orders", "STOPPED"}},
       {{"orders", "STOPPED"}}, {}, {}, false, {{O, "orders"}}, false, {}},
      {"stopping after an earlier failover, no KafkaTopic", {{"orders", "FAILOVER"}}, {{"orders", "PENDING_STOPPED"}},
       {{"orders", "STOPPED"}}, {}, {}, false, {{O, "orders"}}, false, {}},
      {"stopped, its KafkaTopic there", {{"orders", "PROMOTE"}}, {{"orders", "STOPPED"}}, {{"orders", "STOPPED"}},
       {{O, "orders"}}, {}, false, {{O, "orders"}}, false, {}},
      {"auto-creating link, an unlisted mirror topic", {{"orders", ""}}, {{"orders", "ACTIVE"}, {"auto.t", "ACTIVE"}},
       {{"orders", "ACTIVE"}, {"auto.t", "ACTIVE"}}, {}, {}, true, {}, false, {}},
      {"an unlisted mirror topic", {{"orders", ""}}, {{"orders", "ACTIVE"}, {"auto.t", "ACTIVE"}},
       {{"orders", "ACTIVE"}}, {}, {}, false, {}, false, {deleted}},
  };
  server.On("POST", std::string(kLink) + "/mirrors:promote", rt::JSON(200, R"({"data":[]})"));
  server.On("POST", std::string(kLink) + "/mirrors:failover", rt::JSON(200, R"({"data":[]})"));
  server.On("GET", "/kafka/v3/clusters/dest-id/topics/auto.t",
            rt::JSON(200, R"({"topic_name":"auto.t","replication_factor":3})"));
  server.On("DELETE", "/kafka/v3/clusters/dest-id/topics/auto.t", rt::NoContentType(204, ""));
  const auto topics = k8s::ResourceOf<v1beta1::KafkaTopic>().GVR();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& o : {O, P}) (void)api.Delete(topics, "apps", o);
    for (const auto& [object, topic] : c.existing) {
      v1beta1::KafkaTopic kt;
      kt.metadata.namespace_ = "apps";
      kt.metadata.name = object;
      kt.spec.name = topic;
      Put(kt);
    }
    api.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                    std::string_view name) -> std::optional<kube::ApiError> {
      if (verb == "create" && r == topics && c.refused.contains(std::string(name)))
        return kube::ApiError{500, "InternalError", "etcd is unavailable", std::nullopt};
      return std::nullopt;
    });
    Update<v1beta1::Tethra>("link", [&](auto& t) {
      t.spec.mirrorTopics.clear();
      for (const auto& [name, state] : c.spec) {
        v1beta1::MirrorTopic m;
        m.name = name;
        m.state = state;
        t.spec.mirrorTopics.push_back(m);
      }
      t.spec.mirrorTopicOptions.reset();
      if (c.autoCreate) {
        t.spec.mirrorTopicOptions = v1beta1::MirrorTopicOptions{};
        t.spec.mirrorTopicOptions->autoCreateTopics = v1beta1::AutoCreateTopicsConfig{true, {}};
      }
    });
    server.OnSequence("GET", std::string(kLink) + "/mirrors",
                      {rt::JSON(200, Mirrors(c.before)), rt::JSON(200, Mirrors(c.before)),
                       rt::JSON(200, Mirrors(c.after))});
    server.Clear();
    Outcome o = Run();
    api.SetHook(nullptr);
    ASSERT_FALSE(o.err) << o.err.Text();
    auto list = k8s::ListResources<v1beta1::KafkaTopicList>(api, "apps");
    ASSERT_TRUE(list) << list.error().Text();
    Objects got;
    for (const auto& kt : list->items.value_or(std::vector<v1beta1::KafkaTopic>{}))
      got[kt.metadata.name] = kt.spec.name;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(FailedUpdate(Get<v1beta1::Tethra>("link").status.conditions)->status, c.failed ? "True" : "False");
    std::set<std::string> changes;
    for (const auto& call : Targets())
      if (!call.starts_with("GET") && !call.ends_with("/configs:alter")) changes.insert(call);
    EXPECT_EQ(changes, c.changes);
  }
}

TEST_F(TethraTest, LinkSettingsSent) {
  server.OnSequence("GET", kLink, {rt::JSON(404, "{}"), rt::JSON(200, R"({"link_name":"link","tethra_id":"t"})")});
  server.On("POST", "/kafka/v3/clusters/dest-id/links", rt::NoContentType(204, ""));
  server.On("GET", std::string(kLink) + "/mirrors", rt::JSON(200, Mirrors({})));
  server.On("POST", std::string(kLink) + "/mirrors", rt::NoContentType(201, ""));
  Update<v1beta1::Tethra>("link", [](auto& t) { t.spec.mirrorTopics.clear(); });
  ASSERT_FALSE(Run().err);
  std::optional<rt::Recorded> create;
  for (const auto& q : server.Requests())
    if (q.Method == "POST" && q.Path() == "/kafka/v3/clusters/dest-id/links") create = q;
  ASSERT_TRUE(create);
  auto body = json::Value::parse(create->Body);
  EXPECT_EQ(body["source_cluster_id"], "src-id");
  std::map<std::string, std::string> configs;
  for (const auto& c : body["configs"]) configs[c["name"].get<std::string>()] = c["value"].get<std::string>();
  EXPECT_EQ(configs, (std::map<std::string, std::string>{
                         {"acl.sync.enable", "false"},
                         {"bootstrap.servers", "src.example:9092"},
                         {"config.providers", "file"},
                         {"config.providers.file.class", "org.apache.kafka.common.config.provider.FileConfigProvider"},
                         {"consumer.offset.sync.enable", "false"},
                         {"consumer.offset.sync.ms", "1000"},
                         {"security.protocol", "PLAINTEXT"}}));
}

TEST_F(TethraTest, ResyncInterval) {
  Created();
  struct Case {
    std::optional<std::string> value;
    ReconcileResult want;
  } cases[] = {
      {std::nullopt, {true, seconds(300)}}, {"60", {true, seconds(60)}}, {"0", result},
      {"abc", {true, seconds(300)}},        {"-5", {true, seconds(300)}},
  };
  server.On("GET", std::string(kLink) + "/mirrors", rt::JSON(200, Mirrors({{"orders", "ACTIVE"}})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    Update<v1beta1::Tethra>("link", [&](auto& t) {
      if (c.value)
        t.metadata.annotations[ann::TethraReconcileIntervalAnnotation] = *c.value;
      else
        t.metadata.annotations.erase(ann::TethraReconcileIntervalAnnotation);
    });
    Outcome o = Run();
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.result, c.want);
  }
}

TEST_F(TethraTest, AnotherClusterRefusedBeforeAnyRequest) {
  Created();
  server.Clear();
  Update<v1beta1::KafkaRestClass>("dest", [](auto& c) { c.status.kafkaClusterID = "other-id"; });
  Outcome o = Run();
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text(), "spec.destinationKafkaCluster cannot be changed");
  EXPECT_EQ(errors::GetKind(o.err), errors::KindNotSupportIssue);
  EXPECT_TRUE(server.Requests().empty());
  auto t = Get<v1beta1::Tethra>("link");
  EXPECT_EQ(t.status.state, "ERROR");
  EXPECT_EQ(t.status.destinationKafkaClusterID, "dest-id");

  // The remote side too.
  Update<v1beta1::KafkaRestClass>("dest", [](auto& c) { c.status.kafkaClusterID = "dest-id"; });
  Update<v1beta1::Tethra>("link", [](auto& t) { t.spec.sourceKafkaCluster->clusterID = "moved"; });
  o = Run();
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text(), "spec.sourceKafkaCluster cannot be changed");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TethraTest, FailedCreationIsReleasedWithoutARequest) {
  server.On("GET", kLink, rt::JSON(404, "{}"));
  server.On("POST", "/kafka/v3/clusters/dest-id/links",
            rt::JSON(400, R"({"error_code":400,"message":"bootstrap servers unreachable"})"));
  Outcome o = Run();
  EXPECT_FALSE(o.err);  // mapped: a Warning event and a new attempt
  EXPECT_EQ(o.result, (ReconcileResult{true, seconds(10)}));
  auto t = Get<v1beta1::Tethra>("link");
  EXPECT_EQ(t.status.state, "ERROR");
  EXPECT_EQ(t.status.appState, "Failed");
  EXPECT_EQ(fixture::AppReady(t.status.conditions).reason, "CreateFailed");
  auto ev = events.Take();
  ASSERT_FALSE(ev.empty());
  EXPECT_NE(ev.back().find("Warning"), std::string::npos);

  server.Clear();
  Delete<v1beta1::Tethra>("link");
  o = Run();
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_TRUE(server.Requests().empty());
  auto gone = k8s::GetResource<v1beta1::Tethra>(api, "apps", "link");
  EXPECT_TRUE(!gone || gone->metadata.finalizers.empty());
}

}  // namespace
}  // namespace ostrel::controller::day2

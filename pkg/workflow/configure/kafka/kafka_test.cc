/*
 * Runs the dynamic configuration workflow in memory and checks the order of broker updates, the
 * resulting condition, the stored annotation and the kind of each error. A fixture joins a fake
 * Kubernetes client, a replay server in the place of the Kafka REST API, a table-driven broker
 * check and a consumer fed from a list of records. A test stores a Kafka resource, fills the
 * record list if Secrets matter, builds a workflow and calls SetupConfigure before
 * HandleConfigure. The fakes belong to the fixture, so their state carries over between the
 * workflows of one test.
 */
#include "pkg/workflow/configure/kafka/kafka.h"

#include <thread>

#include <gtest/gtest.h>

#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/workflow/configure/util/util.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::workflow::configure::kafka {
namespace {

using namespace std::chrono_literals;
namespace rt = restapi::core::testing;
namespace fx = operator_runtime::roll::testing;
const log::Logger kLog;

// The broker check, answered from a table by pod ordinal.
class CheckOnly final : public roll::Roll {
 public:
  // Ordinals in call order, so a test can check the sequence of checks as well as their number.
  std::vector<std::int32_t> asked;
  // Only exceptions need an entry, since an ordinal that is not listed counts as running. With
  // {{1, false}}, ordinal 2 passes and ordinal 1 fails.
  std::map<std::int32_t, bool> running;
  errors::Status Component(const roll::Context&) override { return {}; }
  v1beta1::Condition GetRollingCondition(const json::Value&) override { return {}; }
  bool IsRollMetadataAnnotationPresent(const json::Value&) override { return false; }
  errors::Status Kafka(const roll::Context&) override { return {}; }
  errors::Status Prepare(const roll::Context&, std::int32_t, json::Value&, const json::Value&) override { return {}; }
  errors::Result<bool> ValidateBroker(const roll::Context&, std::int32_t brokerId) override {
    asked.push_back(brokerId);
    auto it = running.find(brokerId);
    return it == running.end() || it->second;
  }
};

// A consumer whose reads hand out the records of `topic`, then time out.
struct Topic {
  std::vector<std::string> records;
  // Raised by the fixture's builder for each consumer it makes; 0 proves that the workflow never
  // tried to connect.
  int consumers = 0;
  consumer::ConfigMap settings;
};
// Refers to the fixture's Topic but keeps its own read position, so each new consumer starts again
// at the first record.
class TopicReader final : public consumer::KafkaConsumer {
 public:
  explicit TopicReader(Topic& t) : t_(t) {}
  errors::Status SubscribeTopics(const std::vector<std::string>&) override { return {}; }
  // The timeout argument is ignored: a read past the last record reports kErrTimedOut at once, so
  // a test of missing records need not sit through real read time-outs.
  errors::Result<consumer::Message> ReadMessage(std::chrono::milliseconds) override {
    if (next_ >= t_.records.size())
      return std::unexpected(errors::ErrorValue(std::make_shared<consumer::KafkaError>(consumer::kErrTimedOut, "timed out")));
    consumer::Message m;
    m.Value = t_.records[next_++];
    return m;
  }
  errors::Status CommitMessage(const consumer::Message&) override { return {}; }
  errors::Status Close() override { return {}; }

 private:
  Topic& t_;
  std::size_t next_ = 0;
};

// Within this file the fixture's name hides the workflow interface Configure of the enclosing
// namespace. The workflows it builds hold references and pointers to its members, so they must not
// outlive it.
class Configure : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rest = kafka_rest::NewKafkaRestAPI(server_.URL(), nullptr, nullptr, kLog);
    ASSERT_TRUE(rest);
    rest_ = std::move(*rest);
    // Ids 0 to 102 cover the tests with offset 0 as well as the one with offset 100, whose highest
    // broker is 102.
    for (int b = 0; b < 103; ++b)
      server_.On("POST", "/kafka/v3/clusters/c1/brokers/" + std::to_string(b) + "/configs:alter", rt::NoContentType(204, ""));
    Secret("in-kafka-kafka-properties",
           {{"kafka-go.json", R"({"listenerConfigs":{"bootstrap.servers":"kafka.ns.svc.cluster.local:9071"}})"}});
    // The hash h1 is the last part of the records the workflow waits for, such as
    // "ostrel.operator.kafka-t-pkcs12-100.h1".
    Secret("kafka-t-pkcs12", {{"secretHash.json", R"({"secretHash":"h1","secretName":"kafka-t-pkcs12"})"}});
  }
  void Secret(const std::string& name, std::map<std::string, std::string> data) {
    json::Value d = json::Value::object();
    // Kubernetes carries Secret data as base64, so tests pass plain text and it is encoded here.
    for (const auto& [k, v] : data) d[k] = base64::Encode(v);
    client_.Put({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", "ns"}}}, {"data", d}});
  }
  // Switches dynamic configuration on whatever annotations are passed. Any earlier resource is
  // deleted first, so a test can call this again with other replicas, offset or annotations and
  // keep nothing from the previous one.
  json::Value Kafka(int replicas, int offset, std::map<std::string, std::string> annotations = {}) {
    annotations["platform.ostrel.example/enable-dynamic-configs"] = "true";
    auto cr = fx::KafkaResource("ns", "kafka", annotations);
    cr["status"] = {{"clusterID", "c1"}, {"replicas", replicas}, {"brokerIdOffset", offset}};
    client_.Delete(fx::KafkaGVR(), "ns", "kafka");
    return client_.Put(cr);
  }
  std::unique_ptr<KafkaConfigure> Workflow(const std::string& dynamic) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "kafka-shared-config"}, {"namespace", "ns"}}},
                      {"data", {{"kafka-dynamic.properties", dynamic}}}};
    auto w = std::make_unique<KafkaConfigure>(
        client_, client_, &roll_, rest_.get(), cm, DynamicConfigTopicName,
        [this](const consumer::ConfigMap& settings, const log::Logger&)
            -> errors::Result<std::unique_ptr<consumer::KafkaConsumer>> {
          ++topic_.consumers;
          topic_.settings = settings;
          return std::unique_ptr<consumer::KafkaConsumer>(std::make_unique<TopicReader>(topic_));
        },
        kLog);
    // The reader never waits, so the time-outs count its empty reads; the
    // wait's whole deadline (11 read time-outs) stays clear of the pauses of a
    // loaded machine (with 1 ms reads it ran out before the fourth record).
    w->SetConsumerTimeouts(500ms, 10);
    return w;
  }
  // Reading also clears the request log, so each call reports only the updates since the last one.
  std::vector<std::string> Updated() {
    std::vector<std::string> out;
    for (const auto& r : server_.APIRequests()) out.push_back(r.Path());
    server_.Clear();
    return out;
  }
  static std::string Alter(int broker) {
    return "/kafka/v3/clusters/c1/brokers/" + std::to_string(broker) + "/configs:alter";
  }

  rt::ReplayServer server_;
  std::unique_ptr<kafka_rest::KafkaRestClient> rest_;
  kube::FakeClient client_{&fx::Kinds()};
  CheckOnly roll_;
  Topic topic_;
};

// The first value lies in the directory "t" under /mnt/sslcerts and so leads to the Secret
// "kafka-t-pkcs12". The second resolves to /mnt/secrets/p, outside that mount, and adds no Secret.
const char kSettings[] = "ssl.keystore.location=/mnt/sslcerts/t/keystore.p12\nssl.keystore.password=${file:/mnt/secrets/p:k}";

TEST_F(Configure, SyncedThenEveryBrokerHighestFirst) {
  auto cr = Kafka(3, 100, {{util::BrokerPostCheckDelayAnnotation, "0"}});
  // One record is needed for each broker id from 100 to 102. They come out of order with a foreign
  // record between them, so the wait must neither rely on order nor stop at a record it does not
  // expect.
  topic_.records = {"ostrel.operator.kafka-t-pkcs12-101.h1", "other", "ostrel.operator.kafka-t-pkcs12-100.h1",
                    "ostrel.operator.kafka-t-pkcs12-102.h1"};
  auto w = Workflow(kSettings);
  ASSERT_TRUE(w->SetupConfigure({}, cr));
  EXPECT_EQ(topic_.settings.at("bootstrap.servers"), "kafka.ns.svc.cluster.local:9071");
  EXPECT_EQ(topic_.settings.at("auto.offset.reset"), "earliest");
  ASSERT_TRUE(w->HandleConfigure({}, cr));
  EXPECT_EQ(Updated(), (std::vector<std::string>{Alter(102), Alter(101), Alter(100)}));
  EXPECT_EQ(roll_.asked, (std::vector<std::int32_t>{2, 1, 0}));  // the broker check gets the pod ordinal
  EXPECT_EQ(w->GetCondition().reason, "DynamicConfigsUpdated");
  auto stored = *client_.Stored(fx::KafkaGVR(), "ns", "kafka");
  // The list is in ascending broker order although the records arrived as 101, 100, 102. A stable
  // order matters because the next run compares the whole joined string.
  EXPECT_EQ(stored["metadata"]["annotations"][util::DynamicConfigsLastAppliedAnnotation],
            "ostrel.operator.kafka-t-pkcs12-100.h1,ostrel.operator.kafka-t-pkcs12-101.h1,"
            "ostrel.operator.kafka-t-pkcs12-102.h1");

  // The next run finds it applied: no consumer, no REST call.
  topic_.consumers = 0;
  auto again = Workflow(kSettings);
  ASSERT_TRUE(again->SetupConfigure({}, stored));
  ASSERT_TRUE(again->HandleConfigure({}, stored));
  EXPECT_EQ(topic_.consumers, 0);
  EXPECT_TRUE(Updated().empty());
  EXPECT_EQ(again->GetCondition().reason, "DynamicConfigsSkipped");
}

TEST_F(Configure, SettingsWithoutSecrets) {
  // The capital letter is deliberate input: the switch is compared without regard to case.
  auto cr = Kafka(2, 0, {{util::BrokerPostCheckAnnotation, "Disable"}});
  auto w = Workflow("log.cleaner.threads=2");
  ASSERT_TRUE(w->SetupConfigure({}, cr));
  ASSERT_TRUE(w->HandleConfigure({}, cr));
  EXPECT_EQ(topic_.consumers, 0);  // nothing to wait for: no connection to Kafka
  EXPECT_EQ(Updated(), (std::vector<std::string>{Alter(1), Alter(0)}));
  EXPECT_TRUE(roll_.asked.empty());
  auto stored = *client_.Stored(fx::KafkaGVR(), "ns", "kafka");
  EXPECT_EQ(stored["metadata"]["annotations"][util::DynamicConfigsLastAppliedAnnotation], "");
  auto later = Workflow("log.cleaner.threads=2");
  ASSERT_TRUE(later->SetupConfigure({}, stored));
  EXPECT_TRUE(later->ShouldSkipConfigure());
}

TEST_F(Configure, Failures) {
  // The records do not all arrive.
  auto cr = Kafka(2, 0);
  // Two brokers need two records, but only broker 0 has one, so the reads time out until the wait
  // gives up.
  topic_.records = {"ostrel.operator.kafka-t-pkcs12-0.h1"};
  auto w = Workflow(kSettings);
  auto r = w->SetupConfigure({}, cr);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindConfigureRequeue);
  EXPECT_EQ(w->GetCondition().reason, "DynamicConfigsSecretNotSynced");
  EXPECT_EQ(w->GetCondition().message, "Cluster configure waiting for secrets to sync");

  // The listener settings are missing.
  client_.Delete(kube::Secrets, "ns", "in-kafka-kafka-properties");
  w = Workflow(kSettings);
  ASSERT_FALSE(w->SetupConfigure({}, cr));
  EXPECT_EQ(w->GetCondition().reason, "DynamicConfigsUpdateError");
  Secret("in-kafka-kafka-properties", {{"kafka-go.json", R"({"listenerConfigs":{}})"}});

  // The update of broker 1 fails: broker 2 keeps its new settings, 0 is not reached.
  cr = Kafka(3, 0, {{util::BrokerPostCheckAnnotation, "disable"}});
  server_.On("POST", Alter(1), rt::JSON(500, R"({"error_code":500,"message":"boom"})"));
  w = Workflow("log.cleaner.threads=2");
  ASSERT_TRUE(w->SetupConfigure({}, cr));
  r = w->HandleConfigure({}, cr);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindConfigureRequeue);
  // The failed request to broker 1 is logged too; the missing Alter(0) shows that the loop stopped
  // there.
  EXPECT_EQ(Updated(), (std::vector<std::string>{Alter(2), Alter(1)}));
  EXPECT_EQ(w->GetCondition().reason, "DynamicConfigsUpdateError");

  // A broker that does not run after its update.
  server_.On("POST", Alter(1), rt::NoContentType(204, ""));
  // The check is on again, and a delay of 0 avoids the default wait of 60 s after each update.
  cr = Kafka(3, 0, {{util::BrokerPostCheckDelayAnnotation, "0"}});
  roll_.running = {{1, false}};
  w = Workflow("log.cleaner.threads=2");
  ASSERT_TRUE(w->SetupConfigure({}, cr));
  r = w->HandleConfigure({}, cr);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindConfigureIssue);
  EXPECT_EQ(r.error().Text(), "broker validation checks failed on broker 1");

  // No REST client.
  KafkaConfigure none(client_, client_, &roll_, nullptr, std::nullopt, DynamicConfigTopicName, {}, kLog);
  // Without a shared ConfigMap setup has no settings to prepare and succeeds; the missing REST
  // client is reported only by HandleConfigure.
  ASSERT_TRUE(none.SetupConfigure({}, cr));
  r = none.HandleConfigure({}, cr);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindOperatorIssue);
  EXPECT_EQ(none.GetCondition().reason, "DynamicConfigsUpdateError");
}

TEST_F(Configure, TheValidationWaitEndsOnStop) {
  auto cr = Kafka(1, 0);  // the default delay of 60 s
  auto w = Workflow("log.cleaner.threads=2");
  // Setup finishes before the stopping thread starts, so the stop request can only meet
  // HandleConfigure.
  ASSERT_TRUE(w->SetupConfigure({}, cr));
  std::stop_source stop;
  http::RequestContext ctx;
  ctx.Stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->HandleConfigure(ctx, cr));
  // The limit of 10 s lies well between the stop at about 100 ms and the full delay of 60 s, so a
  // slow machine passes but an uninterrupted wait fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this join; destroying a
  // joinable std::thread would end the whole process.
  stopper.join();
}

}  // namespace
}  // namespace ostrel::workflow::configure::kafka

/*
 * Sends deletion and eviction requests for broker pods through the guard's Validate and checks the
 * code, the message and the marker left on the Kafka resource. The fixture stores one Kafka
 * resource and three ready broker pods, and a test shapes its case by editing those objects. The
 * minISR verdict comes either from a counting fake or from the metadata handler reading canned
 * replies of a replay server. Validators are built anew for the requests, so what one request
 * passes to the next lies in the stored objects. The last two tests check the broker id and the
 * marker's JSON without a cluster.
 */
#include "webhooks/pkg/resources/pod/pod.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/restapi/core/testing/replay_server.h"
#include "webhooks/pkg/metadata/metadata.h"
#include "webhooks/pkg/testing/fixtures.h"

namespace ostrel::webhooks::resources::pod {
namespace {

namespace rt = restapi::core::testing;
using testing::Cluster;
using testing::Review;

const std::string kMarker = metadata::InflightKafkaPodDeletionAnnotation;

// Answers what the test sets and counts the calls.
struct FakeMetadata final : IKafkaMetadataHandler {
  // Both fields are shared pointers because Guard hands the validator a copy of the fake: the copy
  // and the fixture's member then see the same counter and the same verdict. It also lets the
  // const method below count its calls.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> triggers = std::make_shared<std::atomic<bool>>(false);
  errors::Result<bool> DoesDeletionTriggerMinIsr(const http::RequestContext&, const kafka_rest::KafkaRestClient&,
                                                 const std::string&, std::int32_t, std::int32_t,
                                                 const std::vector<std::string>&, const log::Logger&) const override {
    ++*calls;
    return triggers->load();
  }
};

// The defaults describe a healthy broker whose app label equals the name of the fixture's Kafka
// resource. Putting a pod under an existing name replaces it, which is how tests turn kafka-0 into
// an unready or terminating pod.
json::Value Pod(const std::string& name, bool ready = true, const std::string& type = "kafka") {
  json::Value pod = {{"apiVersion", "v1"},
                     {"kind", "Pod"},
                     {"metadata", {{"name", name}, {"namespace", "ops"}, {"labels", {{"app", "kafka"}, {metadata::PodTypeLabel, type}}}}},
                     {"status", {{"phase", "Running"}, {"containerStatuses", {{{"name", "kafka"}, {"ready", ready}}}}}}};
  return pod;
}

class PodGuardTest : public ::testing::Test {
 public:
  // Also called by hand from the table test to put back what a case has changed, after that test
  // has deleted the Kafka resource.
  void SetUp() override {
    cl.Namespace("ops");
    v1beta1::Kafka k = testing::Resource<v1beta1::Kafka>("ops", "kafka", 3);
    // Three replicas with a minISR of 2 leave one broker to spare: a partition in sync on all
    // three may lose one and keep 2, while a second loss would leave 1.
    k.status.minISR = 2;
    cl.Create(k);
    for (int i = 0; i < 3; ++i) cl.client.Put(Pod("kafka-" + std::to_string(i)));
    // The id c1 given here is the one in the path that Replicas answers.
    server.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[{"cluster_id":"c1"}]})"));
  }
  // The validator with the real metadata handler, or the fake.
  PodValidator Guard(bool fake = true) {
    std::unique_ptr<IKafkaMetadataHandler> md;
    if (fake) {
      md = std::make_unique<FakeMetadata>(metadata);
    } else {
      md = std::make_unique<KafkaMetadataHandler>();
    }
    // The validator keeps references to the client and the decoder, and both lambdas capture the
    // fixture, so it must not outlive the test.
    return PodValidator(
        cl.client, cl.client, dec, std::move(md),
        [this](const v1beta1::Kafka&) { return kafka_rest::NewKafkaRestAPI(server.URL(), nullptr, nullptr, {}); },
        log::Logger(), [this] { return now; });
  }
  // Needs the Kafka resource to exist, since the result is dereferenced unchecked; Marker copes
  // with its absence.
  json::Value Kafka() { return *cl.client.Stored(k8s::ResourceOf<v1beta1::Kafka>().GVR(), "ops", "kafka"); }
  void EditKafka(const std::function<void(json::Value&)>& f) {
    json::Value k = Kafka();
    f(k);
    cl.client.Put(k);
  }
  // Gives nullopt when the Kafka resource is gone, when it has no marker annotation and when the
  // annotation's text does not parse.
  std::optional<KafkaDeleteMetadata> Marker() {
    auto stored = cl.client.Stored(k8s::ResourceOf<v1beta1::Kafka>().GVR(), "ops", "kafka");
    if (!stored) return std::nullopt;
    json::Value k = *stored;
    auto a = k["metadata"].value("annotations", json::Value::object());
    if (!a.contains(kMarker)) return std::nullopt;
    return KafkaDeleteMetadata::Unmarshal(a[kMarker].get<std::string>());
  }
  // The pod stays Running and ready, so the deletionTimestamp, which Kubernetes sets once a
  // deletion has begun, is the one thing that tells it from a healthy pod.
  void Terminating(const std::string& pod) {
    json::Value p = Pod(pod);
    p["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
    cl.client.Put(p);
  }
  void Replicas(const std::string& data) {
    server.On("GET", "/kafka/v3/clusters/c1/topics/-/partitions/-/replica-status", rt::JSON(200, data));
  }

  Cluster cl;
  util::Decoder dec;
  FakeMetadata metadata;
  rt::ReplayServer server;
  // Read once per fixture, so time stands still within a test and a marker is only as old as the
  // start time written into it.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Each case must be answered before the metadata handler is asked and must leave no marker behind.
// The upper-case type proves its point indirectly: an unready pod gets the non-ready answer only
// if KAFKA was accepted as a broker type.
TEST_F(PodGuardTest, EarlyAnswersNeedNoRestCallAndNoMarker) {
  struct Case {
    const char* name;
    std::function<void(PodGuardTest&)> setup;
    const char* pod;
    int code;
    std::string message;
  } cases[] = {
      {"gone", [](PodGuardTest&) {}, "kafka-9", 200, "pod already deleted"},
      {"zookeeper pod", [](PodGuardTest& t) { t.cl.client.Put(Pod("zk-0", true, "zookeeper")); }, "zk-0", 200,
       "pod does not belong to a kafka cluster"},
      {"type in upper case", [](PodGuardTest& t) { t.cl.client.Put(Pod("kafka-0", false, "KAFKA")); }, "kafka-0", 200,
       "pod is in non-ready state"},
      {"terminating", [](PodGuardTest& t) { t.Terminating("kafka-0"); }, "kafka-0", 200, "pod already being deleted"},
      {"not ready", [](PodGuardTest& t) { t.cl.client.Put(Pod("kafka-0", false)); }, "kafka-0", 200,
       "pod is in non-ready state"},
      {"pending", [](PodGuardTest& t) {
         // The container still reports ready, so the phase alone must lead to the non-ready
         // answer.
         json::Value p = Pod("kafka-0");
         p["status"]["phase"] = "Pending";
         t.cl.client.Put(p);
       },
       "kafka-0", 200, "pod is in non-ready state"},
      {"namespace opt-out",
       [](PodGuardTest& t) { t.cl.Namespace("ops", {{metadata::AllowKafkaPodDeletionLabel, "True"}}); }, "kafka-0", 200,
       std::string("namespace has label: ") + metadata::AllowKafkaPodDeletionLabel},
      {"no app label", [](PodGuardTest& t) {
         // The type label stays, so the pod still counts as a broker and the missing app label is
         // an error with code 400, not a pass like the zookeeper pod's.
         json::Value p = Pod("kafka-0");
         p["metadata"]["labels"].erase("app");
         t.cl.client.Put(p);
       },
       "kafka-0", 400, "pod [kafka-0] missing app label"},
      {"kafka disabled",
       [](PodGuardTest& t) { t.EditKafka([](json::Value& k) { k["metadata"]["labels"][metadata::DisableLabel] = "true"; }); },
       "kafka-0", 200, std::string("kafka has label: ") + metadata::DisableLabel},
      {"kafka opt-out",
       [](PodGuardTest& t) {
         // Together with "True" on the namespace, this shows that the label's value is compared
         // without regard to case.
         t.EditKafka([](json::Value& k) { k["metadata"]["labels"][metadata::AllowKafkaPodDeletionLabel] = "TRUE"; });
       },
       "kafka-0", 200, std::string("kafka has label: ") + metadata::AllowKafkaPodDeletionLabel},
      {"shrink done",
       [](PodGuardTest& t) {
         t.EditKafka([](json::Value& k) {
           k["metadata"]["annotations"][metadata::ClusterScaleMetadataAnnotation] =
               R"({"oldReplicas":4,"newReplicas":3,"kafkaMetadata":{"state":"ShrinkDone"}})";
         });
       },
       "kafka-0", 200, "shrink in final state [ShrinkDone], allowing pod deletion"},
      {"shrink running",
       [](PodGuardTest& t) {
         // The same change from 4 to 3 replicas as in the case before; only the state differs, and
         // it turns the answer from 200 to 403.
         t.EditKafka([](json::Value& k) {
           k["metadata"]["annotations"][metadata::ClusterScaleMetadataAnnotation] =
               R"({"oldReplicas":4,"newReplicas":3,"kafkaMetadata":{"state":"BrokerRemovalStarted"}})";
         });
       },
       "kafka-0", 403, "shrink in progress"},
      {"two replicas", [](PodGuardTest& t) { t.EditKafka([](json::Value& k) { k["spec"]["replicas"] = 2; }); },
       "kafka-0", 200, "kafka's spec.replicas is less than 3, cannot safely preserve minIsr"},
      {"kafka gone",
       [](PodGuardTest& t) { t.cl.client.Delete(k8s::ResourceOf<v1beta1::Kafka>().GVR(), "ops", "kafka"); }, "kafka-0",
       200, "kafka already deleted"},
  };
  for (auto& c : cases) {
    PodGuardTest& t = *this;
    SCOPED_TRACE(c.name);
    c.setup(t);
    // The counter is never reset between cases, so the check compares it with its value just
    // before the request.
    int before = *metadata.calls;
    auto r = Guard().Validate(Review("Pod", "DELETE", "ops", c.pod));
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(*metadata.calls, before) << c.name;
    EXPECT_FALSE(Marker()) << c.name;
    // Back to the fixture's objects.
    cl.client.Delete(k8s::ResourceOf<v1beta1::Kafka>().GVR(), "ops", "kafka");
    // Without this a case would inherit the labels, annotations or pod states of the one before
    // and could be answered by the wrong rule.
    SetUp();
  }
}

// The clock does not move between the three requests, so it is the termination of kafka-1, not the
// marker's age, that lets the third one be decided.
TEST_F(PodGuardTest, AnAllowedDeletionKeepsItsMarkerUntilThePodTerminates) {
  auto first = Guard().Validate(Review("Pod", "DELETE", "ops", "kafka-1"));
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.message, "removing pod [kafka-1] will not impact minISR for any of its partitions");
  auto m = Marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PodName, "kafka-1");
  // Before the API server has marked kafka-1, nobody else decides.
  auto second = Guard().Validate(Review("Eviction", "CREATE", "ops", "kafka-0"));
  // Code 400 means the request lost to a decision in flight and was not judged; 403 below is a
  // verdict on minISR.
  EXPECT_EQ(second.code, 400);
  EXPECT_EQ(second.message, "simultaneous kafka pod delete request being processed");
  EXPECT_EQ(Marker()->PodName, "kafka-1") << "the loser leaves the winner's marker";
  Terminating("kafka-1");
  // The fake ignores its arguments, so this switch alone makes the third request a refusal.
  metadata.triggers->store(true);
  auto third = Guard().Validate(Review("Eviction", "CREATE", "ops", "kafka-0"));
  EXPECT_EQ(third.code, 403);
  EXPECT_EQ(third.message,
            "pod [kafka-0] is an insync replica for one or more partitions at their minISR limit, removing it will "
            "result in data loss");
  EXPECT_FALSE(Marker()) << "a refused request removes its own marker";
}

TEST_F(PodGuardTest, DryRunDecidesWithoutAMarker) {
  auto req = Review("Pod", "DELETE", "ops", "kafka-1");
  req.dryRun = true;
  // Comparing update counts also rules out a marker that was written and then removed, which a
  // look at the final object would miss.
  int updates = cl.client.Calls("update");
  EXPECT_EQ(Guard().Validate(req).code, 200);
  EXPECT_EQ(cl.client.Calls("update"), updates);
  EXPECT_FALSE(Marker());
  // The dry run still asked for the minISR verdict.
  EXPECT_EQ(*metadata.calls, 1);
}

TEST_F(PodGuardTest, StaleAndUnreadableMarkersCountAsAbsent) {
  // The marker is 31 s old, just past its 30 s lifetime. Rounding the start down to whole seconds
  // can only add age: at 10:00:31.7 the start becomes 10:00:00, which is 31.7 s ago.
  EditKafka([&](json::Value& k) {
    k["metadata"]["annotations"][kMarker] =
        KafkaDeleteMetadata{"kafka-2", kube::Time{std::chrono::floor<std::chrono::seconds>(now - std::chrono::seconds(31))}.RFC3339()}
            .Marshal();
  });
  EXPECT_EQ(Guard().Validate(Review("Pod", "DELETE", "ops", "kafka-1")).code, 200);
  EXPECT_EQ(Marker()->PodName, "kafka-1");
  // Overwrites the marker that the request for kafka-1 has just left, so kafka-0 meets unreadable
  // text instead of a valid marker.
  EditKafka([&](json::Value& k) { k["metadata"]["annotations"][kMarker] = "{broken"; });
  EXPECT_EQ(Guard().Validate(Review("Pod", "DELETE", "ops", "kafka-0")).code, 200);
  EXPECT_EQ(Marker()->PodName, "kafka-0");
  // A marker naming a pod that is gone does not hold anyone.
  EditKafka([&](json::Value& k) {
    // The start time is current, so only the absence of kafka-7, which the fixture does not
    // create, can release this marker.
    k["metadata"]["annotations"][kMarker] = KafkaDeleteMetadata{"kafka-7", kube::Time{std::chrono::floor<std::chrono::seconds>(now)}.RFC3339()}.Marshal();
  });
  EXPECT_EQ(Guard().Validate(Review("Pod", "DELETE", "ops", "kafka-2")).code, 200);
}

TEST_F(PodGuardTest, AWriteConflictIsRetriedOnceAgainstTheFreshObject) {
  int updates = 0;
  cl.client.SetHook([&](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                        std::string_view) -> std::optional<kube::ApiError> {
    // The counter comes last in the condition, so it moves only on updates of kafkas: the first
    // gets the 409 and the second goes through.
    if (verb == "update" && r.resource == "kafkas" && updates++ == 0) {
      return kube::ErrorFromResponse(409, R"({"kind":"Status","reason":"Conflict","code":409,"message":"conflict"})");
    }
    return std::nullopt;
  });
  EXPECT_EQ(Guard().Validate(Review("Pod", "DELETE", "ops", "kafka-1")).code, 200);
  EXPECT_EQ(Marker()->PodName, "kafka-1");
  // The hook refers to a local counter while the client lives on in the fixture, so it is taken
  // off before the counter goes out of scope.
  cl.client.SetHook(nullptr);
}

TEST_F(PodGuardTest, MinIsrFromTheReplicaStatusOfTheRestApi) {
  const char* isr012 = R"({"data":[
    {"topic_name":"t","partition_id":0,"broker_id":0,"is_in_isr":true},
    {"topic_name":"t","partition_id":0,"broker_id":1,"is_in_isr":true},
    {"topic_name":"t","partition_id":0,"broker_id":2,"is_in_isr":true},
    {"topic_name":"u","partition_id":0,"broker_id":1,"is_in_isr":false}]})";
  // Partition t-0 is in sync on brokers 0, 1 and 2, so losing broker 1 leaves 2, which meets the
  // minISR of 2. In u-0 broker 1 is not in sync, so its removal costs that partition nothing.
  Replicas(isr012);
  auto allowed = Guard(false).Validate(Review("Pod", "DELETE", "ops", "kafka-1"));
  EXPECT_EQ(allowed.code, 200) << allowed.message;
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/topics/-/partitions/-/replica-status");
  // The allowed request has left its marker; erasing it lets the next step start without one.
  EditKafka([](json::Value& k) { k["metadata"]["annotations"].erase(kMarker); });

  // With kafka-2 counted as gone, removing kafka-1 would leave t-0 with broker 0 alone, 1 against
  // a minISR of 2.
  Terminating("kafka-2");
  auto denied = Guard(false).Validate(Review("Pod", "DELETE", "ops", "kafka-1"));
  EXPECT_EQ(denied.code, 403) << denied.message;
  EXPECT_FALSE(Marker());

  // Broker ids carry the offset: pod kafka-1 is broker 101.
  Replicas(R"({"data":[
    {"topic_name":"t","partition_id":0,"broker_id":100,"is_in_isr":true},
    {"topic_name":"t","partition_id":0,"broker_id":101,"is_in_isr":true},
    {"topic_name":"t","partition_id":0,"broker_id":102,"is_in_isr":true}]})");
  EXPECT_EQ(Guard(false).Validate(Review("Pod", "DELETE", "ops", "kafka-1")).code, 200) << "1 is not 101";
  // With an offset of 100, kafka-1 becomes broker 101 and the still terminating kafka-2 becomes
  // broker 102, so only broker 100 would remain and the same data now leads to a refusal.
  EditKafka([](json::Value& k) {
    k["metadata"]["annotations"].erase(kMarker);
    k["status"]["brokerIdOffset"] = 100;
  });
  EXPECT_EQ(Guard(false).Validate(Review("Pod", "DELETE", "ops", "kafka-1")).code, 403);

  // An empty reply is an error, not proof that no partition needs the broker.
  Replicas(R"({"data":[]})");
  auto empty = Guard(false).Validate(Review("Pod", "DELETE", "ops", "kafka-1"));
  EXPECT_EQ(empty.code, 400);
  // A search limited to position 0 matches only a prefix, which leaves the rest of the message
  // open.
  EXPECT_EQ(empty.message.rfind("replica metadata query returned an empty array.", 0), 0u) << empty.message;
  EXPECT_FALSE(Marker()) << "a failed request removes its own marker";
}

TEST_F(PodGuardTest, AMinIsrBelowOneCountsAsOne) {
  // Taken literally, a minISR of 0 would let the last in-sync replica go. Counted as 1, it refuses
  // kafka-1, since t-0 would drop to 0, and allows kafka-0, since t-1 keeps broker 1. The refusal
  // comes first and removes its own marker, so the second request is free to be decided.
  EditKafka([](json::Value& k) { k["status"]["minISR"] = 0; });
  Replicas(R"({"data":[{"topic_name":"t","partition_id":0,"broker_id":1,"is_in_isr":true},
                       {"topic_name":"t","partition_id":1,"broker_id":0,"is_in_isr":true},
                       {"topic_name":"t","partition_id":1,"broker_id":1,"is_in_isr":true}]})");
  EXPECT_EQ(Guard(false).Validate(Review("Pod", "DELETE", "ops", "kafka-1")).code, 403) << "t-0 has kafka-1 alone";
  EXPECT_EQ(Guard(false).Validate(Review("Pod", "DELETE", "ops", "kafka-0")).code, 200);
}

TEST(BrokerIds, OrdinalPlusAPositiveOffset) {
  EXPECT_EQ(*getBrokerId("kafka-1", 0), 1);
  EXPECT_EQ(*getBrokerId("kafka-1", 100), 101);
  // A negative offset is ignored: the id stays 12 and does not become 7.
  EXPECT_EQ(*getBrokerId("kafka-12", -5), 12);
  auto bad = getBrokerId("kafka", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "pod [kafka] does not have ordinal");
}

TEST(Markers, JsonForm) {
  KafkaDeleteMetadata m{"kafka-1", "2026-12-16T10:00:00Z"};
  EXPECT_EQ(m.Marshal(), R"({"podName":"kafka-1","startTime":"2026-12-16T10:00:00Z"})");
  EXPECT_EQ(KafkaDeleteMetadata::Unmarshal(m.Marshal()), m);
  // A start time with a zone offset is accepted as well as one in UTC, while text that is no time
  // makes the whole marker unreadable.
  EXPECT_TRUE(KafkaDeleteMetadata::Unmarshal(R"({"podName":"p","startTime":"2026-12-16T10:00:00+02:00"})"));
  EXPECT_FALSE(KafkaDeleteMetadata::Unmarshal(R"({"podName":"p","startTime":"yesterday"})"));
  EXPECT_FALSE(KafkaDeleteMetadata::Unmarshal("nope"));
}

}  // namespace
}  // namespace ostrel::webhooks::resources::pod

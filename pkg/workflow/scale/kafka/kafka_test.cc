/*
 * Runs the shrink one step at a time against a fake Kubernetes client and an HTTP server with
 * prepared answers. No controller runs here, so the tests change the StatefulSet and the pods
 * themselves between steps. The fixture stores a cluster, a call to InitiateScale or HandleScale
 * stands for one reconcile, and the outcome is read back from the stored record, the handler's
 * condition and the REST requests that arrived. The copy of the Kafka resource passed to the
 * handler is updated by it and has to stay current, since writes from an outdated copy are
 * refused.
 */
#include "pkg/workflow/scale/kafka/kafka.h"

// Designated initializers leave members at their default initializers on
// purpose; GCC 12 warns about that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/workflow/scale/util/util.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::workflow::scale::kafka {
namespace {

namespace rt = restapi::core::testing;
namespace fx = operator_runtime::roll::testing;

const log::Logger kLog;

// The kind of a failed step; -1 for success.
int Kind(const errors::Status& r) { return r ? -1 : static_cast<int>(errors::GetKind(r.error())); }
// Held as int to compare directly with the result of Kind, where -1 means success.
constexpr int kRequeue = static_cast<int>(errors::KindShrinkRequeue);
constexpr int kIssue = static_cast<int>(errors::KindShrinkIssue);

TEST(ScaleMetadata, Record) {
  ScaleMetadata m{5, 3, {BrokerRemovalToBeInitiated}};
  EXPECT_EQ(m.Marshal(), R"({"oldReplicas":5,"newReplicas":3,"kafkaMetadata":{"state":"BrokerRemovalToBeInitiated"}})");
  EXPECT_EQ((ScaleMetadata{6, 7, {}}).Marshal(), R"({"oldReplicas":6,"newReplicas":7,"kafkaMetadata":{"state":""}})");
  // Keys match whatever their case ("STATE", "NewReplicas"), their order does not matter, and the
  // unknown "extra" is skipped.
  EXPECT_EQ(*ScaleMetadata::Unmarshal(R"({"kafkaMetadata":{"STATE":"x"},"NewReplicas":3,"extra":[],"oldReplicas":5})"),
            (ScaleMetadata{5, 3, {"x"}}));
  // Missing keys leave the defaults and are no error, unlike the value of the wrong type in the
  // next check.
  EXPECT_EQ(*ScaleMetadata::Unmarshal("{}"), ScaleMetadata{});
  EXPECT_FALSE(ScaleMetadata::Unmarshal(R"({"oldReplicas":"5"})"));
  EXPECT_TRUE(m.IsClusterShrink());
  EXPECT_FALSE((ScaleMetadata{3, 3, {}}).IsClusterShrink());
  // The state, unlike the keys, is compared with its case, so "shrinkdone" does not end a shrink.
  EXPECT_FALSE((ScaleMetadata{5, 3, {"shrinkdone"}}).IsDone());
  EXPECT_TRUE((ScaleMetadata{5, 3, {ShrinkDone}}).IsDone());

  auto bad = fx::KafkaResource("ns", "kafka", {{ClusterScaleMetadataAnnotation, "not json"}});
  auto r = util::GetScaleMetadata(bad);
  ASSERT_FALSE(r);
  // An unreadable annotation is an error, while a missing one is a successful result that holds no
  // record.
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
  EXPECT_NE(r.error().Text().find(ClusterScaleMetadataAnnotation), std::string::npos);
  EXPECT_FALSE(*util::GetScaleMetadata(fx::KafkaResource("ns", "kafka")));

  kube::FakeClient c(&fx::Kinds());
  auto cr = c.Put(fx::KafkaResource("ns", "kafka", {{ClusterScaleMetadataAnnotation, m.Marshal()}}));
  // Storing a record in state ShrinkDone takes the annotation off the resource instead of writing
  // it.
  ASSERT_TRUE(util::UpdateInstanceWithScaleMetadata(c, cr, ScaleMetadata{5, 3, {ShrinkDone}}, kLog));
  EXPECT_FALSE(*util::GetScaleMetadata(*c.Stored(fx::KafkaGVR(), "ns", "kafka")));
  int writes = c.Calls("patch");
  ASSERT_TRUE(util::HandleClusterScaleComplete(c, cr, kLog));  // nothing left to remove: no write
  EXPECT_EQ(c.Calls("patch"), writes);

  // A copy read before the last step was stored: neither a write nor a
  // removal from it goes through, and the copy stays as it was read.
  auto stale = c.Put(fx::KafkaResource("ns", "kafka", {{ClusterScaleMetadataAnnotation, m.Marshal()}}));
  // Both copies start at the same stored version. The write through "current" moves the store on
  // and leaves "stale" one step behind.
  auto current = stale;
  ASSERT_TRUE(util::UpdateInstanceWithScaleMetadata(c, current, ScaleMetadata{5, 3, {BrokerRemovalInitiated}}, kLog));
  const auto asRead = stale;
  EXPECT_EQ(Kind(util::UpdateInstanceWithScaleMetadata(c, stale, ScaleMetadata{5, 3, {BrokerRemovalCompleted}}, kLog)),
            kRequeue);
  EXPECT_EQ(Kind(util::HandleClusterScaleComplete(c, stale, kLog)), kRequeue);
  EXPECT_EQ(stale, asRead);
  EXPECT_EQ((*util::GetScaleMetadata(*c.Stored(fx::KafkaGVR(), "ns", "kafka")))->Kafka.State, BrokerRemovalInitiated);
  // The earlier write also brought "current" up to date, so the removal from this copy goes
  // through.
  ASSERT_TRUE(util::HandleClusterScaleComplete(c, current, kLog));
}

TEST(GetBrokerIDsToBeRemoved, OffsetsAndOrder) {
  ScaleMetadata m{5, 3, {}};
  // Without the annotation the offset is 0, so a shrink from 5 to 3 gives ordinals 3 and 4. With
  // an offset of 100 the same ordinals become brokers 103 and 104.
  EXPECT_EQ(*GetBrokerIDsToBeRemoved(fx::KafkaResource("ns", "k"), m), (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(*GetBrokerIDsToBeRemoved(fx::KafkaResource("ns", "k", {{"platform.ostrel.example/broker-id-offset", "100"}}), m),
            (std::vector<std::int32_t>{103, 104}));
  // Equal counts leave the range from 3 to 2 empty, which is a success with no ids.
  EXPECT_TRUE(GetBrokerIDsToBeRemoved(fx::KafkaResource("ns", "k"), ScaleMetadata{3, 3, {}})->empty());
  // The second value is 2 to the power of 32: a proper number, but too large for the 32-bit ids.
  for (const char* bad : {"abc", "4294967296"}) {
    auto r = GetBrokerIDsToBeRemoved(fx::KafkaResource("ns", "k", {{"platform.ostrel.example/broker-id-offset", bad}}), m);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindShrinkIssue);
    // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
    // The rest of the message, which depends on the cause, is left open.
    EXPECT_EQ(r.error().Text().rfind("strconv.ParseInt: parsing \"" + std::string(bad) + "\": ", 0), 0u);
  }
}

// Holds one fake cluster and one REST server per test. The handler refers to client_ and rest_, so
// it must not outlive the fixture. Members are destroyed in reverse order, so the REST client goes
// before the server it talks to.
class Shrink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rest = kafka_rest::NewKafkaRestAPI(server_.URL(), nullptr, nullptr, kLog);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use rest_ without
    // checking it.
    ASSERT_TRUE(rest);
    rest_ = std::move(*rest);
  }
  // A running Kafka cluster of `replicas` brokers and `pods` healthy pods.
  void Cluster(int replicas, int pods, std::map<std::string, std::string> annotations = {},
               std::optional<ScaleMetadata> record = std::nullopt, std::int64_t statusReplicas = -1) {
    // The record goes in as the annotation that the handler reads, so a test can start in the
    // middle of a shrink.
    if (record) annotations[ClusterScaleMetadataAnnotation] = record->Marshal();
    auto cr = fx::KafkaResource("ns", "kafka", annotations);
    cr["status"] = {{"clusterID", "c1"}};
    // Removing the old object first lets a test call Cluster several times. On the first call
    // there is nothing to delete, and the result is ignored.
    client_.Delete(fx::KafkaGVR(), "ns", "kafka");
    // The copy returned by Put is kept, so that the handler's first write is not refused as
    // outdated.
    cr_ = client_.Put(cr);
    auto sts = fx::StatefulSet("ns", "kafka", replicas, "RollingUpdate", replicas, {});
    // A negative statusReplicas means that the status agrees with the spec.
    sts["status"]["replicas"] = statusReplicas < 0 ? replicas : statusReplicas;
    client_.Delete(kube::StatefulSets, "ns", "kafka");
    client_.Put(sts);
    // Pods of an earlier, larger cluster would upset the pod count, for example when 3 brokers
    // follow 5. Eight names cover more than the largest cluster used here.
    for (int i = 0; i < 8; ++i) client_.Delete(kube::Pods, "ns", "kafka-" + std::to_string(i));
    for (auto& p : fx::Pods("ns", "kafka", pods)) client_.Put(p);
  }
  // Progress is kept in the record on the resource and not in the handler, so a test may take a
  // new handler for every step.
  KafkaScaleHandler Handler() { return KafkaScaleHandler(client_, client_, kLog, rest_.get(), {}); }
  // Reads the stored resource and not cr_, so it shows what was really written.
  std::optional<ScaleMetadata> Record() { return *util::GetScaleMetadata(*client_.Stored(fx::KafkaGVR(), "ns", "kafka")); }
  // Gives each request as method, target and body, and empties the log, so the next call shows
  // only later requests. The prepared answers stay in place.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : server_.APIRequests()) out.push_back(r.Method + " " + r.Target + (r.Body.empty() ? "" : " " + r.Body));
    server_.Clear();
    return out;
  }
  // The ids are listed in the order given and the body ends with a newline, because Sent is
  // compared as exact text.
  static std::string Exclusions(std::vector<int> ids) {
    std::string body = "{\"data\":[";
    for (std::size_t i = 0; i < ids.size(); ++i)
      body += std::string(i ? "," : "") + "{\"broker_id\":" + std::to_string(ids[i]) +
              ",\"reason\":\"removing-exclusion-as-broker-will-be-shutdown\"}";
    return "POST /kafka/v3/clusters/c1/broker-replica-exclusions:delete " + body + "]}\n";
  }
  // Gives the removal tasks of brokers 3 and 4 the same status, replacing the answer set before.
  void Tasks(const std::string& status) {
    server_.On("GET", "/kafka/v3/clusters/c1/brokers/-/tasks/remove-broker",
               rt::JSON(200, R"({"data":[{"broker_id":3,"task_type":"remove-broker","task_status":")" + status +
                                 R"("},{"broker_id":4,"task_type":"remove-broker","task_status":")" + status + R"("}]})"));
  }

  rt::ReplayServer server_;
  std::unique_ptr<kafka_rest::KafkaRestClient> rest_;
  kube::FakeClient client_{&fx::Kinds()};
  json::Value cr_;
};

TEST_F(Shrink, FiveToThree) {
  Cluster(5, 5);
  auto h = Handler();
  ASSERT_TRUE(h.InitiateScale({}, cr_, 3));
  // Accepting the shrink only stores the record. The removal request is left to the first
  // HandleScale.
  EXPECT_EQ(*Record(), (ScaleMetadata{5, 3, {BrokerRemovalToBeInitiated}}));
  EXPECT_EQ(h.GetCondition().status, "True");
  EXPECT_EQ(h.GetCondition().reason, "Cluster shrink from 5 replicas to 3 replicas is in BrokerRemovalToBeInitiated state");

  server_.On("POST", "/kafka/v3/clusters/c1/brokers:delete", rt::JSON(202, "{}"));
  auto r = h.HandleScale({}, cr_);
  // A step that did its work still returns an error of the requeue kind, which is what makes the
  // reconcile run again.
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindShrinkRequeue);
  EXPECT_EQ(r.error().Text(), "cluster shrink in progress");
  // With should_shutdown=false the brokers stay up after their partitions have moved. Their pods
  // go later, when the StatefulSet shrinks. The ids travel in one request.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "POST /kafka/v3/clusters/c1/brokers:delete?should_shutdown=false {\"broker_ids\":[3,4]}\n"}));
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalInitiated);

  Tasks("IN_PROGRESS");
  // A task still in progress changes nothing, so the next step polls again.
  EXPECT_EQ(Kind(h.HandleScale({}, cr_)), kRequeue);
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalInitiated);

  // Removed, but broker 4 still holds a replica.
  Tasks("COMPLETED");
  server_.On("GET", "/kafka/v3/clusters/c1/brokers/3/partition-replicas", rt::JSON(200, R"({"data":[]})"));
  server_.On("GET", "/kafka/v3/clusters/c1/brokers/4/partition-replicas", rt::JSON(200, R"({"data":[{"topic_name":"t"}]})"));
  r = h.HandleScale({}, cr_);
  EXPECT_EQ(r.error().Text(), "broker not empty after removal");
  // The state stays, so the next step repeats the check and no second removal is requested.
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalInitiated);
  server_.On("GET", "/kafka/v3/clusters/c1/brokers/4/partition-replicas", rt::JSON(200, R"({"data":[]})"));
  EXPECT_EQ(Kind(h.HandleScale({}, cr_)), kRequeue);
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalCompleted);
  // Drops the polling requests logged so far, so that the check of the exclusions request below
  // sees only what follows.
  server_.Clear();

  // The step that lets the reconcile shrink the StatefulSet succeeds.
  ASSERT_TRUE(h.HandleScale({}, cr_));
  // Success does not advance the state. The next steps go by the StatefulSet, which still has 5
  // replicas at this point.
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalCompleted);
  // While pods 3 and 4 terminate the pod count differs: kind 13.
  auto sts = *client_.Stored(kube::StatefulSets, "ns", "kafka");
  // The spec changes first, the pods and the status follow, as they would with a real controller.
  sts["spec"]["replicas"] = 3;
  ASSERT_TRUE(client_.Update(sts));
  EXPECT_EQ(Kind(h.HandleScale({}, cr_)), kRequeue);
  client_.Delete(kube::Pods, "ns", "kafka-3");
  client_.Delete(kube::Pods, "ns", "kafka-4");
  sts = *client_.Stored(kube::StatefulSets, "ns", "kafka");
  sts["status"]["replicas"] = 3;
  ASSERT_TRUE(client_.UpdateStatus(sts));

  server_.On("POST", "/kafka/v3/clusters/c1/broker-replica-exclusions:delete", rt::JSON(200, "{}"));
  EXPECT_EQ(Kind(h.HandleScale({}, cr_)), kRequeue);
  // The log was last emptied before the successful step, so this also shows that neither that step
  // nor the waiting one sent a request.
  EXPECT_EQ(Sent(), (std::vector<std::string>{Exclusions({3, 4})}));
  EXPECT_EQ(Record()->Kafka.State, BrokerExclusionRemoved);
  // Removing the record is a step of its own and returns the requeue kind as well. The condition
  // then falls back to "not triggered".
  EXPECT_EQ(Kind(h.HandleScale({}, cr_)), kRequeue);
  EXPECT_FALSE(Record());  // done: the record is gone
  EXPECT_EQ(h.GetCondition().status, "False");
  EXPECT_EQ(h.GetCondition().reason, "Cluster shrink not triggered");
  // Without a record there is nothing to do: the step succeeds and sends no request.
  ASSERT_TRUE(h.HandleScale({}, cr_));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Shrink, AcceptanceAndWaiting) {
  // A missing pod: not accepted.
  Cluster(5, 4);
  // The StatefulSet asks for 5 replicas but 4 pods exist. The caller is told to try again, and no
  // record is stored.
  auto r = Handler().InitiateScale({}, cr_, 3);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindShrinkRequeue);
  EXPECT_FALSE(Record());
  // No StatefulSet yet: kind 12.
  client_.Delete(kube::StatefulSets, "ns", "kafka");
  EXPECT_EQ(Kind(Handler().InitiateScale({}, cr_, 3)), kIssue);

  // A pod to remove that is not ready: no removal request.
  Cluster(5, 5, {}, ScaleMetadata{5, 3, {BrokerRemovalToBeInitiated}});
  // Replaces the healthy kafka-4, one of the two brokers to be removed, so the pod count still
  // fits and readiness alone stops the step.
  client_.Put(fx::Pod("ns", "kafka-4", {.healthy = false}));
  r = Handler().HandleScale({}, cr_);
  EXPECT_EQ(r.error().Text(), "pods for statefulset not ready");
  EXPECT_TRUE(Sent().empty());

  // An unreadable offset lets the step fail with kind 12 and keeps the state.
  Cluster(5, 5, {{"platform.ostrel.example/broker-id-offset", "x"}}, ScaleMetadata{5, 3, {BrokerRemovalToBeInitiated}});
  EXPECT_EQ(Kind(Handler().HandleScale({}, cr_)), kIssue);
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalToBeInitiated);

  // No cluster id yet.
  Cluster(5, 5, {}, ScaleMetadata{5, 3, {BrokerRemovalInitiated}});
  auto noId = *client_.Stored(fx::KafkaGVR(), "ns", "kafka");
  noId["status"]["clusterID"] = "";
  // Changing the target of an open shrink means lifting exclusions, which needs the cluster id in
  // the URL. The id is emptied only in the copy given to the handler, and the old record has to
  // survive the failure.
  cr_ = noId;
  r = Handler().InitiateScale({}, cr_, 2);
  EXPECT_EQ(r.error().Text(), "kafka status not populated with clusterID yet");
  EXPECT_EQ(Record(), (ScaleMetadata{5, 3, {BrokerRemovalInitiated}}));

  // A failed removal task starts over; a REST failure is kind 12.
  Cluster(5, 5, {}, ScaleMetadata{5, 3, {BrokerRemovalInitiated}});
  Tasks("FAILED");
  EXPECT_EQ(Kind(Handler().HandleScale({}, cr_)), kRequeue);
  // Going back to the first state makes the next step send the removal request again.
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalToBeInitiated);
  EXPECT_EQ(Kind(Handler().HandleScale({}, cr_)), kIssue);  // 404: not answered
  // A failed request keeps the state too, so the same request is tried again in the next step.
  EXPECT_EQ(Record()->Kafka.State, BrokerRemovalToBeInitiated);
}

TEST_F(Shrink, ChangesOfTheCountWhileOpen) {
  server_.On("POST", "/kafka/v3/clusters/c1/broker-replica-exclusions:delete", rt::JSON(200, "{}"));
  // The field want is the record after InitiateScale, where nullopt means that it was removed, and
  // sent lists the requests expected on the way.
  struct Case {
    const char* name;
    int stsReplicas;
    ScaleMetadata record;
    std::int64_t desired;
    std::optional<ScaleMetadata> want;
    std::vector<std::string> sent;
  } cases[] = {
      {"back to the old count before the shrink took effect", 5, {5, 3, {BrokerRemovalInitiated}}, 5, std::nullopt,
       {Exclusions({3, 4})}},
      {"further down before the shrink took effect", 5, {5, 3, {BrokerRemovalInitiated}}, 2,
       ScaleMetadata{5, 2, {BrokerRemovalToBeInitiated}}, {Exclusions({3, 4})}},
      {"further down after the shrink took effect", 3, {5, 3, {BrokerRemovalCompleted}}, 2,
       ScaleMetadata{3, 2, {BrokerRemovalToBeInitiated}}, {Exclusions({3, 4})}},
      {"up, still below the old count", 5, {5, 3, {BrokerRemovalInitiated}}, 4,
       ScaleMetadata{5, 4, {BrokerRemovalToBeInitiated}}, {Exclusions({3, 4})}},
      {"above a shrink that took effect", 3, {5, 3, {BrokerExclusionRemoved}}, 6, ScaleMetadata{3, 6, {""}},
       {Exclusions({3, 4})}},
      {"the same count", 5, {5, 3, {BrokerRemovalInitiated}}, 3, ScaleMetadata{5, 3, {BrokerRemovalInitiated}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The StatefulSet's count tells whether the shrink took effect and so sets the new old count.
    // For a record from 5 to 3 and a new target of 2, a StatefulSet at 5 gives 5 to 2, and one at
    // 3 gives 3 to 2.
    Cluster(c.stsReplicas, c.stsReplicas, {}, c.record);
    ASSERT_TRUE(Handler().InitiateScale({}, cr_, c.desired));
    EXPECT_EQ(Record(), c.want);
    // The exclusions lifted are those of the replaced record, so they name brokers 3 and 4
    // whatever the new target is. An unchanged target sends nothing and keeps the state.
    EXPECT_EQ(Sent(), c.sent);
  }
  // An expansion record goes with the next step.
  Cluster(3, 3, {}, ScaleMetadata{3, 6, {""}});
  // A record from 3 to 6 has no brokers to remove, so the step drops it and reports success at
  // once.
  ASSERT_TRUE(Handler().HandleScale({}, cr_));
  EXPECT_FALSE(Record());

  // A cancel whose exclusions cannot be lifted keeps the record: kind 12.
  server_.On("POST", "/kafka/v3/clusters/c1/broker-replica-exclusions:delete", rt::JSON(500, R"({"message":"no"})"));
  Cluster(5, 5, {}, ScaleMetadata{5, 3, {BrokerRemovalInitiated}});
  auto r = Handler().InitiateScale({}, cr_, 5);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindShrinkIssue);
  // The record changes only after the exclusions are lifted. Losing it on a failed request would
  // also lose which brokers are still excluded.
  EXPECT_EQ(Record(), (ScaleMetadata{5, 3, {BrokerRemovalInitiated}}));
}

TEST_F(Shrink, WithoutRestClientOrRecord) {
  Cluster(5, 5, {}, ScaleMetadata{5, 3, {BrokerRemovalInitiated}});
  KafkaScaleHandler h(client_, client_, kLog, nullptr, {});
  auto r = h.HandleScale({}, cr_);
  // The missing client comes back as an error of the step, not as a crash, and its kind differs
  // from that of a failed REST call.
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindOperatorIssue);
  EXPECT_EQ(r.error().Text(), "nil kafka rest client provided");
  auto bad = fx::KafkaResource("ns", "kafka", {{ClusterScaleMetadataAnnotation, "{"}});
  ASSERT_FALSE(h.HandleScale({}, bad));
  // With an unreadable record the handler cannot tell whether a shrink is open, so the condition
  // is "Unknown" and not "False".
  EXPECT_EQ(h.GetCondition().status, "Unknown");
  EXPECT_EQ(h.GetCondition().message, "Cluster shrink experienced unexpected error");
}

}  // namespace
}  // namespace ostrel::workflow::scale::kafka

#include "pkg/operator-runtime/roll/roll.h"

// Designated initializers leave members at their default initializers on
// purpose; GCC 12 warns about that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::operator_runtime::roll {
namespace {

using namespace roll_utils;
using namespace roll::testing;

const log::Logger kLog;

class DoRollTest : public ::testing::Test {
 protected:
  // A Kafka resource, its StatefulSet and pods, stored in the fake client.
  void Store(json::Value cr, json::Value sts, std::vector<json::Value> pods) {
    cr_ = client_.Put(cr);
    sts_ = client_.Put(sts);
    pods_.clear();
    for (auto& p : pods) pods_.push_back(client_.Put(p));
  }
  errors::Status Step(ScriptedDriver::Script script = {}) {
    auto h = NewRollHandler(client_, cr_, sts_, pods_, IsRollPausedAnnotation(cr_, kLog),
                            std::make_unique<ScriptedDriver>(script, &calls_), RollAnnotation, kLog);
    EXPECT_TRUE(h);
    return (*h)->DoRoll(Context{});
  }
  RollMetadata StoredRecord() {
    auto stored = client_.Stored(KafkaGVR(), "ns", "kafka");
    auto m = GetRollMetadata(*stored, RollAnnotation, kLog);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? *m : RollMetadata{};
  }
  json::Value StoredSts() { return *client_.Stored(kube::StatefulSets, "ns", "kafka"); }
  static json::Value WithRecord(RollMetadata m, std::map<std::string, std::string> more = {}) {
    m.RollAnnotationKey = RollAnnotation;
    more[RollAnnotation] = m.Marshal();
    return KafkaResource("ns", "kafka", more);
  }

  kube::FakeClient client_{&Kinds()};
  ScriptedDriver::Calls calls_;
  json::Value cr_, sts_;
  std::vector<json::Value> pods_;
};

const StsStatus kRolling{.currentRevision = "rev-1", .updateRevision = "rev-2"};

RollMetadata Started(std::int32_t partition) {
  RollMetadata m;
  m.WithRollType("RollingUpdate").WithPartition(partition).WithRollStage("RollStarted").WithPodTemplateSpecHash("h2");
  m.LastRollReconcileTime = TimeNow();
  return m;
}

TEST_F(DoRollTest, NoRecordNoWork) {
  Store(KafkaResource("ns", "kafka"), StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, kRolling),
        Pods("ns", "kafka", 3));
  ASSERT_TRUE(Step());
  EXPECT_EQ(client_.Calls("patch") + client_.Calls("update") + client_.Calls("delete"), 0);
  EXPECT_EQ(calls_.rollable, 0);
}

TEST_F(DoRollTest, FirstStepChoosesChecksAndRollsTheTopPod) {
  Store(WithRecord(Started(3)), StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, kRolling), Pods("ns", "kafka", 3));
  ASSERT_TRUE(Step());
  RollMetadata m = StoredRecord();
  EXPECT_EQ(m.RollStage, "PostRollStart");
  EXPECT_EQ(m.Partition, 2);
  EXPECT_EQ(m.PodSelected, "kafka-2");
  EXPECT_EQ(*Partition(StoredSts()), 2);
  EXPECT_EQ(calls_.rollable, 1);
  EXPECT_EQ(calls_.preRoll, 1);
  EXPECT_EQ(client_.Calls("delete"), 0);  // the StatefulSet controller replaces the pod
  EXPECT_EQ(m, *GetRollMetadata(cr_, RollAnnotation, kLog));  // the object in memory agrees
}

TEST_F(DoRollTest, PreRollRefusalKeepsThePod) {
  Store(WithRecord(Started(3)), StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, kRolling), Pods("ns", "kafka", 3));
  ASSERT_TRUE(Step({.preRoll = false}));
  EXPECT_EQ(StoredRecord().RollStage, "PreRollStart");
  EXPECT_EQ(StoredRecord().PodSelected, "kafka-2");
  EXPECT_EQ(*Partition(StoredSts()), 3);
  ASSERT_TRUE(Step({.preRoll = false}));  // asked again for the same pod
  EXPECT_EQ(calls_.preRoll, 2);
  EXPECT_EQ(StoredRecord().PodSelected, "kafka-2");
  // A failing check is returned, the stage stays.
  auto r = Step({.preRollErr = errors::New("broker said no")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "broker said no");
  EXPECT_EQ(StoredRecord().RollStage, "PreRollStart");
}

TEST_F(DoRollTest, ClusterCheckGates) {
  Store(WithRecord(Started(3)), StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, kRolling), Pods("ns", "kafka", 3));
  ASSERT_TRUE(Step({.rollable = ClusterNotRollable}));
  EXPECT_EQ(StoredRecord().RollStage, "RollStarted");
  auto r = Step({.rollable = ClusterNotRollable, .rollableErr = errors::New("query failed")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "query failed");
  EXPECT_EQ(calls_.preRoll, 0);

  // With the pre-check disabled the driver is not asked...
  Store(WithRecord(Started(3), {{RollPreCheckAnnotation, "disable"}}),
        StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, kRolling), Pods("ns", "kafka", 3));
  calls_ = {};
  ASSERT_TRUE(Step({.rollable = ClusterNotRollable}));
  EXPECT_EQ(calls_.rollable, 0);
  EXPECT_EQ(StoredRecord().RollStage, "PostRollStart");
  // ...but an ineligible StatefulSet still stops the step.
  StsStatus notObserved = kRolling;
  notObserved.observedGeneration = 0;
  Store(WithRecord(Started(3), {{RollPreCheckAnnotation, "disable"}}),
        StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, notObserved), Pods("ns", "kafka", 3));
  ASSERT_TRUE(Step());
  EXPECT_EQ(StoredRecord().RollStage, "RollStarted");
}

TEST_F(DoRollTest, PausedRollWaits) {
  Store(WithRecord(Started(3), {{RollPauseAnnotation, "True"}}),
        StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, kRolling), Pods("ns", "kafka", 3));
  ASSERT_TRUE(Step());
  EXPECT_EQ(StoredRecord().RollStage, "RollStarted");
  EXPECT_EQ(calls_.rollable, 0);
}

TEST_F(DoRollTest, ConfirmationAndPostCheck) {
  RollMetadata m = Started(2);
  m.WithRollStage("PostRollStart").WithPodSelected("kafka-2");
  m.LastRollReconcileTime = kube::Time{TimeNow().t - std::chrono::seconds(20)};
  auto pods = Pods("ns", "kafka", 3);
  pods[2] = Pod("ns", "kafka-2", {.revision = "rev-2", .readySince = TimeNow().RFC3339()});
  StsStatus st = kRolling;
  st.currentReplicas = 2;
  st.updatedReplicas = 1;
  // Without the post-check the pod that is back completes at once.
  Store(WithRecord(m), StatefulSet("ns", "kafka", 3, "RollingUpdate", 2, st), pods);
  ASSERT_TRUE(Step({.postRoll = false}));
  EXPECT_EQ(calls_.postRoll, 0);
  EXPECT_EQ(StoredRecord().RollStage, "PostRollComplete");

  // With it, the driver decides.
  Store(WithRecord(m, {{RollPostCheckAnnotation, "enable"}}), StatefulSet("ns", "kafka", 3, "RollingUpdate", 2, st),
        pods);
  ASSERT_TRUE(Step({.postRoll = false}));
  EXPECT_EQ(calls_.postRoll, 1);
  EXPECT_EQ(StoredRecord().RollStage, "PostRollStart");
  ASSERT_TRUE(Step({.postRoll = true}));
  EXPECT_EQ(StoredRecord().RollStage, "PostRollComplete");
}

// A new template while kafka-2 was in flight moved the partition back to the
// top: the StatefulSet brought kafka-2 back at its current revision, never at
// the update revision, and ready before the step's stamp. Its step ends once it
// is healthy, and the roll rolls it again from the top instead of waiting for
// it without end.
TEST_F(DoRollTest, APodWhoseRollANewTemplateWithdrewIsRolledAgain) {
  RollMetadata m = Started(3);
  m.WithRollStage("PostRollStart").WithPodSelected("kafka-2");
  auto pods = Pods("ns", "kafka", 3);
  pods[2] = Pod("ns", "kafka-2", {.revision = "rev-1", .readySince = TimeNow().RFC3339()});
  m.LastRollReconcileTime = TimeNow();
  Store(WithRecord(m, {{RollDelayIntervalInSecondsAnnotation, "0"}}),
        StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, kRolling), pods);
  ASSERT_TRUE(Step());
  EXPECT_EQ(StoredRecord().RollStage, "PostRollComplete")
      << "waits for a pod the partition keeps back";
  ASSERT_TRUE(Step());
  EXPECT_EQ(StoredRecord().RollStage, "PostRollStart");
  EXPECT_EQ(StoredRecord().PodSelected, "kafka-2");
  EXPECT_EQ(*Partition(StoredSts()), 2);
}

TEST_F(DoRollTest, DelayThenNextPod) {
  RollMetadata m = Started(2);
  m.WithRollStage("PostRollComplete").WithPodSelected("kafka-2");
  m.LastRollReconcileTime = kube::Time{TimeNow().t - std::chrono::seconds(30)};
  auto pods = Pods("ns", "kafka", 3);
  pods[2]["metadata"]["labels"]["controller-revision-hash"] = "rev-2";
  StsStatus st = kRolling;
  st.currentReplicas = 2;
  Store(WithRecord(m), StatefulSet("ns", "kafka", 3, "RollingUpdate", 2, st), pods);
  ASSERT_TRUE(Step());  // 30 s of 60: only the wait is logged
  EXPECT_EQ(StoredRecord().RollStage, "PostRollComplete");
  EXPECT_EQ(calls_.rollable, 0);

  Store(WithRecord(m, {{RollDelayIntervalInSecondsAnnotation, "0"}}),
        StatefulSet("ns", "kafka", 3, "RollingUpdate", 2, st), pods);
  ASSERT_TRUE(Step());
  EXPECT_EQ(StoredRecord().PodSelected, "kafka-1");
  EXPECT_EQ(StoredRecord().Partition, 1);
  EXPECT_EQ(*Partition(StoredSts()), 1);
}

TEST_F(DoRollTest, CompletionUnderOnDelete) {
  RollMetadata m = Started(0);
  m.WithRollType("OnDelete").WithRollStage("PostRollComplete").WithPodSelected("kafka-0");
  m.LastRollReconcileTime = kube::Time{TimeNow().t - std::chrono::seconds(120)};
  StsStatus st = kRolling;
  Store(WithRecord(m), StatefulSet("ns", "kafka", 3, "OnDelete", std::nullopt, st),
        Pods("ns", "kafka", 3, {.revision = "rev-2"}));
  ASSERT_TRUE(Step());
  EXPECT_EQ(calls_.cleanup, 1);
  EXPECT_FALSE(IsRollMetadataPresent(*client_.Stored(KafkaGVR(), "ns", "kafka"), RollAnnotation));
  EXPECT_EQ(StoredSts()["status"]["currentRevision"], "rev-2");
}

TEST_F(DoRollTest, OnDeleteDeletesTheDriversChoice) {
  RollMetadata m = Started(0);
  m.WithRollType("OnDelete");
  Store(WithRecord(m), StatefulSet("ns", "kafka", 3, "OnDelete", std::nullopt, kRolling), Pods("ns", "kafka", 3));
  ASSERT_TRUE(Step({.selected = 1}));
  EXPECT_EQ(calls_.select, 1);
  EXPECT_EQ(StoredRecord().PodSelected, "kafka-1");
  EXPECT_EQ(StoredRecord().RollStage, "PostRollStart");
  EXPECT_FALSE(client_.Stored(kube::Pods, "ns", "kafka-1"));
  EXPECT_TRUE(client_.Stored(kube::Pods, "ns", "kafka-0"));
}

TEST_F(DoRollTest, AMissingPodIsNeverReplacedByAnother) {
  RollMetadata m = Started(3);
  auto pods = Pods("ns", "kafka", 3);
  pods.pop_back();  // kafka-2 is gone (being re-created)
  Store(WithRecord(m, {{RollPreCheckAnnotation, "disable"}}),
        StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, {.replicas = 2, .readyReplicas = 2, .currentReplicas = 2,
                                                          .currentRevision = "rev-1", .updateRevision = "rev-2"}),
        pods);
  auto r = Step();
  ASSERT_FALSE(r);
  EXPECT_EQ(*Partition(StoredSts()), 3);
  EXPECT_EQ(client_.Calls("delete"), 0);
}

// ---------------------------------------------------------------------------

TEST(PrepareForRoll, Table) {
  kube::FakeClient c(&Kinds());
  auto desired = StatefulSet("ns", "kafka", 3, "RollingUpdate", std::nullopt, {});
  struct Case {
    const char* name;
    std::optional<RollMetadata> record;
    bool required;
    const char* hash;
    UpdateStrategy want;
    bool writes;
  };
  RollMetadata inFlight = Started(2);
  inFlight.WithRollStage("PostRollStart").WithPodSelected("kafka-2");
  inFlight.LastRollReconcileTime = kube::Time::Parse("2026-01-02T03:04:05Z");
  RollMetadata onDelete = inFlight;
  onDelete.WithRollType("OnDelete");
  const Case cases[] = {
      {"roll required, no record", std::nullopt, true, "h2", {"RollingUpdate", 3}, true},
      {"nothing to do", std::nullopt, false, "h2", {"RollingUpdate", std::nullopt}, false},
      {"a running roll keeps its partition", inFlight, true, "h2", {"RollingUpdate", 2}, false},
      {"a new template moves the partition back", inFlight, false, "h3", {"RollingUpdate", 3}, true},
      {"a pod in flight under OnDelete stays OnDelete", onDelete, false, "h2", {"OnDelete", std::nullopt}, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::map<std::string, std::string> a;
    if (cs.record) a[RollAnnotation] = RollMetadata(*cs.record).WithRollAnnotationKey(RollAnnotation).Marshal();
    json::Value cr = c.Put(KafkaResource("ns", "kafka", a));
    int before = c.Calls("patch");
    auto s = PrepareForRoll(c, cr, "RollingUpdate", 3, cs.required, cs.hash, desired, RollAnnotation, kLog);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(*s, cs.want);
    EXPECT_EQ(c.Calls("patch") - before, cs.writes ? 1 : 0);
    if (!cs.writes) continue;
    auto m = GetRollMetadata(*c.Stored(KafkaGVR(), "ns", "kafka"), RollAnnotation, kLog);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PodTemplateSpecHash, cs.hash);
    EXPECT_EQ(m->Partition, cs.want.Partition.value_or(0));
    if (cs.record) {
      // The roll under way keeps its stage, pod and stamp.
      EXPECT_EQ(m->RollStage, cs.record->RollStage);
      EXPECT_EQ(m->PodSelected, cs.record->PodSelected);
      EXPECT_EQ(m->LastRollReconcileTime, cs.record->LastRollReconcileTime);
    } else {
      EXPECT_EQ(m->RollStage, "RollStarted");
      EXPECT_EQ(m->PodSelected, "");
    }
  }
  EXPECT_EQ((UpdateStrategy{"RollingUpdate", 3}).ToJSON(),
            json::Value::parse(R"({"type":"RollingUpdate","rollingUpdate":{"partition":3}})"));
  EXPECT_EQ((UpdateStrategy{"OnDelete", std::nullopt}).ToJSON(), json::Value::parse(R"({"type":"OnDelete"})"));
}

TEST(NewRollHandler, NeedsAKey) {
  kube::FakeClient c(&Kinds());
  json::Value cr = KafkaResource("ns", "kafka");
  ScriptedDriver::Calls calls;
  auto h = NewRollHandler(c, cr, json::Value::object(), {}, false, std::make_unique<ScriptedDriver>(
                                                                         ScriptedDriver::Script{}, &calls),
                          "", kLog);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "Unable to instantiate roll handler");
}

}  // namespace
}  // namespace ostrel::operator_runtime::roll

/*
 * Exercises the roll helpers on JSON resources held in memory and on a fake Kubernetes client.
 * Most tests follow one path: a RollMetadata record is marshalled into an annotation of a Kafka
 * resource, then a helper reads it back and weighs it against a StatefulSet and its pods. The
 * stage, partition, selected pod and time in that record decide what the gates answer, so cases
 * mainly vary those four and the health or revision of the pods. Apart from the logger the tests
 * share no state; each builds its own resources, and where a client is needed, its own client.
 */
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"

// Designated initializers leave members at their default initializers on
// purpose; GCC 12 warns about that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::operator_runtime::roll::roll_utils {
namespace {

using namespace ostrel::operator_runtime::roll::testing;

const log::Logger kLog;

// The map is taken by value, so adding the record never touches the caller's annotations. A record
// already present under the same key would be replaced.
json::Value WithRecord(const RollMetadata& m, std::map<std::string, std::string> more = {}) {
  more[RollAnnotation] = m.Marshal();
  return KafkaResource("ns", "kafka", more);
}

// The default partition of 3 equals the replica count of the three-pod StatefulSets used below,
// which is the position before any pod has been released to the update.
RollMetadata Record(std::string stage, std::int32_t partition = 3, std::string pod = "") {
  RollMetadata m;
  m.WithRollAnnotationKey(RollAnnotation)
      .WithRollType("RollingUpdate")
      .WithPartition(partition)
      .WithPodSelected(std::move(pod))
      .WithRollStage(std::move(stage))
      .WithPodTemplateSpecHash("h1");
  // Fixed rather than current, because JSONForm compares it as text and RolledAndReady sets the
  // pods' Ready times around this very second. Tests that depend on the present time overwrite it.
  m.LastRollReconcileTime = kube::Time::Parse("2026-01-02T03:04:05Z");
  return m;
}

// ---------------------------------------------------------------------------
// The record.

TEST(RollMetadata, JSONForm) {
  RollMetadata m = Record("PostRollStart", 2, "kafka-2");
  // Comparing the whole string pins the spelling and the order of the keys as well as their
  // values.
  EXPECT_EQ(m.Marshal(),
            R"({"RollAnnotationKey":"platform.ostrel.example/roll-metadata","RollType":"RollingUpdate","Partition":2,)"
            R"("PodSelected":"kafka-2","RollStage":"PostRollStart","LastRollReconcileTime":"2026-01-02T03:04:05Z",)"
            R"("PodTemplateSpecHash":"h1","ClientType":0,"ResizeCapacity":""})");
  // An empty record still writes every key, and a missing time becomes null, not an empty string.
  RollMetadata empty;
  EXPECT_EQ(empty.Marshal(),
            R"({"RollAnnotationKey":"","RollType":"","Partition":0,"PodSelected":"","RollStage":"",)"
            R"("LastRollReconcileTime":null,"PodTemplateSpecHash":"","ClientType":0,"ResizeCapacity":""})");
  auto back = RollMetadata::Unmarshal(m.Marshal());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(RollMetadata, Reading) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    RollMetadata want;
  };
  // Expected result of the first row. An unknown stage text is kept as it stands, so reading does
  // not validate stages. The time is cut to the second, not rounded: 05.987 gives 05, where
  // rounding would give 06.
  RollMetadata lower;
  lower.RollType = "OnDelete";
  lower.Partition = 4;
  lower.RollStage = "NotAStage";
  lower.LastRollReconcileTime = kube::Time::Parse("2026-01-02T03:04:05Z");
  lower.ResizeCapacity = "10Gi";
  // The value 4294967296 is 2^32. Cut down to 32 bits it would become 0 and pass for a real
  // partition, so reading has to fail instead of wrapping.
  const Case cases[] = {
      {"keys in any case, unknown ignored, fraction dropped",
       R"({"rolltype":"OnDelete","PARTITION":4,"rollStage":"NotAStage","extra":1,)"
       R"("lastrollreconciletime":"2026-01-02T03:04:05.987Z","resizecapacity":"10Gi"})",
       true, lower},
      {"absent keys stay zero", "{}", true, RollMetadata{}},
      {"null time", R"({"LastRollReconcileTime":null})", true, RollMetadata{}},
      {"not JSON", "{", false, {}},
      {"wrong type", R"({"Partition":"3"})", false, {}},
      {"partition beyond 32 bits", R"({"Partition":4294967296})", false, {}},
      {"not a time", R"({"LastRollReconcileTime":"yesterday"})", false, {}},
      {"not an object", "[1]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = RollMetadata::Unmarshal(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error());
    // Rows that must fail leave want at its default, so it may be compared only when reading
    // succeeded.
    if (c.ok) {
      EXPECT_EQ(*m, c.want);
    }
  }
}

TEST(RollMetadata, StagesAndTheirTexts) {
  EXPECT_EQ(String(RollStarted), "RollStarted");
  EXPECT_EQ(String(PostRollComplete), "PostRollComplete");
  EXPECT_EQ(String(static_cast<RollLifecycle>(7)), "");
  // A stage that matches no known text is still a readable record. It simply satisfies none of the
  // five stage checks, and the last expectation shows that a known stage does match.
  json::Value odd = WithRecord(Record("NotAStage"));
  auto m = GetRollMetadata(odd, RollAnnotation, kLog);
  ASSERT_TRUE(m);
  for (auto s : {RollStarted, PreRollStart, PreRollComplete, PostRollStart, PostRollComplete})
    EXPECT_FALSE(CheckRequiredRollStage(odd, s, RollAnnotation, kLog));
  EXPECT_TRUE(CheckRequiredRollStage(WithRecord(Record("PreRollStart")), PreRollStart, RollAnnotation, kLog));
}

// Keeps two failures apart: no record at all, and a record that cannot be parsed. Callers can tell
// them by IsRollMetadataAbsent, so a damaged record must not pass for a missing one.
TEST(RollMetadata, AbsentAndMalformedRecords) {
  json::Value bare = KafkaResource("ns", "kafka");
  EXPECT_FALSE(IsRollMetadataPresent(bare, RollAnnotation));
  auto m = GetRollMetadata(bare, RollAnnotation, kLog);
  ASSERT_FALSE(m);
  EXPECT_TRUE(IsRollMetadataAbsent(m.error()));
  EXPECT_FALSE(IsRollMetadataAbsent(errors::New(ErrRollMetadataAbsent.Text())));  // identity, not text

  // Having other annotations but not this key counts as absent too, just like having no
  // annotations.
  json::Value other = KafkaResource("ns", "kafka", {{"a", "b"}});
  EXPECT_TRUE(IsRollMetadataAbsent(GetRollMetadata(other, RollAnnotation, kLog).error()));

  json::Value bad = KafkaResource("ns", "kafka", {{RollAnnotation, "{not json"}});
  // Presence looks only at the key; the value is not parsed, so a malformed record is present and
  // yet unreadable.
  EXPECT_TRUE(IsRollMetadataPresent(bad, RollAnnotation));
  m = GetRollMetadata(bad, RollAnnotation, kLog);
  ASSERT_FALSE(m);
  EXPECT_FALSE(IsRollMetadataAbsent(m.error()));
  EXPECT_EQ(errors::GetKind(m.error()), errors::KindInputValidationError);
  EXPECT_NE(m.error().Text().find(RollAnnotation), std::string::npos) << m.error().Text();
}

TEST(RollMetadata, WritingAndRemoving) {
  kube::FakeClient c(&Kinds());
  json::Value cr = c.Put(KafkaResource("ns", "kafka"));
  RollMetadata m = Record("RollStarted");
  // The record carries the key it is to be stored under. With an empty one UpdateCR must fail
  // before it sends any patch, which the call count confirms.
  m.RollAnnotationKey.clear();
  auto r = m.UpdateCR(c, cr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Roll annotation key is empty");
  EXPECT_EQ(c.Calls("patch"), 0);

  m.RollAnnotationKey = RollAnnotation;
  ASSERT_TRUE(m.UpdateCR(c, cr));
  auto stored = *c.Stored(KafkaGVR(), "ns", "kafka");
  auto read = GetRollMetadata(stored, RollAnnotation, kLog);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->RollStage, "RollStarted");
  ASSERT_TRUE(read->LastRollReconcileTime);
  // Record set a fixed time, yet the stored one is close to now: UpdateCR stamps the record itself
  // as it writes. Two seconds leave room for a slow run and for times kept to the second.
  EXPECT_LE(std::chrono::abs(read->LastRollReconcileTime->t - TimeNow().t), std::chrono::seconds(2));
  EXPECT_EQ(*read, *GetRollMetadata(cr, RollAnnotation, kLog));  // the object in memory has it too

  // Removing from a resource without annotations writes nothing; one that
  // lacks the key is still written once.
  json::Value bare = c.Put(KafkaResource("ns", "bare"));
  // UpdateCR has already patched through this client, so the checks count from here and not from
  // zero.
  int before = c.Calls("patch");
  ASSERT_TRUE(RemoveRollMetadataPscAnnotation(c, bare, RollAnnotation, kLog));
  EXPECT_EQ(c.Calls("patch"), before);
  json::Value other = c.Put(KafkaResource("ns", "other", {{"a", "b"}}));
  ASSERT_TRUE(RemoveRollMetadataPscAnnotation(c, other, RollAnnotation, kLog));
  EXPECT_EQ(c.Calls("patch"), before + 1);
  ASSERT_TRUE(RemoveRollMetadataPscAnnotation(c, cr, RollAnnotation, kLog));
  EXPECT_FALSE(IsRollMetadataPresent(cr, RollAnnotation));
}

// ---------------------------------------------------------------------------
// Pods and switches.

TEST(Pods, ParentNameAndOrdinal) {
  // The name is split at its last hyphen, so my-kafka-12 gives my-kafka and 12. Without digits
  // after it both parts are refused: an empty parent and -1. A number past the 32-bit limit
  // differs: 2147483648 is one too many, so the ordinal is -1 but the parent is still kafka. A
  // parent that is not empty therefore does not prove the ordinal valid.
  struct Case {
    const char* name;
    const char* parent;
    PodOrdinal ordinal;
  } cases[] = {
      {"kafka-0", "kafka", 0},        {"my-kafka-12", "my-kafka", 12},  {"kafka", "", -1},
      {"kafka-", "", -1},             {"kafka-x1", "", -1},             {"kafka-2147483647", "kafka", 2147483647},
      {"kafka-2147483648", "kafka", -1},
  };
  for (const auto& c : cases) {
    auto [parent, ordinal] = getParentNameAndOrdinal(c.name);
    EXPECT_EQ(parent, c.parent) << c.name;
    EXPECT_EQ(ordinal, c.ordinal) << c.name;
  }
}

TEST(Pods, PodsToRollAndBaseSelector) {
  auto sts = StatefulSet("ns", "kafka", 3, "OnDelete", std::nullopt, {.updateRevision = "rev-2"});
  auto pods = Pods("ns", "kafka", 3);
  // Only kafka-1 carries the update revision, so kafka-0 and kafka-2 remain to be rolled, in their
  // original order; that is why index 1 of the result is kafka-2.
  pods[1]["metadata"]["labels"]["controller-revision-hash"] = "rev-2";
  auto left = GetPodsToRoll(sts, pods);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[1]["metadata"]["name"], "kafka-2");

  kube::FakeClient c(&Kinds());
  // Under OnDelete the choice comes from the pods still to be rolled, and kafka-0 is the first of
  // them.
  EXPECT_EQ(*BaseRoll(c, sts, pods, kLog).PodSelector(), 0);
  for (auto& p : pods) p["metadata"]["labels"]["controller-revision-hash"] = "rev-2";
  // With every pod at rev-2 nothing is left to choose. The selector reports this as an error, so a
  // caller has to tell completion from a real failure.
  auto done = BaseRoll(c, sts, pods, kLog).PodSelector();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "Roll is complete");
  // A pod without the revision label fails the whole selection; it is not counted as rolled or as
  // still to roll.
  pods[0]["metadata"]["labels"] = json::Value::object();
  auto unlabelled = BaseRoll(c, sts, pods, kLog).PodSelector();
  ASSERT_FALSE(unlabelled);
  EXPECT_EQ(unlabelled.error().Text(),
            "Error obtaining pods to roll: Unable to find controller revision hash label for pod kafka-0: "
            "Unable to find controller revision hash label for pod kafka-0");

  // Under RollingUpdate the answer is the partition less one: 3 gives pod 2. The first pod still
  // lacks its label here, which shows that this strategy does not depend on the labels.
  auto rolling = StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, {});
  EXPECT_EQ(*BaseRoll(c, rolling, pods, kLog).PodSelector(), 2);
  auto noPartition = StatefulSet("ns", "kafka", 3, "RollingUpdate", std::nullopt, {});
  EXPECT_EQ(BaseRoll(c, noPartition, pods, kLog).PodSelector().error().Text(),
            "Unable to obtain partition from statefulset");
}

TEST(Switches, AnnotationsAndDelay) {
  auto cr = [](std::map<std::string, std::string> a) { return KafkaResource("ns", "kafka", a); };
  // Each switch has its own word: TRUE pauses the roll, while "true" does not enable the
  // post-check. An unrecognised word such as "yes" leaves the switch off.
  EXPECT_TRUE(IsRollPausedAnnotation(cr({{RollPauseAnnotation, "TRUE"}}), kLog));
  EXPECT_FALSE(IsRollPausedAnnotation(cr({{RollPauseAnnotation, "yes"}}), kLog));
  EXPECT_TRUE(IsComponentPreCheckDisabled(cr({{RollPreCheckAnnotation, "Disable"}}), kLog));
  EXPECT_FALSE(IsComponentPreCheckDisabled(cr({}), kLog));
  EXPECT_TRUE(IsComponentPostCheckEnabled(cr({{RollPostCheckAnnotation, "ENABLE"}}), kLog));
  EXPECT_FALSE(IsComponentPostCheckEnabled(cr({{RollPostCheckAnnotation, "true"}}), kLog));
  // Zero is a valid delay and is kept. A negative number, text, a leading space or a missing
  // annotation falls back to 60 seconds.
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  } delays[] = {{"0", 0}, {"+5", 5}, {"30", 30}, {"-5", 60}, {"abc", 60}, {" 30", 60}, {std::nullopt, 60}};
  for (const auto& d : delays) {
    std::map<std::string, std::string> a;
    if (d.value) a[RollDelayIntervalInSecondsAnnotation] = *d.value;
    EXPECT_EQ(GetRollDelay(cr(a)), d.want) << d.value.value_or("<absent>");
  }
}

// ---------------------------------------------------------------------------
// Gates.

TEST(Gates, Eligibility) {
  const auto pods = Pods("ns", "kafka", 3);
  // The two revisions differ, so there is something to roll. The rows below start from this status
  // and spoil one condition at a time.
  const StsStatus rolling{.currentReplicas = 3, .currentRevision = "rev-1", .updateRevision = "rev-2"};
  struct Case {
    const char* name;
    json::Value sts;
    bool want;
  };
  auto base = [&](std::string strategy, std::optional<std::int32_t> partition, StsStatus st = {}) {
    return StatefulSet("ns", "kafka", 3, strategy, partition, st);
  };
  // Works on its own copy of the resource. It walks down to the parent of the last key and erases
  // that key there: for metadata, resourceVersion it stops at metadata. The path must hold at
  // least one key.
  auto without = [](json::Value v, std::initializer_list<std::string> path) {
    json::Value* cur = &v;
    std::vector<std::string> keys(path);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) cur = &(*cur)[keys[i]];
    cur->erase(keys.back());
    return v;
  };
  StsStatus lagging = rolling;
  lagging.observedGeneration = 0;
  StsStatus notReady = rolling;
  notReady.readyReplicas = 2;
  // One pod of three is down here as in notReady, but the outcome is the opposite. With partition
  // 3 no pod has been released yet, so the roll may still start; notReady is paired with partition
  // 2, where the roll is under way and must wait.
  StsStatus firstPodDown = rolling;
  firstPodDown.readyReplicas = 2;
  firstPodDown.currentReplicas = 2;
  Case cases[] = {
      {"ready", base("RollingUpdate", 3, rolling), true},
      {"no resource version", without(base("RollingUpdate", 3, rolling), {"metadata", "resourceVersion"}), false},
      {"replicas unset", without(base("RollingUpdate", 3, rolling), {"spec", "replicas"}), false},
      {"partition unset", base("RollingUpdate", std::nullopt, rolling), false},
      {"partition 0", base("RollingUpdate", 0, rolling), false},
      {"all at the current revision", base("OnDelete", std::nullopt, {}), false},
      {"generation not observed", base("RollingUpdate", 3, lagging), false},
      {"a replica not ready", base("RollingUpdate", 2, notReady), false},
      {"not ready but the roll has not started", base("RollingUpdate", 3, firstPodDown), true},
  };
  // The base helper always builds three replicas, so the count is set to 0 afterwards.
  Case zero = {"replicas 0", base("RollingUpdate", 3, rolling), false};
  zero.sts["spec"]["replicas"] = 0;
  for (const auto& c : cases) EXPECT_EQ(isEligible(kLog, c.sts, pods), c.want) << c.name;
  EXPECT_FALSE(isEligible(kLog, zero.sts, pods));
}

TEST(Gates, PreCheck) {
  const StsStatus rolling{.currentRevision = "rev-1", .updateRevision = "rev-2"};
  auto sts = StatefulSet("ns", "kafka", 3, "RollingUpdate", 3, rolling);
  auto healthy = Pods("ns", "kafka", 3);
  // The stage counts as well as health: a pod in flight skips the check, while a resource without
  // a record is treated as ready to start.
  struct Case {
    const char* name;
    std::optional<std::string> stage;  // none: no record
    std::vector<int> unhealthy;
    bool pause;
    ClusterRollableStatus want;
  } cases[] = {
      {"a pod in flight", "PostRollStart", {}, false, SkipClusterRollablecheck},
      {"started", "RollStarted", {}, false, ClusterRollable},
      {"between pods", "PostRollComplete", {}, false, ClusterRollable},
      {"no record", std::nullopt, {}, false, ClusterRollable},
      {"paused", "PostRollComplete", {}, true, ClusterRollPaused},
      {"two pods unhealthy", "RollStarted", {0, 1}, false, ClusterNotRollable},
      {"the last pod unhealthy before the roll lowered the partition", "RollStarted", {2}, false,
       SkipClusterRollablecheck},
      {"another pod unhealthy", "RollStarted", {0}, false, ClusterNotRollable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value cr = c.stage ? WithRecord(Record(*c.stage)) : KafkaResource("ns", "kafka");
    auto pods = healthy;
    for (int i : c.unhealthy) pods[i] = Pod("ns", "kafka-" + std::to_string(i), {.healthy = false});
    auto s = sts;
    // Keeps the status in step with the pods: two unhealthy ones leave 1 ready.
    if (!c.unhealthy.empty()) s["status"]["readyReplicas"] = 3 - static_cast<int>(c.unhealthy.size());
    // Both rows with one unhealthy pod get the same status, so only which pod is down separates
    // them. Pod 2 is the next to roll at partition 3 and the check is skipped; pod 0 is not, and
    // blocks the roll.
    if (c.unhealthy.size() == 1) s["status"]["currentReplicas"] = 2;
    EXPECT_EQ(RollPreCheck(cr, c.pause, s, pods, RollAnnotation, kLog), c.want);
  }
  // Complete: every pod at the update revision after the last pod's roll.
  auto done = StatefulSet("ns", "kafka", 3, "RollingUpdate", 0, {.currentRevision = "rev-1", .updateRevision = "rev-1"});
  // Pause is set, yet the answer is complete: a finished roll takes precedence over the pause
  // switch.
  EXPECT_EQ(RollPreCheck(WithRecord(Record("PostRollComplete")), true, done, healthy, RollAnnotation, kLog),
            ClusterRollComplete);
  // Fewer pods than the status counts.
  healthy.pop_back();
  // The same record and StatefulSet gave ClusterRollable with three pods, so the missing pod alone
  // changes the answer. This comes last because it shortens the list the earlier cases copy.
  EXPECT_EQ(RollPreCheck(WithRecord(Record("RollStarted")), false, sts, healthy, RollAnnotation, kLog),
            ClusterNotRollable);
}

TEST(Gates, PodSelected) {
  auto pods = Pods("ns", "kafka", 5);
  auto rolling = StatefulSet("ns", "kafka", 5, "RollingUpdate", 5, {});
  // Between pods the next one follows from the partition: 5 gives pod 4. In the next check a pod
  // is already under way and its recorded name gives the same number.
  EXPECT_EQ(*GetPodSelected(WithRecord(Record("PostRollComplete", 5)), rolling, pods, RollAnnotation, kLog), 4);
  EXPECT_EQ(*GetPodSelected(WithRecord(Record("PreRollStart", 5, "kafka-4")), rolling, pods, RollAnnotation, kLog), 4);
  // The record says 4 and the StatefulSet 5. Since the two disagree on how far the roll has come,
  // no pod is chosen.
  auto mismatch = GetPodSelected(WithRecord(Record("PostRollComplete", 4)), rolling, pods, RollAnnotation, kLog);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "CR partition does not match statefulset partition");
  EXPECT_EQ(GetPodSelected(KafkaResource("ns", "kafka"), rolling, pods, RollAnnotation, kLog).error().Text(),
            "The annotations field is nil");

  auto onDelete = StatefulSet("ns", "kafka", 5, "OnDelete", std::nullopt, {});
  // OnDelete has no partition to compare, so the name in the record decides: kafka-3 gives 3. Once
  // the stage is PostRollComplete that name is ignored and the caller is told to select a new pod.
  RollMetadata od = Record("PreRollStart", 0, "kafka-3");
  od.RollType = "OnDelete";
  EXPECT_EQ(*GetPodSelected(WithRecord(od), onDelete, pods, RollAnnotation, kLog), 3);
  od.RollStage = "PostRollComplete";
  EXPECT_EQ(*GetPodSelected(WithRecord(od), onDelete, pods, RollAnnotation, kLog), SelectNewPod);
  // The pod under way has gone: an error, never another pod.
  od.RollStage = "PostRollStart";
  od.PodSelected = "kafka-7";
  EXPECT_FALSE(GetPodSelected(WithRecord(od), onDelete, pods, RollAnnotation, kLog));
}

TEST(Gates, DelayBetweenPods) {
  RollMetadata recent = Record("PostRollComplete");
  // Thirty seconds have passed, which is short of the default 60. A delay of 0 passes, and so does
  // one of exactly 30, because reaching the delay is enough.
  recent.LastRollReconcileTime = kube::Time{TimeNow().t - std::chrono::seconds(30)};
  EXPECT_FALSE(IsPodRollDelaySatisfied(WithRecord(recent), RollAnnotation, kLog));
  EXPECT_TRUE(
      IsPodRollDelaySatisfied(WithRecord(recent, {{RollDelayIntervalInSecondsAnnotation, "0"}}), RollAnnotation, kLog));
  EXPECT_TRUE(IsPodRollDelaySatisfied(WithRecord(recent, {{RollDelayIntervalInSecondsAnnotation, "30"}}),
                                      RollAnnotation, kLog));
  recent.RollStage = "PostRollStart";  // any other stage, whatever the time
  EXPECT_TRUE(IsPodRollDelaySatisfied(WithRecord(recent), RollAnnotation, kLog));
  // Without a record there is no earlier pod to wait for.
  EXPECT_TRUE(IsPodRollDelaySatisfied(KafkaResource("ns", "kafka"), RollAnnotation, kLog));
}

TEST(Gates, RolledAndReady) {
  // The record was stamped at 03:04:05; the pods' Ready transitions are
  // compared to the second.
  json::Value cr = WithRecord(Record("PostRollStart", 2, "kafka-2"));
  auto sts = StatefulSet("ns", "kafka", 3, "RollingUpdate", 2, {.updateRevision = "rev-2"});
  // Either proof is enough for a healthy pod: it became Ready strictly after the stamp, even at
  // rev-1, or it already has the update revision, however old its Ready time. Equal seconds prove
  // nothing, as the pod may have been Ready before the roll. An unhealthy pod fails even at rev-2.
  struct Case {
    const char* name;
    PodState pod;
    bool want;
  } cases[] = {
      {"ready after the stamp", {.revision = "rev-1", .readySince = "2026-01-02T03:04:06Z"}, true},
      {"ready in the same second", {.revision = "rev-1", .readySince = "2026-01-02T03:04:05Z"}, false},
      {"ready before, at the update revision", {.revision = "rev-2", .readySince = "2026-01-02T03:00:00Z"}, true},
      {"not healthy", {.revision = "rev-2", .healthy = false}, false},
  };
  for (const auto& c : cases) {
    json::Value pod = Pod("ns", "kafka-2", c.pod);
    EXPECT_EQ(IsPodRolledAndReady(cr, &sts, &pod, RollAnnotation, kLog), c.want) << c.name;
  }
  // A pod that does not exist at the moment, passed as null, counts as not yet rolled.
  EXPECT_FALSE(IsPodRolledAndReady(cr, &sts, nullptr, RollAnnotation, kLog));
  auto onDelete = StatefulSet("ns", "kafka", 3, "OnDelete", std::nullopt, {});
  json::Value old = Pod("ns", "kafka-2", {.revision = "rev-1"});
  EXPECT_TRUE(IsPodRolledAndReady(cr, &onDelete, &old, RollAnnotation, kLog));  // the plain health test
}

}  // namespace
}  // namespace ostrel::operator_runtime::roll::roll_utils

/*
 * Exercises the pod overlay workflow against a fake Kubernetes client, from the annotation on the
 * resource to the merged StatefulSet. A test stores overlay YAML with Overlay, calls Run, then
 * inspects the resource map, the returned error, the status condition or the captured log. The
 * generated StatefulSet is built once per test and serves as the baseline: successful merges are
 * measured against it, and refused overlays must leave it untouched. Expected error texts are
 * compared in full, so a change of wording in the validators has to be repeated here.
 */
#include "pkg/workflow/podoverlay/podoverlay.h"

#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/typed.h"
#include "pkg/log/testing/capture.h"
#include "pkg/status/status.h"
#include "pkg/transformers/pod-template/testing/sample.h"
#include "platform/kube/fake.h"

namespace ostrel::workflow::podoverlay {
namespace {

namespace sample = ::ostrel::transformers::pod_template::testing;

// Shared fixture. The order in a test is: adjust kafka_ or call Overlay, then Run, then read Sts,
// Pod and applied_, which hold nothing useful before the first Run.
class OverlayTest : public ::testing::Test {
 protected:
  // Kind registration goes into the process-wide default registry, so it is done once for the
  // suite instead of before each test.
  static void SetUpTestSuite() { v1beta1::RegisterKinds(kube::KindRegistry::Default()); }

  // Builds the baseline from the sample resource. A failed ASSERT here ends the setup and
  // GoogleTest skips the test body, so no test runs on an empty generated_.
  void SetUp() override {
    kafka_ = sample::SampleKafka("ns", "kafka");
    kafka_.metadata.uid = "uid-kafka";
    auto built = sample::BuildSampleKafka(kafka_);
    // Later edits of kafka_ in a test body do not reach generated_, because the StatefulSet is
    // taken from this one build.
    ASSERT_TRUE(built) << built.error().Text();
    generated_ = built->statefulSet;
  }

  // Puts the ConfigMap "overlay" in namespace "ns" and points the resource's annotation at it.
  // Passing another key stores the text where the workflow does not look, which is how the
  // missing-key failure is produced.
  void Overlay(const std::string& yaml, const std::string& key = PodOverlayKey) {
    client_.Put({{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", "overlay"}, {"namespace", "ns"}}},
                 {"data", {{key, yaml}}}});
    kafka_.metadata.annotations[controller_pkg::annotations::PodOverlayAnnotation] = "overlay";
  }

  // Runs the workflow on a fresh map; the error text ("" when none).
  std::string Run() {
    // Starting from an empty map keeps a merge done by an earlier Run in the same test from
    // leaking into this one.
    resources_.clear();
    resources_[controller_pkg::K8sStatefulSetType] = {generated_};
    // The workflow edits resources_ in place and returns the error together with the condition
    // manager, so tests look at both places after a run.
    applied_ = PodOverlayWorkflow(client_, k8s::ToObject(kafka_), kafka_.spec.podTemplate, resources_,
                                  log::testing::CaptureLogger(lines_));
    return applied_.err.Text();
  }
  // Needs a preceding Run, since front() on an empty list is undefined. The reference points into
  // resources_ and does not survive the next Run, which clears the map.
  const json::Value& Sts() { return resources_[controller_pkg::K8sStatefulSetType].front(); }
  const json::Value& Pod() { return Sts()["spec"]["template"]["spec"]; }
  // Checks three things for a refused overlay: the exact text, the input-validation kind, and that
  // nothing was merged before the refusal. The YAML is printed on a failed text or kind check
  // because many cases share this helper.
  void ExpectRefused(const std::string& yaml, const std::string& err) {
    Overlay(yaml);
    EXPECT_EQ(Run(), err) << yaml;
    EXPECT_EQ(errors::GetKind(applied_.err), errors::KindInputValidationError) << yaml;
    EXPECT_EQ(Sts(), generated_) << "the map keeps the generated StatefulSet";
  }

  kube::FakeClient client_;
  v1beta1::Kafka kafka_;
  // The untouched baseline: Run copies it into the map, and tests compare the outcome with it.
  json::Value generated_;
  controller_pkg::ResourcesMap resources_;
  Applied applied_;
  // Shared with the logger handed to the workflow. Run does not clear it, so a match may come from
  // an earlier Run of the same test.
  std::shared_ptr<log::testing::CapturedLines> lines_ = std::make_shared<log::testing::CapturedLines>();
};

TEST_F(OverlayTest, NoAnnotationNothingChanges) {
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Sts(), generated_);
  // With the feature off and no earlier condition there is nothing to report, so no condition is
  // produced.
  EXPECT_FALSE(applied_.manager->GetCondition({}));
  // A resource that once had a successful overlay must not keep its old True condition: the same
  // manager, given that condition, turns it into False with a disabled reason.
  auto had = status::NewCondition(PodOverlayCondition, "True", "x", "PodOverlayProcessSucceeded");
  auto c = applied_.manager->GetCondition({had});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "False");
  EXPECT_EQ(c->reason, "PodOverlayDisabled");
  EXPECT_EQ(c->message, "pod-overlay is disabled");
}

// Covers both ways a list element can merge: "kafka" matches a generated container by name and is
// extended, while "log-shipper" matches none and is added after it.
TEST_F(OverlayTest, MergesIntoTheGeneratedStatefulSet) {
  Overlay(R"(
metadata:
  labels:
    owner: team-a
spec:
  template:
    metadata:
      labels:
        sidecar: "yes"
    spec:
      containers:
        - name: kafka
          env:
            - name: EXTRA
              value: "1"
        - name: log-shipper
          image: example.com/shipper:1
          securityContext:
            privileged: true
      volumes:
        - name: host-logs
          hostPath:
            path: /var/log
)");
  EXPECT_EQ(Run(), "") << applied_.err.Text();
  EXPECT_EQ(Sts()["metadata"]["labels"]["owner"], "team-a");
  EXPECT_EQ(Sts()["spec"]["template"]["metadata"]["labels"]["sidecar"], "yes");
  // An ASSERT, because the checks below index containers 0 and 1.
  ASSERT_EQ(Pod()["containers"].size(), 2u);
  EXPECT_EQ(Pod()["containers"][0]["name"], "kafka");
  // The overlay's kafka entry has no image, so the generated one must survive; a replaced
  // container would lose it.
  EXPECT_EQ(Pod()["containers"][0]["image"], generated_["spec"]["template"]["spec"]["containers"][0]["image"]);
  bool extra = false;
  // EXTRA is searched by name, since its position in the merged list is not part of the contract.
  for (const auto& e : Pod()["containers"][0]["env"]) extra = extra || e["name"] == "EXTRA";
  EXPECT_TRUE(extra);
  // Exactly one more entry than generated shows that the env list was merged and not replaced. The
  // volumes check below works the same way.
  EXPECT_EQ(Pod()["containers"][0]["env"].size(), generated_["spec"]["template"]["spec"]["containers"][0]["env"].size() + 1);
  EXPECT_EQ(Pod()["containers"][1]["name"], "log-shipper");
  EXPECT_EQ(Pod()["volumes"].size(), generated_["spec"]["template"]["spec"]["volumes"].size() + 1);
  auto c = applied_.manager->GetCondition({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "True");
  EXPECT_EQ(c->reason, "PodOverlayProcessSucceeded");
  EXPECT_EQ(c->message, "successfully patched pod template to statefulSet");
  // The expected text stops at "patch=", so the test does not pin down how the patch itself is
  // printed.
  EXPECT_TRUE(lines_->Has("DEBUG pod-overlay yaml is valid pod-overlay=enabled patch="));
}

// Walks through the failures in the order of loading: finding the ConfigMap, finding its key,
// parsing the YAML, then checking the shape of spec.
TEST_F(OverlayTest, LoadingFailures) {
  // An annotation that is present but empty is not the same as no annotation: the feature counts
  // as enabled and the lookup fails on the empty name, with the ConfigMap kind and not the input
  // kind.
  kafka_.metadata.annotations[controller_pkg::annotations::PodOverlayAnnotation] = "";
  EXPECT_EQ(Run(), "configRef name:[], namespace:[ns] not found");
  EXPECT_EQ(errors::GetKind(applied_.err), errors::KindK8sConfigMapIssue);
  EXPECT_EQ(applied_.manager->GetCondition({})->reason, "PodOverlayProcessFailed");
  EXPECT_TRUE(lines_->Has("ERROR failed to load pod-overlay pod-overlay=enabled"));

  Overlay("spec: {}", "other.yaml");
  EXPECT_EQ(Run(), "data section missing key [pod-template.yaml] in the configRef [overlay]");
  ExpectRefused("spec: [1", "pod-template.yaml has an invalid schema yaml: line 1: end of sequence flow not found");
  ExpectRefused("spec:\n  template: {}\n---\nspec: {}\n",
                "pod-template.yaml has an invalid schema yaml: the text holds 2 documents; one is expected");
  ExpectRefused("metadata: {}\n", "failed to find spec field on provided pod template yaml in configmap overlay schema: <nil>");
  // "spec:" without a value parses as null and is reported like a missing spec, while the empty
  // map in the next case gets its own message.
  ExpectRefused("spec:\n", "failed to find spec field on provided pod template yaml in configmap overlay schema: <nil>");
  ExpectRefused("spec: {}\n",
                "failed to find spec field on provided pod template yaml in configmap overlay schema: spec must be a "
                "non-empty map");
  // A valid template does not excuse a sibling field: replicas next to it is still refused.
  ExpectRefused("spec:\n  replicas: 5\n  template: {}\n",
                "forbidden to set field replicas, please configure fields under spec.template only");
  // This YAML is well formed, so the refusal comes from decoding it into the typed pod template,
  // where containers must be a list.
  ExpectRefused("spec:\n  template:\n    spec:\n      containers: nope\n",
                "pod-template.yaml has an invalid schema json: cannot unmarshal string into Go struct field "
                ".spec.template.spec.containers of type []v1.Container");
  // Aliases that expand past the bound.
  std::string bomb = "a0: &a0 \"" + std::string(1000, 'x') + "\"\n";
  // Each level holds the previous one twice, so a0 is about 1000 bytes, a1 about 2000 and a10
  // about 1,024,000. Levels a0 to a9 add up to roughly 1,023,000, so the 1048576-byte bound is
  // passed within a10, although the YAML text itself stays under 2000 bytes.
  for (int i = 1; i <= 12; ++i)
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  // A valid spec is appended so that the expansion is the one thing left to refuse.
  ExpectRefused(bomb + "spec:\n  template: {}\n",
                "pod-template.yaml has an invalid schema yaml: the document expands to more than 1048576 bytes of JSON");
}

// Covers the rules of ReachValidator: what may stand at the top level and in metadata, and where
// patch directives are refused.
TEST_F(OverlayTest, ReachOfTheOverlay) {
  ExpectRefused("kind: Deployment\nspec:\n  template: {}\n", "pod-overlay kind must be StatefulSet, not Deployment");
  ExpectRefused("apiVersion: apps/v1beta2\nspec:\n  template: {}\n",
                "pod-overlay apiVersion must be apps/v1, not apps/v1beta2");
  ExpectRefused("status: {}\nspec:\n  template: {}\n",
                "forbidden to set field status beside spec in pod-overlay, please configure fields under spec.template "
                "only");
  ExpectRefused("metadata:\n  name: other\nspec:\n  template: {}\n",
                "forbidden to set metadata.name through pod-overlay, only labels and annotations");
  // The operator's own label rules run before the search for duplicates, so the message speaks of
  // an internal label and not of a duplicate one.
  ExpectRefused("metadata:\n  labels:\n    app: mine\nspec:\n  template: {}\n",
                "forbidden to update internal labels by ostrel operator: app");
  const std::string refused = " in pod-overlay: it would remove or replace what the operator generates";
  // The path in the message ends at the named generated container when the directive lies in it,
  // at any depth; the volumeMounts case below reports the same path.
  ExpectRefused("spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          $patch: delete\n",
                "forbidden to use patch directive $patch at spec.template.spec.containers[name=kafka]" + refused);
  // An element with $patch and no name addresses the list as a whole, so the reported path stops
  // at the list.
  ExpectRefused("spec:\n  template:\n    spec:\n      volumes:\n        - $patch: replace\n",
                "forbidden to use patch directive $patch at spec.template.spec.volumes" + refused);
  ExpectRefused("spec:\n  template:\n    $patch: replace\n",
                "forbidden to use patch directive $patch at spec.template" + refused);
  ExpectRefused("spec:\n  template:\n    spec:\n      $setElementOrder/containers: [{name: kafka}]\n",
                "forbidden to use patch directive $setElementOrder/containers at spec.template.spec" + refused);
  ExpectRefused("spec:\n  template:\n    metadata:\n      labels:\n        $patch: replace\n",
                "forbidden to use patch directive $patch at spec.template.metadata" + refused);
  ExpectRefused(
      "spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          volumeMounts:\n            - "
      "$patch: replace\n",
      "forbidden to use patch directive $patch at spec.template.spec.containers[name=kafka]" + refused);
  // Directives on what the overlay itself adds stay allowed.
  Overlay("spec:\n  template:\n    spec:\n      containers:\n        - name: extra\n          image: x\n          "
          "env:\n            - $patch: replace\n");
  // "extra" is not among the generated containers, so its directives cannot touch generated
  // content and the overlay is accepted.
  EXPECT_EQ(Run(), "");
}

TEST_F(OverlayTest, BlockedAndDuplicateFields) {
  // Pairs an overlay with its full error text. Several values are empty, such as affinity: {} or
  // tolerations: [], because a blocked path is refused for being present, whatever it holds.
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"spec:\n  template:\n    spec:\n      affinity: {}\n",
       "configure spec.affinity through pod-overlay is not allowed, please use first-class API <cr>.spec.oneReplicaPerNode "
       "and spec.podTemplate.affinity instead"},
      {"spec:\n  template:\n    spec:\n      imagePullSecrets: []\n",
       "configure spec.imagePullSecrets through pod-overlay is not allowed, please use first-class API "
       "<cr>.spec.image.pullSecretRef instead"},
      // The resource sets tolerations and a priority class in its pod template.
      {"spec:\n  template:\n    spec:\n      tolerations: []\n",
       " spec.tolerations has been set in the first-class API <cr>.spec.podTemplate"},
      {"spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          image: other\n",
       "configure container: [kafka].image through pod-overlay is not allowed"},
      {"spec:\n  template:\n    spec:\n      initContainers:\n        - name: config-init-container\n          command: [sh]\n",
       "configure container: [config-init-container].command through pod-overlay is not allowed"},
      {"spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          resources:\n            limits:\n   "
       "           memory: 1Gi\n",
       "main container.resources has been set in the first-class API <cr>.spec.podTemplate"},
      {"spec:\n  template:\n    metadata:\n      labels:\n        team: streaming\n", "duplicate label found: team"},
      {"spec:\n  template:\n    metadata:\n      annotations:\n        example.com/owner: x\n",
       "duplicate annotation found: example.com/owner"},
      {"spec:\n  template:\n    spec:\n      volumes:\n        - name: shared-config\n          emptyDir: {}\n",
       "forbidden to use internal volume name shared-config when spec.mountedVolumes.volumes or pod-overlay feature is "
       "configured"},
      {"spec:\n  template:\n    spec:\n      volumes:\n        - name: a\n          emptyDir: {}\n        - name: a\n       "
       "   emptyDir: {}\n",
       "spec.mountedVolumes.volumes or podoverlay feature has duplicate volume name a"},
      {"spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          volumeMounts:\n            - "
       "name: x\n              mountPath: /mnt/config/shared\n",
       "forbidden to use internal volume mount path /mnt/config/shared when spec.mountedVolumes.volumeMounts or "
       "pod-overlay feature is configured"},
  };
  for (const auto& c : cases) ExpectRefused(c.yaml, c.err);
  // The same fields are accepted where the rule does not reach.
  Overlay("spec:\n  template:\n    spec:\n      containers:\n        - name: other\n          image: x\n          "
          "resources: {}\n        - name: kafka\n          resources: {}\n");
  // Two exceptions in one overlay: the image of a container other than the main one is not
  // blocked, and an empty resources map on kafka does not count as set.
  EXPECT_EQ(Run(), "");
  // With the first-class field cleared, spec.tolerations drops off the block list and the same
  // path becomes acceptable.
  kafka_.spec.podTemplate->tolerations.clear();
  Overlay("spec:\n  template:\n    spec:\n      tolerations:\n        - key: a\n          operator: Exists\n");
  EXPECT_EQ(Run(), "");
  // Kubernetes strategic merge replaces tolerations as a whole list, so just the overlay's one
  // entry is expected.
  EXPECT_EQ(Pod()["tolerations"].size(), 1u);
}

TEST_F(OverlayTest, LongFailuresAreCutOnACharacterBoundary) {
  std::string name = std::string(397, 'a') + "\xC3\xA9\xC3\xA9";  // é at bytes 397-398 and 399-400
  Overlay("spec:\n  " + name + ": 1\n  template: {}\n");
  // The returned text is ignored here; the full error is read from applied_.err further down.
  Run();
  auto c = applied_.manager->GetCondition({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, "PodOverlayProcessFailed");
  EXPECT_LE(c->message.size(), 400u);
  // The condition carries the cut text while the error keeps its full length, so nothing is lost
  // to callers that read the error.
  EXPECT_EQ(c->message, CutMessage(applied_.err.Text()));
  // 398 bytes plus the two-byte é make exactly 400, so the é stays and just the "z" is dropped.
  EXPECT_EQ(CutMessage(std::string(398, 'x') + "\xC3\xA9" + "z"), std::string(398, 'x') + "\xC3\xA9");
  // 399 bytes plus é make 401. Cutting at 400 would leave half a character, so the whole é goes
  // and 399 bytes remain.
  EXPECT_EQ(CutMessage(std::string(399, 'x') + "\xC3\xA9"), std::string(399, 'x'));
}

}  // namespace
}  // namespace ostrel::workflow::podoverlay

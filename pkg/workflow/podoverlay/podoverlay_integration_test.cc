// The pod overlay against the local API server: the ConfigMap is owned and
// finalized by the resource, the three conditions, a broken overlay restores
// the generated StatefulSet through the applier, every StatefulSet before and
// after an overlay passes a server-side dry run, and our strategic merge of an
// overlay equals the server's (PATCH with dryRun=All) on a table of patches.
#include <gtest/gtest.h>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/pod-template/testing/sample.h"
#include "pkg/workflow/podoverlay/podoverlay.h"
#include "platform/smp/equal.h"
#include "platform/smp/smp.h"
#include "platform/yaml/yaml.h"

namespace ostrel::workflow::podoverlay {
namespace {

namespace sample = ::ostrel::transformers::pod_template::testing;

// Without a control plane client_ stays null, and each test returns at once and passes. Otherwise
// every test gets its own namespace, with a stored Kafka resource and the StatefulSet generated
// from it. The StatefulSet itself is not stored, so a test can still create it under its name.
class OverlayOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = controller_pkg::testing::CreateNamespace(*client_, "podoverlay");
    auto stored = k8s::CreateResource(*client_, sample::SampleKafka(ns_, "kafka"));
    ASSERT_TRUE(stored) << stored.error().Text();
    // The stored copy carries the uid that the server assigned, which the owner reference on the
    // ConfigMap has to match.
    kafka_ = *stored;
    auto built = sample::BuildSampleKafka(kafka_);
    ASSERT_TRUE(built) << built.error().Text();
    generated_ = built->statefulSet;
  }

  void TearDown() override {
    // The finalizer set by the workflow would keep the ConfigMap, and with it the namespace, from
    // being deleted. A null in a merge patch removes the key. The result is ignored because not
    // every test creates the ConfigMap.
    if (!client_) return;
    (void)client_->Patch(kube::ConfigMaps, ns_, "overlay", kube::PatchType::Merge, R"({"metadata":{"finalizers":null}})");
  }

  // The annotation is set on the local kafka_ only, which is enough because Run passes that object
  // to the workflow.
  void PutOverlay(const std::string& yaml) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "overlay"}, {"namespace", ns_}}},
                      {"data", {{PodOverlayKey, yaml}}}};
    // An existing ConfigMap is updated from what the server holds, with only its data replaced.
    // This keeps the owner reference and finalizer of an earlier run, and the resource version for
    // the update.
    auto got = client_->Get(kube::ConfigMaps, ns_, "overlay");
    if (got) {
      (*got)["data"] = cm["data"];
      ASSERT_TRUE(client_->Update(kube::ConfigMaps, ns_, *got));
    } else {
      ASSERT_TRUE(client_->Create(kube::ConfigMaps, ns_, cm));
    }
    kafka_.metadata.annotations[controller_pkg::annotations::PodOverlayAnnotation] = "overlay";
  }

  // Starts from the unpatched generated_ each time, so a patch from an earlier run cannot leak
  // into the next one.
  Applied Run(controller_pkg::ResourcesMap& resources) {
    resources.clear();
    resources[controller_pkg::K8sStatefulSetType] = {generated_};
    return PodOverlayWorkflow(*client_, k8s::ToObject(kafka_), kafka_.spec.podTemplate, resources, log::Logger());
  }

  // Sends a create that the server validates but does not store. Strict field validation turns
  // unknown and duplicate fields into errors instead of dropping them. The name must still be
  // free, as a dry run also fails on an object that exists.
  void DryRun(const json::Value& sts) {
    kube::CreateOptions dry;
    dry.dryRun = true;
    dry.fieldValidation = "Strict";
    auto r = client_->Create(sts, dry);
    EXPECT_TRUE(r) << r.error().Text();
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
  v1beta1::Kafka kafka_;
  json::Value generated_;
};

// Walks one resource through three states in order: overlay applied, overlay broken, annotation
// removed. Each step uses the condition or the cluster state left by the one before.
TEST_F(OverlayOnServer, ConditionsOwnershipAndRestore) {
  if (!client_) return;
  controller_pkg::testing::RecordingRecorder recorder;
  auto vc = controller_pkg::NewBaseController("kafka-controller", *client_, recorder, log::Logger());
  auto apply = [&](controller_pkg::ResourcesMap& m) {
    auto applied = controller_pkg::NewResource(*client_, *vc, {})->CreateOrUpdateK8sResources(k8s::ToObject(kafka_), m);
    // ASSERT leaves only this lambda, not the test; the label checks after each call would still
    // run.
    ASSERT_FALSE(applied.err) << applied.err.Text();
  };
  auto podLabels = [&] {
    auto sts = client_->Get(kube::StatefulSets, ns_, "kafka");
    EXPECT_TRUE(sts);
    return sts ? (*sts)["spec"]["template"]["metadata"]["labels"] : json::Value();
  };

  PutOverlay(
      "spec:\n  template:\n    metadata:\n      labels:\n        sidecar: injected\n    spec:\n      containers:\n"
      "        - name: log-shipper\n          image: example.com/shipper:1\n");
  controller_pkg::ResourcesMap m;
  auto run = Run(m);
  ASSERT_FALSE(run.err) << run.err.Text();
  // Read back from the server, since the workflow changes the stored ConfigMap and not a local
  // copy.
  auto cm = client_->Get(kube::ConfigMaps, ns_, "overlay");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["metadata"]["ownerReferences"][0]["uid"], kafka_.metadata.uid);
  EXPECT_EQ((*cm)["metadata"]["finalizers"][0], "configmap.finalizers.platform.ostrel.example/kafka-kafka");
  auto succeeded = run.manager->GetCondition({});
  EXPECT_EQ(succeeded->reason, "PodOverlayProcessSucceeded");
  // Both dry runs come before the first apply, which creates the StatefulSet and so takes the
  // name.
  DryRun(generated_);
  DryRun(m[controller_pkg::K8sStatefulSetType].front());
  apply(m);
  EXPECT_EQ(podLabels()["sidecar"], "injected");

  // A broken overlay: the generated StatefulSet is applied again.
  PutOverlay("spec:\n  template:\n    spec:\n      affinity: {}\n");
  run = Run(m);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(errors::GetKind(run.err), errors::KindInputValidationError);
  // The failed run must leave the generated StatefulSet in the map, because applying that map
  // below is what undoes the first overlay.
  EXPECT_EQ(m[controller_pkg::K8sStatefulSetType].front(), generated_);
  auto failed = run.manager->GetCondition({*succeeded});
  EXPECT_EQ(failed->reason, "PodOverlayProcessFailed");
  EXPECT_EQ(failed->status, "True");
  apply(m);
  // The label came only from the first overlay, so its absence shows that the applier removed it
  // from the live object.
  EXPECT_FALSE(podLabels().contains("sidecar"));

  kafka_.metadata.annotations.erase(controller_pkg::annotations::PodOverlayAnnotation);
  run = Run(m);
  EXPECT_FALSE(run.err);
  // The earlier condition has to be passed in: with an empty list and no annotation GetCondition
  // returns nothing, and the dereference below would have no value.
  auto disabled = run.manager->GetCondition({*failed});
  EXPECT_EQ(disabled->reason, "PodOverlayDisabled");
  EXPECT_EQ(disabled->status, "False");
}

// Drops what the server maintains itself and changes on a write, even in the answer to a dry run.
// The uid and creation time can stay, as both sides come from the same stored object. The argument
// is a copy, so the caller's value keeps these fields.
json::Value Comparable(json::Value v) {
  for (const char* k : {"resourceVersion", "generation", "managedFields"}) v["metadata"].erase(k);
  v.erase("status");
  return v;
}

TEST_F(OverlayOnServer, LocalPatchEqualsServerPatch) {
  if (!client_) return;
  auto live = client_->Create(generated_);
  ASSERT_TRUE(live) << live.error().Text();
  // Elements the overlay adds carry the fields the server would default.
  const char* container = R"(terminationMessagePath: /dev/termination-log
          terminationMessagePolicy: File
          imagePullPolicy: IfNotPresent
          resources: {})";
  // Two of these names are compared again in the loop below to select extra checks; renaming a
  // case without changing the comparison would silently drop its check.
  struct Case {
    const char* name;
    std::string overlay;
  } cases[] = {
      {"label", "spec:\n  template:\n    metadata:\n      labels:\n        added: x\n"},
      {"sidecar", std::string("spec:\n  template:\n    spec:\n      containers:\n        - name: sidecar\n          "
                              "image: example.com/side:1\n          ") +
                      container + "\n"},
      {"env by name",
       "spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          env:\n            - name: "
       "KAFKA_HEAP_OPTS\n              value: -Xmx4g\n            - name: NEW\n              value: v\n"},
      {"mount by path",
       "spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          volumeMounts:\n            - "
       "name: scratch\n              mountPath: /mnt/scratch\n              readOnly: true\n            - name: "
       "extra\n              mountPath: /mnt/extra\n      volumes:\n        - name: extra\n          emptyDir: {}\n"},
      {"volume", "spec:\n  template:\n    spec:\n      volumes:\n        - name: cache\n          emptyDir:\n            "
                 "medium: Memory\n"},
      {"tolerations", "spec:\n  template:\n    spec:\n      tolerations:\n        - key: only\n          operator: "
                      "Exists\n"},
      // Merged by name: the base's gate and claim stay beside the new ones.
      {"scheduling gates by name", "spec:\n  template:\n    spec:\n      schedulingGates:\n        - name: "
                                   "example.com/two\n"},
      {"resource claims by name", "spec:\n  template:\n    spec:\n      resourceClaims:\n        - name: fpga\n          "
                                  "resourceClaimTemplateName: fpga-template\n"},
      // Atomic on the server: the base's cpu policy goes.
      {"resize policy replaced whole",
       "spec:\n  template:\n    spec:\n      containers:\n        - name: kafka\n          resizePolicy:\n            - "
       "resourceName: memory\n              restartPolicy: RestartContainer\n"},
  };
  // A base with what the later cases merge into.
  auto base = yaml::ToJSON(
      "spec:\n  template:\n    spec:\n      schedulingGates:\n        - name: example.com/one\n      resourceClaims:\n"
      "        - name: gpu\n          resourceClaimTemplateName: old\n      containers:\n        - name: kafka\n"
      "          resizePolicy:\n            - resourceName: cpu\n              restartPolicy: NotRequired\n");
  ASSERT_TRUE(base);
  // Written for real, unlike the patches in the loop, so that the base of the later cases is live
  // on the server.
  auto seeded = client_->Patch(kube::StatefulSets, ns_, "kafka", kube::PatchType::StrategicMerge, json::Marshal(*base));
  ASSERT_TRUE(seeded) << seeded.error().Text();
  // The server's answer includes its defaults, so the local merge starts from the same object as
  // the server's. The patches in the loop are dry runs, so no case builds on another.
  const json::Value stored = *seeded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only parsed, not run through the validators: the table compares the merge alone.
    auto patch = parse(c.overlay);
    ASSERT_TRUE(patch) << patch.error().Text();
    auto local = smp::StrategicMergePatch(stored, *patch, smp::SchemaFor("apps", "StatefulSet"));
    ASSERT_TRUE(local) << local.error();
    kube::PatchOptions dry;
    dry.dryRun = true;
    auto server = client_->Patch(kube::StatefulSets, ns_, "kafka", kube::PatchType::StrategicMerge,
                                 json::Marshal(*patch), dry);
    ASSERT_TRUE(server) << server.error().Text();
    // Equality alone would not show which list rule was applied. The base holds example.com/one
    // and the patch adds example.com/two, so merging by name gives 2 where replacing would give 1.
    if (std::string_view(c.name) == "scheduling gates by name") {
      EXPECT_EQ((*server)["spec"]["template"]["spec"]["schedulingGates"].size(), 2u);
    }
    // The opposite case: the base has a policy for cpu and the patch one for memory, so a whole
    // replacement leaves 1 where a merge by resource name would leave 2.
    if (std::string_view(c.name) == "resize policy replaced whole") {
      EXPECT_EQ((*server)["spec"]["template"]["spec"]["containers"][0]["resizePolicy"].size(), 1u);
    }
    EXPECT_TRUE(smp::Same(Comparable(*local), Comparable(*server)))
        << "local  " << json::Marshal(Comparable(*local)["spec"]["template"]) << "\nserver "
        << json::Marshal(Comparable(*server)["spec"]["template"]);
  }
}

TEST_F(OverlayOnServer, EphemeralContainersStayTheServersToRefuse) {
  if (!client_) return;
  // Merged by name like the type's patch tags say, but no pod template may
  // hold them: the server refuses the result, so no patch can compare them.
  auto patch = parse("spec:\n  template:\n    spec:\n      ephemeralContainers:\n        - name: debug\n          "
                     "image: busybox\n");
  ASSERT_TRUE(patch);
  // The local merge is expected to succeed; the refusal must come from the server, which gets the
  // merged object as a dry-run create.
  auto local = smp::StrategicMergePatch(generated_, *patch, smp::SchemaFor("apps", "StatefulSet"));
  ASSERT_TRUE(local);
  kube::CreateOptions dry;
  dry.dryRun = true;
  auto r = client_->Create(*local, dry);
  ASSERT_FALSE(r);
  // Matches the server's text, so that a refusal for some other reason does not pass the test.
  EXPECT_NE(r.error().Text().find("ephemeral containers not allowed in pod template"), std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace ostrel::workflow::podoverlay

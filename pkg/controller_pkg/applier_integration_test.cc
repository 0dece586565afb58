// The applier and the object writer against the local API server: a whole
// resources map written in its order, nothing written on an identical second
// pass, the first failure ending the apply, the hash annotations moving
// only with the ConfigMap or Secret they fingerprint, and no object taken
// from the resource that controls it.
#include <gtest/gtest.h>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/last_applied.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/util.h"
#include "platform/ctrl/testing/eventually.h"
#include "platform/json/json.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::controller_pkg {
namespace {

using testing::BuildSettings;
using testing::RecordedEvent;
using testing::TestBuilder;
namespace ann = annotations;

class ApplierOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = testing::CreateNamespace(*client_, "applier");
    cr_ = testing::StoredTestResource(*client_, ns_, "kafka");
    vc_ = NewBaseController("kafka-controller", *client_, recorder_, log::Logger());
  }

  std::unique_ptr<Resource> Applier(Options o = {}) { return NewResource(*client_, *vc_, std::move(o)); }

  // The resource version of every object of a rendered map, in map order;
  // for a StatefulSet, whose status the controllers keep writing, its
  // generation (which only a write of the spec raises).
  // What a write of ours would change. The control plane's controllers write
  // the status of budgets and the binding of claims (with their annotations)
  // at any time: for those the generation, or the content they leave alone.
  static std::string Version(const json::Value& got) {
    const json::Value& meta = got["metadata"];
    const std::string kind = got.value("kind", "");
    if (kind == "PodDisruptionBudget")
      return "generation " + meta["generation"].dump() + " " + meta.value("labels", json::Value::object()).dump() +
             meta.value("annotations", json::Value::object()).dump();
    if (kind == "PersistentVolumeClaim") {
      json::Value kept = {{"spec", got["spec"]}, {"labels", meta.value("labels", json::Value::object())},
                          {"ownerReferences", meta.value("ownerReferences", json::Value::array())},
                          {"annotations", json::Value::object()}};
      const json::Value annotations = meta.value("annotations", json::Value::object());
      for (const auto& [k, v] : annotations.items())
        if (k.find("kubernetes.io/") == std::string::npos) kept["annotations"][k] = v;
      kept["spec"].erase("volumeName");  // set by the binding
      return kept.dump();
    }
    return meta["resourceVersion"].get<std::string>();
  }
  std::vector<std::string> Versions(const ResourcesMap& m) {
    std::vector<std::string> out;
    for (const auto& [type, objs] : m)
      for (const auto& o : objs) {
        auto gvr = ResourceOf(*client_, o);
        auto got = client_->Get(*gvr, ns_, NameOf(o));
        if (!got) out.push_back("absent");
        else if (o.value("kind", "") == "StatefulSet") out.push_back("generation " + (*got)["metadata"]["generation"].dump());
        else out.push_back(Version(*got));
      }
    return out;
  }

  json::Value Get(const kube::GroupVersionResource& gvr, const std::string& name) {
    auto got = client_->Get(gvr, ns_, name);
    EXPECT_TRUE(got) << name << ": " << got.error().Text();
    return got ? *got : json::Value();
  }

  std::string PodAnnotation(const char* key) {
    json::Value sts = Get(kube::StatefulSets, "kafka");
    const json::Value* a = PodTemplateAnnotations(sts);
    return a && a->contains(key) ? (*a)[key].get<std::string>() : "";
  }

  std::unique_ptr<kube::Client> client_;
  testing::RecordingRecorder recorder_;
  std::unique_ptr<VanthClient> vc_;
  std::string ns_;
  json::Value cr_;
};

TEST_F(ApplierOnServer, WritesTheMapInOrderThenNothingOnASecondPass) {
  if (!client_) return;
  auto applier = Applier();
  ResourcesMap first = TestBuilder(cr_);
  auto applied = applier->CreateOrUpdateK8sResources(cr_, first);
  ASSERT_FALSE(applied.err) << applied.err.Text();
  // The StatefulSet as the API server stored it, not the request.
  const json::Value& created = applied.statefulSet;
  EXPECT_EQ(KindOf(created), "StatefulSet");
  for (const char* field : {"uid", "resourceVersion", "creationTimestamp"})
    EXPECT_TRUE(At(created, {"metadata", field}) && At(created, {"metadata", field})->is_string()) << field;
  EXPECT_EQ(created["spec"]["podManagementPolicy"], "OrderedReady");  // defaulted
  EXPECT_EQ(created["spec"]["revisionHistoryLimit"], 10);

  std::vector<std::string> messages;
  for (const auto& e : recorder_.Take()) {
    EXPECT_EQ(e.type, "Normal");
    EXPECT_EQ(e.reason, "SuccessfulCreate");
    EXPECT_EQ(e.object, "kafka");  // recorded on the custom resource
    messages.push_back(e.message);
  }
  const std::vector<std::string> order = {
      "resource type *v1.PodDisruptionBudget successfully created",
      "resource type *v1.Secret successfully created",
      "resource type *v1.Service successfully created",
      "resource type *v1.Service successfully created",
      "resource type *v1.ConfigMap successfully created",
      "resource type *v1.ConfigMap successfully created",
      "resource type *v1.PersistentVolumeClaim successfully created",
      "resource type *v1.StatefulSet successfully created",
  };
  EXPECT_EQ(messages, order);

  // Owner, labels and default annotations are on every object.
  json::Value svc = Get(kube::Services, "kafka");
  EXPECT_EQ(svc["metadata"]["ownerReferences"][0]["kind"], "Kafka");
  EXPECT_EQ(svc["metadata"]["ownerReferences"][0]["controller"], true);
  EXPECT_EQ(svc["metadata"]["labels"]["cr-name"], "kafka");
  EXPECT_EQ(svc["metadata"]["annotations"][ann::TypeAnnotation], "kafka");

  // The Secret's last-applied form holds no secret value.
  json::Value secret = Get(kube::Secrets, "kafka-creds");
  json::Value lastApplied = GetLastApplied(secret);
  ASSERT_TRUE(lastApplied.is_object());
  EXPECT_EQ(json::Marshal(lastApplied).find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(lastApplied["stringData"]["password.txt"].get<std::string>().rfind("sha256:", 0), 0u);

  // The server defaulted Service, StatefulSet and claim fields, and rewrote
  // the quantities ("0.5" -> "500m"): a fresh identical rendering writes
  // nothing and records nothing.
  // The volume controller binds the claims first (it writes them too).
  ASSERT_TRUE(ctrl::testing::Eventually([&] {
    auto claims = client_->List(kube::PersistentVolumeClaims, ns_);
    if (!claims) return false;
    for (const auto& c : claims->items)
      if (c["status"].value("phase", "") != "Bound") return false;
    return true;
  }, std::chrono::seconds(60)));
  auto before = Versions(first);
  ResourcesMap second = TestBuilder(cr_);
  applied = Applier()->CreateOrUpdateK8sResources(cr_, second);
  ASSERT_FALSE(applied.err) << applied.err.Text();
  EXPECT_EQ(recorder_.Take(), std::vector<RecordedEvent>{});
  EXPECT_EQ(Versions(second), before);
  EXPECT_EQ("generation " + applied.statefulSet["metadata"]["generation"].dump(), before.back());
}

// A misspelt field is dropped by the API server with a warning; the writer
// logs each warning with the object's kind and name, on create and on patch.
TEST_F(ApplierOnServer, WarningsOfTheAPIServerAreLogged) {
  if (!client_) return;
  kube::testing::ExpectWarnings expected;
  testing::WarningLog log;
  auto vc = NewBaseController("kafka-controller", *client_, recorder_, log.Logger());
  json::Value cm = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "typo"}, {"namespace", ns_}}},
                    {"data", {{"a", "1"}}},
                    {"dataa", {{"b", "2"}}}};
  json::Value current;
  ASSERT_TRUE(vc->CreateOrUpdateResource(cr_, cm, current));
  auto service = [&] {
    return json::Value{{"apiVersion", "v1"},
                       {"kind", "Service"},
                       {"metadata", {{"name", "typo"}, {"namespace", ns_}}},
                       {"spec",
                        {{"selector", {{"app", "kafka"}}},
                         {"ports", json::Value::array({{{"name", "kafka"}, {"port", 9092}}})},
                         {"sessionAffinityy", "None"}}}};
  };
  json::Value svc = service(), none;
  ASSERT_TRUE(vc->CreateOrPatch(cr_, svc, none));
  // The stored Service never holds the field, so every pass patches it again.
  svc = service();
  ASSERT_TRUE(vc->CreateOrPatch(cr_, svc, none));
  const std::string where = " namespace=" + ns_ + " warning=";
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "the API server warned about a written object kind=ConfigMap name=typo" + where +
                                "unknown field \"dataa\"",
                            "the API server warned about a written object kind=Service name=typo" + where +
                                "unknown field \"spec.sessionAffinityy\"",
                            "the API server warned about a written object kind=Service name=typo" + where +
                                "unknown field \"spec.sessionAffinityy\"",
                        }));
  EXPECT_EQ(expected.Take().size(), 3u);
  recorder_.Take();
}

TEST_F(ApplierOnServer, ChangesAreWrittenAndPatched) {
  if (!client_) return;
  ResourcesMap m = TestBuilder(cr_);
  ASSERT_FALSE(Applier()->CreateOrUpdateK8sResources(cr_, m).err);
  recorder_.Take();

  BuildSettings changed;
  changed.servicePort = 9094;
  changed.secretValue = "another";
  m = TestBuilder(cr_, changed);
  ASSERT_FALSE(Applier()->CreateOrUpdateK8sResources(cr_, m).err);
  auto events = recorder_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (RecordedEvent{"Normal", "SuccessfulUpdate", "resource type *v1.Secret successfully updated",
                                      "kafka"}));
  EXPECT_EQ(events[1], (RecordedEvent{"Normal", "SuccessfulUpdate", "resource type *v1.Service successfully patched",
                                      "kafka"}));
  json::Value svc = Get(kube::Services, "kafka");
  ASSERT_EQ(svc["spec"]["ports"].size(), 1u);  // the old port is gone, as last applied says
  EXPECT_EQ(svc["spec"]["ports"][0]["port"], 9094);
  EXPECT_EQ(k8s::SecretData(Get(kube::Secrets, "kafka-creds"))["password.txt"], "another");
}

TEST_F(ApplierOnServer, StopsAtTheFirstFailure) {
  if (!client_) return;
  BuildSettings bad;
  bad.extraServicePort = 0;  // rejected as invalid
  ResourcesMap m = TestBuilder(cr_, bad);
  auto applied = Applier()->CreateOrUpdateK8sResources(cr_, m);
  ASSERT_TRUE(applied.err);
  EXPECT_EQ(errors::GetKind(applied.err), errors::KindK8sInvalidResourceStatus);
  EXPECT_TRUE(client_->Get(kube::Secrets, ns_, "kafka-creds"));
  EXPECT_TRUE(client_->Get(kube::Services, ns_, "kafka"));
  EXPECT_FALSE(client_->Get(kube::ConfigMaps, ns_, "kafka-shared-config"));
  EXPECT_FALSE(client_->Get(kube::PersistentVolumeClaims, ns_, "data0-kafka-0"));
  EXPECT_FALSE(client_->Get(kube::StatefulSets, ns_, "kafka"));
  EXPECT_TRUE(applied.statefulSet.is_null());
}

TEST_F(ApplierOnServer, MissingMountedSecretAndInvalidInjectedLabels) {
  if (!client_) return;
  Options o;
  o.MountedSecrets.push_back(v1beta1::MountedSecrets{v1beta1::SecretName("not-here"), {}});
  ResourcesMap m = TestBuilder(cr_);
  auto applied = Applier(o)->CreateOrUpdateK8sResources(cr_, m);
  ASSERT_TRUE(applied.err);
  EXPECT_EQ(applied.err.Text(), "missing secretRef not-here configured in spec.mountedSecrets");
  EXPECT_EQ(errors::GetKind(applied.err), errors::KindK8sSecretIssue);

  Options labels;
  labels.InjectLabels = {{"app", "mine"}};  // an operator label
  labels.InjectAnnotations = {{"team", "a"}};
  applied = Applier(labels)->CreateOrUpdateK8sResources(cr_, m);
  ASSERT_TRUE(applied.err);
  EXPECT_EQ(errors::GetKind(applied.err), errors::KindInputValidationError);
  EXPECT_EQ(recorder_.Take(), std::vector<RecordedEvent>{});
}

TEST_F(ApplierOnServer, InjectedMetadataAndDisabledBudgets) {
  if (!client_) return;
  Options o;
  o.InjectLabels = {{"team", "injected"}};
  ResourcesMap m = TestBuilder(cr_);
  m[K8sServiceType][0]["metadata"]["labels"] = {{"team", "service-own"}};
  m[K8sConfigMapType][0]["metadata"]["labels"] = {{"team", "configmap-own"}};
  ASSERT_FALSE(Applier(o)->CreateOrUpdateK8sResources(cr_, m).err);
  EXPECT_EQ(Get(kube::Services, "kafka")["metadata"]["labels"]["team"], "service-own");
  EXPECT_EQ(Get(kube::ConfigMaps, "kafka-shared-config")["metadata"]["labels"]["team"], "injected");
  ASSERT_TRUE(client_->Get(kube::PodDisruptionBudgets, ns_, "kafka"));

  json::Value cr = cr_;
  cr["metadata"]["annotations"] = {{ann::DisablePDBAnnotation, "TRUE"}};
  for (int pass = 0; pass < 2; ++pass) {  // the second finds it gone
    m = TestBuilder(cr);
    ASSERT_FALSE(Applier(o)->CreateOrUpdateK8sResources(cr, m).err);
    EXPECT_FALSE(client_->Get(kube::PodDisruptionBudgets, ns_, "kafka"));
  }
}

TEST_F(ApplierOnServer, ConfigHashFollowsTheSharedConfigOnly) {
  if (!client_) return;
  ResourcesMap m = TestBuilder(cr_);
  ASSERT_FALSE(Applier()->CreateOrUpdateK8sResources(cr_, m).err);
  EXPECT_EQ(PodAnnotation(ann::ConfigRevisionAnnotation), "");  // created: nothing to compare with
  recorder_.Take();

  BuildSettings changed;
  changed.sharedConfig = "broker.id=1\n";
  m = TestBuilder(cr_, changed);
  ASSERT_FALSE(Applier()->CreateOrUpdateK8sResources(cr_, m).err);
  const std::string hash = PodAnnotation(ann::ConfigRevisionAnnotation);
  EXPECT_EQ(hash.size(), 10u);
  auto events = recorder_.Take();
  ASSERT_EQ(events.size(), 2u);  // the ConfigMap, then the StatefulSet once
  EXPECT_EQ(events[0].message, "resource type *v1.ConfigMap successfully updated");
  EXPECT_EQ(events[1].message, "resource type *v1.StatefulSet successfully updated");

  // The same content again, rendered without a hash: the stored one stays
  // and nothing is written.
  m = TestBuilder(cr_, changed);
  ASSERT_FALSE(Applier()->CreateOrUpdateK8sResources(cr_, m).err);
  EXPECT_EQ(PodAnnotation(ann::ConfigRevisionAnnotation), hash);
  EXPECT_EQ(recorder_.Take(), std::vector<RecordedEvent>{});

  // A changed Secret, or a changed init ConfigMap, stamps no hash.
  changed.secretValue = "rotated";
  m = TestBuilder(cr_, changed);
  m[K8sConfigMapType][1]["data"]["init.sh"] = "false";
  ASSERT_FALSE(Applier()->CreateOrUpdateK8sResources(cr_, m).err);
  EXPECT_EQ(PodAnnotation(ann::ConfigRevisionAnnotation), hash);
  EXPECT_EQ(PodAnnotation(ann::SecretRevisionAnnotation), "");

  // With config rolls switched off, a change keeps the stored hash.
  json::Value cr = cr_;
  cr["metadata"]["annotations"] = {{ann::ConfigRollAnnotation, "FALSE"}};
  changed.sharedConfig = "broker.id=2\n";
  m = TestBuilder(cr, changed);
  ASSERT_FALSE(Applier()->CreateOrUpdateK8sResources(cr, m).err);
  EXPECT_EQ(PodAnnotation(ann::ConfigRevisionAnnotation), hash);
}

TEST_F(ApplierOnServer, KeyStoreSecretHashFollowsItsAnnotation) {
  if (!client_) return;
  const std::string hashKey = std::string(ann::SecretRevisionAnnotation) + "-for-kafka";
  auto render = [&](const std::string& keystore, const std::string& hash) {
    ResourcesMap m = TestBuilder(cr_);
    m[K8sSecretType].push_back({{"apiVersion", "v1"},
                                {"kind", "Secret"},
                                {"metadata", {{"name", "kafka-generated-jks"}, {"namespace", ns_},
                                              {"annotations", {{hashKey, hash}}}}},
                                {"stringData", {{"keystore.jks", keystore}, {"ca.crt", "ca"}}}});
    return m;
  };
  Options o;
  o.SecretChangeFxn = UpdateStsTemplateAnnotationWhenInternalTLSSecretChanges;
  ResourcesMap m = render("ks1", "h1");
  ASSERT_FALSE(Applier(o)->CreateOrUpdateK8sResources(cr_, m).err);
  EXPECT_EQ(PodAnnotation(ann::SecretRevisionAnnotation), "");

  m = render("ks2", "h1");  // new key store bytes, same hash: not even written
  ASSERT_FALSE(Applier(o)->CreateOrUpdateK8sResources(cr_, m).err);
  EXPECT_EQ(recorder_.Take().size(), 9u);  // only the creates of the first pass
  EXPECT_EQ(PodAnnotation(ann::SecretRevisionAnnotation), "");

  m = render("ks3", "h2");
  ASSERT_FALSE(Applier(o)->CreateOrUpdateK8sResources(cr_, m).err);
  EXPECT_EQ(PodAnnotation(ann::SecretRevisionAnnotation), "h2");
}

// A stored object that another resource controls is never written, by
// either way of writing: the write is an input error naming that owner. One
// without a controller is taken over, one of this resource updated, as
// before.
TEST_F(ApplierOnServer, AnObjectAnotherResourceControlsIsNotTaken) {
  if (!client_) return;
  const json::Value other = testing::StoredTestResource(*client_, ns_, "other");
  auto ref = [](const json::Value& owner, bool controller) {
    json::Value r = {{"apiVersion", ApiVersionOf(owner)},
                     {"kind", KindOf(owner)},
                     {"name", NameOf(owner)},
                     {"uid", StringAt(owner, {"metadata", "uid"})}};
    if (controller) r["controller"] = true;
    return r;
  };
  auto secret = [&](const std::string& name, const std::string& value) {
    return json::Value{{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", name}, {"namespace", ns_}}},
                       {"stringData", {{"value", value}}}};
  };
  auto service = [&](const std::string& name, const std::string& app) {
    return json::Value{
        {"apiVersion", "v1"},
        {"kind", "Service"},
        {"metadata", {{"name", name}, {"namespace", ns_}}},
        {"spec", {{"selector", {{"app", app}}}, {"ports", {{{"name", "p"}, {"port", 80}}}}}}};
  };
  auto content = [](const json::Value& obj) {
    return KindOf(obj) == "Secret" ? k8s::SecretData(obj)["value"]
                                   : obj["spec"]["selector"].value("app", "");
  };
  struct Case {
    const char* name;
    json::Value owners;  // of the stored object
    bool taken;          // by the other resource
  };
  const Case cases[] = {
      {"controlled by another", json::Value::array({ref(other, true)}), true},
      {"without a controller", json::Value::array({ref(other, false)}), false},
      {"without owners", json::Value::array(), false},
      {"controlled by this one", json::Value::array({ref(cr_, true)}), false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    for (const bool patch : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (patch ? ", patched" : ", updated"));
      const std::string name = "held-" + std::to_string(n++);
      json::Value old = patch ? service(name, "old") : secret(name, "old");
      old["metadata"]["ownerReferences"] = tc.owners;
      const auto gvr = patch ? kube::Services : kube::Secrets;
      auto created = client_->Create(gvr, ns_, old);
      ASSERT_TRUE(created) << created.error().Text();
      json::Value desired = patch ? service(name, "new") : secret(name, "new"), current;
      auto written = patch ? vc_->CreateOrPatch(cr_, desired, current)
                           : vc_->CreateOrUpdateResource(cr_, desired, current);
      const json::Value got = Get(gvr, name);
      if (tc.taken) {
        EXPECT_FALSE(written) << "written: owners " << got["metadata"]["ownerReferences"].dump()
                              << ", content " << content(got);
        if (written) continue;
        EXPECT_EQ(errors::GetKind(written.error()), errors::KindInputValidationError);
        EXPECT_EQ(
            written.error().Text(),
            "Object " + ns_ + "/" + name + " is already owned by another Kafka controller other");
        EXPECT_EQ(got["metadata"]["resourceVersion"], (*created)["metadata"]["resourceVersion"]);
        EXPECT_EQ(got["metadata"]["ownerReferences"], tc.owners);
        EXPECT_EQ(content(got), "old");
        continue;
      }
      if (!written) {
        ADD_FAILURE() << written.error().Text();
        continue;
      }
      EXPECT_EQ(content(got), "new");
      json::Value controllers = json::Value::array();
      for (const auto& r : got["metadata"]["ownerReferences"])
        if (r.value("controller", false))
          controllers.push_back(r.value("name", "") + " " + r.value("uid", ""));
      EXPECT_EQ(controllers, json::Value::array({"kafka " + StringAt(cr_, {"metadata", "uid"})}));
    }
  }
  recorder_.Take();
}

TEST_F(ApplierOnServer, UpdateMetadataAndForceAnnotations) {
  if (!client_) return;
  json::Value patch = {{"metadata", {{"annotations", {{ann::ForceReconcileAnnotation, "True"}}}}}};
  auto created = client_->Patch(kube::GroupVersionResource{"platform.ostrel.example", "v1beta1", "kafkas"}, ns_, "kafka",
                                kube::PatchType::Merge, json::Marshal(patch));
  ASSERT_TRUE(created) << created.error().Text();
  json::Value read = *created;
  read["apiVersion"] = cr_["apiVersion"];
  read["kind"] = cr_["kind"];

  ASSERT_TRUE(Applier()->UpdateOrRemoveAnnotations(read));
  EXPECT_EQ(read["metadata"]["annotations"][ann::ForceReconcileAnnotation], "false");
  const std::string rv = read["metadata"]["resourceVersion"];
  ASSERT_TRUE(Applier()->UpdateOrRemoveAnnotations(read));  // nothing left to reset
  EXPECT_EQ(read["metadata"]["resourceVersion"], rv);

  json::Value changed = read;
  ASSERT_TRUE(UpdateMetadataIfNeeded(*client_, read, changed));
  EXPECT_EQ(changed["metadata"]["resourceVersion"], rv);
  changed["metadata"]["annotations"]["platform.ostrel.example/last-spec-hash"] = "x";
  ASSERT_TRUE(UpdateMetadataIfNeeded(*client_, read, changed));
  EXPECT_NE(changed["metadata"]["resourceVersion"], rv);

  // An annotation a user writes between the read and the metadata write
  // survives the version conflict; the reconcile's own set and removal land.
  const kube::GroupVersionResource kafkas{"platform.ostrel.example", "v1beta1", "kafkas"};
  json::Value user = {{"metadata", {{"annotations", {{ann::SoftDeleteVersionsAnnotation, "[2]"}}}}}};
  ASSERT_TRUE(client_->Patch(kafkas, ns_, "kafka", kube::PatchType::Merge, json::Marshal(user)));
  json::Value mine = changed;
  mine["metadata"]["annotations"]["platform.ostrel.example/last-spec-hash"] = "y";
  mine["metadata"]["annotations"].erase(ann::ForceReconcileAnnotation);
  ASSERT_TRUE(UpdateMetadataIfNeeded(*client_, changed, mine));
  auto merged = client_->Get(kafkas, ns_, "kafka");
  ASSERT_TRUE(merged);
  const json::Value& got = (*merged)["metadata"]["annotations"];
  EXPECT_EQ(got.value(ann::SoftDeleteVersionsAnnotation, ""), "[2]");
  EXPECT_EQ(got.value("platform.ostrel.example/last-spec-hash", ""), "y");
  EXPECT_FALSE(got.contains(ann::ForceReconcileAnnotation));

  // A status write that meets a conflict is made over the stored object; the
  // copy keeps its version, as it does not hold what was written since, so the
  // next write from it meets the conflict too and is made the same way.
  json::Value stale = read;
  const json::Value staleVersion = stale["metadata"]["resourceVersion"];
  for (const char* phase : {"RUNNING", "PROVISIONING"}) {
    stale["status"] = {{"phase", phase}};
    ASSERT_TRUE(vc_->UpdateStatus(stale)) << "status write after a conflict";
    auto stored = client_->Get(kafkas, ns_, "kafka");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["status"]["phase"], phase);
    EXPECT_EQ(stale["metadata"]["resourceVersion"], staleVersion);
  }
  // A write at the copy's own version hands the new version back.
  auto fresh = client_->Get(kafkas, ns_, "kafka");
  ASSERT_TRUE(fresh);
  json::Value current = *fresh;
  current["apiVersion"] = cr_["apiVersion"];
  current["kind"] = cr_["kind"];
  current["status"] = {{"phase", "RUNNING"}};
  ASSERT_TRUE(vc_->UpdateStatus(current));
  auto stored = client_->Get(kafkas, ns_, "kafka");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"]["phase"], "RUNNING");
  EXPECT_EQ(current["metadata"]["resourceVersion"], (*stored)["metadata"]["resourceVersion"]);
}

// A reconcile's copy of its resource, read before a user's edit of the spec,
// never writes that older spec back: not after a status write or a merge patch
// that met the edit (each hands the copy no newer version), and not by the
// metadata writes that end a reconcile, which write only their own changes.
TEST_F(ApplierOnServer, AnOlderCopyNeverPutsItsSpecBack) {
  if (!client_) return;
  const kube::GroupVersionResource kafkas{"platform.ostrel.example", "v1beta1", "kafkas"};
  enum class Between { StatusWrite, MergePatch };
  enum class Then { ForceReset, MetadataWrite };
  struct Case {
    const char* name;
    Between between;
    Then then;
  };
  const Case cases[] = {
      {"status write, force reset", Between::StatusWrite, Then::ForceReset},
      {"status write, metadata write", Between::StatusWrite, Then::MetadataWrite},
      {"merge patch, force reset", Between::MergePatch, Then::ForceReset},
      {"merge patch, metadata write", Between::MergePatch, Then::MetadataWrite},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = "older-" + std::to_string(n++);
    json::Value made = testing::StoredTestResource(*client_, ns_, name);
    json::Value force = {
        {"metadata", {{"annotations", {{ann::ForceReconcileAnnotation, "true"}}}}}};
    auto read = client_->Patch(kafkas, ns_, name, kube::PatchType::Merge, json::Marshal(force));
    ASSERT_TRUE(read) << read.error().Text();
    json::Value copy = *read;
    copy["apiVersion"] = made["apiVersion"];
    copy["kind"] = made["kind"];
    const json::Value before = copy;

    // The user's edit, after the reconcile's read.
    json::Value edit = {{"spec", {{"dataVolumeCapacity", "7Gi"}}}};
    ASSERT_TRUE(client_->Patch(kafkas, ns_, name, kube::PatchType::Merge, json::Marshal(edit)));

    if (tc.between == Between::StatusWrite) {
      copy["status"] = {{"phase", "RUNNING"}};
      ASSERT_TRUE(vc_->UpdateStatus(copy));
    } else {
      ASSERT_TRUE(k8s::PatchObject(
          *client_, copy, {{"metadata", {{"annotations", {{"example.test/step", "1"}}}}}}));
    }
    if (tc.then == Then::ForceReset) {
      ASSERT_TRUE(Applier()->UpdateOrRemoveAnnotations(copy));
    } else {
      copy["metadata"]["annotations"]["platform.ostrel.example/last-spec-hash"] = "h";
      ASSERT_TRUE(UpdateMetadataIfNeeded(*client_, before, copy));
    }

    auto stored = client_->Get(kafkas, ns_, name);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["spec"]["dataVolumeCapacity"], "7Gi") << "the user's spec was put back";
    const json::Value& a = (*stored)["metadata"]["annotations"];
    if (tc.then == Then::ForceReset) {
      EXPECT_EQ(a.value(ann::ForceReconcileAnnotation, ""), "false");
    } else {
      EXPECT_EQ(a.value("platform.ostrel.example/last-spec-hash", ""), "h");
    }
    if (tc.between == Between::MergePatch) {
      EXPECT_EQ(a.value("example.test/step", ""), "1");
    }
    // The copy does not name a version whose spec it lacks: a whole write
    // from it is refused.
    EXPECT_FALSE(client_->Update(kafkas, ns_, copy))
        << "the copy took a version newer than its spec";
  }
}

// The finalizer another controller put on an object the applier writes (the
// role-binding reconciler's on an internal role binding) stays through every
// update of it.
TEST_F(ApplierOnServer, AnUpdateKeepsTheStoredFinalizers) {
  if (!client_) return;
  auto desired = [&](const std::string& value) {
    return json::Value{{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "held"}, {"namespace", ns_}}},
                       {"data", {{"value", value}}}};
  };
  json::Value d = desired("one"), current;
  ASSERT_TRUE(vc_->CreateOrUpdateResource(cr_, d, current));
  json::Value mark = {
      {"metadata", {{"finalizers", json::Value::array({"example.test/clean-up"})}}}};
  ASSERT_TRUE(
      client_->Patch(kube::ConfigMaps, ns_, "held", kube::PatchType::Merge, json::Marshal(mark)));
  d = desired("two");
  ASSERT_TRUE(vc_->CreateOrUpdateResource(cr_, d, current));
  json::Value got = Get(kube::ConfigMaps, "held");
  EXPECT_EQ(got["data"]["value"], "two");
  EXPECT_EQ(got["metadata"]["finalizers"], json::Value::array({"example.test/clean-up"}));
  // Released, so that the namespace can go.
  json::Value release = {{"metadata", {{"finalizers", nullptr}}}};
  ASSERT_TRUE(client_->Patch(kube::ConfigMaps, ns_, "held", kube::PatchType::Merge,
                             json::Marshal(release)));
  recorder_.Take();
}

// A delete leaves an object another resource controls as it is, with the
// input error of a write; one this resource controls, or that no resource
// controls, goes; one already gone counts as deleted.
TEST_F(ApplierOnServer, ADeleteLeavesAnObjectAnotherResourceControls) {
  if (!client_) return;
  const json::Value other = testing::StoredTestResource(*client_, ns_, "other-del");
  auto ref = [](const json::Value& owner) {
    return json::Value{{"apiVersion", ApiVersionOf(owner)},
                       {"kind", KindOf(owner)},
                       {"name", NameOf(owner)},
                       {"uid", StringAt(owner, {"metadata", "uid"})},
                       {"controller", true}};
  };
  struct Case {
    const char* name;
    json::Value owners;
    bool kept;
  };
  const Case cases[] = {
      {"controlled by another", json::Value::array({ref(other)}), true},
      {"controlled by this one", json::Value::array({ref(cr_)}), false},
      {"without owners", json::Value::array(), false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = "budget-" + std::to_string(n++);
    json::Value budget = {
        {"apiVersion", "policy/v1"},
        {"kind", "PodDisruptionBudget"},
        {"metadata", {{"name", name}, {"namespace", ns_}, {"ownerReferences", tc.owners}}},
        {"spec", {{"maxUnavailable", 1}, {"selector", {{"matchLabels", {{"app", name}}}}}}}};
    ASSERT_TRUE(client_->Create(budget));
    // As the builder renders it: no owners yet.
    json::Value desired = budget;
    desired["metadata"].erase("ownerReferences");
    auto deleted = vc_->DeleteResource(cr_, desired);
    auto got = client_->Get(kube::PodDisruptionBudgets, ns_, name);
    if (tc.kept) {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(errors::GetKind(deleted.error()), errors::KindInputValidationError);
      EXPECT_EQ(
          deleted.error().Text(),
          "Object " + ns_ + "/" + name + " is already owned by another Kafka controller other-del");
      EXPECT_TRUE(got) << "deleted";
    } else {
      EXPECT_TRUE(deleted) << deleted.error().Text();
      EXPECT_TRUE(!got && kube::IsNotFound(got.error())) << "kept";
      EXPECT_TRUE(vc_->DeleteResource(cr_, desired)) << "gone counts as deleted";
    }
  }
}

}  // namespace
}  // namespace ostrel::controller_pkg

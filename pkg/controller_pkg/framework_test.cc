// Unit tests of the reconcile framework's pure parts: the event filter, the
// error mapping, the comparison's ignore rules, the last-applied form and
// the joined clean-up errors.
#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "pkg/controller_pkg/comparison.h"
#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/last_applied.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/ownerref.h"
#include "pkg/controller_pkg/predicate.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/runtime.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/k8s/util.h"
#include "pkg/log/testing/capture.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::controller_pkg {
namespace {

using namespace std::chrono_literals;

json::Value Obj(const std::string& kind, json::Value annotations = json::Value::object(),
                json::Value spec = {{"replicas", 1}}) {
  return {{"apiVersion", "platform.ostrel.example/v1beta1"},
          {"kind", kind},
          {"metadata", {{"name", "x"}, {"namespace", "ns"}, {"resourceVersion", "1"}, {"annotations", annotations}}},
          {"spec", spec}};
}

TEST(EventFilter, UpdateTable) {
  const json::Value none = json::Value::object();
  const json::Value hashed = {{"platform.ostrel.example/last-pod-template-hash", "h"}};
  auto with = [](json::Value a, const char* k, const char* v) {
    a[k] = v;
    return a;
  };
  auto statusOnly = [](json::Value o) {
    o["status"] = {{"phase", "RUNNING"}};
    o["metadata"]["resourceVersion"] = "2";
    return o;
  };
  struct Case {
    const char* name;
    json::Value oldObj, newObj;
    bool pass;
  };
  std::vector<Case> cases = {
      {"topic status only", Obj("KafkaTopic"), statusOnly(Obj("KafkaTopic")), false},
      {"schema status only", Obj("Schema"), statusOnly(Obj("Schema")), false},
      {"kafka with hash, status only", Obj("Kafka", hashed), statusOnly(Obj("Kafka", hashed)), false},
      {"kafka without hash", Obj("Kafka"), statusOnly(Obj("Kafka")), true},
      {"lexicor without hash", Obj("Lexicor"), statusOnly(Obj("Lexicor")), true},
      {"migration job always", Obj("KRaftMigrationJob"), statusOnly(Obj("KRaftMigrationJob")), true},
      {"spec change", Obj("KafkaTopic"), Obj("KafkaTopic", none, {{"replicas", 2}}), true},
      {"generation change", Obj("KafkaTopic"),
       [] { auto o = Obj("KafkaTopic"); o["metadata"]["generation"] = 2; return o; }(), true},
      {"label only", Obj("KafkaTopic"),
       [] { auto o = Obj("KafkaTopic"); o["metadata"]["labels"] = {{"a", "b"}}; return o; }(), false},
      {"force reconcile set", Obj("KafkaTopic"),
       Obj("KafkaTopic", {{"platform.ostrel.example/force-reconcile", "TRUE"}}), true},
      {"force reconcile recased", Obj("KafkaTopic", {{"platform.ostrel.example/force-reconcile", "true"}}),
       Obj("KafkaTopic", {{"platform.ostrel.example/force-reconcile", "True"}}), false},
      {"force reconcile removed", Obj("KafkaTopic", {{"platform.ostrel.example/force-reconcile", "true"}}),
       Obj("KafkaTopic"), false},
      {"unblock", Obj("KafkaTopic", {{"platform.ostrel.example/block-reconcile", "true"}}), Obj("KafkaTopic"), true},
      {"block added", Obj("KafkaTopic"), Obj("KafkaTopic", {{"platform.ostrel.example/block-reconcile", "true"}}),
       false},
      {"timeout removed", Obj("Tethra", {{"platform.ostrel.example/http-timeout-in-seconds", "5"}}), Obj("Tethra"),
       false},
      {"timeout added", Obj("Tethra"), Obj("Tethra", {{"platform.ostrel.example/http-timeout-in-seconds", "5"}}),
       true},
      {"pdb switch removed", Obj("Kafka", with(hashed, "platform.ostrel.example/disable-pdb", "true")),
       Obj("Kafka", hashed), true},
      {"kafka shrink", Obj("Kafka", hashed),
       Obj("Kafka", with(hashed, "platform.ostrel.example/enable-shrink", "true")), true},
      {"kafka other annotation", Obj("Kafka", hashed), Obj("Kafka", with(hashed, "team", "a")), false},
      {"connector restart-task stays", Obj("Connector", {{"platform.ostrel.example/restart-task", "1"}}),
       Obj("Connector", {{"platform.ostrel.example/restart-task", "1"}}), true},
      {"exporter pause stays", Obj("SchemaExporter", {{"platform.ostrel.example/pause-schema-exporter", "true"}}),
       Obj("SchemaExporter", {{"platform.ostrel.example/pause-schema-exporter", "true"}}), true},
      {"schema config hash", Obj("Schema"),
       Obj("Schema", {{"platform.ostrel.example/config-revision-hash", "a"}}), true},
      {"schema versions equal", Obj("Schema", {{"platform.ostrel.example/delete-versions", "[1,2]"}}),
       Obj("Schema", {{"platform.ostrel.example/delete-versions", "[1,2]"}}), false},
      {"schema versions grow", Obj("Schema", {{"platform.ostrel.example/delete-versions", "[1,2]"}}),
       Obj("Schema", {{"platform.ostrel.example/delete-versions", "[1,2,3]"}}), true},
      {"schema versions reorder", Obj("Schema", {{"platform.ostrel.example/delete-versions", "[1,2]"}}),
       Obj("Schema", {{"platform.ostrel.example/delete-versions", "[2,1]"}}), true},
      {"schema versions removed", Obj("Schema", {{"platform.ostrel.example/delete-versions", "[1,2]"}}),
       Obj("Schema"), false},
      {"schema versions added empty", Obj("Schema"),
       Obj("Schema", {{"platform.ostrel.example/soft-delete-versions", "[]"}}), false},
      {"schema versions added null", Obj("Schema"),
       Obj("Schema", {{"platform.ostrel.example/delete-versions", "null"}}), false},
      {"schema versions null stays", Obj("Schema", {{"platform.ostrel.example/soft-delete-versions", "null"}}),
       Obj("Schema", {{"platform.ostrel.example/soft-delete-versions", "null"}}), false},
      {"schema versions null to list", Obj("Schema", {{"platform.ostrel.example/delete-versions", "null"}}),
       Obj("Schema", {{"platform.ostrel.example/delete-versions", "[3]"}}), true},
      {"schema versions added garbage", Obj("Schema"),
       Obj("Schema", {{"platform.ostrel.example/soft-delete-versions", "nope"}}), true},
      {"schema old version too large", Obj("Schema", {{"platform.ostrel.example/delete-versions", "[4294967296]"}}),
       Obj("Schema", {{"platform.ostrel.example/delete-versions", "[4294967296]"}}), true},
  };
  // Owned objects.
  json::Value cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}, {"data", {{"a", "1"}}}};
  json::Value cmBinary = cm;
  cmBinary["binaryData"] = {{"b", "AA=="}};
  cmBinary["metadata"]["labels"] = {{"x", "y"}};
  json::Value cmData = cm;
  cmData["data"]["a"] = "2";
  cases.push_back({"configmap binaryData and labels", cm, cmBinary, false});
  cases.push_back({"configmap data", cm, cmData, true});
  json::Value sts = {{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"metadata", {{"name", "s"}}},
                     {"spec", {{"replicas", 3}}}, {"status", {{"readyReplicas", 1}}}};
  json::Value stsReady = sts;
  stsReady["status"]["readyReplicas"] = 2;
  json::Value stsLabels = sts;
  stsLabels["metadata"]["labels"] = {{"a", "b"}};
  cases.push_back({"statefulset ready count", sts, stsReady, true});
  cases.push_back({"statefulset labels", sts, stsLabels, false});
  json::Value pdb = {{"apiVersion", "policy/v1"}, {"kind", "PodDisruptionBudget"}, {"metadata", {{"name", "p"}}}};
  cases.push_back({"other kinds always", pdb, pdb, true});
  json::Value zephon = Obj("KafkaTopic", none, {{"replicas", 2}});
  zephon["metadata"]["labels"] = {{"zephon.platform.ostrel.example/managed", "True"}};
  cases.push_back({"zephon managed", Obj("KafkaTopic"), zephon, false});

  for (const auto& c : cases) EXPECT_EQ(UpdateFilter(c.oldObj, c.newObj), c.pass) << c.name;
}

TEST(EventFilter, DeletionTimestamps) {
  json::Value a = Obj("KafkaTopic");
  a["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  json::Value b = a;
  b["metadata"]["resourceVersion"] = "2";
  EXPECT_TRUE(UpdateFilter(a, b));   // a real update while being deleted
  EXPECT_FALSE(UpdateFilter(a, a));  // a resync of the same copy
}

TEST(EventFilter, CreateAndDelete) {
  json::Value secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}};
  json::Value topic = Obj("KafkaTopic");
  json::Value zephon = topic;
  zephon["metadata"]["labels"] = {{"zephon.platform.ostrel.example/managed", "true"}};
  json::Value agent = zephon;
  agent["metadata"]["labels"]["agent.zephon.platform.ostrel.example/agent-managed"] = "true";
  Predicate p = CreatePredicate();
  EXPECT_FALSE(p.Create(secret));
  EXPECT_TRUE(p.Create(topic));
  EXPECT_FALSE(p.Create(zephon));
  EXPECT_TRUE(p.Create(agent));
  EXPECT_TRUE(p.Delete(secret, false));
  EXPECT_FALSE(p.Delete(zephon, true));
  EXPECT_FALSE(p.Create(json::Value::object()));  // no metadata
  EXPECT_FALSE(p.Update(topic, zephon));
}

// The filter as the runtime's predicate: each event reaches its own function.
TEST(EventFilter, AsRuntimePredicate) {
  json::Value secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}, {"data", {}}};
  json::Value changed = secret;
  changed["data"]["k"] = "dg==";
  json::Value zephon = Obj("KafkaTopic");
  zephon["metadata"]["labels"] = {{"zephon.platform.ostrel.example/managed", "true"}};
  const std::vector<ctrl::Predicate> ps{RuntimePredicate(CreatePredicate())};
  EXPECT_FALSE(ctrl::Passes(ps, ctrl::CreateEvent{secret}));
  EXPECT_TRUE(ctrl::Passes(ps, ctrl::CreateEvent{Obj("Zookeeper")}));
  EXPECT_FALSE(ctrl::Passes(ps, ctrl::UpdateEvent{secret, secret}));
  EXPECT_TRUE(ctrl::Passes(ps, ctrl::UpdateEvent{secret, changed}));
  EXPECT_TRUE(ctrl::Passes(ps, ctrl::DeleteEvent{secret}));
  EXPECT_FALSE(ctrl::Passes(ps, ctrl::DeleteEvent{zephon}));
  EXPECT_TRUE(ctrl::Passes(ps, ctrl::GenericEvent{zephon}));
}

TEST(GetLogConstructor, PairsOfTheKindFromTheScheme) {
  kube::KindRegistry kinds = kube::KindRegistry::WithBuiltins();
  v1beta1::RegisterKinds(kinds);
  auto lines = std::make_shared<log::testing::CapturedLines>();
  const log::Logger base = log::testing::CaptureLogger(lines);
  struct Case {
    json::Value empty;
    std::string pairs;  // empty: the kind is unknown
  };
  const Case cases[] = {
      {Obj("Connect"), "controller=c controllerGroup=platform.ostrel.example controllerKind=Connect"},
      {Obj("KafkaTopic"), "controller=c controllerGroup=platform.ostrel.example controllerKind=KafkaTopic"},
      {{{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}},
       "controller=c controllerGroup=apps controllerKind=StatefulSet"},
      {Obj("NoSuchKind"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.empty.dump());
    auto constructor = GetLogConstructor(c.empty, kinds, base, "c");
    if (c.pairs.empty()) {
      EXPECT_FALSE(constructor);
      continue;
    }
    ASSERT_TRUE(constructor) << constructor.error().Text();
    (*constructor)().Info("line", "name", "x");
    EXPECT_EQ(lines->Take(), std::vector<std::string>{"INFO line " + c.pairs + " name=x"});
  }
}

TEST(ErrorTypes, AsRuntimeResult) {
  auto after = ToRuntimeResult({.requeue = true, .requeueAfter = 15s}, {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->requeue);
  EXPECT_EQ(after->requeueAfter, 15s);
  auto failed = ToRuntimeResult({.requeue = true, .requeueAfter = 15s}, errors::New("boom"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
}

TEST(ErrorTypes, Table) {
  struct Case {
    errors::Kind kind;
    const char* reason;  // nullptr: handed back
    std::chrono::seconds after;
    bool counted;
  } cases[] = {
      {errors::KindK8sSecretIssue, "SecretRefIssue", 15s, true},
      {errors::KindK8sConfigMapIssue, "ConfigMapRefIssue", 15s, true},
      {errors::KindK8sInvalidResourceStatus, "FailedToUpdate", 60s, false},
      {errors::KindK8sSecretKeyIssue, "KeyInSecretRefIssue", 30s, true},
      {errors::KindInputValidationError, "InputError", 30s, false},
      {errors::KindRollIssue, "FailedToUpdate", 15s, false},
      {errors::KindDiscoveryIssue, "FailedToDiscover", 20s, false},
      {errors::KindHTTPError, "Warning", 10s, false},
      {errors::KindClusterProvisioning, "Warning", 15s, false},
      {errors::KindAppIssue, "Warning", 10s, false},
      {errors::KindOperatorIssue, nullptr, 0s, false},
      {errors::KindUnexpected, nullptr, 0s, false},
      {errors::KindKRaftMigrationJob, nullptr, 0s, false},
  };
  json::Value cr = Obj("Kafka");
  for (const auto& c : cases) {
    SCOPED_TRACE(errors::String(c.kind));
    testing::RecordingRecorder rec;
    int counted = 0;
    std::string countedKind, countedName;
    // Wrapped once: the kind is found along the chain.
    auto inner = c.kind == errors::KindUnexpected ? errors::New("plain failure")
                                                  : errors::E(c.kind, "inner failure");
    auto err = c.kind == errors::KindUnexpected ? inner : errors::E(errors::Op("x.y"), inner);
    auto out = ErrorTypes(rec, "x", "ns", cr, err, [&](std::string_view k, std::string_view n) {
      ++counted;
      countedKind = k;
      countedName = n;
    });
    auto events = rec.Take();
    if (c.reason == nullptr) {
      EXPECT_EQ(out.result, ReconcileResult{});
      EXPECT_EQ(out.err.get(), err.get());
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.result, (ReconcileResult{true, c.after}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (testing::RecordedEvent{"Warning", c.reason, err.Text(), "x"}));
    EXPECT_EQ(counted, c.counted ? 1 : 0);
    if (c.counted) {
      EXPECT_EQ(countedKind, "Kafka");
      EXPECT_EQ(countedName, "x");
    }
  }
}

json::Value Stored(json::Value desired) {
  // What the server gives back: defaults added, the last-applied form kept.
  EXPECT_TRUE(SetLastAppliedAnnotation(desired));
  desired["metadata"]["resourceVersion"] = "7";
  desired["metadata"]["uid"] = "u";
  return desired;
}

TEST(CalculatePatch, IgnoreRules) {
  json::Value jks = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "kafka-generated-jks"}}},
                     {"data", {{"keystore.jks", "AAAA"}, {"ca.crt", "Y2E="}}}};
  json::Value cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "kafka-init-config"}}},
                    {"data", {{"template.jsonnet", "a"}, {"x", "1"}}}};
  json::Value sts = {{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"metadata", {{"name", "kafka"}}},
                     {"spec", {{"replicas", 1}, {"volumeClaimTemplates", json::Value::array({{{"metadata", {{"name", "d"}}}}})}}}};
  struct Case {
    const char* name;
    json::Value stored;
    std::function<void(json::Value&)> change;
    bool changed;
  } cases[] = {
      {"identical", Stored(jks), [](json::Value&) {}, false},
      {"status only", Stored(cm), [](json::Value& d) { d["status"] = {{"x", 1}}; }, false},
      {"key store bytes", Stored(jks), [](json::Value& d) { d["data"]["keystore.jks"] = "BBBB"; }, false},
      {"other secret entry", Stored(jks), [](json::Value& d) { d["data"]["ca.crt"] = "Yg=="; }, true},
      {"jsonnet template", Stored(cm), [](json::Value& d) { d["data"]["template.jsonnet"] = "b"; }, false},
      {"init entry", Stored(cm), [](json::Value& d) { d["data"]["x"] = "2"; }, true},
      {"claim template content", Stored(sts),
       [](json::Value& d) { d["spec"]["volumeClaimTemplates"][0]["metadata"]["name"] = "e"; }, false},
      {"claim template count", Stored(sts),
       [](json::Value& d) { d["spec"]["volumeClaimTemplates"].push_back({{"metadata", {{"name", "e"}}}}); }, true},
      {"server default", Stored(sts), [](json::Value&) {}, false},
  };
  cases[8].stored["spec"]["podManagementPolicy"] = "OrderedReady";
  for (const auto& c : cases) {
    json::Value desired = c.stored;
    desired["metadata"].erase("resourceVersion");
    desired["metadata"].erase("uid");
    desired["metadata"].erase("annotations");
    c.change(desired);
    auto p = CalculatePatch(c.stored, desired, IgnoreRules::ByKind);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p != "{}", c.changed) << c.name << ": " << *p;
  }
}

// The quick look before the full comparison: where it sees nothing to
// change, the comparison finds nothing either; where it cannot tell, the
// comparison decides. The stored objects carry what the API server adds.
TEST(NothingToChange, AgreesWithTheComparison) {
  const json::Value stsDesired = json::Parse(R"({
    "apiVersion": "apps/v1", "kind": "StatefulSet",
    "metadata": {"name": "kafka", "namespace": "ns", "labels": {"app": "kafka"}, "finalizers": ["a", "b"],
      "ownerReferences": [{"apiVersion": "platform.ostrel.example/v1beta1", "kind": "Kafka", "name": "kafka",
                           "uid": "u1", "controller": true, "blockOwnerDeletion": true}]},
    "spec": {"replicas": 3, "serviceName": "kafka", "selector": {"matchLabels": {"app": "kafka"}},
      "template": {"metadata": {"labels": {"app": "kafka"}, "annotations": {"h": "1"}},
        "spec": {"containers": [
            {"name": "kafka", "image": "img:1", "args": ["-a", "-b"], "ports": [{"name": "ext", "containerPort": 9092}],
             "env": [{"name": "A", "value": "1"}, {"name": "POD", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}}],
             "resources": {"requests": {"cpu": "500m", "memory": "1Gi"}},
             "volumeMounts": [{"name": "data", "mountPath": "/data"}]},
            {"name": "side", "image": "s:1"}],
          "volumes": [{"name": "cfg", "configMap": {"name": "c"}}],
          "securityContext": {"runAsNonRoot": false, "fsGroup": 1000}, "hostname": ""}},
      "volumeClaimTemplates": [{"metadata": {"name": "data"},
        "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "10Gi"}}}}]}})")
                                  .value();
  json::Value stsStored = stsDesired;
  stsStored["metadata"]["uid"] = "s1";
  stsStored["metadata"]["resourceVersion"] = "12";
  stsStored["spec"]["podManagementPolicy"] = "Parallel";
  stsStored["spec"]["template"]["spec"].erase("hostname");
  stsStored["spec"]["template"]["spec"]["securityContext"].erase("runAsNonRoot");
  json::Value& kafka = stsStored["spec"]["template"]["spec"]["containers"][0];
  kafka["imagePullPolicy"] = "IfNotPresent";
  kafka["ports"][0]["protocol"] = "TCP";
  kafka["env"][1]["valueFrom"]["fieldRef"]["apiVersion"] = "v1";
  stsStored["spec"]["template"]["spec"]["volumes"][0]["configMap"]["defaultMode"] = 420;
  stsStored["spec"]["volumeClaimTemplates"][0]["status"] = {{"phase", "Pending"}};
  stsStored["status"] = {{"replicas", 3}};

  const json::Value secretDesired = {{"apiVersion", "v1"}, {"kind", "Secret"},
                                     {"metadata", {{"name", "creds"}, {"namespace", "ns"}}},
                                     {"data", {{"k", "dg=="}}}, {"type", "Opaque"}};
  json::Value jksDesired = secretDesired;
  jksDesired["metadata"]["name"] = "kafka-generated-jks";
  jksDesired["data"]["keystore.jks"] = "AAAA";
  const json::Value cmDesired = {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                                 {"metadata", {{"name", "kafka-init-config"}, {"namespace", "ns"}}},
                                 {"data", {{"template.jsonnet", "a"}, {"x", "1"}}}};

  using Change = std::function<void(json::Value&)>;
  const Change none = [](json::Value&) {};
  auto container = [](json::Value& o) -> json::Value& { return o["spec"]["template"]["spec"]["containers"][0]; };
  struct Case {
    const char* name;
    json::Value desired, stored;
    Change toStored, toDesired;
    IgnoreRules rules;
    bool quick, unchanged;  // what the quick look and the full comparison find
  } cases[] = {
      {"as the API server keeps it", stsDesired, stsStored, none, none, IgnoreRules::ByKind, true, true},
      {"an image changed in the cluster", stsDesired, stsStored, [&](json::Value& o) { container(o)["image"] = "img:0"; },
       none, IgnoreRules::ByKind, false, false},
      {"containers in another order", stsDesired, stsStored,
       [](json::Value& o) {
         auto& c = o["spec"]["template"]["spec"]["containers"];
         std::swap(c[0], c[1]);
       },
       none, IgnoreRules::ByKind, false, false},
      {"an env entry gone", stsDesired, stsStored, [&](json::Value& o) { container(o)["env"].erase(0); }, none,
       IgnoreRules::ByKind, false, false},
      {"an env entry only the cluster has", stsDesired, stsStored,
       [&](json::Value& o) { container(o)["env"].push_back({{"name", "X"}, {"value", "2"}}); }, none, IgnoreRules::ByKind,
       true, true},
      {"a replaced list differs", stsDesired, stsStored, [&](json::Value& o) { container(o)["args"] = {"-a"}; }, none,
       IgnoreRules::ByKind, false, false},
      {"finalizers in another order", stsDesired, stsStored,
       [](json::Value& o) { o["metadata"]["finalizers"] = {"b", "a"}; }, none, IgnoreRules::ByKind, false, false},
      {"a finalizer only the cluster has", stsDesired, stsStored,
       [](json::Value& o) { o["metadata"]["finalizers"].push_back("c"); }, none, IgnoreRules::ByKind, true, true},
      {"a quantity written another way", stsDesired, stsStored, none,
       [&](json::Value& d) { container(d)["resources"]["requests"]["cpu"] = "0.5"; }, IgnoreRules::ByKind, true, true},
      {"a quantity written another way, a position further on", stsDesired, stsStored,
       [](json::Value& o) {
         auto& c = o["spec"]["template"]["spec"]["containers"];
         c.insert(c.begin(), json::Value{{"name", "first"}, {"image", "f:1"}});
       },
       [&](json::Value& d) { container(d)["resources"]["requests"]["cpu"] = "0.5"; }, IgnoreRules::ByKind, false, false},
      {"a size limit written another way", stsDesired, stsStored,
       [](json::Value& o) {
         o["spec"]["template"]["spec"]["volumes"].push_back({{"name", "tmp"}, {"emptyDir", {{"sizeLimit", "1Gi"}}}});
       },
       [](json::Value& d) {
         d["spec"]["template"]["spec"]["volumes"].push_back({{"name", "tmp"}, {"emptyDir", {{"sizeLimit", "1024Mi"}}}});
       },
       IgnoreRules::ByKind, true, true},
      {"a binary quantity written another way", stsDesired, stsStored, none,
       [&](json::Value& d) { container(d)["resources"]["requests"]["memory"] = "1024Mi"; }, IgnoreRules::ByKind, true,
       true},
      {"a quantity with an exponent for a suffix", stsDesired, stsStored,
       [&](json::Value& o) { container(o)["resources"]["limits"] = {{"cpu", "1k"}}; },
       [&](json::Value& d) { container(d)["resources"]["limits"] = {{"cpu", "1e3"}}; }, IgnoreRules::ByKind, true, true},
      {"a quantity one unit off in nineteen digits", stsDesired, stsStored,
       [&](json::Value& o) { container(o)["resources"]["limits"] = {{"memory", "1E"}}; },
       [&](json::Value& d) { container(d)["resources"]["limits"] = {{"memory", "1000000000000000001"}}; },
       IgnoreRules::ByKind, false, false},
      {"a quantity outside a map of quantities", stsDesired, stsStored,
       [](json::Value& o) { o["spec"]["template"]["metadata"]["annotations"]["h"] = "1000m"; }, none,
       IgnoreRules::ByKind, false, false},
      {"a claim template's content, by kind", stsDesired, stsStored,
       [](json::Value& o) { o["spec"]["volumeClaimTemplates"][0]["spec"]["resources"]["requests"]["storage"] = "20Gi"; },
       none, IgnoreRules::ByKind, true, true},
      {"a claim template's content, status only", stsDesired, stsStored,
       [](json::Value& o) { o["spec"]["volumeClaimTemplates"][0]["spec"]["resources"]["requests"]["storage"] = "20Gi"; },
       none, IgnoreRules::StatusOnly, false, false},
      {"a label gone in the cluster", stsDesired, stsStored, [](json::Value& o) { o["metadata"]["labels"].erase("app"); },
       none, IgnoreRules::ByKind, false, false},
      {"a flag switched on in the cluster", stsDesired, stsStored,
       [](json::Value& o) { o["spec"]["template"]["spec"]["securityContext"]["runAsNonRoot"] = true; }, none,
       IgnoreRules::ByKind, true, true},
      {"a volume's key gone in the cluster", stsDesired, stsStored,
       [](json::Value& o) { o["spec"]["template"]["spec"]["volumes"][0].erase("name"); }, none, IgnoreRules::ByKind, false,
       false},
      {"secret as stored", secretDesired, secretDesired, none, none, IgnoreRules::ByKind, true, true},
      {"secret value changed", secretDesired, secretDesired, [](json::Value& o) { o["data"]["k"] = "dw=="; }, none,
       IgnoreRules::ByKind, false, false},
      {"secret written as stringData", secretDesired, secretDesired, none,
       [](json::Value& d) {
         d.erase("data");
         d["stringData"] = {{"k", "v"}};
       },
       IgnoreRules::ByKind, false, true},
      {"key store bytes, by kind", jksDesired, jksDesired, [](json::Value& o) { o["data"]["keystore.jks"] = "BBBB"; },
       none, IgnoreRules::ByKind, true, true},
      {"key store bytes, status only", jksDesired, jksDesired, [](json::Value& o) { o["data"]["keystore.jks"] = "BBBB"; },
       none, IgnoreRules::StatusOnly, false, false},
      {"jsonnet template, by kind", cmDesired, cmDesired, [](json::Value& o) { o["data"]["template.jsonnet"] = "b"; }, none,
       IgnoreRules::ByKind, true, true},
      {"init entry", cmDesired, cmDesired, [](json::Value& o) { o["data"]["x"] = "2"; }, none, IgnoreRules::ByKind, false,
       false},
  };
  const std::string la = "platform.ostrel.example/last-applied";
  for (auto& c : cases) {
    c.toDesired(c.desired);
    c.toStored(c.stored);
    // As the applier has them: the stored annotation is the desired text,
    // which the desired object carries too.
    auto text = LastAppliedAnnotation(c.desired);
    ASSERT_TRUE(text) << c.name;
    c.desired["metadata"]["annotations"][la] = *text;
    c.stored["metadata"]["annotations"][la] = *text;
    auto patch = CalculatePatch(c.stored, c.desired, c.rules);
    const bool quick = NothingToChangeAgainst(c.stored, c.desired, c.rules);
    EXPECT_EQ(quick, c.quick) << c.name;
    if (!patch) {
      EXPECT_FALSE(quick) << c.name << ": the comparison failed: " << patch.error().Text();
      EXPECT_FALSE(c.unchanged) << c.name;
      continue;
    }
    EXPECT_EQ(*patch == "{}", c.unchanged) << c.name << ": " << *patch;
  }
}

TEST(LastApplied, FormAndReading) {
  json::Value d = {{"kind", "ConfigMap"},
                   {"apiVersion", "v1"},
                   {"metadata", {{"name", "c"}, {"annotations", {{"platform.ostrel.example/last-applied", "old"}}},
                                 {"labels", {{"a", ""}}}}},
                   {"data", {{"z", "1"}, {"a", "0"}}},
                   {"spec", {{"n", 0}, {"f", false}, {"l", json::Value::array()}, {"e", json::Value::object()},
                             {"nul", nullptr}}}};
  auto a = LastAppliedAnnotation(d);
  ASSERT_TRUE(a);
  auto text = k8s::DecodeBase64(*a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"apiVersion":"v1","data":{"a":"0","z":"1"},"kind":"ConfigMap","metadata":{"name":"c"},)"
                   R"("spec":{"e":{},"l":[],"n":0}})");
  json::Value plain = {{"metadata", {{"annotations", {{"platform.ostrel.example/last-applied", R"({"a":1})"}}}}}};
  EXPECT_EQ(GetLastApplied(plain), json::Value({{"a", 1}}));
}

TEST(LastApplied, TextTable) {
  const std::string la = "platform.ostrel.example/last-applied";
  struct Case {
    const char* name;
    json::Value doc;
    std::string text;
  } cases[] = {
      {"annotation alone", {{"metadata", {{"name", "c"}, {"annotations", {{la, "old"}}}}}}, R"({"metadata":{"name":"c"}})"},
      {"metadata left empty stays", {{"metadata", {{"annotations", {{la, "old"}}}}}}, R"({"metadata":{}})"},
      {"empty annotations go", {{"metadata", {{"name", "c"}, {"annotations", json::Value::object()}}}},
       R"({"metadata":{"name":"c"}})"},
      {"annotations of empty texts", {{"metadata", {{"name", "c"}, {"annotations", {{"a", ""}, {la, "x"}}}}}},
       R"({"metadata":{"name":"c"}})"},
      {"other annotations stay", {{"metadata", {{"annotations", {{"b", "2"}, {la, "x"}, {"a", "1"}}}}}},
       R"({"metadata":{"annotations":{"a":"1","b":"2"}}})"},
      {"array elements stay",
       {{"l", json::Value::array({{{"x", ""}}, nullptr, "", false, 0, json::Value::array(), json::Value::object()})}},
       R"({"l":[{},null,"",false,0,[],{}]})"},
      {"objects emptied by the filter go", {{"spec", {{"a", nullptr}, {"b", false}, {"c", {{"d", ""}}}}}, {"k", "v"}},
       R"({"k":"v"})"},
      {"everything dropped", {{"a", nullptr}}, "{}"},
      {"keys sorted at every level, text escaped", {{"b", {{"y", 1}, {"x", "<&>"}}}, {"a", true}, {"f", 1.5}},
       R"({"a":true,"b":{"x":"\u003c\u0026\u003e","y":1},"f":1.5})"},
      {"secret values hashed",
       {{"kind", "Secret"}, {"data", {{"k", "v"}, {"e", ""}}}, {"stringData", {{"s", "t"}}}},
       R"({"data":{"k":"sha256:4c94485e0c21ae6c41ce1dfe7b6bfaceea5ab68e40a2476f50208e526f506080"},"kind":"Secret",)"
       R"("stringData":{"s":"sha256:e3b98a4da31a127d4bde6e43033f66ba274cab0eb7eb1c70ec41402bf6273dd8"}})"},
      {"other kinds' data as it is", {{"kind", "ConfigMap"}, {"data", {{"k", "v"}}}},
       R"({"data":{"k":"v"},"kind":"ConfigMap"})"},
      {"an annotation value the rule drops keeps nothing", {{"metadata", {{"annotations", {{la, {{"a", nullptr}}}}}}}},
       "{}"},
  };
  for (const auto& c : cases) {
    auto a = LastAppliedAnnotation(c.doc);
    ASSERT_TRUE(a) << c.name;
    auto text = k8s::DecodeBase64(*a);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

// The form's one walk, the filtered copy, the filter in place and the
// predicate of a dropped member read documents by one rule. The documents'
// keys are in order, so that the form's text reads back as the filtered copy.
TEST(LastApplied, EveryReaderFollowsOneRuleOfEmptyValues) {
  const json::Value docs[] = {
      {{"a", nullptr}, {"b", ""}, {"c", false}, {"d", 0}, {"e", json::Value::array()}, {"f", json::Value::object()},
       {"g", true}, {"h", "x"}, {"i", 1.5}},
      {{"a", {{"b", {{"c", nullptr}, {"d", ""}}}}}, {"e", {{"f", false}, {"g", 1}}}},
      {{"l", json::Value::array({{{"x", ""}}, nullptr, "", false, {{"y", {{"z", false}}}}, json::Value::array({nullptr})})}},
      {{"m", {{"n", json::Value::array()}, {"o", {{"p", json::Value::object()}}}}}},
      {{"all", {{"gone", {{"too", nullptr}}}}}},
  };
  for (const auto& doc : docs) {
    const json::Value copied = detail::FilteredDoc(doc);
    json::Value inPlace = doc;
    detail::FilterEmptyDoc(inPlace);
    EXPECT_EQ(copied, inPlace) << doc.dump();
    for (auto it = doc.begin(); it != doc.end(); ++it)
      EXPECT_EQ(detail::Dropped(it.value()), !copied.contains(it.key())) << it.key() << " of " << doc.dump();
    auto text = json::Parse(detail::LastAppliedTextOf(doc).compact);
    ASSERT_TRUE(text) << doc.dump();
    EXPECT_EQ(*text, copied) << doc.dump();
  }
}

TEST(CleanupResources, RunsEveryFunctionAndJoinsFailures) {
  kube::FakeClient fake;
  testing::RecordingRecorder rec;
  auto vc = NewBaseController("t", fake, rec, log::Logger());
  int runs = 0;
  DeleteFuncs funcs = {
      {K8sServiceType, [&](auto&, auto&, auto&, const Objects&) -> errors::Status { ++runs; return errors::Fail("a"); }},
      {K8sSecretType, [&](auto&, auto&, auto&, const Objects&) -> errors::Status { ++runs; return {}; }},
      {K8sPVCType, [&](auto&, auto&, auto&, const Objects&) -> errors::Status { ++runs; return errors::Fail("b"); }},
  };
  auto s = CleanupResources(fake, *vc, Obj("Kafka"), {}, funcs);
  EXPECT_EQ(runs, 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "2 errors occurred:\n\t* a\n\t* b\n\n");
  EXPECT_EQ(JoinErrors({errors::New("a")}).Text(), "1 error occurred:\n\t* a\n\n");
}

TEST(HashAnnotations, ConfigMapHook) {
  kube::ObjectMeta owner;
  owner.name = "kafka";
  json::Value shared = {{"kind", "ConfigMap"}, {"metadata", {{"name", "kafka-shared-config"}}}, {"data", {{"a", "1"}}}};
  json::Value changed = shared;
  changed["data"]["a"] = "2";
  json::Value init = changed;
  init["metadata"]["name"] = "kafka-init-config";
  json::Value sts = {{"kind", "StatefulSet"}};
  ConfigMapKeyChangedFn(owner, shared, shared, &sts);
  EXPECT_EQ(PodTemplateAnnotations(sts), nullptr);
  ConfigMapKeyChangedFn(owner, shared, init, &sts);
  EXPECT_EQ(PodTemplateAnnotations(sts), nullptr);
  ConfigMapKeyChangedFn(owner, shared, changed, &sts);
  ASSERT_NE(PodTemplateAnnotations(sts), nullptr);
  EXPECT_EQ((*PodTemplateAnnotations(sts))["platform.ostrel.example/config-revision-hash"].get<std::string>().size(),
            10u);
  ConfigMapKeyChangedFn(owner, shared, changed, nullptr);  // no StatefulSet: nothing to stamp
  EXPECT_EQ(GenerateSecretHash("s", "a", {{"k", "v"}}), GenerateSecretHash("s", "b", {{"k", "v"}}));
  EXPECT_NE(GenerateSecretHash("s", "a", {{"k", "v"}}), GenerateSecretHash("s", "a", {{"k", "w"}}));
}

TEST(HashAnnotations, UpdateMetadataIfNeeded) {
  kube::KindRegistry kinds = kube::KindRegistry::WithBuiltins();
  v1beta1::RegisterKinds(kinds);
  kube::FakeClient fake(&kinds);
  json::Value read = fake.Put(Obj("Kafka"));
  read["metadata"].erase("annotations");
  json::Value changed = read;
  ASSERT_TRUE(UpdateMetadataIfNeeded(fake, read, changed));
  EXPECT_EQ(fake.Calls("update"), 0);
  EXPECT_EQ(fake.Calls("patch"), 0);
  changed["metadata"]["annotations"] = json::Value::object();  // absent and empty differ
  ASSERT_TRUE(UpdateMetadataIfNeeded(fake, read, changed));
  EXPECT_EQ(fake.Calls("patch"), 1);
  EXPECT_EQ(fake.Calls("update"), 0);  // never the whole object
}

// Owner references written by someone else between the read and the write
// stay; the reconcile's own addition and removal land, matched by uid.
TEST(HashAnnotations, UpdateMetadataAfterConflictKeepsOthersOwners) {
  kube::KindRegistry kinds = kube::KindRegistry::WithBuiltins();
  v1beta1::RegisterKinds(kinds);
  kube::FakeClient fake(&kinds);
  auto owner = [](const char* name) {
    return json::Value{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", name}, {"uid", std::string("uid-") + name}};
  };
  json::Value obj = Obj("Kafka");
  obj["metadata"]["ownerReferences"] = json::Value::array({owner("gone")});
  obj["metadata"]["annotations"] = {{"k", "v"}};
  json::Value read = fake.Put(obj);
  json::Value other = read;
  other["metadata"]["ownerReferences"].push_back(owner("theirs"));
  other["metadata"]["annotations"]["theirs"] = "1";
  fake.Put(other);  // a newer version: the first write conflicts
  json::Value changed = read;
  changed["metadata"]["ownerReferences"] = json::Value::array({owner("mine")});
  changed["metadata"].erase("annotations");
  ASSERT_TRUE(UpdateMetadataIfNeeded(fake, read, changed));
  const json::Value stored =
      *fake.Stored({"platform.ostrel.example", "v1beta1", "kafkas"}, "ns", "x");
  EXPECT_EQ(stored["metadata"]["ownerReferences"],
            json::Value::array({owner("theirs"), owner("mine")}));
  EXPECT_EQ(stored["metadata"]["annotations"], (json::Value{{"theirs", "1"}}));
  // The copy holds neither of their changes: it keeps the version it was read at.
  EXPECT_EQ(changed["metadata"]["resourceVersion"], read["metadata"]["resourceVersion"]);
}

}  // namespace
}  // namespace ostrel::controller_pkg

namespace ostrel::controller_pkg {
namespace {

json::Value Cluster(const std::string& kind, const std::string& ns, const std::string& name) {
  return {{"apiVersion", "platform.ostrel.example/v1beta1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", ns}, {"uid", "uid-" + name}}}};
}

TEST(OwnerReferences, SetDay2ResourceControllerOwnerReference) {
  json::Value kafka = Cluster("Kafka", "ns", "kafka");
  auto child = [](json::Value annotations, json::Value refs) {
    json::Value c = Cluster("KafkaTopic", "ns", "t");
    c["metadata"]["annotations"] = std::move(annotations);
    if (!refs.is_null()) c["metadata"]["ownerReferences"] = std::move(refs);
    return c;
  };
  const json::Value oldRef = json::Value::array(
      {{{"apiVersion", "platform.ostrel.example/v1alpha1"}, {"kind", "Kafka"}, {"name", "kafka"}, {"uid", "old"}}});
  const json::Value foreign =
      json::Value::array({{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "x"}, {"uid", "cm"}}});
  struct Case {
    const char* name;
    json::Value child;
    std::size_t refs;  // owner references afterwards
    bool gotKafka;
  } cases[] = {
      {"no refs, disable ignored", child({{"platform.ostrel.example/inject-parent-ownerref", "disable"}}, nullptr), 1,
       true},
      {"refs and Disable", child({{"platform.ostrel.example/inject-parent-ownerref", "Disable"}}, foreign), 1, false},
      {"type names another kind", child({{"platform.ostrel.example/type", "connect"}}, foreign), 1, false},
      {"type names the owner", child({{"platform.ostrel.example/type", "kafka"}}, foreign), 2, true},
      {"old version replaced in place", child(json::Value::object(), oldRef), 1, true},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(SetDay2ResourceControllerOwnerReference(kafka, c.child)) << c.name;
    const json::Value& refs = c.child["metadata"]["ownerReferences"];
    EXPECT_EQ(refs.size(), c.refs) << c.name;
    bool got = false;
    for (const auto& r : refs) got = got || (r["uid"] == "uid-kafka" && r["controller"] == true);
    EXPECT_EQ(got, c.gotKafka) << c.name;
  }
  json::Value elsewhere = child(json::Value::object(), nullptr);
  elsewhere["metadata"]["namespace"] = "other";
  json::Value before = elsewhere;
  ASSERT_TRUE(SetDay2ResourceControllerOwnerReference(kafka, elsewhere));
  EXPECT_EQ(elsewhere, before);
}

TEST(OwnerReferences, CheckIfOwnerReferenceNotExists) {
  kube::KindRegistry kinds = kube::KindRegistry::WithBuiltins();
  v1beta1::RegisterKinds(kinds);
  kube::FakeClient fake(&kinds);
  fake.Put(Cluster("Kafka", "other", "kafka"));
  fake.Put(Cluster("Kafka", "ns", "kept"));
  auto day2 = [](const std::string& kind, const std::string& ownerKind, const std::string& owner,
                 const std::string& kafkaCluster) {
    json::Value o = Cluster(kind, "ns", "d");
    if (!owner.empty())
      o["metadata"]["ownerReferences"] = json::Value::array(
          {{{"apiVersion", "platform.ostrel.example/v1beta1"}, {"kind", ownerKind}, {"name", owner}}});
    if (!kafkaCluster.empty()) o["status"] = {{"kafkaCluster", kafkaCluster}};
    return o;
  };
  struct Case {
    const char* name;
    json::Value obj;
    bool gone;
  } cases[] = {
      {"topic without Kafka owner", day2("KafkaTopic", "Connect", "c", ""), false},
      {"topic owner in status namespace", day2("KafkaTopic", "Kafka", "kafka", "other/kafka"), false},
      {"topic owner gone", day2("KafkaTopic", "Kafka", "kafka", ""), true},
      {"rolebinding, connect gone, kafka exists", day2("OstrelRolebinding", "Connect", "c", "ns/kept"), false},
      {"rolebinding, connect gone, no cluster", day2("OstrelRolebinding", "Connect", "c", ""), false},
      {"rolebinding, both gone", day2("OstrelRolebinding", "Connect", "c", "ns/gone"), true},
      {"rest class never", day2("KafkaRestClass", "Kafka", "gone", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckIfOwnerReferenceNotExists(fake, c.obj), c.gone) << c.name;
}

}  // namespace
}  // namespace ostrel::controller_pkg

namespace ostrel::controller_pkg {
namespace {

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kinds_ = kube::KindRegistry::WithBuiltins();
    v1beta1::RegisterKinds(kinds_);
    fake_ = std::make_unique<kube::FakeClient>(&kinds_);
    vc_ = NewBaseController("kafka-controller", *fake_, rec_, log::Logger());
    cr_ = testing::TestResource("ns", "kafka");
  }
  json::Value Service() {
    return {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", "svc"}, {"namespace", "ns"}}},
            {"spec", {{"ports", json::Value::array({{{"port", 1}}})}}}};
  }
  kube::KindRegistry kinds_;
  std::unique_ptr<kube::FakeClient> fake_;
  testing::RecordingRecorder rec_;
  std::unique_ptr<VanthClient> vc_;
  json::Value cr_;
};

TEST_F(WriterTest, UnreadableObject) {
  fake_->SetHook([](std::string_view verb, const kube::GroupVersionResource&, std::string_view,
                    std::string_view) -> std::optional<kube::ApiError> {
    if (verb == "get") return kube::ApiError{403, "Forbidden", "no", std::nullopt};
    return std::nullopt;
  });
  json::Value desired = Service(), current;
  auto s = vc_->CreateOrPatch(cr_, desired, current);
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::GetKind(s.error()), errors::KindOperatorIssue);
  desired = Service();
  EXPECT_FALSE(vc_->CreateOrUpdateResource(cr_, desired, current));
  auto events = rec_.Take();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events)
    EXPECT_EQ(e, (testing::RecordedEvent{"Warning", "FailedToCreate", "resource type *v1.Service failed to create",
                                         "kafka"}));
  EXPECT_EQ(fake_->Calls("create"), 0);
}

TEST_F(WriterTest, OwnedByAnotherController) {
  json::Value desired = Service(), current;
  desired["metadata"]["ownerReferences"] = json::Value::array(
      {{{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"name", "x"}, {"uid", "u"}, {"controller", true}}});
  EXPECT_FALSE(vc_->CreateOrUpdateResource(cr_, desired, current));
  EXPECT_TRUE(rec_.Take().empty());
}

TEST_F(WriterTest, DeleteOfAMissingObject) {
  EXPECT_TRUE(vc_->DeleteResource(cr_, Service()));
  fake_->Put(Service());
  EXPECT_TRUE(vc_->DeleteResource(cr_, Service()));
  EXPECT_FALSE(fake_->Stored(kube::Services, "ns", "svc"));
}

// The fake's objects, read with an edit laid over them that leaves their
// resourceVersion as it is (a change the API server would never make so).
class EditedReads final : public kube::Writer {
 public:
  explicit EditedReads(kube::FakeClient& f) : f_(f) {}
  std::function<void(json::Value&)> edit;
  const kube::KindRegistry& kinds() const override { return f_.kinds(); }
  kube::Result<json::Value> Get(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const kube::GetOptions& o = {}) const override {
    auto got = f_.Get(r, ns, name, o);
    if (got && edit) edit(*got);
    return got;
  }
  kube::Result<kube::ObjectList> List(const kube::GroupVersionResource& r, std::string_view ns,
                                      const kube::ListOptions& o = {}) const override {
    return f_.List(r, ns, o);
  }
  kube::Result<json::Value> Create(const kube::GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const kube::CreateOptions& o = {}) const override {
    return f_.Create(r, ns, obj, o);
  }
  kube::Result<json::Value> Update(const kube::GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const kube::UpdateOptions& o = {}) const override {
    return f_.Update(r, ns, obj, o);
  }
  kube::Result<json::Value> UpdateStatus(const kube::GroupVersionResource& r, std::string_view ns,
                                         const json::Value& obj, const kube::UpdateOptions& o = {}) const override {
    return f_.UpdateStatus(r, ns, obj, o);
  }
  kube::Result<json::Value> Patch(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                  kube::PatchType t, std::string_view patch, const kube::PatchOptions& o = {},
                                  std::string_view sub = {}) const override {
    return f_.Patch(r, ns, name, t, patch, o, sub);
  }
  kube::Result<void> Delete(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                            const kube::DeleteOptions& o = {}) const override {
    return f_.Delete(r, ns, name, o);
  }
  using Writer::Create;
  using Writer::Delete;
  using Writer::Update;
  using Writer::UpdateStatus;

 private:
  kube::FakeClient& f_;
};

// An unchanged object is compared once: the same stored version and the
// same desired object again skip the comparison. A stored object whose
// version moved (a user's edit) or a changed desired object is compared and
// written, by a patch (CreateOrPatch) or an update (CreateOrUpdateResource).
// The skip shows where an edit leaves the version as it was, which the API
// server never does: such an edit goes unseen.
TEST_F(WriterTest, AnUnchangedObjectIsComparedOnceUntilItsVersionOrTheDesiredObjectMoves) {
  EditedReads reads(*fake_);
  auto vc = NewBaseController("kafka-controller", reads, rec_, log::Logger());
  json::Value svc = Service();
  svc["spec"]["selector"] = {{"app", "kafka"}};
  json::Value cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}, {"namespace", "ns"}}},
                    {"data", {{"app", "kafka"}}}};
  json::Value secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}, {"namespace", "ns"}}},
                        {"data", {{"app", "kafka"}}}};
  struct Kind {
    const char* name;
    const json::Value& desired;
    kube::GroupVersionResource gvr;
    const char* write;  // the verb of a write
    std::function<std::string&(json::Value&)> field;
    bool patch;
  } kinds[] = {
      {"service", svc, kube::Services, "patch",
       [](json::Value& o) -> std::string& { return o["spec"]["selector"]["app"].get_ref<std::string&>(); }, true},
      {"configmap", cm, kube::ConfigMaps, "update",
       [](json::Value& o) -> std::string& { return o["data"]["app"].get_ref<std::string&>(); }, false},
      {"secret", secret, kube::Secrets, "update",
       [](json::Value& o) -> std::string& { return o["data"]["app"].get_ref<std::string&>(); }, false},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto apply = [&](const std::string& value) {
      json::Value d = k.desired, cur;
      k.field(d) = value;
      const int before = fake_->Calls(k.write);
      auto s = k.patch ? vc->CreateOrPatch(cr_, d, cur) : vc->CreateOrUpdateResource(cr_, d, cur);
      EXPECT_TRUE(s);
      if (k.patch) { EXPECT_TRUE(d["metadata"]["annotations"].contains("platform.ostrel.example/last-applied")); }
      return fake_->Calls(k.write) - before;
    };
    auto stored = [&] {
      json::Value o = *fake_->Stored(k.gvr, "ns", NameOf(k.desired));
      return k.field(o);
    };
    reads.edit = nullptr;
    apply("kafka");  // created
    EXPECT_EQ(apply("kafka"), 0);  // compared: unchanged
    EXPECT_EQ(apply("kafka"), 0);  // skipped
    // An edit that kept its version goes unseen.
    reads.edit = [&](json::Value& o) { k.field(o) = "edited"; };
    EXPECT_EQ(apply("kafka"), 0);
    reads.edit = nullptr;
    // A user's edit moves the version: written back.
    json::Value edited = *fake_->Stored(k.gvr, "ns", NameOf(k.desired));
    k.field(edited) = "edited";
    fake_->Put(edited);
    EXPECT_EQ(apply("kafka"), 1);
    EXPECT_EQ(stored(), "kafka");
    EXPECT_EQ(apply("kafka"), 0);
    EXPECT_EQ(apply("kafka"), 0);
    // A changed desired object: written.
    EXPECT_EQ(apply("other"), 1);
    EXPECT_EQ(stored(), "other");
    EXPECT_EQ(apply("other"), 0);
    EXPECT_EQ(apply("kafka"), 1);
    EXPECT_EQ(stored(), "kafka");
  }
}

TEST_F(WriterTest, UpdateStatusRetriesOneConflict) {
  json::Value stored = fake_->Put(cr_);
  int conflicts = 0;
  fake_->SetHook([&conflicts](std::string_view verb, const kube::GroupVersionResource&, std::string_view,
                              std::string_view) -> std::optional<kube::ApiError> {
    if (verb == "update" && conflicts-- > 0) return kube::ApiError{409, "Conflict", "stale", std::nullopt};
    return std::nullopt;
  });
  conflicts = 1;
  json::Value cr = stored;
  cr["status"] = {{"phase", "RUNNING"}};
  EXPECT_TRUE(vc_->UpdateStatus(cr));
  conflicts = 2;
  auto s = vc_->UpdateStatus(cr);
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::GetKind(s.error()), errors::KindOperatorStatusIssue);
}

// A reconcile that writes its resource's status twice (the Kafka reconciler's
// shrink and configure steps, then its last write) does not conflict with its
// own first write, also while its reader, the cache, has not seen that write:
// a conflict's retry reads the version again from there.
TEST_F(WriterTest, AStatusWrittenTwiceFromOneCopyDoesNotConflictWithItself) {
  const kube::GroupVersionResource kafkas{"platform.ostrel.example", "v1beta1", "kafkas"};
  json::Value cr = fake_->Put(cr_);
  const json::Value before = cr["metadata"]["resourceVersion"];
  EditedReads lagging(*fake_);
  lagging.edit = [&before](json::Value& o) { o["metadata"]["resourceVersion"] = before; };
  auto vc = NewBaseController("kafka-controller", lagging, rec_, log::Logger());
  cr["status"] = {{"phase", "PROVISIONING"}};
  ASSERT_TRUE(vc->UpdateStatus(cr));
  EXPECT_EQ(cr["metadata"]["resourceVersion"],
            (*fake_->Stored(kafkas, "ns", "kafka"))["metadata"]["resourceVersion"]);
  cr["status"] = {{"phase", "RUNNING"}};
  EXPECT_TRUE(vc->UpdateStatus(cr));
  EXPECT_EQ((*fake_->Stored(kafkas, "ns", "kafka"))["status"]["phase"], "RUNNING");
}

}  // namespace
}  // namespace ostrel::controller_pkg

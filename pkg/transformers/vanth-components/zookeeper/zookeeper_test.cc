/*
 * Exercises the Zookeeper builder through the shared test harness, from a resource to the rendered
 * objects and the status. Resource merges a patch into a small base spec and parses the result;
 * the harness renders it, and the tests look objects up by type and position. One test compares a
 * digest and TLS ensemble with a golden file, one asserts the details of a plain three-member
 * ensemble, and one checks that bad offsets and capacities are refused with the right kind of
 * error.
 */
#include "pkg/transformers/vanth-components/zookeeper/zookeeper.h"

#include <gtest/gtest.h>

#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "pkg/transformers/vanth-components/application/testing/golden.h"

namespace ostrel::transformers::vanth_components::zookeeper {
namespace {

namespace fake = application::testing;
using controller_pkg::Type;
// Keeps the order of the list, so comparing the result also checks the order in which objects were
// built.
std::vector<std::string> Names(const controller_pkg::Objects& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o["metadata"]["name"]);
  return out;
}

const std::string kTestdata = OSTREL_ZK_TESTDATA;

// The two capacities differ, which lets a test tell from the size alone whether a claim took the
// data or the log value.
json::Value BaseSpec() {
  return {{"replicas", 3},
          {"image", {{"application", "ostrel/zookeeper:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
          {"dataVolumeCapacity", "10Gi"},
          {"logVolumeCapacity", "5Gi"}};
}

v1beta1::Zookeeper Resource(const json::Value& patch, json::Value annotations = json::Value::object(),
                            const json::Value& status = json::Value()) {
  json::Value obj = fake::MakeObject("Zookeeper", BaseSpec(), patch, std::move(annotations));
  // The status member is added only when a test gives one; the default null leaves the resource
  // without a status.
  if (!status.is_null()) obj["status"] = status;
  auto cr = k8s::FromObject<v1beta1::Zookeeper>(obj);
  EXPECT_TRUE(cr) << cr.error().Text();
  // A resource that fails to parse marks the test as failed but does not stop it, and an empty
  // resource is returned in its place.
  return cr ? *cr : v1beta1::Zookeeper{};
}

class ZkBuild : public ::testing::Test {
 protected:
  // Must be declared before w, which is bound to a member of h: members are initialised in the
  // order of their declaration.
  fake::Harness<Transformer, v1beta1::Zookeeper> h{NewZkTransformer};
  fake::World& w = h.w;
};

TEST_F(ZkBuild, GoldenObjects) {
  w.owner = "zookeeper";
  const std::string password = "<<jks_password>>";
  w.secretData["zk-tls"] = {{"jksPassword.txt", common::transformed::Bytes(password.begin(), password.end())}};
  auto doc = fake::ReadJSON(kTestdata + "/digest_tls/resource.json");
  ASSERT_TRUE(doc) << doc.error().Text();
  auto cr = k8s::FromObject<v1beta1::Zookeeper>(*doc);
  ASSERT_TRUE(cr) << cr.error().Text();
  std::unique_ptr<Transformer> b;
  auto m = h.Render(*cr, &b);
  ASSERT_TRUE(b);
  EXPECT_EQ(fake::CompareGolden(kTestdata + "/digest_tls/objects.json", fake::ObjectsDocument(m)), "");
  // The JVM's JAAS file and the stores are mounted.
  EXPECT_EQ(fake::UnmountedFiles(m), std::vector<std::string>{});
  // A copy, so the status added on the next line does not alter the rendered objects in m.
  json::Value sts = m[Type::K8sStatefulSetType].at(0);
  // Three ready replicas lead to the phase RUNNING below. PlainEnsemble passes a StatefulSet
  // without a status and gets PROVISIONING.
  sts["status"] = {{"readyReplicas", 3}, {"currentReplicas", 3}};
  v1beta1::ZookeeperStatus st;
  b->Status(sts, st);
  EXPECT_EQ(st.phase, "RUNNING");
  EXPECT_EQ(st.myIdOffset, 5);
  EXPECT_EQ(st.restConfig.internalEndpoint, "zookeeper.ns.svc.cluster.local:2182");
  EXPECT_EQ(st.restConfig.authenticationType, "digest");
  EXPECT_EQ(st.internalSecrets, (std::vector<std::string>{"zookeeper-digest-jaas"}));
}

TEST_F(ZkBuild, PlainEnsemble) {
  std::unique_ptr<Transformer> b;
  auto m = h.Render(Resource({}), &b);
  const auto& services = m[Type::K8sServiceType];
  // Three replicas give four Services: the shared one and one for each member.
  EXPECT_EQ(Names(services),
            (std::vector<std::string>{"c1", "c1-0-internal", "c1-1-internal", "c1-2-internal"}));
  std::vector<std::string> ports;
  for (const auto& p : services[1]["spec"]["ports"]) ports.push_back(p["name"]);
  // The ports arrive sorted by name and include metrics ports that the builder's own ports() does
  // not list. There is no tls-client entry because TLS is off.
  EXPECT_EQ(ports, (std::vector<std::string>{"client", "jmx", "jolokia", "leader-election", "peer", "prometheus"}));
  EXPECT_EQ(Names(m[Type::K8sPVCType]),
            (std::vector<std::string>{"data-c1-0", "txnlog-c1-0", "data-c1-1", "txnlog-c1-1", "data-c1-2",
                                      "txnlog-c1-2"}));
  EXPECT_FALSE(m[Type::K8sPVCType][0]["spec"].contains("storageClassName"));
  // Data and log claims alternate, so index 1 is the first member's transaction log with its 5Gi.
  EXPECT_EQ(m[Type::K8sPVCType][1]["spec"]["resources"]["requests"]["storage"], "5Gi");
  EXPECT_EQ(m[Type::K8sPDBType][0]["spec"]["maxUnavailable"], 1);
  const json::Value& pod = m[Type::K8sStatefulSetType][0]["spec"]["template"]["spec"];
  EXPECT_EQ(pod["containers"][0]["args"][0], "/mnt/config/zookeeper/bin/run");
  EXPECT_FALSE(pod["containers"][0].contains("livenessProbe"));
  EXPECT_EQ(pod["initContainers"][0]["volumeMounts"].size(), 5u);
  v1beta1::ZookeeperStatus st;
  b->Status(m[Type::K8sStatefulSetType][0], st);
  EXPECT_EQ(st.restConfig.internalEndpoint, "c1.ns.svc.cluster.local:2181");
  EXPECT_EQ(st.phase, "PROVISIONING");

  // One replica, four replicas; a budget enabled without a count.
  EXPECT_EQ(h.Render(Resource({{"replicas", 1}}))[Type::K8sPDBType][0]["spec"]["maxUnavailable"], 0);
  EXPECT_EQ(h.Render(Resource({{"replicas", 4}}))[Type::K8sPDBType][0]["spec"]["maxUnavailable"], 1);
  // Three replicas without a pdb block allow one unavailable pod, as asserted above, but an
  // enabled block without a count allows none.
  EXPECT_EQ(h.Render(Resource({{"pdb", {{"enabled", true}}}}))[Type::K8sPDBType][0]["spec"]["maxUnavailable"], 0);

  // Readiness period carries into a liveness block that sets only a threshold.
  auto probes = h.Render(Resource(
      {{"podTemplate", {{"probe", {{"readiness", {{"periodSeconds", 5}}}, {"liveness", {{"failureThreshold", 4}}}}}}}}));
  const json::Value& c = probes[Type::K8sStatefulSetType][0]["spec"]["template"]["spec"]["containers"][0];
  // The 5 is the readiness period, since the liveness block sets only its threshold of 4; the port
  // is likewise the one of the readiness probe.
  EXPECT_EQ(c["livenessProbe"]["periodSeconds"], 5);
  EXPECT_EQ(c["livenessProbe"]["failureThreshold"], 4);
  EXPECT_EQ(c["livenessProbe"]["tcpSocket"]["port"], 2181);
}

TEST_F(ZkBuild, MyIdOffsetAndInputErrors) {
  struct Case {
    const char* name;
    json::Value patch;
    json::Value annotations;
    json::Value status;
    std::string text;
  } cases[] = {
      {"negative", json::Value::object(), {{MyIdOffsetAnnotation, "-1"}}, json::Value(),
       "myid offset can't be negative"},
      {"changed", json::Value::object(), {{MyIdOffsetAnnotation, "6"}}, {{"myIdOffset", 5}},
       "forbidden to change myid offset from 5 to 6"},
  };
  // Refusal returns the error's text, or an empty string when the resource is accepted, as the
  // last Refusal check in this test relies on.
  for (const auto& c : cases) {
    errors::Kind kind{};
    EXPECT_EQ(h.Refusal(Resource(c.patch, c.annotations, c.status), &kind), c.text) << c.name;
    EXPECT_EQ(kind, errors::KindInputValidationError) << c.name;
  }
  errors::Kind kind{};
  // The text for an annotation that is not a number is left open; only a refusal with the right
  // kind is required.
  EXPECT_NE(h.Refusal(Resource({}, {{MyIdOffsetAnnotation, "five"}}), &kind), "");
  EXPECT_EQ(kind, errors::KindInputValidationError);
  // The same value as stored is accepted.
  EXPECT_EQ(h.Refusal(Resource({}, {{MyIdOffsetAnnotation, "5"}}, {{"myIdOffset", 5}})), "");

  // An unreadable capacity passes construction and is refused only in Transform, where the claims
  // are built, so the two steps are called separately.
  auto b = h.Build(Resource({{"logVolumeCapacity", "lots"}}));
  ASSERT_TRUE(b);
  auto m = (*b)->Transform();
  // Has to be an assertion that stops the test, because the lines below read m.error(), which
  // exists only on failure.
  ASSERT_FALSE(m);
  EXPECT_EQ(errors::GetKind(m.error()), errors::KindInputValidationError);
  EXPECT_NE(m.error().Text().find("spec.logVolumeCapacity"), std::string::npos) << m.error().Text();
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components::zookeeper

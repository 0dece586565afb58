/*
 * Checks the Lexicor builder through the shared BuildTest harness. Each test gives the spec fields
 * it cares about on top of a common base, then looks at the refusal, the rendered objects or the
 * computed status. The first three tests check chosen fields, while the last one runs named golden
 * cases from the test data directory.
 */
#include "pkg/transformers/vanth-components/lexicor/lexicor.h"

#include <gtest/gtest.h>

#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/build_test.h"

namespace ostrel::transformers::vanth_components::lexicor {
namespace {

namespace fake = application::testing;
using controller_pkg::Type;
using fake::Names;

const std::string kTestdata = OSTREL_LEXICOR_TESTDATA;

const json::Value kExternal = {{"type", "loadBalancer"}, {"loadBalancer", {{"domain", "example.com"}}}};

class LexicorBuild : public fake::BuildTest<Transformer, v1beta1::Lexicor> {
 protected:
  // The three replicas set here are what the status test relies on when it reports three ready
  // ones and expects RUNNING.
  LexicorBuild() : BuildTest(NewLXCRTransformer, "Lexicor", fake::BaseSpec(3, "ostrel/lexicor:7.9.0")) {}
};

// Two specs must be refused as invalid input: RBAC without a Tollan dependency being given, and
// mutual TLS with an internal listener that has no TLS. The second also pins the exact message.
TEST_F(LexicorBuild, ConstructorRefusesBadResources) {
  errors::Kind kind{};
  EXPECT_NE(h.Refusal(Resource({{"authorization", {{"type", "rbac"}}}}), &kind), "");
  EXPECT_EQ(kind, errors::KindInputValidationError);
  EXPECT_EQ(h.Refusal(Resource({{"authentication", {{"type", "mtls"}}}, {"listeners", {{"internal", {{"port", 9090}}}}}}),
                      &kind),
            "tls is not enabled on all listeners, configure .spec.authentication of type: mtls is not allowed");
  EXPECT_EQ(kind, errors::KindInputValidationError);
}

// With five replicas the budget allows two to be unavailable, so three stay up. No volume claim
// may appear, since Lexicor's Transform makes none.
TEST_F(LexicorBuild, StatefulSetPortsProbesBudget) {
  auto m = h.Render(Resource({{"replicas", 5}}));
  const json::Value& main = m[Type::K8sStatefulSetType].at(0)["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(Names(main["ports"]), (std::vector<std::string>{"external", "jmx", "jolokia", "prometheus"}));
  EXPECT_EQ(main["readinessProbe"]["httpGet"]["path"], "/v1/metadata/id");
  EXPECT_EQ(main["livenessProbe"]["httpGet"]["port"], 8081);
  EXPECT_EQ(m[Type::K8sPDBType].at(0)["spec"]["maxUnavailable"], 2);
  EXPECT_FALSE(m.contains(Type::K8sPVCType));

  // Setting spec.tls alone puts the internal container port right after the external one, hence
  // index 1, and turns the readiness probe from HTTP into TCP.
  auto tls = h.StatefulSet(Resource({{"tls", {{"secretRef", "c1-tls"}}}}));
  const json::Value& c = tls["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(c["ports"][1]["containerPort"], 9081);
  EXPECT_TRUE(c["readinessProbe"].contains("tcpSocket"));
}

TEST_F(LexicorBuild, StatusIdentifiersAndExternalRestConfig) {
  std::unique_ptr<Transformer> b;
  auto m = h.Render(Resource({{"listeners", {{"internal", {{"port", 9090}}}, {"external", {{"externalAccess", kExternal}}}}}}),
                    &b);
  ASSERT_TRUE(b);
  // Works on a copy of the rendered StatefulSet and adds a status to it, which plays the part of
  // the state observed in the cluster.
  json::Value sts = m[Type::K8sStatefulSetType][0];
  sts["status"] = {{"readyReplicas", 3}};
  v1beta1::LexicorStatus st;
  b->Status(sts, st);
  EXPECT_EQ(st.groupId, "id_c1_ns");
  EXPECT_EQ(st.metricPrefix, "c1_ns");
  EXPECT_EQ(st.internalTopicNames, std::vector<std::string>{"_schemas_c1_ns"});
  EXPECT_EQ(st.phase, "RUNNING");
  ASSERT_TRUE(st.listeners.contains("external"));
  ASSERT_TRUE(st.listeners.contains("internal"));
  // 9090 is the port given in the spec, which shows that the listener's own port is reported and
  // not a default.
  EXPECT_EQ(st.listeners["internal"].internalEndpoint, "http://c1.ns.svc.cluster.local:9090");
  // The REST endpoint is the external listener's.
  EXPECT_EQ(st.restConfig, st.listeners["external"]);
  EXPECT_EQ(st.restConfig.externalAccessType, "loadBalancer");
  EXPECT_FALSE(st.restConfig.externalEndpoint.empty());

  // Without listeners the REST endpoint is the Service's.
  auto plain = h.Render(Resource({}), &b);
  // A fresh status record keeps the first half's listeners out of the checks below. This
  // StatefulSet carries no ready count, which is why the phase is still PROVISIONING.
  v1beta1::LexicorStatus st2;
  b->Status(plain[Type::K8sStatefulSetType][0], st2);
  EXPECT_TRUE(st2.listeners.empty());
  EXPECT_EQ(st2.restConfig.internalEndpoint, "http://c1.ns.svc.cluster.local:8081");
  EXPECT_EQ(st2.phase, "PROVISIONING");
}

// TLS with basic authentication and an internal listener; generated
// certificates, mutual TLS on both listeners, the external one on a load
// balancer per replica, RBAC and the password encoder.
TEST_F(LexicorBuild, GoldenCases) {
  // The callback prepares the fake world for each named case. Only listeners_rbac gets a password
  // encoder; full keeps the default world.
  ExpectGoldenCases(kTestdata, {"full", "listeners_rbac"}, [](std::string_view name, fake::World& w) {
    if (name == "listeners_rbac")
      w.passwordEncoder = fake::tf::PasswordEncoderConfig{"c1-encoder", "/mnt/secrets/c1-encoder",
                                                    "/mnt/secrets/c1-encoder/password-encoder.txt"};
  });
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components::lexicor

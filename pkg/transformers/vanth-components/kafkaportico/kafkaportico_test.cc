/*
 * Checks the KafkaPortico builder over fake collaborators, without a cluster. Each test merges a
 * JSON patch into a shared base spec, then looks at the refusal, the StatefulSet, the whole
 * rendered map or the status. The last test compares two larger cases with stored results in the
 * test data directory.
 */
#include "pkg/transformers/vanth-components/kafkaportico/kafkaportico.h"

#include <gtest/gtest.h>

#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/build_test.h"

namespace ostrel::transformers::vanth_components::kafkaportico {
namespace {

namespace fake = application::testing;
using controller_pkg::Type;
using fake::Names;

// The directory comes from a macro that the build has to define.
const std::string kTestdata = OSTREL_KAFKAPORTICO_TESTDATA;

// A patch that turns on RBAC together with the Tollan dependency it requires. The type decides
// which secret reference is added, so bearer yields an authentication section with tollan-bearer.
json::Value RBACPatch(const std::string& type) {
  json::Value auth = {{"type", type}};
  if (type == "bearer") auth["bearer"] = {{"secretRef", "tollan-bearer"}};
  if (type == "oauth") auth["oauth"] = {{"secretRef", "tollan-oauth"}};
  return {{"authorization", {{"type", "rbac"}}},
          {"dependencies",
           {{"tollan",
             {{"endpoint", "https://tollan:8090"}, {"authentication", auth}, {"tokenKeyPair", {{"secretRef", "token"}}}}}}}};
}

// The base spec has three replicas, a number the status test below relies on.
class KafkaPorticoBuild : public fake::BuildTest<Transformer, v1beta1::KafkaPortico> {
 protected:
  KafkaPorticoBuild() : BuildTest(NewKPTCTransformer, "KafkaPortico", fake::BaseSpec(3, "ostrel/kafka-portico:7.9.0")) {}
};

// Both refusals must carry the input validation kind. The first patch asks for RBAC without
// Tollan; in the second, null removes the bootstrap endpoint, as in a JSON merge patch.
TEST_F(KafkaPorticoBuild, ConstructorRefusesBadResources) {
  errors::Kind kind{};
  EXPECT_NE(h.Refusal(Resource({{"authorization", {{"type", "rbac"}}}}), &kind), "");
  EXPECT_EQ(kind, errors::KindInputValidationError);
  EXPECT_EQ(h.Refusal(Resource({{"dependencies", {{"kafka", {{"bootstrapEndpoint", nullptr}}}}}}), &kind),
            "missing bootstrap endpoint configuration for kafka");
  EXPECT_EQ(kind, errors::KindInputValidationError);
}

// The patch gives a path and a period for readiness: the path must not turn the check into an HTTP
// one, while the period of 5 must replace the builder's default.
TEST_F(KafkaPorticoBuild, TCPProbesWhateverThePath) {
  json::Value sts = h.StatefulSet(Resource({{"podTemplate", {{"probe", {{"readiness", {{"path", "/ready"}, {"periodSeconds", 5}}}}}}}}));
  const json::Value& main = sts["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(Names(main["ports"]), (std::vector<std::string>{"external", "jmx", "jolokia", "prometheus"}));
  EXPECT_EQ(main["ports"][0]["containerPort"], 8082);
  for (const char* probe : {"readinessProbe", "livenessProbe"}) {
    EXPECT_EQ(main[probe]["tcpSocket"], (json::Value{{"port", 8082}})) << probe;
    EXPECT_FALSE(main[probe].contains("httpGet")) << probe;
    EXPECT_EQ(main[probe]["periodSeconds"], 5) << probe << ": the readiness settings reach both";
  }
  // The component keeps no data, so no volume may be claimed.
  EXPECT_FALSE(sts["spec"].contains("volumeClaimTemplates"));
}

// Render hands back the builder, because Status has to run on the same state that produced the
// objects.
TEST_F(KafkaPorticoBuild, ServicesBindingsAndStatus) {
  std::unique_ptr<Transformer> b;
  auto m = h.Render(Resource(RBACPatch("bearer")), &b);
  ASSERT_TRUE(b);
  EXPECT_EQ(m[Type::K8sServiceType].size(), 4u);
  EXPECT_FALSE(m.contains(Type::K8sPDBType));
  EXPECT_FALSE(m.contains(Type::K8sPVCType));
  const auto& rbs = m[Type::OstrelRolebindingType];
  ASSERT_EQ(rbs.size(), 1u);
  EXPECT_EQ(controller_pkg::NameOf(rbs[0]), "internal-c1-0");
  EXPECT_EQ(rbs[0]["spec"]["role"], "DeveloperWrite");
  EXPECT_EQ(rbs[0]["spec"]["resourcePatterns"][0]["name"], "_ostrel-monitoring");
  // The annotation suppresses the role binding even though RBAC stays on.
  EXPECT_FALSE(h.Render(Resource(RBACPatch("bearer"),
                                 {{"platform.ostrel.example/disable-internal-rolebindings-creation", "true"}}))
                   .contains(Type::OstrelRolebindingType));

  // Plays the cluster's part: three ready replicas out of three give RUNNING.
  json::Value sts = m[Type::K8sStatefulSetType][0];
  sts["status"] = {{"readyReplicas", 3}};
  v1beta1::KafkaPorticoStatus st;
  b->Status(sts, st);
  EXPECT_EQ(st.metricPrefix, "c1_ns");
  EXPECT_EQ(st.phase, "RUNNING");
  // Plain http, since the patch configures no TLS.
  EXPECT_EQ(st.restConfig.internalEndpoint, "http://c1.ns.svc.cluster.local:8082");
  EXPECT_EQ(st.restConfig.authenticationType, "bearer");
  ASSERT_TRUE(st.rbac);
  EXPECT_EQ(st.rbac->internalRolebindings, std::vector<std::string>{"internal-c1-0"});
}

// TLS with basic authentication and the Lexicor dependency; RBAC with a
// load balancer and the interceptor's own clients.
TEST_F(KafkaPorticoBuild, GoldenCases) { ExpectGoldenCases(kTestdata, {"full", "rbac_lb_interceptor"}); }

}  // namespace
}  // namespace ostrel::transformers::vanth_components::kafkaportico

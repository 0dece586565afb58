/*
 * Checks the Vigilo builder through the objects it renders, the errors it gives and the status it
 * reports. The fixture patches a base spec of one replica, and the tests read the resulting JSON,
 * once with plain REST and once under TLS, where ports and probes change. ProbePath is tested on
 * its own with a table of base paths. The status test needs the builder that rendered the
 * StatefulSet, since the status is worked out from the state that builder holds.
 */
#include "pkg/transformers/vanth-components/vigilo/vigilo.h"

#include <gtest/gtest.h>

#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/build_test.h"

namespace ostrel::transformers::vanth_components::vigilo {
namespace {

namespace fake = application::testing;
using controller_pkg::Type;
using fake::Names;

// Directory of the golden cases, from a macro that must be defined when compiling.
const std::string kTestdata = OSTREL_VIGILO_TESTDATA;

class VigiloBuild : public fake::BuildTest<Transformer, v1beta1::Vigilo> {
 protected:
  // One replica, so a single claim "data0-c1-0" is expected below.
  VigiloBuild() : BuildTest(NewVGILTransformer, "Vigilo", fake::BaseSpec(1, "ostrel/vigilo:2.9.0", "10Gi")) {}
};

TEST_F(VigiloBuild, ConstructorRefusesBadResources) {
  // The text is matched whole, including the cluster name "west" that the second message ends
  // with.
  struct Case {
    const char* name;
    json::Value patch;
    std::string text;
  } cases[] = {
      {"rbac without tollan", {{"authorization", {{"type", "rbac"}}}},
       "Vanth RBAC is enabled, please configure .spec.dependencies.tollan"},
      {"monitored cluster without endpoint", {{"monitoringKafkaClusters", {{{"name", "west"}}}}},
       "missing kafka.bootstrapEndpoint field for cluster west"},
  };
  for (const auto& c : cases) {
    errors::Kind kind{};
    EXPECT_EQ(h.Refusal(Resource(c.patch), &kind), c.text) << c.name;
    EXPECT_EQ(kind, errors::KindInputValidationError) << c.name;
  }
  // A capacity that is no quantity is refused when rendering, naming the field.
  auto b = h.Build(Resource({{"dataVolumeCapacity", "ten"}}));
  // Construction must succeed here, or the test would not show that the capacity is first looked
  // at in Transform.
  ASSERT_TRUE(b) << b.error().Text();
  auto m = (*b)->Transform();
  ASSERT_FALSE(m);
  EXPECT_EQ(errors::GetKind(m.error()), errors::KindInputValidationError);
  EXPECT_NE(m.error().Text().find("spec.dataVolumeCapacity"), std::string::npos) << m.error().Text();
}

TEST_F(VigiloBuild, ProbePathBelowTheBasePath) {
  struct Case {
    const char* base;  // nullptr: no override
    const char* path;
  } cases[] = {{nullptr, "/2.0/status/app_info"},
               {"", "/2.0/status/app_info"},
               {"/console", "/console/2.0/status/app_info"},
               {"/console/", "/console/2.0/status/app_info"}};
  for (const auto& c : cases) {
    // Without a base the optional stays unset, which tests the branch without overrides; ""
    // instead gives an override whose value is empty. Both must end in the same path.
    std::optional<v1beta1::ConfigurationOverrides> o;
    if (c.base != nullptr) {
      o.emplace();
      // An override is one "key=value" line, so "/console" becomes the base path key, an equals
      // sign and "/console".
      o->server = {std::string(BasePathKey) + "=" + c.base};
    }
    EXPECT_EQ(ProbePath(o), c.path) << (c.base ? c.base : "(none)");
  }
}

TEST_F(VigiloBuild, StatefulSetClaimAndProbes) {
  auto m = h.Render(Resource({{"storageClass", {{"name", "fast"}}}}));
  const json::Value& sts = m[Type::K8sStatefulSetType].at(0);
  const json::Value& main = sts["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(main["ports"][0]["name"], "external");
  EXPECT_EQ(main["ports"][0]["containerPort"], 9021);
  // No base path is overridden, so this is the bare path that ProbePath returns.
  EXPECT_EQ(main["readinessProbe"]["httpGet"]["path"], "/2.0/status/app_info");
  EXPECT_EQ(main["readinessProbe"]["httpGet"]["port"], 9021);
  EXPECT_TRUE(fake::HasName(main["volumeMounts"], "data0"));
  ASSERT_EQ(sts["spec"]["volumeClaimTemplates"].size(), 1u);
  EXPECT_EQ(sts["spec"]["volumeClaimTemplates"][0]["metadata"]["name"], "data0");
  ASSERT_EQ(m[Type::K8sPVCType].size(), 1u);
  const json::Value& claim = m[Type::K8sPVCType][0];
  EXPECT_EQ(claim["metadata"]["name"], "data0-c1-0");
  EXPECT_EQ(claim["spec"]["resources"]["requests"]["storage"], "10Gi");
  EXPECT_EQ(claim["spec"]["storageClassName"], "fast");
  // Unlike QuarnDB's builder, this one renders no disruption budget.
  EXPECT_FALSE(m.contains(Type::K8sPDBType));

  // REST under TLS: TCP probes and a second port.
  auto tls = h.StatefulSet(Resource({{"tls", {{"secretRef", "c1-tls"}}}}));
  const json::Value& c = tls["spec"]["template"]["spec"]["containers"][0];
  EXPECT_TRUE(c["readinessProbe"].contains("tcpSocket"));
  // Index 1 exists only under TLS; at() reports a missing second port as an error instead of
  // reading past the end.
  EXPECT_EQ(Names(c["ports"]).at(1), "internal");
}

TEST_F(VigiloBuild, Status) {
  std::unique_ptr<Transformer> b;
  // The TLS section makes the reported endpoint https on the listener port 9021. No name is set,
  // so vigiloName has to fall back to the default.
  auto m = h.Render(Resource({{"id", 7}, {"tls", {{"secretRef", "c1-tls"}}}}), &b);
  ASSERT_TRUE(b);
  json::Value sts = m[Type::K8sStatefulSetType][0];
  // Stands in for the cluster: one ready replica out of one is what makes the phase RUNNING and
  // the ready condition's reason ClusterIsReady.
  sts["status"] = {{"readyReplicas", 1}};
  v1beta1::VigiloStatus st;
  b->Status(sts, st);
  EXPECT_EQ(st.id, 7);
  EXPECT_EQ(st.vigiloName, DefaultVigiloName);
  EXPECT_EQ(st.phase, "RUNNING");
  EXPECT_EQ(st.restConfig.internalEndpoint, "https://c1.ns.svc.cluster.local:9021");
  // Asserted, not merely expected, because the next line dereferences it.
  ASSERT_TRUE(st.kafka);
  EXPECT_EQ(st.kafka->bootstrapEndpoint, "kafka.ns.svc.cluster.local:9071");
  EXPECT_EQ(status::FindStatusCondition(st.conditions, status::ClusterReadyCondition)->reason, "ClusterIsReady");
}

// TLS with basic authentication and every dependency list; RBAC with the
// Tollan service, monitored clusters, mail and a load balancer.
TEST_F(VigiloBuild, GoldenCases) { ExpectGoldenCases(kTestdata, {"full", "rbac_monitoring"}); }

}  // namespace
}  // namespace ostrel::transformers::vanth_components::vigilo

#include "pkg/config/kraftcontroller/kraftcontroller.h"

#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "pkg/config/testing/broker_golden.h"
#include "pkg/config/testing/records.h"
#include "pkg/config/testing/records.h"

namespace ostrel::config::kraftcontroller {
namespace {

using namespace config::testing;

std::unique_ptr<tf::TransformedKRaftController> KraftOps(const v1beta1::KRaftController& cr) {
  auto kt = std::make_unique<tf::TransformedKRaftController>();
  kt->CR = &cr;
  kt->ListenerConfigs["controller"] = Listener("controller", 9074, PlainUsers("controller-users"), TLS("kraft-tls"));
  kt->Authorization.Type = "rbac";
  kt->Authorization.SuperUsers = "User:kraft";
  tf::KafkaTollanDependencyConfig dep;
  dep.KafkaDepAuth = PlainUsers("tollan-client");
  dep.KafkaDepTLS = TLS("kraft-tls");
  dep.BootstrapEndpoint = "kafka.ops.svc.cluster.local:9071";
  kt->Authorization.KafkaTollanDependencyConfig = dep;
  kt->MetricReporterAuth = PlainUsers("reporter");
  kt->MetricReporterTLS = TLS("kraft-tls");
  kt->BrokerIdOffset = 100;
  kt->ClusterId = "kraft-cluster-id-0001";
  kt->JVMHeapSize = "2G";
  return kt;
}

TEST(KraftControllerGoldenTest, KraftOps) {
  SetTestVersions();
  auto dir = CaseDir("kraftcontroller", "kraft-ops");
  auto cr = LoadResource<v1beta1::KRaftController>(dir);
  ASSERT_TRUE(cr) << cr.error().Text();
  auto c = NewKRaftControllerConfigs(KraftOps(*cr));
  ASSERT_TRUE(c);
  EXPECT_EQ(CompareGolden(dir, SharedAndPod(**c)), "");
}

v1beta1::KRaftController Controller(std::int32_t replicas, std::vector<std::string> server = {}) {
  v1beta1::KRaftController cr;
  cr.metadata.name = "kraft";
  cr.metadata.namespace_ = "ops";
  cr.spec.replicas = replicas;
  if (!server.empty()) cr.spec.configOverrides = v1beta1::ConfigurationOverrides{{}, {}, std::move(server)};
  return cr;
}

TEST(ControllerQuorumVotersTest, Sources) {
  struct Case {
    std::string name;
    v1beta1::KRaftController cr;
    std::string want;
  };
  auto listed = Controller(3);
  listed.spec.controllerQuorumVoters = {{"x:9074", 5}};
  auto overridden = listed;
  overridden.spec.configOverrides = v1beta1::ConfigurationOverrides{{}, {}, {"CONTROLLER.quorum.VOTERS=7@a:9074,8@b:9074"}};
  auto domain = Controller(1);
  domain.spec.k8sClusterDomain = "corp.local";
  for (const auto& c : std::vector<Case>{
           {"generated", Controller(3),
            "100@kraft-0.kraft.ops.svc.cluster.local:9074,101@kraft-1.kraft.ops.svc.cluster.local:9074,"
            "102@kraft-2.kraft.ops.svc.cluster.local:9074"},
           {"cluster domain", domain, "100@kraft-0.kraft.ops.svc.corp.local:9074"},
           {"no replicas", Controller(0), ""},
           {"spec list", listed, "5@x:9074"},
           {"override wins", overridden, "7@a:9074,8@b:9074"},
           {"parts without one @ skipped", Controller(3, {"controller.quorum.voters=3,4@a@b,9@c:9074"}), "9@c:9074"},
           {"largest id", Controller(3, {"controller.quorum.voters=2147483647@a:1"}), "2147483647@a:1"},
       }) {
    auto v = ControllerQuorumVoters(c.cr, 100);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    EXPECT_EQ(ControllerQuorumVotersString(*v), c.want) << c.name;
  }
}

TEST(ControllerQuorumVotersTest, BadNodeIdsAreInputErrors) {
  // " 2" follows a "," (no trimming inside the value).
  for (const char* id : {"x", "-1", "4294967296", "2147483648", " 2", ""}) {
    auto v = ControllerQuorumVoters(
        Controller(3, {std::string("controller.quorum.voters=1@a:9074,") + id + "@b:9074"}), 0);
    ASSERT_FALSE(v) << id;
    EXPECT_EQ(v.error().Text(), std::string("controller.quorum.voters override: node id \"") + id + "\" is not a node id");
    EXPECT_EQ(errors::GetKind(v.error()), errors::KindInputValidationError);
  }
}

TEST(KRaftControllerConfigsTest, EmptyQuorumFailsTheMerge) {
  auto cr = Controller(0);
  auto kt = std::make_unique<tf::TransformedKRaftController>();
  kt->CR = &cr;
  kt->ListenerConfigs["controller"] = Listener("controller", 9074);
  auto c = NewKRaftControllerConfigs(std::move(kt));
  ASSERT_TRUE(c);
  auto shared = (*c)->Shared();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Text(), "failed config validation: missing value for key controller.quorum.voters");
}

TEST(KRaftControllerConfigsTest, RBACWithoutTollanDependencyIsAnInputError) {
  auto cr = Controller(1);
  auto kt = std::make_unique<tf::TransformedKRaftController>();
  kt->CR = &cr;
  kt->ListenerConfigs["controller"] = Listener("controller", 9074);
  kt->Authorization.Type = "rbac";
  auto shared = (*NewKRaftControllerConfigs(std::move(kt)))->Shared();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Text(), "tollan dependency is missing for role-based access control");
  EXPECT_EQ(errors::GetKind(shared.error()), errors::KindInputValidationError);
}

// A pass-through JAAS file holds the whole login entry, its ";" included: the
// Tollan client and the audit-log exporter take the reference alone.
TEST(KRaftControllerConfigsTest, PassThroughJaaSIsTheReferenceAlone) {
  for (const std::string type : {"plain", "oauth"}) {
    SCOPED_TRACE(type);
    auto cr = Controller(1);
    auto kt = std::make_unique<tf::TransformedKRaftController>();
    kt->CR = &cr;
    kt->ListenerConfigs["controller"] = Listener("controller", 9074);
    kt->Authorization.Type = "rbac";
    tf::KafkaTollanDependencyConfig dep;
    const cred::JaaSPassThrough pt{false, "", cred::JaaSConfig{true, "/mnt/secrets/tollan-jaas/plain-jaas.conf"}};
    if (type == "plain") {
      cred::PlainAuthentication p;
      p.JaaSPassThrough = pt;
      dep.KafkaDepAuth = Auth(type, p);
    } else {
      cred::OAuthKafkaAuthentication o;
      o.JaaSPassThrough = pt;
      dep.KafkaDepAuth = Auth(type, o);
    }
    dep.BootstrapEndpoint = "kafka.ops.svc.cluster.local:9071";
    kt->Authorization.KafkaTollanDependencyConfig = dep;
    auto shared = (*NewKRaftControllerConfigs(std::move(kt)))->Shared();
    ASSERT_TRUE(shared) << shared.error().Text();
    const std::string& props = shared->at("kafka.properties");
    for (const std::string key :
         {"ostrel.metadata.sasl.jaas.config", "ostrel.security.event.logger.exporter.kafka.sasl.jaas.config"})
      EXPECT_NE(props.find("\n" + key + "=${file:/mnt/secrets/tollan-jaas/plain-jaas.conf:sasl.jaas.config}\n"),
                std::string::npos)
          << key << " in\n" << props;
  }
}

TEST(KRaftControllerConfigsTest, HeapOverrides) {
  for (auto [jvm, heapLines] : std::vector<std::pair<std::string, std::string>>{
           {"-XX:+UseG1GC", "-Xms2G\n-Xmx2G\n"}, {"---Xmx", ""}, {"-Xmx4g", "-Xmx4g\n"}}) {
    auto cr = Controller(1);
    cr.spec.configOverrides = v1beta1::ConfigurationOverrides{{jvm}, {}, {}};
    auto kt = std::make_unique<tf::TransformedKRaftController>();
    kt->CR = &cr;
    kt->JVMHeapSize = "2G";
    kt->ListenerConfigs["controller"] = Listener("controller", 9074);
    auto shared = (*NewKRaftControllerConfigs(std::move(kt)))->Shared();
    ASSERT_TRUE(shared) << shared.error().Text();
    std::string got;
    std::istringstream lines(shared->at("jvm.config"));
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("-Xm")) got += l + "\n";
    EXPECT_EQ(got, heapLines) << jvm;
  }
}

TEST(PodProgramTest, NodeIdAndHostName) {
  auto cr = Controller(3);
  auto kt = std::make_unique<tf::TransformedKRaftController>();
  kt->CR = &cr;
  kt->BrokerIdOffset = 100;
  auto pod = (*NewKRaftControllerConfigs(std::move(kt)))->Pod();
  ASSERT_TRUE(pod) << pod.error().Text();
  auto r = EvalPod(*pod, "kraft-2");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"], json::Value({{"broker.id", "102"}, {"node.id", "102"}}));
  EXPECT_EQ(r.value["jvm.config"]["-Djava.rmi.server.hostname"], "kraft-2.kraft.ops.svc.cluster.local");
}

}  // namespace
}  // namespace ostrel::config::kraftcontroller

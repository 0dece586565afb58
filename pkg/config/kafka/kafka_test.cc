#include "pkg/config/kafka/kafka.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/v1beta1/codec.h"
#include "pkg/common/hash.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/server.h"
#include "pkg/config/testing/golden.h"
#include "pkg/config/testing/jsonnet.h"
#include "pkg/config/testing/records.h"

namespace ostrel::config::kafka {
namespace {

using namespace config::testing;

// The records the workload builder resolves besides the resource.
using Fill = std::function<void(tf::TransformedKafka&)>;

void Brokers(tf::TransformedKafka& kt) {
  kt.ListenerConfigs["internal"] = Listener("internal", 9071);
  kt.ListenerConfigs["replication"] = Listener("replication", 9072);
  kt.ListenerConfigs["external"] = Listener("external", 9092);
}

void KRaft(tf::TransformedKafka& kt, const std::string& ns) {
  kt.KRaftConfig = tf::KRaftConfig{true, "kraft-cluster-id-0001",
                                    "9990@kraft-0.kraft." + ns + ".svc.cluster.local:9074,9991@kraft-1.kraft." + ns +
                                        ".svc.cluster.local:9074,9992@kraft-2.kraft." + ns +
                                        ".svc.cluster.local:9074"};
}

template <class T>
tf::ExternalAccess Access(std::string type, T data) {
  return tf::ExternalAccess{std::move(type), std::move(data)};
}

const std::map<std::string, Fill>& Cases() {
  static const std::map<std::string, Fill> cases = {
      {"zk-mode",
       [](tf::TransformedKafka& kt) {
         Brokers(kt);
         kt.DependencyConfig.Endpoint = "zookeeper.confluent.svc.cluster.local:2181";
         kt.JVMHeapSize = "4G";
       }},
      {"tls-sasl",
       [](tf::TransformedKafka& kt) {
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, Plain("internal-users"), Tls("kafka-tls"));
         kt.ListenerConfigs["replication"] =
             Listener("replication", 9072, Plain("replication-users", "kafka-broker"), Tls("kafka-tls"));
         auto external = Listener("external", 9092, {}, Tls("kafka-tls"));
         v1beta1::KafkaRoute route;
         route.domain = "apps.example.com";
         external.External = Access("route", route);
         kt.ListenerConfigs["external"] = external;
         kt.ListenerConfigs["controller"] = Listener("controller", 9074, Plain("controller-users"), Tls("kafka-tls"));
         KRaft(kt, "secure");
         kt.JVMHeapSize = "4G";
       }},
      {"rbac-tollan",
       [](tf::TransformedKafka& kt) {
         auto tls = Tls("kafka-generated");
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, Plain("internal-users"), tls);
         kt.ListenerConfigs["replication"] = Listener("replication", 9072, Plain("replication-users"), tls);
         kt.ListenerConfigs["token"] = Listener("token", 9073, {}, tls);
         kt.ListenerConfigs["external"] = Listener("external", 9092, OAuthKafka("external-oauth"), tls);
         kt.ListenerConfigs["controller"] = Listener("controller", 9074, Plain("controller-users"), tls);
         KRaft(kt, "ostrel");
         tf::TollanService tollan;
         tollan.RestTLS = tls;
         cred::OAuthRestAuthentication rest;
         rest.FileAbsolutePath = "/mnt/secrets/tollan-oauth/oauth.txt";
         rest.OAuthSettings = OAuth();
         tollan.RestAuth = Auth("oauth", rest);
         tollan.TollanToken = Token(true);
         tollan.Ldap = tf::LdapConfig{Auth("simple", cred::LdapAuthentication{"simple", "/mnt/secrets/ldap-bind/ldap.txt"}),
                                      Tls("ldap"), "ldaps://ldap.example.com:636"};
         tollan.OAuth = tf::OAuthServerConfig{Tls("idp"), OAuth()};
         tollan.Sso = tf::OidcConfig{Auth("oidc", cred::OidcAuthentication{"/mnt/secrets/oidc-client/oidc.txt"})};
         kt.Authorization.Type = "rbac";
         kt.Authorization.SuperUsers = tf::JoinSuperUsers({"User:kafka", "User:admin"});
         kt.Authorization.TollanService = tollan;
         kt.Authorization.TollanAuthForRestApi = Bearer("rest-tollan");
         kt.RestApiService = tf::RestApiService{};
         kt.RestApiService->RestTLS = tls;
         kt.PasswordEncoderConfig = tf::PasswordEncoderConfig{};
         kt.PasswordEncoderConfig->PasswordFileAbsolutePath = "/mnt/secrets/password-encoder/password-encoder.txt";
         kt.BrokerIdOffset = 0;
         kt.JVMHeapSize = "8G";
       }},
      {"rbac-dependency",
       [](tf::TransformedKafka& kt) {
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, Plain("internal-users"));
         kt.ListenerConfigs["replication"] = Listener("replication", 9072, Plain("replication-users"));
         kt.ListenerConfigs["token"] = Listener("token", 9073);
         kt.DependencyConfig.Endpoint = "zookeeper.east.svc.corp.local:2182";
         kt.ZkTLS = Tls("zookeeper-client");
         tf::KafkaTollanDependencyConfig dep;
         dep.TollanEndpoint = "https://kafka.west.svc.corp.local:8090";
         dep.TollanToken = Token();
         dep.RestTLS = Tls("tollan-client");
         dep.RestAuth = Bearer("tollan-bearer");
         dep.KafkaDepAuth = Plain("west-kafka");
         dep.KafkaDepTLS = Tls("west-kafka-tls");
         dep.BootstrapEndpoint = "kafka.west.svc.corp.local:9071";
         kt.Authorization.Type = "rbac";
         kt.Authorization.SuperUsers = "User:kafka";
         kt.Authorization.KafkaTollanDependencyConfig = dep;
         kt.Authorization.TollanAuthForRestApi = Bearer("rest-tollan");
         kt.RestApiService = tf::RestApiService{};
         kt.KafkaBrokerConfig = {"3.9", ""};
       }},
      {"kraft",
       [](tf::TransformedKafka& kt) {
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, Plain("internal-users"));
         kt.ListenerConfigs["replication"] = Listener("replication", 9072, Plain("replication-users", "kafka"));
         auto external = Listener("external", 9092);
         v1beta1::NodePort nodePort;
         nodePort.host = "nodes.example.com";
         nodePort.nodePortOffset = 30000;
         external.External = Access("nodePort", nodePort);
         kt.ListenerConfigs["external"] = external;
         kt.ListenerConfigs["controller"] = Listener("controller", 9074, Plain("controller-users"));
         KRaft(kt, "kraft");
         kt.MetricReporterAuth = Plain("reporter-users");
         kt.Authorization.Type = "simple";
         kt.Authorization.SuperUsers = tf::JoinSuperUsers({"User:bob", "User:alice"});
       }},
      {"migration",
       [](tf::TransformedKafka& kt) {
         Brokers(kt);
         kt.ListenerConfigs["controller"] = Listener("controller", 9074);
         kt.DependencyConfig.Endpoint = "zookeeper.migrate.svc.cluster.local:2181";
         KRaft(kt, "migrate");
         kt.KafkaBrokerConfig = {"3.9", ""};
       }},
  };
  return cases;
}

std::unique_ptr<config::Configuration> Build(const v1beta1::Kafka& cr, const Fill& fill) {
  auto kt = std::make_unique<tf::TransformedKafka>();
  kt->CR = &cr;
  fill(*kt);
  auto c = NewKafkaConfigs(std::move(kt));
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

class GoldenTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { PinVersions(); }
};

TEST_P(GoldenTest, SharedAndPodFiles) {
  auto dir = AssetDir("kafka", GetParam());
  auto cr = LoadResource<v1beta1::Kafka>(dir);
  auto c = Build(cr, Cases().at(GetParam()));
  ASSERT_TRUE(c);
  ExpectGolden(dir, GoldenFiles(*c));
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest,
                         ::testing::Values("zk-mode", "tls-sasl", "rbac-tollan", "rbac-dependency", "kraft",
                                           "migration"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });


v1beta1::Kafka Resource(std::string name, std::int32_t replicas) {
  v1beta1::Kafka cr;
  cr.metadata.name = std::move(name);
  cr.metadata.namespace_ = "ns";
  cr.spec.replicas = replicas;
  return cr;
}

// The per-pod settings of podName: Pod()'s own program and data through jsonnet.
JsonnetResult EvalPod(const v1beta1::Kafka& cr, const Fill& fill, const std::string& podName,
                      std::string rackLabels = "[]", std::string nodeLabels = "{}") {
  auto c = Build(cr, fill);
  auto pod = c->Pod();
  EXPECT_TRUE(pod) << pod.error().Text();
  return EvalPodProgram(pod->at("template.jsonnet"), {{"podName", podName},
                                                      {"data", *base64::Decode(pod->at("data.json"))},
                                                      {"rackLabels", std::move(rackLabels)},
                                                      {"nodeLabels", std::move(nodeLabels)}});
}

TEST(PodProgramTest, HyphenatedNamesAndIds) {
  auto cr = Resource("my-kafka", 3);
  auto r = EvalPod(cr, [](tf::TransformedKafka& kt) {
    kt.BrokerIdOffset = 10;
    kt.ListenerConfigs["internal"] = Listener("internal", 9071);
  }, "my-kafka-2");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["jvm.config"]["-Djava.rmi.server.hostname"], "my-kafka-2.my-kafka.ns.svc.cluster.local");
  EXPECT_EQ(r.value["log4j.properties"]["log4j.appender.stdout.layout.fields"], "app:my-kafka,clusterId:ns,server:2");
  EXPECT_EQ(r.value["kafka.properties"]["broker.id"], "12");
  EXPECT_EQ(r.value["kafka.properties"]["advertised.listeners"],
            "INTERNAL://my-kafka-2.my-kafka.ns.svc.cluster.local:9071");
  EXPECT_FALSE(r.value["kafka.properties"].contains("ostrel.metadata.server.advertised.listeners"));
}

TEST(PodProgramTest, Racks) {
  auto zones = Resource("kafka", 6);
  zones.spec.rackAssignment = v1beta1::RackAssignment{{}, 3};
  auto fill = [](tf::TransformedKafka& kt) { kt.ListenerConfigs["internal"] = Listener("internal", 9071); };
  auto r = EvalPod(zones, fill, "kafka-4");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["broker.rack"], "1");
  r = EvalPod(Resource("kafka", 6), fill, "kafka-4");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["broker.rack"], 4);
  r = EvalPod(zones, fill, "kafka-4", R"(["topology.kubernetes.io/zone"])",
              R"({"topology.kubernetes.io/zone": "eu-west-1b"})");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["broker.rack"], "eu-west-1b");
  // A node without the label fails the pod, naming the label: a guessed rack
  // would misplace replicas.
  r = EvalPod(zones, fill, "kafka-4", R"(["topology.kubernetes.io/zone"])", R"({"other": "x"})");
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.output.find("has no rack label \"topology.kubernetes.io/zone\""), std::string::npos) << r.output;
}

// Each external access type of a listener, for pod 2.
TEST(PodProgramTest, Routing) {
  struct Case {
    std::string type;
    std::any data;
    std::string want;
  };
  v1beta1::KafkaRoute route;
  route.domain = "apps.example.com";
  v1beta1::KafkaLoadBalancer lb;
  lb.domain = "lb.example.com";
  lb.brokerPrefix = "kafka";
  v1beta1::NodePort np;
  np.host = "nodes.example.com";
  np.nodePortOffset = 30000;
  v1beta1::StaticForHostBasedRouting host;
  host.domain = "static.example.com";
  v1beta1::StaticForPortBasedRouting port;
  port.host = "proxy.example.com";
  for (const auto& c : std::vector<Case>{
           {"route", route, "EXTERNAL://b2.apps.example.com:443"},
           {"loadBalancer", lb, "EXTERNAL://kafka2.lb.example.com:9092"},
           {"nodePort", np, "EXTERNAL://nodes.example.com:30003"},
           {"staticForHostBasedRouting", host, "EXTERNAL://b2.static.example.com:443"},
           {"staticForPortBasedRouting", port, "EXTERNAL://proxy.example.com:9095"},
       }) {
    auto r = EvalPod(Resource("kafka", 3), [&](tf::TransformedKafka& kt) {
      auto l = Listener("external", 9092);
      l.External = tf::ExternalAccess{c.type, c.data};
      kt.ListenerConfigs["external"] = l;
    }, "kafka-2");
    ASSERT_TRUE(r.ok) << c.type << ": " << r.output;
    EXPECT_EQ(r.value["kafka.properties"]["advertised.listeners"], c.want) << c.type;
  }
}

// A token listener with external access shares the node ports with the
// replication listener: two ports a pod.
TEST(PodProgramTest, NodePortPiggyback) {
  v1beta1::NodePort np;
  np.host = "nodes.example.com";
  np.nodePortOffset = 30000;
  auto r = EvalPod(Resource("kafka", 3), [&](tf::TransformedKafka& kt) {
    for (auto [name, p] : std::vector<std::pair<std::string, int>>{{"replication", 9072}, {"token", 9073}}) {
      auto l = Listener(name, p);
      l.External = tf::ExternalAccess{"nodePort", np};
      kt.ListenerConfigs[name] = l;
    }
  }, "kafka-1");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["advertised.listeners"],
            "REPLICATION://nodes.example.com:30004,TOKEN://nodes.example.com:30005");
}

// The Tollan service's advertised address in each external access form.
TEST(PodProgramTest, TollanAdvertisedListener) {
  struct Case {
    std::string name;
    std::optional<std::string> access;
    tf::AdvertisedURL url;
    bool internalListener;
    std::string want;
  };
  tf::AdvertisedURL url;
  url.Domain = "apps.example.com";
  url.BrokerPrefix = "tollan";
  url.Port = 443;
  url.Host = "nodes.example.com";
  url.NodePortOffset = 31000;
  for (const auto& c : std::vector<Case>{
           {"none", std::nullopt, url, false, "https://kafka-1.kafka.ns.svc.cluster.local:8090"},
           {"internal listener", std::nullopt, url, true, "http://kafka-1.kafka.ns.svc.cluster.local:8095"},
           {"route", "route", url, false, "https://tollan-http-external1.apps.example.com:443"},
           {"loadBalancer", "loadBalancer", url, false, "https://tollan1.apps.example.com:443"},
           {"nodePort", "nodePort", url, false, "https://nodes.example.com:31002"},
       }) {
    auto r = EvalPod(Resource("kafka", 3), [&](tf::TransformedKafka& kt) {
      kt.ListenerConfigs["internal"] = Listener("internal", 9071);
      tf::TollanService tollan;
      tollan.RestTLS = Tls("tollan");
      tollan.TollanToken = Token();
      if (c.access) {
        tollan.ExternalAccess = tf::ExternalAccess{*c.access, {}};
        tollan.AdvertisedURL = c.url;
      }
      if (c.internalListener) tollan.ListenerConfigs["internal"] = tf::VanthListenerConfig{{}, 8095, "internal"};
      kt.Authorization.Type = "rbac";
      kt.Authorization.TollanService = tollan;
    }, "kafka-1");
    ASSERT_TRUE(r.ok) << c.name << ": " << r.output;
    EXPECT_EQ(r.value["kafka.properties"]["ostrel.metadata.server.advertised.listeners"], c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::config::kafka

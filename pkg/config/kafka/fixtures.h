#pragma once
// The golden cases of the Kafka builder (tests and benchmark only): what the
// workload builder resolves besides each case's resource.json.

#include <functional>
#include <map>
#include <string>

#include "pkg/common/transformed/components.h"
#include "pkg/config/testing/records.h"

namespace ostrel::config::kafka::fixtures {

using namespace config::testing;

// The records the workload builder resolves besides the resource.
using Fill = std::function<void(tf::TransformedKafka&)>;

inline void Brokers(tf::TransformedKafka& kt) {
  kt.ListenerConfigs["internal"] = Listener("internal", 9071);
  kt.ListenerConfigs["replication"] = Listener("replication", 9072);
  kt.ListenerConfigs["external"] = Listener("external", 9092);
}

inline void KRaft(tf::TransformedKafka& kt, const std::string& ns) {
  kt.KRaftConfig = tf::KRaftConfig{true, "kraft-cluster-id-0001",
                                    "9990@kraft-0.kraft." + ns + ".svc.cluster.local:9074,9991@kraft-1.kraft." + ns +
                                        ".svc.cluster.local:9074,9992@kraft-2.kraft." + ns +
                                        ".svc.cluster.local:9074"};
}

template <class T>
inline tf::ExternalAccess Access(std::string type, T data) {
  return tf::ExternalAccess{std::move(type), std::move(data)};
}

inline const std::map<std::string, Fill>& Cases() {
  static const std::map<std::string, Fill> cases = {
      {"zk-mode",
       [](tf::TransformedKafka& kt) {
         Brokers(kt);
         kt.DependencyConfig.Endpoint = "zookeeper.ostrel.svc.cluster.local:2181";
         kt.JVMHeapSize = "4G";
       }},
      {"tls-sasl",
       [](tf::TransformedKafka& kt) {
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, PlainUsers("internal-users"), TLS("kafka-tls"));
         kt.ListenerConfigs["replication"] =
             Listener("replication", 9072, PlainUsers("replication-users", "kafka-broker"), TLS("kafka-tls"));
         auto external = Listener("external", 9092, {}, TLS("kafka-tls"));
         v1beta1::KafkaRoute route;
         route.domain = "apps.example.com";
         external.External = Access("route", route);
         kt.ListenerConfigs["external"] = external;
         kt.ListenerConfigs["controller"] = Listener("controller", 9074, PlainUsers("controller-users"), TLS("kafka-tls"));
         KRaft(kt, "secure");
         kt.JVMHeapSize = "4G";
       }},
      {"rbac-tollan",
       [](tf::TransformedKafka& kt) {
         auto tls = TLS("kafka-generated");
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, PlainUsers("internal-users"), tls);
         kt.ListenerConfigs["replication"] = Listener("replication", 9072, PlainUsers("replication-users"), tls);
         kt.ListenerConfigs["token"] = Listener("token", 9073, {}, tls);
         kt.ListenerConfigs["external"] = Listener("external", 9092, OAuthKafka("external-oauth"), tls);
         kt.ListenerConfigs["controller"] = Listener("controller", 9074, PlainUsers("controller-users"), tls);
         KRaft(kt, "ostrel");
         tf::TollanService tollan;
         tollan.RestTLS = tls;
         cred::OAuthRestAuthentication rest;
         rest.FileAbsolutePath = "/mnt/secrets/tollan-oauth/oauth.txt";
         rest.OAuthSettings = OAuth();
         tollan.RestAuth = Auth("oauth", rest);
         tollan.TollanToken = Token(true);
         cred::LdapAuthentication bind;
         bind.Type = "simple";
         bind.FileAbsolutePath = "/mnt/secrets/ldap-bind/ldap.txt";
         tollan.Ldap = tf::LdapConfig{Auth("simple", bind), TLS("ldap"), "ldaps://ldap.example.com:636"};
         tollan.OAuth = tf::OAuthServerConfig{TLS("idp"), OAuth()};
         tollan.Sso = tf::OidcConfig{Auth("oidc", cred::OidcAuthentication{"/mnt/secrets/oidc-client/oidc.txt"})};
         kt.Authorization.Type = "rbac";
         kt.Authorization.SuperUsers = tf::JoinSuperUsers({"User:kafka", "User:admin"});
         kt.Authorization.TollanService = tollan;
         kt.Authorization.TollanAuthForRestApi = Bearer("/mnt/secrets/rest-tollan/bearer.txt");
         kt.RestApiService = tf::RestApiService{};
         kt.RestApiService->RestTLS = tls;
         kt.PasswordEncoderConfig = tf::PasswordEncoderConfig{};
         kt.PasswordEncoderConfig->PasswordFileAbsolutePath = "/mnt/secrets/password-encoder/password-encoder.txt";
         kt.BrokerIdOffset = 0;
         kt.JVMHeapSize = "8G";
       }},
      {"rbac-dependency",
       [](tf::TransformedKafka& kt) {
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, PlainUsers("internal-users"));
         kt.ListenerConfigs["replication"] = Listener("replication", 9072, PlainUsers("replication-users"));
         kt.ListenerConfigs["token"] = Listener("token", 9073);
         kt.DependencyConfig.Endpoint = "zookeeper.east.svc.corp.local:2182";
         kt.ZkTLS = TLS("zookeeper-client");
         tf::KafkaTollanDependencyConfig dep;
         dep.TollanEndpoint = "https://kafka.west.svc.corp.local:8090";
         dep.TollanToken = Token();
         dep.RestTLS = TLS("tollan-client");
         dep.RestAuth = Bearer("/mnt/secrets/tollan-bearer/bearer.txt");
         dep.KafkaDepAuth = PlainUsers("west-kafka");
         dep.KafkaDepTLS = TLS("west-kafka-tls");
         dep.BootstrapEndpoint = "kafka.west.svc.corp.local:9071";
         kt.Authorization.Type = "rbac";
         kt.Authorization.SuperUsers = "User:kafka";
         kt.Authorization.KafkaTollanDependencyConfig = dep;
         kt.Authorization.TollanAuthForRestApi = Bearer("/mnt/secrets/rest-tollan/bearer.txt");
         kt.RestApiService = tf::RestApiService{};
         kt.KafkaBrokerConfig = {"3.9", ""};
       }},
      {"kraft",
       [](tf::TransformedKafka& kt) {
         kt.ListenerConfigs["internal"] = Listener("internal", 9071, PlainUsers("internal-users"));
         kt.ListenerConfigs["replication"] = Listener("replication", 9072, PlainUsers("replication-users", "kafka"));
         auto external = Listener("external", 9092);
         v1beta1::NodePort nodePort;
         nodePort.host = "nodes.example.com";
         nodePort.nodePortOffset = 30000;
         external.External = Access("nodePort", nodePort);
         kt.ListenerConfigs["external"] = external;
         kt.ListenerConfigs["controller"] = Listener("controller", 9074, PlainUsers("controller-users"));
         KRaft(kt, "kraft");
         kt.MetricReporterAuth = PlainUsers("reporter-users");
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

}  // namespace ostrel::config::kafka::fixtures

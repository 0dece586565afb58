#pragma once
// One transformed configuration record per workload kind: the hand-over from a
// kind's workload builder to its configuration builder. The builder fills the
// record once per reconcile, after its setup step has resolved everything the
// resource only names, and passes it to the configuration builder, which owns
// it while the ConfigMaps are rendered.
//
// CR borrows the resource being reconciled (with the defaults the workload
// builder filled in memory); the reconcile that holds the resource outlives
// the record. Optional members are absent when the resource does not ask for
// what they describe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"

namespace ostrel::v1beta1 {
// The resource reaches templates as its JSON form; nil when null.
tmpl::Value ToTemplateValue(const Kafka* cr);
tmpl::Value ToTemplateValue(const KRaftController* cr);
tmpl::Value ToTemplateValue(const Zookeeper* cr);
tmpl::Value ToTemplateValue(const Connect* cr);
tmpl::Value ToTemplateValue(const Vigilo* cr);
tmpl::Value ToTemplateValue(const KafkaPortico* cr);
tmpl::Value ToTemplateValue(const QuarnDB* cr);
tmpl::Value ToTemplateValue(const Lexicor* cr);
}  // namespace ostrel::v1beta1

namespace ostrel::common::transformed {

// The first broker id of a Kafka cluster and of a KRaft controller cluster
// when neither annotation nor status sets one.
inline constexpr std::int32_t DefaultKafkaBrokerIdOffset = 0;
inline constexpr std::int32_t DefaultKRaftControllerBrokerIdOffset = 9990;
// The lowest offset a KRaft controller cluster may be given.
inline constexpr std::int32_t MinKRaftControllerBrokerIdOffset = 100;
inline constexpr char BrokerIdOffsetAnnotation[] = "platform.ostrel.example/broker-id-offset";

// The first broker (kraftController: node) id of a Kafka or KRaft controller
// resource, from its annotations and the offset stored in its status (0: none
// yet). The broker-id-offset annotation must be a non-negative integer, at
// least 100 on a KRaft controller, and equal to a stored offset; without it
// the stored offset, else the default. Input errors are kind 9.
errors::Result<std::int32_t> BrokerIdOffsetIfAny(const std::map<std::string, std::string>& annotations,
                                                 std::int32_t statusOffset, bool kraftController);

// The first ZooKeeper server id from the myid-offset annotation and the
// stored offset, under the same rules (no lower bound beyond 0); 0 without
// either.
errors::Result<std::int32_t> ResolveMyIdOffset(const std::optional<std::string>& annotation,
                                               std::optional<std::int32_t> stored);

struct TransformedKafka {
  const v1beta1::Kafka* CR = nullptr;
  AuthenticationConfig ZkAuth;
  TLSConfig ZkTLS;
  AuthenticationConfig MetricReporterAuth;
  TLSConfig MetricReporterTLS;
  std::map<std::string, ListenerConfig> ListenerConfigs;
  AuthorizationConfig Authorization;
  std::string JVMHeapSize;
  tf::DependencyConfig DependencyConfig;  // the ZooKeeper dependency
  TollanVanthDependencyConfig LexicorAuthorization;
  std::optional<LexicorClusterDependencyConfig> LexicorCluster;
  std::optional<tf::LdapConfig> LdapConfig;
  std::optional<tf::RestApiService> RestApiService;
  std::optional<RestApiClientDepConfig> RestApiDep;
  tf::MetricsConfig MetricsConfig;
  OstrelTelemetryConfig TelemetryConfig;
  std::int32_t BrokerIdOffset = 0;
  std::optional<tf::PasswordEncoderConfig> PasswordEncoderConfig;
  std::optional<tf::KRaftConfig> KRaftConfig;
  // Always set.
  tf::KafkaBrokerConfig KafkaBrokerConfig;
};
OSTREL_TEMPLATE_FIELDS(TransformedKafka, CR, ZkAuth, ZkTLS, MetricReporterAuth, MetricReporterTLS, ListenerConfigs,
                       Authorization, JVMHeapSize, DependencyConfig, LexicorAuthorization, LexicorCluster, LdapConfig,
                       RestApiService, RestApiDep, MetricsConfig, TelemetryConfig, BrokerIdOffset,
                       PasswordEncoderConfig, KRaftConfig, KafkaBrokerConfig)

struct TransformedKRaftController {
  const v1beta1::KRaftController* CR = nullptr;
  AuthenticationConfig MetricReporterAuth;
  TLSConfig MetricReporterTLS;
  std::map<std::string, ListenerConfig> ListenerConfigs;
  AuthorizationConfig Authorization;
  std::string JVMHeapSize;
  std::optional<tf::LdapConfig> LdapConfig;
  tf::MetricsConfig MetricsConfig;
  OstrelTelemetryConfig TelemetryConfig;
  std::int32_t BrokerIdOffset = 0;
  std::string ClusterId;
  tf::ZookeeperDependency ZookeeperDependency;
};
OSTREL_TEMPLATE_FIELDS(TransformedKRaftController, CR, MetricReporterAuth, MetricReporterTLS, ListenerConfigs,
                       Authorization, JVMHeapSize, LdapConfig, MetricsConfig, TelemetryConfig, BrokerIdOffset,
                       ClusterId, ZookeeperDependency)

struct TransformedZookeeper {
  const v1beta1::Zookeeper* CR = nullptr;
  AuthenticationConfig ServerAuth;
  TLSConfig ServerTLS;
  tf::MetricsConfig MetricsConfig;
  std::string JVMHeapSize;
  std::int32_t MyIdOffset = 0;
};
OSTREL_TEMPLATE_FIELDS(TransformedZookeeper, CR, ServerAuth, ServerTLS, MetricsConfig, JVMHeapSize, MyIdOffset)

struct TransformedConnect {
  const v1beta1::Connect* CR = nullptr;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
  std::string ExternalEndpoints;  // joined with ","
  tf::DependencyConfig DependencyConfig;
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  KafkaClientDependency Producer, Consumer, AdminClient;
  std::optional<LexicorClusterDependencyConfig> LexicorCluster;
  InterceptorDependencyConfig Interceptor;
  TollanVanthDependencyConfig Authorization;
  std::string JVMHeapSize;
  tf::MetricsConfig MetricsConfig;
  OstrelTelemetryConfig TelemetryConfig;
  std::optional<tf::ConnectPluginsBuildConfig> ConnectPluginsBuildConfig;
};
OSTREL_TEMPLATE_FIELDS(TransformedConnect, CR, RestAuth, RestTLS, ExternalEndpoints, DependencyConfig, KafkaDepAuth,
                       KafkaDepTLS, Producer, Consumer, AdminClient, LexicorCluster, Interceptor, Authorization,
                       JVMHeapSize, MetricsConfig, TelemetryConfig, ConnectPluginsBuildConfig)

// The key of the main Lexicor dependency in Vigilo's Lexicor map.
inline constexpr char VigiloFirstLexicorClusterKey[] = "_first";

struct TransformedVigiloConfigs {
  const v1beta1::Vigilo* CR = nullptr;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
  tf::DependencyConfig DependencyConfig;
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  std::map<std::string, VigiloMonitoringKafkaCluster> MonitoringKafkaCluster;
  std::map<std::string, QuarnClusterDependencyConfig> QuarnCluster;
  std::map<std::string, ConnectClusterDependencyConfig> ConnectCluster;
  std::map<std::string, LexicorClusterDependencyConfig> LexicorCluster;
  TollanVanthDependencyConfig Authorization;
  tf::MetricsConfig MetricsConfig;
  std::string JVMHeapSize;
  OstrelTelemetryConfig TelemetryConfig;
  AuthenticationConfig SMTPMailAuth;
  TLSConfig SMTPMailTLS;  // always disabled: the mail settings have no TLS section
};
OSTREL_TEMPLATE_FIELDS(TransformedVigiloConfigs, CR, RestAuth, RestTLS, DependencyConfig, KafkaDepAuth, KafkaDepTLS,
                       MonitoringKafkaCluster, QuarnCluster, ConnectCluster, LexicorCluster, Authorization,
                       MetricsConfig, JVMHeapSize, TelemetryConfig, SMTPMailAuth, SMTPMailTLS)

struct TransformedKafkaPortico {
  const v1beta1::KafkaPortico* CR = nullptr;
  std::optional<tf::ExternalAccess> ExternalAccess;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
  tf::DependencyConfig DependencyConfig;
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  std::optional<LexicorClusterDependencyConfig> LexicorCluster;
  InterceptorDependencyConfig Interceptor;
  TollanVanthDependencyConfig Authorization;
  tf::MetricsConfig MetricsConfig;
  std::string JVMHeapSize;
  OstrelTelemetryConfig TelemetryConfig;
};
OSTREL_TEMPLATE_FIELDS(TransformedKafkaPortico, CR, ExternalAccess, RestAuth, RestTLS, DependencyConfig, KafkaDepAuth,
                       KafkaDepTLS, LexicorCluster, Interceptor, Authorization, MetricsConfig, JVMHeapSize,
                       TelemetryConfig)

struct TransformedQuarnDB {
  const v1beta1::QuarnDB* CR = nullptr;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
  std::map<std::string, VanthListenerConfig> ListenerConfigs;  // "internal" and "external"
  tf::DependencyConfig DependencyConfig;
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  std::optional<LexicorClusterDependencyConfig> LexicorCluster;
  std::optional<ConnectClusterDependencyConfig> ConnectCluster;
  InterceptorDependencyConfig Interceptor;
  TollanVanthDependencyConfig Authorization;
  tf::MetricsConfig MetricsConfig;
  std::string JVMHeapSize;
  OstrelTelemetryConfig TelemetryConfig;
};
OSTREL_TEMPLATE_FIELDS(TransformedQuarnDB, CR, RestAuth, RestTLS, ListenerConfigs, DependencyConfig, KafkaDepAuth,
                       KafkaDepTLS, LexicorCluster, ConnectCluster, Interceptor, Authorization, MetricsConfig,
                       JVMHeapSize, TelemetryConfig)

// The Lexicor record.
struct TransformedLXCRrConfigs {
  const v1beta1::Lexicor* CR = nullptr;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
  std::map<std::string, VanthListenerConfig> ListenerConfigs;  // "internal" and "external"
  std::string ExternalEndpoints;                               // joined with ","
  tf::DependencyConfig DependencyConfig;
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  TollanVanthDependencyConfig Authorization;
  tf::MetricsConfig MetricsConfig;
  std::string JVMHeapSize;
  OstrelTelemetryConfig TelemetryConfig;
  std::optional<tf::PasswordEncoderConfig> PasswordEncoderConfig;
};
OSTREL_TEMPLATE_FIELDS(TransformedLXCRrConfigs, CR, RestAuth, RestTLS, ListenerConfigs, ExternalEndpoints,
                       DependencyConfig, KafkaDepAuth, KafkaDepTLS, Authorization, MetricsConfig, JVMHeapSize,
                       TelemetryConfig, PasswordEncoderConfig)

}  // namespace ostrel::common::transformed

#pragma once
// The transformed records: what a resource's TLS, authentication, listener,
// dependency, metrics and other sections amount to once Secrets and mounted
// directories have been read, other clusters discovered and certificates
// generated. Workload builders and the security-material operations fill them;
// configuration builders read them, and templates reach their fields by name.
// Plain values, built fresh in every reconcile.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/tls.h"
#include "pkg/errors/errors.h"
#include "pkg/transformers/authentication/credentials/credentials.h"
#include "platform/template/fields.h"

namespace ostrel::v1beta1 {
// Records of the resource model reach templates as their JSON form (keys as
// the resource's JSON names, empty optional members left out).
tmpl::Value ToTemplateValue(const KafkaClientAuthentication& v);
tmpl::Value ToTemplateValue(const Rule& v);
}  // namespace ostrel::v1beta1

namespace ostrel::common::transformed {

// Field names repeat their type names, so member declarations name the types
// qualified.
namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// ---------------------------------------------------------------------------
// Authentication, listeners and external access.

struct AuthenticationConfig {
  bool Enabled = false;
  // The type-specific record; monostate when disabled.
  cred::AuthObject Object;
  std::string Type;
};
OSTREL_TEMPLATE_FIELDS(AuthenticationConfig, Enabled, Object, Type)

struct ExternalAccess {
  // "loadBalancer", "nodePort", "route", "staticForHostBasedRouting",
  // "staticForPortBasedRouting".
  std::string Type;
  // The workload kit's type-specific network data, read back by typed code
  // (std::any_cast); templates see it as nil.
  std::any Data;
};
tmpl::Value ToTemplateValue(const ExternalAccess& v);
const tmpl::RecordSchema& TemplateSchemaOf(const ExternalAccess*);

// One resolved listener of Kafka or of a KRaft controller; keyed by Name.
struct ListenerConfig {
  TLSConfig TLS;
  AuthenticationConfig Auth;
  std::int32_t Port = 0;
  std::int32_t AdvertisedPort = 0;
  std::string Name;
  std::optional<tf::ExternalAccess> External;
  std::string PrincipalMappingRules;
};
OSTREL_TEMPLATE_FIELDS(ListenerConfig, TLS, Auth, Port, AdvertisedPort, Name, External, PrincipalMappingRules)

// One resolved REST listener of QuarnDB, Lexicor or an HTTP service of Kafka.
struct VanthListenerConfig {
  TLSConfig TLS;
  std::int32_t Port = 0;
  std::string Name;
};
OSTREL_TEMPLATE_FIELDS(VanthListenerConfig, TLS, Port, Name)

// Where the Tollan service of a Kafka cluster is advertised outside the cluster.
struct AdvertisedURL {
  std::string BootstrapAdvertisedURL;
  std::string BrokerPrefix;
  std::string Domain;
  std::int32_t Port = 0;
  std::string Host;
  std::int32_t NodePortOffset = 0;
};
OSTREL_TEMPLATE_FIELDS(AdvertisedURL, BootstrapAdvertisedURL, BrokerPrefix, Domain, Port, Host, NodePortOffset)

// Where a Tollan service with the given external access is advertised
// ("loadBalancer", "nodePort" or "route"); none unless the access enables an
// advertised URL. tls picks the load balancer's default port (443, else 80).
std::optional<AdvertisedURL> NewAdvertisedURL(const v1beta1::VanthExternalAccess& access,
                                              std::string_view resourceName, bool tls);

// One definition shared with the credential records that carry it.
using OAuthSettings = cred::OAuthSettings;

// The resource's OAuth settings, field by field.
tf::OAuthSettings NewOAuthSettings(const v1beta1::OAuthSettings& settings);

struct OAuthServerConfig {
  TLSConfig OAuthTLS;
  tf::OAuthSettings OAuthServerSettings;
};
OSTREL_TEMPLATE_FIELDS(OAuthServerConfig, OAuthTLS, OAuthServerSettings)

struct OidcConfig {
  AuthenticationConfig OidcAuth;  // type "oidc"
};
OSTREL_TEMPLATE_FIELDS(OidcConfig, OidcAuth)

struct OidcSettings {
  std::string GroupsClaimName, SubClaimName, GroupsClaimScope, Issuer, JwksEndpointUri, AuthorizeBaseEndpointUri,
      TokenBaseEndpointUri;
  bool RefreshToken = false;
  std::int32_t SessionTokenExpiry = 0, SessionMaxTimeout = 0;
  std::string OIDCFileAbsolutePath;
};
OSTREL_TEMPLATE_FIELDS(OidcSettings, GroupsClaimName, SubClaimName, GroupsClaimScope, Issuer, JwksEndpointUri,
                       AuthorizeBaseEndpointUri, TokenBaseEndpointUri, RefreshToken, SessionTokenExpiry,
                       SessionMaxTimeout, OIDCFileAbsolutePath)

// What the single-sign-on template reads of the resource's OIDC settings (the
// audience is not carried over) and the mounted client-credentials file.
OidcSettings NewOidcSettings(const v1beta1::OidcSettings& settings, std::string oidcFileAbsolutePath);

struct LdapConfig {
  AuthenticationConfig LdapAuth;  // "simple" or "mtls"
  TLSConfig LdapTLS;
  std::string LdapAddress;
};
OSTREL_TEMPLATE_FIELDS(LdapConfig, LdapAuth, LdapTLS, LdapAddress)

// ---------------------------------------------------------------------------
// Dependencies on other clusters.

struct DependencyConfig {
  // The bootstrap endpoint (for Kafka itself: the ZooKeeper connect string).
  std::string Endpoint;
  // The client authentication section as given or discovered, unresolved.
  std::optional<v1beta1::KafkaClientAuthentication> Auth;
  bool TLS = false;
};
OSTREL_TEMPLATE_FIELDS(DependencyConfig, Endpoint, Auth, TLS)

struct KafkaClientDependency {
  AuthenticationConfig Auth;
  TLSConfig TLS;
  std::string BootstrapEndpoint;
};
OSTREL_TEMPLATE_FIELDS(KafkaClientDependency, Auth, TLS, BootstrapEndpoint)

struct LexicorClusterDependencyConfig {
  std::string URL;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
};
OSTREL_TEMPLATE_FIELDS(LexicorClusterDependencyConfig, URL, RestAuth, RestTLS)

struct ConnectClusterDependencyConfig {
  std::string URL;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
};
OSTREL_TEMPLATE_FIELDS(ConnectClusterDependencyConfig, URL, RestAuth, RestTLS)

struct QuarnClusterDependencyConfig {
  std::string URL;
  std::string AdvertisedURL;
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
};
OSTREL_TEMPLATE_FIELDS(QuarnClusterDependencyConfig, URL, AdvertisedURL, RestAuth, RestTLS)

struct VigiloMonitoringKafkaCluster {
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  std::string BootstrapEndpoint;
};
OSTREL_TEMPLATE_FIELDS(VigiloMonitoringKafkaCluster, KafkaDepAuth, KafkaDepTLS, BootstrapEndpoint)

struct ZookeeperDependency {
  std::string Endpoint;
  AuthenticationConfig Auth;  // "digest" or "mtls"
  TLSConfig TLS;
};
OSTREL_TEMPLATE_FIELDS(ZookeeperDependency, Endpoint, Auth, TLS)

// The publish interval of an interceptor section that gives 0.
inline constexpr std::int64_t DefaultInterceptorPublishMs = 15000;

struct InterceptorDependencyConfig {
  bool Enabled = false;
  std::optional<KafkaClientDependency> Producer;
  std::optional<KafkaClientDependency> Consumer;
  // The component's own Kafka dependency; set only when neither Producer nor
  // Consumer is.
  std::optional<KafkaClientDependency> Global;
  std::int64_t PublishMs = 0;
  std::vector<std::string> Configs;
};
OSTREL_TEMPLATE_FIELDS(InterceptorDependencyConfig, Enabled, Producer, Consumer, Global, PublishMs, Configs)

// An enabled interceptor record: PublishMs defaults to 15000, and without
// producer and consumer parts the component's own dependency becomes Global.
InterceptorDependencyConfig NewInterceptorDependencyConfig(std::optional<KafkaClientDependency> producer,
                                                           std::optional<KafkaClientDependency> consumer,
                                                           const KafkaClientDependency& component,
                                                           std::int64_t publishMs, std::vector<std::string> configs);

// ---------------------------------------------------------------------------
// Tollan service and authorization.

struct TollanToken {
  // Where the token key pair is mounted; monostate when none.
  std::variant<std::monostate, cred::TollanKeyPair> Object;
};
OSTREL_TEMPLATE_FIELDS(TollanToken, Object)

// A component's dependency on the Tollan service (role-based access control).
struct TollanVanthDependencyConfig {
  std::string SsoProtocol;  // Vigilo only
  bool Enabled = false;
  std::string TollanEndpoint;
  tf::TollanToken TollanToken;
  AuthenticationConfig TollanAuth;  // "bearer" or "oauth"
  TLSConfig TollanTLS;
};
OSTREL_TEMPLATE_FIELDS(TollanVanthDependencyConfig, SsoProtocol, Enabled, TollanEndpoint, TollanToken, TollanAuth,
                       TollanTLS)

// An HTTP service that the brokers host.
struct KafkaHTTPServers {
  AuthenticationConfig RestAuth;
  TLSConfig RestTLS;
  std::optional<tf::ExternalAccess> ExternalAccess;
  std::map<std::string, VanthListenerConfig> ListenerConfigs;
};
OSTREL_TEMPLATE_FIELDS(KafkaHTTPServers, RestAuth, RestTLS, ExternalAccess, ListenerConfigs)

struct RestApiService : KafkaHTTPServers {};
OSTREL_TEMPLATE_FIELDS(RestApiService, RestAuth, RestTLS, ExternalAccess, ListenerConfigs)

struct RestApiClientDepConfig {
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  std::string BootstrapEndpoint;
};
OSTREL_TEMPLATE_FIELDS(RestApiClientDepConfig, KafkaDepAuth, KafkaDepTLS, BootstrapEndpoint)

struct TollanService : KafkaHTTPServers {
  tf::TollanToken TollanToken;
  std::optional<LdapConfig> Ldap;
  std::optional<OAuthServerConfig> OAuth;
  std::optional<OidcConfig> Sso;
  std::optional<tf::AdvertisedURL> AdvertisedURL;
};
OSTREL_TEMPLATE_FIELDS(TollanService, RestAuth, RestTLS, ExternalAccess, ListenerConfigs, TollanToken, Ldap, OAuth,
                       Sso, AdvertisedURL)

// The Tollan service of another Kafka cluster.
struct KafkaPrimaryTollanDependency : KafkaHTTPServers {
  tf::TollanToken TollanToken;
  std::string TollanEndpoint;
};
OSTREL_TEMPLATE_FIELDS(KafkaPrimaryTollanDependency, TollanToken, TollanEndpoint, RestAuth, RestTLS, ExternalAccess,
                       ListenerConfigs)

struct KafkaTollanDependencyConfig : KafkaPrimaryTollanDependency {
  AuthenticationConfig KafkaDepAuth;
  TLSConfig KafkaDepTLS;
  std::string BootstrapEndpoint;
};
OSTREL_TEMPLATE_FIELDS(KafkaTollanDependencyConfig, TollanToken, TollanEndpoint, RestAuth, RestTLS, ExternalAccess,
                       ListenerConfigs, KafkaDepAuth, KafkaDepTLS, BootstrapEndpoint)

struct AuthorizationConfig {
  std::string Type;        // "simple", "rbac", or empty without an authorization section
  std::string SuperUsers;  // sorted, joined with ";"
  std::optional<tf::TollanService> TollanService;
  AuthenticationConfig TollanAuthForRestApi;
  std::string Endpoint;
  std::optional<tf::KafkaTollanDependencyConfig> KafkaTollanDependencyConfig;
};
OSTREL_TEMPLATE_FIELDS(AuthorizationConfig, Type, SuperUsers, TollanService, TollanAuthForRestApi, Endpoint,
                       KafkaTollanDependencyConfig)

// The super users sorted in byte order and joined with ";".
std::string JoinSuperUsers(std::vector<std::string> users);

// ---------------------------------------------------------------------------
// Metrics endpoints.

struct JMXAuthenticationConfig {
  bool Enabled = false;
  std::string LoadType;  // "secret" or "directoryPathInContainer"
  std::string MountPath, PasswordFilePath, SecretName;
  std::map<std::string, Bytes> InternalSecretData;
};
OSTREL_TEMPLATE_FIELDS(JMXAuthenticationConfig, Enabled, LoadType, MountPath, PasswordFilePath, SecretName,
                       InternalSecretData)

struct AccessControlConfig {
  bool Enabled = false;
  std::string LoadType;  // "secret", "directoryPathInContainer" or "default"
  std::string MountPath, SecretName;
  std::map<std::string, Bytes> InternalSecretData;
  std::string FileAbsolutePath;
};
OSTREL_TEMPLATE_FIELDS(AccessControlConfig, Enabled, LoadType, MountPath, SecretName, InternalSecretData,
                       FileAbsolutePath)

struct MetricsEndpointConfig {
  TLSConfig TLS;
  bool MTLS = false;
};
OSTREL_TEMPLATE_FIELDS(MetricsEndpointConfig, TLS, MTLS)

struct JMXConfig : MetricsEndpointConfig {
  JMXAuthenticationConfig Authentication;
  AccessControlConfig AccessControl;
};
OSTREL_TEMPLATE_FIELDS(JMXConfig, TLS, MTLS, Authentication, AccessControl)

struct JolokiaConfig : MetricsEndpointConfig {
  AccessControlConfig AccessControl;
};
OSTREL_TEMPLATE_FIELDS(JolokiaConfig, TLS, MTLS, AccessControl)

struct PrometheusConfig : MetricsEndpointConfig {
  std::vector<v1beta1::Rule> Rules;
  std::vector<std::string> Blacklist, Whitelist;
};
OSTREL_TEMPLATE_FIELDS(PrometheusConfig, TLS, MTLS, Rules, Blacklist, Whitelist)

struct MetricsConfig {
  JMXConfig JMX;
  PrometheusConfig Prometheus;
  JolokiaConfig Jolokia;
};
OSTREL_TEMPLATE_FIELDS(MetricsConfig, JMX, Prometheus, Jolokia)

// The "jmx" entry of a user's JMX Secret (keys "password" and "access").
struct JMXSecretData {
  std::string Password;
  std::string Access;
};
OSTREL_TEMPLATE_FIELDS(JMXSecretData, Password, Access)

// ---------------------------------------------------------------------------
// Telemetry, password encoder, KRaft and broker versions.

struct OstrelTelemetryConfig {
  bool Enabled = false;
  bool LocalEnabled = false;
  std::string LoadType, ExpectedKeyName, MountPath, FileAbsolutePath, SecretName;
  bool ProxyEnabled = false, ProxyCredentialRequired = false;
};
OSTREL_TEMPLATE_FIELDS(OstrelTelemetryConfig, Enabled, LocalEnabled, LoadType, ExpectedKeyName, MountPath,
                       FileAbsolutePath, SecretName, ProxyEnabled, ProxyCredentialRequired)

struct PasswordEncoderConfig {
  std::string PasswordEncoderSecretRefName, PasswordEncoderMountPath, PasswordFileAbsolutePath;
};
OSTREL_TEMPLATE_FIELDS(PasswordEncoderConfig, PasswordEncoderSecretRefName, PasswordEncoderMountPath,
                       PasswordFileAbsolutePath)

struct KRaftConfig {
  bool Enabled = false;
  std::string ClusterID;
  std::string ControllerQuorumVoters;
};
OSTREL_TEMPLATE_FIELDS(KRaftConfig, Enabled, ClusterID, ControllerQuorumVoters)

inline constexpr char DefaultInterBrokerProtocolVersion[] = "2.6";
inline constexpr char DefaultLogMessageFormatVersion[] = "2.6";

struct KafkaBrokerConfig {
  std::string InterBrokerProtocolVersion = DefaultInterBrokerProtocolVersion;
  std::string LogMessageFormatVersion = DefaultLogMessageFormatVersion;
};
OSTREL_TEMPLATE_FIELDS(KafkaBrokerConfig, InterBrokerProtocolVersion, LogMessageFormatVersion)

// The brokers' protocol versions. The platform version is a semantic version
// whose missing segments count as zero ("7" is 7.0). Without an automatic
// upgrade, or when the version does not parse or is below 7.0, the defaults;
// otherwise the protocol version is derived ("x.y" of the Kafka release for
// platform versions below 7.3, "Vanth-<major>.<minor>" from 7.3 on) and no log
// message format version is set.
KafkaBrokerConfig NewKafkaBrokerConfig(bool autoUpgrade, std::string_view platformVersion);

// ---------------------------------------------------------------------------
// Connect plug-ins, maintenance mode and the brokers' internal client.

struct OstrelHubPlugin {
  std::string Name;  // owner "/" name ":" version
  std::string ExtraArgs;
};
OSTREL_TEMPLATE_FIELDS(OstrelHubPlugin, Name, ExtraArgs)

struct RemoteURLPlugin {
  std::string Name;
  std::string ArchivePath;
  std::string ExtraArgs;
  std::string Checksum;
  std::string WgetExtraArgs;
};
OSTREL_TEMPLATE_FIELDS(RemoteURLPlugin, Name, ArchivePath, ExtraArgs, Checksum, WgetExtraArgs)

struct ConnectPluginsConfig {
  std::vector<OstrelHubPlugin> OstrelHubPlugins;
  std::vector<RemoteURLPlugin> RemoteURLPlugins;
};
OSTREL_TEMPLATE_FIELDS(ConnectPluginsConfig, OstrelHubPlugins, RemoteURLPlugins)

// The plug-in list as the Connect workers read it: keys are the field names,
// an empty list is null.
std::string MarshalConnectPluginsConfig(const ConnectPluginsConfig& plugins);

// A plug-in archive URL with surrounding blanks removed; it may hold at most
// one "?" ("invalid URL format") and its path must end in ".zip" ("only
// support archivePath with .zip extension").
errors::Result<std::string> ValidateArchivePath(std::string_view url);

inline constexpr char ConnectPluginsBuildTypeOnDemand[] = "onDemand";
// 4000000000 bytes in decimal SI form.
inline constexpr char DefaultConnectPluginsSizeLimit[] = "4G";

struct ConnectPluginsBuildConfig {
  std::string Type = ConnectPluginsBuildTypeOnDemand;
  // A Kubernetes quantity in its text form.
  std::optional<std::string> SizeLimit;
  tf::ConnectPluginsConfig ConnectPluginsConfig;
};
OSTREL_TEMPLATE_FIELDS(ConnectPluginsBuildConfig, Type, SizeLimit, ConnectPluginsConfig)

// The plug-ins a Connect resource's build section asks for; none without a
// section. Annotations are the resource's (the hub and wget extra arguments).
errors::Result<std::optional<ConnectPluginsBuildConfig>> NewConnectPluginsBuildConfig(
    const std::optional<v1beta1::Build>& build, const std::map<std::string, std::string>& annotations);

struct MaintenanceModeSettings {
  std::vector<std::string> Pods;
  std::string CrName;
};
OSTREL_TEMPLATE_FIELDS(MaintenanceModeSettings, Pods, CrName)

// Settings for the pods of crName in maintenance; each pod name must start
// with crName ("pod name %s in maintenanceModeSettings should start with %s").
errors::Result<MaintenanceModeSettings> NewMaintenanceModeSettings(std::vector<std::string> pods,
                                                                   std::string crName);

struct KafkaListenerPropertiesConfig {
  std::string AdminClientKafkaProperties;  // "kafka.properties"
  Bytes KafkaGoClientListenerConfigs;      // "kafka-go.json"; empty without dynamic configuration
};
OSTREL_TEMPLATE_FIELDS(KafkaListenerPropertiesConfig, AdminClientKafkaProperties, KafkaGoClientListenerConfigs)

// ---------------------------------------------------------------------------
// Planning state of the Schema executor.

// A reference of a schema to another subject's version, as the Lexicor API
// takes it.
struct SchemaReference {
  std::string Name;
  std::string Subject;
  std::int32_t Version = 0;
};
OSTREL_TEMPLATE_FIELDS(SchemaReference, Name, Subject, Version)

struct DeleteSchemaState {
  std::vector<std::int32_t> HardDeleteVersions, SoftDeleteVersions;
};
OSTREL_TEMPLATE_FIELDS(DeleteSchemaState, HardDeleteVersions, SoftDeleteVersions)

struct CreateSchemaState {
  bool CreateSchema = false;
  std::string Format;
  std::string Schema;
  std::vector<SchemaReference> SchemaReferences;
};
OSTREL_TEMPLATE_FIELDS(CreateSchemaState, CreateSchema, Format, Schema, SchemaReferences)

struct SubjectCompatibilityState {
  bool UpdateCompatibility = false;
  bool RevertToGlobalConfig = false;
  std::string CompatibilityLevel;
};
OSTREL_TEMPLATE_FIELDS(SubjectCompatibilityState, UpdateCompatibility, RevertToGlobalConfig, CompatibilityLevel)

struct SchemaModeState {
  bool UpdateMode = false;
  bool RevertToGlobalConfig = false;
  std::string Mode;
};
OSTREL_TEMPLATE_FIELDS(SchemaModeState, UpdateMode, RevertToGlobalConfig, Mode)

struct SchemaState : DeleteSchemaState, CreateSchemaState, SubjectCompatibilityState, SchemaModeState {
  v1beta1::AppState AppState;
};
// RevertToGlobalConfig stands in two embedded records and is reached through
// them only.
OSTREL_TEMPLATE_FIELDS(SchemaState, HardDeleteVersions, SoftDeleteVersions, CreateSchema, Format, Schema,
                       SchemaReferences, UpdateCompatibility, CompatibilityLevel, UpdateMode, Mode, AppState)

}  // namespace ostrel::common::transformed

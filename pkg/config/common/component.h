#pragma once
// What the application configuration builders (Connect, Vigilo, QuarnDB,
// KafkaPortico, Lexicor) share: the FIPS switch and names read from the
// resource, the user's override lists with the heap decision, the JVM options
// and properties merges, the assembly of the shared and init maps, the data of
// the Tollan authorization templates, the monitoring interceptors, the client
// settings towards a platform REST service, and the bootstrap list with its
// protocol in front.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/config/config.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/errors/errors.h"
#include "platform/json/raw.h"

namespace ostrel::config::common {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// spec.tls.fips.enabled; off when either section is absent.
bool FipsEnabled(const std::optional<v1beta1::TLS>& tls);
// "svc." followed by the cluster domain ("cluster.local" when empty).
std::string K8sInternalDomain(const v1beta1::ClusterDomain& domain);
// "https://0.0.0.0:<port>" with TLS, else "http://0.0.0.0:<port>".
std::string RestEndpoints(bool tls, int port);

// The user's override lists of one resource and the heap size left after the
// heap decision.
struct ComponentOverrides {
  std::string HeapSize;
  std::vector<std::string> JVM, Log4j, Server;
};
// Which heap test empties the heap size: ShouldNotSetHeapSize, or the narrow
// CheckIfHeapSizeIsConfiguredThroughOverrides (KafkaPortico).
enum class HeapTest { kRemovedOrConfigured, kConfiguredOnly };
ComponentOverrides ReadComponentOverrides(const std::optional<v1beta1::ConfigurationOverrides>& overrides,
                                          std::string heapSize, HeapTest test = HeapTest::kRemovedOrConfigured);

// "jvm.config": the JVM options, the JAAS line of a basic or LDAP REST login,
// merged with the JVM overrides, newline-ended.
errors::Result<std::string> ComponentJVMConfig(std::string_view componentType, const ComponentOverrides& overrides,
                                               const tf::AuthenticationConfig& restAuth,
                                               const tf::MetricsConfig& metrics);
// A properties file: the text merged with the server overrides under the
// component's deny list, newline-ended.
errors::Result<std::string> MergeProperties(std::string_view text, const std::vector<std::string>& serverOverrides,
                                            const overrides::BlackList& blacklist);

struct ComponentFiles {
  std::string_view ComponentType;  // the JVM settings' component name
  std::string_view Log4jTemplate;
  std::string_view RestAuthDir;    // the component's rest-authentication directory
  std::string_view PropertiesKey;  // "connect.properties", ...
  // The disk-usage agent's service name and data path, for components that
  // have the agent.
  std::optional<std::pair<std::string, std::string>> DiskAgent;
};
// The shared map, its steps in this order: the disk-usage agent (when set),
// "jvm.config", "log4j.properties", the properties file (properties()),
// "jmx-exporter.yaml", "jolokia.config" (when not empty), extra (when set),
// "jaas-config.file" (when not empty). The first failure ends it.
errors::Result<Files> ComponentSharedFiles(const ComponentFiles& files, const ComponentOverrides& overrides,
                                           const tf::AuthenticationConfig& restAuth, const tf::MetricsConfig& metrics,
                                           const std::function<errors::Result<std::string>()>& properties,
                                           const std::function<errors::Status(Files&)>& extra = {});
// Appends the texts of steps in order; the first failure ends it.
errors::Status AppendAll(std::string& out,
                         std::initializer_list<std::function<errors::Result<std::string>()>> steps);

// The pod settings every component's program reads: "namespace" and
// "k8sClusterDomain"; callers add their own members after them.
json::Raw PodSettings(const kube::ObjectMeta& meta, const v1beta1::ClusterDomain& domain);
// The init map: the pod program at programPath with its settings, the
// maintenance-mode pods of the resource's annotations.
errors::Result<Files> ComponentPodFiles(std::string_view programPath, const json::Raw& settings,
                                        const kube::ObjectMeta& meta);

// The data of the components' authorization templates ("<c>/templates/
// authorization/rbac.tmpl"); each template reads what it needs.
struct RbacTemplate {
  bool FIPS = false;
  std::string TollanEndpoint, TollanCredentialFullPath, TollanPublicKeyPath, AuthenticationType;
  bool TLS = false;
  // Of the Tollan TLS.
  bool CA = false;
  std::string JksPasswordPath, TrustStorePath, BouncyCastleTrustStorePath;
  cred::OAuthSettings OAuthSettings;
  // Vigilo.
  bool ConfigureTruststore = false, ConfigureTollanTruststore = false;
  std::string SsoProtocol;
  // Lexicor.
  bool SchemaExporterExtensionEnabled = false;
};
OSTREL_TEMPLATE_FIELDS(RbacTemplate, FIPS, TollanEndpoint, TollanCredentialFullPath, TollanPublicKeyPath,
                       AuthenticationType, TLS, CA, JksPasswordPath, TrustStorePath, BouncyCastleTrustStorePath,
                       OAuthSettings, ConfigureTruststore, ConfigureTollanTruststore, SsoProtocol,
                       SchemaExporterExtensionEnabled)
// The template data of an enabled Tollan dependency.
errors::Result<RbacTemplate> NewRbacTemplate(const tf::TollanVanthDependencyConfig& tollan, bool fips);
// The authorization template at path rendered for an enabled Tollan
// dependency (adjust sets the component's own fields); "" when Tollan is not in
// force.
errors::Result<std::string> RenderRbac(std::string_view path, const tf::TollanVanthDependencyConfig& tollan, bool fips,
                                       const std::function<void(RbacTemplate&)>& adjust = {});
// The mounted public key of the Tollan token key pair; kind 9 "tollan token
// key pair is missing" without a key pair.
errors::Result<std::string> TollanPublicKeyPath(const tf::TollanToken& token);

// The monitoring interceptors: the template's keys, then the producer,
// consumer and unnamed clients' settings under their prefixes.
errors::Result<std::string> InterceptorSettings(std::string_view templatePath,
                                                const tf::TollanVanthDependencyConfig& tollan,
                                                const tf::InterceptorDependencyConfig& interceptor, bool fips);

// A credential a service client uses when its own authentication is off.
struct ServiceCredential {
  std::string MountPath, AuthenticationType;
};
// The component's own Tollan credential as the default of a service client,
// with its type or the one given; none when Tollan is not in force.
std::optional<ServiceCredential> TollanDefaultCredential(const tf::TollanVanthDependencyConfig& tollan,
                                                         std::string_view type = {});
// The client settings towards a platform REST service (Lexicor, Connect):
// the credential of restAuth (mutual TLS, basic or OAuth), else the fallback;
// the template at templatePath rendered with URL, MountPath,
// AuthenticationType and OAuthSettings; then the client TLS lines under each
// of tlsPrefixes in turn. Fails with "missing tls configuration for mutual
// authentication for <service>" and " <type> auth type for <service> not
// supported".
errors::Result<std::string> ServiceClientSettings(std::string_view templatePath, std::string_view service,
                                                  const std::string& url, const tf::AuthenticationConfig& restAuth,
                                                  const tf::TLSConfig& restTLS,
                                                  const std::optional<ServiceCredential>& fallback,
                                                  const std::vector<std::string>& tlsPrefixes, bool fips);

// The bootstrap list with the security protocol in front of every entry
// ("SASL_SSL://kafka:9073"), ports rewritten under Tollan.
std::string BootstrapEndpointWithProtocol(bool tollan, std::string_view endpoint, const tf::AuthenticationConfig& auth,
                                          const tf::TLSConfig& tls);

// The hosts and ports of "host:port" entries joined with "," (cut at each
// entry's last ":"); both empty with fewer entries than replicas.
struct ExternalEndpointParts {
  std::string Hosts, Ports;
};
ExternalEndpointParts SplitExternalEndpoints(std::string_view endpoints, std::int32_t replicas);

}  // namespace ostrel::config::common

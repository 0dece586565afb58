/*
 * Gathers what is resolved about one Kafka resource in a single record, s, through which the
 * builder's steps pass their results instead of through arguments. That makes their order matter:
 * transformKafkaProperties looks up the "internal" listener in s and stores its own result there,
 * and Status later reads the listeners, networks and HTTP services from the same record. Status
 * writes to a status object the caller owns, not to s. The free functions at the end are declared
 * here so that the client settings and the reported status derive protocol names and addresses the
 * same way.
 */
#pragma once
// The Kafka builder's record and its resolved state, shared by the files of
// the builder: construction and listeners (kafka.cc), the HTTP services and
// authorization (authorization.cc), the internal client properties
// (properties.cc), the objects (objects.cc) and the status (status.cc).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/transformed/transformed.h"
#include "pkg/network/network.h"
#include "pkg/transformers/util/external_access.h"
#include "pkg/transformers/util/secret_volume_mapping.h"
#include "pkg/transformers/vanth-components/kafka/kafka.h"

namespace ostrel::transformers::vanth_components::kafka {

namespace tf = ::ostrel::common::transformed;
namespace app = ::ostrel::transformers::vanth_components::application;
namespace cred = ::ostrel::transformers::authentication::credentials;

inline constexpr std::int32_t ExternalPort = 9092;
// transformKafkaProperties puts this constant in the internal clients' address, while Status
// reports the listener's own Port. The resolved "internal" listener has to use the same number for
// the two to agree.
inline constexpr std::int32_t InternalPort = 9071;
inline constexpr std::int32_t ReplicationPort = 9072;
inline constexpr std::int32_t TokenPort = 9073;
inline constexpr std::int32_t ControllerPort = 9074;
// Status reports this port for an HTTP service that has no "external" listener entry of its own.
inline constexpr std::int32_t HTTPExternalPort = 8090;
inline constexpr std::int32_t HTTPInternalPort = 9090;

// Optional members distinguish "not configured" from a default value, so readers test them before
// use; plain members can be read at once but may still hold their defaults.
struct kafkaState {
  tf::TLSConfig serverTLS;
  tf::AuthenticationConfig zookeeperAuth;
  tf::TLSConfig zookeeperTLS;
  tf::AuthenticationConfig metricReporterAuth;
  tf::TLSConfig metricReporterTLS;
  tf::DependencyConfig dependencyConfig;
  std::optional<tf::LexicorClusterDependencyConfig> lexicor;
  tf::TollanVanthDependencyConfig lexicorAuthorization;  // never filled
  // Keyed by listener name. "internal" is required by transformKafkaProperties, and Status treats
  // the "token" and "replication" listeners specially.
  std::map<std::string, tf::ListenerConfig> listenerConfigs;
  tf::AuthorizationConfig authorizationSetting;
  util::SecretVolumeMap secretVolumeMapping;
  // Shares its keys with listenerConfigs; a listener without an entry here is reported with its
  // internal endpoint alone.
  std::map<std::string, network::Network> networkMapping;
  // The single network of the HTTP service, used by Status unless an "external" HTTP listener is
  // configured.
  std::optional<network::Network> externalHttpService;
  // Networks by HTTP listener name; Status looks up "external" and lets it take the place of
  // externalHttpService.
  std::map<std::string, network::Network> externalHttpServices;
  std::optional<tf::LdapConfig> ldap;
  std::optional<tf::RestApiService> restApi;
  std::optional<tf::RestApiClientDepConfig> restApiDep;
  tf::MetricsConfig metricsConfig;
  tf::OstrelTelemetryConfig telemetryConfig;
  // Zero means no offset; Status publishes positive values only.
  std::int32_t brokerIdOffset = 0;
  std::optional<tf::PasswordEncoderConfig> passwordEncoderConfig;
  std::int64_t oberservedGeneration = 0;
  // Empty until transformKafkaProperties has succeeded as a whole.
  std::optional<tf::KafkaListenerPropertiesConfig> kafkaListenerPropertiesConfig;
  std::optional<tf::KRaftConfig> kRaftConfig;
  tf::KafkaBrokerConfig kafkaBrokerConfig;
};

class kafkaTransformer final : public app::Builder<v1beta1::Kafka, Transformer> {
 public:
  // The writer is accepted but unused, hence unnamed. The brownfield flag is read from the base's
  // o because options has already been moved into the base by then.
  kafkaTransformer(const v1beta1::Kafka& resource, const kube::Writer&, log::Logger logger,
                   transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), Kind()),
        isBrownfield(o.IsBrownfieldDeployment) {}

  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  // Updates status in place and also reads it: the previously stored cluster versions feed the new
  // ones, so callers should pass the resource's last status, not a blank one.
  void Status(const json::Value& statefulSet, v1beta1::KafkaStatus& status) override;

  static const app::KindValues& Kind();

 private:
  // construction (kafka.cc)
  errors::Status kafkaDependencies();
  errors::Status kRaftControllerCluster(const std::string& name, const std::string& ns);
  errors::Status restApiKafkaClientConfig();
  errors::Status transformMetricsReporter();
  errors::Result<tf::LdapConfig> ldapCluster(const v1beta1::LdapService& section);
  errors::Result<tf::OAuthServerConfig> oauthSettings(const v1beta1::OAuthService& section);
  errors::Result<tf::OidcConfig> oidcCluster(const v1beta1::OidcService& section);
  std::string clusterDomain() const;
  // listeners (kafka.cc)
  errors::Status transformListeners();
  // authorization and HTTP services (authorization.cc)
  errors::Status transformAuthorization();
  errors::Status RBACAuthorization();
  errors::Status transformedTollanDependency();
  errors::Status tollanService(tf::TollanService& out);
  errors::Result<std::optional<tf::RestApiService>> embeddedRestApiService();
  errors::Status transformHttpSvcListeners(const v1beta1::VanthListeners& listeners,
                                           const std::optional<v1beta1::VanthExternalAccess>& access,
                                           const tf::TLSConfig& serviceTLS,
                                           std::map<std::string, tf::VanthListenerConfig>& configs,
                                           std::map<std::string, network::Network>& networks);
  errors::Result<tf::AuthenticationConfig> tollanClientAuth();
  // internal client properties (properties.cc)
  errors::Status transformKafkaProperties();
  // objects (objects.cc)
  void secrets(const util::SecretMapper& mapper);
  errors::Status services(const util::ServiceExternalAccess& access);
  errors::Status configMaps();
  errors::Status pvcs();
  void pdb();
  errors::Status statefulSet();

  bool isBrownfield = false;
  kafkaState s;
};

// The security protocol of a listener's client settings.
std::string SecurityProtocol(const std::string& authType, bool tls);
// The user name and password of a PLAIN authentication's formatted
// credentials ("username=%s\npassword=%s\n").
std::pair<std::string, std::string> PlainCredentials(const tf::AuthenticationConfig& auth);
// "%s.%s.svc.%s:%d".
std::string KafkaInternalDNSEndpoint(std::string_view name, std::string_view ns, std::string_view domain,
                                     std::int32_t port);

}  // namespace ostrel::transformers::vanth_components::kafka

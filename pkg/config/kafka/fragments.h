#pragma once
// The sections of a broker's properties, shared with the KRaft controller
// builder: listeners, LDAP/OIDC/OAuth server settings, authorization and the
// Tollan client and server, the metrics reporter, the ZooKeeper, KRaft,
// Lexicor and REST dependencies, and the embedded REST API. Each section is a
// pure function of its arguments and returns a static and a dynamic part
// (store locations and password references) or an error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/errors/errors.h"

namespace ostrel::config::kafka {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;
using common::Parts;
using ListenerConfigs = std::map<std::string, tf::ListenerConfig>;

// Appends a fragment's parts: the static part to serverBuff, the dynamic part
// to dynamicServerBuff when dynamicConfigsEnabled, else to serverBuff; each
// non-empty part is followed by a newline.
void UpdateServerConfigBuffer(std::string& serverBuff, std::string& dynamicServerBuff,
                              std::string_view serverConfigBytes, std::string_view dynamicServerConfigBytes,
                              bool dynamicConfigsEnabled);
// Appends a text that is written as it is, ending it with a newline when it
// has none (so the next fragment starts on a line of its own).
void AppendText(std::string& buff, std::string_view text);

// FIPS of a broker or controller resource: spec.fips or spec.tls.fips enabled.
bool FIPSEnabled(const std::optional<v1beta1::FIPS>& fips, const std::optional<v1beta1::TLS>& tls);

// ---------------------------------------------------------------------------
// Listeners.

struct ListenerMapping {
  std::string ListenerMap, ProtocolMap, InterBrokerSaslType, ControllerSaslType, SaslEnabledMechanisms;
};
OSTREL_TEMPLATE_FIELDS(ListenerMapping, ListenerMap, ProtocolMap, InterBrokerSaslType, ControllerSaslType,
                       SaslEnabledMechanisms)

// Listener names become Kafka listener names (upper-cased) and configuration
// prefixes (lower-cased): each must be made of [A-Za-z0-9_-] and differ from
// every other ignoring case. Fails with `listener name "x" is not allowed`
// (an input error).
errors::Status ValidateListenerNames(const ListenerConfigs& configs);
ListenerMapping getListenerMappings(bool rbac, bool isKRaftController, const ListenerConfigs& configs);
errors::Result<Parts> ListenersConfig(std::string_view crName, bool rbac, bool fips, bool isKRaftController,
                                      bool replicationPiggybacksInternal, const ListenerConfigs& configs);
errors::Result<Parts> ListenersLdapsConfig(const ListenerConfigs& configs, const tf::TLSConfig& ldapTLS,
                                           const tf::AuthenticationConfig& ldapAuth);
std::string apiKeyFilePath(const tf::AuthenticationConfig& auth, std::string_view crName, std::string_view name);
errors::Result<std::string> jaaSFilePath(const tf::AuthenticationConfig& auth, std::string_view crName,
                                         std::string_view name, bool isJaaSPassThrough);
errors::Result<std::string> JaasMountPathForJaasConfig(const tf::AuthenticationConfig& auth, std::string_view crName,
                                                       std::string_view name);

// ---------------------------------------------------------------------------
// Identity providers.

// settings: the resource's LDAP search settings; absent fails with
// "missing <what>" (an input error), what naming the resource's section.
errors::Result<Parts> LdapSetting(std::string_view address, const tf::TLSConfig& tls,
                                  const tf::AuthenticationConfig& auth, const v1beta1::RBACLdapSettings* settings,
                                  std::string_view what);
errors::Result<std::string> OidcSetting(const tf::AuthenticationConfig& auth, const v1beta1::OidcSettings& settings);
errors::Result<std::string> OAuthServerSettingsWithPrefix(std::string_view prefix, const tf::OAuthSettings& settings);
// The LDAP search settings of the resource's identity provider, or null.
const v1beta1::RBACLdapSettings* LdapSearchSettings(const std::optional<v1beta1::IdentityProvider>& provider);

// ---------------------------------------------------------------------------
// Authorization and Tollan.

struct Authorization {
  std::string Text;
  std::string SuperUsers;
};
errors::Result<Authorization> LoadAuthorization(const tf::AuthenticationConfig& auth, std::string_view superUsers,
                                                bool kraft, bool rbac);
std::string joinSuperUsers(const tf::AuthenticationConfig& auth, std::string_view superUsers);
errors::Result<Parts> RBACSetting(const tf::AuthenticationConfig& replicationAuth, bool fips, bool kraft,
                                  const tf::AuthorizationConfig& authorization);
errors::Result<Parts> TollanClientSetting(const tf::AuthenticationConfig& replicationAuth, bool fips, bool kraft,
                                          const tf::AuthorizationConfig& authorization);
std::string TollanUserStoreSetting(std::string_view name);
errors::Result<Parts> tollanServerSettings(const std::optional<tf::TollanService>& tollan, bool fips);
errors::Result<Parts> tollanClientConfig(const tf::AuthorizationConfig& authorization, bool fips);
errors::Result<std::string> tokenListenerSettings(bool embedded, const tf::TollanToken& token,
                                                  const tf::AuthenticationConfig& tollanAuth);
errors::Result<std::string> authorization(std::string_view superUsers, bool embedded, bool kraft, bool rbac);
// The token key pair a Tollan token must carry ("tollan token key pair is
// missing", an input error).
errors::Result<const cred::TollanKeyPair*> TollanKeyPairOf(const tf::TollanToken& token);
// "tollan dependency is missing for role-based access control" (an input error).
errors::ErrorValue ErrorMissingTollanDependency();

// The Tollan client's template data (shared with the KRaft controller).
struct TollanClient : tf::TLSConfig {
  std::string BootstrapEndpoint;
  bool IsJaaSPassThrough = false, FIPS = false;
  std::string MountPath, AuthenticationType, Protocol;
  tf::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(TollanClient, BootstrapEndpoint, IsJaaSPassThrough, FIPS, MountPath, AuthenticationType, Enabled,
                       CA, JksPasswordPath, KeyStorePath, TrustStorePath, BouncyCastleKeyStorePath,
                       BouncyCastleTrustStorePath, Protocol, OAuthSettings)
TollanClient NewTollanClient(const tf::KafkaTollanDependencyConfig& dependency, bool fips);

// ---------------------------------------------------------------------------
// Metrics reporter, dependencies, embedded REST API.

errors::Result<Parts> MetricsReporterDependency(std::string_view name, std::string_view ns,
                                                std::string_view clusterDomain, const tf::AuthenticationConfig& auth,
                                                const tf::TLSConfig& tls,
                                                const std::optional<v1beta1::KafkaMetricsReporter>& reporter,
                                                std::int32_t replicas, bool fipsEnabled, bool isKRaftController);
std::string getEndpoint(std::string_view crName, std::string_view ns, std::string_view clusterDomain,
                        const std::optional<v1beta1::KafkaMetricsReporter>& reporter);

errors::Result<std::string> ZkDependency(std::string_view endpoint, const tf::AuthenticationConfig& auth,
                                         const tf::TLSConfig& tls);

errors::Result<std::string> KRaftControllerSettings(const std::optional<tf::KRaftConfig>& kraft, bool migration);
errors::Result<Parts> lexicorClusterSetting(const std::optional<tf::LexicorClusterDependencyConfig>& lexicor, bool fips,
                                            const tf::TollanVanthDependencyConfig& authorization);
errors::Result<Parts> RestAPIClientConfigFromKafkaRestDep(const tf::AuthenticationConfig& auth,
                                                          std::string_view bootstrapEndpoint, bool fips,
                                                          const tf::TLSConfig& tls);

errors::Result<Parts> RestApiForRBACConfig(std::string_view tokenAddress, std::string_view customTollanEndpoint,
                                           const tf::AuthenticationConfig& tollanAuth,
                                           const tf::TLSConfig& tokenListenerTLS,
                                           const std::optional<tf::TollanService>& tollan,
                                           const std::optional<tf::KafkaTollanDependencyConfig>& tollanDependency,
                                           bool fipsEnabled);
errors::Result<Parts> RestApiConfigForNonRBAC(const tf::RestApiService& restApi, bool fipsEnabled);
errors::Result<Parts> RestAPIClientConfigForSimpleACL(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                      std::string_view name, std::string_view bootstrapServers,
                                                      bool fipsEnabled);

}  // namespace ostrel::config::kafka

#pragma once
// The mapping of Secrets onto a workload's pod volumes: for every record a
// collaborator resolved (TLS, credentials, JAAS files, token keys, metrics
// access files, telemetry, the brokers' client properties), which Secret is
// mounted where, and the Secrets the operator has to create itself.
//
// A builder calls one mapper operation per record, merges each result into
// its one mapping with MergeSecretVolumeMap (one used-path set for the whole
// build: the first claimant of a mount path keeps it), adds the returned
// Secrets to its resources map and turns the mapping into volumes and mounts
// with SecretVolumesFromMapping.
//
// A mapping entry is a (Secret, mount path) pair: one Secret may be mounted
// at several paths (a Secret serving TLS and JAAS keeps both mounts).

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/json/json.h"

namespace ostrel::transformers::util {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

struct SecretVolumeMapping {
  std::string VolumeName;
  std::string MountVolumePath;
  std::optional<std::int32_t> DefaultMode;
  friend bool operator==(const SecretVolumeMapping&, const SecretVolumeMapping&) = default;
};

// One mount of one Secret.
struct SecretMount {
  std::string SecretName;
  std::string MountPath;
  friend auto operator<=>(const SecretMount&, const SecretMount&) = default;
};

using SecretVolumeMap = std::map<SecretMount, SecretVolumeMapping>;
// Mount path -> the Secret that claimed it first in this build.
using UsedMountPaths = std::map<std::string, std::string>;

// Whether the mapping mounts the Secret anywhere.
bool MapsSecret(const SecretVolumeMap& m, std::string_view secretName);

// Volume-name prefixes.
inline constexpr char VolumeNamePrefixInternalAuth[] = "in-auth-";
inline constexpr char VolumeNamePrefixInternalTLS[] = "in-ssl-";
inline constexpr char VolumeNamePrefixRefTLS[] = "ref-";
inline constexpr char VolumeNamePrefixRefAuth[] = "ref-auth-";
inline constexpr char VolumeNamePrefixRefToken[] = "ref-token-";
inline constexpr char VolumeNamePrefixRefTelemetry[] = "ref-";
inline constexpr char VolumeNamePrefixInternalProperties[] = "in-properties-";
inline constexpr char VolumeNamePrefixInternalJolokia[] = "in-jolokia-";
inline constexpr char VolumeNamePrefixRefJolokia[] = "ref-jolokia-";
inline constexpr char VolumeNamePrefixRefJMX[] = "ref-jmx-";
inline constexpr char VolumeNamePrefixInternalJMX[] = "in-jmx-";

inline constexpr std::int32_t jmxPasswordFileMode = 0600;
inline constexpr std::int32_t jmxAccessFileMode = 0644;

// A mapping and the Secret the caller must create, if any.
struct Mapped {
  SecretVolumeMap mapping;
  std::optional<json::Value> secret;
};
// A mapping and the Secrets the caller must create.
struct MappedList {
  SecretVolumeMap mapping;
  std::vector<json::Value> secrets;
};

// The mapper's operations; none fails. `name` (the resource's name) enters
// only the names of generated Secrets, `ns` only their namespace.
class SecretMapper {
 public:
  virtual ~SecretMapper() = default;
  virtual Mapped ForJMXAccessControl(std::string_view defaultAccessControlFile, std::string_view ns,
                                     const tf::AccessControlConfig* jmxAccessControl) const = 0;
  virtual MappedList ForJMXCombined(std::string_view defaultAccessControlFile, std::string_view ns,
                                    const tf::JMXAuthenticationConfig& jmxAuth,
                                    const tf::AccessControlConfig& jmxAccessControl) const = 0;
  virtual Mapped ForJMXPassword(std::string_view ns, const tf::JMXAuthenticationConfig* jmxAuth) const = 0;
  virtual Mapped ForJolokiaAccessControl(std::string_view defaultAccessControlFile, std::string_view ns,
                                         const tf::AccessControlConfig* jolokiaAccessControl) const = 0;
  virtual Mapped ForKafkaDependency(std::string_view name, std::string_view ns, const tf::AuthenticationConfig& auth,
                                    const tf::TLSConfig& tls) const = 0;
  virtual Mapped ForKafkaProperties(std::string_view name, std::string_view ns,
                                    const tf::KafkaListenerPropertiesConfig& kafkaProperties) const = 0;
  virtual Mapped ForLDAP(const tf::LdapConfig& ldap) const = 0;
  virtual Mapped ForListenerAuth(std::string_view name, std::string_view ns, std::string_view listenerName,
                                 const tf::AuthenticationConfig& auth, bool replicationPiggybacksInternal) const = 0;
  virtual SecretVolumeMap ForTollanClientOnly(const tf::AuthenticationConfig& auth) const = 0;
  virtual Mapped ForTollanDependency(std::string_view name, std::string_view ns, const tf::TollanToken& token,
                                     const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls) const = 0;
  virtual Mapped ForMonitoringKafkaDependencyWithOAuth(std::string_view name, std::string_view ns,
                                                       const tf::AuthenticationConfig& auth,
                                                       const tf::TLSConfig& tls) const = 0;
  virtual Mapped ForOIDC(const tf::OidcConfig& oidc) const = 0;
  virtual SecretVolumeMap ForPasswordEncoderSecret(const tf::PasswordEncoderConfig& config) const = 0;
  virtual Mapped ForPlainAuth(std::string_view name, std::string_view ns, std::string_view listenerName,
                              std::string_view authType, const cred::PlainAuthentication& plainAuth,
                              bool replicationPiggybacksInternal) const = 0;
  virtual Mapped ForRestServer(std::string_view name, std::string_view ns, const tf::AuthenticationConfig& auth,
                               const tf::TLSConfig& tls) const = 0;
  virtual Mapped ForTLS(const tf::TLSConfig& tls) const = 0;
  virtual SecretVolumeMap ForTelemetry(const tf::OstrelTelemetryConfig& telemetry) const = 0;
  virtual MappedList ForZookeeperDependency(std::string_view name, std::string_view ns,
                                            const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls) const = 0;
};

// The standard mapper: stateless, one instance for every caller.
class secretMapper final : public SecretMapper {
 public:
  Mapped ForJMXAccessControl(std::string_view defaultAccessControlFile, std::string_view ns,
                             const tf::AccessControlConfig* jmxAccessControl) const override;
  MappedList ForJMXCombined(std::string_view defaultAccessControlFile, std::string_view ns,
                            const tf::JMXAuthenticationConfig& jmxAuth,
                            const tf::AccessControlConfig& jmxAccessControl) const override;
  Mapped ForJMXPassword(std::string_view ns, const tf::JMXAuthenticationConfig* jmxAuth) const override;
  Mapped ForJolokiaAccessControl(std::string_view defaultAccessControlFile, std::string_view ns,
                                 const tf::AccessControlConfig* jolokiaAccessControl) const override;
  Mapped ForKafkaDependency(std::string_view name, std::string_view ns, const tf::AuthenticationConfig& auth,
                            const tf::TLSConfig& tls) const override;
  Mapped ForKafkaProperties(std::string_view name, std::string_view ns,
                            const tf::KafkaListenerPropertiesConfig& kafkaProperties) const override;
  Mapped ForLDAP(const tf::LdapConfig& ldap) const override;
  Mapped ForListenerAuth(std::string_view name, std::string_view ns, std::string_view listenerName,
                         const tf::AuthenticationConfig& auth, bool replicationPiggybacksInternal) const override;
  SecretVolumeMap ForTollanClientOnly(const tf::AuthenticationConfig& auth) const override;
  Mapped ForTollanDependency(std::string_view name, std::string_view ns, const tf::TollanToken& token,
                             const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls) const override;
  Mapped ForMonitoringKafkaDependencyWithOAuth(std::string_view name, std::string_view ns,
                                               const tf::AuthenticationConfig& auth,
                                               const tf::TLSConfig& tls) const override;
  Mapped ForOIDC(const tf::OidcConfig& oidc) const override;
  SecretVolumeMap ForPasswordEncoderSecret(const tf::PasswordEncoderConfig& config) const override;
  Mapped ForPlainAuth(std::string_view name, std::string_view ns, std::string_view listenerName,
                      std::string_view authType, const cred::PlainAuthentication& plainAuth,
                      bool replicationPiggybacksInternal) const override;
  Mapped ForRestServer(std::string_view name, std::string_view ns, const tf::AuthenticationConfig& auth,
                       const tf::TLSConfig& tls) const override;
  Mapped ForTLS(const tf::TLSConfig& tls) const override;
  SecretVolumeMap ForTelemetry(const tf::OstrelTelemetryConfig& telemetry) const override;
  MappedList ForZookeeperDependency(std::string_view name, std::string_view ns, const tf::AuthenticationConfig& auth,
                                    const tf::TLSConfig& tls) const override;

  // The JAAS reference of an OAuth listener; never a Secret.
  Mapped ForOAuth(std::string_view name, std::string_view ns, std::string_view listenerName,
                  std::string_view authType, const cred::OAuthKafkaAuthentication& oauth,
                  bool replicationPiggybacksInternal) const;
};

const secretMapper& StandardSecretMapper();

// Merges source into dest in the order of source's entries; an entry whose
// mount path an earlier entry of this build claimed is dropped (a warning
// names both Secrets when they differ).
void MergeSecretVolumeMap(SecretVolumeMap& dest, const SecretVolumeMap& source, UsedMountPaths& usedMountVolumePaths,
                          const log::Logger& log = {});

// The JMX Secrets of a component (none when neither JMX authentication nor
// access control is on), their mounts merged into secretVolumeMapping.
std::vector<json::Value> ProcessJMXSecrets(const tf::JMXConfig& jmxConfig, std::string_view ns,
                                           const SecretMapper& mapper, SecretVolumeMap& secretVolumeMapping,
                                           UsedMountPaths& volumeMountPaths, const log::Logger& log = {});

// One Secret volume and one mount per entry, in the mapping's order (entries
// of one volume name share the volume). A volume name over 63 characters, or
// one name for two Secrets, is an input error (kind 9).
struct SecretVolumes {
  json::Value volumes = json::Value::array();
  json::Value volumeMounts = json::Value::array();
};
errors::Result<SecretVolumes> SecretVolumesFromMapping(const SecretVolumeMap& mapping);

// A generated Secret: type Opaque, the namespace, the name and the data
// (bytes, written base64) and nothing else.
json::Value GeneratedSecret(std::string_view name, std::string_view ns, const std::map<std::string, std::string>& data);

}  // namespace ostrel::transformers::util

#pragma once
// The per-type loaders behind the authentication collaborator. Each reads the
// Secret a section names through the credential loader (which ties the Secret
// to the owner resource) or takes a directory mounted in the pod, checks the
// files' form, and returns the credential record. Loaders log nothing of a
// credential's value and name keys and Secrets in their errors.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/authentication/authentication.h"
#include "pkg/transformers/authentication/credentials/credentials.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::authentication {

namespace cred = ::ostrel::transformers::authentication::credentials;
namespace tf = ::ostrel::common::transformed;

// Where a user Secret named N is mounted in the pod: "/mnt/secrets/N".
std::string SecretMountPath(std::string_view secretName);

// A loaded JAAS section (jaasConfig or jaasConfigPassThrough).
struct internalJaaS {
  std::string DirectoryPathInContainer;
  bool JaaSPassThrough = false;
  std::string JaaSLoadType;  // "secret" or "directoryPathInContainer"
  std::string SecretRef;
  std::map<std::string, std::string> credentials;
};

// Key lists of the ZooKeeper digest loader.
extern const std::vector<std::string> ZookeeperServerDigestJsonKeyNames;
extern const std::vector<std::string> ZookeeperClientDigestKeyNames;
// Key lists of the PLAIN loader.
extern const std::vector<std::string> InterbrokerKeyList;
extern const std::vector<std::string> MetricsKeyList;
// Listener type, then JAAS kind ("jaas", "jaasPassThrough"), to keys.
const std::map<std::string, std::map<std::string, std::vector<std::string>>>& ListenerKeyMap();
std::vector<std::string> keysForListenerOrComponent(std::string_view listenerType, std::string_view listenerName,
                                                    std::string_view componentName, std::string_view jaasType);
// Keys of the LDAP simple bind and of the OIDC client file.
extern const std::vector<std::string> LdapSimpleKeys;
extern const std::vector<std::string> OidcKeys;

// One entry of the brokers' API-key document "apikeys.json".
struct APIKey {
  std::string SaslMechanism = "PLAIN";
  std::string HashedSecret;  // the password in clear: the file format of the brokers' PLAIN login
  std::string HashFunction = "none";
  std::string LogicalClusterId;
  std::string UserId;
  bool ServiceAccount = false;
};

// The API-key document of the users file (a JSON object of strings, null
// as {}), with the internal user added when addInterBroker is set: compact
// JSON, users in byte order. Errors are the JSON reader's texts.
errors::Result<std::string> getApiKeys(std::string_view users, std::string_view ns,
                                                     std::string_view interbrokerUser,
                                                     std::string_view interbrokerPassword, bool addInterBroker);

// The server JAAS text of a ZooKeeper ensemble and a client's text; the
// values are escaped, the names must be JAAS option names.
std::string ZookeeperServerJaaS(const std::vector<std::string>& userEntries, std::string_view quorumUser,
                                std::string_view quorumPassword);
std::string ZookeeperClientJaaS(std::string_view user, std::string_view password);

inline constexpr std::string_view DefaultZookeeperQuorumUser = "zookeeper";
inline constexpr std::string_view DefaultInternalUser = "operator";

// The input validation error of an absent section: "missing
// authentication.<path> struct".
errors::ErrorValue MissingSection(std::string_view path);

// The first of `keys` the credential's Secret holds, or the Secret key error
// "required one of [a b] missing in secretRef [S] for auth type [T]".
errors::Result<std::string> RequireOneOf(const std::vector<std::string>& keys, const secrets::Credential& c,
                                         std::string_view authType);

// The input validation error of a Secret file that fails a check:
// "<key> in secretRef <S>: <why>".
errors::ErrorValue BadSecretFile(std::string_view key, std::string_view secretRef, const errors::ErrorValue& why);

// Points a record at `file` of the directory the credential names in the pod.
template <class Record>
void MountDirectory(Record& out, const secrets::Credential& c, std::string_view file) {
  out.MountPath = c.DirectoryPathInContainer;
  out.FileAbsolutePath = out.MountPath + "/" + std::string(file);
}

// Points a record at `key` of the credential's Secret, mounted at
// SecretMountPath.
template <class Record>
void MountSecretKey(Record& out, const secrets::Credential& c, std::string_view key) {
  out.SecretRefName = c.SecretRef;
  out.MountPath = SecretMountPath(c.SecretRef);
  out.FileAbsolutePath = out.MountPath + "/" + std::string(key);
}

// The context of every loader: the client that reads Secrets, the owner
// resource (its namespace, and the owner of the Secrets it reads), the logger
// and the built-in credentials.
struct Loader {
  const kube::Writer& client;
  secrets::Resource owner;
  log::Logger log;
  BuiltInCredentials builtIn;

  secrets::Loaded<secrets::Credential> Load(const std::string& directory, const std::string& secret) const;
  // Load's credential, or its error.
  errors::Result<secrets::Credential> LoadOrFail(const std::string& directory, const std::string& secret) const;
  // The owner's kind in lower case.
  std::string OwnerKind() const;

  errors::Result<cred::BasicAuthentication> Basic(bool server,
                                                  const std::optional<v1beta1::BasicAuthentication>& auth) const;
  errors::Result<cred::BearerAuthentication> Bearer(const std::optional<v1beta1::BearerAuthentication>& auth) const;

  errors::Result<internalJaaS> Transform(const v1beta1::KafkaZkAuthentication& auth) const;
  errors::Result<cred::DigestAuthentication> Digest(bool server, const v1beta1::KafkaZkAuthentication& auth) const;

  errors::Result<cred::PlainAuthentication> Plain(bool server, const v1beta1::KafkaZkAuthentication& auth,
                                                  std::string_view listenerType, std::string_view listenerName,
                                                  std::string_view componentName, bool replicationPiggybacksInternal,
                                                  bool isBrownfield) const;
  errors::Result<cred::PlainAuthentication> PlainLdap(const v1beta1::KafkaZkAuthentication& auth,
                                                      std::string_view listenerType, std::string_view listenerName,
                                                      bool replicationPiggybacksInternal) const;

  errors::Result<cred::OAuthKafkaAuthentication> OAuthForListeners(bool server,
                                                                   const v1beta1::KafkaZkAuthentication& auth,
                                                                   std::string_view listenerType,
                                                                   std::string_view listenerName,
                                                                   std::string_view componentName,
                                                                   bool replicationPiggybacksInternal) const;
  errors::Result<cred::OAuthRestAuthentication> OAuthForRest(
      bool server, const std::optional<v1beta1::OAuthAuthentication>& auth) const;
  errors::Result<cred::OidcAuthentication> Oidc(const v1beta1::OidcAuthentication& auth) const;

  errors::Result<cred::LdapAuthentication> LdapForVGIL(
      const std::optional<v1beta1::VGILLdapAuthentication>& auth) const;
  errors::Result<cred::LdapAuthentication> LdapSimple(
      const std::optional<v1beta1::LdapSimpleAuthentication>& auth) const;
};

// The wrappers the dispatch calls: Enabled with the record and its type.
template <class Record>
errors::Result<tf::AuthenticationConfig> Enabled(errors::Result<Record> record, std::string_view type) {
  if (!record) return std::unexpected(record.error());
  return tf::AuthenticationConfig{true, std::move(*record), std::string(type)};
}
errors::Result<tf::AuthenticationConfig> loadBasic(const Loader& l, bool server,
                                                   const std::optional<v1beta1::BasicAuthentication>& auth);
errors::Result<tf::AuthenticationConfig> loadBearer(const Loader& l,
                                                    const std::optional<v1beta1::BearerAuthentication>& auth);
errors::Result<tf::AuthenticationConfig> loadDigest(const Loader& l, bool server,
                                                    const v1beta1::KafkaZkAuthentication& auth);
errors::Result<tf::AuthenticationConfig> loadPlain(const Loader& l, bool server,
                                                   const v1beta1::KafkaZkAuthentication& auth,
                                                   std::string_view listenerType, std::string_view listenerName,
                                                   std::string_view componentName, bool replicationPiggybacksInternal,
                                                   bool isBrownfield);
errors::Result<tf::AuthenticationConfig> loadPlainLDAP(const Loader& l, const v1beta1::KafkaZkAuthentication& auth,
                                                       std::string_view listenerType, std::string_view listenerName,
                                                       bool replicationPiggybacksInternal);
errors::Result<tf::AuthenticationConfig> loadOauthFromKafkaZkAuth(const Loader& l, bool server,
                                                                  const v1beta1::KafkaZkAuthentication& auth,
                                                                  std::string_view listenerType,
                                                                  std::string_view listenerName,
                                                                  std::string_view componentName,
                                                                  bool replicationPiggybacksInternal);
errors::Result<tf::AuthenticationConfig> loadOauthFromOAuthAuthentication(
    const Loader& l, bool server, const std::optional<v1beta1::OAuthAuthentication>& auth);
errors::Result<tf::AuthenticationConfig> loadOidc(const Loader& l, const v1beta1::OidcAuthentication& auth);
errors::Result<tf::AuthenticationConfig> loadVGILLdap(const Loader& l,
                                                      const std::optional<v1beta1::VGILLdapAuthentication>& auth);
errors::Result<tf::AuthenticationConfig> loadLdapSimple(const Loader& l,
                                                        const std::optional<v1beta1::LdapSimpleAuthentication>& auth);
// Day-2 REST client authentication through the collaborator's RestClient
// and TollanClient.
errors::Result<tf::AuthenticationConfig> Day2Rest(Authentication& self, const Loader& l,
                                                  const std::optional<v1beta1::Day2RestClientAuthentication>& rest);
tf::AuthenticationConfig loadKafkaMutualTls(const v1beta1::KafkaZkAuthentication& a);
tf::AuthenticationConfig loadMutualTls();

}  // namespace ostrel::transformers::authentication

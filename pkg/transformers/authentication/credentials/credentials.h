#pragma once
// The credential records that the authentication loaders put into the Object
// of an AuthenticationConfig. The configuration fragments test which record an
// object holds and mostly read paths of mounted files; the texts that carry a
// secret (Data, FormattedUserPasswordString, FormattedJaasConfig,
// FormattedClientCredential, ServerApiKeys, ClientJaaSString,
// ServerJaaSString, LdapProperties) reach pods only through generated
// Secrets, and the operator's own REST clients read the parsed credentials.
//
// Members that earlier callers initialise by position come first in each
// record; the members added with the loaders follow them, each with a default
// initialiser, so that such positional initialisation stays as it was.
// Members that carry a secret (Data, the Formatted texts, ServerApiKeys) are
// not template fields: code writes them into generated Secrets, and no
// template can put them into a ConfigMap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/template/fields.h"

namespace ostrel::transformers::authentication::credentials {

// Field names repeat their type names, so member declarations name the types
// qualified.
namespace cred = ::ostrel::transformers::authentication::credentials;

// Where a JAAS file or credential set held in a user Secret is found in the
// pod.
struct JaaSConfig {
  // A user Secret is involved.
  bool SecretNameRefEnabled = false;
  // The full path of the file in the pod.
  std::string FileAbsolutePath;
  // The Secret key (file name) the file is expected under.
  std::string ExpectedKeyName{};
  std::string SecretName{};
  // The directory the Secret is mounted at.
  std::string MountPath{};
};
OSTREL_TEMPLATE_FIELDS(JaaSConfig, SecretNameRefEnabled, FileAbsolutePath, ExpectedKeyName, SecretName, MountPath)

// A JAAS file the user supplies whole: in a directory of the pod, or in the
// Secret of JaaSConfig.
struct JaaSPassThrough {
  bool DirectoryPathEnabled = false;
  std::string DirectoryAbsolutePath;
  std::optional<cred::JaaSConfig> JaaSConfig;
};
OSTREL_TEMPLATE_FIELDS(JaaSPassThrough, DirectoryPathEnabled, DirectoryAbsolutePath, JaaSConfig)

struct OAuthClientCredential {
  std::string ClientId;
  std::string ClientSecret;
  friend bool operator==(const OAuthClientCredential&, const OAuthClientCredential&) = default;
};
OSTREL_TEMPLATE_FIELDS(OAuthClientCredential, ClientId, ClientSecret)

// OAuth settings copied from the resource's OAuth configuration.
struct OAuthSettings {
  std::string Scope, SubClaimName, GroupsClaimName, Audience, ExpectedIssuer, JwksEndpointUri, TokenEndpointUri;
  std::int32_t LoginConnectTimeoutMs = 0, LoginReadTimeoutMs = 0, LoginRetryBackoffMs = 0, LoginRetryMaxBackoffMs = 0;
  friend bool operator==(const OAuthSettings&, const OAuthSettings&) = default;
};
OSTREL_TEMPLATE_FIELDS(OAuthSettings, Scope, SubClaimName, GroupsClaimName, Audience, ExpectedIssuer, JwksEndpointUri,
                       TokenEndpointUri, LoginConnectTimeoutMs, LoginReadTimeoutMs, LoginRetryBackoffMs,
                       LoginRetryMaxBackoffMs)

// User name and password of a two-line credential file or of a REST client's
// basic authentication.
struct BasicCredential {
  std::string Username;
  std::string Password;
  friend bool operator==(const BasicCredential&, const BasicCredential&) = default;
};
OSTREL_TEMPLATE_FIELDS(BasicCredential, Username, Password)

// HTTP basic authentication: a REST server's users file or a client's user.
struct BasicAuthentication {
  std::string Type = "basic";
  std::string FileAbsolutePath;
  // Sorted and joined with ","; empty without roles.
  std::string Roles, RestrictedRoles;
  bool Debug = false;
  // Empty when the credential comes from a directory.
  std::string SecretRefName{};
  std::string MountPath{};
  // The user read from the Secret (a server's first user), or for a day-2
  // REST client from its directory; never shown to templates.
  BasicCredential Data{};
};
OSTREL_TEMPLATE_FIELDS(BasicAuthentication, Type, FileAbsolutePath, Roles, RestrictedRoles, Debug, SecretRefName,
                       MountPath)

// The console's LDAP login ("ldap") or a Kafka cluster's simple bind
// ("simple").
struct LdapAuthentication {
  std::string Type;
  std::string FileAbsolutePath;
  // Console only: key="value" per login property, sorted. With a Secret the
  // list holds the bind password: whatever writes it into a file for the pod
  // keeps that file in a Secret, never in a ConfigMap.
  std::vector<std::string> LdapProperties;
  std::string Roles, RestrictedRoles;
  bool Debug = false;
  std::string SecretRefName{};
  std::string MountPath{};
};
OSTREL_TEMPLATE_FIELDS(LdapAuthentication, Type, FileAbsolutePath, LdapProperties, Roles, RestrictedRoles, Debug,
                       SecretRefName, MountPath)

// OAuth client credentials of a REST server, REST client or Tollan client.
struct OAuthRestAuthentication {
  std::string FileAbsolutePath;
  // Absent in directory mode (the file lies in the pod only).
  std::optional<OAuthClientCredential> ClientCredential;
  cred::OAuthSettings OAuthSettings;
  std::string SecretRefName{};
  std::string MountPath{};
  // "clientId=%s clientSecret=%s" of the credential read from the Secret.
  std::string FormattedClientCredential{};
};
OSTREL_TEMPLATE_FIELDS(OAuthRestAuthentication, FileAbsolutePath, ClientCredential, OAuthSettings, SecretRefName,
                       MountPath)

// OAUTHBEARER of a Kafka listener or client.
struct OAuthKafkaAuthentication {
  std::optional<cred::JaaSPassThrough> JaaSPassThrough;
  std::optional<cred::JaaSConfig> JaaSConfig;
  std::optional<OAuthClientCredential> ClientCredential;
  cred::OAuthSettings OAuthSettings;
  // The pass-through JAAS file's text.
  std::string FormattedJaasConfig{};
  std::string FormattedClientCredential{};
};
OSTREL_TEMPLATE_FIELDS(OAuthKafkaAuthentication, JaaSPassThrough, JaaSConfig, ClientCredential, OAuthSettings)

// A user and password presented to the Tollan token service.
struct BearerAuthentication {
  std::string FileAbsolutePath;
  std::string SecretRefName{};
  std::string MountPath{};
  // "bearer" when loaded; the Tollan service's own record leaves it empty.
  std::string Type{};
  // The user read from the Secret, or for a day-2 REST client from its
  // directory; never shown to templates.
  BasicCredential Data{};
};
OSTREL_TEMPLATE_FIELDS(BearerAuthentication, FileAbsolutePath, SecretRefName, MountPath, Type)

// SASL/PLAIN of a Kafka listener or client, and the brokers' "ldap" line.
struct PlainAuthentication {
  std::optional<cred::JaaSPassThrough> JaaSPassThrough;
  std::optional<cred::JaaSConfig> JaaSConfig;
  // The user the server side resolved to; listed among the super users.
  std::string InterBrokerUser;
  // The API-key document "apikeys.json" (server side only), its bytes.
  std::string ServerApiKeys{};
  // "username=%s\npassword=%s\n" of the resolved user.
  std::string FormattedUserPasswordString{};
  // The "ldap" JAAS line or the pass-through JAAS file's text.
  std::string FormattedJaasConfig{};
};
OSTREL_TEMPLATE_FIELDS(PlainAuthentication, JaaSPassThrough, JaaSConfig, InterBrokerUser)

// SASL DIGEST-MD5 of a ZooKeeper server or client.
struct DigestAuthentication {
  // Set for a pass-through section; nothing else is set then.
  std::optional<cred::JaaSPassThrough> JaaSPassThrough;
  std::optional<cred::JaaSConfig> JaaSConfig;
  std::string ClientJaaSString, ServerJaaSString;
};
OSTREL_TEMPLATE_FIELDS(DigestAuthentication, JaaSPassThrough, JaaSConfig, ClientJaaSString, ServerJaaSString)

// OIDC client credentials of the single sign-on.
struct OidcAuthentication {
  std::string FileAbsolutePath;
  std::string SecretRefName{};
  std::string MountPath{};
  // Left empty by the loader.
  std::vector<std::string> OidcProperties{};
};
OSTREL_TEMPLATE_FIELDS(OidcAuthentication, FileAbsolutePath, SecretRefName, MountPath, OidcProperties)

// Mutual TLS; a Kafka listener or ZooKeeper server carries its principal
// mapping rules, in the resource's order joined with "," (Kafka applies them
// in order).
struct MutualTLS {
  std::string PrincipalMappingRules;
};
OSTREL_TEMPLATE_FIELDS(MutualTLS, PrincipalMappingRules)

// Where the Tollan token key pair of a component is mounted.
struct TollanKeyPair {
  std::string TollanPublicKeyFileAbsolutePath, TollanTokenKeyPairFileAbsolutePath, TollanTokenKeyPassphrasePath;
  bool EncryptedTokenKey = false;
  // Empty for a directory.
  std::string SecretRefName{};
  std::string MountPath{};
};
OSTREL_TEMPLATE_FIELDS(TollanKeyPair, TollanPublicKeyFileAbsolutePath, TollanTokenKeyPairFileAbsolutePath,
                       TollanTokenKeyPassphrasePath, EncryptedTokenKey, SecretRefName, MountPath)

// What an AuthenticationConfig's Object may hold; monostate is none.
using AuthObject = std::variant<std::monostate, BasicAuthentication, LdapAuthentication, OAuthRestAuthentication,
                                OAuthKafkaAuthentication, BearerAuthentication, PlainAuthentication,
                                DigestAuthentication, OidcAuthentication, MutualTLS, BasicCredential>;

// A resolved credential of a REST client. The type "basicCredentials" comes
// with a BasicCredential, "oauthCredentials" with an OAuthRestAuthentication;
// other types (bearer, mutual TLS) with their own records.
inline constexpr std::string_view kBasicCredentials = "basicCredentials";
inline constexpr std::string_view kOAuthCredentials = "oauthCredentials";

struct Credentials {
  AuthObject Object;
  std::string Type;
};
OSTREL_TEMPLATE_FIELDS(Credentials, Object, Type)

// True when the record is present and names a Secret.
inline bool IsJaaSConfigSecretRef(const std::optional<JaaSConfig>& c) { return c && c->SecretNameRefEnabled; }

}  // namespace ostrel::transformers::authentication::credentials

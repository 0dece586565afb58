#pragma once
// The credential records that the authentication loaders put into the Object
// of an AuthenticationConfig. The configuration fragments test which record an
// object holds and read only paths of mounted files, never a secret itself.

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

struct JaaSConfig {
  bool SecretNameRefEnabled = false;
  std::string FileAbsolutePath;
  // The Secret key of the file, the user's Secret and where it is mounted.
  std::string ExpectedKeyName{};
  std::string SecretName{};
  std::string MountPath{};
};
OSTREL_TEMPLATE_FIELDS(JaaSConfig, SecretNameRefEnabled, FileAbsolutePath, ExpectedKeyName, SecretName, MountPath)

struct JaaSPassThrough {
  bool DirectoryPathEnabled = false;
  std::string DirectoryAbsolutePath;
  std::optional<cred::JaaSConfig> JaaSConfig;
};
OSTREL_TEMPLATE_FIELDS(JaaSPassThrough, DirectoryPathEnabled, DirectoryAbsolutePath, JaaSConfig)

struct OAuthClientCredential {
  std::string ClientId;
  std::string ClientSecret;
};
OSTREL_TEMPLATE_FIELDS(OAuthClientCredential, ClientId, ClientSecret)

// OAuth settings copied from the resource's OAuth configuration.
struct OAuthSettings {
  std::string Scope, SubClaimName, GroupsClaimName, Audience, ExpectedIssuer, JwksEndpointUri, TokenEndpointUri;
  std::int32_t LoginConnectTimeoutMs = 0, LoginReadTimeoutMs = 0, LoginRetryBackoffMs = 0, LoginRetryMaxBackoffMs = 0;
};
OSTREL_TEMPLATE_FIELDS(OAuthSettings, Scope, SubClaimName, GroupsClaimName, Audience, ExpectedIssuer, JwksEndpointUri,
                       TokenEndpointUri, LoginConnectTimeoutMs, LoginReadTimeoutMs, LoginRetryBackoffMs,
                       LoginRetryMaxBackoffMs)

// User name and password of a REST client's basic authentication.
struct BasicCredential {
  std::string Username;
  std::string Password;
};
OSTREL_TEMPLATE_FIELDS(BasicCredential, Username, Password)

struct BasicAuthentication {
  std::string Type = "basic";
  std::string FileAbsolutePath;
  std::string Roles, RestrictedRoles;
  bool Debug = false;
  // The credentials read for a REST client (never shown to templates).
  BasicCredential Data{};
  // The user's Secret (empty for a directory) and where its files are mounted.
  std::string SecretRefName{};
  std::string MountPath{};
};
OSTREL_TEMPLATE_FIELDS(BasicAuthentication, Type, FileAbsolutePath, Roles, RestrictedRoles, Debug, SecretRefName,
                       MountPath)

struct LdapAuthentication {
  std::string Type;
  std::string FileAbsolutePath;
  std::vector<std::string> LdapProperties;
  std::string Roles, RestrictedRoles;
  bool Debug = false;
  std::string SecretRefName{};
  std::string MountPath{};
};
OSTREL_TEMPLATE_FIELDS(LdapAuthentication, Type, FileAbsolutePath, LdapProperties, Roles, RestrictedRoles, Debug,
                       SecretRefName, MountPath)

struct OAuthRestAuthentication {
  std::string FileAbsolutePath;
  std::optional<OAuthClientCredential> ClientCredential;
  cred::OAuthSettings OAuthSettings;
  std::string SecretRefName{};
  std::string MountPath{};
  std::string FormattedClientCredential{};
};
OSTREL_TEMPLATE_FIELDS(OAuthRestAuthentication, FileAbsolutePath, ClientCredential, OAuthSettings, SecretRefName,
                       MountPath, FormattedClientCredential)

struct OAuthKafkaAuthentication {
  std::optional<cred::JaaSPassThrough> JaaSPassThrough;
  std::optional<cred::JaaSConfig> JaaSConfig;
  std::optional<OAuthClientCredential> ClientCredential;
  cred::OAuthSettings OAuthSettings;
  std::string FormattedJaasConfig{};
  std::string FormattedClientCredential{};
};
OSTREL_TEMPLATE_FIELDS(OAuthKafkaAuthentication, JaaSPassThrough, JaaSConfig, ClientCredential, OAuthSettings,
                       FormattedJaasConfig, FormattedClientCredential)

struct BearerAuthentication {
  std::string FileAbsolutePath;
  // The bearer user's name and password read for a REST client (never
  // shown to templates).
  BasicCredential Data{};
  std::string SecretRefName{};
  std::string MountPath{};
  std::string Type{"bearer"};
};
OSTREL_TEMPLATE_FIELDS(BearerAuthentication, FileAbsolutePath, SecretRefName, MountPath, Type)

struct PlainAuthentication {
  std::optional<cred::JaaSPassThrough> JaaSPassThrough;
  std::optional<cred::JaaSConfig> JaaSConfig;
  std::string InterBrokerUser;
  // The API-key document (server side), the resolved user as
  // "username=%s\npassword=%s\n", and the JAAS line of "ldap" or the
  // pass-through file's text.
  std::string ServerApiKeys{};
  std::string FormattedUserPasswordString{};
  std::string FormattedJaasConfig{};
};
OSTREL_TEMPLATE_FIELDS(PlainAuthentication, JaaSPassThrough, JaaSConfig, InterBrokerUser, ServerApiKeys,
                       FormattedUserPasswordString, FormattedJaasConfig)

struct DigestAuthentication {
  std::optional<cred::JaaSPassThrough> JaaSPassThrough;
  std::optional<cred::JaaSConfig> JaaSConfig;
  std::string ClientJaaSString, ServerJaaSString;
};
OSTREL_TEMPLATE_FIELDS(DigestAuthentication, JaaSPassThrough, JaaSConfig, ClientJaaSString, ServerJaaSString)

struct OidcAuthentication {
  std::string FileAbsolutePath;
  std::string SecretRefName{};
  std::string MountPath{};
  std::vector<std::string> OidcProperties{};
};
OSTREL_TEMPLATE_FIELDS(OidcAuthentication, FileAbsolutePath, SecretRefName, MountPath, OidcProperties)

// Marker of mutual-TLS authentication; only its presence is tested.
struct MutualTLS {
  std::vector<std::string> PrincipalMappingRules;
};
OSTREL_TEMPLATE_FIELDS(MutualTLS, PrincipalMappingRules)

struct TollanKeyPair {
  std::string TollanPublicKeyFileAbsolutePath, TollanTokenKeyPairFileAbsolutePath, TollanTokenKeyPassphrasePath;
  bool EncryptedTokenKey = false;
  // The user's Secret (empty for a directory) and the directory of the keys.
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

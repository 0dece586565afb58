/*
 * Renders the broker settings that decide who may do what: the authorizer with its super users
 * and, for role-based access control, the Tollan settings. RBACSetting covers a cluster that runs
 * the Tollan service itself, TollanClientSetting one that depends on a Tollan elsewhere. Both put
 * the authorizer text first and add the Tollan text after it, keeping static and dynamic settings
 * apart in Parts. An error in any step is returned at once, so no partly rendered settings reach
 * the caller.
 */
#include "pkg/config/common/rest_server.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"

namespace ostrel::config::kafka {

namespace {

struct Authorizer {
  bool Embedded = false;
  std::string SuperUsers, RuleProvider;
};
OSTREL_TEMPLATE_FIELDS(Authorizer, Embedded, SuperUsers, RuleProvider)

struct TollanServer : tf::TLSConfig {
  bool TLS = false, FIPS = false;
  // tollanServerSettings does not assign this field, so the templates see 8090.
  std::int64_t TollanPort = 8090;
  std::string TollanTokenKeyPairPath, TollanPublicKeyPath, TollanTokenKeyPassphrasePath;
  bool Encrypted = false;
  std::string AuthenticationType;
};
OSTREL_TEMPLATE_FIELDS(TollanServer, TLS, FIPS, TollanPort, TollanTokenKeyPairPath, TollanPublicKeyPath,
                       TollanTokenKeyPassphrasePath, Encrypted, AuthenticationType, Enabled, CA, JksPasswordPath,
                       KeyStorePath, TrustStorePath, BouncyCastleKeyStorePath, BouncyCastleTrustStorePath)

struct TokenListener {
  std::string AuthenticationType, TollanPublicKeyPath;
  bool Embedded = false;
  tf::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(TokenListener, AuthenticationType, TollanPublicKeyPath, Embedded, OAuthSettings)

std::string getRuleProvider(bool kraft, bool rbac) {
  // Role-based access control adds its provider behind the ACL provider and does not replace it:
  // with kraft and rbac both true the result is "KRAFT_ACL,OSTREL", with both false "ZK_ACL".
  if (kraft) return rbac ? "KRAFT_ACL,OSTREL" : "KRAFT_ACL";
  return rbac ? "ZK_ACL,OSTREL" : "ZK_ACL";
}

}  // namespace

errors::ErrorValue ErrorMissingTollanDependency() {
  return errors::E(errors::KindInputValidationError, "tollan dependency is missing for role-based access control");
}

// The pointer refers into the given token and owns nothing, so the token must outlive it. On
// success it is not null.
errors::Result<const cred::TollanKeyPair*> TollanKeyPairOf(const tf::TollanToken& token) {
  const auto* pair = std::get_if<cred::TollanKeyPair>(&token.Object);
  if (pair == nullptr)
    return std::unexpected(errors::E(errors::KindInputValidationError, "tollan token key pair is missing"));
  return pair;
}

// Puts the brokers' own replication user in front of the configured super users, because brokers
// must be authorized for requests to each other. With plain authentication, the inter-broker user
// "kafka" and "User:admin" configured, the result is "User:kafka;User:admin".
std::string joinSuperUsers(const tf::AuthenticationConfig& auth, std::string_view superUsers) {
  std::string users(superUsers);
  if (!auth.Enabled) return users;
  if (auth.Type == "plain") {
    // The type name alone is not relied on: the object must really hold a plain credential with
    // its JaaSConfig set. Otherwise no user name is known here and the list stays as configured.
    if (const auto* p = std::get_if<cred::PlainAuthentication>(&auth.Object); p && p->JaaSConfig)
      return "User:" + p->InterBrokerUser + ";" + users;
  } else if (auth.Type == "oauth") {
    // With OAuth the client id serves as the broker's user name, so the client credential must be
    // present as well.
    if (const auto* o = std::get_if<cred::OAuthKafkaAuthentication>(&auth.Object);
        o && o->JaaSConfig && o->ClientCredential)
      return "User:" + o->ClientCredential->ClientId + ";" + users;
  }
  // Other authentication types, and credentials that lack the needed parts, add no user.
  return users;
}

errors::Result<std::string> authorization(std::string_view superUsers, bool embedded, bool kraft, bool rbac) {
  return Render("kafka/templates/authorization/authorization.tmpl",
                tmpl::ToValue(Authorizer{embedded, std::string(superUsers), getRuleProvider(kraft, rbac)}));
}

// Returns the joined user list beside the rendered text, so a caller can reuse exactly the list
// the authorizer was given.
errors::Result<Authorization> LoadAuthorization(const tf::AuthenticationConfig& auth, std::string_view superUsers,
                                                bool kraft, bool rbac) {
  std::string users = joinSuperUsers(auth, superUsers);
  auto text = authorization(users, true, kraft, rbac);
  if (!text) return std::unexpected(text.error());
  // The list is moved only here, after authorization() has made its own copy of it for the
  // template.
  return Authorization{std::move(*text), std::move(users)};
}

std::string TollanUserStoreSetting(std::string_view name) {
  return "ostrel.metadata.server.user.store=" + std::string(name) + "\n";
}

// Shared by both sides: the Tollan server passes embedded as true, the client as false.
errors::Result<std::string> tokenListenerSettings(bool embedded, const tf::TollanToken& token,
                                                  const tf::AuthenticationConfig& tollanAuth) {
  auto pair = TollanKeyPairOf(token);
  if (!pair) return std::unexpected(pair.error());
  // Filled by position, so the order must follow the fields of TokenListener. The key pair's
  // public key path goes second.
  TokenListener t{tollanAuth.Type, (*pair)->TollanPublicKeyFileAbsolutePath, embedded,
                  common::GetOAuthSettings(tollanAuth)};
  return Render("kafka/templates/listeners/token-listener.tmpl", tmpl::ToValue(t));
}

errors::Result<Parts> tollanServerSettings(const std::optional<tf::TollanService>& tollan, bool fips) {
  // No Tollan service is a valid state and gives empty parts, whereas a service without a key pair
  // is an error.
  if (!tollan) return Parts{};
  auto pair = TollanKeyPairOf(tollan->TollanToken);
  if (!pair) return std::unexpected(pair.error());
  TollanServer t;
  // Assigns only the inherited TLS part; the struct's own fields are set one by one below and keep
  // their defaults until then.
  static_cast<tf::TLSConfig&>(t) = tollan->RestTLS;
  t.TLS = tollan->RestTLS.Enabled;
  t.FIPS = fips;
  t.TollanTokenKeyPairPath = (*pair)->TollanTokenKeyPairFileAbsolutePath;
  t.TollanPublicKeyPath = (*pair)->TollanPublicKeyFileAbsolutePath;
  t.TollanTokenKeyPassphrasePath = (*pair)->TollanTokenKeyPassphrasePath;
  t.Encrypted = (*pair)->EncryptedTokenKey;
  t.AuthenticationType = tollan->RestAuth.Type;
  tmpl::Value v = tmpl::ToValue(t);
  auto p = Both(Render("kafka/templates/authorization/tollan-server.tmpl", v),
                Render("kafka/templates/authorization/tollan-server-dynamic.tmpl", v));
  if (!p) return p;
  // Explicitly configured listeners add their map to the static part and their SSL settings to the
  // dynamic part. Each line gets the "ostrel.metadata.server" prefix, since the common helpers do
  // not know which server they render for.
  if (!tollan->ListenerConfigs.empty()) {
    auto map = common::RestListenerMap(tollan->ListenerConfigs);
    if (!map) return std::unexpected(map.error());
    auto ssl = common::PerListenerSSLConfig(tollan->ListenerConfigs, fips);
    if (!ssl) return std::unexpected(ssl.error());
    p->Static += common::AppendPrefixPerLine("ostrel.metadata.server", *map);
    p->Dynamic += common::AppendPrefixPerLine("ostrel.metadata.server", *ssl);
  }
  auto token = tokenListenerSettings(true, tollan->TollanToken, tollan->RestAuth);
  if (!token) return std::unexpected(token.error());
  p->Static += *token;
  return p;
}

// Gathers what the client templates need to reach the Kafka cluster behind Tollan. The security
// protocol depends on authentication and TLS together, so it is derived from both.
TollanClient NewTollanClient(const tf::KafkaTollanDependencyConfig& dependency, bool fips) {
  const auto& auth = dependency.KafkaDepAuth;
  TollanClient t;
  static_cast<tf::TLSConfig&>(t) = dependency.KafkaDepTLS;
  t.BootstrapEndpoint = dependency.BootstrapEndpoint;
  t.IsJaaSPassThrough = common::IsJaaSPassThrough(auth);
  t.FIPS = fips;
  t.MountPath = common::JaaSMountPathForPlainAuthentication(auth);
  t.AuthenticationType = auth.Type;
  t.Protocol = common::KafkaSecurityProtocol(auth, dependency.KafkaDepTLS);
  t.OAuthSettings = common::GetOAuthSettings(auth);
  return t;
}

// Here the dependency is mandatory: unlike the server side, which accepts a missing service, its
// absence is an input validation error.
errors::Result<Parts> tollanClientConfig(const tf::AuthorizationConfig& authorization, bool fips) {
  const auto& dependency = authorization.KafkaTollanDependencyConfig;
  if (!dependency) return std::unexpected(ErrorMissingTollanDependency());
  tmpl::Value v = tmpl::ToValue(NewTollanClient(*dependency, fips));
  auto p = Both(Render("kafka/templates/authorization/tollan-client.tmpl", v),
                Render("kafka/templates/authorization/tollan-client-dynamic.tmpl", v));
  if (!p) return p;
  // The token listener follows the dependency's REST authentication, not the Kafka authentication
  // used for the client settings above.
  auto token = tokenListenerSettings(false, dependency->TollanToken, dependency->RestAuth);
  if (!token) return std::unexpected(token.error());
  p->Static += *token;
  return p;
}

errors::Result<Parts> RBACSetting(const tf::AuthenticationConfig& replicationAuth, bool fips, bool kraft,
                                  const tf::AuthorizationConfig& authorization) {
  // An empty type means authorization is not configured, so nothing is rendered, not even the
  // super users.
  if (authorization.Type.empty()) return Parts{};
  auto authorizer = LoadAuthorization(replicationAuth, authorization.SuperUsers, kraft, true);
  if (!authorizer) return std::unexpected(authorizer.error());
  auto server = tollanServerSettings(authorization.TollanService, fips);
  if (!server) return server;
  // The authorizer has static text only, so the dynamic part comes from the server settings alone.
  // Without a Tollan service the result is just the authorizer text.
  return Parts{authorizer->Text + server->Static, std::move(server->Dynamic)};
}

// Does not look at authorization.Type, so the decision to use a Tollan dependency belongs to the
// caller. The authorizer is rendered before the dependency is checked, so an error there is the
// one reported.
errors::Result<Parts> TollanClientSetting(const tf::AuthenticationConfig& replicationAuth, bool fips, bool kraft,
                                          const tf::AuthorizationConfig& authorization) {
  auto authorizer = LoadAuthorization(replicationAuth, authorization.SuperUsers, kraft, true);
  if (!authorizer) return std::unexpected(authorizer.error());
  auto client = tollanClientConfig(authorization, fips);
  if (!client) return client;
  return Parts{authorizer->Text + client->Static, std::move(client->Dynamic)};
}

}  // namespace ostrel::config::kafka

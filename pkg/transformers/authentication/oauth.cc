// OAuth client credentials of Kafka listeners and clients, of REST servers
// and clients, and the OIDC client credentials.
#include "pkg/common/text.h"
#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/loaders.h"

namespace ostrel::transformers::authentication {

const std::vector<std::string> OidcKeys = {"oidcClientSecret.txt"};

namespace {

using Keys = std::vector<std::string>;

constexpr std::string_view kOAuthKey = "oauth.txt";
// The name users have always written for the pass-through file.
constexpr std::string_view kOAuthJaasKey = "oauth-jass.conf";

errors::Result<cred::OAuthKafkaAuthentication> oauthJaasPassThrough(const internalJaaS& jaas,
                                                                    const v1beta1::KafkaZkAuthentication& auth) {
  const std::string key(kOAuthJaasKey);
  cred::OAuthKafkaAuthentication out;
  cred::JaaSPassThrough pt;
  pt.JaaSConfig = cred::JaaSConfig{};
  pt.JaaSConfig->ExpectedKeyName = key;
  if (auto it = jaas.credentials.find(key); it != jaas.credentials.end()) out.FormattedJaasConfig = it->second;
  if (jaas.JaaSLoadType == secrets::LoadTypeSecret) {
    if (!jaas.credentials.contains(key))
      return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue,
                                       "required at least one of the keys " + common::ListText(Keys{key}) +
                                           " in secretRef " + jaas.SecretRef + " for authtype " + auth.type));
    pt.JaaSConfig->MountPath = SecretMountPath(jaas.SecretRef);
    pt.JaaSConfig->SecretNameRefEnabled = true;
    pt.JaaSConfig->SecretName = jaas.SecretRef;
    pt.JaaSConfig->FileAbsolutePath = pt.JaaSConfig->MountPath + "/" + key;
  } else {
    pt.DirectoryPathEnabled = true;
    pt.DirectoryAbsolutePath = jaas.DirectoryPathInContainer + "/" + key;
  }
  out.JaaSPassThrough = std::move(pt);
  return out;
}

}  // namespace

errors::Result<cred::OAuthKafkaAuthentication> Loader::OAuthForListeners(
    bool server, const v1beta1::KafkaZkAuthentication& auth, std::string_view listenerType,
    std::string_view listenerName, std::string_view /*componentName*/, bool replicationPiggybacksInternal) const {
  if (!auth.jaasConfig && !auth.jaasConfigPassThrough) {
    bool needed = (replicationPiggybacksInternal && listenerType == "internal" && listenerName == "internal") ||
                  (listenerType == "replication" && listenerName == "replication");
    if (needed)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "missing jaas configuration in CR: either authentication.jaasConfig or "
                                       "authentication.jaasConfigPassThrough for oauth"));
    return cred::OAuthKafkaAuthentication{};
  }
  auto jaas = Transform(auth);
  if (!jaas) return std::unexpected(jaas.error());
  if (jaas->JaaSPassThrough) return oauthJaasPassThrough(*jaas, auth);

  const std::string key(kOAuthKey);
  cred::OAuthKafkaAuthentication out;
  cred::JaaSConfig ref;
  ref.SecretNameRefEnabled = true;
  ref.SecretName = jaas->SecretRef;
  ref.ExpectedKeyName = key;
  ref.MountPath = SecretMountPath(jaas->SecretRef);
  ref.FileAbsolutePath = ref.MountPath + "/" + key;
  out.JaaSConfig = std::move(ref);
  auto file = jaas->credentials.find(key);
  if (file == jaas->credentials.end()) {
    if (server) return out;
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     common::ListText(Keys{key}) + " in secretRef " + jaas->SecretRef +
                                         " is required for kafka client authentication"));
  }
  if (server) log.Debug("using user provided interbroker credentials", "secretRef", jaas->SecretRef);
  auto c = RetrieveClientCredentials(file->second);
  if (!c)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     "error retrieving client credentials in " + key + " in secretRef " +
                                         jaas->SecretRef + ": " + c.error().Text()));
  out.FormattedClientCredential = FormattedClientCredential(*c);
  out.ClientCredential = std::move(*c);
  return out;
}

errors::Result<cred::OAuthRestAuthentication> Loader::OAuthForRest(
    bool server, const std::optional<v1beta1::OAuthAuthentication>& auth) const {
  if (!auth)
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "oauthForRest: missing authentication.oauth struct"));
  if (!auth->secretRef.empty() && !auth->directoryPathInContainer.empty())
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "only one of secretRef or directoryPathInContainer can be set"));
  auto loaded = Load(auth->directoryPathInContainer, auth->secretRef);
  if (loaded.err) return std::unexpected(loaded.err);
  const secrets::Credential& c = *loaded.value;
  const std::string key(kOAuthKey);
  cred::OAuthRestAuthentication out;
  if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
    out.MountPath = c.DirectoryPathInContainer;
    out.FileAbsolutePath = out.MountPath + "/" + key;
    return out;
  }
  auto file = c.Data.find(key);
  if (file == c.Data.end())
    return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue,
                                     "required key [" + key + "] missing in secretRef [" + c.SecretRef +
                                         "] for auth type [oauth]"));
  out.SecretRefName = c.SecretRef;
  out.MountPath = SecretMountPath(c.SecretRef);
  out.FileAbsolutePath = out.MountPath + "/" + key;
  auto credential = RetrieveClientCredentials(file->second);
  if (!credential) {
    if (!server)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       key + " in secretRef " + c.SecretRef + ": " + credential.error().Text()));
    // The server reads the mounted file itself: a file the operator cannot
    // read leaves it the empty credential, which holds no secret.
    credential = cred::OAuthClientCredential{};
  }
  out.FormattedClientCredential = FormattedClientCredential(*credential);
  out.ClientCredential = std::move(*credential);
  return out;
}

errors::Result<cred::OidcAuthentication> Loader::Oidc(const v1beta1::OidcAuthentication& auth) const {
  auto loaded = Load(auth.directoryPathInContainer, auth.secretRef);
  if (loaded.err) return std::unexpected(loaded.err);
  const secrets::Credential& c = *loaded.value;
  cred::OidcAuthentication out;
  if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
    out.MountPath = c.DirectoryPathInContainer;
    out.FileAbsolutePath = out.MountPath + "/" + OidcKeys[0];
    return out;
  }
  const std::string* key = FirstPresentKey(OidcKeys, c.Data);
  if (key == nullptr) return std::unexpected(secrets::MissingOneOf(OidcKeys, c.SecretRef, "auth type [Oidc]"));
  out.SecretRefName = c.SecretRef;
  out.MountPath = SecretMountPath(c.SecretRef);
  out.FileAbsolutePath = out.MountPath + "/" + *key;
  if (secrets::CredentialLines(c.Data.at(*key)).size() < 2)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     *key + " in secretRef " + c.SecretRef +
                                         " is not formatted correctly for clientId/clientSecret"));
  return out;
}

errors::Result<tf::AuthenticationConfig> loadOauthFromKafkaZkAuth(const Loader& l, bool server,
                                                                  const v1beta1::KafkaZkAuthentication& auth,
                                                                  std::string_view listenerType,
                                                                  std::string_view listenerName,
                                                                  std::string_view componentName,
                                                                  bool replicationPiggybacksInternal) {
  auto r = l.OAuthForListeners(server, auth, listenerType, listenerName, componentName,
                               replicationPiggybacksInternal);
  if (!r) return std::unexpected(r.error());
  if (auth.oauthSettings) r->OAuthSettings = tf::NewOAuthSettings(*auth.oauthSettings);
  return tf::AuthenticationConfig{true, std::move(*r), "oauth"};
}

errors::Result<tf::AuthenticationConfig> loadOauthFromOAuthAuthentication(
    const Loader& l, bool server, const std::optional<v1beta1::OAuthAuthentication>& auth) {
  auto r = l.OAuthForRest(server, auth);
  if (!r) return std::unexpected(r.error());
  r->OAuthSettings = tf::NewOAuthSettings(auth->configuration);
  return tf::AuthenticationConfig{true, std::move(*r), "oauth"};
}

errors::Result<tf::AuthenticationConfig> loadOidc(const Loader& l, const v1beta1::OidcAuthentication& auth) {
  auto r = l.Oidc(auth);
  if (!r) return std::unexpected(r.error());
  return tf::AuthenticationConfig{true, std::move(*r), "oidc"};
}

}  // namespace ostrel::transformers::authentication

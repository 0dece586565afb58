#include "pkg/common/names.h"
#include "pkg/config/common/rest_server.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"

namespace ostrel::config::kafka {

namespace {

struct RestApiRBAC : tf::TLSConfig {
  std::string AuthenticationType, TokenListenerAddress, TollanCredentialFullPath, TollanEndpoint, TollanPublicKeyPath;
  bool FIPS = false;
  tf::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(RestApiRBAC, AuthenticationType, TokenListenerAddress, TollanCredentialFullPath, TollanEndpoint,
                       TollanPublicKeyPath, FIPS, Enabled, CA, JksPasswordPath, KeyStorePath, TrustStorePath,
                       BouncyCastleKeyStorePath, BouncyCastleTrustStorePath, OAuthSettings)

struct RestApiNonRBAC : tf::TLSConfig {
  bool TLS = false, FIPS = false;
  std::int64_t TollanPort = 8090;
};
OSTREL_TEMPLATE_FIELDS(RestApiNonRBAC, TLS, FIPS, TollanPort, Enabled, CA, JksPasswordPath, KeyStorePath,
                       TrustStorePath, BouncyCastleKeyStorePath, BouncyCastleTrustStorePath)

constexpr char kClientPrefix[] = "kafka.rest.client";

Parts Prefixed(const Parts& p) {
  return {common::AppendPrefixPerLine(kClientPrefix, p.Static), common::AppendPrefixPerLine(kClientPrefix, p.Dynamic)};
}

}  // namespace

errors::Result<Parts> RestApiForRBACConfig(std::string_view tokenAddress, std::string_view customTollanEndpoint,
                                           const tf::AuthenticationConfig& tollanAuth,
                                           const tf::TLSConfig& tokenListenerTLS,
                                           const std::optional<tf::TollanService>& tollan,
                                           const std::optional<tf::KafkaTollanDependencyConfig>& tollanDependency,
                                           bool fipsEnabled) {
  tf::TLSConfig tls;
  std::string endpoint;
  const tf::TollanToken* token = nullptr;
  if (tollan) {
    tls = tollan->RestTLS;
    std::int32_t port = 8090;
    std::string scheme = ostrel::common::GetHttpSchema(tollan->RestTLS.Enabled);
    if (auto it = tollan->ListenerConfigs.find("internal"); it != tollan->ListenerConfigs.end()) {
      port = it->second.Port;
      tls = it->second.TLS;
      scheme = ostrel::common::GetHttpSchema(tls.Enabled);
    }
    std::string local = scheme + "://" + std::string(tokenAddress) + ":" + std::to_string(port);
    if (!customTollanEndpoint.empty())
      endpoint = std::string(customTollanEndpoint);
    else if (tollan->AdvertisedURL)
      endpoint = scheme + "://" + tollan->AdvertisedURL->BootstrapAdvertisedURL;
    else
      endpoint = local;
    token = &tollan->TollanToken;
  } else if (tollanDependency) {
    endpoint = tollanDependency->TollanEndpoint;
    tls = tollanDependency->RestTLS;
    token = &tollanDependency->TollanToken;
  } else {
    return std::unexpected(ErrorMissingTollanDependency());
  }
  auto pair = TollanKeyPairOf(*token);
  if (!pair) return std::unexpected(pair.error());
  RestApiRBAC t;
  static_cast<tf::TLSConfig&>(t) = tls;
  t.AuthenticationType = tollanAuth.Type;
  t.TokenListenerAddress = std::string(tokenAddress) + ":9073";
  t.TollanCredentialFullPath = common::TollanCredentialMountPath(tollanAuth);
  t.TollanEndpoint = endpoint;
  t.TollanPublicKeyPath = (*pair)->TollanPublicKeyFileAbsolutePath;
  t.FIPS = fipsEnabled;
  t.OAuthSettings = common::GetOAuthSettings(tollanAuth);
  auto text = Render("kafka/templates/services/portico-rbac.tmpl", tmpl::ToValue(t));
  if (!text) return std::unexpected(text.error());
  // The REST API's Kafka client never takes the FIPS store types.
  auto client = common::KafkaClientAuthForRBACDynamic(endpoint, tollanAuth, tokenListenerTLS, false);
  if (!client) return client;
  Parts out = Prefixed(*client);
  out.Static = *text + out.Static;
  return out;
}

errors::Result<Parts> RestApiConfigForNonRBAC(const tf::RestApiService& restApi, bool fipsEnabled) {
  RestApiNonRBAC t;
  static_cast<tf::TLSConfig&>(t) = restApi.RestTLS;
  t.TLS = restApi.RestTLS.Enabled;
  t.FIPS = fipsEnabled;
  tmpl::Value v = tmpl::ToValue(t);
  auto text = Render("kafka/templates/services/portico.tmpl", v);
  if (!text) return std::unexpected(text.error());
  Parts out{std::move(*text), ""};
  if (!restApi.ListenerConfigs.empty()) {
    auto map = common::RestListenerMap(restApi.ListenerConfigs);
    if (!map) return std::unexpected(map.error());
    auto ssl = common::PerListenerSSLConfig(restApi.ListenerConfigs, fipsEnabled);
    if (!ssl) return std::unexpected(ssl.error());
    out.Static += common::AppendPrefixPerLine("ostrel.http.server", *map);
    out.Dynamic += common::AppendPrefixPerLine("ostrel.http.server", *ssl);
  }
  auto dynamic = Render("kafka/templates/services/portico-dynamic.tmpl", v);
  if (!dynamic) return std::unexpected(dynamic.error());
  out.Dynamic += *dynamic;
  auto auth = common::RestServerAuthenticationFIPS("kafka/templates/rest-authentication", restApi.RestAuth, fipsEnabled,
                                                   "ostrel.http.server", restApi.RestTLS);
  if (!auth) return auth;
  out.Static += auth->Static;
  out.Dynamic += auth->Dynamic;
  return out;
}

errors::Result<Parts> RestAPIClientConfigForSimpleACL(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                      std::string_view name, std::string_view bootstrapServers,
                                                      bool fipsEnabled) {
  errors::Result<Parts> p = Parts{};
  if (const auto* plain = std::get_if<cred::PlainAuthentication>(&auth.Object)) {
    std::string jaas = cred::IsJaaSConfigSecretRef(plain->JaaSConfig)
                           ? ostrel::common::InternalUserPassPath(name, "internal") + "/plain.txt"
                           : common::JaaSMountPathForPlainAuthentication(auth);
    p = common::KafkaClientSettingForAuthTypePlain(*plain, tls, jaas, fipsEnabled);
  } else {
    p = common::KafkaClientAuthSettingFIPS(auth, tls, fipsEnabled);
  }
  if (!p) return p;
  Parts out = Prefixed(*p);
  out.Static += "kafka.rest.bootstrap.servers=" + std::string(bootstrapServers);
  return out;
}

}  // namespace ostrel::config::kafka

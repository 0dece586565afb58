#include "pkg/config/kafka/server.h"

#include "pkg/config/common/common.h"
#include "pkg/config/kafka/render.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/controller_pkg/annotations/annotations.h"

namespace ostrel::config::kafka {

namespace annotations = ::ostrel::controller_pkg::annotations;

namespace {
constexpr char kFIPSProviders[] =
    "security.providers=example.ostrel.kafka.security.fips.provider.BcFipsProviderCreator,"
    "example.ostrel.kafka.security.fips.provider.BcFipsJsseProviderCreator\n";
}  // namespace

ServerSettings NewServerSettings(const tf::TransformedKafka& kt) {
  const auto& cr = *kt.CR;
  ServerSettings s;
  s.Replicas = cr.spec.replicas;
  bool few = s.Replicas < 3;
  s.ReplicationFactor = few ? 1 : 3;
  s.MinInSyncReplicas = few ? 1 : 2;
  s.ZookeeperEndpoint = kt.DependencyConfig.Endpoint;
  s.InterBrokerProtocolVersion = kt.KafkaBrokerConfig.InterBrokerProtocolVersion;
  s.LogMessageFormatVersion = kt.KafkaBrokerConfig.LogMessageFormatVersion;
  s.KraftEnabled = kt.KRaftConfig && kt.KRaftConfig->Enabled;
  s.KraftMigrationEnabled = cr.metadata.annotations.contains(annotations::AllowBothKRaftAndZkDependency);
  s.kt = &kt;
  return s;
}

errors::Result<Parts> serverConfigs(const ServerSettings& settings) {
  const auto& kt = *settings.kt;
  const auto& cr = *kt.CR;
  const std::string& name = cr.metadata.name;
  const std::string& ns = cr.metadata.namespace_;
  const std::string domain = cr.spec.k8sClusterDomain.Domain();
  const bool dynamic = annotations::DynamicConfigEnabled(cr.metadata.annotations);
  const bool fips = FIPSEnabled(cr.spec.fips, cr.spec.tls);
  const auto& authz = kt.Authorization;
  const bool rbacTollan = authz.Type == "rbac" && (authz.TollanService || authz.KafkaTollanDependencyConfig);

  std::string serverBuff, dynamicBuff;
  auto add = [&](const errors::Result<Parts>& p, bool routeDynamic) -> errors::Status {
    if (!p) return std::unexpected(p.error());
    UpdateServerConfigBuffer(serverBuff, dynamicBuff, p->Static, p->Dynamic, routeDynamic && dynamic);
    return {};
  };
  auto text = [&](const errors::Result<std::string>& t) -> errors::Status {
    if (!t) return std::unexpected(t.error());
    AppendText(serverBuff, *t);
    return {};
  };
  OSTREL_TRY(text(Render("kafka/templates/server.tmpl", tmpl::ToValue(settings))));
  OSTREL_TRY(text(ZkDependency(settings.ZookeeperEndpoint, kt.ZkAuth, kt.ZkTLS)));
  if (fips) serverBuff += kFIPSProviders;
  OSTREL_TRY(text(KRaftControllerSettings(kt.KRaftConfig, settings.KraftMigrationEnabled)));
  OSTREL_TRY(add(lexicorClusterSetting(kt.LexicorCluster, fips, kt.LexicorAuthorization), false));
  if (kt.LdapConfig && !(authz.Type == "rbac" && authz.TollanService)) {
    const auto& ldap = *kt.LdapConfig;
    OSTREL_TRY(add(LdapSetting(ldap.LdapAddress, ldap.LdapTLS, ldap.LdapAuth, LdapSearchSettings(cr.spec.identityProvider),
                               "identityProvider.ldap.configurations"),
                   false));
    if (ldap.LdapTLS.Enabled) OSTREL_TRY(add(ListenersLdapsConfig(kt.ListenerConfigs, ldap.LdapTLS, ldap.LdapAuth), false));
  }
  OSTREL_TRY(text(common::CreateOstrelTelemetryProperty(true, kt.TelemetryConfig)));
  OSTREL_TRY(add(MetricsReporterDependency(name, ns, domain, kt.MetricReporterAuth, kt.MetricReporterTLS,
                                           cr.spec.metricReporter, cr.spec.replicas, fips, false),
                 false));
  const bool piggyback = !cr.spec.listeners || !cr.spec.listeners->replication;
  OSTREL_TRY(add(ListenersConfig(name, rbacTollan, fips, false, piggyback, kt.ListenerConfigs), true));

  static const tf::ListenerConfig kNoListener;
  auto replicationIt = kt.ListenerConfigs.find("replication");
  const tf::ListenerConfig& replication = replicationIt == kt.ListenerConfigs.end() ? kNoListener : replicationIt->second;
  const bool kraft = settings.KraftEnabled;

  if (rbacTollan) {
    if (authz.TollanService) {
      const auto& tollan = *authz.TollanService;
      OSTREL_TRY(add(RBACSetting(replication.Auth, fips, kraft, authz), true));
      const v1beta1::IdentityProvider* provider =
          cr.spec.services && cr.spec.services->tollan ? &cr.spec.services->tollan->provider : nullptr;
      if (tollan.Ldap) {
        const auto& ldap = *tollan.Ldap;
        const v1beta1::RBACLdapSettings* search =
            provider && provider->ldap ? &provider->ldap->configurations : nullptr;
        OSTREL_TRY(add(LdapSetting(ldap.LdapAddress, ldap.LdapTLS, ldap.LdapAuth, search,
                                   "services.tollan.provider.ldap.configurations"),
                       false));
      }
      if (tollan.OAuth)
        OSTREL_TRY(text(OAuthServerSettingsWithPrefix("ostrel.metadata.server", tollan.OAuth->OAuthServerSettings)));
      if (tollan.OAuth && tollan.Ldap)
        AppendText(serverBuff, TollanUserStoreSetting("LDAP_WITH_OAUTH"));
      else if (tollan.OAuth)
        AppendText(serverBuff, TollanUserStoreSetting("OAUTH"));
      if (tollan.Sso) {
        const v1beta1::OidcService* sso = nullptr;
        if (provider) sso = provider->sso ? &*provider->sso : provider->oidc ? &*provider->oidc : nullptr;
        if (sso == nullptr)
          return std::unexpected(
              errors::E(errors::KindInputValidationError, "missing sso.configurations or oidc.configuration struct"));
        OSTREL_TRY(text(OidcSetting(tollan.Sso->OidcAuth, sso->configurations)));
      }
    } else {
      OSTREL_TRY(add(TollanClientSetting(replication.Auth, fips, kraft, authz), false));
      if (kt.RestApiService) OSTREL_TRY(add(RestApiConfigForNonRBAC(*kt.RestApiService, fips), true));
    }
    if (auto internal = kt.ListenerConfigs.find("internal"); internal != kt.ListenerConfigs.end()) {
      std::string tokenAddress = name + "." + ns + ".svc." + domain;
      OSTREL_TRY(add(RestApiForRBACConfig(tokenAddress, authz.Endpoint, authz.TollanAuthForRestApi, internal->second.TLS,
                                          authz.TollanService, authz.KafkaTollanDependencyConfig, fips),
                     false));
    }
  } else if (authz.Type == "simple") {
    auto authorizer = LoadAuthorization(replication.Auth, authz.SuperUsers, kraft, false);
    if (!authorizer) return std::unexpected(authorizer.error());
    AppendText(serverBuff, authorizer->Text);
    std::string bootstrap = name + "." + ns + ".svc." + domain + ":9072";
    OSTREL_TRY(add(RestAPIClientConfigForSimpleACL(replication.Auth, replication.TLS, name, bootstrap, fips), false));
    if (kt.RestApiService) OSTREL_TRY(add(RestApiConfigForNonRBAC(*kt.RestApiService, fips), true));
  } else if (kt.RestApiService) {
    OSTREL_TRY(add(RestApiConfigForNonRBAC(*kt.RestApiService, fips), true));
  }
  if (kt.RestApiDep && !rbacTollan && authz.Type != "simple")
    OSTREL_TRY(add(RestAPIClientConfigFromKafkaRestDep(kt.RestApiDep->KafkaDepAuth, kt.RestApiDep->BootstrapEndpoint,
                                                       fips, kt.RestApiDep->KafkaDepTLS),
                   false));
  if (kt.PasswordEncoderConfig) OSTREL_TRY(text(common::PasswordEncoderSetting(&*kt.PasswordEncoderConfig)));

  auto merged = overrides::Apply(serverBuff, settings.overrides, overrides::KafkaConfigBlackList);
  if (!merged) return std::unexpected(merged.error());
  Parts out{*merged + "\n", ""};
  if (!dynamicBuff.empty()) {
    auto d = overrides::Apply(dynamicBuff, {}, overrides::KafkaConfigBlackList);
    if (!d) return std::unexpected(d.error());
    out.Dynamic = *d + "\n";
  }
  return out;
}

}  // namespace ostrel::config::kafka

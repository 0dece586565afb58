#include "pkg/common/names.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"

namespace ostrel::config::kafka {

namespace {

struct OstrelMetricsReporter : tf::TLSConfig {
  std::string Endpoint;
  std::int32_t ReplicationFactor = 0;
  std::uint64_t PublishMs = 30000;
  std::string Protocol, AuthenticationType, MountPath;
  bool IsJaaSPassThrough = false;
  bool MTLS = false, FIPS = false;
  tf::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(OstrelMetricsReporter, Endpoint, ReplicationFactor, PublishMs, Protocol, AuthenticationType,
                       MountPath, IsJaaSPassThrough, CA, KeyStorePath, TrustStorePath, BouncyCastleKeyStorePath,
                       BouncyCastleTrustStorePath, JksPasswordPath, MTLS, FIPS, OAuthSettings)

}  // namespace

std::string getEndpoint(std::string_view crName, std::string_view ns, std::string_view clusterDomain,
                        const std::optional<v1beta1::KafkaMetricsReporter>& reporter) {
  if (reporter && !reporter->bootstrapEndpoint.empty()) return reporter->bootstrapEndpoint;
  return std::string(crName) + "." + std::string(ns) + ".svc." + std::string(clusterDomain) + ":9071";
}

errors::Result<Parts> MetricsReporterDependency(std::string_view name, std::string_view ns,
                                                std::string_view clusterDomain, const tf::AuthenticationConfig& auth,
                                                const tf::TLSConfig& tls,
                                                const std::optional<v1beta1::KafkaMetricsReporter>& reporter,
                                                std::int32_t replicas, bool fipsEnabled, bool isKRaftController) {
  if (reporter && !reporter->enabled) return Parts{};
  if (auth.Type == "mtls" && !tls.Enabled)
    return std::unexpected(errors::E("metric-reporter tls configuration required for mtls authentication"));
  OstrelMetricsReporter t;
  t.IsJaaSPassThrough = common::IsJaaSPassThrough(auth);
  if (!reporter) {
    if (t.IsJaaSPassThrough && auth.Type != "ldap") return Parts{};
    if (isKRaftController) return Parts{};
    t.ReplicationFactor = replicas < 3 ? 1 : 3;
    if (auth.Type == "plain") {
      t.MountPath = ostrel::common::InternalUserPassPath(name, "internal") + "/plain.txt";
    } else if (auth.Type == "ldap") {
      t.MountPath = common::JaaSMountPathForPlainAuthentication(auth);
      t.IsJaaSPassThrough = true;
    } else if (auth.Type == "oauth") {
      t.MountPath = common::JaaSMountPathForPlainAuthentication(auth);
      t.OAuthSettings = common::GetOAuthSettings(auth);
    }
  } else {
    t.MountPath = common::JaaSMountPathForPlainAuthentication(auth);
    if (isKRaftController && reporter->bootstrapEndpoint.empty()) return Parts{};
    t.ReplicationFactor = reporter->replicationFactor;
    // An explicit reporter logs in with the same OAuth settings as a derived
    // one: without them its OAuth login has no token endpoint.
    if (auth.Type == "oauth") t.OAuthSettings = common::GetOAuthSettings(auth);
  }
  t.Endpoint = getEndpoint(name, ns, clusterDomain, reporter);
  t.Protocol = common::KafkaSecurityProtocol(auth, tls);
  t.AuthenticationType = auth.Type;
  static_cast<tf::TLSConfig&>(t) = tls;
  t.MTLS = auth.Type == "mtls";
  t.FIPS = fipsEnabled;
  tmpl::Value v = tmpl::ToValue(t);
  return Both(Render("kafka/templates/metric-reporter/reporter.tmpl", v),
              Render("kafka/templates/metric-reporter/reporter-dynamic.tmpl", v));
}

}  // namespace ostrel::config::kafka

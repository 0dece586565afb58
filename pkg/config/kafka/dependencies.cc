#include "pkg/config/common/rest_server.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"

namespace ostrel::config::kafka {

namespace {

struct KRaft {
  std::string Voters, Listeners;
  float FormatVersion = 3.4f;
  std::string ProcessRoles;
};
OSTREL_TEMPLATE_FIELDS(KRaft, Voters, Listeners, FormatVersion, ProcessRoles)

struct LXCR {
  std::string URL, MountPath, AuthenticationType;
  tf::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(LXCR, URL, MountPath, AuthenticationType, OAuthSettings)

}  // namespace

errors::Result<std::string> ZkDependency(std::string_view endpoint, const tf::AuthenticationConfig& auth,
                                         const tf::TLSConfig& tls) {
  if (endpoint.empty()) return std::string();
  std::string out = "zookeeper.connect=" + std::string(endpoint) + "\nzookeeper.session.timeout.ms=22500\n";
  auto loadTLSConfig = [&](bool mtls) {
    return Render("kafka/templates/authentication/zookeeper/tls.tmpl", tmpl::ToValue(WithSwitches(tls, mtls, false)));
  };
  errors::Result<std::string> more = std::string();
  bool isMTLS = std::holds_alternative<cred::MutualTLS>(auth.Object);
  if (auth.Enabled && isMTLS) {
    if (!tls.Enabled)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "zookeeper client: missing tls configuration for mtls authentication"));
    more = loadTLSConfig(true);
  } else if (tls.Enabled) {
    // Digest logins reach the broker through the JVM options; the client TLS
    // settings are the same as without authentication.
    more = loadTLSConfig(false);
  }
  if (!more) return more;
  return out + *more;
}

errors::Result<std::string> KRaftControllerSettings(const std::optional<tf::KRaftConfig>& kraft, bool migration) {
  if (!kraft || !kraft->Enabled) return std::string();
  KRaft t{kraft->ControllerQuorumVoters, "CONTROLLER", 3.4f, migration ? "" : "broker"};
  return Render("kafka/templates/dependencies/kraft.tmpl", tmpl::ToValue(t));
}

errors::Result<Parts> lexicorClusterSetting(const std::optional<tf::LexicorClusterDependencyConfig>& lexicor, bool fips,
                                            const tf::TollanVanthDependencyConfig& authorization) {
  if (!lexicor) return Parts{};
  const std::string prefix = "ostrel";
  bool mtls = false;
  LXCR t;
  if (authorization.Enabled) {
    t.MountPath = common::TollanCredentialMountPath(authorization.TollanAuth);
    t.AuthenticationType = authorization.TollanAuth.Type;
  }
  const auto& auth = lexicor->RestAuth;
  if (auth.Enabled) {
    if (std::holds_alternative<cred::MutualTLS>(auth.Object)) {
      if (!lexicor->RestTLS.Enabled)
        return std::unexpected(errors::E("missing tls configuration for mutual authentication for lexicor"));
      mtls = true;
    } else if (const auto* b = std::get_if<cred::BasicAuthentication>(&auth.Object)) {
      t.MountPath = b->FileAbsolutePath;
      t.AuthenticationType = b->Type;
    } else if (const auto* o = std::get_if<cred::OAuthRestAuthentication>(&auth.Object)) {
      t.MountPath = o->FileAbsolutePath;
      t.AuthenticationType = "oauth";
      t.OAuthSettings = o->OAuthSettings;
    } else {
      return std::unexpected(errors::E(" " + auth.Type + " auth type for lexicor not supported"));
    }
  }
  Parts tlsLines;
  if (lexicor->RestTLS.Enabled) {
    auto p = common::RestTLSClientSideSettingFIPS(mtls, fips, lexicor->RestTLS);
    if (!p) return p;
    tlsLines = {common::AppendPrefixPerLine(prefix, p->Static), common::AppendPrefixPerLine(prefix, p->Dynamic)};
  }
  t.URL = lexicor->URL;
  auto text = Render("kafka/templates/dependencies/lxcr.tmpl", tmpl::ToValue(t));
  if (!text) return std::unexpected(text.error());
  return Parts{*text + tlsLines.Static, std::move(tlsLines.Dynamic)};
}

errors::Result<Parts> RestAPIClientConfigFromKafkaRestDep(const tf::AuthenticationConfig& auth,
                                                          std::string_view bootstrapEndpoint, bool fips,
                                                          const tf::TLSConfig& tls) {
  auto p = common::KafkaClientAuthSettingFIPS(auth, tls, fips);
  if (!p) return p;
  Parts out{common::AppendPrefixPerLine("kafka.rest.client", p->Static),
            common::AppendPrefixPerLine("kafka.rest.client", p->Dynamic)};
  out.Static += "kafka.rest.bootstrap.servers=" + std::string(bootstrapEndpoint);
  return out;
}

}  // namespace ostrel::config::kafka

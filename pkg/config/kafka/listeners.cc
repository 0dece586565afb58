#include <algorithm>
#include <set>
#include <vector>

#include "pkg/common/names.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"
#include "platform/gotext/gotext.h"

namespace ostrel::config::kafka {

namespace {

constexpr char kDefaultPrincipalRules[] = "RULE:^CN=([a-zA-Z0-9.]*).*$/$1/L, DEFAULT";

// The settings of one listener's templates.
struct Listener {
  std::string Name, Protocol, AuthenticationType, JaaSFullPath, APIKeyFullPath;
  TlsView TLS;
  bool MTLS = false, IsJaaSPassThrough = false;
  std::string PrincipalMappingRules;
  bool FIPS = false, IsKRaftController = false;
  tf::OAuthSettings OAuthSettings;
  // "listener.name." + the name in lower case + "." (Kafka reads the
  // per-listener keys under the lower-cased listener name).
  std::string Prefix;
};
OSTREL_TEMPLATE_FIELDS(Listener, Name, Protocol, AuthenticationType, JaaSFullPath, APIKeyFullPath, TLS, MTLS,
                       IsJaaSPassThrough, PrincipalMappingRules, FIPS, IsKRaftController, OAuthSettings, Prefix)

std::string Prefix(std::string_view name) { return "listener.name." + AsciiLower(name) + "."; }

std::string Join(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// The SASL mechanism a listener's authentication gives other brokers and
// controllers; empty for types without one.
std::string Mechanism(const tf::AuthenticationConfig& auth, const std::string& current) {
  if (auth.Type == "plain" || auth.Type == "ldap") return "PLAIN";
  if (auth.Type == "oauth") return "OAUTHBEARER";
  return current;
}

bool ValidNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

errors::Status ValidateListenerNames(const ListenerConfigs& configs) {
  std::set<std::string> seen;
  for (const auto& [key, l] : configs) {
    for (const std::string* name : {&key, &l.Name}) {
      if (name->empty() || !std::all_of(name->begin(), name->end(), ValidNameChar) ||
          (name == &key && !seen.insert(AsciiLower(key)).second))
        return std::unexpected(errors::E(errors::KindInputValidationError,
                                         "listener name " + gotext::Quote(*name) + " is not allowed"));
    }
  }
  return {};
}

ListenerMapping getListenerMappings(bool rbac, bool isKRaftController, const ListenerConfigs& configs) {
  std::vector<std::string> listeners, protocols;
  std::string interBroker, controller;
  // In key order, so that every run gives the same result.
  for (const auto& [key, l] : configs) {
    std::string protocol = common::KafkaSecurityProtocol(l.Auth, l.TLS);
    if (rbac && key == "token") protocol = l.TLS.Enabled ? "SASL_SSL" : "SASL_PLAINTEXT";
    std::string upper = AsciiUpper(l.Name);
    bool isController = key == "controller";
    if (isKRaftController == isController) listeners.push_back(upper + "://:" + std::to_string(l.Port));
    protocols.push_back(upper + ":" + protocol);
    if (key == "replication") interBroker = Mechanism(l.Auth, interBroker);
    if (isController) controller = Mechanism(l.Auth, controller);
  }
  // A KRaft controller talks to its peers over the controller listener, so
  // that listener's mechanism decides, whatever a replication listener says.
  if (isKRaftController) interBroker = controller;
  return ListenerMapping{Join(std::move(listeners)), Join(std::move(protocols)), interBroker, controller, interBroker};
}

std::string apiKeyFilePath(const tf::AuthenticationConfig& auth, std::string_view crName, std::string_view name) {
  if (!std::holds_alternative<cred::PlainAuthentication>(auth.Object)) return "";
  return ostrel::common::InternalUserPassPath(crName, name) + "/apikeys.json";
}

namespace {
std::string DefaultJaaSFile(std::string_view crName, std::string_view name) {
  return ostrel::common::InternalUserPassPath(crName, name) + "/plain.txt";
}
}  // namespace

errors::Result<std::string> JaasMountPathForJaasConfig(const tf::AuthenticationConfig& auth, std::string_view crName,
                                                       std::string_view name) {
  if (const auto* o = std::get_if<cred::OAuthKafkaAuthentication>(&auth.Object)) {
    if (!o->JaaSConfig) return std::unexpected(errors::E("JaaSConfig cannot be nil for OAuthKafkaAuthentication"));
    return o->JaaSConfig->FileAbsolutePath;
  }
  return DefaultJaaSFile(crName, name);
}

errors::Result<std::string> jaaSFilePath(const tf::AuthenticationConfig& auth, std::string_view crName,
                                         std::string_view name, bool isJaaSPassThrough) {
  if (isJaaSPassThrough) return common::JaaSMountPathForPlainAuthentication(auth);
  return JaasMountPathForJaasConfig(auth, crName, name);
}

errors::Result<Parts> ListenersConfig(std::string_view crName, bool rbac, bool fips, bool isKRaftController,
                                      bool replicationPiggybacksInternal, const ListenerConfigs& configs) {
  if (auto ok = ValidateListenerNames(configs); !ok) return std::unexpected(ok.error());
  Parts out;
  auto map = Render("kafka/templates/listeners/listener_map.tmpl",
                    tmpl::ToValue(getListenerMappings(rbac, isKRaftController, configs)));
  if (!map) return std::unexpected(map.error());
  out.Static = std::move(*map);
  for (const auto& [key, l] : configs) {
    Listener t;
    t.IsJaaSPassThrough = common::IsJaaSPassThrough(l.Auth);
    t.PrincipalMappingRules = l.PrincipalMappingRules;
    if (l.Auth.Type == "mtls" && rbac && (l.Name == "replication" || l.Name == "internal" || l.Name == "external") &&
        t.PrincipalMappingRules.empty())
      t.PrincipalMappingRules = kDefaultPrincipalRules;
    t.Name = l.Name;
    t.Prefix = Prefix(l.Name);
    t.Protocol = common::KafkaSecurityProtocol(l.Auth, l.TLS);
    t.AuthenticationType = l.Auth.Type;
    t.APIKeyFullPath = apiKeyFilePath(l.Auth, crName, l.Name);
    t.TLS = View(l.TLS);
    t.MTLS = l.Auth.Type == "mtls";
    t.FIPS = fips;
    t.IsKRaftController = isKRaftController;
    if (l.Auth.Type == "oauth") t.OAuthSettings = common::GetOAuthSettings(l.Auth);
    bool loginListener = l.Name == "replication" || l.Name == "controller";
    if (!(l.Auth.Type == "oauth" && !t.IsJaaSPassThrough && !loginListener)) {
      auto path = jaaSFilePath(l.Auth, crName, l.Name, t.IsJaaSPassThrough);
      if (!path) return std::unexpected(path.error());
      t.JaaSFullPath = std::move(*path);
    }
    if (l.Name == "token") t.AuthenticationType = "oauthbearer";
    if (l.Name == "replication" && replicationPiggybacksInternal) {
      t.APIKeyFullPath = apiKeyFilePath(l.Auth, crName, "internal");
      auto path = jaaSFilePath(l.Auth, crName, "internal", t.IsJaaSPassThrough);
      if (!path) return std::unexpected(path.error());
      t.JaaSFullPath = std::move(*path);
    }
    tmpl::Value v = tmpl::ToValue(t);
    auto s = Render("kafka/templates/listeners/listener.tmpl", v);
    if (!s) return std::unexpected(s.error());
    auto d = Render("kafka/templates/listeners/listener-dynamic.tmpl", v);
    if (!d) return std::unexpected(d.error());
    out.Static += *s;
    out.Dynamic += *d;
  }
  return out;
}

errors::Result<Parts> ListenersLdapsConfig(const ListenerConfigs& configs, const tf::TLSConfig& ldapTLS,
                                           const tf::AuthenticationConfig& ldapAuth) {
  Parts out;
  for (const auto& [key, l] : configs) {
    if (l.Auth.Type != "ldap") continue;
    Listener t;
    t.Name = l.Name;
    t.Prefix = Prefix(l.Name);
    t.TLS = View(ldapTLS);
    t.MTLS = ldapAuth.Type == "mtls";
    tmpl::Value v = tmpl::ToValue(t);
    auto s = Render("kafka/templates/listeners/listener-ldaps.tmpl", v);
    if (!s) return std::unexpected(s.error());
    auto d = Render("kafka/templates/listeners/listener-ldaps-dynamic.tmpl", v);
    if (!d) return std::unexpected(d.error());
    out.Static += *s;
    out.Dynamic += *d;
  }
  return out;
}

}  // namespace ostrel::config::kafka

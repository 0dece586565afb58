/*
 * Builds the server side of a component's REST settings: authentication lines, the server TLS
 * group, the JAAS text, listener lists and per-listener stores, plus the TLS lines of REST
 * clients. RestServerAuthenticationFIPS picks the template by credential kind, and WithTLS appends
 * the TLS group behind the authentication text. Functions ending in FIPS return the two parts;
 * their counterparts without it join them. Nothing is kept between calls, and a template error is
 * passed up as it is.
 */
#include "pkg/config/common/rest_server.h"

#include <algorithm>

#include "pkg/config/common/common.h"
#include "pkg/config/common/internal.h"
#include "pkg/config/overrides/overrides.h"
#include "platform/gotext/gotext.h"

namespace ostrel::config::common {

using detail::FromTLS;
namespace {

// Filled by position below, and the members are all strings: a change in their order would still
// compile and put values in the wrong settings.
struct RestAuthTemplate {
  std::string Roles, RestrictedRoles, AuthenticationType;
};
OSTREL_TEMPLATE_FIELDS(RestAuthTemplate, Roles, RestrictedRoles, AuthenticationType)

struct JaaSTemplate {
  std::string AuthenticationType, MountPath;
  std::vector<std::string> LdapProperties;
  bool Debug = false;
};
OSTREL_TEMPLATE_FIELDS(JaaSTemplate, AuthenticationType, MountPath, LdapProperties, Debug)

std::string DirPath(std::string_view dir, std::string_view file) {
  std::string p(dir);
  // "a" and "a/" both give "a/rest-auth.tmpl"; an empty dir gives the bare file name, not a path
  // from the root.
  if (!p.empty() && p.back() != '/') p += '/';
  return p + std::string(file);
}

std::string JoinParts(const Parts& p) { return p.Static + (p.Static.empty() ? "" : "\n") + p.Dynamic; }

errors::Result<Parts> serverRestTLSSettings(bool mtls, bool fips, std::string_view prefix, const tf::TLSConfig& tls) {
  // Mutual TLS fails without TLS, while a server that asked for neither gets two empty parts.
  if (mtls && !tls.Enabled) return std::unexpected(ErrorMissingTLS());
  if (!tls.Enabled) return Parts{};
  auto p = TLSServerSideSetting(mtls, fips, tls);
  if (!p) return p;
  // An empty prefix must skip this step, since AppendPrefixPerLine would still put "." in front of
  // each line. With a prefix, blank lines go as well.
  if (!prefix.empty()) {
    p->Static = AppendPrefixPerLine(prefix, p->Static);
    p->Dynamic = AppendPrefixPerLine(prefix, p->Dynamic);
  }
  return p;
}

// The rendered authentication lines followed by the server TLS group.
errors::Result<Parts> WithTLS(errors::Result<std::string> auth, bool fips, std::string_view prefix,
                              const tf::TLSConfig& tls) {
  // auth arrives as a Result so that callers can hand over a Render call directly; its failure is
  // returned before any TLS work.
  if (!auth) return std::unexpected(auth.error());
  auto t = serverRestTLSSettings(false, fips, prefix, tls);
  if (!t) return t;
  Parts p{std::move(*auth), std::move(t->Dynamic)};
  if (!t->Static.empty()) p.Static += t->Static;
  return p;
}

}  // namespace

// Does not look at tls.Enabled; serverRestTLSSettings checks it before calling.
errors::Result<Parts> TLSServerSideSetting(bool mtls, bool fips, const tf::TLSConfig& tls) {
  tmpl::Value v = tmpl::ToValue(FromTLS(tls, mtls, fips));
  auto s = Render("common/templates/ssl.tmpl", v);
  if (!s) return std::unexpected(s.error());
  auto d = Render("common/templates/ssl-dynamic.tmpl", v);
  if (!d) return std::unexpected(d.error());
  return Parts{std::move(*s), std::move(*d)};
}

errors::Result<Parts> RestServerAuthenticationFIPS(std::string_view dir, const tf::AuthenticationConfig& auth,
                                                   bool fips, std::string_view tlsPrefix, const tf::TLSConfig& tls) {
  if (auth.Enabled) {
    // Mutual TLS adds no authentication lines; it only sets the mtls flag for the TLS templates.
    if (std::holds_alternative<cred::MutualTLS>(auth.Object)) return serverRestTLSSettings(true, fips, tlsPrefix, tls);
    if (const auto* b = std::get_if<cred::BasicAuthentication>(&auth.Object))
      return WithTLS(Render(DirPath(dir, "rest-auth.tmpl"),
                            tmpl::ToValue(RestAuthTemplate{b->Roles, b->RestrictedRoles, "basic"})),
                     fips, tlsPrefix, tls);
    if (const auto* l = std::get_if<cred::LdapAuthentication>(&auth.Object))
      // The LDAP login runs without the FIPS stores, whatever the resource asks.
      return WithTLS(Render(DirPath(dir, "rest-auth.tmpl"),
                            tmpl::ToValue(RestAuthTemplate{l->Roles, l->RestrictedRoles, l->Type})),
                     false, tlsPrefix, tls);
    if (const auto* o = std::get_if<cred::OAuthRestAuthentication>(&auth.Object))
      return WithTLS(Render(DirPath(dir, "rest-oauth.tmpl"), tmpl::ToValue(o->OAuthSettings)), fips, tlsPrefix, tls);
  }
  // Reached with authentication off or with a credential kind that has no branch above; the result
  // is the TLS group alone.
  return serverRestTLSSettings(false, fips, tlsPrefix, tls);
}

// The argument order differs from RestServerAuthenticationFIPS: fips comes last here and third
// there.
errors::Result<std::string> RestServerAuthentication(std::string_view dir, const tf::AuthenticationConfig& auth,
                                                     std::string_view tlsPrefix, const tf::TLSConfig& tls, bool fips) {
  auto p = RestServerAuthenticationFIPS(dir, auth, fips, tlsPrefix, tls);
  if (!p) return std::unexpected(p.error());
  return JoinParts(*p);
}

// Basic and LDAP logins have a JAAS text; anything else gives an empty string, which is not an
// error and lets the caller leave the file out.
errors::Result<std::string> RestServerPropertyJaaSSetting(std::string_view dir, const tf::AuthenticationConfig& auth) {
  if (!auth.Enabled) return std::string();
  if (const auto* b = std::get_if<cred::BasicAuthentication>(&auth.Object))
    return Render(DirPath(dir, "propertyfile-jaas.tmpl"),
                  tmpl::ToValue(JaaSTemplate{b->Type, b->FileAbsolutePath, {}, b->Debug}));
  if (const auto* l = std::get_if<cred::LdapAuthentication>(&auth.Object)) {
    // Each property is written as one line of the JAAS entry; a line break
    // inside one would end the entry and open another.
    for (const auto& p : l->LdapProperties)
      if (p.find_first_of("\r\n") != std::string::npos)
        return std::unexpected(
            errors::E(errors::KindInputValidationError, "ldap property " + gotext::Quote(p) + " holds a line break"));
    return Render(DirPath(dir, "propertyfile-jaas.tmpl"),
                  tmpl::ToValue(JaaSTemplate{l->Type, l->FileAbsolutePath, l->LdapProperties, l->Debug}));
  }
  return std::string();
}

errors::Result<Parts> RestTLSClientSideSettingFIPS(bool mtls, bool fips, const tf::TLSConfig& tls) {
  tmpl::Value v = tmpl::ToValue(FromTLS(tls, mtls, fips));
  auto s = Render("common/templates/rest-ssl-client.tmpl", v);
  if (!s) return std::unexpected(s.error());
  auto d = Render("common/templates/rest-ssl-client-dynamic.tmpl", v);
  if (!d) return std::unexpected(d.error());
  return Parts{std::move(*s), std::move(*d)};
}

errors::Result<std::string> RestTLSClientSideSetting(bool mtls, const tf::TLSConfig& tls, bool fips) {
  auto p = RestTLSClientSideSettingFIPS(mtls, fips, tls);
  if (!p) return std::unexpected(p.error());
  return JoinParts(*p);
}

ListenerMapping GetListenerMappings(const Listeners& listeners) {
  std::vector<std::string> ls, ps;
  for (const auto& [key, l] : listeners) {
    std::string name = l.Name;
    // Only ASCII letters change, whatever the locale: 'a' (97) becomes 'A' (65).
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    ls.push_back(name + "://0.0.0.0:" + std::to_string(l.Port));
    ps.push_back(name + ":" + (l.TLS.Enabled ? "https" : "http"));
  }
  // Sorting by text makes the result independent of the container's order. The lists are sorted
  // apart, but each entry carries its listener's name, so their positions need not match.
  std::sort(ls.begin(), ls.end());
  std::sort(ps.begin(), ps.end());
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  };
  return ListenerMapping{join(ls), join(ps)};
}

errors::Result<std::string> RestListenerMap(const Listeners& listeners) {
  return Render("common/templates/rest-listener-map.tmpl", tmpl::ToValue(GetListenerMappings(listeners)));
}

errors::Result<std::string> PerListenerSSLConfig(const Listeners& listeners, bool fips) {
  std::string out;
  for (const auto& [key, l] : listeners) {
    // A listener that uses the global TLS gets no lines of its own here.
    if (!l.TLS.Enabled || l.TLS.IsGlobal) continue;
    auto d = Render("common/templates/ssl-dynamic.tmpl", tmpl::ToValue(FromTLS(l.TLS, false, fips)));
    if (!d) return d;
    // The prefix takes the map key, not l.Name: under the key "external" a line "x=1" becomes
    // "listener.name.external.x=1".
    out += AppendPrefixPerLine("listener.name." + key, *d);
  }
  return out;
}

bool CheckIfInterInstanceListenerIsExternalThroughOverrides(const std::vector<std::string>& serverOverrides) {
  // Without the override the answer is false. The value is compared in lower case, so "EXTERNAL"
  // counts as well.
  auto [found, value] = overrides::GetOverrideValue(serverOverrides, "inter.instance.listener.name");
  if (!found) return false;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return value == "external";
}

bool CheckIfInterInstanceListenerIsExternal(bool enableExternalInterInstance,
                                            const std::optional<std::vector<std::string>>& serverOverrides) {
  // The flag alone is enough, and the overrides are not read then; absent overrides count as no.
  if (enableExternalInterInstance) return true;
  return serverOverrides && CheckIfInterInstanceListenerIsExternalThroughOverrides(*serverOverrides);
}

}  // namespace ostrel::config::common

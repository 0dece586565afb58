/*
 * Turns a component's transformed authentication and TLS configuration into the text of Kafka
 * client properties. KafkaClientSettings is the widest entry: it writes the bootstrap line, then
 * takes the Tollan login or the component's own one. For the latter, KafkaClientAuthSettingFIPS
 * picks a builder by the credential held in the authentication variant. The builders render
 * templates into a static and a dynamic part, which are joined last. No state is kept between
 * calls, and a template failure goes back to the caller as it is.
 */
#include "pkg/config/common/kafka_client.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/internal.h"

namespace ostrel::config::common {

using detail::FromTLS;
namespace {

struct SaslOAuthTemplate {
  std::string AuthenticationType;
  bool TLS = false;
  std::string TollanEndpoint, MountPath;
  cred::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(SaslOAuthTemplate, AuthenticationType, TLS, TollanEndpoint, MountPath, OAuthSettings)

struct SaslPlainTemplate {
  std::string AuthenticationType = "plain";
  bool TLS = false;
  std::string MountPath;
  // True when the mounted file supplies the whole JAAS line; otherwise the template refers to a
  // username and password in that file.
  bool IsJaaSPassThrough = false;
};
OSTREL_TEMPLATE_FIELDS(SaslPlainTemplate, AuthenticationType, TLS, MountPath, IsJaaSPassThrough)

const char kCallbackHandler[] =
    "sasl.login.callback.handler.class=org.apache.kafka.common.security.oauthbearer.secured."
    "OAuthBearerLoginCallbackHandler";

// The newline ends a static part that has none, such as the single PLAINTEXT line. After a static
// part that already ends in one it makes a blank line, which property readers skip.
std::string Join(const Parts& p) { return p.Static + (p.Static.empty() ? "" : "\n") + p.Dynamic; }

// The trust-store group of token and OAuth logins; no key store is written.
std::string TrustStoreLines(const tf::TLSConfig& tls, bool fips) {
  // Without a CA the client gets no trust-store lines, and Kafka falls back on the Java default
  // trust store.
  if (!tls.Enabled || !tls.CA) return "";
  std::string out;
  if (fips) out += "ssl.trustmanager.algorithm=PKIX\nssl.truststore.type=BCFKS\n";
  out += "ssl.truststore.location=" + (fips ? tls.BouncyCastleTrustStorePath : tls.TrustStorePath) + "\n";
  // A reference for Kafka's file config provider: the text names the password file and the key in
  // it, not the password.
  out += "ssl.truststore.password=${file:" + tls.JksPasswordPath + ":jksPassword}\n";
  return out;
}

// The views point into text, so text must outlive them. "a\n" gives "a" and "", and an empty text
// gives one empty entry; both callers skip empty lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

// With rbac, ports 9071 and 9072 become 9073 and others stay: "a:9071,c:9092" gives
// "a:9073,c:9092". Entries are cut at their first colon, so a protocol may be put in front only
// after this step.
std::string KafkaBootstrapEndpoint(bool rbac, std::string_view endpoint) {
  if (!rbac) return std::string(endpoint);
  std::string out;
  size_t start = 0;
  bool first = true;
  // The test is <= so that an empty piece after a final comma is still handled; the last piece
  // sets start to size + 1, which ends the loop.
  while (start <= endpoint.size()) {
    size_t comma = endpoint.find(',', start);
    if (comma == std::string_view::npos) comma = endpoint.size();
    std::string_view entry = endpoint.substr(start, comma - start);
    start = comma + 1;
    size_t c1 = entry.find(':');
    // An entry without a port has nothing to rewrite and is kept as given.
    std::string rewritten(entry);
    if (c1 != std::string_view::npos) {
      std::string_view host = entry.substr(0, c1);
      std::string_view rest = entry.substr(c1 + 1);
      // Text after a second colon is dropped: "a:9072:x" has port 9072 and comes out as "a:9073".
      std::string_view port = rest.substr(0, rest.find(':'));
      if (port == "9071" || port == "9072") port = "9073";
      rewritten = std::string(host) + ":" + std::string(port);
    }
    if (!first) out += ',';
    first = false;
    out += rewritten;
  }
  return out;
}

errors::Result<std::string> KafkaClientSettings(const tf::TollanVanthDependencyConfig& tollan,
                                                const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                std::string_view bootstrapEndpoint, bool fips) {
  std::string out;
  if (!bootstrapEndpoint.empty()) out += "bootstrap.servers=" + std::string(bootstrapEndpoint) + "\n";
  // With Tollan enabled, auth is not read: the login comes from TollanAuth, while tls still
  // describes the Kafka connection.
  auto rest = tollan.Enabled ? KafkaClientAuthForRBAC(tollan.TollanEndpoint, tollan.TollanAuth, tls, fips)
                             : KafkaClientAuthSetting(auth, tls, fips);
  if (!rest) return rest;
  return out + *rest;
}

// These parts lack the login callback handler that the oauth type needs; KafkaClientAuthForRBAC
// adds it, and a caller using the parts directly has to do so itself.
errors::Result<Parts> KafkaClientAuthForRBACDynamic(std::string_view tollanEndpoint,
                                                    const tf::AuthenticationConfig& tollanAuth,
                                                    const tf::TLSConfig& tls, bool fips) {
  SaslOAuthTemplate t;
  t.AuthenticationType = tollanAuth.Type == "bearer" ? "oauthbearer" : tollanAuth.Type;
  t.TLS = tls.Enabled;
  t.TollanEndpoint = std::string(tollanEndpoint);
  t.MountPath = TollanCredentialMountPath(tollanAuth);
  t.OAuthSettings = GetOAuthSettings(tollanAuth);
  auto s = Render("common/templates/client-sasl-oauth.tmpl", tmpl::ToValue(t));
  if (!s) return std::unexpected(s.error());
  return Parts{std::move(*s), TrustStoreLines(tls, fips)};
}

errors::Result<std::string> KafkaClientAuthForRBAC(std::string_view tollanEndpoint,
                                                   const tf::AuthenticationConfig& tollanAuth, const tf::TLSConfig& tls,
                                                   bool fips) {
  auto p = KafkaClientAuthForRBACDynamic(tollanEndpoint, tollanAuth, tls, fips);
  if (!p) return std::unexpected(p.error());
  std::string out = p->Static;
  if (tollanAuth.Type == "oauth") out += std::string(kCallbackHandler) + "\n";
  if (!p->Static.empty()) out += "\n";
  return out + p->Dynamic;
}

// mtls decides whether the templates write the key-store group. The protocol line is glued to the
// rendered static text, so that text must be empty or end in a newline.
errors::Result<Parts> kafkaTLSClientSideSetting(bool mtls, bool fips, const tf::TLSConfig& tls) {
  tmpl::Value v = tmpl::ToValue(FromTLS(tls, mtls, fips));
  auto s = Render("common/templates/kafka-ssl-client.tmpl", v);
  if (!s) return std::unexpected(s.error());
  auto d = Render("common/templates/kafka-ssl-client-dynamic.tmpl", v);
  if (!d) return std::unexpected(d.error());
  return Parts{*s + "security.protocol=SSL\n", std::move(*d)};
}

errors::Result<Parts> KafkaClientSettingForAuthTypePlain(const cred::PlainAuthentication& plain,
                                                         const tf::TLSConfig& tls, std::string_view jaasMountPath,
                                                         bool fips) {
  SaslPlainTemplate t;
  t.TLS = tls.Enabled;
  t.MountPath = std::string(jaasMountPath);
  t.IsJaaSPassThrough = plain.JaaSPassThrough.has_value();
  auto s = Render("common/templates/client-sasl-plain.tmpl", tmpl::ToValue(t));
  if (!s) return std::unexpected(s.error());
  Parts p{std::move(*s), ""};
  if (tls.Enabled) {
    auto t2 = kafkaTLSClientSideSetting(false, fips, tls);
    if (!t2) return t2;
    if (!t2->Static.empty()) p.Static += t2->Static;
    // The TLS part has just written security.protocol=SSL. A Java properties reader keeps the last
    // value of a repeated key, so this line must stay after it, or the client would connect
    // without its SASL login.
    p.Static += "security.protocol=SASL_SSL\n";
    p.Dynamic = std::move(t2->Dynamic);
  }
  return p;
}

errors::Result<Parts> kafkaClientSettingForAuthTypePlain(const cred::PlainAuthentication& plain,
                                                         const tf::TLSConfig& tls, bool fips) {
  return KafkaClientSettingForAuthTypePlain(plain, tls, getJaaSMountPath(plain.JaaSPassThrough, plain.JaaSConfig),
                                            fips);
}

errors::Result<Parts> kafkaClientSettingForAuthTypeOAuth(const cred::OAuthKafkaAuthentication& oauth,
                                                         const tf::TLSConfig& tls, bool fips) {
  SaslOAuthTemplate t;
  t.AuthenticationType = "oauth";
  t.TLS = tls.Enabled;
  t.MountPath = getJaaSMountPath(oauth.JaaSPassThrough, oauth.JaaSConfig);
  t.OAuthSettings = oauth.OAuthSettings;
  auto s = Render("common/templates/client-sasl-oauth.tmpl", tmpl::ToValue(t));
  if (!s) return std::unexpected(s.error());
  // The template has already written the security protocol from the TLS flag. Only trust-store
  // lines are dynamic, since the client logs in with a token, not a certificate.
  return Parts{*s + kCallbackHandler + "\n", TrustStoreLines(tls, fips)};
}

errors::Result<Parts> KafkaClientAuthSettingFIPS(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                 bool fips) {
  if (auth.Enabled) {
    if (std::holds_alternative<cred::MutualTLS>(auth.Object)) {
      // A client certificate cannot be presented without TLS, so this fails instead of falling
      // back to a plain connection.
      if (!tls.Enabled) return std::unexpected(ErrorMissingTLS());
      return kafkaTLSClientSideSetting(true, fips, tls);
    }
    if (const auto* o = std::get_if<cred::OAuthKafkaAuthentication>(&auth.Object))
      return kafkaClientSettingForAuthTypeOAuth(*o, tls, fips);
    if (const auto* p = std::get_if<cred::PlainAuthentication>(&auth.Object))
      return kafkaClientSettingForAuthTypePlain(*p, tls, fips);
  }
  // Reached with authentication off or with a credential kind that has no branch above; only the
  // TLS settings count then.
  Parts out;
  // No newline here: Join supplies it, and callers that take the parts themselves must end the
  // line.
  if (!auth.Enabled && !tls.Enabled) out.Static = "security.protocol=PLAINTEXT";
  if (tls.Enabled) {
    auto t = kafkaTLSClientSideSetting(false, fips, tls);
    if (!t) return t;
    out.Static += t->Static;
    out.Dynamic += t->Dynamic;
  }
  return out;
}

errors::Result<std::string> KafkaClientAuthSetting(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                   bool fips) {
  auto p = KafkaClientAuthSettingFIPS(auth, tls, fips);
  if (!p) return std::unexpected(p.error());
  return Join(*p);
}

// Decides by the type name and ignores auth.Enabled. mtls gives SSL even with tls off, and
// unlisted types, such as bearer or the empty one, follow tls.
std::string KafkaSecurityProtocol(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls) {
  const std::string& t = auth.Type;
  if (t == "plain" || t == "oauth" || t == "ldap") return tls.Enabled ? "SASL_SSL" : "SASL_PLAINTEXT";
  if (t == "mtls") return "SSL";
  return tls.Enabled ? "SSL" : "PLAINTEXT";
}

std::string AuthenticationType(const tf::AuthenticationConfig& auth) { return auth.Type; }
bool IsAuthTypeMTLS(const tf::AuthenticationConfig& auth) { return auth.Type == "mtls"; }

bool IsJaaSPassThrough(const tf::AuthenticationConfig& auth) {
  if (const auto* p = std::get_if<cred::PlainAuthentication>(&auth.Object)) return p->JaaSPassThrough.has_value();
  if (const auto* o = std::get_if<cred::OAuthKafkaAuthentication>(&auth.Object)) return o->JaaSPassThrough.has_value();
  return false;
}

// Covers the two REST credentials used towards Tollan; Kafka credentials give "" and have their
// path read by JaaSMountPathForPlainAuthentication.
std::string TollanCredentialMountPath(const tf::AuthenticationConfig& auth) {
  if (const auto* o = std::get_if<cred::OAuthRestAuthentication>(&auth.Object)) return o->FileAbsolutePath;
  if (const auto* b = std::get_if<cred::BearerAuthentication>(&auth.Object)) return b->FileAbsolutePath;
  return "";
}

cred::OAuthSettings GetOAuthSettings(const tf::AuthenticationConfig& auth) {
  if (const auto* o = std::get_if<cred::OAuthKafkaAuthentication>(&auth.Object)) return o->OAuthSettings;
  if (const auto* r = std::get_if<cred::OAuthRestAuthentication>(&auth.Object)) return r->OAuthSettings;
  return {};
}

// Despite its name it serves OAuth Kafka logins too.
std::string JaaSMountPathForPlainAuthentication(const tf::AuthenticationConfig& auth) {
  if (const auto* p = std::get_if<cred::PlainAuthentication>(&auth.Object))
    return getJaaSMountPath(p->JaaSPassThrough, p->JaaSConfig);
  if (const auto* o = std::get_if<cred::OAuthKafkaAuthentication>(&auth.Object))
    return getJaaSMountPath(o->JaaSPassThrough, o->JaaSConfig);
  return "";
}

// Works on lines without parsing them: a comment or a continuation line would get the prefix too,
// so each setting must stand on one line.
std::string AppendPrefixPerLine(std::string_view prefix, std::string_view text) {
  std::string out;
  for (auto line : Lines(text)) {
    if (line.empty()) continue;
    out.append(prefix).append(".").append(line).append("\n");
  }
  return out;
}

std::string AddPrefixForKeys(std::string_view prefix, std::string_view text,
                             const std::set<std::string, std::less<>>& excluded) {
  std::string out;
  for (auto line : Lines(text)) {
    if (line.empty()) continue;
    // A line without "=" is its own key, because substr then takes the whole line. The key is not
    // trimmed, so "a =1" does not match an excluded "a".
    std::string_view key = line.substr(0, line.find('='));
    if (excluded.contains(key)) {
      out.append(line).append("\n");
    } else {
      out.append(prefix).append(".").append(line).append("\n");
    }
  }
  return out;
}

}  // namespace ostrel::config::common

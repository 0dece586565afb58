// How the platform's clients reach the brokers' internal listener: the
// properties text of the administrative clients and "kafka-go.json" of the
// operator's own client (with dynamic configuration only).
#include <algorithm>

#include "pkg/common/vardle_records.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/transformers/authentication/text.h"
#include "pkg/transformers/vanth-components/kafka/state.h"

namespace ostrel::transformers::vanth_components::kafka {
namespace {

namespace authn = ::ostrel::transformers::authentication;

// Tells SASL listener types from the rest. SecurityProtocol uses it to pick between the SASL_ and
// plain protocol names.
bool IsSASL(const std::string& type) { return type == "plain" || type == "oauth" || type == "ldap"; }

// Sorting makes the text independent of the order in which the callers push their lines, so equal
// settings yield equal bytes. With finalNewline, {"b=1", "a=2"} becomes "a=2\nb=1\n". The vector
// is taken by value, so the caller's list keeps its order unless it is moved in.
std::string Join(std::vector<std::string> lines, bool finalNewline) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (finalNewline) out += '\n';
  return out;
}

// A credential that would end a properties line or a JAAS text early.
errors::Status CheckCredential(std::string_view value, const char* what) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it and hold just the two line-break characters.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos) return {};
  return std::unexpected(errors::E(errors::KindInputValidationError,
                                   std::string("the internal listener's ") + what +
                                       " holds a line break or NUL character"));
}

// The value as it stands between the double quotes of a JAAS option in a
// properties line.
errors::Result<std::string> JaasProperty(std::string_view value, const char* what) {
  // Checked on the raw value, before any escaping, so a line break is refused and never reaches
  // the escapers.
  if (auto st = CheckCredential(value, what); !st) return std::unexpected(st.error());
  // JAAS escaping goes inside, properties escaping outside. A reader undoes them the other way
  // round: the properties parser unescapes the line first, then the JAAS parser reads the quoted
  // option. Swapping the two would corrupt values with quotes or backslashes.
  auto v = authn::PropertiesEscape(authn::JaasEscape(value));
  if (!v)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     std::string("the internal listener's ") + what + " is not UTF-8"));
  return *v;
}

bool PassThrough(const tf::AuthenticationConfig& auth) {
  const auto* p = std::get_if<cred::PlainAuthentication>(&auth.Object);
  return p != nullptr && p->JaaSPassThrough.has_value();
}

}  // namespace

std::string SecurityProtocol(const std::string& authType, bool tls) {
  if (IsSASL(authType)) return tls ? "SASL_SSL" : "SASL_PLAINTEXT";
  // mTLS needs a TLS handshake, so this type maps to SSL whatever the tls flag says.
  if (authType == "mtls") return "SSL";
  return tls ? "SSL" : "PLAINTEXT";
}

// Reads the credentials by position, first line user and second line password, without looking at
// the key names. Returns two empty strings when the object holds another kind of authentication.
std::pair<std::string, std::string> PlainCredentials(const tf::AuthenticationConfig& auth) {
  const auto* p = std::get_if<cred::PlainAuthentication>(&auth.Object);
  if (p == nullptr) return {};
  std::string_view text = p->FormattedUserPasswordString;
  // Returns what follows the first '=' of the line at pos and moves pos past it. Cutting at the
  // first '=' keeps later ones: "password=a=b" gives "a=b". A line without '=' gives an empty
  // string.
  auto line = [&](std::size_t& pos) {
    const std::size_t end = text.find('\n', pos);
    std::string_view l = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Stops at text.size(), the largest offset substr accepts without throwing, so a missing
    // second line reads as an empty password.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    const std::size_t eq = l.find('=');
    return eq == std::string_view::npos ? std::string() : std::string(l.substr(eq + 1));
  };
  std::size_t pos = 0;
  std::string user = line(pos);
  std::string password = line(pos);
  return {std::move(user), std::move(password)};
}

std::string KafkaInternalDNSEndpoint(std::string_view name, std::string_view ns, std::string_view domain,
                                     std::int32_t port) {
  return std::string(name) + "." + std::string(ns) + ".svc." + app::ClusterDomain(domain) + ":" +
         std::to_string(port);
}

errors::Status kafkaTransformer::transformKafkaProperties() {
  // Listeners have to be resolved before this runs: at() throws when there is no "internal" entry.
  const tf::ListenerConfig& l = s.listenerConfigs.at("internal");
  const std::string address =
      KafkaInternalDNSEndpoint(cr.metadata.name, cr.metadata.namespace_, cr.spec.k8sClusterDomain, InternalPort);
  const std::string& type = l.Auth.Type;
  const std::string protocol = SecurityProtocol(type, l.TLS.Enabled);
  const bool ca = !l.TLS.ClientCerts.CA.empty();

  // The properties text.
  std::vector<std::string> lines{"bootstrap.servers=" + address, "security.protocol=" + protocol};
  if (type == "plain" && !PassThrough(l.Auth)) {
    auto [user, password] = PlainCredentials(l.Auth);
    auto u = JaasProperty(user, "user name");
    if (!u) return std::unexpected(u.error());
    auto p = JaasProperty(password, "password");
    if (!p) return std::unexpected(p.error());
    lines.push_back("sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required username=\"" +
                    *u + "\" password=\"" + *p + "\";");
    lines.push_back("sasl.mechanism=PLAIN");
  } else if (type == "ldap") {
    const auto* p = std::get_if<cred::PlainAuthentication>(&l.Auth.Object);
    // This string is the complete "sasl.jaas.config=..." line, already formatted, so it is checked
    // for line breaks but not escaped again.
    const std::string jaas = p != nullptr ? p->FormattedJaasConfig : std::string();
    if (auto st = CheckCredential(jaas, "JAAS line"); !st) return st;
    lines.push_back(jaas);
    lines.push_back("sasl.mechanism=PLAIN");
  }
  if (l.TLS.Enabled) {
    // Without a CA no trust store is named, and a Java client then falls back to the default trust
    // store of its JVM.
    if (ca) {
      lines.push_back("ssl.truststore.location=" + l.TLS.TrustStorePath);
      lines.push_back("ssl.truststore.password=" + l.TLS.JksPassword);
    }
    if (type == "mtls") {
      lines.push_back("ssl.keystore.location=" + l.TLS.KeyStorePath);
      lines.push_back("ssl.keystore.password=" + l.TLS.JksPassword);
    }
  }
  tf::KafkaListenerPropertiesConfig out;
  out.AdminClientKafkaProperties = Join(std::move(lines), true);

  // "kafka-go.json".
  if (controller_pkg::annotations::DynamicConfigEnabled(cr.metadata.annotations)) {
    std::map<std::string, std::string> configs{{"bootstrap.servers", address}, {"security.protocol", protocol}};
    // Logs the error and turns it into the returned status. The output is stored in s at the very
    // end, so a refusal here also withholds the administrative clients' text built above.
    auto fail = [&](errors::ErrorValue err) -> errors::Status {
      log.Error(err, "error getting configs for internal listener");
      return std::unexpected(std::move(err));
    };
    // This client's settings carry user name and password as separate entries, and pass-through is
    // refused rather than searched for them.
    if (type == "plain" && PassThrough(l.Auth)) return fail(errors::New("jassPassthrough not supported currently for kafka-go"));
    if (type == "plain" || type == "ldap") {
      auto [user, password] = PlainCredentials(l.Auth);
      // The raw values go into the map: JAAS and properties escaping belong to the text form
      // above, not to JSON. The line-break rule is the same in both forms.
      if (auto st = CheckCredential(user, "user name"); !st) return fail(st.error());
      if (auto st = CheckCredential(password, "password"); !st) return fail(st.error());
      configs["sasl.username"] = std::move(user);
      configs["sasl.password"] = std::move(password);
      configs["sasl.mechanism"] = "PLAIN";
    }
    // Certificates and key are embedded as PEM content here, while the properties text refers to
    // store files by path.
    if (l.TLS.Enabled && ca) configs["ssl.ca.pem"] = std::string(l.TLS.ClientCerts.CA.begin(), l.TLS.ClientCerts.CA.end());
    if (l.TLS.Enabled && type == "mtls") {
      configs["ssl.certificate.pem"] = std::string(l.TLS.ClientCerts.Cert.begin(), l.TLS.ClientCerts.Cert.end());
      configs["ssl.key.pem"] = std::string(l.TLS.ClientCerts.Key.begin(), l.TLS.ClientCerts.Key.end());
    }
    auto json = common::GetListenerJsonBytes(configs);
    if (!json) return std::unexpected(json.error());
    out.KafkaGoClientListenerConfigs = tf::Bytes(json->begin(), json->end());
  }
  // Stored once both forms have succeeded, so an error never leaves a half-filled result in the
  // state.
  s.kafkaListenerPropertiesConfig = std::move(out);
  return {};
}

}  // namespace ostrel::transformers::vanth_components::kafka

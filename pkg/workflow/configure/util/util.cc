/*
 * Turns the dynamic broker settings into the list of TLS Secrets they depend on, and keeps that
 * list and the last applied state as annotations on the resource. Settings are parsed from the
 * shared ConfigMap, each value is reduced to a file path, and the path's directory gives the
 * Secret's name. Lists are stored as one comma-joined string, which later calls split to look up a
 * Secret or compare whole to see whether anything changed. The remaining functions read switches
 * from annotations, with defaults for absent or unusable values, and records from Secrets.
 */
#include "pkg/workflow/configure/util/util.h"

#include <set>

#include "pkg/common/vardle_records.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/objects.h"
#include "pkg/k8s/util.h"
#include "pkg/transformers/util/util.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::workflow::configure::util {
namespace {

const json::Value* Annotations(const json::Value& obj) { return k8s::core::ObjectAt(obj, {"metadata", "annotations"}); }

// A missing key and a value that is not a string both give nullopt, while an empty string is a
// real value. DynamicConfigAlreadyApplied relies on that difference.
std::optional<std::string> Annotation(const json::Value& obj, std::string_view key) {
  const json::Value* a = Annotations(obj);
  if (a == nullptr) return std::nullopt;
  auto it = a->find(key);
  if (it == a->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void SetAnnotation(json::Value& obj, std::string_view key, std::string value) {
  // Indexing creates missing levels as null, and the next line turns null, or anything else that
  // is not an object, into an empty object before the write.
  json::Value& a = obj["metadata"]["annotations"];
  if (!a.is_object()) a = json::Value::object();
  a[std::string(key)] = std::move(value);
}

std::map<std::string, std::string> StringAnnotations(const json::Value& obj) {
  std::map<std::string, std::string> out;
  if (const json::Value* a = Annotations(obj))
    for (auto it = a->begin(); it != a->end(); ++it)
      if (it->is_string()) out[it.key()] = it->get<std::string>();
  return out;
}

// Items are not escaped, so they must not contain a comma. An empty list gives the empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

std::string Name(const json::Value& obj) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return {};
  auto n = m->find("name");
  return n != m->end() && n->is_string() ? n->get<std::string>() : std::string();
}

// For the name "kafka", "/mnt/sslcerts/t/keystore.p12" adds "kafka-t-pkcs12", while a file
// directly in /mnt/sslcerts adds the global TLS Secret. Values that are not under the mount, such
// as "2", add nothing and are no error.
errors::Status handleSSLConfigs(std::string_view value, std::set<std::string>& secrets, bool generatedCerts,
                                std::string_view name) {
  auto path = configPath(value);
  if (!path) return std::unexpected(path.error());
  if (!path->starts_with(SSLCertsMountPath)) return {};
  // Drops the file name; the loop below then strips trailing slashes, so
  // "/mnt/sslcerts//keystore.p12" still compares equal to the mount path.
  std::string dir = path->substr(0, path->rfind('/') == std::string::npos ? 0 : path->rfind('/'));
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir == SSLCertsMountPath) {
    secrets.insert(GetGlobalTLSSecretName(generatedCerts, name));
  } else {
    // Only the innermost directory counts: "/mnt/sslcerts/a/b/x.p12" gives "b".
    std::string last = dir.substr(dir.rfind('/') + 1);
    secrets.insert(std::string(name) + "-" + last + "-pkcs12");
  }
  return {};
}

}  // namespace

std::string GetGlobalTLSSecretName(bool generatedCerts, std::string_view name) {
  return std::string(name) + (generatedCerts ? "-generated-jks" : "-pkcs12");
}

// "${file:/mnt/secrets/p:k}" gives "/mnt/secrets/p". A value without the prefix comes back
// unchanged, so ordinary settings pass through here too.
errors::Result<std::string> configPath(std::string_view value) {
  constexpr std::string_view kPrefix = "${file:";
  if (!value.starts_with(kPrefix)) return std::string(value);
  // "\$\{file:(.*?):": the text up to the next ":".
  std::size_t colon = value.find(':', kPrefix.size());
  if (colon == std::string_view::npos)
    return std::unexpected(
        errors::E("invalid config value found : " + std::string(value), errors::KindConfigureIssue));
  return std::string(value.substr(kPrefix.size(), colon - kPrefix.size()));
}

errors::Result<ConfigMap> GetDynamicConfigs(const json::Value* sharedConfigMap) {
  if (sharedConfigMap == nullptr || sharedConfigMap->is_null()) return ConfigMap{};
  std::string text;
  if (auto d = sharedConfigMap->find("data"); d != sharedConfigMap->end() && d->is_object()) {
    if (auto e = d->find(DynamicConfigsFileName); e != d->end() && e->is_string()) text = e->get<std::string>();
  }
  // A ConfigMap without the file reaches the parser as empty text; only a parse error makes this
  // function fail.
  auto [configs, err] = transformers::util::GetConfigMapFromConfigBuffer(text);
  if (err) return std::unexpected(err);
  return configs;
}

errors::Result<std::vector<std::string>> GetSecretsForDynamicConfigs(const ConfigMap& configs, bool generatedCerts,
                                                                     std::string_view name) {
  // The set removes duplicates, as when a key store and a trust store share a directory, and its
  // sorted order keeps the joined annotation the same from run to run.
  std::set<std::string> secrets;
  for (const auto& [k, v] : configs)
    if (auto r = handleSSLConfigs(v, secrets, generatedCerts, name); !r) return std::unexpected(r.error());
  return std::vector<std::string>(secrets.begin(), secrets.end());
}

errors::Status SetAnnotationForDynamicConfigsSecrets(const json::Value* sharedConfigMap, bool generatedCerts,
                                                     json::Value& resource, const log::Logger& log) {
  // The switch is tested first, so a malformed setting causes no error while dynamic configuration
  // is off.
  if (!controller_pkg::annotations::DynamicConfigEnabled(StringAnnotations(resource))) return {};
  auto configs = GetDynamicConfigs(sharedConfigMap);
  if (!configs) {
    log.Error(configs.error(), "error while getting secrets for dynamic configs");
    return std::unexpected(configs.error());
  }
  auto secrets = GetSecretsForDynamicConfigs(*configs, generatedCerts, Name(resource));
  if (!secrets) {
    log.Error(secrets.error(), "error while getting secrets for dynamic configs");
    return std::unexpected(secrets.error());
  }
  if (!secrets->empty()) SetAnnotation(resource, DynamicConfigsSecretsAnnotation, Join(*secrets));
  return {};
}

bool IsDynamicConfigSecret(const json::Value& resource, std::string_view secretName) {
  if (Annotations(resource) == nullptr) return false;
  if (!controller_pkg::annotations::DynamicConfigEnabled(StringAnnotations(resource))) return false;
  const std::string name = Name(resource);
  // These names can be in the recorded list, because a setting may point directly into the mount
  // path, so they are ruled out before the list is read.
  if (secretName == name + "-generated-jks" || secretName == name + "-pkcs12") return false;
  auto listed = Annotation(resource, DynamicConfigsSecretsAnnotation);
  if (!listed) return false;
  // Whole entries are compared, so "kafka-t" does not match a listed "kafka-t-pkcs12".
  for (const auto& s : gotext::Split(*listed, ','))
    if (s == secretName) return true;
  return false;
}

// Compares the joined text, so the caller must build the list in the same order each time. An
// absent annotation is never a match, but an empty one matches an empty list.
bool DynamicConfigAlreadyApplied(const json::Value& resource, const std::vector<std::string>& expected) {
  auto applied = Annotation(resource, DynamicConfigsLastAppliedAnnotation);
  return applied && *applied == Join(expected);
}

void SetLastAppliedDynamicConfigs(json::Value& resource, const std::vector<std::string>& expected) {
  SetAnnotation(resource, DynamicConfigsLastAppliedAnnotation, Join(expected));
}

bool ShouldValidateBrokers(const json::Value& resource) {
  auto v = Annotation(resource, BrokerPostCheckAnnotation);
  // Only "disable", in any letter case, turns the check off; a value such as "false" leaves it on.
  return !(v && gotext::EqualFold(*v, "disable"));
}

std::int64_t GetBrokerValidationDelay(const json::Value& resource) {
  auto v = Annotation(resource, BrokerPostCheckDelayAnnotation);
  if (!v) return DefaultBrokerValidationDelayInSeconds;
  auto n = gotext::Atoi(*v);
  // Text that is not a number and negative values fall back to 60 seconds, while "0" is valid and
  // means no delay.
  if (!n || *n < 0) return DefaultBrokerValidationDelayInSeconds;
  return *n;
}

errors::Result<std::string> GetSecretHashForSecret(const kube::Reader& c, std::string_view ns, std::string_view name) {
  auto secret = ostrel::k8s::GetSecret(c, ns, name);
  if (!secret) return std::unexpected(secret.error());
  auto data = ostrel::k8s::SecretData(*secret);
  // A missing "secretHash.json" is not tested for separately; the outcome is left to the record
  // parser.
  auto record = common::GetSecretHashDataFromJsonBytes(data[std::string(common::kSecretHashFileName)]);
  if (!record) return std::unexpected(record.error());
  return record->SecretHash;
}

errors::Result<ConfigMap> GetListenerConfigDataFromSecret(const kube::Reader& c, std::string_view ns,
                                                          std::string_view name) {
  auto secret = ostrel::k8s::GetSecret(c, ns, name);
  if (!secret) return std::unexpected(secret.error());
  auto data = ostrel::k8s::SecretData(*secret);
  auto configs = common::GetListenerConfigsFromJsonBytes(data[std::string(common::kListenerConfigsFileName)]);
  if (!configs) return std::unexpected(configs.error());
  // A record that parses but holds no listener settings gives an empty map, not an error, so
  // callers must check for the keys they need.
  return configs->value_or(ConfigMap{});
}

}  // namespace ostrel::workflow::configure::util

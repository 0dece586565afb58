/*
 * Turns the data member of Secret and ConfigMap documents into text maps ordered by key, and such
 * a map back into the form a Secret carries. Both readers give an empty map when data is missing
 * or not an object, and pass over entries whose value is not a string.
 */
#include "pkg/k8s/core/data.h"

#include "platform/base64/base64.h"
#include "platform/json/json.h"

namespace ostrel::k8s::core {

std::optional<std::string> DecodeBase64(std::string_view in) { return base64::Decode(in); }

std::map<std::string, std::string> SecretData(const json::Value& secret) {
  std::map<std::string, std::string> out;
  auto d = secret.find("data");
  if (d == secret.end() || !d->is_object()) return out;
  for (auto it = d->begin(); it != d->end(); ++it) {
    if (!it.value().is_string()) continue;
    // A failed decode drops this one entry, so the caller sees a missing key rather than an error.
    if (auto v = DecodeBase64(it.value().get<std::string>())) out[it.key()] = std::move(*v);
  }
  return out;
}

json::Value EncodeSecretData(const std::map<std::string, std::string>& data) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : data) out[k] = base64::Encode(v);
  return out;
}

std::map<std::string, std::string> ConfigMapData(const json::Value& cm) {
  std::map<std::string, std::string> out;
  auto d = cm.find("data");
  if (d == cm.end() || !d->is_object()) return out;
  for (auto it = d->begin(); it != d->end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

}  // namespace ostrel::k8s::core

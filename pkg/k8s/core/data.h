#pragma once
// The data of Secrets and ConfigMaps (their JSON documents) as text maps.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/raw.h"

namespace ostrel::k8s::core {

// The data of a Secret, each entry's base64 decoded; entries that are not
// valid base64 are left out.
std::map<std::string, std::string> SecretData(const nlohmann::ordered_json& secret);
// The "data" member of a Secret that holds `data`: each value in base64, as
// SecretData reads it back.
nlohmann::ordered_json EncodeSecretData(const std::map<std::string, std::string>& data);
// The data of a ConfigMap.
std::map<std::string, std::string> ConfigMapData(const nlohmann::ordered_json& cm);
// Standard base64 as the API carries Secret data.
std::optional<std::string> DecodeBase64(std::string_view in);

}  // namespace ostrel::k8s::core

#pragma once
// The two JSON files the manager writes into Secrets for the vardle watcher
// beside each broker: "secretHash.json" (a Secret's name and content hash) and
// "kafka-go.json" (the client settings of the brokers' internal listener).
// Both programs link these, so what one writes the other reads.
//
// Encoding is compact JSON with keys in field order, map keys sorted and
// "<", ">", "&" escaped as \u003c, \u003e, \u0026. Decoding matches keys to
// field names ignoring case, ignores unknown keys and leaves a field empty for
// a missing key or a null.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace ostrel::common {

inline constexpr std::string_view kSecretHashFileName = "secretHash.json";
inline constexpr std::string_view kListenerConfigsFileName = "kafka-go.json";

// The record of "secretHash.json": {"secretHash":..., "secretName":...}, both
// keys always written.
struct SecretHashData {
  std::string SecretHash;  // "secretHash": the GenerateHash of the Secret's certificate material
  std::string SecretName;  // "secretName": the Secret that holds the file
  friend bool operator==(const SecretHashData&, const SecretHashData&) = default;
};

// The record of "kafka-go.json": {"listenerConfigs":{...}}. An absent map is
// written as null.
struct ListenerConfigsData {
  std::optional<std::map<std::string, std::string>> ListenerConfigs;  // "listenerConfigs"
  friend bool operator==(const ListenerConfigsData&, const ListenerConfigsData&) = default;
};

// The JSON text of a SecretHashData; cannot fail for two strings.
errors::Result<std::string> GetVardleSecretHashJsonBytes(std::string_view secretName,
                                                         std::string_view hash);
// Decodes "secretHash.json"; empty or malformed text, or a wrong JSON type, fails.
errors::Result<SecretHashData> GetSecretHashDataFromJsonBytes(std::string_view bytes);
// Decodes as above and returns only the hash.
errors::Result<std::string> GetSecretHashFromJsonBytes(std::string_view bytes);

// The JSON text of a ListenerConfigsData holding the map.
errors::Result<std::string> GetListenerJsonBytes(const std::map<std::string, std::string>& configs);
// Decodes "kafka-go.json"; a missing key or null gives no map and no error.
errors::Result<std::optional<std::map<std::string, std::string>>> GetListenerConfigsFromJsonBytes(
    std::string_view bytes);

}  // namespace ostrel::common

#pragma once
// Content hashes that decide whether pods roll and whether remote objects need
// an update.
//
// GenerateHash and GetConfigMapHash are the ten-character hashes the Kubernetes
// command-line tool's Secret and ConfigMap generators compute, so a hash we
// write can be compared with one computed by that tooling.
// GenerateSha256Hash is the SHA-256 of a value's JSON encoding, in base64.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/errors.h"
#include "platform/json/raw.h"

namespace ostrel::json {
template <class T, class Enable>
struct Codec;
}  // namespace ostrel::json

namespace ostrel::common {

// Secret data: entry name to raw bytes (held in a std::string).
using SecretData = std::map<std::string, std::string>;

// The content hash of a Secret with this name and data and an empty type.
// The namespace does not enter the hash; an absent data map hashes
// differently from an empty one, as the tooling's does.
std::string GenerateHash(std::string_view name, std::string_view ns,
                         const std::optional<SecretData>& data);

// The configuration hash of a ConfigMap (its JSON document). The entry
// "kafka-dynamic.properties" is left out, so settings the brokers take without
// a restart never roll them. The given ConfigMap is not changed; "" when it
// cannot be hashed (not an object).
std::string GetConfigMapHash(const nlohmann::ordered_json& configMap);

// The standard base64 (with padding) of the SHA-256 of the value's compact
// JSON text. Fails, like the Go encoder, on numbers that are not finite.
errors::Result<std::string> GenerateSha256Hash(const nlohmann::ordered_json& value);
// A byte sequence is hashed as the JSON string of its base64 form.
errors::Result<std::string> GenerateSha256Hash(std::span<const std::uint8_t> bytes);
inline errors::Result<std::string> GenerateSha256Hash(const std::vector<std::uint8_t>& bytes) {
  return GenerateSha256Hash(std::span<const std::uint8_t>(bytes));
}
// Any value with a json::Codec (include its codec's header): hashed through
// its JSON encoding. A std::string is text and becomes a JSON string.
template <class T>
  requires(!std::is_same_v<T, nlohmann::ordered_json> && !std::is_same_v<T, std::vector<std::uint8_t>>)
errors::Result<std::string> GenerateSha256Hash(const T& value) {
  return GenerateSha256Hash(json::Codec<T, void>::Encode(value));
}

}  // namespace ostrel::common

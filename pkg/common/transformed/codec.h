#pragma once
// JSON forms of the transformed records that reach files (include in .cc
// files): the broker listeners of the per-pod settings document, the REST
// listeners, external access and the "jmx" entry of a user's JMX Secret.
// Members that no file carries (TLS, authentication, network data, principal
// mapping rules) are not written.

#include "pkg/common/transformed/transformed.h"
#include "platform/json/json.h"

namespace ostrel::json {

template <>
struct Codec<common::transformed::ExternalAccess> {
  static Value Encode(const common::transformed::ExternalAccess& v);
  static std::expected<void, std::string> Decode(const Value& j, common::transformed::ExternalAccess& out);
};
template <>
struct Codec<common::transformed::ListenerConfig> {
  static Value Encode(const common::transformed::ListenerConfig& v);
  static std::expected<void, std::string> Decode(const Value& j, common::transformed::ListenerConfig& out);
};
template <>
struct Codec<common::transformed::VanthListenerConfig> {
  static Value Encode(const common::transformed::VanthListenerConfig& v);
  static std::expected<void, std::string> Decode(const Value& j, common::transformed::VanthListenerConfig& out);
};
template <>
struct Codec<common::transformed::JMXSecretData> {
  static Value Encode(const common::transformed::JMXSecretData& v);
  static std::expected<void, std::string> Decode(const Value& j, common::transformed::JMXSecretData& out);
};

}  // namespace ostrel::json

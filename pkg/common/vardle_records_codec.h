#pragma once
// JSON codecs of the vardle records (include in .cc files).

#include "pkg/common/vardle_records.h"
#include "platform/json/json.h"

namespace ostrel::json {

template <>
struct Codec<common::SecretHashData> {
  static Value Encode(const common::SecretHashData& v);
  static std::expected<void, std::string> Decode(const Value& j, common::SecretHashData& out);
};
template <>
struct Codec<common::ListenerConfigsData> {
  static Value Encode(const common::ListenerConfigsData& v);
  static std::expected<void, std::string> Decode(const Value& j, common::ListenerConfigsData& out);
};

}  // namespace ostrel::json

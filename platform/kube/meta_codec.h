/*
 * Declares how four metadata records turn into JSON values and back. Encode returns the new value,
 * while Decode fills the caller's object and reports a failure as the string in its std::expected.
 * These specialisations must be declared before code first uses Codec with those types.
 */
#pragma once
// JSON codecs of the metadata records (include in .cc files).

#include "platform/json/json.h"
#include "platform/kube/meta.h"

namespace ostrel::json {

template <>
struct Codec<kube::Time> {
  static Value Encode(const kube::Time& v);
  static std::expected<void, std::string> Decode(const Value& j, kube::Time& out);
};
template <>
struct Codec<kube::OwnerReference> {
  static Value Encode(const kube::OwnerReference& v);
  static std::expected<void, std::string> Decode(const Value& j, kube::OwnerReference& out);
};
template <>
struct Codec<kube::ObjectMeta> {
  static Value Encode(const kube::ObjectMeta& v);
  static std::expected<void, std::string> Decode(const Value& j, kube::ObjectMeta& out);
};
template <>
struct Codec<kube::ListMeta> {
  static Value Encode(const kube::ListMeta& v);
  static std::expected<void, std::string> Decode(const Value& j, kube::ListMeta& out);
};

}  // namespace ostrel::json

#pragma once
// Go's encoding/json field matching for records read from peers and users:
// a key names a field when they are equal ignoring letter case, and a later
// key wins.

#include <expected>
#include <string>
#include <string_view>

#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::json {

// Decodes every member of obj whose key names the field into out; absent
// keys leave out unchanged. The error names the field.
template <class T>
std::expected<void, std::string> FoldedField(const Value& obj, std::string_view field, T& out) {
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!gotext::EqualFold(it.key(), field)) continue;
    if (auto r = Codec<T>::Decode(it.value(), out); !r) return std::unexpected(std::string(field) + ": " + r.error());
  }
  return {};
}

}  // namespace ostrel::json

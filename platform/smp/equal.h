#pragma once
// Equality of JSON documents that ignores the order of object keys (the API
// server writes keys in its own order; ours come in the order we built them).

#include "platform/json/json.h"

namespace ostrel::smp {

inline bool Same(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !Same(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!Same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace ostrel::smp

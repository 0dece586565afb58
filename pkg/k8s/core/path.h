#pragma once
// Reads (and makes) along a path of object members in a JSON document.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/json/raw.h"

namespace ostrel::k8s::core {

// The member at the path; nullptr when a step is missing or not in an object.
const nlohmann::ordered_json* At(const nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);
// The object at path, or null when it is missing or no object.
const nlohmann::ordered_json* ObjectAt(const nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);
// The text at the path; "" when absent or not a string.
std::string StringAt(const nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);
// The text of metadata.<key> ("name", "namespace", "uid", ...); "" when
// absent or not a string.
std::string MetadataText(const nlohmann::ordered_json& obj, std::string_view key);
// The integer at the path; 0 when absent or not an integer.
std::int64_t IntAt(const nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);
// The object at the path, each step's member made an empty object when absent
// or null; nullptr when `obj` or a step holds something other than an object
// (it is left as it is).
nlohmann::ordered_json* EnsureObjectAt(nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);

}  // namespace ostrel::k8s::core

#pragma once
// Small helpers on maps and lists.

#include <concepts>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

namespace ostrel::common {

// A new map with the same entries, inserted in ascending key order. Takes any
// range of key/value pairs (std::map, std::unordered_map, ...).
template <class Map>
std::map<std::string, std::string> SortKeysInMap(const Map& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

// The set of the strings of a list.
inline std::set<std::string> SliceToMap(const std::vector<std::string>& list) {
  return std::set<std::string>(list.begin(), list.end());
}

// True when an element of the list (any range: a vector, an array, a string's
// characters) equals the value; false for an empty list.
template <std::ranges::input_range R, class T>
  requires std::equality_comparable_with<std::ranges::range_reference_t<const R&>, const T&>
bool Contains(const R& list, const T& value) {
  for (const auto& e : list)
    if (e == value) return true;
  return false;
}

}  // namespace ostrel::common

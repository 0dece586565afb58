#pragma once
// YAML to JSON as Kubernetes clients convert it (kubectl, and every Go
// component reading YAML through sigs.k8s.io/yaml): YAML 1.1 scalars
// ("yes", "on", "off" are booleans, "0777" is octal, "1e3" a number, "~" and
// "" null, quoted text always a string), merge keys ("<<"), keys turned into
// text, object keys sorted, numbers as Kubernetes clients decode JSON
// (integers within int64 stay integers, every other number is a float).
//
//   auto doc = yaml::ToJSON("spec:\n  replicas: 3\n");   // {"spec":{"replicas":3}}
//
// Input is bounded: one document only, aliases may expand the JSON to at most
// Options::maxJSONBytes, nesting to at most Options::maxDepth levels.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace ostrel::yaml {

struct Options {
  std::size_t maxJSONBytes = std::size_t{1} << 20;
  int maxDepth = 1000;
};

// The document as JSON; an empty text is null. Failures are texts beginning
// with "yaml: " (parse errors name the line).
std::expected<json::Value, std::string> ToJSON(std::string_view text, const Options& opts = {});

}  // namespace ostrel::yaml

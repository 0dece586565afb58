#pragma once
// Go-compatible text helpers, under the names the operator's packages use.

#include <string_view>

#include "platform/gotext/gotext.h"

namespace ostrel::common {

using gotext::Atoi;
using gotext::EqualFold;
using gotext::ListText;
using gotext::Quote;
using gotext::Split;
using gotext::ToLower;
using gotext::ValidUTF8;

// Without leading and trailing ASCII white space (" \t\n\v\f\r").
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace ostrel::common

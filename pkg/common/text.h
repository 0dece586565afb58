#pragma once
// Go-compatible text helpers, under the names the operator's packages use.

#include "platform/gotext/gotext.h"

namespace ostrel::common {

using gotext::Atoi;
using gotext::EqualFold;
using gotext::Quote;
using gotext::Split;
using gotext::ToLower;
using gotext::ValidUTF8;

}  // namespace ostrel::common

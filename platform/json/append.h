#pragma once

// Marshal's writers, for code that walks a document of its own (filtering or
// reordering it as it goes) and must give Marshal's text.

#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace ostrel::json {

// Marshal(v, opts) appended to `out`.
void AppendMarshal(std::string& out, const Value& v, MarshalOptions opts = {});
// One text as Marshal writes a JSON string, appended to `out`.
void AppendMarshalString(std::string& out, std::string_view s, MarshalOptions opts = {});

}  // namespace ostrel::json

#pragma once
// Text helpers of the loaders: trimming, joined lists, and the quoting of
// values written into JAAS texts and properties files.
//
// JAAS files and "sasl.jaas.config" values are read with Java's stream
// tokenizer, which resolves backslash escapes inside double quotes. A value is
// therefore written between double quotes with "\" as "\\" and "\"" as "\\\"",
// and reads back unchanged; option names are written bare and may hold only
// letters, digits, ".", "_", "-" and "$". A line break in a value cannot be
// written at all, so control characters are refused.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace ostrel::transformers::authentication {

// Without leading and trailing space characters (" " only).
std::string_view TrimBlanks(std::string_view s);

// The texts sorted in byte order and joined with ","; "" for none.
std::string SortedJoin(std::vector<std::string> items);

// The value as it stands between double quotes in a JAAS text.
std::string JaasEscape(std::string_view value);
// A name that may stand bare as a JAAS option name (and in "user_<name>").
bool IsJaasOptionName(std::string_view name);
// Any byte below 0x20, or 0x7f.
bool HasControlCharacter(std::string_view value);

// The value of a properties-file line: each "\" doubled, characters beyond
// ASCII as \uXXXX (so a reader of either ISO-8859-1 or UTF-8 sees the same
// text). None for text that is not UTF-8.
std::optional<std::string> PropertiesEscape(std::string_view value);

// A users file: a JSON object whose members map a user to a password, both
// strings; null is the empty object. Plain errors that never quote the text.
errors::Result<std::map<std::string, std::string>> ParseUsersFile(std::string_view text);

// The refusals of names and values that would change a JAAS text, naming the
// Secret key and the Secret, never the value: kind 9.
errors::ErrorValue CheckJaasName(std::string_view name, std::string_view key, std::string_view secret);
errors::ErrorValue CheckJaasValue(std::string_view value, std::string_view key, std::string_view secret);

}  // namespace ostrel::transformers::authentication

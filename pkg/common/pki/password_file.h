#pragma once
// Password files: one text, a key word, "=" and the password
// ("jksPassword.txt" holds "jksPassword=<password>", "keyPassword.txt"
// "keyPassword=<password>"). The one reader of these files for every caller.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace ostrel::common::pki {

inline constexpr std::string_view JksPasswordKey = "jksPassword";
inline constexpr std::string_view KeyPasswordKey = "keyPassword";
inline constexpr std::string_view JksPasswordFile = "jksPassword.txt";

struct PasswordFile {
  std::string Key;       // the text before the first "="
  std::string Password;  // the rest, less one trailing "\n" or "\r\n"
};

// Splits at the first "=" and drops one trailing "\n" or "\r\n"; nothing
// else is changed (further "=", blanks and an empty password stay). nullopt
// when there is no "=".
std::optional<PasswordFile> ReadPasswordFile(std::string_view content);

// The password of a file whose key word must be exactly `key`; otherwise
// "invalid <key> secret data, use format <key>=<password>".
errors::Result<std::string> PasswordFromFile(std::string_view content, std::string_view key);

// The file's text: "<key>=<password>", no line break.
std::string PasswordFileText(std::string_view key, std::string_view password);

}  // namespace ostrel::common::pki

#include "pkg/common/pki/password_file.h"

namespace ostrel::common::pki {

std::optional<PasswordFile> ReadPasswordFile(std::string_view content) {
  auto eq = content.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view password = content.substr(eq + 1);
  if (password.ends_with("\r\n")) {
    password.remove_suffix(2);
  } else if (password.ends_with('\n')) {
    password.remove_suffix(1);
  }
  return PasswordFile{std::string(content.substr(0, eq)), std::string(password)};
}

errors::Result<std::string> PasswordFromFile(std::string_view content, std::string_view key) {
  auto file = ReadPasswordFile(content);
  if (!file || file->Key != key) {
    std::string k(key);
    return errors::Fail("invalid " + k + " secret data, use format " + k + "=<password>");
  }
  return std::move(file->Password);
}

std::string PasswordFileText(std::string_view key, std::string_view password) {
  std::string out(key);
  out += '=';
  out += password;
  return out;
}

}  // namespace ostrel::common::pki

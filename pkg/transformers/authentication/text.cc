#include "pkg/transformers/authentication/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

namespace ostrel::transformers::authentication {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}


std::string SortedJoin(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

std::string JaasEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

bool IsJaasOptionName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '$';
    if (!ok) return false;
  }
  return true;
}

bool HasControlCharacter(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

namespace {

// The next code point of UTF-8 text at i, advancing i; none when malformed.
std::optional<std::uint32_t> NextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t n = 0;
  std::uint32_t cp = 0;
  if ((b & 0xe0) == 0xc0) {
    n = 1, cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    n = 2, cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    n = 3, cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() - i <= n) return std::nullopt;
  for (size_t k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += n + 1;
  return cp;
}

void AppendU(std::string& out, std::uint32_t unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(unit));
  out += buf;
}

}  // namespace

std::optional<std::string> PropertiesEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    auto cp = NextCodePoint(value, i);
    if (!cp) return std::nullopt;
    if (*cp == '\\') {
      out += "\\\\";
    } else if (*cp < 0x80) {
      out += static_cast<char>(*cp);
    } else if (*cp < 0x10000) {
      AppendU(out, *cp);
    } else {
      std::uint32_t v = *cp - 0x10000;
      AppendU(out, 0xd800 + (v >> 10));
      AppendU(out, 0xdc00 + (v & 0x3ff));
    }
  }
  return out;
}

errors::Result<std::map<std::string, std::string>> ParseUsersFile(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return errors::Fail("the file is not valid JSON");
  std::map<std::string, std::string> users;
  if (doc.is_null()) return users;
  if (!doc.is_object()) return errors::Fail("the file is not a JSON object");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) return errors::Fail("every password must be a JSON string");
    users[it.key()] = it.value().get<std::string>();
  }
  return users;
}

errors::ErrorValue CheckJaasName(std::string_view name, std::string_view key, std::string_view secret) {
  if (IsJaasOptionName(name)) return {};
  return errors::E(errors::KindInputValidationError,
                   std::string(key) + " in secretRef " + std::string(secret) +
                       ": user names may hold only letters, digits, \".\", \"_\", \"-\" and \"$\"");
}

errors::ErrorValue CheckJaasValue(std::string_view value, std::string_view key, std::string_view secret) {
  if (!HasControlCharacter(value)) return {};
  return errors::E(errors::KindInputValidationError,
                   std::string(key) + " in secretRef " + std::string(secret) + ": a value holds a control character");
}

}  // namespace ostrel::transformers::authentication

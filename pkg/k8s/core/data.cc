#include "pkg/k8s/core/data.h"

#include "platform/json/json.h"

namespace ostrel::k8s::core {

std::optional<std::string> DecodeBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

std::map<std::string, std::string> SecretData(const json::Value& secret) {
  std::map<std::string, std::string> out;
  auto d = secret.find("data");
  if (d == secret.end() || !d->is_object()) return out;
  for (auto it = d->begin(); it != d->end(); ++it) {
    if (!it.value().is_string()) continue;
    if (auto v = DecodeBase64(it.value().get<std::string>())) out[it.key()] = std::move(*v);
  }
  return out;
}

std::map<std::string, std::string> ConfigMapData(const json::Value& cm) {
  std::map<std::string, std::string> out;
  auto d = cm.find("data");
  if (d == cm.end() || !d->is_object()) return out;
  for (auto it = d->begin(); it != d->end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

}  // namespace ostrel::k8s::core

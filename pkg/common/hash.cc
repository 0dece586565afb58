#include "platform/base64/base64.h"
#include "pkg/common/hash.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include <openssl/evp.h>

#include "platform/json/json.h"

namespace ostrel::common {
namespace {

std::string Base64(const unsigned char* p, std::size_t n) {
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::string Base64(std::string_view bytes) {
  return Base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<unsigned char, 32> Sha256(std::string_view text) {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // Only an unusable crypto library gets here; no hash can be trusted then.
    std::abort();
  }
  return md;
}

// The tooling's hash form: the first ten hex digits of the SHA-256, with the
// characters that could spell words replaced.
std::string ShortHash(const json::Value& doc) {
  auto md = Sha256(json::Marshal(doc));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; out.size() < 10; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  for (char& c : out) {
    switch (c) {
      case '0': c = 'g'; break;
      case '1': c = 'h'; break;
      case '3': c = 'k'; break;
      case 'a': c = 'm'; break;
      case 'e': c = 't'; break;
      default: break;
    }
  }
  return out;
}

// Object keys in ascending byte order, as Go writes map[string]interface{}.
json::Value SortedObject(const json::Value& obj) {
  std::map<std::string, const json::Value*> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys[it.key()] = &it.value();
  json::Value out = json::Value::object();
  for (const auto& [k, v] : keys) out[k] = *v;
  return out;
}

bool AllFinite(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_float:
      return std::isfinite(v.get<double>());
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      for (const auto& e : v)
        if (!AllFinite(e)) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace

std::string GenerateHash(std::string_view name, std::string_view /*ns*/,
                         const std::optional<SecretData>& data) {
  json::Value doc = json::Value::object();
  if (data) {
    json::Value d = json::Value::object();
    for (const auto& [k, v] : *data) d[k] = Base64(v);
    doc["data"] = std::move(d);
  } else {
    doc["data"] = nullptr;
  }
  doc["kind"] = "Secret";
  doc["name"] = std::string(name);
  doc["type"] = "";
  return ShortHash(doc);
}

std::string GetConfigMapHash(const json::Value& configMap) {
  if (!configMap.is_object()) return "";
  json::Value doc = json::Value::object();
  if (auto bin = configMap.find("binaryData");
      bin != configMap.end() && bin->is_object() && !bin->empty()) {
    doc["binaryData"] = SortedObject(*bin);
  }
  if (auto data = configMap.find("data"); data != configMap.end() && data->is_object()) {
    json::Value d = SortedObject(*data);
    d.erase("kafka-dynamic.properties");
    doc["data"] = std::move(d);
  } else {
    doc["data"] = nullptr;
  }
  if (auto imm = configMap.find("immutable"); imm != configMap.end() && imm->is_boolean()) {
    doc["immutable"] = imm->get<bool>();
  }
  doc["kind"] = "ConfigMap";
  std::string name;
  if (auto meta = configMap.find("metadata"); meta != configMap.end() && meta->is_object()) {
    if (auto n = meta->find("name"); n != meta->end() && n->is_string()) name = n->get<std::string>();
  }
  doc["name"] = name;
  return ShortHash(doc);
}

errors::Result<std::string> GenerateSha256Hash(const json::Value& value) {
  if (!AllFinite(value)) return errors::Fail("json: unsupported value: NaN or Inf");
  auto md = Sha256(json::Marshal(value));
  return Base64(md.data(), md.size());
}

errors::Result<std::string> GenerateSha256Hash(std::span<const std::uint8_t> bytes) {
  return GenerateSha256Hash(json::Value(Base64(bytes.data(), bytes.size())));
}

}  // namespace ostrel::common

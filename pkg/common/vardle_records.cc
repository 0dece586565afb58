#include "pkg/common/vardle_records.h"

#include "pkg/common/vardle_records_codec.h"

namespace ostrel {
namespace {

// One UTF-8 code point of s at i, folded for key matching: ASCII letters to
// lower case, and the two non-ASCII letters whose simple case folding reaches
// ASCII (U+017F long s -> 's', U+212A Kelvin sign -> 'k'), as Go's decoder
// matches field names. Other bytes compare as they are.
char32_t NextFolded(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c - 'A' + 'a') : c;
  }
  if (s.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return U's';
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return U'k';
  }
  ++i;
  return 0x110000u + c;  // outside every code point: matches only the same byte
}

// Whether a JSON key names the field, ignoring case. Field names are ASCII.
bool KeyMatches(std::string_view key, std::string_view field) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    char32_t a = NextFolded(key, i);
    char32_t b = NextFolded(field, j);
    if (a != b) return false;
  }
  return i == key.size() && j == field.size();
}

// Decodes every key that names the field into out; later keys win, as in Go.
template <class T>
std::expected<void, std::string> FoldedField(const json::Value& j, std::string_view field, T& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!KeyMatches(it.key(), field)) continue;
    if (auto r = json::Codec<T>::Decode(it.value(), out); !r)
      return std::unexpected(std::string(field) + ": " + r.error());
  }
  return {};
}

std::expected<void, std::string> ExpectObject(const json::Value& j) {
  if (!j.is_object() && !j.is_null()) return std::unexpected("expected an object");
  return {};
}

template <class T>
errors::Result<T> DecodeRecord(std::string_view bytes) {
  auto j = json::Parse(bytes);
  if (!j) return std::unexpected(errors::New(j.error()));
  T out{};
  if (auto r = json::Codec<T>::Decode(*j, out); !r) return std::unexpected(errors::New(r.error()));
  return out;
}

}  // namespace

namespace json {

Value Codec<common::SecretHashData>::Encode(const common::SecretHashData& v) {
  return ObjectWriter().Always("secretHash", v.SecretHash).Always("secretName", v.SecretName).Take();
}

std::expected<void, std::string> Codec<common::SecretHashData>::Decode(const Value& j,
                                                                      common::SecretHashData& out) {
  if (auto r = ExpectObject(j); !r) return r;
  if (j.is_null()) return {};
  if (auto r = FoldedField(j, "secretHash", out.SecretHash); !r) return r;
  return FoldedField(j, "secretName", out.SecretName);
}

Value Codec<common::ListenerConfigsData>::Encode(const common::ListenerConfigsData& v) {
  return ObjectWriter().Always("listenerConfigs", v.ListenerConfigs).Take();
}

std::expected<void, std::string> Codec<common::ListenerConfigsData>::Decode(
    const Value& j, common::ListenerConfigsData& out) {
  if (auto r = ExpectObject(j); !r) return r;
  if (j.is_null()) return {};
  return FoldedField(j, "listenerConfigs", out.ListenerConfigs);
}

}  // namespace json

namespace common {

errors::Result<std::string> GetVardleSecretHashJsonBytes(std::string_view secretName,
                                                         std::string_view hash) {
  SecretHashData d{std::string(hash), std::string(secretName)};
  return json::ToString(d);
}

errors::Result<SecretHashData> GetSecretHashDataFromJsonBytes(std::string_view bytes) {
  return DecodeRecord<SecretHashData>(bytes);
}

errors::Result<std::string> GetSecretHashFromJsonBytes(std::string_view bytes) {
  auto d = GetSecretHashDataFromJsonBytes(bytes);
  if (!d) return std::unexpected(d.error());
  return d->SecretHash;
}

errors::Result<std::string> GetListenerJsonBytes(const std::map<std::string, std::string>& configs) {
  ListenerConfigsData d{configs};
  return json::ToString(d);
}

errors::Result<std::optional<std::map<std::string, std::string>>> GetListenerConfigsFromJsonBytes(
    std::string_view bytes) {
  auto d = DecodeRecord<ListenerConfigsData>(bytes);
  if (!d) return std::unexpected(d.error());
  return std::move(d->ListenerConfigs);
}

}  // namespace common
}  // namespace ostrel

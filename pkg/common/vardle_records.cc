#include "pkg/common/vardle_records.h"

#include "pkg/common/text.h"
#include "pkg/common/vardle_records_codec.h"
#include "platform/json/fold.h"

namespace ostrel {
namespace {

std::expected<void, std::string> ExpectObject(const json::Value& j) {
  if (!j.is_object() && !j.is_null()) return std::unexpected("expected an object");
  return {};
}

template <class T>
errors::Result<T> DecodeRecord(std::string_view bytes) {
  // Go's decoder reads invalid UTF-8 in strings as U+FFFD rather than failing.
  auto j = json::Parse(common::ValidUTF8(bytes));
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

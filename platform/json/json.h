#pragma once
// The project's one JSON layer. Everything the operator writes as JSON goes
// through Marshal, so keys keep the order in which a codec wrote them and text
// is escaped the way Kubernetes clients and the platform's peers expect
// ("<", ">" and "&" as \u003c, \u003e and \u0026; U+2028 and U+2029 escaped;
// invalid UTF-8 replaced by U+FFFD).
//
// Headers that only carry JSON values should include "platform/json/raw.h",
// which does not pull in the heavy parser header.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// In the test trees (OSTREL_JSON_EXTERN_TEMPLATES, set by cmake/Ostrel.cmake for the sanitizer
// builds) the JSON library's parser, serializer and document type are compiled once, in
// instances.cc, instead of in every source that parses or writes JSON: that code was more than half
// of a typical test object and a third of its compile time. Release builds instantiate them where
// they are used, so that the optimiser sees every body.
#ifdef OSTREL_JSON_EXTERN_TEMPLATES
namespace nlohmann {
namespace detail {
extern template class serializer<ordered_json>;
extern template class lexer<ordered_json, iterator_input_adapter<const char*>>;
extern template class parser<ordered_json, iterator_input_adapter<const char*>>;
extern template class json_sax_dom_parser<ordered_json>;
extern template class json_sax_dom_callback_parser<ordered_json>;
}  // namespace detail
extern template struct ordered_map<std::string, ordered_json>;
extern template class basic_json<ordered_map>;
}  // namespace nlohmann
#endif

#include "platform/json/raw.h"

namespace ostrel::json {

// A JSON document whose objects keep their keys in insertion order.
using Value = nlohmann::ordered_json;

struct MarshalOptions {
  bool escape_html = true;  // "<", ">" and "&" as \u003c, \u003e, \u0026
};

// Compact text of a value.
std::string Marshal(const Value& v, MarshalOptions opts = {});
// Whether a text is valid UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), which Marshal writes without replacing bytes.
bool IsValidUTF8(std::string_view s);
// Indented text: each element on its own line, starting with prefix and
// indented by one more indent per level (keys in value order).
std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent,
                          MarshalOptions opts = {});
// Parses text; the error names the position of the fault.
std::expected<Value, std::string> Parse(std::string_view text);

// True for the "empty" values of a JSON field that is omitted when empty:
// null, false, 0, "", [] and {}.
bool IsEmpty(const Value& v);

// ---------------------------------------------------------------------------
// Codecs. Codec<T> turns a T into a Value and back. Generated record codecs
// and hand-written ones specialise it; the primitives, std::optional,
// std::vector, std::map<std::string, T>, Raw and Value are provided here.

template <class T, class Enable = void>
struct Codec;  // static Value Encode(const T&); static std::expected<void,std::string> Decode(const Value&, T&)

template <class T>
Value Encode(const T& v) {
  return Codec<T>::Encode(v);
}
template <class T>
std::expected<void, std::string> Decode(const Value& j, T& out) {
  return Codec<T>::Decode(j, out);
}

template <>
struct Codec<std::string> {
  static Value Encode(const std::string& v) { return v; }
  static std::expected<void, std::string> Decode(const Value& j, std::string& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected("expected a string");
    out = j.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static Value Encode(bool v) { return v; }
  static std::expected<void, std::string> Decode(const Value& j, bool& out) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return std::unexpected("expected a boolean");
    out = j.get<bool>();
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Value Encode(T v) { return v; }
  static std::expected<void, std::string> Decode(const Value& j, T& out) {
    if (j.is_null()) return {};
    if (j.is_number_integer()) {
      if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("number out of range");
        out = static_cast<T>(u);
        return {};
      }
      auto s = j.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected("number out of range");
      out = static_cast<T>(s);
      return {};
    }
    if (j.is_number_float()) {
      double d = j.get<double>();
      if (d != static_cast<double>(static_cast<std::int64_t>(d)))
        return std::unexpected("expected an integer");
      return Decode(Value(static_cast<std::int64_t>(d)), out);
    }
    return std::unexpected("expected a number");
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Value Encode(T v) { return static_cast<double>(v); }
  static std::expected<void, std::string> Decode(const Value& j, T& out) {
    if (j.is_null()) return {};
    if (!j.is_number()) return std::unexpected("expected a number");
    out = j.get<T>();
    return {};
  }
};

template <>
struct Codec<Value> {
  static Value Encode(const Value& v) { return v; }
  static std::expected<void, std::string> Decode(const Value& j, Value& out) {
    out = j;
    return {};
  }
};

template <>
struct Codec<Raw> {
  static Value Encode(const Raw& v);
  static std::expected<void, std::string> Decode(const Value& j, Raw& out);
};

// An absent optional is written as null (callers omit the key instead where
// the field is optional); null decodes to an absent optional.
template <class T>
struct Codec<std::optional<T>> {
  static Value Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Value(nullptr); }
  static std::expected<void, std::string> Decode(const Value& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    T tmp{};
    if (auto r = Codec<T>::Decode(j, tmp); !r) return r;
    out = std::move(tmp);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Value Encode(const std::vector<T>& v) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(Codec<T>::Encode(e));
    return a;
  }
  static std::expected<void, std::string> Decode(const Value& j, std::vector<T>& out) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return std::unexpected("expected an array");
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      T e{};
      if (auto r = Codec<T>::Decode(j[i], e); !r)
        return std::unexpected("[" + std::to_string(i) + "]: " + r.error());
      out.push_back(std::move(e));
    }
    return {};
  }
};

// Maps are written with their keys sorted, as Go writes maps.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Value Encode(const std::map<std::string, T>& v) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = Codec<T>::Encode(e);
    return o;
  }
  static std::expected<void, std::string> Decode(const Value& j, std::map<std::string, T>& out) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return std::unexpected("expected an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      T e{};
      if (auto r = Codec<T>::Decode(it.value(), e); !r)
        return std::unexpected(it.key() + ": " + r.error());
      out.emplace(it.key(), std::move(e));
    }
    return {};
  }
};

// ---------------------------------------------------------------------------
// Record helpers: codecs of structs write their fields in declaration order
// through ObjectWriter and read them through ObjectReader.

class ObjectWriter {
 public:
  // The key is always written (null for an absent optional).
  template <class T>
  ObjectWriter& Always(std::string_view key, const T& v) {
    obj_[std::string(key)] = Codec<T>::Encode(v);
    return *this;
  }
  // The key is written only when the encoded value is not empty.
  template <class T>
  ObjectWriter& OmitEmpty(std::string_view key, const T& v) {
    Value e = Codec<T>::Encode(v);
    if (!IsEmpty(e)) obj_[std::string(key)] = std::move(e);
    return *this;
  }
  // The key is written only when the optional holds a value (even an empty one).
  template <class T>
  ObjectWriter& Optional(std::string_view key, const std::optional<T>& v) {
    if (v) obj_[std::string(key)] = Codec<T>::Encode(*v);
    return *this;
  }
  // The fields of an embedded record are merged into this object.
  ObjectWriter& Inline(const Value& fields) {
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it) obj_[it.key()] = it.value();
    return *this;
  }
  Value Take() { return std::move(obj_); }

 private:
  Value obj_ = Value::object();
};

class ObjectReader {
 public:
  explicit ObjectReader(const Value& j) : j_(j) {
    if (!j.is_object() && !j.is_null()) error_ = "expected an object";
  }
  // Reads the key into out when present; an absent key leaves out unchanged.
  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (error_ || !j_.is_object()) return *this;
    auto it = j_.find(key);
    if (it == j_.end()) return *this;
    if (auto r = Codec<T>::Decode(*it, out); !r) error_ = std::string(key) + ": " + r.error();
    return *this;
  }
  // Decodes an embedded record from the same object.
  template <class T>
  ObjectReader& Inline(T& out) {
    if (error_) return *this;
    if (auto r = Codec<T>::Decode(j_, out); !r) error_ = r.error();
    return *this;
  }
  std::expected<void, std::string> Done() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  const Value& j_;
  std::optional<std::string> error_;
};

// Convenience: encode a record and marshal it.
template <class T>
std::string ToString(const T& v, MarshalOptions opts = {}) {
  return Marshal(Codec<T>::Encode(v), opts);
}
// Convenience: parse text and decode it into a record.
template <class T>
std::expected<T, std::string> FromString(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  T out{};
  if (auto r = Codec<T>::Decode(*j, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace ostrel::json

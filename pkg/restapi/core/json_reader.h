#pragma once
// The streaming JSON reader behind the REST model codecs, and the codecs of
// the primitive types (rules in pkg/restapi/core/codec.h). Include in .cc
// files only: it pulls in the JSON library.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/json.h"
#include "pkg/restapi/core/codec.h"

namespace ostrel::restapi::core {

class Reader {
 public:
  // What the next value is.
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray, kEnd, kInvalid };

  explicit Reader(std::string_view text) : s_(text) {}

  // False once a syntax error was met; type errors do not stop reading.
  bool Ok() const { return syntax_.empty(); }
  // The first error: a syntax error, else the first type error; "" for none.
  std::string Error() const { return syntax_.empty() ? type_ : syntax_; }

  // The kind of the next value (whitespace skipped).
  Kind Peek();

  // Reads null when it is next; true when it was.
  bool Null();
  // Each reads the next value when it is of its kind, else records a type
  // error naming the target type and skips the value. False when nothing
  // was stored.
  bool Bool(bool& out);
  bool String(std::string& out);
  template <class T>
  bool Integer(T& out, std::string_view type);
  bool Double(double& out);
  bool Time(core::Time& out);
  // The raw text of the next value, checked for syntax.
  bool RawValue(std::string_view& out);
  // Skips the next value.
  void Skip();

  // Walks an object: for each key, on_key(key) must read the value. An
  // object's key is handed over unescaped and lives until the next call.
  // A value of another kind records a type error against type (null is
  // skipped silently) and returns false.
  template <class F>
  bool Object(std::string_view type, F&& on_key);
  // Walks an array likewise: on_item() reads one element.
  template <class F>
  bool Array(std::string_view type, F&& on_item);

  // The field whose value is read: decoders push each key they descend
  // into, so that a type error names where it happened.
  void Enter(std::string_view key) { path_.push_back(key); }
  void Leave() { path_.pop_back(); }
  void SetRoot(std::string_view name) { root_ = name; }

  // Records a type error for the value about to be read (and skips it).
  void TypeMismatch(std::string_view type);
  // Records a type error for a value already read: "cannot unmarshal
  // <value> into <field> of type <type>".
  void RecordType(std::string_view value, std::string_view type);
  // After the top-level value: only whitespace may follow.
  void Finish();

 private:
  void SkipSpace();
  void SyntaxError(std::string_view looking_for);
  bool ReadStringToken(std::string& out, std::string_view& view);
  bool NumberToken(std::string_view& out);
  bool ParseInt64(std::string_view token, std::int64_t& out);
  bool ParseUint64(std::string_view token, std::uint64_t& out);
  bool Literal(std::string_view word);
  bool ReadKey(std::string_view& key);
  bool ObjectNext(bool& first, std::string_view& key);  // false at the end or on error
  bool ArrayNext(bool& first);
  bool Descend();
  void Ascend() { --depth_; }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string syntax_, type_;
  std::vector<std::string_view> path_;
  std::string_view root_;
  std::string key_;      // an escaped key, unescaped
  std::string scratch_;  // skipped strings
};

template <class T>
bool Reader::Integer(T& out, std::string_view type) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (Peek() != Kind::kNumber) {
    if (Peek() == Kind::kNull) return Null(), false;
    TypeMismatch(type);
    return false;
  }
  std::string_view token;
  if (!NumberToken(token)) return false;
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (!ParseInt64(token, v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      RecordType("number " + std::string(token), type);
      return false;
    }
    out = static_cast<T>(v);
  } else {
    std::uint64_t v = 0;
    if (!ParseUint64(token, v) || v > std::numeric_limits<T>::max()) {
      RecordType("number " + std::string(token), type);
      return false;
    }
    out = static_cast<T>(v);
  }
  return true;
}

template <class F>
bool Reader::Object(std::string_view type, F&& on_key) {
  Kind k = Peek();
  if (k == Kind::kNull) return Null(), false;
  if (k != Kind::kObject) {
    if (Ok()) TypeMismatch(type);
    return false;
  }
  if (!Descend()) return false;
  std::string_view key;
  bool first = true;
  while (ObjectNext(first, key)) {
    on_key(key);
    if (!Ok()) break;
  }
  Ascend();
  return Ok();
}

template <class F>
bool Reader::Array(std::string_view type, F&& on_item) {
  Kind k = Peek();
  if (k == Kind::kNull) return Null(), false;
  if (k != Kind::kArray) {
    if (Ok()) TypeMismatch(type);
    return false;
  }
  if (!Descend()) return false;
  bool first = true;
  while (ArrayNext(first)) {
    on_item();
    if (!Ok()) break;
  }
  Ascend();
  return Ok();
}

// The index of the field an object key selects among a record's keys: the
// one equal to it, else the first equal under gotext::EqualFold; -1 for
// none.
int FieldIndex(std::string_view key, std::span<const std::string_view> keys);

// ---------------------------------------------------------------------------
// Codecs of the primitives.

template <>
struct Codec<std::string> {
  static constexpr std::string_view kName = "string";
  static nlohmann::ordered_json Encode(const std::string& v) { return v; }
  static void Decode(Reader& r, std::string& out) { r.String(out); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kName = "bool";
  static nlohmann::ordered_json Encode(bool v) { return v; }
  static void Decode(Reader& r, bool& out) { r.Bool(out); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kName = std::is_same_v<T, std::int32_t>   ? "int32"
                                            : std::is_same_v<T, std::int64_t> ? "int64"
                                                                              : "integer";
  static nlohmann::ordered_json Encode(T v) { return v; }
  static void Decode(Reader& r, T& out) { r.Integer(out, kName); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kName = "float64";
  static nlohmann::ordered_json Encode(double v) { return v; }
  static void Decode(Reader& r, double& out) { r.Double(out); }
};

// 32-bit floating point: written in its shortest decimal form (0.1f as 0.1),
// read from any JSON number within its range.
template <>
struct Codec<float> {
  static constexpr std::string_view kName = "float32";
  static nlohmann::ordered_json Encode(float v);
  static void Decode(Reader& r, float& out);
};

template <>
struct Codec<Time> {
  static constexpr std::string_view kName = "time";
  static nlohmann::ordered_json Encode(const Time& v) { return v.Format(); }
  static void Decode(Reader& r, Time& out) { r.Time(out); }
};

// Any JSON value, null included.
template <>
struct Codec<json::Raw> {
  static constexpr std::string_view kName = "json";
  static nlohmann::ordered_json Encode(const json::Raw& v) { return v.Get(); }
  static void Decode(Reader& r, json::Raw& out);
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kName = Codec<T>::kName;
  static nlohmann::ordered_json Encode(const std::optional<T>& v) {
    return v ? Codec<T>::Encode(*v) : nlohmann::ordered_json(nullptr);
  }
  static void Decode(Reader& r, std::optional<T>& out) {
    if constexpr (std::is_same_v<T, json::Raw>) {
      // A JSON value may be null itself.
      out.emplace();
      Codec<T>::Decode(r, *out);
    } else {
      if (r.Null()) {
        out.reset();
        return;
      }
      if (!out) out.emplace();
      Codec<T>::Decode(r, *out);
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kName = "list";
  static nlohmann::ordered_json Encode(const std::vector<T>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(Codec<T>::Encode(e));
    return a;
  }
  static void Decode(Reader& r, std::vector<T>& out) {
    out.clear();
    r.Array(kName, [&] {
      out.emplace_back();
      Codec<T>::Decode(r, out.back());
    });
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kName = "map";
  static nlohmann::ordered_json Encode(const std::map<std::string, T>& v) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) o[k] = Codec<T>::Encode(e);
    return o;
  }
  static void Decode(Reader& r, std::map<std::string, T>& out) {
    out.clear();
    r.Object(kName, [&](std::string_view key) {
      T& slot = out[std::string(key)];
      slot = T{};
      Codec<T>::Decode(r, slot);
    });
  }
};

// ---------------------------------------------------------------------------

template <class T>
std::string EncodeBody(const T& v) {
  return json::Marshal(Codec<T>::Encode(v)) + "\n";
}

template <class T>
std::expected<void, std::string> DecodeJSON(std::string_view text, T& out) {
  out = T{};
  Reader r(text);
  r.SetRoot(Codec<T>::kName);
  Codec<T>::Decode(r, out);
  r.Finish();
  if (std::string e = r.Error(); !e.empty()) return std::unexpected(std::move(e));
  return {};
}

}  // namespace ostrel::restapi::core

#pragma once
// logr: the structured platform logger that the operator's Logger wraps and
// that the controller runtime logs through. A Logger is a Sink plus a verbosity
// level; info calls carry a level (-1 warning, 0 info, 1 debug, more = more
// verbose), error calls are written whenever there is a sink. Key/value pairs
// alternate a key (text) and a value of any printable type.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::logr {

// A value of a key/value pair, kept with its JSON type.
struct FieldValue {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string> v;

  FieldValue() : v(nullptr) {}
  FieldValue(std::nullptr_t) : v(nullptr) {}
  FieldValue(bool b) : v(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FieldValue(T i) : v(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FieldValue(T i) : v(static_cast<std::uint64_t>(i)) {}
  FieldValue(double d) : v(d) {}
  FieldValue(const char* s) : v(std::string(s ? s : "")) {}
  FieldValue(std::string s) : v(std::move(s)) {}
  FieldValue(std::string_view s) : v(std::string(s)) {}
  // Values that print themselves: error values (Text()) and named texts (str()).
  template <class T>
    requires requires(const T& t) {
      { t.Text() } -> std::convertible_to<std::string>;
    }
  FieldValue(const T& t) : v(std::string(t.Text())) {}
  template <class T>
    requires requires(const T& t) {
      { t.str() } -> std::convertible_to<std::string>;
    }
  FieldValue(const T& t) : v(std::string(t.str())) {}
  template <class Rep, class Period>
  FieldValue(std::chrono::duration<Rep, Period> d) : v(DurationText(d)) {}

  // The value as text (no quotes).
  std::string Text() const;

 private:
  template <class Rep, class Period>
  static std::string DurationText(std::chrono::duration<Rep, Period> d) {
    return DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  static std::string DurationText(std::int64_t nanos);  // Go's form: "1.5s", "250ms"
};

struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

// A message with the place it was written.
struct Msg {
  std::string_view text;
  std::source_location where;
  Msg(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Msg(const std::string& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  Msg(std::string_view t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

// One log call as the sink sees it.
struct Entry {
  int level = 0;  // info calls: -1 warning, 0 info, 1 debug, ...
  std::string_view message;
  std::source_location where;
  std::optional<std::string> error;  // the error's text, for error calls
  const Fields* fields = nullptr;    // the call's own pairs (never null when given to a sink)
};

// A sink. Implementations must be safe for concurrent use.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether an info call at this verbosity level is written.
  virtual bool Enabled(int level) const = 0;
  virtual void Info(const Entry& e) const = 0;
  virtual void Error(const Entry& e) const = 0;
  // A sink whose records carry the extra pairs.
  virtual std::shared_ptr<const Sink> WithValues(const Fields& kv) const = 0;
  // A sink whose records carry the name (joined to an existing one with ".").
  virtual std::shared_ptr<const Sink> WithName(std::string_view name) const = 0;
};

namespace detail {
inline void Collect(Fields&) {}
template <class K>
void Collect(Fields& out, K&& key) {
  // An odd pair list: the key is kept with a null value.
  out.push_back(Field{std::string(std::forward<K>(key)), FieldValue()});
}
template <class K, class V, class... Rest>
void Collect(Fields& out, K&& key, V&& value, Rest&&... rest) {
  out.push_back(Field{std::string(std::forward<K>(key)), FieldValue(std::forward<V>(value))});
  Collect(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

template <class... KV>
Fields Pairs(KV&&... kv) {
  Fields f;
  f.reserve(sizeof...(KV) / 2 + 1);
  detail::Collect(f, std::forward<KV>(kv)...);
  return f;
}

// The platform logger: a sink (may be absent: writes nothing) and a level.
struct Logger {
  std::shared_ptr<const Sink> sink;
  int level = 0;

  bool Enabled() const { return sink && sink->Enabled(level); }
  // The same logger at a higher verbosity (V(1) = debug).
  Logger V(int more) const { return Logger{sink, level + more}; }
  template <class... KV>
  void Info(Msg msg, KV&&... kv) const {
    if (!Enabled()) return;
    Fields f = Pairs(std::forward<KV>(kv)...);
    sink->Info(Entry{level, msg.text, msg.where, std::nullopt, &f});
  }
  template <class E, class... KV>
  void Error(const E& err, Msg msg, KV&&... kv) const {
    if (!sink) return;
    Fields f = Pairs(std::forward<KV>(kv)...);
    sink->Error(Entry{level, msg.text, msg.where, ErrorText(err), &f});
  }
  template <class... KV>
  Logger WithValues(KV&&... kv) const {
    if (!sink) return *this;
    return Logger{sink->WithValues(Pairs(std::forward<KV>(kv)...)), level};
  }
  Logger WithName(std::string_view name) const {
    if (!sink) return *this;
    return Logger{sink->WithName(name), level};
  }

  template <class E>
  static std::optional<std::string> ErrorText(const E& err) {
    if constexpr (std::is_same_v<E, std::nullptr_t>) {
      return std::nullopt;
    } else if constexpr (requires { err.Text(); }) {
      if (!static_cast<bool>(err)) return std::nullopt;
      return std::string(err.Text());
    } else {
      return std::string(err);
    }
  }
};

// A logger that writes nothing.
inline Logger Discard() { return Logger{}; }

// "dir/file.cc:line": the short caller form of a source location.
std::string ShortCaller(const std::source_location& where);

}  // namespace ostrel::logr

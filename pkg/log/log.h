#pragma once
// Logger: the logging interface of the operator's code and of vardle.
//
// A thin layer over a structured platform logger, a Sink plus a verbosity
// level (logr's model): Info writes at the logger's level (0 = info), Debug one
// step below (level + 1 = debug), Warn at level -1 (warning), Error always.
// Key/value pairs alternate a key (text) and a value of any printable type:
//
//   log.Info("creating secret", "name", name, "namespace", ns);
//
// The caller's file and line are taken where the message is written, so a
// record's caller is the code that called Info, Warn, Debug or Error.

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"

namespace ostrel::log {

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
  FieldValue(const errors::ErrorValue& e) : v(e ? e.Text() : std::string()) {}
  template <class T>
    requires requires(const T& t) {
      { t.str() } -> std::convertible_to<std::string>;
    }
  FieldValue(const T& t) : v(std::string(t.str())) {}

  // The value as text (no quotes).
  std::string Text() const;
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
  int level = 0;          // -1 warning, 0 info, 1 debug (more = more verbose); error: see Sink
  std::string_view message;
  std::source_location where;
  const errors::ErrorValue* error = nullptr;  // set for error records
  const Fields* fields = nullptr;             // the call's own pairs
};

// The platform logger's sink. Implementations must be safe for concurrent use.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether an info call at this verbosity level is written.
  virtual bool Enabled(int level) const = 0;
  // An info call at a verbosity level (-1 warning, 0 info, 1 debug).
  virtual void Info(const Entry& e) const = 0;
  // An error call; written whenever there is a sink.
  virtual void Error(const Entry& e) const = 0;
  // A sink whose records carry the extra pairs.
  virtual std::shared_ptr<const Sink> WithValues(const Fields& kv) const = 0;
  // A sink whose records carry the name (joined to an existing one with ".").
  virtual std::shared_ptr<const Sink> WithName(std::string_view name) const = 0;
};

// The platform logger: a sink (may be absent) and a verbosity level.
struct PlatformLogger {
  std::shared_ptr<const Sink> sink;
  int level = 0;
};

namespace detail {
inline void Collect(Fields&) {}
template <class K, class V, class... Rest>
void Collect(Fields& out, K&& key, V&& value, Rest&&... rest) {
  out.push_back(Field{std::string(std::forward<K>(key)), FieldValue(std::forward<V>(value))});
  Collect(out, std::forward<Rest>(rest)...);
}
template <class K>
void Collect(Fields& out, K&& key) {
  // An odd pair list: the key is kept with a null value, as logr does.
  out.push_back(Field{std::string(std::forward<K>(key)), FieldValue()});
}
template <class... KV>
Fields Pairs(KV&&... kv) {
  Fields f;
  f.reserve(sizeof...(KV) / 2 + 1);
  Collect(f, std::forward<KV>(kv)...);
  return f;
}
}  // namespace detail

// The operator's logger (operatorLogger): small, copied freely, no mutable state.
class Logger {
 public:
  Logger() = default;  // no sink: accepts every call and writes nothing
  explicit Logger(PlatformLogger log) : log_(std::move(log)) {}

  template <class... KV>
  void Debug(Msg msg, KV&&... kv) const {
    if (!log_.sink || !log_.sink->Enabled(log_.level + 1)) return;
    Fields f = detail::Pairs(std::forward<KV>(kv)...);
    log_.sink->Info(Entry{log_.level + 1, msg.text, msg.where, nullptr, &f});
  }
  template <class... KV>
  void Info(Msg msg, KV&&... kv) const {
    if (!log_.sink || !log_.sink->Enabled(log_.level)) return;
    Fields f = detail::Pairs(std::forward<KV>(kv)...);
    log_.sink->Info(Entry{log_.level, msg.text, msg.where, nullptr, &f});
  }
  // Written at warning severity when Info at the logger's level would be written.
  template <class... KV>
  void Warn(Msg msg, KV&&... kv) const {
    if (!log_.sink || !log_.sink->Enabled(log_.level)) return;
    Fields f = detail::Pairs(std::forward<KV>(kv)...);
    log_.sink->Info(Entry{-1, msg.text, msg.where, nullptr, &f});
  }
  template <class... KV>
  void Error(const errors::ErrorValue& err, Msg msg, KV&&... kv) const {
    if (!log_.sink) return;
    Fields f = detail::Pairs(std::forward<KV>(kv)...);
    log_.sink->Error(Entry{log_.level, msg.text, msg.where, &err, &f});
  }
  template <class... KV>
  Logger WithValues(KV&&... kv) const {
    if (!log_.sink) return *this;
    return Logger(PlatformLogger{log_.sink->WithValues(detail::Pairs(std::forward<KV>(kv)...)),
                                 log_.level});
  }
  // A logger whose records carry the given name.
  Logger WithName(std::string_view name) const;
  // The wrapped platform logger, unchanged.
  const PlatformLogger& GetLogger() const { return log_; }

 private:
  PlatformLogger log_;
};

// New wraps a platform logger.
inline Logger New(PlatformLogger log) { return Logger(std::move(log)); }

// "dir/file.cc:line": the short caller form of a source location.
std::string ShortCaller(const std::source_location& where);

}  // namespace ostrel::log

#include "pkg/log/log.h"

#include <cstdio>

namespace ostrel::log {

std::string FieldValue::Text() const {
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, v);
}

Logger Logger::WithName(std::string_view name) const {
  if (!log_.sink) return *this;
  return Logger(PlatformLogger{log_.sink->WithName(name), log_.level});
}

std::string ShortCaller(const std::source_location& where) {
  std::string_view f = where.file_name();
  // Keep the last directory and the file name, as zap's short caller does.
  auto last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(where.line());
}

}  // namespace ostrel::log

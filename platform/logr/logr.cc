/*
 * Turns log values and source locations into short text. FieldValue::Text picks the form by the
 * type held in the variant, while DurationText runs when a duration is put into a FieldValue, so
 * Text already finds a string there.
 */
#include "platform/logr/logr.h"

#include <cstdio>

namespace ostrel::logr {

std::string FieldValue::Text() const {
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      // Six significant digits, no trailing zeros: 0.5 stays 0.5 and 1234567 reads 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, v);
}

std::string FieldValue::DurationText(std::int64_t ns) {
  // Go's time.Duration.String for the common ranges.
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  double a = static_cast<double>(ns < 0 ? -ns : ns);
  char buf[48];
  if (a < 1e3) {
    std::snprintf(buf, sizeof buf, "%s%.0fns", sign.c_str(), a);
  } else if (a < 1e6) {
    std::snprintf(buf, sizeof buf, "%s%gµs", sign.c_str(), a / 1e3);
  } else if (a < 1e9) {
    std::snprintf(buf, sizeof buf, "%s%gms", sign.c_str(), a / 1e6);
  } else {
    long long total = static_cast<long long>(a / 1e9);
    // Takes off the whole minutes but keeps the fraction: 90.5 s gives total 90, secs 30.5 and m
    // 1, so 1m30.5s.
    double secs = a / 1e9 - static_cast<double>(total - total % 60);
    long long h = total / 3600, m = (total % 3600) / 60;
    std::string out = sign;
    if (h > 0) out += std::to_string(h) + "h";
    // Zero minutes are written once there are hours: 3600 s reads 1h0m0s.
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    std::snprintf(buf, sizeof buf, "%.9g", secs);
    out += buf;
    out += "s";
    return out;
  }
  return buf;
}

std::string ShortCaller(const std::source_location& where) {
  std::string_view f = where.file_name();
  // The last directory and the file name, as zap's short caller writes them.
  auto last = f.rfind('/');
  // The test last > 0 keeps last - 1 from wrapping around. In platform/kube/client.cc the slash
  // before the last is at index 8, which leaves kube/client.cc; a path with one slash stays whole.
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(where.line());
}

}  // namespace ostrel::logr

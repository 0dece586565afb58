/*
 * Turns log entries into text records and writes them to a file descriptor. New builds one Core,
 * which holds the settings, and a ZapSink on top of it. WithValues and WithName return further
 * sinks with their own name and pairs on the same Core, so they share its mutex and sampling
 * counts. Info and Error both end in Write, which checks the level, gathers the pairs, then takes
 * the mutex, asks the sampler, formats the line and writes it out.
 */
#include "platform/zap/zap.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/json/json.h"

namespace ostrel::zap {
namespace {

// State shared by a root sink and every sink derived from it.
struct Core {
  // Set in New before a sink exists and not changed afterwards, which is why sinks read it without
  // taking the mutex.
  Config cfg;
  std::mutex mu;  // guards the write of a record and the sampler's counts
  std::chrono::system_clock::time_point tick_start{};
  std::map<std::pair<int, std::string>, std::uint64_t> counts;  // sampler: per second

  std::chrono::system_clock::time_point Now() const {
    return cfg.now ? cfg.now() : std::chrono::system_clock::now();
  }
};

const char* LevelText(Level l, bool capital) {
  switch (l) {
    case Level::Debug: return capital ? "DEBUG" : "debug";
    case Level::Info: return capital ? "INFO" : "info";
    case Level::Warn: return capital ? "WARN" : "warn";
    case Level::Error: return capital ? "ERROR" : "error";
  }
  return "";
}

std::string TimeText(std::chrono::system_clock::time_point tp, TimeFormat f) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  if (f == TimeFormat::EpochSeconds) {
    char buf[40];
    // 1700000000123000 microseconds print as "1700000000.123000" and are trimmed to
    // "1700000000.123".
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(us) / 1e6);
    // Trim trailing zeros as a float would print.
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    // A whole second has lost all its decimals by now and still ends in the point.
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  int ms = static_cast<int>((us / 1000) % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC. An offset of -12600 gives the sign '-', then 12600 / 3600 = 3 hours and
  // 1800 / 60 = 30 minutes.
  long off = tm.tm_gmtoff;
  char buf[64];
  if (f == TimeFormat::RFC3339) {
    if (off == 0) return std::string(date) + "Z";
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%s%c%02ld:%02ld", date, sign, a / 3600, (a % 3600) / 60);
    return buf;
  }
  if (off == 0) {
    std::snprintf(buf, sizeof buf, "%s.%03dZ", date, ms);
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%s.%03d%c%02ld%02ld", date, ms, sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

json::Value FieldJson(const logr::FieldValue& v) {
  struct V {
    json::Value operator()(std::nullptr_t) const { return nullptr; }
    json::Value operator()(bool b) const { return b; }
    json::Value operator()(std::int64_t i) const { return i; }
    json::Value operator()(std::uint64_t i) const { return i; }
    json::Value operator()(double d) const { return d; }
    json::Value operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, v.v);
}

// Drops the innermost `skip` frames, counting this function as the first. Write passes 3 for
// StackTrace, Write and Info or Error; CurrentStackTrace passes 2 for StackTrace and itself. A
// helper added in between needs a larger number.
std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = syms ? syms[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the function name.
    auto open = line.find('(');
    // Searching from the parenthesis keeps a '+' in the binary's path from being taken for the
    // offset. A frame like "binary(+0x12)" has no name between the two and is printed as the whole
    // line.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    std::string fn;
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      // A name that is not a mangled C++ one, such as main, fails to demangle and is printed as it
      // stands.
      fn = status == 0 && dem ? dem : mangled;
      std::free(dem);
    }
    if (!out.empty()) out += "\n";
    out += fn.empty() ? line : fn;
    out += "\n\t";
    out += open != std::string::npos ? line.substr(0, open) : line;
  }
  // backtrace_symbols returns one allocated block holding the strings too, so they are not freed
  // one by one.
  std::free(syms);
  return out;
}

class ZapSink final : public logr::Sink {
 public:
  ZapSink(std::shared_ptr<Core> core, std::string name, logr::Fields base)
      : core_(std::move(core)), name_(std::move(name)), base_(std::move(base)) {}

  bool Enabled(int v) const override {
    // LevelOf turns every verbosity above 0 into Debug, so the range test is what refuses V(2).
    // Write tests the level alone and would not stop it.
    return static_cast<int>(LevelOf(v)) >= static_cast<int>(core_->cfg.min_level) && v >= -1 && v <= 1;
  }
  void Info(const logr::Entry& e) const override { Write(LevelOf(e.level), e); }
  void Error(const logr::Entry& e) const override { Write(Level::Error, e); }
  std::shared_ptr<const logr::Sink> WithValues(const logr::Fields& kv) const override {
    // The copy leaves this sink's own pairs as they were. New pairs go after the old ones, so in
    // Write a repeated key takes the newer value.
    logr::Fields f = base_;
    f.insert(f.end(), kv.begin(), kv.end());
    return std::make_shared<ZapSink>(core_, name_, std::move(f));
  }
  std::shared_ptr<const logr::Sink> WithName(std::string_view n) const override {
    // Names nest with dots: "setup" followed by "kafka" gives "setup.kafka".
    std::string name = name_.empty() ? std::string(n) : name_ + "." + std::string(n);
    return std::make_shared<ZapSink>(core_, std::move(name), base_);
  }

 private:
  static Level LevelOf(int v) {
    if (v < 0) return Level::Warn;
    if (v == 0) return Level::Info;
    return Level::Debug;
  }

  // Changes the shared counts, so the caller must hold the Core's mutex.
  bool Sampled(Level l, std::string_view msg) const {
    const auto& s = core_->cfg.sampling;
    if (!s) return true;
    auto now = core_->Now();
    // A window opens with the first record that comes a second or more after the last one opened,
    // not on the clock's full seconds. Clearing the map also keeps old messages from piling up.
    if (now - core_->tick_start >= std::chrono::seconds(1)) {
      core_->tick_start = now;
      core_->counts.clear();
    }
    auto n = ++core_->counts[{static_cast<int>(l), std::string(msg)}];
    if (n <= static_cast<std::uint64_t>(s->first)) return true;
    // With first = 100 and thereafter = 100, record 150 leaves 50 and is dropped, while record 200
    // leaves 0 and passes. A thereafter of 0 drops everything past the first ones and never
    // reaches the division.
    return s->thereafter > 0 && (n - s->first) % static_cast<std::uint64_t>(s->thereafter) == 0;
  }

  void Write(Level l, const logr::Entry& e) const {
    if (static_cast<int>(l) < static_cast<int>(core_->cfg.min_level)) return;
    const Config& cfg = core_->cfg;
    const EncoderConfig& enc = cfg.encoder;
    bool stack = !enc.stacktrace_key.empty() && cfg.stacktrace_level &&
                 static_cast<int>(l) >= static_cast<int>(*cfg.stacktrace_level);
    std::string trace = stack ? StackTrace(3) : std::string();

    json::Value fields = json::Value::object();
    for (const auto& f : base_) fields[f.key] = FieldJson(f.value);
    for (const auto& f : *e.fields) fields[f.key] = FieldJson(f.value);
    if (e.error) fields["error"] = *e.error;

    // Held until the line is out: it covers the sampler's counts and keeps the records of other
    // threads from landing in the middle of this one.
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!Sampled(l, e.message)) return;
    std::string ts = TimeText(core_->Now(), enc.time_format);
    std::string line;
    const json::MarshalOptions raw{.escape_html = false};
    if (cfg.console) {
      line = ts;
      line += '\t';
      line += LevelText(l, enc.capital_levels);
      if (!name_.empty()) {
        line += '\t';
        line += name_;
      }
      line += '\t';
      line += logr::ShortCaller(e.where);
      line += '\t';
      line += e.message;
      if (!fields.empty()) {
        line += '\t';
        line += json::Marshal(fields, raw);
      }
      if (stack) {
        line += '\n';
        line += trace;
      }
    } else {
      json::Value rec = json::Value::object();
      rec[enc.level_key] = LevelText(l, enc.capital_levels);
      if (enc.time_format == TimeFormat::EpochSeconds) {
        // Parsed back so that the record holds a JSON number instead of a string.
        rec[enc.time_key] = std::stod(ts);
      } else {
        rec[enc.time_key] = ts;
      }
      if (!name_.empty()) rec[enc.name_key] = name_;
      rec[enc.caller_key] = logr::ShortCaller(e.where);
      rec[enc.message_key] = std::string(e.message);
      // Pairs come after the fixed keys, so a pair named like the message key replaces the
      // message. The stack trace is set last and wins over a pair with its key.
      for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
      if (stack) rec[enc.stacktrace_key] = trace;
      line = json::Marshal(rec, raw);
    }
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line; the loop then goes on from the first byte not yet
      // taken.
      ssize_t w = ::write(cfg.fd, p, left);
      if (w <= 0) break;  // a log line that cannot be written is dropped
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }

  std::shared_ptr<Core> core_;
  std::string name_;
  logr::Fields base_;
};

}  // namespace

Config DevelopmentConfig() {
  Config c;
  c.console = true;
  c.min_level = Level::Debug;
  c.stacktrace_level = Level::Warn;
  return c;
}

Config ProductionConfig() {
  Config c;
  c.console = false;
  c.min_level = Level::Info;
  c.stacktrace_level = std::nullopt;
  // Either this empty key or the unset level turns stack traces off, so a caller who wants them
  // back must set both.
  c.encoder.stacktrace_key = "";
  c.sampling = Sampling{};
  return c;
}

logr::Logger New(Config cfg) {
  auto core = std::make_shared<Core>();
  core->cfg = std::move(cfg);
  return logr::Logger{std::make_shared<ZapSink>(std::move(core), "", logr::Fields{}), 0};
}

std::string CurrentStackTrace() { return StackTrace(2); }

}  // namespace ostrel::zap

#pragma once
// zap: the structured log writer behind the platform logger (platform/logr).
// Writes one record per line to a file descriptor, either as a console line
// (time, level, name, caller and message separated by tabs, then the pairs as
// one JSON object) or as a JSON object, with the key names, level and time
// forms chosen by the encoder settings. Safe for concurrent use: each record
// is written with one write(2) under the writer's mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/logr/logr.h"

namespace ostrel::zap {

// Severities, as zap numbers them: a logr verbosity v maps to -v.
enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2 };

enum class TimeFormat {
  ISO8601,       // local time with milliseconds and a numeric zone: 2024-03-01T10:00:00.123+0100
  EpochSeconds,  // seconds since the epoch as a floating-point number
  RFC3339,       // local time in whole seconds with the zone: 2024-03-01T10:00:00+01:00 (Z for UTC)
};

struct EncoderConfig {
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "time";
  std::string name_key = "name";
  std::string caller_key = "caller";
  std::string stacktrace_key = "stacktrace";  // empty: no stack traces
  bool capital_levels = true;                  // "INFO" or "info"
  TimeFormat time_format = TimeFormat::ISO8601;
};

struct Sampling {
  int first = 100;       // per second, of records with the same level and message
  int thereafter = 100;  // then every n-th
};

struct Config {
  bool console = true;  // console lines; false: JSON objects
  Level min_level = Level::Debug;
  std::optional<Level> stacktrace_level = Level::Warn;  // stack traces from this level up
  std::optional<Sampling> sampling;
  EncoderConfig encoder;
  int fd = 2;  // standard error
  // Clock for the time field; tests inject one.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The manager's two forms: debug (console, from debug up, stack traces on
// warnings and errors) and production (JSON from info up, no stack traces,
// sampled).
Config DevelopmentConfig();
Config ProductionConfig();

// The calling thread's stack trace as text, one frame a line (the guards of
// vardle's tasks log it).
std::string CurrentStackTrace();

// A platform logger writing with the given settings.
logr::Logger New(Config cfg);

}  // namespace ostrel::zap

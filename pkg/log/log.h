#pragma once
// Logger: the logging interface of the operator's code and of vardle.
//
// A thin layer over the platform logger (platform/logr: a sink and a verbosity
// level): Info writes at the logger's level (0 = info), Debug one step below
// (level + 1 = debug), Warn at level -1 (warning) when Info would write, and
// Error whenever there is a sink. Key/value pairs alternate a key and a value:
//
//   log.Info("creating secret", "name", name, "namespace", ns);
//
// The caller's file and line are taken where the message is written, so a
// record's caller is the code that called Info, Warn, Debug or Error.

#include <string_view>

#include "pkg/errors/errors.h"
#include "platform/logr/logr.h"

namespace ostrel::log {

using logr::Entry;
using logr::Field;
using logr::Fields;
using logr::FieldValue;
using logr::Msg;
using logr::Sink;
using logr::ShortCaller;
using PlatformLogger = logr::Logger;

// The operator's logger (operatorLogger): small, copied freely, no mutable state.
class Logger {
 public:
  Logger() = default;  // no sink: accepts every call and writes nothing
  explicit Logger(PlatformLogger log) : log_(std::move(log)) {}

  template <class... KV>
  void Debug(Msg msg, KV&&... kv) const {
    log_.V(1).Info(msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Info(Msg msg, KV&&... kv) const {
    log_.Info(msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Warn(Msg msg, KV&&... kv) const {
    if (!log_.Enabled()) return;
    logr::Fields f = logr::Pairs(std::forward<KV>(kv)...);
    log_.sink->Info(logr::Entry{-1, msg.text, msg.where, std::nullopt, &f});
  }
  template <class... KV>
  void Error(const errors::ErrorValue& err, Msg msg, KV&&... kv) const {
    log_.Error(err, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  Logger WithValues(KV&&... kv) const {
    return Logger(log_.WithValues(std::forward<KV>(kv)...));
  }
  // A logger whose records carry the given name.
  Logger WithName(std::string_view name) const { return Logger(log_.WithName(name)); }
  // The wrapped platform logger, unchanged.
  const PlatformLogger& GetLogger() const { return log_; }

 private:
  PlatformLogger log_;
};

// New wraps a platform logger.
inline Logger New(PlatformLogger log) { return Logger(std::move(log)); }

}  // namespace ostrel::log

#pragma once
// Event recorder: writes core/v1 Events about an object with a fixed source
// component. A repeat of an event (same object, type, reason and message)
// within the aggregation window is written as an increment of the first
// Event's count and lastTimestamp, as client-go's recorder does.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kube/client.h"
#include "platform/logr/logr.h"

namespace ostrel::ctrl {

inline constexpr std::string_view EventTypeNormal = "Normal";
inline constexpr std::string_view EventTypeWarning = "Warning";

class EventRecorder {
 public:
  EventRecorder(const kube::Client& client, std::string component, std::string host, logr::Logger log);
  // Writes the event now; failures are logged, not returned (events are best effort).
  void Event(const json::Value& object, std::string_view type, std::string_view reason, std::string_view message);
  const std::string& Component() const { return component_; }

 private:
  struct Seen {
    std::string namespace_;
    std::string name;
    std::int64_t count = 0;
    std::chrono::steady_clock::time_point last;
  };

  const kube::Client& client_;
  std::string component_;
  std::string host_;
  logr::Logger log_;
  std::mutex mu_;  // guards seen_
  std::map<std::string, Seen> seen_;
};

// The recorders of a manager, one per component name.
class RecorderProvider {
 public:
  RecorderProvider(const kube::Client& client, logr::Logger log) : client_(client), log_(std::move(log)) {}
  EventRecorder& GetEventRecorderFor(const std::string& name);

 private:
  const kube::Client& client_;
  logr::Logger log_;
  std::mutex mu_;  // guards recorders_
  std::map<std::string, std::unique_ptr<EventRecorder>> recorders_;
};

}  // namespace ostrel::ctrl

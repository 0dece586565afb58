/*
 * Writes Kubernetes Events through the API client and folds repeats of an event into one stored
 * object. Event() looks its key up in seen_: a recent hit patches the Event already written,
 * anything else creates one, and an entry is set only after the server has accepted the write. mu_
 * stays held across the API calls, so two threads reporting the same event through one recorder
 * cannot both create it.
 */
#include "platform/ctrl/recorder.h"

#include <chrono>
#include <cstdio>

#include "platform/ctrl/cache.h"
#include "platform/kube/meta.h"

namespace ostrel::ctrl {
namespace {

// Counted from the last accepted write, not the first: a repeat every 9 minutes stays on one
// Event, a gap of 10 minutes starts another.
constexpr auto kWindow = std::chrono::minutes(10);

}  // namespace

EventRecorder::EventRecorder(const kube::Client& client, std::string component, std::string host, logr::Logger log)
    : client_(client), component_(std::move(component)), host_(std::move(host)), log_(std::move(log)) {}

void EventRecorder::Event(const json::Value& object, std::string_view type, std::string_view reason,
                          std::string_view message) {
  std::string ns = MetadataString(object, "namespace");
  if (ns.empty()) ns = "default";
  std::string name = MetadataString(object, "name");
  std::string kind = object.value("kind", "");
  std::string uid = MetadataString(object, "uid");
  // The separator keeps neighbouring fields apart ("ab","c" against "a","bc"), and the uid gives
  // an object recreated under the same name its own Event.
  std::string key = component_ + "\x1f" + ns + "\x1f" + kind + "\x1f" + name + "\x1f" + uid + "\x1f" +
                    std::string(type) + "\x1f" + std::string(reason) + "\x1f" + std::string(message);
  std::string now = kube::Time::Now().RFC3339();
  auto steady = std::chrono::steady_clock::now();

  std::unique_lock l(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end() && steady - it->second.last < kWindow) {
    Seen& s = it->second;
    json::Value patch = {{"count", s.count + 1}, {"lastTimestamp", now}};
    auto r = client_.Patch(kube::Events, s.namespace_, s.name, kube::PatchType::StrategicMerge, patch.dump());
    if (r) {
      s.count += 1;
      s.last = steady;
      return;
    }
    // The entry keeps its old count here, so the next repeat sends the same number again.
    if (!kube::IsNotFound(r.error())) {
      log_.Error(r.error().Text(), "Server rejected event (will not retry!)", "reason", reason);
      return;
    }
    seen_.erase(it);  // the Event is gone: write a fresh one
  }
  // Clearing loses only the aggregation: the next repeat of a forgotten event creates a new Event.
  if (seen_.size() > 4096) seen_.clear();  // bound the memory of a long-running recorder

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%llx", static_cast<unsigned long long>(nanos));
  // The namespace stays empty for a cluster-scoped object, though its Event is written to
  // "default".
  json::Value involved = {{"kind", kind}, {"namespace", MetadataString(object, "namespace")}, {"name", name}};
  if (!uid.empty()) involved["uid"] = uid;
  involved["apiVersion"] = object.value("apiVersion", "");
  if (auto rv = MetadataString(object, "resourceVersion"); !rv.empty()) involved["resourceVersion"] = rv;
  json::Value ev = {{"apiVersion", "v1"},
                    {"kind", "Event"},
                    {"metadata", {{"name", name + suffix}, {"namespace", ns}}},
                    {"involvedObject", involved},
                    {"reason", reason},
                    {"message", message},
                    {"source", {{"component", component_}}},
                    {"firstTimestamp", now},
                    {"lastTimestamp", now},
                    {"count", 1},
                    {"type", type},
                    {"reportingComponent", component_},
                    {"reportingInstance", host_}};
  if (!host_.empty()) ev["source"]["host"] = host_;
  auto c = client_.Create(kube::Events, ns, ev);
  if (!c) {
    log_.Error(c.error().Text(), "Server rejected event (will not retry!)", "reason", reason);
    return;
  }
  seen_[key] = Seen{ns, name + suffix, 1, steady};
}

EventRecorder& RecorderProvider::GetEventRecorderFor(const std::string& name) {
  std::lock_guard l(mu_);
  auto& r = recorders_[name];
  // The map holds pointers, so references handed out earlier stay valid as it grows.
  if (!r) r = std::make_unique<EventRecorder>(client_, name, "", log_);
  return *r;
}

}  // namespace ostrel::ctrl

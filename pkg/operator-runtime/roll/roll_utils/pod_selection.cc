#include <charconv>
#include <chrono>

#include "pkg/errors/wrap.h"
#include "pkg/k8s/core/path.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "pkg/operator-runtime/k8s/pods.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::operator_runtime::roll::roll_utils {
namespace {

constexpr char kRevisionLabel[] = "controller-revision-hash";

using ::ostrel::k8s::core::At;
using ::ostrel::k8s::core::StringAt;

std::optional<std::int64_t> Int(const json::Value& obj, std::initializer_list<std::string_view> path) {
  const json::Value* v = At(obj, path);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

std::string Annotation(const json::Value& obj, std::string_view key, bool* present = nullptr) {
  const json::Value* v = At(obj, {"metadata", "annotations", key});
  if (present != nullptr) *present = v != nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string PodName(const json::Value& pod) { return StringAt(pod, {"metadata", "name"}); }

// The pod's revision label; nullopt when it has none.
std::optional<std::string> RevisionLabel(const json::Value& pod) {
  const json::Value* v = At(pod, {"metadata", "labels", kRevisionLabel});
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::int64_t StatusInt(const json::Value& sts, std::string_view field) {
  return Int(sts, {"status", field}).value_or(0);
}

PodOrdinal OrdinalOf(const json::Value& pod) { return getParentNameAndOrdinal(PodName(pod)).second; }

}  // namespace

std::string UpdateStrategyType(const json::Value& sts) { return StringAt(sts, {"spec", "updateStrategy", "type"}); }

std::optional<std::int32_t> Partition(const json::Value& sts) {
  auto p = Int(sts, {"spec", "updateStrategy", "rollingUpdate", "partition"});
  if (!p) return std::nullopt;
  return static_cast<std::int32_t>(*p);
}

std::optional<kube::Time> ReadyTransitionTime(const json::Value& pod) {
  const json::Value* conds = At(pod, {"status", "conditions"});
  if (conds == nullptr || !conds->is_array()) return std::nullopt;
  for (const auto& c : *conds) {
    if (StringAt(c, {"type"}) != "Ready") continue;
    auto t = kube::Time::Parse(StringAt(c, {"lastTransitionTime"}));
    if (!t || t->IsZero()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Pods.

std::pair<std::string, PodOrdinal> getParentNameAndOrdinal(std::string_view podName) {
  // "(.*)-([0-9]+)$" with a greedy first group: the digits after the last "-".
  std::size_t dash = podName.rfind('-');
  if (dash == std::string_view::npos) return {"", -1};
  std::string_view digits = podName.substr(dash + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {"", -1};
  std::string parent(podName.substr(0, dash));
  std::int32_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return {parent, -1};
  return {parent, n};
}

const json::Value* GetPodFromOrdinal(const std::vector<json::Value>& pods, PodOrdinal ordinal) {
  for (const auto& pod : pods)
    if (OrdinalOf(pod) == ordinal) return &pod;
  return nullptr;
}

errors::Result<std::vector<json::Value>> GetPodsToRoll(const json::Value& sts, const std::vector<json::Value>& pods) {
  const std::string update = StringAt(sts, {"status", "updateRevision"});
  std::vector<json::Value> out;
  for (const auto& pod : pods) {
    auto rev = RevisionLabel(pod);
    if (!rev) return errors::Fail("Unable to find controller revision hash label for pod " + PodName(pod));
    if (*rev != update) out.push_back(pod);
  }
  return out;
}

errors::Result<PodOrdinal> BaseRoll::PodSelector() {
  if (UpdateStrategyType(Statefulset) == "RollingUpdate") {
    auto p = Partition(Statefulset);
    if (!p) return errors::Fail("Unable to obtain partition from statefulset");
    return *p - 1;
  }
  auto left = GetPodsToRoll(Statefulset, Pods);
  if (!left) {
    return std::unexpected(errors::Wrap(left.error(), "Error obtaining pods to roll: " + left.error().Text()));
  }
  if (left->empty()) return errors::Fail("Roll is complete");
  return OrdinalOf(left->front());
}

// ---------------------------------------------------------------------------
// Switches.

bool IsRollPausedAnnotation(const json::Value& obj, const log::Logger& log) {
  bool present = false;
  std::string v = Annotation(obj, RollPauseAnnotation, &present);
  if (present && gotext::EqualFold(v, "true")) {
    log.Info("component roll paused");
    return true;
  }
  return false;
}

bool IsComponentPreCheckDisabled(const json::Value& obj, const log::Logger& log) {
  if (gotext::EqualFold(Annotation(obj, RollPreCheckAnnotation), "disable")) {
    log.Info("component RollPreCheck disabled");
    return true;
  }
  return false;
}

bool IsComponentPostCheckEnabled(const json::Value& obj, const log::Logger& log) {
  if (gotext::EqualFold(Annotation(obj, RollPostCheckAnnotation), "enable")) {
    log.Info("component RollPostCheck enabled");
    return true;
  }
  return false;
}

std::int64_t GetRollDelay(const json::Value& obj) {
  bool present = false;
  std::string v = Annotation(obj, RollDelayIntervalInSecondsAnnotation, &present);
  if (!present) return DefaultRollDelayIntervalSeconds;
  auto n = gotext::Atoi(v);
  if (!n || *n < 0) return DefaultRollDelayIntervalSeconds;
  return *n;
}

// ---------------------------------------------------------------------------
// Gates.

bool isEligible(const log::Logger& log, const json::Value& sts, const std::vector<json::Value>& pods) {
  if (StringAt(sts, {"metadata", "resourceVersion"}).empty()) {
    log.Debug("resource version empty, skipping");
    return false;
  }
  auto replicas = Int(sts, {"spec", "replicas"});
  if (!replicas) {
    log.Debug("replicas field is unset, skipping");
    return false;
  }
  if (*replicas == 0) {
    log.Debug("replicas field is 0, this is a deletion, skipping");
    return false;
  }
  const bool rolling = UpdateStrategyType(sts) == "RollingUpdate";
  if (rolling) {
    const json::Value* ru = At(sts, {"spec", "updateStrategy", "rollingUpdate"});
    if (ru == nullptr || ru->is_null()) {
      log.Debug("rolling update field is unset, skipping");
      return false;
    }
    auto p = Partition(sts);
    if (!p) {
      log.Debug("partition field is unset, skipping");
      return false;
    }
    if (*p == 0) {
      log.Debug("partition is already 0, skipping");
      return false;
    }
  }
  const std::string current = StringAt(sts, {"status", "currentRevision"});
  if (current == StringAt(sts, {"status", "updateRevision"})) {
    log.Debug("revisions match");
    bool all = true;
    for (const auto& pod : pods) all = all && RevisionLabel(pod).value_or("") == current;
    if (all) {
      log.Debug("revisions match");
      return false;
    }
  }
  const std::int64_t generation = Int(sts, {"metadata", "generation"}).value_or(0);
  const std::int64_t observed = StatusInt(sts, "observedGeneration");
  if (generation != observed) {
    log.Debug("StatefulSet generation " + std::to_string(generation) +
              " is larger than the generation observed by the StatefulSet controller " + std::to_string(observed));
    return false;
  }
  const std::int64_t ready = StatusInt(sts, "readyReplicas"), total = StatusInt(sts, "replicas");
  if (ready == total) return true;
  if (rolling && ready == StatusInt(sts, "currentReplicas") && Partition(sts).value_or(-1) == total) return true;
  log.Info("Only " + std::to_string(ready) + " out of " + std::to_string(total) + " replicas are ready");
  return false;
}

bool isRollComplete(const json::Value& sts, const std::vector<json::Value>& pods, std::string_view stage) {
  auto left = GetPodsToRoll(sts, pods);
  return left && left->empty() && stage == String(PostRollComplete);
}

ClusterRollableStatus RollPreCheck(const json::Value& obj, bool pause, const json::Value& sts,
                                   const std::vector<json::Value>& pods, std::string_view key, const log::Logger& log) {
  std::string stage;
  if (auto m = GetRollMetadata(obj, key, log)) stage = m->RollStage;
  log.Debug("processing stateful set");
  if (isRollComplete(sts, pods, stage)) {
    log.Info("The current revision " + StringAt(sts, {"status", "currentRevision"}) +
             " is equal to the desired revision " + StringAt(sts, {"status", "updateRevision"}));
    return ClusterRollComplete;
  }
  if (pause) return ClusterRollPaused;
  if (!isEligible(log, sts, pods)) {
    log.Debug("statefulSet is not eligible for roll management");
    return ClusterNotRollable;
  }
  const std::int64_t replicas = StatusInt(sts, "replicas");
  if (static_cast<std::int64_t>(pods.size()) != replicas) {
    log.Info("Queried " + std::to_string(pods.size()) + " pods but the Replica count is " + std::to_string(replicas));
    return ClusterNotRollable;
  }
  int unhealthy = 0;
  PodOrdinal highest = -1;
  for (const auto& pod : pods) {
    if (k8s::IsPodHealthy(pod)) continue;
    log.Info("pod is not healthy", "podName", PodName(pod));
    ++unhealthy;
    highest = std::max(highest, OrdinalOf(pod));
  }
  if (unhealthy == 0) {
    bool inFlight = !stage.empty() && stage != String(RollStarted) && stage != String(PostRollComplete);
    return inFlight ? SkipClusterRollablecheck : ClusterRollable;
  }
  if (unhealthy == 1 && UpdateStrategyType(sts) == "RollingUpdate" && Partition(sts).value_or(-1) == replicas &&
      highest == replicas - 1 && StatusInt(sts, "currentReplicas") == StatusInt(sts, "readyReplicas"))
    return SkipClusterRollablecheck;
  return ClusterNotRollable;
}

bool IsPodRollDelaySatisfied(const json::Value& obj, std::string_view key, const log::Logger& log) {
  auto m = GetRollMetadata(obj, key, log);
  if (!m || m->RollStage != String(PostRollComplete)) return true;
  if (!m->LastRollReconcileTime) return false;
  auto elapsed = TimeNow().t - m->LastRollReconcileTime->t;
  auto required = std::chrono::seconds(GetRollDelay(obj));
  if (elapsed >= required) return true;
  log.Info("Pod roll delay elapsed time", "elapsed", std::to_string(elapsed.count()) + "s", "required",
           std::to_string(required.count()) + "s");
  return false;
}

bool IsPodRolledAndReady(const json::Value& obj, const json::Value* sts, const json::Value* pod, std::string_view key,
                         const log::Logger& log) {
  if (sts == nullptr || pod == nullptr) {
    log.Error(errors::New(std::string("nil STS or Pod sts : ") + (sts ? "present" : "<nil>") +
                          " pod : " + (pod ? "present" : "<nil>")),
              "IsPodRolledAndReady");
    return false;
  }
  if (UpdateStrategyType(*sts) == "OnDelete") return k8s::IsPodHealthy(*pod);
  if (!k8s::IsPodHealthy(*pod)) return false;
  auto last = GetLastRollReconcileTime(obj, key, log);
  if (!last) {
    log.Error(last.error(), "Unable to get last reconcile time from CR to check if pod is rolled and ready");
    return false;
  }
  // Both times are whole seconds: the pod must have become ready after the
  // second in which "PostRollStart" was stamped.
  auto ready = ReadyTransitionTime(*pod);
  if (ready && (!*last || ready->t > (*last)->t)) return true;
  return RevisionLabel(*pod).value_or("") == StringAt(*sts, {"status", "updateRevision"});
}

errors::Result<PodOrdinal> GetPodSelected(const json::Value& obj, const json::Value& sts,
                                          const std::vector<json::Value>& pods, std::string_view key,
                                          const log::Logger& log) {
  if (At(obj, {"metadata", "annotations"}) == nullptr) return errors::Fail("The annotations field is nil");
  auto m = GetRollMetadata(obj, key, log);
  if (!m) {
    log.Error(m.error(), "error obtaining roll metadata");
    return std::unexpected(m.error());
  }
  const bool idle = m->RollStage == String(PostRollComplete) || m->RollStage == String(RollStarted);
  if (UpdateStrategyType(sts) == "RollingUpdate") {
    auto p = Partition(sts);
    if (p && m->Partition == *p) {
      if (idle) return *p - 1;
      return getParentNameAndOrdinal(m->PodSelected).second;
    }
    log.Error(errors::New("CR partition " + std::to_string(m->Partition) + " does not match statefulset " +
                          (p ? std::to_string(*p) : std::string("<nil>"))),
              "roll strategy does not match");
    return errors::Fail("CR partition does not match statefulset partition");
  }
  if (m->PodSelected.empty() || m->RollStage == String(PostRollComplete)) return SelectNewPod;
  PodOrdinal ordinal = getParentNameAndOrdinal(m->PodSelected).second;
  const json::Value* pod = GetPodFromOrdinal(pods, ordinal);
  // The pod under way is gone: no other pod is taken in its place.
  if (pod == nullptr) return errors::Fail("pod " + m->PodSelected + " selected for roll is not among the pods");
  if (!RevisionLabel(*pod)) return errors::Fail("Unable to find controller revision hash label for pod " + PodName(*pod));
  return ordinal;
}

// ---------------------------------------------------------------------------
// Rolling one pod.

namespace {

errors::Status DeletePod(const kube::Writer& c, const json::Value& pod) {
  auto r = c.Delete(kube::Pods, StringAt(pod, {"metadata", "namespace"}), PodName(pod));
  if (!r) return std::unexpected(ostrel::k8s::FromAPIError(r.error()));
  return {};
}

errors::Status MarkPostRollStart(const kube::Writer& c, json::Value& resource, std::string_view key,
                                 const log::Logger& log) {
  auto m = GetRollMetadata(resource, key, log);
  if (!m) return std::unexpected(m.error());
  if (m->RollStage == String(PostRollStart)) return {};
  m->RollStage = String(PostRollStart);
  m->RollAnnotationKey = std::string(key);
  return m->UpdateCR(c, resource);
}

errors::Status handleRollingUpdate(const kube::Writer& c, json::Value& resource, json::Value& sts,
                                   const json::Value* pod, PodOrdinal ordinal, std::string_view key,
                                   const log::Logger& log) {
  auto m = GetRollMetadata(resource, key, log);
  if (!m) {
    log.Error(m.error(), "unable to obtain roll metadata");
    return std::unexpected(m.error());
  }
  auto p = Partition(sts);
  if (!p || m->Partition != *p) {
    auto err = errors::New("CR partition " + std::to_string(m->Partition) + " does not match statefulset " +
                           (p ? std::to_string(*p) : std::string("<nil>")));
    log.Error(err, "CR partition does not match statefulset partition");
    return std::unexpected(err);
  }
  // A pod that is not there is never replaced by another.
  if (pod == nullptr) return errors::Fail("no pod with ordinal " + std::to_string(ordinal) + " to roll");
  if (OrdinalOf(*pod) == *p - 1) {
    const std::int32_t next = *p - 1;
    log.Info("transitioning Partition", "oldPartition", *p, "newPartition", next);
    m->RollType = "RollingUpdate";
    m->Partition = next;
    m->RollStage = String(PostRollStart);
    m->RollAnnotationKey = std::string(key);
    if (auto r = m->UpdateCR(c, resource); !r) {
      log.Error(r.error(), "unable to update CR with new partition value");
      return std::unexpected(errors::Wrap(r.error(), "Unable to update with new partition value"));
    }
    json::Value patch = {{"spec", {{"updateStrategy", {{"rollingUpdate", {{"partition", next}}}}}}}};
    return ostrel::k8s::PatchObject(c, sts, patch);
  }
  if (auto r = DeletePod(c, *pod); !r)
    return std::unexpected(errors::Wrap(r.error(), "Error deleting pod " + PodName(*pod)));
  return MarkPostRollStart(c, resource, key, log);
}

errors::Status handleOnDeleteUpdate(const kube::Writer& c, const std::vector<json::Value>& toRoll,
                                    PodOrdinal ordinal) {
  const json::Value* pod = GetPodFromOrdinal(toRoll, ordinal);
  if (pod == nullptr) return {};
  return DeletePod(c, *pod);
}

}  // namespace

errors::Status ProcessSts(const kube::Writer& c, json::Value& resource, json::Value& sts, PodOrdinal ordinal,
                          const std::vector<json::Value>& pods, std::string_view key, const log::Logger& log) {
  auto left = GetPodsToRoll(sts, pods);
  if (!left) {
    return std::unexpected(errors::Wrap(left.error(), "Error obtaining pods to roll " + left.error().Text()));
  }
  if (!left->empty()) {
    errors::Status r = UpdateStrategyType(sts) == "RollingUpdate"
                           ? handleRollingUpdate(c, resource, sts, GetPodFromOrdinal(pods, ordinal), ordinal, key, log)
                           : handleOnDeleteUpdate(c, *left, ordinal);
    if (!r) return r;
  }
  return MarkPostRollStart(c, resource, key, log);
}

}  // namespace ostrel::operator_runtime::roll::roll_utils

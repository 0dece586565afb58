#pragma once
// The vocabulary of a pod-by-pod roll of a broker or KRaft controller
// StatefulSet: the roll record kept in the annotation
// "platform.ostrel.example/roll-metadata" of the Kafka or KRaftController
// resource that owns the StatefulSet, the roll stages, pod ordinals and
// cluster-check outcomes, the roll driver interface VanthComponentRoll with
// its default BaseRoll, and the gates the roll handler asks before each step
// (pod selection, eligibility, pause, delay, readiness of a rolled pod, the
// roll of one pod).
//
// Resources are their JSON documents (apiVersion, kind, metadata, ...). A
// write changes the resource in memory and sends only its own change (a merge
// patch of the annotation), so later reads within the same reconcile see the
// new record whether or not the write succeeded.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"
#include "platform/kube/meta.h"

namespace ostrel::operator_runtime::roll::roll_utils {

// The context of a step: what ends its requests early (stop token, deadline).
using Context = http::RequestContext;

inline constexpr char DefaultPrefixAnnotation[] = "platform.ostrel.example";
inline constexpr char RollAnnotation[] = "platform.ostrel.example/roll-metadata";
inline constexpr char RollDelayIntervalInSecondsAnnotation[] = "platform.ostrel.example/roll-delay-interval-seconds";
inline constexpr char RollPreCheckAnnotation[] = "platform.ostrel.example/roll-precheck";
inline constexpr char RollPauseAnnotation[] = "platform.ostrel.example/roll-pause";
inline constexpr char RollPostCheckAnnotation[] = "platform.ostrel.example/roll-postcheck";
inline constexpr std::int64_t DefaultRollDelayIntervalSeconds = 60;

// The roll stage; the record stores its text.
enum RollLifecycle : int {
  RollStarted = 0,       // a roll was decided; no pod is chosen yet
  PreRollStart = 1,      // a pod is chosen; its pre-roll check runs (again on later steps until it passes)
  PreRollComplete = 2,   // the pre-roll check passed; the pod is rolled now
  PostRollStart = 3,     // the pod was rolled; waiting for it to come back
  PostRollComplete = 4,  // the pod is back; after the delay the next one follows, or the roll ends
};
const std::map<RollLifecycle, std::string>& LifecycleString();
// The stage's text; "" for any other value.
std::string String(RollLifecycle stage);

// The ordinal of a StatefulSet pod, or one of the sentinels.
using PodOrdinal = std::int32_t;
inline constexpr PodOrdinal SelectNewPod = -2;      // no pod chosen: the driver chooses one
inline constexpr PodOrdinal PodOrdinalError = -100;  // returned with an error

// The outcome of the checks before a pod is rolled.
enum ClusterRollableStatus : int {
  ClusterRollComplete = 0,       // the roll is finished
  ClusterNotRollable = 1,        // nothing may be rolled now
  ClusterRollable = 2,           // a pod may be rolled (after the driver's cluster check)
  SkipClusterRollablecheck = 3,  // go on without the driver's cluster check
  ClusterRollPaused = 4,         // the roll is paused
};

enum RollClientType : int {
  StandardClientType = 0,       // the only value written
  StorageResizeClientType = 1,  // defined, never written
};

// The roll record.
struct RollMetadata {
  std::string RollAnnotationKey;  // must not be empty when written
  std::string RollType;           // "RollingUpdate" or "OnDelete"
  std::int32_t Partition = 0;     // the partition reached under "RollingUpdate"; 0 under "OnDelete"
  std::string PodSelected;        // "<statefulset>-<ordinal>", empty until a pod is chosen
  std::string RollStage;          // a stage text
  std::optional<kube::Time> LastRollReconcileTime;  // when the record was last stamped (whole seconds)
  std::string PodTemplateSpecHash;                  // the pod-template hash the roll rolls to
  RollClientType ClientType = StandardClientType;
  std::string ResizeCapacity;  // never set here; kept as read

  RollMetadata& WithRollType(std::string v) { RollType = std::move(v); return *this; }
  RollMetadata& WithPartition(std::int32_t v) { Partition = v; return *this; }
  RollMetadata& WithPodSelected(std::string v) { PodSelected = std::move(v); return *this; }
  RollMetadata& WithRollStage(std::string v) { RollStage = std::move(v); return *this; }
  RollMetadata& WithPodTemplateSpecHash(std::string v) { PodTemplateSpecHash = std::move(v); return *this; }
  RollMetadata& WithClient(RollClientType v) { ClientType = v; return *this; }
  RollMetadata& WithResizeCapacity(std::string v) { ResizeCapacity = std::move(v); return *this; }
  RollMetadata& WithRollAnnotationKey(std::string v) { RollAnnotationKey = std::move(v); return *this; }

  // The annotation value: the nine keys in field order, no white space, the
  // time in RFC 3339 UTC to the second ("Z") or null.
  std::string Marshal() const;
  // Keys matched without regard to letter case, unknown keys ignored, absent
  // ones left at zero; a fraction of a second is dropped. The error is the
  // decoder's text.
  static std::expected<RollMetadata, std::string> Unmarshal(std::string_view text);

  // Stamps LastRollReconcileTime with TimeNow, then as below.
  errors::Status UpdateCR(const kube::Writer& c, json::Value& resource);
  // Sets the record under RollAnnotationKey ("Roll annotation key is empty"
  // when it is) on the resource in memory and writes that annotation.
  errors::Status UpdateCRWithoutReconcileTime(const kube::Writer& c, json::Value& resource) const;

  friend bool operator==(const RollMetadata&, const RollMetadata&) = default;
};

// The system clock, to the second.
kube::Time TimeNow();

// Returned (this very value) whenever the record is missing: no roll is under way.
extern const errors::ErrorValue ErrRollMetadataAbsent;
bool IsRollMetadataAbsent(const errors::ErrorValue& err);

// ---------------------------------------------------------------------------
// Reading and removing the record.

bool IsRollMetadataPresent(const json::Value& obj, std::string_view key);
// ErrRollMetadataAbsent without the key; a value that does not decode is
// logged ("error unmarshalling roll controller metadata json") and returned
// as an input error (kind 9) naming the annotation, with the decoder's text.
errors::Result<RollMetadata> GetRollMetadata(const json::Value& obj, std::string_view key, const log::Logger& log);
errors::Result<std::string> GetRollStage(const json::Value& obj, std::string_view key, const log::Logger& log);
errors::Result<std::optional<kube::Time>> GetLastRollReconcileTime(const json::Value& obj, std::string_view key,
                                                                   const log::Logger& log);
// True when the record reads and its stage text is the given one.
bool CheckRequiredRollStage(const json::Value& obj, RollLifecycle stage, std::string_view key, const log::Logger& log);
// Without annotations nothing happens; otherwise the key is removed (one
// write also when it was not there).
errors::Status RemoveRollMetadataPscAnnotation(const kube::Writer& c, json::Value& resource, std::string_view key,
                                               const log::Logger& log);

// ---------------------------------------------------------------------------
// The roll driver.

class VanthComponentRoll {
 public:
  virtual ~VanthComponentRoll() = default;
  // Once, when the roll is found complete, before the record is removed.
  virtual void Cleanup() = 0;
  // ClusterNotRollable: no pod may go now; an error fails the step.
  virtual std::pair<ClusterRollableStatus, errors::ErrorValue> ClusterRollable(const Context& ctx) = 0;
  // The pod to roll next, asked only when none is chosen.
  virtual errors::Result<PodOrdinal> PodSelector() = 0;
  // True when the rolled pod passes the post-roll check; false asks again later.
  virtual errors::Result<bool> PostRoll(const Context& ctx, PodOrdinal ordinal) = 0;
  // True when the pod may be rolled now; false asks again later.
  virtual errors::Result<bool> PreRoll(const Context& ctx, PodOrdinal ordinal) = 0;
};

// The default driver: no checks; PodSelector below the partition under a
// rolling update, else the first pod not at the update revision.
class BaseRoll : public VanthComponentRoll {
 public:
  BaseRoll(const kube::Writer& client, json::Value statefulset, std::vector<json::Value> pods, log::Logger logger)
      : Client(&client), Statefulset(std::move(statefulset)), Pods(std::move(pods)), Logger(std::move(logger)) {}

  void Cleanup() override {}
  std::pair<ClusterRollableStatus, errors::ErrorValue> ClusterRollable(const Context&) override {
    return {roll_utils::ClusterRollable, {}};
  }
  errors::Result<PodOrdinal> PodSelector() override;
  errors::Result<bool> PostRoll(const Context&, PodOrdinal) override { return true; }
  errors::Result<bool> PreRoll(const Context&, PodOrdinal) override { return true; }

  const kube::Writer* Client;
  json::Value Statefulset;
  std::vector<json::Value> Pods;
  log::Logger Logger;
};

// ---------------------------------------------------------------------------
// Pods.

// The name matched against "(.*)-([0-9]+)$": parent and ordinal; no match
// gives "" and -1, an ordinal beyond 32 bits the parent and -1.
std::pair<std::string, PodOrdinal> getParentNameAndOrdinal(std::string_view podName);
// The first pod whose name yields the ordinal, or nullptr.
const json::Value* GetPodFromOrdinal(const std::vector<json::Value>& pods, PodOrdinal ordinal);
// The pods whose label "controller-revision-hash" differs from the
// StatefulSet's status.updateRevision, in list order; a pod without that
// label fails with "Unable to find controller revision hash label for pod %v".
errors::Result<std::vector<json::Value>> GetPodsToRoll(const json::Value& sts, const std::vector<json::Value>& pods);

// ---------------------------------------------------------------------------
// Switches (each logs one info message when it answers true).

bool IsRollPausedAnnotation(const json::Value& obj, const log::Logger& log);
bool IsComponentPreCheckDisabled(const json::Value& obj, const log::Logger& log);
bool IsComponentPostCheckEnabled(const json::Value& obj, const log::Logger& log);
// The delay annotation as a decimal integer (optional sign, digits only);
// 60 when absent, not a number or negative.
std::int64_t GetRollDelay(const json::Value& obj);

// ---------------------------------------------------------------------------
// Gates.

bool isEligible(const log::Logger& log, const json::Value& sts, const std::vector<json::Value>& pods);
bool isRollComplete(const json::Value& sts, const std::vector<json::Value>& pods, std::string_view stage);
ClusterRollableStatus RollPreCheck(const json::Value& obj, bool pause, const json::Value& sts,
                                   const std::vector<json::Value>& pods, std::string_view key, const log::Logger& log);
bool IsPodRollDelaySatisfied(const json::Value& obj, std::string_view key, const log::Logger& log);
// pod may be nullptr (a pod missing from the list): false.
bool IsPodRolledAndReady(const json::Value& obj, const json::Value* sts, const json::Value* pod, std::string_view key,
                         const log::Logger& log);
// The pod the roll works on, SelectNewPod, or an error.
errors::Result<PodOrdinal> GetPodSelected(const json::Value& obj, const json::Value& sts,
                                          const std::vector<json::Value>& pods, std::string_view key,
                                          const log::Logger& log);

// Rolls the pod with the ordinal (lowers the partition of a rolling update,
// or deletes the pod) and records "PostRollStart". `sts` is the caller's
// copy: a lowered partition is set on it too. A pod that is not there is an
// error; another pod is never rolled in its place.
errors::Status ProcessSts(const kube::Writer& c, json::Value& resource, json::Value& sts, PodOrdinal ordinal,
                          const std::vector<json::Value>& pods, std::string_view key, const log::Logger& log);

// ---------------------------------------------------------------------------
// StatefulSet fields the roll reads.

std::string UpdateStrategyType(const json::Value& sts);
// The rolling-update partition; nullopt without the section or the field.
std::optional<std::int32_t> Partition(const json::Value& sts);
// The pod's Ready condition's lastTransitionTime, nullopt when absent or zero.
std::optional<kube::Time> ReadyTransitionTime(const json::Value& pod);

}  // namespace ostrel::operator_runtime::roll::roll_utils

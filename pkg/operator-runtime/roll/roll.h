#pragma once
// The roll handler: one small step of a pod-by-pod roll per call (choose a
// pod, run the driver's pre-roll check, roll the pod, confirm it is back,
// wait, finish), from the roll record on the resource, the StatefulSet and
// its pods; and the roll preparation, which chooses the update strategy and
// partition of the desired StatefulSet and starts a roll when one is needed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::operator_runtime::roll {

using roll_utils::Context;

class RollHandler {
 public:
  virtual ~RollHandler() = default;
  // One step; success covers every outcome in which the handler waits or did
  // its step.
  virtual errors::Status DoRoll(const Context& ctx) = 0;
};

// The handler writes the roll record on `resource` (the caller's object,
// changed in memory) and keeps its own copy of the StatefulSet. Fails with
// "Unable to instantiate roll handler" for an empty key.
errors::Result<std::unique_ptr<RollHandler>> NewRollHandler(const kube::Writer& client, json::Value& resource,
                                                            json::Value statefulSet, std::vector<json::Value> pods,
                                                            bool pause,
                                                            std::unique_ptr<roll_utils::VanthComponentRoll> driver,
                                                            std::string rollAnnotationKey, log::Logger log);

// A StatefulSet update strategy: the type and, under "RollingUpdate", the
// partition (none: no rolling-update section).
struct UpdateStrategy {
  std::string Type = "RollingUpdate";
  std::optional<std::int32_t> Partition;
  // The JSON form of spec.updateStrategy.
  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const UpdateStrategy&, const UpdateStrategy&) = default;
};

// Chooses the strategy for the desired StatefulSet and writes a new roll
// record (stage "RollStarted") when a roll is to start, or moves a running
// roll's partition and hash to a new template.
errors::Result<UpdateStrategy> PrepareForRoll(const kube::Writer& client, json::Value& resource,
                                              std::string_view rollType, std::int32_t replicas, bool rollRequired,
                                              std::string_view newHash, const json::Value& desiredStatefulSet,
                                              std::string_view key, const log::Logger& log);

}  // namespace ostrel::operator_runtime::roll

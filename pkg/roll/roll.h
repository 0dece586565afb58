#pragma once
// The roll facade the Kafka and KRaft controller reconcilers hold for one
// reconcile: Prepare decides, before the desired StatefulSet is applied,
// whether a change of the pod template or of the shared configuration needs
// a roll and sets the StatefulSet's update strategy; Kafka takes one roll
// step after the apply; GetRollingCondition describes the roll for the
// status; ValidateBroker checks one broker after its settings changed.
//
// The resource is the reconcile's object as its JSON document; the facade's
// writes change it in memory and send only their own change.

#include <cstdint>
#include <memory>
#include <string>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::roll {

using Context = operator_runtime::roll::roll_utils::Context;

inline constexpr char ClusterRolling[] = "platform.ostrel.example/rolling";
inline constexpr char RollingFalseMessage[] = "Cluster is not rolling";
inline constexpr char RollingFalseReason[] = "ClusterNotRolling";
inline constexpr char RollingPausedMessage[] = "Cluster roll is paused";
inline constexpr char RollingPauseReason[] = "ClusterRollingPaused";
inline constexpr char RollingTrueMessage[] = "Cluster is rolling";
inline constexpr char RollingTrueReason[] = "ClusterRolling";

class Roll {
 public:
  virtual ~Roll() = default;
  // Does nothing.
  virtual errors::Status Component(const Context& ctx) = 0;
  virtual v1beta1::Condition GetRollingCondition(const nlohmann::ordered_json& statefulSet) = 0;
  virtual bool IsRollMetadataAnnotationPresent(const nlohmann::ordered_json& obj) = 0;
  // One roll step: kind 11 (KindRollRequeue) while the roll goes on, kind 10
  // (KindRollIssue) for a failed step, kind 0 for other failures.
  virtual errors::Status Kafka(const Context& ctx) = 0;
  // desiredStatefulSet gets its update strategy; desiredConfigMap is the
  // rendered "%s-shared-config".
  virtual errors::Status Prepare(const Context& ctx, std::int32_t desiredReplicas,
                                 nlohmann::ordered_json& desiredStatefulSet,
                                 const nlohmann::ordered_json& desiredConfigMap) = 0;
  // Whether the broker with this pod ordinal runs (a Kafka resource only).
  virtual errors::Result<bool> ValidateBroker(const Context& ctx, std::int32_t brokerId) = 0;
};

// client writes and lists pods; reader reads the StatefulSet straight from
// the API server. crObj is a Kafka or, with isKRaftController, a
// KRaftController; it must outlive the facade.
std::unique_ptr<Roll> New(const kube::Writer& client, const kube::Reader& reader, nlohmann::ordered_json& crObj,
                          log::Logger log, bool isKRaftController);

}  // namespace ostrel::roll

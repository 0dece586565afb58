#pragma once
// The shrink record of a Kafka resource, kept as JSON in its annotation
// "platform.ostrel.example/cluster-scale-metadata": the broker counts the
// cluster is shrunk from and to, and how far the shrink has got. The shrink
// workflow writes it; the Kafka reconciler and the admission webhooks read
// it and depend on exactly this JSON form and these state texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/errors/errors.h"

namespace ostrel::workflow::scale {

using controller_pkg::annotations::ClusterScaleMetadataAnnotation;

// States, compared as whole, case-sensitive texts.
inline constexpr char BrokerRemovalToBeInitiated[] = "BrokerRemovalToBeInitiated";
inline constexpr char BrokerRemovalInitiated[] = "BrokerRemovalInitiated";
inline constexpr char BrokerRemovalCompleted[] = "BrokerRemovalCompleted";
inline constexpr char BrokerExclusionRemoved[] = "BrokerExclusionRemoved";
inline constexpr char ShrinkDone[] = "ShrinkDone";  // never stored: writing it removes the record

struct KafkaMetadata {
  std::string State;  // "state"
  friend bool operator==(const KafkaMetadata&, const KafkaMetadata&) = default;
};

struct ScaleMetadata {
  std::int64_t OldReplicas = 0;  // "oldReplicas"
  std::int64_t NewReplicas = 0;  // "newReplicas"
  KafkaMetadata Kafka;           // "kafkaMetadata", always written

  bool IsClusterShrink() const { return NewReplicas < OldReplicas; }
  bool IsDone() const { return Kafka.State == ShrinkDone; }

  // {"oldReplicas":5,"newReplicas":3,"kafkaMetadata":{"state":"..."}}
  std::string Marshal() const;
  // Keys in any order and letter case; unknown keys ignored, absent ones
  // zero. The error is the decoder's text.
  static std::expected<ScaleMetadata, std::string> Unmarshal(std::string_view text);
  friend bool operator==(const ScaleMetadata&, const ScaleMetadata&) = default;
};

// "cluster shrink in progress": returned with kind 13 whenever the shrink
// has advanced but is not over.
extern const errors::ErrorValue ErrShrinkInProgress;
// The reasons of the Kafka reconciler's enable-shrink condition.
extern const std::string ShrinkingDisabledReason;
extern const std::string ShrinkingEnabledReason;

}  // namespace ostrel::workflow::scale

#pragma once
// The broker shrink of a Kafka cluster: the brokers with the highest
// ordinals leave without losing data. Their partitions are moved away by the
// Kafka REST API's broker removal, the operator checks that they hold no
// replicas any more, only then is the StatefulSet scaled down (by the
// reconcile that follows a successful step), and finally the replica
// exclusions of those brokers are lifted. The progress is the shrink record
// on the resource (scale.h); one step per reconcile.
//
// Errors: kind 13 (KindShrinkRequeue) while the shrink waits or has done a
// step (run again after 20 s), kind 12 (KindShrinkIssue) for failed REST
// calls, kind 1 for failed reads and writes.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/log/log.h"
#include "pkg/workflow/scale/scale.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::workflow::scale::kafka {

inline constexpr char ClusterShrinkCondition[] = "platform.ostrel.example/cluster-shrink";

extern const errors::ErrorValue ErrUnexpectedRemovalStatus;  // "unexpected broker removal status"
extern const errors::ErrorValue ErrBrokerNotEmpty;           // "broker not empty after removal"
extern const errors::ErrorValue ErrPodsNotReady;             // "pods for statefulset not ready"

// The brokers a record removes: offset + i for i from newReplicas to
// oldReplicas - 1, rising (the offset from "platform.ostrel.example/
// broker-id-offset"; kind 12 when it is no 32-bit integer).
errors::Result<std::vector<std::int32_t>> GetBrokerIDsToBeRemoved(const nlohmann::ordered_json& kafka,
                                                                  const ScaleMetadata& record);

class KafkaScaleHandler {
 public:
  // restClient may be null (HandleScale then fails with kind 1).
  KafkaScaleHandler(const kube::Writer& client, const kube::Reader& reader, log::Logger log,
                    const kafka_rest::KafkaRestClient* restClient, v1beta1::Condition initial);

  // Accepts a new shrink to desiredReplicas, or adjusts an open one.
  errors::Status InitiateScale(const http::RequestContext& ctx, nlohmann::ordered_json& kafka,
                               std::int64_t desiredReplicas);
  // One step of the shrink.
  errors::Status HandleScale(const http::RequestContext& ctx, nlohmann::ordered_json& kafka);
  v1beta1::Condition GetCondition() const { return shrinkCondition_; }

 private:
  errors::Status initiate(const http::RequestContext& ctx, nlohmann::ordered_json& kafka, std::int64_t desired);
  errors::Status handle(const http::RequestContext& ctx, nlohmann::ordered_json& kafka);
  errors::Status updateOngoingKafkaScaleIfNeeded(const http::RequestContext& ctx, nlohmann::ordered_json& kafka,
                                                 ScaleMetadata record, std::int64_t desired,
                                                 std::int64_t stsReplicas);
  errors::Status handleKafkaScale(const http::RequestContext& ctx, nlohmann::ordered_json& kafka,
                                  ScaleMetadata record, const nlohmann::ordered_json& sts);
  errors::Status handleKafkaClusterShrink(const http::RequestContext& ctx, const nlohmann::ordered_json& kafka,
                                          ScaleMetadata& record, const nlohmann::ordered_json& sts);
  errors::Result<bool> checkIfRemovedBrokersAreEmpty(const http::RequestContext& ctx, const std::string& clusterID,
                                                     const std::vector<std::int32_t>& ids);
  void SetCondition(const nlohmann::ordered_json& kafka);

  const kube::Writer& client_;
  const kube::Reader& reader_;
  log::Logger log_;
  const kafka_rest::KafkaRestClient* kafkaRestClient_;
  v1beta1::Condition shrinkCondition_;
};

}  // namespace ostrel::workflow::scale::kafka

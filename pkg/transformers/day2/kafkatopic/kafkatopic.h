#pragma once
// The KafkaTopic transformer: finds the cluster's Kafka REST endpoint (a
// KafkaRestClass, an explicit REST reference or the Kafka resource), its
// cluster id and the topic's name, then its executor creates the topic with
// the requested partitions, replication factor and settings, or brings the
// settings of an existing topic in line. Partition count and replication
// factor of an existing topic are reported, never changed. Deletion deletes
// the topic on the cluster recorded in the status.
//
// One transformer per request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/frame/frame.h"

namespace ostrel::transformers::day2::kafkatopic {

inline constexpr char EndpointChangedMessage[] =
    "kafka cluster endpoint/cluster reference  cannot be changed once set";

// The topic a KafkaTopic stands for: spec.name, else metadata.name.
std::string TopicName(const v1beta1::KafkaTopic& topic);

struct InternalState {
  std::optional<v1beta1::Kafka> KafkaCluster;
  std::string KafkaClusterID;
  std::string DesiredTopicName;
  bool CreateNewKafkaTopic = false;
  std::string KafkaRestEndpoint;
  std::string AppState;
};

struct ExecutorState {
  std::int32_t PartitionCount = 0;
  std::int32_t ReplicationFactor = 0;
};

class Transformer {
 public:
  Transformer(frame::Env env, kafka_rest::KafkaRestAPIFactory builder, log::Logger log)
      : env_(std::move(env)), builder_(std::move(builder)), log_(std::move(log)) {}

  // Builds the request's REST client (endpoint, credentials, HTTP
  // settings, owner reference); sets State to "ERROR" on failure.
  errors::Status SetupClient(const http::RequestContext& ctx, v1beta1::KafkaTopic& topic);
  // Bootstrap, SetupClient and the resolution of cluster id and name.
  errors::Status Transform(const http::RequestContext& ctx, v1beta1::KafkaTopic& topic);
  // Runs the executor (create or delete) and reads the observed generation.
  errors::Status Workflow(const http::RequestContext& ctx, const v1beta1::KafkaTopic& topic);
  // Fills the status in memory.
  void Status(v1beta1::KafkaTopic& topic) const;
  // The finalizer handler.
  errors::Status RemoveTopic(const http::RequestContext& ctx, v1beta1::KafkaTopic& topic);

  bool Requeue() const { return requeue_; }
  const std::string& State() const { return state_; }
  const InternalState& Internal() const { return internal_; }

 private:
  errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> GetKafkaRestClient(const http::RequestContext& ctx,
                                                                                   v1beta1::KafkaTopic& topic);
  errors::Status setup(const http::RequestContext& ctx, const v1beta1::KafkaTopic& topic);

  frame::Env env_;
  kafka_rest::KafkaRestAPIFactory builder_;
  log::Logger log_;
  std::unique_ptr<kafka_rest::KafkaRestClient> client_;
  std::string state_;
  InternalState internal_;
  ExecutorState executorState_;
  std::int64_t observedGeneration_ = 0;
  bool requeue_ = false;
};

}  // namespace ostrel::transformers::day2::kafkatopic

#pragma once
// The KafkaRestClass transformer: resolves the class's primary endpoint
// (explicit, else the Kafka resource's REST listener) and the endpoint the
// cluster id is asked at (the secondary one when given), then learns the
// cluster's id (unless the spec fixes it) and records endpoint and id in the
// status, where topics, role bindings and links read them. It creates
// nothing remote. One transformer per request.

#include <cstdint>
#include <optional>
#include <string>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/frame/frame.h"

namespace ostrel::transformers::day2::kafkarestclass {

inline constexpr char MissingTLSForMTLSMessage[] = "missing .tls for MTLS authentication type";

struct InternalState {
  std::string KafkaRestEndpoint;  // where the cluster id is asked
  std::string TollanEndpoint;     // the primary endpoint
  std::optional<kafka_rest::Credentials> KafkaRestAuthentication;
  std::optional<kafka_rest::HTTPClientConfig> HttpClientConfig;
};

struct ExecutorState {
  std::string KafkaClusterId;
};

class Transformer {
 public:
  Transformer(frame::Env env, kafka_rest::KafkaRestAPIFactory builder, log::Logger log)
      : env_(std::move(env)), builder_(std::move(builder)), log_(std::move(log)) {}

  // The resolution of endpoints, credentials and HTTP settings; sets State
  // to "ERROR" on failure.
  errors::Status Transform(const http::RequestContext& ctx, const v1beta1::KafkaRestClass& cls);
  errors::Status Workflow(const http::RequestContext& ctx, const v1beta1::KafkaRestClass& cls);
  void Status(v1beta1::KafkaRestClass& cls) const;

  const std::string& State() const { return state_; }
  const InternalState& Internal() const { return internal_; }

 private:
  errors::Status setup(const v1beta1::KafkaRestClass& cls);

  frame::Env env_;
  kafka_rest::KafkaRestAPIFactory builder_;
  log::Logger log_;
  std::string state_;
  InternalState internal_;
  ExecutorState executorState_;
  std::int64_t observedGeneration_ = 0;
};

}  // namespace ostrel::transformers::day2::kafkarestclass

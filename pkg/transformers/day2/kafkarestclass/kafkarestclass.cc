#include "pkg/transformers/day2/kafkarestclass/kafkarestclass.h"

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/status/status.h"
#include "pkg/transformers/util/util.h"

namespace ostrel::transformers::day2::kafkarestclass {

errors::Status Transformer::setup(const v1beta1::KafkaRestClass& cls) {
  const std::string& ns = cls.metadata.namespace_;
  auto ptr = [](const auto& opt) { return opt ? &*opt : nullptr; };
  auto primary = kafkarest::KafkaRestEndpoint(env_.Rest, ptr(cls.spec.kafkaRest), ptr(cls.spec.kafkaClusterRef), ns, log_);
  if (primary.err) return std::unexpected(primary.err);
  std::string callEndpoint = primary.endpoint;
  const v1beta1::Day2HttpRestRef* ref = ptr(cls.spec.kafkaRest);
  if (cls.spec.secondaryKafkaRest || cls.spec.secondaryKafkaClusterRef) {
    auto secondary = kafkarest::KafkaRestEndpoint(env_.Rest, ptr(cls.spec.secondaryKafkaRest),
                                                  ptr(cls.spec.secondaryKafkaClusterRef), ns, log_);
    if (secondary.err) return std::unexpected(secondary.err);
    callEndpoint = std::move(secondary.endpoint);
    ref = ptr(cls.spec.secondaryKafkaRest);
  }
  secrets::Resource owner(cls);
  auto auth = kafka_rest::KafkaRestAuthentication(env_.Rest.Readers, owner, ref, log_);
  if (!auth) return std::unexpected(auth.error());
  if (ref != nullptr && ref->authentication && ref->authentication->type == "mtls" && !ref->tls)
    return std::unexpected(errors::E(errors::KindInputValidationError, MissingTLSForMTLSMessage));
  auto timeout = controller_pkg::annotations::GetHttpTimeout(cls.metadata.annotations);
  if (!timeout) return std::unexpected(timeout.error());
  auto http = kafka_rest::KafkaRestHttpClientConfig(env_.Rest.Readers, owner, ref, callEndpoint,
                                                    static_cast<std::int32_t>(*timeout), log_);
  if (!http) return std::unexpected(http.error());
  internal_.KafkaRestEndpoint = std::move(callEndpoint);
  internal_.TollanEndpoint = std::move(primary.endpoint);
  internal_.KafkaRestAuthentication = std::move(*auth);
  internal_.HttpClientConfig = std::move(*http);
  return {};
}

errors::Status Transformer::Transform(const http::RequestContext&, const v1beta1::KafkaRestClass& cls) {
  if (auto st = setup(cls); !st) {
    state_ = frame::StateError;
    return st;
  }
  return {};
}

errors::Status Transformer::Workflow(const http::RequestContext& ctx, const v1beta1::KafkaRestClass& cls) {
  // The executor: a cluster id fixed by the spec saves the request.
  auto execute = [&]() -> errors::Status {
    if (cls.spec.kafkaRest && !cls.spec.kafkaRest->kafkaClusterID.empty()) {
      executorState_.KafkaClusterId = cls.spec.kafkaRest->kafkaClusterID;
      return {};
    }
    const auto& in = internal_;
    auto client = builder_(in.KafkaRestEndpoint, in.KafkaRestAuthentication ? &*in.KafkaRestAuthentication : nullptr,
                           in.HttpClientConfig ? &*in.HttpClientConfig : nullptr, log_);
    if (!client) return std::unexpected(client.error());
    auto id = (*client)->GetClusterID(ctx);
    if (!id) return std::unexpected(id.error());
    executorState_.KafkaClusterId = *id;
    return {};
  };
  if (auto st = execute(); !st) {
    state_ = frame::StateError;
    return st;
  }
  auto gen = util::GetObservedGeneration(cls.metadata);
  if (!gen) {
    state_ = frame::StateError;
    return std::unexpected(gen.error());
  }
  observedGeneration_ = *gen;
  return {};
}

void Transformer::Status(v1beta1::KafkaRestClass& cls) const {
  log_.Debug("kafkaRestClass CR Status");
  status::HandleCRConditions(cls.metadata.annotations, cls.status.conditions);
  cls.status.observedGeneration = observedGeneration_;
  if (state_ == frame::StateError) return;
  cls.status.kafkaClusterID = executorState_.KafkaClusterId;
  cls.status.endpoint = internal_.TollanEndpoint;
}

}  // namespace ostrel::transformers::day2::kafkarestclass

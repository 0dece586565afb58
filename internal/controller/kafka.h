#pragma once
// The reconciler of the Kafka kind. One reconcile reads the resource,
// honours the block annotation and the finalizer, and then, in this order:
// one step of a requested broker shrink, the Kafka builder, the pod overlay,
// the roll preparation (after the desired pod template carries the revision
// annotations the applier will write, so every template change rolls behind
// the gates), the objects, the dynamic broker settings, the status, one roll
// step and the collection of objects no longer wanted. Nothing is kept from
// one request to the next.

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "api/v1beta1/types.h"
#include "internal/controller/application.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/roll/roll.h"
#include "pkg/transformers/password-encoder/password_encoder.h"
#include "pkg/transformers/vanth-components/kafka/kafka.h"
#include "pkg/workflow/configure/configure.h"
#include "pkg/workflow/configure/consumer/consumer.h"
#include "pkg/workflow/scale/kafka/kafka.h"

namespace ostrel::controller {

inline constexpr char KafkaControllerName[] = "kafka-controller";
// The requeue intervals of pending steps (shortened for tests by
// common::RequeueInterval).
inline constexpr auto ShrinkOrConfigureRetry = std::chrono::seconds(20);
inline constexpr auto RollOrCollectRetry = std::chrono::seconds(10);

class KafkaReconciler {
 public:
  using CR = v1beta1::Kafka;
  using NewBuilder = std::function<errors::Result<std::unique_ptr<transformers::vanth_components::kafka::Transformer>>(
      const v1beta1::Kafka&, const kube::Writer&, const kube::Reader&, log::Logger, transformers::Options)>;
  using PasswordEncoderFactory = std::function<std::shared_ptr<transformers::password_encoder::PasswordEncoder>(
      const kube::Writer&, const v1beta1::Kafka&, const log::Logger&)>;
  // What the reconciler makes per request; the manager gives the standard
  // ones, tests stand-ins.
  struct Factories {
    kafka_rest::KafkaRestAPIFactory KafkaRestBuilder;
    workflow::configure::consumer::KafkaConsumerBuilder KafkaConsumerBuilder;
    NewBuilder Builder;
    PasswordEncoderFactory PasswordEncoder;
    kafka_rest::Readers Readers;  // the REST client's credentials and TLS material
  };

  KafkaReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base, Factories f)
      : c_(std::move(c)), base_(std::move(base)), f_(std::move(f)) {}

  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;

  // A client of the cluster's own Kafka REST endpoint (from the status):
  // kind 19 while no broker is ready or the endpoint is not known yet, kind
  // 9 for unusable authentication settings.
  errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> KafkaRestClient(const v1beta1::Kafka& cr) const;

 private:
  struct Request;
  errors::Status apply(Request& r) const;
  errors::Status clusterScale(Request& r) const;
  errors::Status configureCluster(Request& r, const json::Value& sharedConfigMap, roll::Roll* facade) const;
  errors::Result<std::int32_t> keepReplicasForShrink(const Request& r, const kube::Reader& stored,
                                                     json::Value& desiredSts) const;
  errors::Status clusterID(Request& r) const;
  void writeStatus(Request& r) const;

  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  Factories f_;
};

}  // namespace ostrel::controller

#pragma once
// The reconcilers of the day-2 resources on one skeleton: read, block
// annotation, spec-hash skip, finalizer with the kind's delete handler, a
// transformer made for the request (REST client, names and ids, the kind's
// executor), the status written when it changed, then the metadata (spec
// hash, reset force annotation, owner references).
//
// A reconciler holds only what start-up gave it and is read-only
// afterwards; the transformer, its executor and its REST client belong to
// one request, so up to DEFAULT_DAY2_WORKER requests of one kind run at
// once without sharing anything.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>

#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/kafka-rest/tollan.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/kafkarest/kafkarest.h"
#include "platform/kube/client.h"

namespace ostrel::controller::day2 {

using Outcome = controller_pkg::ReconcileOutcome;
using controller_pkg::ReconcileResult;

// The results every day-2 reconciler returns.
inline const ReconcileResult result{};
inline const ReconcileResult requeue{true, std::chrono::seconds(15)};
inline const ReconcileResult resultRequeueFast{true, std::chrono::seconds(15)};
inline const ReconcileResult resultRequeueForUnWatchedObj{true, std::chrono::seconds(120)};
inline const ReconcileResult resultRequeueForConnector{true, std::chrono::seconds(300)};

inline constexpr char KafkaTopicControllerName[] = "kafkatopic-controller";
inline constexpr char OstrelRolebindingControllerName[] = "ostrel-rolebinding-controller";
inline constexpr char KafkaRestClassControllerName[] = "kafkarestclass-controller";

// What a reconciler is given at start-up.
struct Collaborators {
  const kube::Writer& Client;  // the manager's cached client
  const kube::Reader& Reader;  // its uncached reader
  log::Logger Log;             // named after the kind in lower case
  controller_pkg::EventRecorder& Recorder;
  transformers::day2::kafkarest::Collaborators Rest;  // discovery, credential and TLS readers
};

// What every day-2 reconciler keeps from start-up: its collaborators, the
// status client and the factory of the kind's REST client.
template <class Builder>
class ReconcilerBase {
 public:
  ReconcilerBase(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base, Builder builder)
      : c_(std::move(c)), base_(std::move(base)), builder_(std::move(builder)) {}

 protected:
  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  Builder builder_;
};

class KafkaTopicReconciler : public ReconcilerBase<kafka_rest::KafkaRestAPIFactory> {
 public:
  using ReconcilerBase::ReconcilerBase;
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;
};

class OstrelRolebindingReconciler : public ReconcilerBase<kafka_rest::TollanRestAPIFactory> {
 public:
  using ReconcilerBase::ReconcilerBase;
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;
};

class KafkaRestClassReconciler : public ReconcilerBase<kafka_rest::KafkaRestAPIFactory> {
 public:
  using ReconcilerBase::ReconcilerBase;
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;
};

}  // namespace ostrel::controller::day2

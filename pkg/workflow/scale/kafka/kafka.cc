/*
 * Shrinks a Kafka cluster by draining brokers before their pods go away, as a state machine whose
 * progress is kept in a scale record on the resource. InitiateScale creates that record or
 * rewrites it when the wanted size changes, and HandleScale advances it by at most one state per
 * call: removal requested, removal confirmed, pods gone, exclusion lifted, done. A finished step
 * is saved and then reported as a requeue error, so progress depends on being called again. After
 * either entry point the shrink condition is recomputed from the record, so it follows the stored
 * state and not the outcome of the call.
 */
#include "pkg/k8s/core/path.h"
#include "pkg/workflow/scale/kafka/kafka.h"

#include "pkg/common/transformed/components.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/objects.h"
#include "pkg/k8s/util.h"
#include "pkg/operator-runtime/k8s/pods.h"
#include "pkg/status/status.h"
#include "pkg/workflow/scale/util/util.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::workflow::scale::kafka {

// The three causes are wrapped before they leave this code: an unexpected status as a shrink
// issue, the other two as requeues, since waiting can resolve them.
const errors::ErrorValue ErrUnexpectedRemovalStatus = errors::New("unexpected broker removal status");
const errors::ErrorValue ErrBrokerNotEmpty = errors::New("broker not empty after removal");
const errors::ErrorValue ErrPodsNotReady = errors::New("pods for statefulset not ready");

namespace {

using ::ostrel::k8s::core::At;
using ::ostrel::k8s::core::StringAt;
using ::ostrel::k8s::core::IntAt;

std::string D(std::int64_t n) { return std::to_string(n); }

using gotext::ListText;

// Marks a condition that waiting can resolve. Issue below marks failures of the shrink itself,
// such as a refused REST call.
errors::ErrorValue Requeue(const errors::ErrorValue& err) { return errors::E(errors::KindShrinkRequeue, err); }
errors::ErrorValue Requeue(std::string message) { return errors::E(errors::KindShrinkRequeue, std::move(message)); }
// Not a failure: it is the normal result of a step that went well but has not finished the shrink.
errors::ErrorValue InProgress() { return Requeue(ErrShrinkInProgress); }
errors::ErrorValue Issue(const errors::ErrorValue& err) { return errors::E(errors::KindShrinkIssue, err); }

v1beta1::Condition ClusterScaleCondition(const json::Value& kafka) {
  // Gives three outcomes: an unreadable record makes the condition Unknown with the error text, an
  // existing record makes it True, and no record makes it False.
  auto record = util::GetScaleMetadata(kafka);
  if (!record)
    return status::NewCondition(ClusterShrinkCondition, status::ConditionUnknown,
                                "Cluster shrink experienced unexpected error", record.error().Text());
  if (*record)
    return status::NewCondition(ClusterShrinkCondition, status::ConditionTrue, "Cluster is undergoing shrink workflow",
                                "Cluster shrink from " + D((*record)->OldReplicas) + " replicas to " +
                                    D((*record)->NewReplicas) + " replicas is in " + (*record)->Kafka.State + " state");
  return status::NewCondition(ClusterShrinkCondition, status::ConditionFalse, "Cluster not undergoing shrink workflow",
                              "Cluster shrink not triggered");
}

}  // namespace

errors::Result<std::vector<std::int32_t>> GetBrokerIDsToBeRemoved(const json::Value& kafka,
                                                                  const ScaleMetadata& record) {
  // Broker IDs are pod ordinals shifted by this offset, which stays 0 without the annotation. With
  // offset 100 and a shrink from 5 to 3, the removed ordinals 3 and 4 give brokers 103 and 104.
  std::int32_t offset = 0;
  if (const json::Value* a = At(kafka, {"metadata", "annotations", common::transformed::BrokerIdOffsetAnnotation})) {
    // An annotation stored as a JSON number is turned into its digits, so it parses like the
    // string form.
    std::string v = a->is_string() ? a->get<std::string>() : json::Marshal(*a);
    auto n = gotext::Atoi(v);
    // Atoi accepts values wider than 32 bits, so the int32 limits are checked separately.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) {
      // The text of Go's strconv.ParseInt(v, 10, 32).
      const bool range = n || n.error().find("out of range") != std::string::npos;
      std::string parser =
          "strconv.ParseInt: parsing " + gotext::Quote(v) + (range ? ": value out of range" : ": invalid syntax");
      return std::unexpected(errors::E(errors::KindShrinkIssue, parser,
                                       errors::New("brokerIdOffset annotation value is not a valid int32")));
    }
    offset = static_cast<std::int32_t>(*n);
  }
  std::vector<std::int32_t> ids;
  // Removal takes the highest ordinals, from NewReplicas up to but not including OldReplicas, so
  // an expansion record yields an empty list. The sum is done unsigned because signed overflow is
  // undefined; an offset near the int32 maximum wraps to negative IDs instead.
  for (std::int64_t i = record.NewReplicas; i < record.OldReplicas; ++i)
    ids.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(i)));
  return ids;
}

// restClient may be null. HandleScale then stops with an operator error, and an exclusion that has
// to be lifted during InitiateScale counts as failed.
KafkaScaleHandler::KafkaScaleHandler(const kube::Writer& client, const kube::Reader& reader, log::Logger log,
                                     const kafka_rest::KafkaRestClient* restClient, v1beta1::Condition initial)
    : client_(client),
      reader_(reader),
      log_(std::move(log)),
      kafkaRestClient_(restClient),
      shrinkCondition_(std::move(initial)) {}

void KafkaScaleHandler::SetCondition(const json::Value& kafka) { shrinkCondition_ = ClusterScaleCondition(kafka); }

errors::Status KafkaScaleHandler::InitiateScale(const http::RequestContext& ctx, json::Value& kafka,
                                                std::int64_t desiredReplicas) {
  // The condition is set after the work, and also when the work failed, because initiate may have
  // changed the record inside kafka. HandleScale keeps the same order.
  auto r = initiate(ctx, kafka, desiredReplicas);
  SetCondition(kafka);
  return r;
}

errors::Status KafkaScaleHandler::HandleScale(const http::RequestContext& ctx, json::Value& kafka) {
  auto r = handle(ctx, kafka);
  SetCondition(kafka);
  return r;
}

errors::Status KafkaScaleHandler::initiate(const http::RequestContext& ctx, json::Value& kafka, std::int64_t desired) {
  log_.Info("entering InitiateScale", "desiredReplicas", desired);
  auto record = util::GetScaleMetadata(kafka);
  // An unreadable record ends the call here, so it is not overwritten by a fresh one while a
  // shrink may be under way.
  if (!record) {
    log_.Error(record.error(), "failed to fetch cluster scale metadata from instance");
    return std::unexpected(record.error());
  }
  const std::string name = StringAt(kafka, {"metadata", "name"}), ns = StringAt(kafka, {"metadata", "namespace"});
  auto sts = ostrel::k8s::GetStatefulSet(reader_, name, ns);
  if (!sts) {
    // A StatefulSet that does not exist is a shrink issue, logged as information; other read
    // failures are operator issues and logged as errors.
    if (ostrel::k8s::IsNotFound(sts.error()) || ostrel::k8s::IsGone(sts.error())) {
      log_.Info("statefulset is yet to be created or has been deleted", "name", name, "namespace", ns);
      return std::unexpected(errors::E(errors::KindShrinkIssue, sts.error()));
    }
    log_.Error(sts.error(), "failed to get the statefulset (" + name + ", " + ns + ")");
    return std::unexpected(errors::E(errors::KindOperatorIssue, sts.error()));
  }
  // The requested count from spec, which shows whether an earlier shrink has been applied. The pod
  // count from status is used later, when waiting for pods to go.
  const std::int64_t stsReplicas = IntAt(*sts, {"spec", "replicas"});
  if (*record) {
    log_.Info("scale metadata exists, checking for ongoing scale operation", "oldReplicas", (*record)->OldReplicas,
              "newReplicas", (*record)->NewReplicas, "state", (*record)->Kafka.State);
    // With a record in place the new size is reconciled against it and no second record is made.
    return updateOngoingKafkaScaleIfNeeded(ctx, kafka, **record, desired, stsReplicas);
  }
  // Without a record, keeping the size or growing needs no preparation. With 3 replicas, asking
  // for 3 or 5 returns here, and asking for 2 goes on.
  if (desired >= stsReplicas) return {};
  ScaleMetadata fresh{stsReplicas, desired, {}};
  log_.Debug("creating cluster shrink metadata");
  // The pod list is not used. The call shows that the pods can be read, and a failure requeues
  // before any record is stored.
  if (auto pods = ostrel::k8s::GetStatefulSetPods(*sts, reader_); !pods) return std::unexpected(Requeue(pods.error()));
  fresh.Kafka.State = BrokerRemovalToBeInitiated;
  // Storing the record is all this path does; the first call to the brokers is made by
  // HandleScale.
  if (auto r = util::UpdateInstanceWithScaleMetadata(client_, kafka, fresh, log_); !r) {
    log_.Error(r.error(), "failed to store cluster scale metadata in instance");
    return r;
  }
  log_.Info("request to resize the cluster from " + D(fresh.OldReplicas) + " to " + D(fresh.NewReplicas) +
            " replicas has been accepted");
  return {};
}

// Adapts a running shrink to a new wish. O and N are the old and new counts of the record, D_ is
// the count wanted now and S is the StatefulSet's spec.replicas. S equal to O means the shrink is
// not applied yet, and S equal to N means it is. The record m is a copy, so changes count once it
// is stored near the end.
errors::Status KafkaScaleHandler::updateOngoingKafkaScaleIfNeeded(const http::RequestContext& ctx, json::Value& kafka,
                                                                  ScaleMetadata m, std::int64_t D_,
                                                                  std::int64_t S) {
  const std::string clusterID = StringAt(kafka, {"status", "clusterID"});
  if (clusterID.empty()) return std::unexpected(Requeue("kafka status not populated with clusterID yet"));
  // Just shrink records are adapted. An expansion record is left as it is and gets closed by
  // handleKafkaScale.
  if (m.OldReplicas <= m.NewReplicas) return {};
  const std::int64_t O = m.OldReplicas, N = m.NewReplicas;
  // Brokers whose exclusion must be lifted because the record that named them is about to change.
  std::vector<std::int32_t> marked;
  bool remove = false;
  // Reads m through a reference, so it has to run before m is edited. For a shrink from 5 to 3 it
  // gives ordinals 3 and 4; after NewReplicas became 2 it would also include 2.
  auto mark = [&]() -> errors::Status {
    auto ids = GetBrokerIDsToBeRemoved(kafka, m);
    if (!ids) return std::unexpected(ids.error());
    marked = std::move(*ids);
    return {};
  };
  // If D_ equals N, neither branch runs: nothing is marked and the record is written back with the
  // same values.
  if (D_ < N) {
    // The earlier shrink is applied, so the next one starts from its result: 5 to 3 with S = 3 and
    // a wish for 2 becomes 3 to 2.
    if (N == S) {
      // In this state the handler has not yet lifted the exclusions. The rewritten record no
      // longer covers those brokers, so this is the last point at which they can be derived.
      if (m.Kafka.State == BrokerRemovalCompleted) {
        if (auto r = mark(); !r) return r;
      }
      log_.Info("previous shrink from " + D(O) + " to " + D(N) + " has taken effect, now shrinking the cluster from " +
                D(N) + " to " + D(D_));
      m.OldReplicas = N;
    } else {
      log_.Info("shrinking the cluster further from " + D(N) + " to " + D(D_));
      // Not applied yet, so the old count stays: 5 to 3 with a wish for 2 becomes 5 to 2.
      // Exclusions for the first set are lifted, and removal starts over with the larger set.
      if (auto r = mark(); !r) return r;
    }
    m.NewReplicas = D_;
    m.Kafka.State = BrokerRemovalToBeInitiated;
  } else if (D_ > N) {
    // Growing past N means that at least some of the brokers being removed are wanted again, so
    // the exclusions of the whole old set are lifted.
    if (auto r = mark(); !r) return r;
    // Back to the size the StatefulSet still has: nothing was taken away, so the shrink is
    // cancelled instead of rewritten.
    if (O == S && D_ == O) {
      log_.Info("cluster is getting expanded back to " + D(O) + " from " + D(N) + ", cancelling shrink");
      remove = true;
    } else if (O == S) {
      log_.Info("resizing the cluster from " + D(O) + " to " + D(D_) + " now");
      m.NewReplicas = D_;
      // From O = 5, a wish for 4 is a smaller shrink and starts the removal again, while a wish
      // for 6 is an expansion, which has no removal state.
      m.Kafka.State = D_ < O ? BrokerRemovalToBeInitiated : "";
    } else if (N == S) {
      log_.Info("previous shrink from " + D(O) + " to " + D(N) + " as taken effect, now expanding the cluster from " +
                D(N) + " to " + D(D_));
      // The shrink to N is applied, so this is a plain expansion from N: with N = 3 and a wish for
      // 4 the record becomes 3 to 4 with an empty state.
      m.OldReplicas = N;
      m.NewReplicas = D_;
      m.Kafka.State = "";
    }
  }
  // Kept for later and not returned at once, because what happens to the record depends on whether
  // this is a cancel.
  errors::ErrorValue exclusionFailure;
  if (!marked.empty()) {
    // A missing REST client is turned into an error and handled like a failed call, so the record
    // rules below apply to both.
    if (auto r = kafkaRestClient_ != nullptr
                     ? kafkaRestClient_->RemoveBrokerExclusion(ctx, clusterID, marked)
                     : errors::Status(std::unexpected(errors::New("nil kafka rest client provided")));
        !r) {
      log_.Error(r.error(), "failed to remove broker exclusion for brokers", "brokers", ListText(marked));
      exclusionFailure = r.error();
    }
  }
  if (remove) {
    // A cancel whose exclusions could not be lifted keeps its record, so
    // that the exclusions are not forgotten.
    if (exclusionFailure) return std::unexpected(Issue(exclusionFailure));
    return util::HandleClusterScaleComplete(client_, kafka, log_);
  }
  // Outside a cancel, the new record is stored even if lifting the exclusions failed; the failure
  // is returned afterwards. An error while storing takes precedence over it.
  if (auto r = util::UpdateInstanceWithScaleMetadata(client_, kafka, m, log_); !r) {
    log_.Error(r.error(), "failed to update scale metadata with an ongoing shrink");
    return r;
  }
  if (exclusionFailure) return std::unexpected(exclusionFailure);
  return {};
}

errors::Status KafkaScaleHandler::handle(const http::RequestContext& ctx, json::Value& kafka) {
  const std::string name = StringAt(kafka, {"metadata", "name"}), ns = StringAt(kafka, {"metadata", "namespace"});
  log_ = log_.WithValues("name", name, "namespace", ns);
  log_.Info("entering HandleScale");
  auto record = util::GetScaleMetadata(kafka);
  if (!record) {
    log_.Error(record.error(), "failed to fetch cluster scale metadata");
    return std::unexpected(record.error());
  }
  // No record means no scaling in progress, which is success and needs neither the StatefulSet nor
  // the REST client.
  if (!*record) {
    log_.Info("no scale metadata found, nothing to handle");
    return {};
  }
  log_.Info("scale metadata found", "oldReplicas", (*record)->OldReplicas, "newReplicas", (*record)->NewReplicas,
            "state", (*record)->Kafka.State);
  auto sts = ostrel::k8s::GetStatefulSet(reader_, name, ns);
  // Unlike in initiate, a missing StatefulSet gets no special treatment here and is an operator
  // issue like other read errors.
  if (!sts) {
    log_.Error(sts.error(), "failed to get the statefulset", "name", name, "namespace", ns);
    return std::unexpected(errors::E(errors::KindOperatorIssue, sts.error()));
  }
  // The one null check for the whole handling path: the methods called from here on use the client
  // without testing it again.
  if (kafkaRestClient_ == nullptr)
    return std::unexpected(errors::E(errors::KindOperatorIssue, "nil kafka rest client provided"));
  log_.Info("calling handleKafkaScale", "currentStsReplicas", IntAt(*sts, {"spec", "replicas"}));
  return handleKafkaScale(ctx, kafka, **record, *sts);
}

errors::Status KafkaScaleHandler::handleKafkaScale(const http::RequestContext& ctx, json::Value& kafka,
                                                   ScaleMetadata record, const json::Value& sts) {
  // An expansion record (no shrink) is over: it only held the reconciler's
  // rolls and the webhooks' checks back.
  if (!record.IsClusterShrink()) return util::HandleClusterScaleComplete(client_, kafka, log_);
  // The step changes record through a reference and the result is held back until the record is
  // stored. Returning early on a failed step would skip that, and a failed save hides the step's
  // own result.
  auto step = handleKafkaClusterShrink(ctx, kafka, record, sts);
  // If this save fails after a successful removal request, the stored record still has the earlier
  // state.
  if (auto r = util::UpdateInstanceWithScaleMetadata(client_, kafka, record, log_); !r) return r;
  return step;
}

errors::Result<bool> KafkaScaleHandler::checkIfRemovedBrokersAreEmpty(const http::RequestContext& ctx,
                                                                      const std::string& clusterID,
                                                                      const std::vector<std::int32_t>& ids) {
  auto counts = kafkaRestClient_->GetPartitionCountForBrokers(ctx, clusterID, ids);
  if (!counts) return std::unexpected(counts.error());
  bool empty = true;
  // Goes through the whole result without stopping at the first hit, so the log names each broker
  // that still holds partitions.
  for (const auto& [broker, n] : *counts) {
    if (n == 0) continue;
    log_.Error(errors::New("broker " + D(broker) + " still has " + D(n) + " partitions on it"),
               "broker " + D(broker) + " still has " + D(n) + " partitions on it");
    empty = false;
  }
  return empty;
}

// Performs one step for the current state. It changes just the state in m and leaves storing it to
// handleKafkaScale.
errors::Status KafkaScaleHandler::handleKafkaClusterShrink(const http::RequestContext& ctx, const json::Value& kafka,
                                                           ScaleMetadata& m, const json::Value& sts) {
  const std::string name = StringAt(kafka, {"metadata", "name"}), ns = StringAt(kafka, {"metadata", "namespace"});
  log::Logger log = log_.WithValues("name", name, "namespace", ns);
  log.Info("entering handleKafkaClusterShrink", "oldReplicas", m.OldReplicas, "newReplicas", m.NewReplicas, "state",
           m.Kafka.State);
  const std::string clusterID = StringAt(kafka, {"status", "clusterID"});
  // The REST calls address the cluster by this ID, so nothing can start until the status carries
  // it.
  if (clusterID.empty()) return std::unexpected(Requeue("kafka status not populated with clusterID yet"));
  // Fetched before the state is examined, so an unreadable pod list requeues in any state,
  // although just the first one looks at the pods.
  auto pods = ostrel::k8s::GetStatefulSetPods(sts, reader_);
  if (!pods) return std::unexpected(Requeue(pods.error()));
  // Recomputed from the record on each call and not stored, so the counts and the offset
  // annotation must stay the same during a shrink; otherwise later steps would address other
  // brokers.
  auto ids = GetBrokerIDsToBeRemoved(kafka, m);
  if (!ids) return std::unexpected(ids.error());
  log.Info("processing shrink state machine", "state", m.Kafka.State, "brokersToRemove", ListText(*ids));
  // Logs before assigning, so that "from" still shows the old state.
  auto transition = [&](const char* msg, const char* to) {
    log.Info(msg, "from", m.Kafka.State, "to", to);
    m.Kafka.State = to;
  };

  // A reference to the field that transition overwrites. The if chain has chosen its branch by
  // then, so a call still performs no more than one step.
  const std::string& state = m.Kafka.State;
  if (state == BrokerRemovalToBeInitiated) {
    for (std::int64_t i = m.NewReplicas; i < m.OldReplicas; ++i) {
      // Pod names use the bare ordinal, without the broker ID offset: for a resource "kafka"
      // shrinking from 5 to 3 these are kafka-3 and kafka-4.
      const std::string podName = name + "-" + D(i);
      for (const auto& pod : *pods) {
        if (StringAt(pod, {"metadata", "name"}) != podName) continue;
        // One unhealthy pod among those found delays the whole request. The state is untouched, so
        // the next call checks again.
        if (!operator_runtime::k8s::IsPodHealthy(pod)) {
          log.Info("pod " + podName + " for cluster " + clusterID + " is not ready, skipping call to remove broker");
          return std::unexpected(Requeue(ErrPodsNotReady));
        }
      }
    }
    log.Info("initiating broker removal for " + ListText(*ids) + " brokers");
    // On failure the state stays as it was and the request is made again on the next call; it
    // advances once the request has been accepted.
    if (auto r = kafkaRestClient_->RemoveBrokers(ctx, clusterID, *ids); !r) {
      log.Error(r.error(), "removeBrokers failed for " + clusterID + " cluster");
      return std::unexpected(Issue(r.error()));
    }
    transition("broker removal API call succeeded, transitioning state", BrokerRemovalInitiated);
  } else if (state == BrokerRemovalInitiated) {
    log.Info("broker removal operation for " + ListText(*ids) + " brokers has been initiated");
    auto status = kafkaRestClient_->GetRemoveBrokerStatus(ctx, clusterID, *ids);
    if (!status) {
      log.Error(status.error(), "getRemoveBrokerStatus for " + clusterID + " cluster failed");
      return std::unexpected(Issue(status.error()));
    }
    switch (*status) {
      // Keeps the state and falls through to the in-progress result, so the status is polled again
      // on the next call.
      case kafka_rest::kRemoveBrokerInProgress:
        log.Info("broker removal operation for " + ListText(*ids) + " brokers is in progress");
        break;
      case kafka_rest::kRemoveBrokerCompleted: {
        log.Info("broker removal operation for " + ListText(*ids) + " brokers has succeeded");
        // A completed removal is not enough to go on: the next state leads to deleting pods, so
        // the brokers are first confirmed to hold no partitions.
        auto empty = checkIfRemovedBrokersAreEmpty(ctx, clusterID, *ids);
        if (!empty) {
          log.Error(empty.error(), "brokers empty check failed for " + clusterID + " cluster");
          return std::unexpected(Issue(empty.error()));
        }
        if (!*empty) {
          log.Info("some of the brokers in " + ListText(*ids) + " are not empty");
          // The state is kept, so both the status and the partition counts are queried again next
          // time.
          return std::unexpected(Requeue(ErrBrokerNotEmpty));
        }
        log.Info("brokers " + ListText(*ids) + " are found to be empty, will proceed to delete the brokers");
        transition("transitioning state after successful broker removal", BrokerRemovalCompleted);
        break;
      }
      // Goes back to the first state and not to an error, so the next call repeats the pod health
      // check and the removal request.
      case kafka_rest::kRemoveBrokerFailed:
        log.Info("broker removal operation for " + ListText(*ids) +
                 " brokers failed, restarting the shrink state machine");
        transition("transitioning state after failed broker removal", BrokerRemovalToBeInitiated);
        break;
      default:
        log.Info("unexpected status '" + D(*status) + "' returned for broker removal for brokers '" + ListText(*ids) +
                 "'");
        return std::unexpected(Issue(ErrUnexpectedRemovalStatus));
    }
  } else if (state == BrokerRemovalCompleted) {
    // Taken from status, which counts pods that exist, and not from spec, which drops as soon as
    // the smaller size is applied.
    const std::int64_t stsReplicas = IntAt(sts, {"status", "replicas"});
    log.Info("checking if pods have been deleted", "stsReplicas", stsReplicas, "expectedReplicas", m.NewReplicas);
    if (stsReplicas != m.NewReplicas) {
      // The reconcile goes on and applies the StatefulSet with the new count.
      log.Info("pods with broker IDs " + ListText(*ids) + " have not terminated yet");
      // The one branch that reports success before the shrink is over. An in-progress error here
      // would hold back the very update that makes the pods go away.
      return {};
    }
    log.Info("pods deleted, removing broker exclusion");
    // Lifted after the pods are gone, not before. If it fails, the state is kept and the call is
    // repeated.
    if (auto r = kafkaRestClient_->RemoveBrokerExclusion(ctx, clusterID, *ids); !r) {
      log.Error(r.error(), "removeBrokerExclusion for " + clusterID + " cluster failed");
      return std::unexpected(Issue(r.error()));
    }
    log.Info("successfully removed the exclusion on brokers " + ListText(*ids));
    transition("transitioning state after exclusion removal", BrokerExclusionRemoved);
  } else if (state == BrokerExclusionRemoved) {
    transition("exclusion removed, marking shrink as done", ShrinkDone);
  }
  // Steps that went well end up here too, so the caller gets a requeue error even right after a
  // successful transition.
  return std::unexpected(InProgress());
}

}  // namespace ostrel::workflow::scale::kafka

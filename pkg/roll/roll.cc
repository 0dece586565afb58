/*
 * Implements the roll facade around one resource document, whose annotations carry the state from
 * one reconcile to the next: the hashes of the last prepared pod template and configuration, the
 * roll record and the pause flag. Prepare compares the stored hashes with fresh ones and passes
 * the verdict to PrepareForRoll, then stores the new hashes. Kafka acts when it finds a roll
 * record, so it belongs after Prepare; it runs one step through a handler and a Kafka driver, then
 * reads the record again to tell a finished roll from one that must continue. ValidateBroker uses
 * the same driver without needing a record, and GetRollingCondition works from the StatefulSet's
 * status and the pause flag alone.
 */
#include "pkg/k8s/core/path.h"
#include "pkg/roll/roll.h"

#include "pkg/common/hash.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/objects.h"
#include "pkg/k8s/util.h"
#include "pkg/operator-runtime/roll/kafka/kafka_roll.h"
#include "pkg/operator-runtime/roll/roll.h"
#include "pkg/status/status.h"
#include "pkg/util/pod_template_hash.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::roll {
namespace {

namespace ru = operator_runtime::roll::roll_utils;
namespace orr = operator_runtime::roll;
namespace anno = controller_pkg::annotations;

using ::ostrel::k8s::core::At;
using ::ostrel::k8s::core::StringAt;
using ::ostrel::k8s::core::IntAt;

// Kafka, ValidateBroker and Prepare call this before they read a name or an annotation. A metadata
// value that is present but not a JSON object, such as a string, is refused like a missing one.
bool HasMetadata(const json::Value& obj) {
  const json::Value* m = At(obj, {"metadata"});
  return m != nullptr && m->is_object();
}

// The cause stays wrapped inside, and a more specific kind still shows through: a malformed roll
// record passed through here is reported by GetKind as an input validation error.
errors::ErrorValue Unexpected(const errors::ErrorValue& err) { return errors::E(errors::KindUnexpected, err); }
errors::ErrorValue NoMetadata() {
  return errors::E(errors::KindUnexpected, errors::New("object does not implement the Object interfaces"));
}

class roll final : public Roll {
 public:
  roll(const kube::Writer& client, const kube::Reader& reader, json::Value& crObj, log::Logger log, bool kraft)
      : client_(client), reader_(reader), crObj_(crObj), log_(std::move(log)), isKRaftController_(kraft) {}

  errors::Status Component(const Context&) override { return {}; }
  v1beta1::Condition GetRollingCondition(const json::Value& sts) override;
  // Looks at the object passed in, which need not be the facade's own resource.
  bool IsRollMetadataAnnotationPresent(const json::Value& obj) override {
    return ru::IsRollMetadataPresent(obj, ru::RollAnnotation);
  }
  errors::Status Kafka(const Context& ctx) override;
  errors::Status Prepare(const Context& ctx, std::int32_t desiredReplicas, json::Value& desiredStatefulSet,
                         const json::Value& desiredConfigMap) override;
  errors::Result<bool> ValidateBroker(const Context& ctx, std::int32_t brokerId) override;

 private:
  // A StatefulSet together with the pods listed for it, so that a driver is built from one
  // matching pair.
  struct Target {
    json::Value sts;
    std::vector<json::Value> pods;
  };
  // The StatefulSet of the resource's name through the reader, and its pods.
  errors::Result<Target> ReadTarget() const;
  errors::Result<std::unique_ptr<orr::kafka::KafkaRoll>> Driver(const Target& t, bool kraft) const;
  // The text of a running roll; nullopt when none runs.
  errors::Result<std::optional<std::string>> requeueRollEvents() const;

  const kube::Writer& client_;
  const kube::Reader& reader_;
  json::Value& crObj_;
  log::Logger log_;
  bool isKRaftController_;
};

// The StatefulSet has to be read first because the pod listing takes it as its input. Kafka does
// the same two reads itself, since it compares the roll type between them and can stop before
// listing pods.
errors::Result<roll::Target> roll::ReadTarget() const {
  auto sts = ostrel::k8s::GetStatefulSet(reader_, StringAt(crObj_, {"metadata", "name"}),
                                         StringAt(crObj_, {"metadata", "namespace"}));
  if (!sts) return std::unexpected(Unexpected(sts.error()));
  auto pods = ostrel::k8s::GetStatefulsetPods(*sts, client_);
  if (!pods) return std::unexpected(Unexpected(pods.error()));
  return Target{std::move(*sts), std::move(*pods)};
}

// The mode comes in as a parameter instead of being read from isKRaftController_, because
// ValidateBroker asks for a driver with false whatever the facade was built with.
errors::Result<std::unique_ptr<orr::kafka::KafkaRoll>> roll::Driver(const Target& t, bool kraft) const {
  const bool disablePreCheck = ru::IsComponentPreCheckDisabled(crObj_, log_);
  std::string domain = StringAt(crObj_, {"spec", "k8sClusterDomain"});
  // A resource that names no cluster domain gets the usual Kubernetes default.
  if (domain.empty()) domain = "cluster.local";
  auto d = orr::kafka::NewKafkaRollWithKRaft(log_, client_, t.sts, t.pods, domain, disablePreCheck, kraft);
  if (!d)
    return std::unexpected(errors::E(errors::KindUnexpected,
                                     "unable to instantiate the kafka roll driver: " + d.error().Text(), d.error()));
  return std::move(*d);
}

// Meant to run after DoRoll, as it reads the record afresh from crObj_. An absent record then
// means that the roll is over. A record with a selected pod gives "rolling is in progress for pod
// kafka-2"; one without gives "rolling is starting for kafka cluster".
errors::Result<std::optional<std::string>> roll::requeueRollEvents() const {
  auto m = ru::GetRollMetadata(crObj_, ru::RollAnnotation, log_);
  if (!m) {
    if (ru::IsRollMetadataAbsent(m.error())) return std::nullopt;
    return errors::Fail("unable to get the roll metadata from annotation");
  }
  if (!m->PodSelected.empty()) return "rolling is in progress for pod " + m->PodSelected;
  return "rolling is starting for " + StringAt(crObj_, {"metadata", "name"}) + " cluster";
}

// Success means that there is nothing more to do now: no record, a record of another type, or a
// roll that has just ended. A roll that goes on is returned as an error of its own kind, so
// callers must look at the kind before treating the result as a failure.
errors::Status roll::Kafka(const Context& ctx) {
  if (!HasMetadata(crObj_)) return std::unexpected(NoMetadata());
  auto record = ru::GetRollMetadata(crObj_, ru::RollAnnotation, log_);
  if (!record) {
    if (ru::IsRollMetadataAbsent(record.error())) return {};
    return std::unexpected(Unexpected(record.error()));
  }
  auto sts = ostrel::k8s::GetStatefulSet(reader_, StringAt(crObj_, {"metadata", "name"}),
                                         StringAt(crObj_, {"metadata", "namespace"}));
  if (!sts) return std::unexpected(Unexpected(sts.error()));
  const std::string stsType = ru::UpdateStrategyType(*sts);
  // The comparison ignores case. A record written for OnDelete is left untouched while the
  // StatefulSet uses RollingUpdate, and the call still succeeds.
  if (!gotext::EqualFold(record->RollType, stsType)) {
    log_.Info("mismatch in roll annotation type: " + record->RollType +
              " and statefulset update strategy type : " + stsType);
    return {};
  }
  auto pods = ostrel::k8s::GetStatefulsetPods(*sts, client_);
  if (!pods) return std::unexpected(Unexpected(pods.error()));
  Target t{*sts, std::move(*pods)};
  auto driver = Driver(t, isKRaftController_);
  if (!driver) return std::unexpected(driver.error());
  auto handler = orr::NewRollHandler(client_, crObj_, t.sts, t.pods, ru::IsRollPausedAnnotation(crObj_, log_),
                                     std::move(*driver), ru::RollAnnotation, log_);
  if (!handler) return std::unexpected(handler.error());
  // Errors of the step itself get their own kind here, which sets them apart from failures to read
  // the record, the StatefulSet or the pods.
  if (auto r = (*handler)->DoRoll(ctx); !r) return std::unexpected(errors::E(errors::KindRollIssue, r.error()));
  auto text = requeueRollEvents();
  if (!text) return std::unexpected(Unexpected(text.error()));
  if (!*text) return {};
  log_.Info(**text);
  return std::unexpected(errors::E(errors::KindRollRequeue, **text));
}

// Runs the driver's post-roll check for one broker outside a roll; no record is read or needed.
// The kind is checked before anything is fetched, which is also why the driver can be built with
// kraft set to false.
errors::Result<bool> roll::ValidateBroker(const Context& ctx, std::int32_t brokerId) {
  if (!HasMetadata(crObj_)) return std::unexpected(NoMetadata());
  if (StringAt(crObj_, {"kind"}) != "Kafka")
    return std::unexpected(errors::E(errors::KindUnexpected, "broker validation needs a Kafka resource"));
  auto t = ReadTarget();
  if (!t) return std::unexpected(t.error());
  auto driver = Driver(*t, false);
  if (!driver) return std::unexpected(driver.error());
  return (*driver)->PostRoll(ctx, brokerId);
}

// Works out two hashes and compares them with the annotations. An empty stored hash means that
// nothing was prepared before, so it is recorded without causing a roll. The pod template and the
// configuration are judged separately, and either can set rollRequired.
errors::Status roll::Prepare(const Context&, std::int32_t desiredReplicas, json::Value& desiredStatefulSet,
                             const json::Value& desiredConfigMap) {
  if (!HasMetadata(crObj_)) return std::unexpected(NoMetadata());
  // A StatefulSet without a template is hashed as an empty object.
  json::Value tmpl = At(desiredStatefulSet, {"spec", "template"}) ? desiredStatefulSet["spec"]["template"]
                                                                  : json::Value::object();
  const std::string desiredPodHash = util::ComputePodTemplateHash(tmpl, 1);
  const std::string currentPodHash = StringAt(crObj_, {"metadata", "annotations", anno::PodTemplateHashAnnotation});
  const std::string desiredConfigHash = common::GetConfigMapHash(desiredConfigMap);
  const std::string currentConfigHash = StringAt(crObj_, {"metadata", "annotations", anno::ConfigRevisionAnnotation});

  bool rollRequired = !currentPodHash.empty() && currentPodHash != desiredPodHash;
  // The new hash is stored by default, even when no roll follows; the shrink branch below is the
  // exception.
  std::string storedConfigHash = desiredConfigHash;
  const json::Value* configRoll = At(crObj_, {"metadata", "annotations", anno::ConfigRollAnnotation});
  // Only a string equal to "false", in any letter case, switches configuration rolls off. The new
  // hash is still stored in that case, so switching them on again later does not roll for a change
  // already recorded. Pod template changes roll regardless.
  if (configRoll != nullptr && configRoll->is_string() && gotext::EqualFold(configRoll->get<std::string>(), "false")) {
    log_.Info("configmap change roll annotation is disabled", "annotation",
              std::string(anno::ConfigRollAnnotation) + "=" + configRoll->get<std::string>());
  } else {
    const std::int64_t statusReplicas = IntAt(crObj_, {"status", "replicas"});
    const bool changed = !currentConfigHash.empty() && currentConfigHash != desiredConfigHash;
    // With zero replicas in the status, a changed configuration is recorded without a roll.
    if (changed && statusReplicas != 0) {
      // With 3 replicas in the status, a desired count of 3 or more rolls now. A desired count of
      // 2 keeps the old hash, so the next Prepare sees the same difference again.
      if (desiredReplicas >= statusReplicas) {
        rollRequired = true;
      } else {
        // A shrink defers the change: the old hash stays, so that the
        // change rolls out once the shrink is over.
        storedConfigHash = currentConfigHash;
      }
    }
  }

  // This comes before the hashes are patched. If it fails, the old hashes remain in the
  // annotations and the next Prepare detects the same change again.
  auto strategy = orr::PrepareForRoll(client_, crObj_, "RollingUpdate", desiredReplicas, rollRequired, desiredPodHash,
                                      desiredStatefulSet, ru::RollAnnotation, log_);
  if (!strategy) {
    log_.Error(strategy.error(), "failed to prepare for roll");
    return std::unexpected(strategy.error());
  }
  desiredStatefulSet["spec"]["updateStrategy"] = strategy->ToJSON();

  // An unchanged pair of hashes sends no write. A deferred configuration change counts as
  // unchanged here, because storedConfigHash then equals the current one.
  if (desiredPodHash != currentPodHash || storedConfigHash != currentConfigHash) {
    json::Value patch = {{"metadata",
                          {{"annotations",
                            {{anno::PodTemplateHashAnnotation, desiredPodHash},
                             {anno::ConfigRevisionAnnotation, storedConfigHash}}}}}};
    if (auto r = ostrel::k8s::PatchObject(client_, crObj_, patch); !r) return r;
    log_.Info("pod hash-template stored on the annotation", "hash", desiredPodHash);
  }
  return {};
}

// The revisions are compared before the pause flag is considered, so a paused resource with
// nothing left to roll reports that it is not rolling. When they differ, the message carries the
// progress: 1 updated pod of 3 gives "1/3 pods updated".
v1beta1::Condition roll::GetRollingCondition(const json::Value& sts) {
  const bool paused = ru::IsRollPausedAnnotation(crObj_, log_);
  const std::string pausedReason = paused ? "paused due to explicit pause flag" : "";
  const std::string update = StringAt(sts, {"status", "updateRevision"}),
                    current = StringAt(sts, {"status", "currentRevision"});
  const std::string toRoll = std::to_string(static_cast<std::int32_t>(IntAt(sts, {"status", "updatedReplicas"})));
  const std::string total = std::to_string(static_cast<std::int32_t>(IntAt(sts, {"status", "replicas"})));
  const std::string ignore = "ignore=false";
  if (current == update)
    return status::NewCondition(ClusterRolling, status::ConditionFalse, std::string(RollingFalseMessage) + ", " + ignore,
                                RollingFalseReason);
  if (paused)
    return status::NewCondition(ClusterRolling, status::ConditionFalse,
                                std::string(RollingPausedMessage) + ", " + toRoll + "/" + total + " pods updated, " +
                                    pausedReason + " " + ignore,
                                RollingPauseReason);
  return status::NewCondition(ClusterRolling, status::ConditionTrue,
                              std::string(RollingTrueMessage) + ", " + toRoll + "/" + total + " pods updated, " + ignore,
                              RollingTrueReason);
}

}  // namespace

// The facade keeps references to client, reader and crObj, so the three must outlive it; the
// logger is moved in and owned.
std::unique_ptr<Roll> New(const kube::Writer& client, const kube::Reader& reader, json::Value& crObj, log::Logger log,
                          bool isKRaftController) {
  return std::make_unique<roll>(client, reader, crObj, std::move(log), isKRaftController);
}

}  // namespace ostrel::roll

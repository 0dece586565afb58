#include "pkg/operator-runtime/roll/roll.h"

#include "pkg/errors/wrap.h"
#include "pkg/k8s/core/path.h"
#include "pkg/k8s/util.h"
#include "pkg/metrics/metrics.h"
#include "pkg/operator-runtime/k8s/pods.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::operator_runtime::roll {
namespace {

using namespace roll_utils;

using ::ostrel::k8s::core::StringAt;

class rollHandler final : public RollHandler {
 public:
  rollHandler(const kube::Writer& client, json::Value& crObj, json::Value sts, std::vector<json::Value> pods,
              bool pause, std::unique_ptr<VanthComponentRoll> rollClient, std::string key, log::Logger log)
      : client_(client),
        crObj_(crObj),
        sts_(std::move(sts)),
        pods_(std::move(pods)),
        rollClient_(std::move(rollClient)),
        pause_(pause),
        rollAnnotationKey_(std::move(key)),
        log_(std::move(log)),
        crType_(gotext::ToLower(StringAt(crObj, {"kind"}))) {}

  errors::Status DoRoll(const Context& ctx) override;

 private:
  void Count(const meter::Int64Counter& c) const {
    metrics::IncrementWithAllAttributes(c, StringAt(sts_, {"metadata", "namespace"}),
                                        StringAt(sts_, {"metadata", "name"}), crType_);
  }
  // Whether a rolling update's partition stands above the pod `ordinal`, which
  // it then keeps at the current revision (a pod in flight is at or above it).
  bool InFlightPodKeptBack(PodOrdinal ordinal) const {
    const auto partition = Partition(sts_);
    return UpdateStrategyType(sts_) == "RollingUpdate" && partition && ordinal < *partition;
  }
  // Writes the record with a new stamp; a failure is returned wrapped.
  errors::Status Store(RollMetadata& m, const char* wrap) {
    if (auto r = m.UpdateCR(client_, crObj_); !r) return std::unexpected(errors::Wrap(r.error(), wrap));
    return {};
  }

  const kube::Writer& client_;
  json::Value& crObj_;
  json::Value sts_;
  std::vector<json::Value> pods_;
  std::unique_ptr<VanthComponentRoll> rollClient_;
  bool pause_;
  std::string rollAnnotationKey_;
  log::Logger log_;
  std::string crType_;
};

errors::Status rollHandler::DoRoll(const Context& ctx) {
  const std::string& key = rollAnnotationKey_;
  auto read = GetRollMetadata(crObj_, key, log_);
  if (!read) {
    if (IsRollMetadataAbsent(read.error())) return {};
    return std::unexpected(errors::Wrap(read.error(), "unable to get the roll metadata from CR annotation"));
  }
  RollMetadata m = std::move(*read);
  m.RollAnnotationKey = key;

  if (!IsPodRollDelaySatisfied(crObj_, key, log_)) {
    log_.Info("waiting for time to pass to satisfy pod roll delay");
    return {};
  }

  switch (RollPreCheck(crObj_, pause_, sts_, pods_, key, log_)) {
    case ClusterRollComplete: {
      log_.Info("cluster roll complete");
      rollClient_->Cleanup();
      if (auto r = RemoveRollMetadataPscAnnotation(client_, crObj_, key, log_); !r) return r;
      if (UpdateStrategyType(sts_) == "OnDelete") {
        json::Value patch = {{"status", {{"currentRevision", StringAt(sts_, {"status", "updateRevision"})}}}};
        return ostrel::k8s::PatchObject(client_, sts_, patch, "status");
      }
      return {};
    }
    case ClusterNotRollable: {
      log_.Info("cluster not rollable from roll pre checks");
      // The last pod was rolled but is not confirmed yet: go on to confirm it.
      auto left = GetPodsToRoll(sts_, pods_);
      if (!(left && left->empty() && m.RollStage == String(PostRollStart))) return {};
      break;
    }
    case SkipClusterRollablecheck:
      break;
    case ClusterRollPaused:
      log_.Info("cluster roll paused");
      Count(metrics::ClusterRollsPausedCount);
      return {};
    default: {
      if (IsComponentPreCheckDisabled(crObj_, log_)) break;
      auto [status, err] = rollClient_->ClusterRollable(ctx);
      if (err) {
        log_.Debug("cluster rollable check returned", "err", err.Text());
        Count(metrics::ClusterRollableErrorCount);
        return std::unexpected(err);
      }
      if (status == ClusterNotRollable) {
        log_.Debug("cluster not rollable from cluster rollable check");
        return {};
      }
      break;
    }
  }

  auto selected = GetPodSelected(crObj_, sts_, pods_, key, log_);
  if (!selected) {
    log_.Debug("unable to obtain pod ordinal");
    return std::unexpected(selected.error());
  }
  PodOrdinal ordinal = *selected;
  const std::string stsName = StringAt(sts_, {"metadata", "name"});
  if (ordinal == SelectNewPod) {
    log_.Debug("selecting new pod for roll");
    auto chosen = rollClient_->PodSelector();
    if (!chosen) {
      log_.Debug("Pod selector returned err", "err", chosen.error().Text());
      return std::unexpected(chosen.error());
    }
    ordinal = *chosen;
    if (UpdateStrategyType(sts_) == "OnDelete") {
      m.RollType = "OnDelete";
      m.PodSelected = stsName + "-" + std::to_string(ordinal);
      m.RollStage = String(PreRollStart);
      if (auto r = m.UpdateCR(client_, crObj_); !r) {
        log_.Error(r.error(), "unable to update CR with new OnDelete metadata");
        return std::unexpected(errors::Wrap(r.error(), "Unable to update CR with new OnDelete metadata"));
      }
    }
  } else if (ordinal < 0) {
    Count(metrics::ClusterRollsFatalErrorCount);
    return errors::Fail("Unhandled case in roll");
  } else if (UpdateStrategyType(sts_) == "RollingUpdate" &&
             (m.RollStage == String(PostRollComplete) || m.RollStage == String(RollStarted))) {
    m.RollStage = String(PreRollStart);
    m.PodSelected = stsName + "-" + std::to_string(ordinal);
    if (auto r = m.UpdateCR(client_, crObj_); !r) {
      log_.Error(r.error(), "unable to update CR with roll stage");
      return std::unexpected(errors::Wrap(r.error(), "Unable to update CR with new rolling update metadata"));
    }
  }

  if (m.RollStage == String(PreRollStart) || m.RollStage == String(RollStarted)) {
    if (m.RollStage != String(PreRollStart)) {
      m.RollStage = String(PreRollStart);
      if (auto r = Store(m, "Unable to update pre roll start metadata"); !r) return r;
    }
    auto ready = rollClient_->PreRoll(ctx, ordinal);
    if (!ready) {
      log_.Debug("pre roll invocation returned", "err", ready.error().Text());
      Count(metrics::ClusterRollsPreRollErrorCount);
      return std::unexpected(ready.error());
    }
    if (*ready) {
      m.RollStage = String(PreRollComplete);
      if (auto r = Store(m, "Unable to update pre roll complete metadata"); !r) return r;
    }
  }

  if (m.RollStage == String(PreRollComplete)) {
    if (auto r = ProcessSts(client_, crObj_, sts_, ordinal, pods_, key, log_); !r) {
      log_.Debug("processing statefulset invocation returned", "err", r.error().Text());
      return r;
    }
  } else if (m.RollStage == String(PostRollStart) && InFlightPodKeptBack(ordinal)) {
    // A new template moved the partition back above the pod in flight: the
    // StatefulSet brings it back at its current revision, never at the update
    // revision, so the wait for it would not end. Once it is healthy its step
    // is over, and the roll rolls it again from the top.
    const json::Value* pod = GetPodFromOrdinal(pods_, ordinal);
    if (pod != nullptr && k8s::IsPodHealthy(*pod)) {
      log_.Info("the partition moved back above the pod in flight, which is rolled again", "pod",
                m.PodSelected);
      m.RollStage = String(PostRollComplete);
      if (auto r = Store(m, "Unable to update post roll complete metadata"); !r) return r;
    }
  } else if (m.RollStage == String(PostRollStart) &&
             IsPodRolledAndReady(crObj_, &sts_, GetPodFromOrdinal(pods_, ordinal), key, log_)) {
    bool done = true;
    if (IsComponentPostCheckEnabled(crObj_, log_)) {
      auto post = rollClient_->PostRoll(ctx, ordinal);
      if (!post) {
        log_.Debug("post roll invocation returned", "err", post.error().Text());
        Count(metrics::ClusterRollsPostRollErrorCount);
        return std::unexpected(post.error());
      }
      done = *post;
    }
    if (done) {
      m.RollStage = String(PostRollComplete);
      if (auto r = Store(m, "Unable to update post roll complete metadata"); !r) return r;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Preparation.

struct StrategyDecision {
  UpdateStrategy strategy;
  bool write = false;
};

errors::Result<StrategyDecision> getStatefulsetUpdateStrategy(const json::Value& obj, std::string_view rollType,
                                                              std::int32_t replicas, const json::Value& desired,
                                                              bool rollRequired, std::string_view newHash,
                                                              std::string_view key, const log::Logger& log) {
  StrategyDecision d;
  std::optional<RollMetadata> record;
  if (auto m = GetRollMetadata(obj, key, log)) {
    record = std::move(*m);
  } else if (!IsRollMetadataAbsent(m.error())) {
    return std::unexpected(m.error());
  }
  std::string expected(rollType);
  bool typeChange = false;
  if (record) {
    const bool idle = record->RollStage == String(PostRollComplete) || record->RollStage == String(RollStarted);
    if (idle) {
      typeChange = !gotext::EqualFold(rollType, record->RollType);
    } else {
      expected = gotext::EqualFold(record->RollType, "OnDelete") ? "OnDelete" : "RollingUpdate";
    }
  }
  const bool newHashSeen = record && newHash != record->PodTemplateSpecHash;
  if (expected == "RollingUpdate") {
    const bool newWork = typeChange || newHashSeen;
    if ((!rollRequired || record) && !newWork) {
      if (record) d.strategy.Partition = record->Partition;
      return d;
    }
    std::int32_t partition = replicas;
    if (auto r = desired.find("spec"); r != desired.end() && r->is_object()) {
      if (auto n = r->find("replicas"); n != r->end() && n->is_number_integer() && n->get<std::int64_t>() < partition)
        partition = static_cast<std::int32_t>(n->get<std::int64_t>());
    }
    d.strategy.Partition = partition;
    d.write = true;
    return d;
  }
  d.strategy.Type = "OnDelete";
  if ((!rollRequired || record) && !typeChange) {
    d.write = record && newHashSeen &&
              (record->RollStage == String(PostRollComplete) || record->RollStage == String(RollStarted));
  } else {
    d.write = true;
  }
  return d;
}

errors::Status maybeStoreRollMetadataInCR(const kube::Writer& client, json::Value& resource, std::string_view newHash,
                                          const UpdateStrategy& strategy, bool write, std::string_view key,
                                          const log::Logger& log) {
  json::Value& meta = resource["metadata"];
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) meta["annotations"] = json::Value::object();
  if (!write) return {};
  std::optional<RollMetadata> record;
  if (auto m = GetRollMetadata(resource, key, log)) {
    record = std::move(*m);
  } else if (!IsRollMetadataAbsent(m.error())) {
    return std::unexpected(m.error());
  }
  if (record && strategy.Type == "RollingUpdate" && newHash != record->PodTemplateSpecHash) {
    record->WithPartition(strategy.Partition.value_or(0))
        .WithRollType("RollingUpdate")
        .WithPodTemplateSpecHash(std::string(newHash))
        .WithClient(StandardClientType)
        .WithRollAnnotationKey(std::string(key));
    return record->UpdateCRWithoutReconcileTime(client, resource);
  }
  RollMetadata fresh;
  fresh.WithRollType(strategy.Type)
      .WithPartition(strategy.Type == "RollingUpdate" ? strategy.Partition.value_or(0) : 0)
      .WithPodSelected("")
      .WithRollStage(String(RollStarted))
      .WithPodTemplateSpecHash(std::string(newHash))
      .WithClient(StandardClientType)
      .WithRollAnnotationKey(std::string(key));
  return fresh.UpdateCR(client, resource);
}

}  // namespace

nlohmann::ordered_json UpdateStrategy::ToJSON() const {
  json::Value v = {{"type", Type}};
  if (Partition) v["rollingUpdate"] = {{"partition", *Partition}};
  return v;
}

errors::Result<std::unique_ptr<RollHandler>> NewRollHandler(const kube::Writer& client, json::Value& resource,
                                                            json::Value statefulSet, std::vector<json::Value> pods,
                                                            bool pause, std::unique_ptr<VanthComponentRoll> driver,
                                                            std::string rollAnnotationKey, log::Logger log) {
  if (rollAnnotationKey.empty()) return errors::Fail("Unable to instantiate roll handler");
  return std::make_unique<rollHandler>(client, resource, std::move(statefulSet), std::move(pods), pause,
                                       std::move(driver), std::move(rollAnnotationKey), std::move(log));
}

errors::Result<UpdateStrategy> PrepareForRoll(const kube::Writer& client, json::Value& resource,
                                              std::string_view rollType, std::int32_t replicas, bool rollRequired,
                                              std::string_view newHash, const json::Value& desiredStatefulSet,
                                              std::string_view key, const log::Logger& log) {
  auto d = getStatefulsetUpdateStrategy(resource, rollType, replicas, desiredStatefulSet, rollRequired, newHash, key,
                                        log);
  if (!d) {
    log.Error(d.error(), "failed to get update strategy for the statefulset");
    return std::unexpected(d.error());
  }
  if (auto r = maybeStoreRollMetadataInCR(client, resource, newHash, d->strategy, d->write, key, log); !r) {
    log.Error(r.error(), "failed to store hash/metadata");
    return std::unexpected(r.error());
  }
  return d->strategy;
}

}  // namespace ostrel::operator_runtime::roll

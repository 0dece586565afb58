#pragma once
// Test objects of the roll packages: a Kafka resource, a StatefulSet with the
// status its controller would report, its pods, the kind registry a fake
// client needs for them, and a scripted roll driver.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "platform/json/json.h"
#include "platform/kube/resources.h"

namespace ostrel::operator_runtime::roll::testing {

// The built-in kinds and the platform's custom resources.
const kube::KindRegistry& Kinds();

// The resource of Kafka objects.
kube::GroupVersionResource KafkaGVR();
// A Kafka resource ("platform.ostrel.example/v1beta1") with the annotations.
json::Value KafkaResource(const std::string& ns, const std::string& name,
                          const std::map<std::string, std::string>& annotations = {});

struct StsStatus {
  std::int64_t replicas = 3, readyReplicas = 3, currentReplicas = 3, updatedReplicas = 3;
  std::string currentRevision = "rev-1", updateRevision = "rev-1";
  std::int64_t observedGeneration = 1;
};

// A StatefulSet at generation 1 with resourceVersion "1"; strategy
// "RollingUpdate" with the partition when given, or another type.
json::Value StatefulSet(const std::string& ns, const std::string& name, std::int64_t replicas,
                        const std::string& strategy, std::optional<std::int32_t> partition, const StsStatus& status,
                        const std::string& uid = "sts-uid");

struct PodState {
  std::string revision = "rev-1";  // "" for no revision label
  bool healthy = true;
  std::optional<std::string> readySince;  // the Ready condition's transition time (RFC 3339)
};
json::Value Pod(const std::string& ns, const std::string& name, const PodState& state,
                const std::string& ownerUid = "sts-uid");
// Pods <name>-0 .. <name>-(n-1), all in the same state.
std::vector<json::Value> Pods(const std::string& ns, const std::string& name, int n, const PodState& state = {});

// A roll driver whose answers the test sets; it counts its calls.
class ScriptedDriver final : public roll_utils::VanthComponentRoll {
 public:
  struct Script {
    roll_utils::ClusterRollableStatus rollable = roll_utils::ClusterRollable;
    errors::ErrorValue rollableErr;
    roll_utils::PodOrdinal selected = 0;
    errors::ErrorValue selectErr;
    bool preRoll = true, postRoll = true;
    errors::ErrorValue preRollErr, postRollErr;
  };
  struct Calls {
    int cleanup = 0, rollable = 0, select = 0, preRoll = 0, postRoll = 0;
  };
  ScriptedDriver(Script script, Calls* calls) : script_(std::move(script)), calls_(calls) {}

  void Cleanup() override { ++calls_->cleanup; }
  std::pair<roll_utils::ClusterRollableStatus, errors::ErrorValue> ClusterRollable(const roll_utils::Context&) override {
    ++calls_->rollable;
    return {script_.rollable, script_.rollableErr};
  }
  errors::Result<roll_utils::PodOrdinal> PodSelector() override {
    ++calls_->select;
    if (script_.selectErr) return std::unexpected(script_.selectErr);
    return script_.selected;
  }
  errors::Result<bool> PostRoll(const roll_utils::Context&, roll_utils::PodOrdinal) override {
    ++calls_->postRoll;
    if (script_.postRollErr) return std::unexpected(script_.postRollErr);
    return script_.postRoll;
  }
  errors::Result<bool> PreRoll(const roll_utils::Context&, roll_utils::PodOrdinal) override {
    ++calls_->preRoll;
    if (script_.preRollErr) return std::unexpected(script_.preRollErr);
    return script_.preRoll;
  }

 private:
  Script script_;
  Calls* calls_;
};

}  // namespace ostrel::operator_runtime::roll::testing

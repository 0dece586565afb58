#pragma once
// Garbage collection of the objects a workload no longer renders: one
// collection per kind of leftover (external access, generated Secrets,
// scale-down), each with its own trigger (its check), combined by a runner
// that deletes only while the workload is ready for it (the clean-up check)
// and keeps its progress in the "platform.ostrel.example/garbage-collecting"
// condition, so an unfinished clean-up resumes in a later reconcile.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::collection {

using controller_pkg::DeleteFuncs;
using controller_pkg::ResourcesMap;
using Condition = v1beta1::Condition;

inline constexpr char GarbageCollectingCondition[] = "platform.ostrel.example/garbage-collecting";
inline constexpr char DisableGarbageCollectionCondition[] = "platform.ostrel.example/disable-garbage-collection";

inline constexpr char ExternalAccessType[] = "ExternalAccess";
inline constexpr char SecretType[] = "Secret";
inline constexpr char ScaleDownType[] = "ScaleDown";
inline constexpr char RunnerType[] = "Runner";

// A yes/no question that may fail: a collection's trigger, or whether the
// workload is ready for deletions (the reconcilers' clean-up checks).
using Check = std::function<errors::Result<bool>()>;

// "CR is not ready for cleanup": the clean-up check said no. Recognised by
// identity.
const errors::ErrorValue& CRNotReadyErr();
bool IsCRNotReady(const errors::ErrorValue& err);

class GarbageCollection {
 public:
  virtual ~GarbageCollection() = default;
  virtual errors::Status Cleanup(const ResourcesMap& resources) = 0;
  virtual errors::Status Collect(const ResourcesMap& resources) = 0;
  virtual std::vector<Condition> GetConditions() const = 0;
  virtual std::string GetType() const = 0;
  virtual errors::Result<bool> IsEligible(const v1beta1::CommonStatus& status) = 0;
  virtual errors::Status Prepare(const v1beta1::CommonStatus& status) = 0;
  virtual void SetDeleteFuncs(DeleteFuncs funcs) = 0;
};

// The collections. `reader` (the direct reader of the API server) and `vc`
// must outlive them; `crObj` is copied.
std::unique_ptr<GarbageCollection> NewExternalAccessGarbageCollection(const kube::Reader& reader,
                                                                      const controller_pkg::VanthClient& vc,
                                                                      const nlohmann::ordered_json& crObj,
                                                                      const log::Logger& log, Check check,
                                                                      Check cleanupCheck);
std::unique_ptr<GarbageCollection> NewSecretGarbageCollection(const kube::Reader& reader,
                                                              const controller_pkg::VanthClient& vc,
                                                              const nlohmann::ordered_json& crObj,
                                                              const log::Logger& log, Check check, Check cleanupCheck);
// The delete functions follow the component type ("kafka", "zookeeper",
// ...); other types delete nothing.
std::unique_ptr<GarbageCollection> NewScaleDownGarbageCollection(const kube::Reader& reader,
                                                                 const controller_pkg::VanthClient& vc,
                                                                 const nlohmann::ordered_json& crObj,
                                                                 const log::Logger& log, std::string_view componentType,
                                                                 Check check, Check cleanupCheck);
// The delete-function table of a scale-down of this component type.
DeleteFuncs GetGarbageCollectionFuncs(std::string_view componentType);

class GarbageCollectionsRunner final : public GarbageCollection {
 public:
  GarbageCollectionsRunner(std::vector<std::unique_ptr<GarbageCollection>> members, const kube::Reader& reader,
                           const controller_pkg::VanthClient& vc, const nlohmann::ordered_json& crObj,
                           const log::Logger& log, Check cleanupCheck, std::string type = RunnerType);
  ~GarbageCollectionsRunner() override;

  errors::Status Cleanup(const ResourcesMap& resources) override;
  errors::Status Collect(const ResourcesMap& resources) override;
  std::vector<Condition> GetConditions() const override;
  std::string GetType() const override;
  errors::Result<bool> IsEligible(const v1beta1::CommonStatus& status) override;
  errors::Status Prepare(const v1beta1::CommonStatus& status) override;
  void SetDeleteFuncs(DeleteFuncs funcs) override;
  // The first member of that type, or nullptr.
  GarbageCollection* GetGarbageCollection(std::string_view type) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Triggers.
Check ScaleDownCheck(std::int32_t desiredReplicas, std::int32_t previousReplicas);
Check InternalSecretsCheck(std::vector<std::string> current, std::vector<std::string> previous);
// By the resource's kind, from its status now and before this reconcile.
Check ExternalAccessCheck(nlohmann::ordered_json current, nlohmann::ordered_json previous);

// Clean-up checks the workload reconcilers hand in: spec.replicas equal to
// the StatefulSet's status.replicas and status.readyReplicas (Kafka,
// KRaftController), to its status.readyReplicas only (Zookeeper, Lexicor,
// QuarnDB, Vigilo), or the resource's phase "RUNNING" (Connect,
// KafkaPortico).
Check StatefulSetReplicasCheck(std::int32_t specReplicas, nlohmann::ordered_json statefulSet);
Check StatefulSetReadyReplicasCheck(std::int32_t specReplicas, nlohmann::ordered_json statefulSet);
Check PhaseRunningCheck(std::string phase);

}  // namespace ostrel::collection

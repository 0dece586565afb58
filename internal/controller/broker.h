#pragma once
// The reconcilers of the broker-side kinds this package holds: the KRaft
// controller quorum (rolled pod by pod through the roll facade, odd and fixed
// in size, held back while a ZooKeeper-to-KRaft migration prepares), the
// ZooKeeper ensemble (rolled by the StatefulSet's own update, odd in size)
// and the KRaftMigrationJob (one pass of the migration per reconcile).
//
// Each shares the application reconcilers' steps (block annotation,
// finalizer, apply failure, latency, conditions) from application.h.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "api/v1beta1/types.h"
#include "internal/controller/application.h"
#include "pkg/roll/roll.h"
#include "pkg/transformers/vanth-components/kraftcontroller/kraftcontroller.h"
#include "pkg/transformers/vanth-components/zookeeper/zookeeper.h"
#include "pkg/workflow/kraftmigration/kraftmigration.h"

namespace ostrel::controller {

inline constexpr char KRaftReplicasOddMessage[] = "kraft controller quorum requires 2N+1 pods or odd number of replicas";
inline constexpr char KRaftReplicasFixedMessage[] = "kraft controller does not support updating replicas";
inline constexpr char ZookeeperReplicasOddMessage[] = "zookeeper quorum requires 2N+1 pods or odd number of replicas";
inline constexpr char KRaftHoldPhase[] = "HOLD";
// Pending roll or collection steps (shortened for tests by common::RequeueInterval).
inline constexpr auto BrokerSideRequeue = std::chrono::seconds(10);
inline constexpr auto MigrationRequeue = std::chrono::seconds(15);

// The roll decision of the pod-by-pod rolled kinds (Kafka, KRaft
// controller), one step so that its order holds for both: the desired pod
// template first takes the revision annotations that the applier's Secret and
// ConfigMap hooks will leave on the StatefulSet (those of the stored one, then
// the changes of the rendered Secrets and ConfigMaps against the stored ones,
// all read through `watched`), and only then does the facade's Prepare compare
// it with the recorded template and set the update strategy. A renewed key
// store or a changed Secret is thus a template change the roll sees; stamped
// after the decision, it would reach the StatefulSet under the partition of
// the last finished roll and every pod would be replaced by the StatefulSet's
// own update, past the roll's gates.
errors::Status StampRevisionsAndPrepareRoll(roll::Roll& facade, const roll::Context& ctx, const kube::Reader& watched,
                                            const kube::ObjectMeta& owner, const json::Value& crObj,
                                            std::int32_t replicas, const controller_pkg::ResourcesMap& resources,
                                            json::Value& desiredStatefulSet, const json::Value& desiredConfigMap);

template <class T, class CR>
using BuilderMaker = std::function<errors::Result<std::unique_ptr<T>>(const CR&, const kube::Writer&,
                                                                      const kube::Reader&, log::Logger,
                                                                      transformers::Options)>;

class KRaftControllerReconciler {
 public:
  using CR = v1beta1::KRaftController;
  using NewBuilder = BuilderMaker<transformers::vanth_components::kraftcontroller::Transformer, CR>;
  // newBuilder: the standard one is given where the reconciler is registered.
  KRaftControllerReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base, NewBuilder newBuilder);
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;

 private:
  errors::Status apply(std::stop_token stop, const log::Logger& log, CR& cr, json::Value& crObj,
                       Outcome& outcome) const;
  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  NewBuilder newBuilder_;
};

class ZookeeperReconciler {
 public:
  using CR = v1beta1::Zookeeper;
  using NewBuilder = BuilderMaker<transformers::vanth_components::zookeeper::Transformer, CR>;
  ZookeeperReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base, NewBuilder newBuilder);
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;
  // The members the ensemble counts: spec.peers, else the overrides' peers,
  // else spec.replicas.
  static std::size_t EnsembleSize(const CR& cr);

 private:
  errors::Status apply(const log::Logger& log, CR& cr, json::Value& crObj, Outcome& outcome) const;
  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  NewBuilder newBuilder_;
};

// The Secret-change hook of ZooKeeper: a changed "digest-jaas.conf" of the
// digest JAAS Secret rolls the ensemble; generated key stores as everywhere.
void ZookeeperSecretChangedFn(const kube::ObjectMeta& owner, const json::Value& stored, const json::Value& desired,
                              json::Value* statefulSet);

class KRaftMigrationJobReconciler {
 public:
  using CR = v1beta1::KRaftMigrationJob;
  KRaftMigrationJobReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                              std::shared_ptr<workflow::kraftmigration::Manager> manager);
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;

 private:
  Outcome apply(std::stop_token stop, const log::Logger& log, CR& job) const;
  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  std::shared_ptr<workflow::kraftmigration::Manager> manager_;
};

// The pre-delete step of a job: its deletion waits (kind 25) until the
// migration reached "COMPLETE" or "FAILURE".
errors::Status BlockKRaftMigrationJobDelete(const kube::Writer& client, const kube::Reader& reader,
                                            const json::Value& crObj, const log::Logger& log);

}  // namespace ostrel::controller

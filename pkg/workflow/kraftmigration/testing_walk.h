#pragma once
// Drives a migration job through one phase for tests: passes run until the
// phase changes; after a pass that waits for a cluster, `settle` is called
// with "Kafka" or "KRaftController" (the test then plays that resource's
// reconciler), and the continue annotation is set when the rollback waits
// for it. Returns the sub-phases seen, in order.

#include <functional>
#include <string>
#include <vector>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/workflow/kraftmigration/kraftmigration.h"

namespace ostrel::workflow::kraftmigration::testing {

inline std::vector<std::string> RunPhase(Manager& m, v1beta1::KRaftMigrationJob& job,
                                         const std::function<void(const std::string& kind)>& settle,
                                         int maxPasses = 40) {
  namespace ann = controller_pkg::annotations;
  std::vector<std::string> seen;
  const std::string phase = job.status.phase;
  for (int i = 0; i < maxPasses && job.status.phase == phase; ++i) {
    auto [requeue, err] = m.Migrate({}, job);
    if (seen.empty() || seen.back() != job.status.subPhase) seen.push_back(job.status.subPhase);
    if (err && requeue) {
      const std::string text = err.Text();
      if (text.find("kafka [") != std::string::npos) settle("Kafka");
      if (text.find("kRaftController [") != std::string::npos) settle("KRaftController");
      if (text.find(ann::ContinueKRaftMigrationAfterZookeeperNodeRemoval) != std::string::npos)
        job.metadata.annotations[ann::ContinueKRaftMigrationAfterZookeeperNodeRemoval] = "true";
    }
    if (!requeue && job.status.phase == phase) break;
  }
  return seen;
}

// The sub-phases each phase walks through.
inline const std::vector<std::string> kSetupSubPhases = {
    "SubPhaseSetupDeriveIBPVersion", "SubPhaseSetupAddMigrationAnnotation", "SubPhaseSetupCheckHealthyKafka",
    "SubPhaseSetupCheckKafkaVersion", "SubPhaseSetupEnsureKRaftControllerExists", "SubPhaseSetupTriggerIBPUpgrade",
    "SubPhaseSetupEnsureIBPUpgradeComplete", "SubPhaseSetupFetchKafkaClusterId",
    "SubPhaseSetupFetchKafkaZookeeperEndpoint", "SubPhaseSetupMutateKRaftController",
    "SubPhaseSetupKRaftControllerHealthy", "SubPhaseSetupCheckKraftControllerVersion", "SubPhaseSetupComplete"};
inline const std::vector<std::string> kMigrateSubPhases = {
    "SubPhaseMigrateTriggerKafkaMigration", "SubPhaseMigrateEnsureKafkaRollComplete",
    "SubPhaseMigrateMonitorMigrationProgress", "SubPhaseMigrationDualWrite"};
inline const std::vector<std::string> kFinalizeSubPhases = {
    "SubPhaseMoveToKRaftControllerTriggerZkRemoval", "SubPhaseMoveToKRaftControllerEnsureKafkaRollIsComplete",
    "SubPhaseMoveToKRaftControllerTriggerKRaftControllerMigrationModeRemoval",
    "SubPhaseMoveToKRaftControllerEnsureKRaftControllerMigrationModeRemovalComplete",
    "SubPhaseMoveToKRaftControllerComplete"};
inline const std::vector<std::string> kRollbackSubPhases = {
    "SubPhaseRollbackToZkMakeProcessRoleEmpty", "SubPhaseRollbackToZkEnsureKafkaRollIsComplete",
    "SubPhaseRollbackToZkWaitForManualNodeRemovalFromZk", "SubPhaseRollbackToZkRemoveKRaftControllerDepsInKafka",
    "SubPhaseRollbackToZkEnsureKafkaRollIsComplete2", "SubPhaseRollbackToZkAddClusterMetadataCleanUpAnnotationInKafka",
    "SubPhaseRollbackToZkEnsureKafkaRollIsComplete3",
    "SubPhaseRollbackToZkRemoveClusterMetadataCleanUpAnnotationInKafka",
    "SubPhaseRollbackToZkEnsureKafkaRollIsComplete4", "SubPhaseRollbackToZkComplete"};

}  // namespace ostrel::workflow::kraftmigration::testing

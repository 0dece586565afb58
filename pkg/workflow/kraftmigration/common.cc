// The migration's shared pieces: the bridge release, the condition and its
// texts, the user's switches, the dependency-spec annotation and the lock.

#include "api/v1beta1/codec.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/errors/wrap.h"
#include "pkg/k8s/typed.h"
#include "pkg/k8s/util.h"
#include "pkg/status/status.h"
#include "pkg/workflow/kraftmigration/internal.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"
#include "platform/smp/merge_patch.h"

namespace ostrel::workflow::kraftmigration {

namespace ann = controller_pkg::annotations;

const semver::Version& bridgeReleaseVersion() {
  static const semver::Version v = *semver::Parse(bridgeReleaseText);
  return v;
}

const std::string KRaftMigrationDualWriteMessage =
    std::string("KRaft migration workflow in dual write mode. Kafka cluster is currently writing metadata to both "
                "KRaftControllers as well as ZK nodes.Migration is currently in Paused state. Please apply ") +
    ann::TriggerKRaftMigrationToKRaft +
    " to complete the migration and moving cluster to KRaft mode completely or apply " +
    ann::TriggerKRaftMigrationRollBackToZk + " annotation to rollbackToZk cluster to Zk";
const std::string KRaftMigrationRollBackMessage =
    std::string("KRaft migration workflow rollbackToZk in progress.This phase requires manual removal of controller "
                "zookeeper nodes and `controller`. `zookeeper-shell <zkhost:zkport> deleteall -zk-tls-config-file "
                "<path-to-zk-tls-config-file> <kafka-cr-name>-<kafka-cr-namespace>/controller` `zookeeper-shell "
                "<zkhost:zkport> deleteall -zk-tls-config-file <path-to-zk-tls-config-file> "
                "<kafka-cr-name>-<kafka-cr-namespace>/migration`Once the nodes are removed, apply the ") +
    ann::ContinueKRaftMigrationAfterZookeeperNodeRemoval + " annotation to continue the rollback process";
const std::string KRaftMigrationCompleteMessage =
    "KRaft Migration is completed, please follow these next steps:1. Download the updated kafka and kRaftController "
    "CRsand Update your CI/CD or local representation as necessary.2. Release the migration CR lock using following "
    "command (post step 2) `kubectl annotate kmj <kmj-cr-name> -n <namespace> "
    "platform.ostrel.example/kraft-migration-release-cr-lock=true --overwrite`3. Zookeeper nodes won't be removed "
    "by Tamber, Please make sure to remove these nodes.";
const std::string KRaftMigrationCompleteMessageInCaseOfRollback =
    "KRaft Migration rollback to ZK is completed, please follow these next steps:1. Download the updated ZK and kafka "
    "CRsand Update your CI/CD or local representation as necessary.2. Release the migration CR lock using following "
    "command (post step 2) `kubectl annotate kmj <kmj-cr-name> -n <namespace> "
    "platform.ostrel.example/kraft-migration-release-cr-lock=true --overwrite`3. KRaftController nodes won't be "
    "removed by Tamber, Please make sure to remove these nodes.";

namespace {
Condition Make(const char* status, std::string_view message, const char* reason) {
  return status::NewCondition(KRaftMigrationConditionType, status, message, reason);
}
}  // namespace

Condition GetKraftMigrationSetupCondition() {
  return Make(status::ConditionTrue, "KRaft migration workflow setup", "KRaftMigrationSetup");
}
Condition GetKraftMigrationMigrateCondition() {
  return Make(status::ConditionTrue, "KRaft migration workflow in progress", "KRaftMigrationMigrate");
}
Condition GetKraftMigrationDualWriteCondition() {
  return Make(status::ConditionTrue, KRaftMigrationDualWriteMessage, "KRaftMigrationDualWrite");
}
Condition GetKraftMigrationMoveToKRaftControllerOnlyCondition() {
  return Make(status::ConditionTrue, "KRaft migration workflow moveToKRaftControllerOnly",
              "KRaftMigrationMoveToKRaftControllerOnly");
}
Condition GetKraftMigrationRollBackStartedCondition() {
  return Make(status::ConditionTrue, "KRaft migration rollBack to zk workflow started", "KRaftMigrationRollBack");
}
Condition GetKraftMigrationRollBackManualTriggerCondition() {
  return Make(status::ConditionTrue, KRaftMigrationRollBackMessage, "KRaftMigrationRollBack");
}
Condition GetKraftMigrationRollBackPostManualTriggerCondition() {
  return Make(status::ConditionTrue, "KRaft migration rollBack to zk workflow resumed post zk node removal",
              "KRaftMigrationRollBack");
}
Condition GetKraftMigrationCompleteCondition() {
  return Make(status::ConditionTrue, KRaftMigrationCompleteMessage, "KRaftMigrationComplete");
}
Condition GetKraftMigrationCompleteInRollbackCondition() {
  return Make(status::ConditionTrue, KRaftMigrationCompleteMessageInCaseOfRollback, "KRaftMigrationComplete");
}
Condition GetKraftMigrationFailureCondition() {
  return Make(status::ConditionFalse, "KRaft migration workflow failure", "KRaftMigrationFailure");
}
Condition GetKraftMigrationFailureConditionWithMessage(const errors::ErrorValue& err) {
  return Make(status::ConditionFalse, err ? err.Text() : std::string(), "KRaftMigrationFailure");
}

bool isAnnotationPresent(const std::map<std::string, std::string>& annotations, std::string_view key,
                         std::string_view value) {
  auto it = annotations.find(std::string(key));
  return it != annotations.end() && gotext::EqualFold(it->second, value);
}
bool ShouldMoveToKRaftOnly(const v1beta1::KRaftMigrationJob& job) {
  return isAnnotationPresent(job.metadata.annotations, ann::TriggerKRaftMigrationToKRaft, "true");
}
bool ShouldRollBackToZK(const v1beta1::KRaftMigrationJob& job) {
  return isAnnotationPresent(job.metadata.annotations, ann::TriggerKRaftMigrationRollBackToZk, "true");
}
bool ShouldContinueRollBackToZKPostZKNodeRemoval(const v1beta1::KRaftMigrationJob& job) {
  return isAnnotationPresent(job.metadata.annotations, ann::ContinueKRaftMigrationAfterZookeeperNodeRemoval, "true");
}

errors::Result<std::pair<std::string, std::string>> generateKRaftControllerMigrationSpecAnnotation(
    const Ref& kafka, const std::string& zkNode, const v1beta1::KafkaZookeeperDependencies& zk) {
  v1beta1::KRaftMigrationKRaftControllerDependencies spec;
  spec.KafkaClusterRef = kafka;
  spec.ZkNode = zkNode;
  spec.ZookeeperDependency = zk;
  try {
    return std::make_pair(std::string(ann::KRaftMigrationKRaftControllerDependencySpec), json::Marshal(json::Encode(spec)));
  } catch (const std::exception&) {
    return std::unexpected(errors::E(errors::KindKRaftMigrationJob, "cannot convert kraftmigrationspec"));
  }
}

const crFn AddMigrationFlagFn = [](json::Value& obj) {
  json::Value& meta = obj["metadata"];
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) meta["annotations"] = json::Value::object();
  meta["annotations"][CrLockAnnotation] = "true";
};
const crFn RemoveCrLockFn = [](json::Value& obj) {
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return;
  auto a = meta->find("annotations");
  if (a != meta->end() && a->is_object()) a->erase(CrLockAnnotation);
};

errors::ErrorValue Wrapped(errors::Kind kind, const std::string& message, const errors::ErrorValue& cause) {
  if (!cause) return errors::E(kind, message);
  return errors::E(kind, errors::Wrap(cause, message));
}

errors::Status WriteChange(const kube::Writer& client, const json::Value& original, const json::Value& modified) {
  auto patch = smp::CreateJSONMergePatch(original, modified);
  if (!patch) return errors::Fail("cannot compute the change of " + original.value("kind", "") + ": " + patch.error());
  if (patch->empty()) return {};
  // The patch replaces whole lists (the override lines among them): it holds
  // only at the version it was computed from, so that a user's edit made since
  // the read is not replaced; a conflict fails the step, which runs again on a
  // fresh read.
  if (auto rv = k8s::MetadataText(original, "resourceVersion"); !rv.empty())
    (*patch)["metadata"]["resourceVersion"] = rv;
  json::Value obj = original;
  return k8s::PatchObject(client, obj, *patch);
}

errors::Result<json::Value> FindForLock(transformers::discovery::Discovery& discovery, std::string_view kind,
                                        const Ref& ref) {
  auto fail = [&](const errors::ErrorValue& err) {
    return std::unexpected(Wrapped(errors::KindKRaftMigrationJob,
                                   "Cannot find " + std::string(kind) + " " + ref.namespace_ + "/" + ref.name, err));
  };
  auto take = [&](auto found) -> errors::Result<json::Value> {
    if (found.err) return fail(found.err);
    if (!found.resource) return fail(errors::New("not found"));
    return k8s::ToObject(*found.resource);
  };
  if (kind == "Kafka") return take(discovery.KafkaCluster(ref.name, ref.namespace_));
  if (kind == "Zookeeper") return take(discovery.ZookeeperCluster(ref.name, ref.namespace_));
  if (kind == "KRaftController") return take(discovery.KRaftControllerCluster(ref.name, ref.namespace_, true));
  return fail(errors::New("unknown kind " + std::string(kind)));
}

errors::Status executeFuncOnCr(const kube::Writer& client, transformers::discovery::Discovery& discovery,
                               std::string_view kind, const Ref& ref, const crFn& fn) {
  auto obj = FindForLock(discovery, kind, ref);
  if (!obj) return std::unexpected(obj.error());
  json::Value copy = *obj;
  fn(copy);
  return WriteChange(client, *obj, copy);
}

namespace {
errors::Status LockStep(const kube::Writer& client, transformers::discovery::Discovery& discovery,
                        const log::Logger& log, const Ref& ref, std::string_view kind, const crFn& fn,
                        const char* failText, const char* doneText) {
  const std::string what = std::string(kind) + " " + ref.namespace_ + "/" + ref.name;
  if (auto r = executeFuncOnCr(client, discovery, kind, ref, fn); !r)
    return std::unexpected(Wrapped(errors::KindKRaftMigrationJob, failText + what, r.error()));
  log.Info(doneText + what);
  return {};
}
}  // namespace

errors::Status addCrLockImpl(const kube::Writer& client, transformers::discovery::Discovery& discovery,
                             const log::Logger& log, const Ref& ref, std::string_view kind) {
  return LockStep(client, discovery, log, ref, kind, AddMigrationFlagFn, "Cannot add CRLock on ",
                  "Successfully added kraft migration lock flag on ");
}
errors::Status removeCrLockImpl(const kube::Writer& client, transformers::discovery::Discovery& discovery,
                                const log::Logger& log, const Ref& ref, std::string_view kind) {
  return LockStep(client, discovery, log, ref, kind, RemoveCrLockFn, "Cannot remove CRLock on ",
                  "Successfully removed kraft migration lock flag on ");
}

}  // namespace ostrel::workflow::kraftmigration

#pragma once
// The ZooKeeper-to-KRaft migration of a Kafka cluster, driven by a
// KRaftMigrationJob: the manager runs one step of the job's state machine per
// pass (Migrate) and releases the migration lock (RemoveCrLock). The steps
// ask the clusters where they stand (ClusterQuery: conditions, generations,
// Jolokia reads through MetricsFetcher) and change them by editing the
// Kafka and KRaftController resources (ClusterTrigger), whose own
// reconcilers roll the edits out. All progress lives in the job's status.
//
// Every write of a resource sends only the trigger's own change (a JSON
// merge patch against the resource as read).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/transformers/discovery/discovery.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"
#include "platform/semver/semver.h"

namespace ostrel::workflow::kraftmigration {

using Condition = v1beta1::Condition;
using Ref = v1beta1::Day1ClusterRef;

// ---------------------------------------------------------------- shared

inline constexpr char bridgeReleaseText[] = "7.6.0-0-tr";
const semver::Version& bridgeReleaseVersion();

inline constexpr char KRaftMigrationConditionType[] = "platform.ostrel.example/kraft-migration";
inline constexpr const auto& CrLockAnnotation = controller_pkg::annotations::KRaftMigrationLockAnnotation;
inline constexpr char KafkaPodTemplateRollKey[] = "kafka-cluster-manual-roll-kmj";
inline constexpr char KRaftPodTemplateRollKey[] = "kraft-controller-cluster-manual-roll-kmj";

extern const std::string KRaftMigrationDualWriteMessage;
extern const std::string KRaftMigrationRollBackMessage;
extern const std::string KRaftMigrationCompleteMessage;
extern const std::string KRaftMigrationCompleteMessageInCaseOfRollback;

Condition GetKraftMigrationSetupCondition();
Condition GetKraftMigrationMigrateCondition();
Condition GetKraftMigrationDualWriteCondition();
Condition GetKraftMigrationMoveToKRaftControllerOnlyCondition();
Condition GetKraftMigrationRollBackStartedCondition();
Condition GetKraftMigrationRollBackManualTriggerCondition();
Condition GetKraftMigrationRollBackPostManualTriggerCondition();
Condition GetKraftMigrationCompleteCondition();
Condition GetKraftMigrationCompleteInRollbackCondition();
Condition GetKraftMigrationFailureCondition();
Condition GetKraftMigrationFailureConditionWithMessage(const errors::ErrorValue& err);

// The map holds the key with this value, letter case ignored.
bool isAnnotationPresent(const std::map<std::string, std::string>& annotations, std::string_view key,
                         std::string_view value);
bool ShouldMoveToKRaftOnly(const v1beta1::KRaftMigrationJob& job);
bool ShouldRollBackToZK(const v1beta1::KRaftMigrationJob& job);
bool ShouldContinueRollBackToZKPostZKNodeRemoval(const v1beta1::KRaftMigrationJob& job);

// The key and JSON value of the KRaft controllers' dependency-spec annotation.
errors::Result<std::pair<std::string, std::string>> generateKRaftControllerMigrationSpecAnnotation(
    const Ref& kafka, const std::string& zkNode, const v1beta1::KafkaZookeeperDependencies& zk);

// An edit of one resource's JSON document.
using crFn = std::function<void(json::Value&)>;
extern const crFn AddMigrationFlagFn;
extern const crFn RemoveCrLockFn;

// kind: "Zookeeper", "Kafka" or "KRaftController".
errors::Status executeFuncOnCr(const kube::Writer& client, transformers::discovery::Discovery& discovery,
                               std::string_view kind, const Ref& ref, const crFn& fn);
errors::Status addCrLockImpl(const kube::Writer& client, transformers::discovery::Discovery& discovery,
                             const log::Logger& log, const Ref& ref, std::string_view kind);
errors::Status removeCrLockImpl(const kube::Writer& client, transformers::discovery::Discovery& discovery,
                                const log::Logger& log, const Ref& ref, std::string_view kind);

// ---------------------------------------------------------------- configuration lines and IBP

// A map that keeps the order in which keys first arrived.
class OrderedMap {
 public:
  void Set(const std::string& key, std::string value);
  void Delete(const std::string& key);
  std::optional<std::string> Get(const std::string& key) const;
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
  std::map<std::string, std::string> data_;
};

errors::Result<OrderedMap> _convertConfigsIntoMap(const std::vector<std::string>& lines);
std::vector<std::string> _convertConfigsMapToArray(const OrderedMap& m);
errors::Result<std::vector<std::string>> _removeConfig(const std::vector<std::string>& lines,
                                                       const std::vector<std::string>& keys);
errors::Result<std::vector<std::string>> _addConfig(const std::vector<std::string>& lines,
                                                    const std::vector<std::string>& newLines);

// "major.minor" of a platform server image's version tag, if any.
std::optional<std::string> extractVanthVersionFromImage(std::string_view image);
errors::Result<std::string> getIBPFromAnnotation(const std::map<std::string, std::string>& annotations,
                                                 std::string_view image, std::string_view platformVersion);
errors::Result<std::string> deriveIBPVersion(const std::map<std::string, std::string>& annotations,
                                             std::string_view image, const log::Logger& log);

// ---------------------------------------------------------------- Jolokia reads

inline constexpr char ZkMigrationStateMBean[] = "kafka.controller:name=ZkMigrationState,type=KafkaController";
inline constexpr char ClusterIdMBean[] = "kafka.server:name=ClusterId,type=KafkaServer";
inline constexpr char AppInfoMBean[] = "kafka.server:type=app-info";

struct JolokiaMetadata {
  std::string protocol;  // "http" or "https"
  std::string hostPort;
};

// The StatefulSet's Jolokia agents: "<sts>.<ns>.svc.<domain>:<port>", the
// port of its last container port named "jolokia" (7777 without one).
std::pair<JolokiaMetadata, errors::ErrorValue> GetJolokiaMetadata(const json::Value& sts, std::string_view domain);
errors::Result<json::Value> GetSts(const kube::Reader& client, const log::Logger& log, std::string_view name,
                                   std::string_view ns);
errors::Result<http::Client> NewHttpClient(const json::Value& sts, const kube::Reader& client,
                                           std::chrono::milliseconds timeout);

// The MBean's value as JSON text.
using DataFetcher = std::function<errors::Result<std::string>(const http::RequestContext&, const kube::Reader&,
                                                              const log::Logger&, const json::Value& sts,
                                                              const std::string& mbean)>;
// One read through the StatefulSet's Jolokia agents (120 s client time-out,
// 60 s deadline). The cluster domain is the owning resource's.
errors::Result<std::string> FetchMetricByBean(const http::RequestContext& ctx, const kube::Reader& client,
                                              const log::Logger& log, const json::Value& sts,
                                              const std::string& mbean);

class MetricsFetcher {
 public:
  virtual ~MetricsFetcher() = default;
  virtual errors::Result<std::string> FetchKafkaClusterId(const http::RequestContext& ctx, std::string_view name,
                                                          std::string_view ns) = 0;
  virtual errors::Result<std::int64_t> fetchKRaftControllerMigrationState(const http::RequestContext& ctx,
                                                                          std::string_view name,
                                                                          std::string_view ns) = 0;
  virtual errors::Result<std::string> fetchVersion(const http::RequestContext& ctx, std::string_view name,
                                                   std::string_view ns) = 0;
};

class metricsFetcher final : public MetricsFetcher {
 public:
  metricsFetcher(const kube::Reader& client, log::Logger log, DataFetcher dataFetcher)
      : client_(client), log_(std::move(log)), dataFetcher_(std::move(dataFetcher)) {}
  errors::Result<std::string> FetchKafkaClusterId(const http::RequestContext& ctx, std::string_view name,
                                                  std::string_view ns) override;
  errors::Result<std::int64_t> fetchKRaftControllerMigrationState(const http::RequestContext& ctx,
                                                                  std::string_view name,
                                                                  std::string_view ns) override;
  errors::Result<std::string> fetchVersion(const http::RequestContext& ctx, std::string_view name,
                                           std::string_view ns) override;

 private:
  errors::Result<json::Value> fetch(const http::RequestContext& ctx, std::string_view name, std::string_view ns,
                                    const std::string& mbean);
  const kube::Reader& client_;
  log::Logger log_;
  DataFetcher dataFetcher_;
};

// ---------------------------------------------------------------- queries

inline constexpr std::int64_t KafkaMigrationStateNone = 0;
inline constexpr std::int64_t KafkaMigrationStateMigration = 1;
inline constexpr std::int64_t KafkaMigrationStatePreMigration = 2;
inline constexpr std::int64_t KafkaMigrationStatePostMigration = 3;
inline constexpr std::int64_t KafkaMigrationStateZk = 4;

class ClusterQuery {
 public:
  virtual ~ClusterQuery() = default;
  virtual errors::Result<std::string> fetchZkEndpointFromKafka(const http::RequestContext& ctx, const Ref& kafka) = 0;
  virtual errors::Result<std::string> fetchKafkaClusterId(const http::RequestContext& ctx, const Ref& kafka) = 0;
  virtual errors::Status isKafkaVersionAboveBridgeRelease(const http::RequestContext& ctx, const Ref& ref) = 0;
  virtual errors::Status isKRaftControllerVersionAboveBridgeRelease(const http::RequestContext& ctx,
                                                                    const Ref& ref) = 0;
  virtual errors::Status isKafkaClusterReady(const http::RequestContext& ctx, const Ref& kafka,
                                             const v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status isKafkaRollComplete(const http::RequestContext& ctx, const Ref& kafka,
                                             const v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status doesKRaftControllersExists(const http::RequestContext& ctx, const Ref& kraft) = 0;
  virtual errors::Status isKRaftControllerReady(const http::RequestContext& ctx, const Ref& kraft,
                                                const v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status isKRaftControllerRollComplete(const http::RequestContext& ctx, const Ref& kraft,
                                                       const v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status isKRaftControllerInDualWrite(const http::RequestContext& ctx, const Ref& kraft) = 0;
};

std::unique_ptr<ClusterQuery> NewClusterQuery(const kube::Reader& client, log::Logger log, MetricsFetcher& fetcher);

// ---------------------------------------------------------------- triggers

class ClusterTrigger {
 public:
  virtual ~ClusterTrigger() = default;
  virtual errors::Status kafkaIBPUpgrade(const Ref& kafka, v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status kRaftControllerMigration(const Ref& kraft, const std::string& kafkaClusterId,
                                                  const std::string& zkEndpointWithNode, const Ref& zookeeper,
                                                  const Ref& kafka, v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status kafkaMigration(const Ref& kafka, const Ref& kraft, const Ref& zookeeper,
                                        v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status zkRemovalInKafka(const Ref& kafka, v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status zkRemovalInKRaftController(const Ref& kraft, v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status kraftRemovalInKafka(const Ref& kafka, v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status moveKafkaToHybridModeForZkRollback(const Ref& kafka, v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status addClusterMetadataCleanupAnnotation(const Ref& kafka, v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status removeClusterMetadataCleanupAnnotation(const Ref& kafka,
                                                                v1beta1::KRaftMigrationJob& job) = 0;
  virtual errors::Status addCrLock(const Ref& zookeeper, const Ref& kafka, const Ref& kraft) = 0;
};

std::unique_ptr<ClusterTrigger> NewClusterTrigger(const kube::Writer& client, log::Logger log,
                                                  transformers::discovery::Discovery& discovery);

// ---------------------------------------------------------------- handler and manager

inline constexpr char PhaseSetup[] = "SETUP";
inline constexpr char PhaseMigrate[] = "MIGRATE";
inline constexpr char PhaseDualWrite[] = "DUAL-WRITE";
inline constexpr char PhaseMoveToKRaftControllerOnly[] = "MoveToKRaftControllerOnly";
inline constexpr char PhaseRollbackToZk[] = "RollbackToZk";
inline constexpr char PhaseComplete[] = "COMPLETE";
inline constexpr char PhaseFailure[] = "FAILURE";

// (again, error) of one step.
struct StepResult {
  bool again = false;
  errors::ErrorValue err;
};

// The collaborators of one pass; tests replace them.
struct Collaborators {
  std::function<std::unique_ptr<transformers::discovery::Discovery>()> discovery;
  std::function<std::unique_ptr<MetricsFetcher>()> fetcher;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // One pass on the job, whose status changes in memory: (requeue, error).
  virtual std::pair<bool, errors::ErrorValue> Migrate(const http::RequestContext& ctx,
                                                      v1beta1::KRaftMigrationJob& job) = 0;
  // Takes the lock off the three resources; failures are logged.
  virtual errors::Status RemoveCrLock(const http::RequestContext& ctx, const v1beta1::KRaftMigrationJob& job) = 0;
};

// client: the manager's client (writes and cached reads); reader: its
// uncached API reader.
std::unique_ptr<Manager> NewManager(const kube::Writer& client, const kube::Reader& reader, log::Logger log,
                                    Collaborators collaborators = {});

}  // namespace ostrel::workflow::kraftmigration

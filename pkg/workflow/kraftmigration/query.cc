// The cluster queries: whether the clusters are where the next step needs
// them. None changes anything; each passes (no error) or says what is
// missing.

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/workflow/kraftmigration/internal.h"

namespace ostrel::workflow::kraftmigration {
namespace {

// Type of the status condition that RollComplete looks up. It is judged by its reason, so a
// condition that is present with another reason does not count as rolled.
constexpr char kRollingCondition[] = "platform.ostrel.example/rolling";
constexpr char kRollMetadataAnnotation[] = "platform.ostrel.example/roll-metadata";

// Decides by the reason text alone; the condition's status value is not consulted. A resource
// whose reconciler has not yet written the condition counts as not ready, which makes callers wait
// instead of moving on.
bool matchClusterReadyByCondition(const std::vector<Condition>& conditions) {
  const auto* c = status::FindStatusCondition(conditions, status::ClusterReadyCondition);
  return c != nullptr && c->reason == "ClusterIsReady";
}
bool matchRollCompleteByCondition(const std::vector<Condition>& conditions) {
  const auto* c = status::FindStatusCondition(conditions, kRollingCondition);
  return c != nullptr && c->reason == "ClusterNotRolling";
}
// Presence of the key is what counts, whatever its value, so an empty annotation still means a
// roll is under way.
bool isRollInProgress(const kube::ObjectMeta& meta) { return meta.annotations.contains(kRollMetadataAnnotation); }

// Shared by the Kafka and KRaftController queries; T needs status.conditions,
// status.observedGeneration and metadata. `recorded` is the generation the trigger read before its
// write.
template <class T>
bool RollComplete(const T& cr, std::int64_t recorded) {
  // The two generation tests keep a stale "not rolling" condition from passing. Say the trigger
  // read generation 4 and its write makes it 5. A read that still shows 4 fails 4 < 4; one with
  // generation 5 and observedGeneration 4 fails the equality; 5 and 5 passes, provided the
  // condition and the annotation agree.
  return matchRollCompleteByCondition(cr.status.conditions) && !isRollInProgress(cr.metadata) &&
         cr.metadata.generation == cr.status.observedGeneration && recorded < cr.metadata.generation;
}

// Keeps no results between calls: resource state is read through client_, while versions, cluster
// id and migration state come from fetcher_. The readiness and roll checks compare against the
// generations clusterTrigger stored in the job's status, so they make sense after the matching
// trigger has run.
class clusterQuery final : public ClusterQuery {
 public:
  clusterQuery(const kube::Reader& client, log::Logger log, MetricsFetcher& fetcher)
      : client_(client), log_(std::move(log)), fetcher_(fetcher) {}

  errors::Result<std::string> fetchZkEndpointFromKafka(const http::RequestContext&, const Ref& kafka) override {
    log_.Info("Query zookeeper endpoint from kafka " + NsName(kafka));
    auto k = getKafka(kafka);
    if (!k) return std::unexpected(k.error());
    // An empty endpoint is reported as an error, so the caller never receives an empty string as a
    // success.
    if (k->status.zookeeperConnect.empty())
      return std::unexpected(Kind25("ZookeeperConnect is empty in kafka " + NsName(kafka)));
    return k->status.zookeeperConnect;
  }

  errors::Result<std::string> fetchKafkaClusterId(const http::RequestContext& ctx, const Ref& kafka) override {
    log_.Info("Querying kafkaClusterId from kafka " + NsName(kafka));
    return fetcher_.FetchKafkaClusterId(ctx, kafka.name, kafka.namespace_);
  }

  // Despite the name, a version equal to the bridge release passes as well; see aboveBridge.
  errors::Status isKafkaVersionAboveBridgeRelease(const http::RequestContext& ctx, const Ref& ref) override {
    return aboveBridge(ctx, ref);
  }
  errors::Status isKRaftControllerVersionAboveBridgeRelease(const http::RequestContext& ctx, const Ref& ref) override {
    return aboveBridge(ctx, ref);
  }

  errors::Status isKafkaClusterReady(const http::RequestContext&, const Ref& kafka,
                                     const v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Querying is kafka " + NsName(kafka) + " cluster ready");
    auto k = getKafka(kafka);
    if (!k) return std::unexpected(k.error());
    // Readiness alone could date from before the trigger's change. Requiring a generation above
    // the recorded one rules that out: with 4 recorded, a ready Kafka still at generation 4 is
    // refused and one at 5 is accepted.
    if (matchClusterReadyByCondition(k->status.conditions) && job.status.kafkaGeneration < k->metadata.generation)
      return {};
    // RunPhase in testing_walk.h searches the error text for "kafka [" to know which resource to
    // settle, so keep that wording, including its case.
    return std::unexpected(
        Kind25("kafka [" + kafka.name + "] in namespace [" + kafka.namespace_ + "] status not healthy yet"));
  }

  errors::Status isKafkaRollComplete(const http::RequestContext&, const Ref& kafka,
                                     const v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Querying is kafka " + NsName(kafka) + " roll complete");
    auto k = getKafka(kafka);
    if (!k) return std::unexpected(k.error());
    if (RollComplete(*k, job.status.kafkaGeneration)) return {};
    return std::unexpected(
        Kind25("kafka [" + kafka.name + "] in namespace [" + kafka.namespace_ + "] roll not complete yet"));
  }

  // Checks the state before kRaftControllerMigration, which erases the hold-off annotation.
  // Running this check after that trigger would therefore fail on a controller that is perfectly
  // in order.
  errors::Status doesKRaftControllersExists(const http::RequestContext&, const Ref& kraft) override {
    log_.Info("validating kRaft controller " + NsName(kraft) + " exists");
    auto k = getKRaft(kraft);
    if (!k) return std::unexpected(k.error());
    if (!k->metadata.annotations.contains(controller_pkg::annotations::KRaftMigrationHoldOffAnnotation))
      return std::unexpected(Kind25(
          std::string("KRaftController is not created correctly. Ensure KRaftController is created with ") +
          controller_pkg::annotations::KRaftMigrationHoldOffAnnotation + " annotation"));
    // Success here means the cluster is not running. Both signs must agree: a controller without
    // the ready reason but with one ready replica is still refused.
    if (!matchClusterReadyByCondition(k->status.conditions) && k->status.readyReplicas <= 0) return {};
    return std::unexpected(
        Kind25("KRaftController is not created correctly, cluster should not be in running state for migration"));
  }

  errors::Status isKRaftControllerReady(const http::RequestContext&, const Ref& kraft,
                                        const v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Querying is kRaft controller " + NsName(kraft) + " cluster ready");
    auto k = getKRaft(kraft);
    if (!k) return std::unexpected(k.error());
    if (matchClusterReadyByCondition(k->status.conditions) &&
        job.status.kraftControllerGeneration < k->metadata.generation)
      return {};
    // The "kRaftController [" prefix is what RunPhase matches to settle the controller, as with
    // "kafka [" for Kafka.
    return std::unexpected(
        Kind25("kRaftController [" + kraft.name + "] in namespace [" + kraft.namespace_ + "] status not healthy yet"));
  }

  errors::Status isKRaftControllerRollComplete(const http::RequestContext&, const Ref& kraft,
                                               const v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Querying is kRaft controller " + NsName(kraft) + " cluster roll complete");
    auto k = getKRaft(kraft);
    if (!k) return std::unexpected(k.error());
    // Uses the controller's own recorded generation; the Kafka one counts a different resource and
    // can't be compared with it.
    if (RollComplete(*k, job.status.kraftControllerGeneration)) return {};
    return std::unexpected(
        Kind25("kRaftController [" + kraft.name + "] in namespace [" + kraft.namespace_ + "] status not rolled yet"));
  }

  errors::Status isKRaftControllerInDualWrite(const http::RequestContext& ctx, const Ref& kraft) override {
    log_.Info("Querying kRaft controller " + NsName(kraft) + " cluster migration state");
    auto state = fetcher_.fetchKRaftControllerMigrationState(ctx, kraft.name, kraft.namespace_);
    if (!state)
      return std::unexpected(
          Wrapped(errors::KindKRaftMigrationJob, "Unable to query migration state for " + NsName(kraft), state.error()));
    // Needs exactly this state. Any other value, whether earlier or later, comes back as an error
    // carrying the number.
    if (*state != KafkaMigrationStateMigration)
      return std::unexpected(Kind25("migration still in progress, current State: " + std::to_string(*state)));
    return {};
  }

 private:
  // Works for Kafka and KRaftController alike, since the fetcher takes just a name and namespace.
  // The three failures differ: a failed fetch is wrapped with the job kind, a parse error is
  // passed on through errors::Fail, and too low a version gets the non-recoverable kind.
  errors::Status aboveBridge(const http::RequestContext& ctx, const Ref& ref) {
    log_.Info("validating app version is above bridge version for " + NsName(ref));
    auto text = fetcher_.fetchVersion(ctx, ref.name, ref.namespace_);
    if (!text)
      return std::unexpected(
          Wrapped(errors::KindKRaftMigrationJob, "Unable to fetch App version " + NsName(ref), text.error()));
    auto v = semver::Parse(*text);
    if (!v) return errors::Fail(v.error());
    if (*v >= bridgeReleaseVersion()) return {};
    // The separate kind lets a caller tell a version that is too old from a fetch that may succeed
    // on a later pass.
    return std::unexpected(errors::E(errors::KindKRaftMigrationJobNonRecoverable,
                                     NsName(ref) + " app version " + *text +
                                         " is below migration bridge release version " + bridgeReleaseText));
  }
  // Any read error is wrapped under "Cannot find Kafka", so look at the wrapped cause before
  // concluding that the resource is absent.
  errors::Result<v1beta1::Kafka> getKafka(const Ref& r) {
    auto k = k8s::GetKafkaCluster(client_, r.name, r.namespace_);
    if (!k) return std::unexpected(Wrapped(errors::KindKRaftMigrationJob, "Cannot find Kafka " + NsName(r), k.error()));
    return k;
  }
  errors::Result<v1beta1::KRaftController> getKRaft(const Ref& r) {
    auto k = k8s::GetKRaftControllerCluster(client_, r.name, r.namespace_);
    if (!k)
      return std::unexpected(
          Wrapped(errors::KindKRaftMigrationJob, "Cannot find KRaftController " + NsName(r), k.error()));
    return k;
  }

  // client_ and fetcher_ are references, not owned; both must outlive this object.
  const kube::Reader& client_;
  log::Logger log_;
  MetricsFetcher& fetcher_;
};

}  // namespace

// The caller owns the returned query and must keep `client` and `fetcher` alive for as long as it
// is used.
std::unique_ptr<ClusterQuery> NewClusterQuery(const kube::Reader& client, log::Logger log, MetricsFetcher& fetcher) {
  return std::make_unique<clusterQuery>(client, std::move(log), fetcher);
}

}  // namespace ostrel::workflow::kraftmigration

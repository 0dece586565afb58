// The migration manager: one pass of the job's state machine, at most one
// step, all progress in the job's status.

#include <algorithm>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/workflow/kraftmigration/internal.h"
#include "platform/json/json.h"

namespace ostrel::workflow::kraftmigration {
namespace {

namespace ann = controller_pkg::annotations;
namespace disc = transformers::discovery;

// The migration reads Kafka, ZooKeeper and KRaft controller resources only;
// the security collaborators of Lexicor lookups are never made.
std::unique_ptr<disc::Discovery> NewDiscovery(const kube::Reader& reader, const kube::Writer& client,
                                             const log::Logger& log) {
  return std::make_unique<disc::serviceDiscoveryConfig>(reader, client, log, nullptr, nullptr);
}

// An error passed here is one to retry: stateMachine hands it back but leaves phase and sub-phase
// as they are. An error paired with false ends the job in PhaseFailure instead.
StepResult Again(errors::ErrorValue err = {}) { return {true, std::move(err)}; }
// Ends the current phase without an error, which makes run in stateMachine move the job to the
// phase it was given.
StepResult Done() { return {false, {}}; }

// Built afresh for one pass. It changes the job's status in place through job_ and makes no call
// of its own to store it, so whatever a later pass needs has to be in that status.
class Handler {
 public:
  Handler(const kube::Writer& client, const kube::Reader& reader, const log::Logger& log,
          v1beta1::KRaftMigrationJob& job, const Collaborators& with)
      : client_(client), reader_(reader), log_(log), job_(job) {
    // discovery_ and fetcher_ must be set before query_ and trigger_, which are built from the
    // objects they point to. A factory in the collaborators replaces the default; without one the
    // real implementation is made.
    discovery_ = with.discovery ? with.discovery() : NewDiscovery(reader_, client_, log_);
    fetcher_ = with.fetcher ? with.fetcher() : std::make_unique<metricsFetcher>(client_, log_, FetchMetricByBean);
    query_ = NewClusterQuery(client_, log_, *fetcher_);
    trigger_ = NewClusterTrigger(client_, log_, *discovery_);
    // A dependency that is not named leaves its Ref default-constructed. The constructor does not
    // reject that, so the steps run with an empty reference.
    if (job.spec.dependencies) {
      const auto& d = *job.spec.dependencies;
      if (d.zookeeper) zk_ = *d.zookeeper;
      if (d.kafka) kafka_ = *d.kafka;
      if (d.kRaftController) kraft_ = *d.kRaftController;
    }
  }

  // Picks the handler for the stored phase and returns (run again, error). False does not mean
  // that the migration is finished: it also comes back after every phase change and while dual
  // write waits for a decision.
  std::pair<bool, errors::ErrorValue> stateMachine(const http::RequestContext& ctx) {
    auto& st = job_.status;
    const std::string phase = st.phase;
    // Turns the result of a phase handler into a status change. The condition is passed as a
    // function so that it is built only when the phase has really ended. The handler itself has
    // already run by then, being an argument of the call.
    auto run = [&](StepResult r, const char* next, Condition (*done)()) -> std::pair<bool, errors::ErrorValue> {
      // Tested before the error: a result with both again and an error is a retry, not a failure.
      if (r.again) return {true, r.err};
      if (r.err) {
        // The sub-phase is left alone, so it still names the step that failed. No branch below
        // matches PhaseFailure, so later passes fall through to the last return and change
        // nothing.
        st.phase = PhaseFailure;
        status::SetStatusCondition(st.conditions, GetKraftMigrationFailureCondition());
        return {false, r.err};
      }
      // The sub-phase is not reset here. The next phase recognises its start by the last sub-phase
      // of the previous one: setup ends on SubPhaseSetupComplete, and that is the first value
      // migrate tests for.
      st.phase = next;
      status::SetStatusCondition(st.conditions, done());
      return {false, {}};
    };
    // A new job is only marked as being in setup; no cluster is read or changed until the next
    // pass.
    if (phase.empty()) {
      st.phase = PhaseSetup;
      status::SetStatusCondition(st.conditions, GetKraftMigrationSetupCondition());
      return {false, {}};
    }
    if (phase == PhaseSetup) return run(setup(ctx), PhaseMigrate, GetKraftMigrationMigrateCondition);
    if (phase == PhaseMigrate) return run(migrate(ctx), PhaseDualWrite, GetKraftMigrationDualWriteCondition);
    if (phase == PhaseDualWrite) {
      // Dual write runs no step and stays as it is until the job asks for one way out. Moving to
      // KRaft is tested first, so it wins if both are asked for.
      if (ShouldMoveToKRaftOnly(job_)) {
        st.phase = PhaseMoveToKRaftControllerOnly;
        status::SetStatusCondition(st.conditions, GetKraftMigrationMoveToKRaftControllerOnlyCondition());
      } else if (ShouldRollBackToZK(job_)) {
        st.phase = PhaseRollbackToZk;
        status::SetStatusCondition(st.conditions, GetKraftMigrationRollBackStartedCondition());
      }
      return {false, {}};
    }
    if (phase == PhaseRollbackToZk)
      return run(rollbackToZk(ctx), PhaseComplete, GetKraftMigrationCompleteInRollbackCondition);
    if (phase == PhaseMoveToKRaftControllerOnly)
      return run(moveToKRaftControllerOnly(ctx), PhaseComplete, GetKraftMigrationCompleteCondition);
    // Reached by completed and failed jobs and by an unknown phase: no step, no retry, no error.
    return {false, {}};
  }

 private:
  // For log lines, name first; the error messages in this class put the namespace first.
  std::string KafkaNameNs() const { return kafka_.name + "/" + kafka_.namespace_; }

  // A step: on success the next sub-phase and (true, none), else (true, its error).
  StepResult Step(const errors::Status& r, const char* next) {
    // The sub-phase stays, so the next pass repeats the same step. A step may therefore run
    // several times before it succeeds, and this is also how the waiting steps poll.
    if (!r) return Again(r.error());
    job_.status.subPhase = next;
    return Again();
  }

  // Each sub-phase name is stored state and appears twice: as the next value of one step and as
  // the test of the following one. SubPhaseSetupCheckHealthyKafka, for instance, is set after the
  // lock and tested right below it. If the two spellings differ, the job ends up at the last
  // Again() and stays there.
  StepResult setup(const http::RequestContext& ctx) {
    auto& st = job_.status;
    // A reference, so it shows the new value as soon as Step has written it. Every branch has to
    // return at once; falling through would run a second step in the same pass.
    const std::string& sp = st.subPhase;
    if (sp.empty()) return Step({}, "SubPhaseSetupDeriveIBPVersion");
    if (sp == "SubPhaseSetupDeriveIBPVersion") {
      auto found = discovery_->KafkaCluster(kafka_.name, kafka_.namespace_);
      // A lookup error and an absent cluster are treated alike: both are retried, the second with
      // a "not found" cause made here.
      if (found.err || !found.resource)
        return Again(Wrapped(errors::KindKRaftMigrationJob, "Cannot find Kafka " + kafka_.namespace_ + "/" + kafka_.name,
                             found.err ? found.err : errors::New("not found")));
      // A cluster whose ZooKeeper endpoint names no single node cannot be
      // migrated: nothing is locked or changed yet.
      const std::string& zk = found.resource->status.zookeeperConnect;
      // Exactly one slash is accepted. "zk:2181/kafka" passes; "zk:2181" has none and
      // "zk:2181/a/b" has two, and both return false with an error, which run turns into
      // PhaseFailure.
      if (std::count(zk.begin(), zk.end(), '/') != 1)
        return {false, errors::E(errors::KindKRaftMigrationJobNonRecoverable,
                                 "cannot extract ZooKeeper node from Zookeeper Endpoint " + zk)};
      auto ibp = deriveIBPVersion(found.resource->metadata.annotations, found.resource->spec.image.application, log_);
      if (!ibp) {
        // Retried although deriveIBPVersion marks its errors as non-recoverable. The message is
        // put in the conditions and the job waits in this sub-phase, so adding the annotation to
        // the Kafka resource lets a later pass go on.
        status::SetStatusCondition(st.conditions, GetKraftMigrationFailureConditionWithMessage(ibp.error()));
        return Again(ibp.error());
      }
      // Puts the setup condition back in case an earlier pass reported a failure just above.
      status::SetStatusCondition(st.conditions, GetKraftMigrationSetupCondition());
      // Kept in the status because the Handler is gone after this pass; the IBP upgrade some steps
      // later receives the job, not the value.
      st.ibpVersion = *ibp;
      log_.Info("Derived IBP version " + *ibp + " for migration");
      return Step({}, "SubPhaseSetupAddMigrationAnnotation");
    }
    // The locks come after the endpoint and version checks, so a job refused there has locked
    // nothing. No branch of Handler calls RemoveCrLock, not even on failure; releasing is a
    // separate call on the manager.
    if (sp == "SubPhaseSetupAddMigrationAnnotation")
      return Step(trigger_->addCrLock(zk_, kafka_, kraft_), "SubPhaseSetupCheckHealthyKafka");
    if (sp == "SubPhaseSetupCheckHealthyKafka")
      return Step(query_->isKafkaClusterReady(ctx, kafka_, job_), "SubPhaseSetupCheckKafkaVersion");
    // Goes through Version, not Step, because a version that is too old cannot be cured by trying
    // again.
    if (sp == "SubPhaseSetupCheckKafkaVersion") return Version(query_->isKafkaVersionAboveBridgeRelease(ctx, kafka_),
                                                               "SubPhaseSetupEnsureKRaftControllerExists");
    if (sp == "SubPhaseSetupEnsureKRaftControllerExists")
      return Step(query_->doesKRaftControllersExists(ctx, kraft_), "SubPhaseSetupTriggerIBPUpgrade");
    if (sp == "SubPhaseSetupTriggerIBPUpgrade")
      return Step(trigger_->kafkaIBPUpgrade(kafka_, job_), "SubPhaseSetupEnsureIBPUpgradeComplete");
    if (sp == "SubPhaseSetupEnsureIBPUpgradeComplete") {
      // Asks once whether the roll is over and does not block. An unfinished roll comes back as an
      // error, and Step then keeps the sub-phase for the next pass.
      auto r = query_->isKafkaRollComplete(ctx, kafka_, job_);
      if (r) log_.Info("Successfully Upgraded IBP for kafka cluster: " + KafkaNameNs());
      return Step(r, "SubPhaseSetupFetchKafkaClusterId");
    }
    if (sp == "SubPhaseSetupFetchKafkaClusterId") {
      auto id = query_->fetchKafkaClusterId(ctx, kafka_);
      if (!id) return Again(id.error());
      // Stored before the sub-phase advances, since the controller change further down reads it
      // from the status in a later pass.
      st.kafkaClusterId = *id;
      return Step({}, "SubPhaseSetupFetchKafkaZookeeperEndpoint");
    }
    if (sp == "SubPhaseSetupFetchKafkaZookeeperEndpoint") {
      auto ep = query_->fetchZkEndpointFromKafka(ctx, kafka_);
      if (!ep) return Again(ep.error());
      st.zkEndpointWithNode = *ep;
      return Step({}, "SubPhaseSetupMutateKRaftController");
    }
    // Depends on the two fetch steps before it: cluster id and ZooKeeper endpoint are taken from
    // the status, so neither step may be skipped or moved below this one.
    if (sp == "SubPhaseSetupMutateKRaftController")
      return Step(trigger_->kRaftControllerMigration(kraft_, st.kafkaClusterId, st.zkEndpointWithNode, zk_, kafka_, job_),
                  "SubPhaseSetupKRaftControllerHealthy");
    if (sp == "SubPhaseSetupKRaftControllerHealthy")
      return Step(query_->isKRaftControllerReady(ctx, kraft_, job_), "SubPhaseSetupCheckKraftControllerVersion");
    if (sp == "SubPhaseSetupCheckKraftControllerVersion")
      return Version(query_->isKRaftControllerVersionAboveBridgeRelease(ctx, kraft_), "SubPhaseSetupComplete");
    if (sp == "SubPhaseSetupComplete") return Done();
    // An unknown sub-phase asks for another pass without an error and without any change to the
    // status.
    return Again();
  }

  // Like Step, but an error of the non-recoverable kind returns false and so fails the job. Any
  // other error, such as a failed read, is still retried.
  StepResult Version(const errors::Status& r, const char* next) {
    if (!r && errors::GetKind(r.error()) == errors::KindKRaftMigrationJobNonRecoverable) return {false, r.error()};
    return Step(r, next);
  }

  // Changes the Kafka configuration, waits for the brokers to roll, then waits until the
  // controllers report dual write. It starts from the sub-phase that setup ended on.
  StepResult migrate(const http::RequestContext& ctx) {
    const std::string& sp = job_.status.subPhase;
    if (sp == "SubPhaseSetupComplete") return Step({}, "SubPhaseMigrateTriggerKafkaMigration");
    if (sp == "SubPhaseMigrateTriggerKafkaMigration")
      return Step(trigger_->kafkaMigration(kafka_, kraft_, zk_, job_), "SubPhaseMigrateEnsureKafkaRollComplete");
    if (sp == "SubPhaseMigrateEnsureKafkaRollComplete") {
      auto r = query_->isKafkaRollComplete(ctx, kafka_, job_);
      if (r) log_.Info("kafka cluster roll complete post migration config update: " + KafkaNameNs());
      return Step(r, "SubPhaseMigrateMonitorMigrationProgress");
    }
    if (sp == "SubPhaseMigrateMonitorMigrationProgress")
      return Step(query_->isKRaftControllerInDualWrite(ctx, kraft_), "SubPhaseMigrationDualWrite");
    // Both ways out of dual write, rollbackToZk and moveToKRaftControllerOnly, test for this same
    // value first; renaming it means changing all three methods.
    if (sp == "SubPhaseMigrationDualWrite") return Done();
    return Again();
  }

  // Makes four changes to Kafka, each followed by its own wait for the roll, with a pause for
  // manual work after the first wait. A change is not started before the roll of the previous one
  // is complete.
  StepResult rollbackToZk(const http::RequestContext& ctx) {
    auto& st = job_.status;
    const std::string& sp = st.subPhase;
    if (sp == "SubPhaseMigrationDualWrite") return Step({}, "SubPhaseRollbackToZkMakeProcessRoleEmpty");
    if (sp == "SubPhaseRollbackToZkMakeProcessRoleEmpty")
      return Step(trigger_->moveKafkaToHybridModeForZkRollback(kafka_, job_),
                  "SubPhaseRollbackToZkEnsureKafkaRollIsComplete");
    if (sp == "SubPhaseRollbackToZkEnsureKafkaRollIsComplete") {
      auto r = query_->isKafkaRollComplete(ctx, kafka_, job_);
      // The condition that calls for the manual step is set only once the roll is complete, not
      // while brokers are still restarting.
      if (r) {
        status::SetStatusCondition(st.conditions, GetKraftMigrationRollBackManualTriggerCondition());
        log_.Info("kafka cluster roll complete post addition of hybird config update: " + KafkaNameNs());
      }
      return Step(r, "SubPhaseRollbackToZkWaitForManualNodeRemovalFromZk");
    }
    if (sp == "SubPhaseRollbackToZkWaitForManualNodeRemovalFromZk") {
      // Holds the rollback until the annotation is on the job. Each pass before that returns this
      // error with a retry, so the wait is visible and has no limit here.
      if (!ShouldContinueRollBackToZKPostZKNodeRemoval(job_))
        return Again(errors::E(errors::KindKRaftMigrationJob,
                               std::string("Annotation ") + ann::ContinueKRaftMigrationAfterZookeeperNodeRemoval +
                                   " not found on KRaftMigrationJob " + job_.metadata.namespace_ + "/" +
                                   job_.metadata.name));
      return Step({}, "SubPhaseRollbackToZkRemoveKRaftControllerDepsInKafka");
    }
    if (sp == "SubPhaseRollbackToZkRemoveKRaftControllerDepsInKafka") {
      auto r = trigger_->kraftRemovalInKafka(kafka_, job_);
      // Success means that the change was made; the roll it causes is awaited in the next
      // sub-phase.
      if (r) {
        status::SetStatusCondition(st.conditions, GetKraftMigrationRollBackPostManualTriggerCondition());
        log_.Info("kafka cluster roll complete post removal of hybird config update: " + KafkaNameNs());
      }
      return Step(r, "SubPhaseRollbackToZkEnsureKafkaRollIsComplete2");
    }
    // The waits run the same query, so the numbers 2, 3 and 4 are what tells them apart and leads
    // each to a different next step.
    if (sp == "SubPhaseRollbackToZkEnsureKafkaRollIsComplete2")
      return Step(query_->isKafkaRollComplete(ctx, kafka_, job_),
                  "SubPhaseRollbackToZkAddClusterMetadataCleanUpAnnotationInKafka");
    if (sp == "SubPhaseRollbackToZkAddClusterMetadataCleanUpAnnotationInKafka")
      return Step(trigger_->addClusterMetadataCleanupAnnotation(kafka_, job_),
                  "SubPhaseRollbackToZkEnsureKafkaRollIsComplete3");
    if (sp == "SubPhaseRollbackToZkEnsureKafkaRollIsComplete3")
      return Step(query_->isKafkaRollComplete(ctx, kafka_, job_),
                  "SubPhaseRollbackToZkRemoveClusterMetadataCleanUpAnnotationInKafka");
    // The annotation is taken off only after the roll it caused has finished, and taking it off is
    // followed by one more wait.
    if (sp == "SubPhaseRollbackToZkRemoveClusterMetadataCleanUpAnnotationInKafka")
      return Step(trigger_->removeClusterMetadataCleanupAnnotation(kafka_, job_),
                  "SubPhaseRollbackToZkEnsureKafkaRollIsComplete4");
    if (sp == "SubPhaseRollbackToZkEnsureKafkaRollIsComplete4")
      return Step(query_->isKafkaRollComplete(ctx, kafka_, job_), "SubPhaseRollbackToZkComplete");
    if (sp == "SubPhaseRollbackToZkComplete") {
      log_.Info("Successfully completed rollback to zookeeper.");
      return Done();
    }
    return Again();
  }

  // Takes ZooKeeper out of the brokers first and waits for their roll; only then is the KRaft
  // controller changed and its roll awaited. Unlike the rollback it has no manual pause.
  StepResult moveToKRaftControllerOnly(const http::RequestContext& ctx) {
    const std::string& sp = job_.status.subPhase;
    if (sp == "SubPhaseMigrationDualWrite") return Step({}, "SubPhaseMoveToKRaftControllerTriggerZkRemoval");
    if (sp == "SubPhaseMoveToKRaftControllerTriggerZkRemoval")
      return Step(trigger_->zkRemovalInKafka(kafka_, job_), "SubPhaseMoveToKRaftControllerEnsureKafkaRollIsComplete");
    if (sp == "SubPhaseMoveToKRaftControllerEnsureKafkaRollIsComplete") {
      auto r = query_->isKafkaRollComplete(ctx, kafka_, job_);
      if (r) log_.Info("Successfully removed ZK for kafka cluster: " + KafkaNameNs());
      return Step(r, "SubPhaseMoveToKRaftControllerTriggerKRaftControllerMigrationModeRemoval");
    }
    if (sp == "SubPhaseMoveToKRaftControllerTriggerKRaftControllerMigrationModeRemoval")
      return Step(trigger_->zkRemovalInKRaftController(kraft_, job_),
                  "SubPhaseMoveToKRaftControllerEnsureKRaftControllerMigrationModeRemovalComplete");
    if (sp == "SubPhaseMoveToKRaftControllerEnsureKRaftControllerMigrationModeRemovalComplete") {
      auto r = query_->isKRaftControllerRollComplete(ctx, kraft_, job_);
      if (r) log_.Info("Successfully removed ZK for kraft controller cluster: " + kraft_.name + "/" + kraft_.namespace_);
      return Step(r, "SubPhaseMoveToKRaftControllerComplete");
    }
    if (sp == "SubPhaseMoveToKRaftControllerComplete") {
      log_.Info("Successfully completed KraftMigrationJob " + job_.metadata.namespace_ + "/" + job_.metadata.name);
      return Done();
    }
    return Again();
  }

  // Borrowed, not owned: these four must outlive the Handler, which holds because Migrate keeps it
  // on the stack for a single call.
  const kube::Writer& client_;
  const kube::Reader& reader_;
  const log::Logger& log_;
  v1beta1::KRaftMigrationJob& job_;
  // The declaration order matters on destruction: members go in reverse, so query_ and trigger_
  // are destroyed before the fetcher and discovery they were built from.
  std::unique_ptr<disc::Discovery> discovery_;
  std::unique_ptr<MetricsFetcher> fetcher_;
  std::unique_ptr<ClusterQuery> query_;
  std::unique_ptr<ClusterTrigger> trigger_;
  Ref zk_, kafka_, kraft_;
};

// Keeps nothing about a job between calls, so one manager can serve several jobs in turn. The
// client and reader are held by reference and must outlive it.
class ManagerState final : public Manager {
 public:
  ManagerState(const kube::Writer& client, const kube::Reader& reader, log::Logger log, Collaborators with)
      : client_(client), reader_(reader), log_(std::move(log)), with_(std::move(with)) {}

  std::pair<bool, errors::ErrorValue> Migrate(const http::RequestContext& ctx,
                                              v1beta1::KRaftMigrationJob& job) override {
    // The collaborator factories, where given, are called again on every pass because the Handler
    // is new each time.
    Handler h(client_, reader_, log_, job, with_);
    return h.stateMachine(ctx);
  }

  // Read directly (no ready pod needed); a resource that is gone holds no
  // lock. Every failure is logged and the others are still unlocked.
  errors::Status RemoveCrLock(const http::RequestContext&, const v1beta1::KRaftMigrationJob& job) override {
    Ref zk, kafka, kraft;
    if (job.spec.dependencies) {
      const auto& d = *job.spec.dependencies;
      if (d.zookeeper) zk = *d.zookeeper;
      if (d.kafka) kafka = *d.kafka;
      if (d.kRaftController) kraft = *d.kRaftController;
    }
    std::string failures;
    // The getter is a template parameter because the three lookups return different resource
    // types; everything after the lookup is the same for all of them.
    auto one = [&](const Ref& ref, const char* kind, const char* failText, auto get) {
      // Called on the spot, so that each early return ends up in r and a failure is logged and
      // collected in one place below.
      errors::Status r = [&]() -> errors::Status {
        if (ref.name.empty()) return {};  // a job that names fewer clusters releases those it names
        auto obj = get(ref);
        if (!obj) {
          if (k8s::IsNotFound(obj.error())) return {};
          return std::unexpected(Wrapped(errors::KindKRaftMigrationJob,
                                         std::string("Cannot find ") + kind + " " + ref.namespace_ + "/" + ref.name,
                                         obj.error()));
        }
        // Two objects are needed: the lock is removed from the copy, and WriteChange is given the
        // state before and after.
        json::Value original = k8s::ToObject(*obj), copy = original;
        RemoveCrLockFn(copy);
        if (auto w = WriteChange(client_, original, copy); !w)
          return std::unexpected(Wrapped(errors::KindKRaftMigrationJob,
                                         std::string("Cannot remove CRLock on ") + kind + " " + ref.namespace_ + "/" +
                                             ref.name,
                                         w.error()));
        log_.Info(std::string("Successfully removed kraft migration lock flag on ") + kind + " " + ref.namespace_ +
                  "/" + ref.name);
        return {};
      }();
      if (!r) {
        log_.Info(failText, "namespace", ref.namespace_, "name", ref.name, "error", r.error().Text());
        // Failures are joined with "; ": two failed clusters give "first; second", without a
        // separator at the start.
        failures += (failures.empty() ? "" : "; ") + r.error().Text();
      }
    };
    one(zk, "Zookeeper", "Failed to remove lock for Zookeeper cluster",
        [&](const Ref& r) { return k8s::GetZookeeperCluster(reader_, r.name, r.namespace_); });
    one(kafka, "Kafka", "Failed to remove lock for Kafka cluster",
        [&](const Ref& r) { return k8s::GetKafkaCluster(reader_, r.name, r.namespace_); });
    one(kraft, "KRaftController", "Failed to remove lock for KRaftController cluster",
        [&](const Ref& r) { return k8s::GetKRaftControllerCluster(reader_, r.name, r.namespace_); });
    // One error stands for all failures. Clusters unlocked before or after the failing one stay
    // unlocked, and a repeated call goes through all the named clusters again.
    if (!failures.empty()) return std::unexpected(errors::E(errors::KindKRaftMigrationJob, failures));
    return {};
  }

 private:
  const kube::Writer& client_;
  const kube::Reader& reader_;
  log::Logger log_;
  Collaborators with_;
};

}  // namespace

// Takes the logger and collaborators over, but only refers to client and reader, so the caller has
// to keep those alive as long as the manager.
std::unique_ptr<Manager> NewManager(const kube::Writer& client, const kube::Reader& reader, log::Logger log,
                                    Collaborators collaborators) {
  return std::make_unique<ManagerState>(client, reader, std::move(log), std::move(collaborators));
}

}  // namespace ostrel::workflow::kraftmigration

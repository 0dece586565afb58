#include "internal/controller/broker.h"

#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/objects.h"
#include "pkg/k8s/typed.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "pkg/roll/roll.h"
#include "pkg/status/status.h"
#include "platform/gotext/gotext.h"

namespace ostrel::controller {
namespace {

namespace ann = ::ostrel::controller_pkg::annotations;
namespace km = ::ostrel::workflow::kraftmigration;
using controller_pkg::Type;

constexpr char kSuccessfulUpdate[] = "SuccessfulUpdate";

errors::ErrorValue InputError(const char* text) { return errors::E(errors::KindInputValidationError, errors::New(text)); }

http::RequestContext Context(std::stop_token stop) {
  http::RequestContext ctx;
  ctx.Stop = stop;
  return ctx;
}

// The broker-side applier options: the shared ones with the StatefulSet
// workload type and the kind's Secret hook.
controller_pkg::Options BrokerApplierOptions(const v1beta1::CommonSpec& spec, controller_pkg::HandleSecretChangeFn hook) {
  controller_pkg::Options o = detail::ApplierOptions(spec);
  if (hook) o.SecretChangeFxn = std::move(hook);
  o.WorkLoadType = controller_pkg::WorkLoadType::StatefulSetType;
  return o;
}

void KeepStoredMetadata(kube::ObjectMeta& meta, const json::Value& crObj) {
  meta.resourceVersion = controller_pkg::StringAt(crObj, {"metadata", "resourceVersion"});
  meta.annotations = controller_pkg::AnnotationsOf(crObj);
}

}  // namespace

errors::Status StampRevisionsAndPrepareRoll(roll::Roll& facade, const roll::Context& ctx, const kube::Reader& watched,
                                            const kube::ObjectMeta& owner, const json::Value& crObj,
                                            std::int32_t replicas, const controller_pkg::ResourcesMap& resources,
                                            json::Value& sts, const json::Value& desiredConfigMap) {
  auto stored = k8s::GetStatefulSet(watched, owner.name, owner.namespace_);
  if (stored) {
    const json::Value* a = controller_pkg::At(*stored, {"spec", "template", "metadata", "annotations"});
    if (a != nullptr && a->is_object())
      for (auto it = a->begin(); it != a->end(); ++it) {
        const std::string& key = it.key();
        if (key == ann::ConfigRevisionAnnotation || key.starts_with(ann::SecretRevisionAnnotation))
          sts["spec"]["template"]["metadata"]["annotations"][key] = it.value();
      }
  } else if (!k8s::IsNotFound(stored.error())) {
    return std::unexpected(stored.error());
  }
  auto hook = [&](Type type, const kube::GroupVersionResource& gvr, const controller_pkg::HandleSecretChangeFn& fn)
      -> errors::Status {
    auto it = resources.find(type);
    if (it == resources.end()) return {};
    for (const auto& desired : it->second) {
      auto current = k8s::Wrap(watched.Get(gvr, owner.namespace_, controller_pkg::NameOf(desired)));
      if (!current) {
        if (k8s::IsNotFound(current.error())) continue;
        return std::unexpected(current.error());
      }
      fn(owner, *current, desired, &sts);
    }
    return {};
  };
  if (auto st = hook(Type::K8sSecretType, kube::Secrets,
                     [&crObj](const kube::ObjectMeta& o, const json::Value& s, const json::Value& d, json::Value* x) {
                       KafkaSecretChangedFn(crObj, o, s, d, x);
                     });
      !st)
    return st;
  if (auto st = hook(Type::K8sConfigMapType, kube::ConfigMaps, controller_pkg::ConfigMapKeyChangedFn); !st) return st;
  return facade.Prepare(ctx, replicas, sts, desiredConfigMap);
}

// ---------------------------------------------------------------------------
// KRaftController

KRaftControllerReconciler::KRaftControllerReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                                                     NewBuilder newBuilder)
    : c_(std::move(c)), base_(std::move(base)), newBuilder_(std::move(newBuilder)) {}

Outcome KRaftControllerReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  detail::LatencySample latency{std::chrono::steady_clock::now(), "kraftcontroller"};
  log::Logger log;
  CR cr;
  json::Value crObj;
  if (auto done = detail::Open(c_, *base_, ns, name, latency, log, cr, crObj)) return *done;
  if (ann::IfKRaftControllerCreationDisabled(cr.metadata)) {
    log.Info("kraft controller creation is disabled", "annotation", std::string(ann::KRaftMigrationHoldOffAnnotation));
    status::HandleCRConditions(cr.metadata.annotations, cr.status.conditions);
    cr.status.phase = KRaftHoldPhase;
    return detail::WriteStatusOnly(*base_, cr);
  }

  if (auto done = detail::Finalize(c_, log, controller_pkg::KRaftControllerFinalizer, cr, crObj)) return *done;

  return detail::ApplyAndStoreStatus(c_, *base_, log, "kraftcontroller", cr, crObj,
                                     [&](Outcome& outcome) { return apply(stop, log, cr, crObj, outcome); });
}

errors::Status KRaftControllerReconciler::apply(std::stop_token stop, const log::Logger& log, CR& cr,
                                                json::Value& crObj, Outcome& outcome) const {
  // 1. A quorum is odd unless its voters are listed, and keeps its size.
  if (cr.spec.replicas % 2 == 0 && cr.spec.controllerQuorumVoters.empty())
    return std::unexpected(InputError(KRaftReplicasOddMessage));
  if ((cr.status.phase == "RUNNING" || cr.status.phase == "PROVISIONING") && cr.spec.replicas != cr.status.replicas)
    return std::unexpected(InputError(KRaftReplicasFixedMessage));

  // 2-4.
  const http::RequestContext ctx = Context(stop);
  std::unique_ptr<roll::Roll> rollFacade = roll::New(c_.Client, c_.Reader, crObj, log, true);
  // The stored StatefulSet is read once for the brownfield check and the
  // revisions carried to the desired pod template, before any write.
  const WatchedReader watched(c_);
  const ReadOnceReader readOnce(watched);
  auto [brownfield, brownErr] =
      common::DetermineBrownfieldDeployment(readOnce, cr.metadata.name, cr.metadata.namespace_, cr.metadata.annotations);
  log.Debug("determining brownfield deployment", "isBrownfield", brownfield);
  if (brownErr) return std::unexpected(brownErr);
  transformers::Options options;
  options.IsBrownfieldDeployment = brownfield;
  auto made = newBuilder_(cr, c_.Client, c_.Reader, log, std::move(options));
  if (!made) return std::unexpected(made.error());
  auto builder = std::move(*made);
  auto rendered = builder->Transform();
  if (!rendered) return std::unexpected(rendered.error());
  controller_pkg::ResourcesMap resources = std::move(*rendered);

  // 5. The pod overlay; its failure waits until the status is stored.
  auto overlay = workflow::podoverlay::PodOverlayWorkflow(c_.Client, crObj, cr.spec.podTemplate, resources, log);

  // 6-7. The revisions, then the roll decision, on the desired StatefulSet
  // and shared configuration.
  auto& sets = resources[Type::K8sStatefulSetType];
  if (sets.empty()) return errors::Fail("kraft controller build has no StatefulSet");
  const std::string sharedName = cr.metadata.name + "-shared-config";
  const json::Value* shared = nullptr;
  for (const auto& m : resources[Type::K8sConfigMapType])
    if (controller_pkg::NameOf(m) == sharedName) shared = &m;
  if (shared == nullptr) return errors::Fail("kraft controller build has no ConfigMap " + sharedName);
  const json::Value sharedCopy = *shared;
  if (auto st = StampRevisionsAndPrepareRoll(*rollFacade, ctx, readOnce, cr.metadata, crObj, cr.spec.replicas, resources,
                                             sets[0], sharedCopy);
      !st)
    return st;

  // 8. The objects, as the builder's copy of the resource sees them; Secret
  // changes judged as for a Kafka.
  auto secretChanged = [&crObj](const kube::ObjectMeta& owner, const json::Value& stored, const json::Value& desired,
                                json::Value* sts) { KafkaSecretChangedFn(crObj, owner, stored, desired, sts); };
  auto applier = controller_pkg::NewResource(c_.Client, *base_, BrokerApplierOptions(cr.spec, secretChanged));
  auto applied = applier->CreateOrUpdateK8sResources(k8s::ToObject(builder->Resource()), resources);
  if (applied.err) return std::unexpected(applied.err);
  // The force switches (a certificate renewal among them) are set back once
  // the objects are written: a later step may fail (a roll step does while a
  // pod is being replaced), and a switch left on would renew again.
  if (auto st = applier->UpdateOrRemoveAnnotations(crObj); !st) return st;
  KeepStoredMetadata(cr.metadata, crObj);

  // 9-10.
  const CR previous = cr;
  builder->Status(applied.statefulSet, cr.status);
  if (common::KRaftClusterIDRecoveryFeatureEnabled())
    if (auto st = k8s::UpdateKRaftClusterIDInPVs(c_.Client, k8s::ToObject(cr)); !st) return st;

  // 11. Collections: generated Secrets, then external access.
  collection::Check ready = collection::StatefulSetReplicasCheck(cr.spec.replicas, applied.statefulSet);
  std::vector<std::unique_ptr<collection::GarbageCollection>> members;
  members.push_back(collection::NewSecretGarbageCollection(
      c_.Reader, *base_, crObj, c_.Log,
      collection::InternalSecretsCheck(cr.status.internalSecrets, previous.status.internalSecrets), ready));
  members.push_back(collection::NewExternalAccessGarbageCollection(
      c_.Reader, *base_, crObj, c_.Log, collection::ExternalAccessCheck(k8s::ToObject(cr), k8s::ToObject(previous)),
      ready));
  collection::GarbageCollectionsRunner runner(std::move(members), c_.Reader, *base_, crObj, c_.Log, ready);
  if (auto st = runner.Prepare(cr.status); !st) return st;

  // 12. One roll step, then the collection unless a roll is recorded.
  errors::ErrorValue rollErr, gcErr;
  if (auto st = rollFacade->Kafka(ctx); !st) {
    if (errors::GetKind(st.error()) == errors::KindRollRequeue) {
      c_.Recorder.Event(crObj, controller_pkg::EventTypeNormal, kSuccessfulUpdate, st.error().Text());
      outcome.result = controller_pkg::ReconcileResult{false, common::RequeueInterval(BrokerSideRequeue)};
    } else {
      rollErr = st.error();
    }
  }
  if (!rollFacade->IsRollMetadataAnnotationPresent(crObj)) {
    if (auto st = runner.Collect(resources); !st) {
      c_.Recorder.Event(crObj, controller_pkg::EventTypeNormal, kSuccessfulUpdate, st.error().Text());
      outcome.result = controller_pkg::ReconcileResult{false, common::RequeueInterval(BrokerSideRequeue)};
      if (!collection::IsCRNotReady(st.error())) gcErr = st.error();
    }
  }

  // 13. Conditions.
  for (auto c : runner.GetConditions()) status::SetStatusCondition(cr.status.conditions, std::move(c));
  status::SetStatusCondition(cr.status.conditions, rollFacade->GetRollingCondition(applied.statefulSet));
  if (overlay.manager)
    if (auto c = overlay.manager->GetCondition(cr.status.conditions))
      status::SetStatusCondition(cr.status.conditions, std::move(*c));

  // 14-15.
  if (overlay.err) return std::unexpected(overlay.err);
  if (rollErr) return std::unexpected(rollErr);
  if (gcErr) return std::unexpected(gcErr);
  if (auto st = applier->UpdateOrRemoveAnnotations(crObj); !st) return st;
  KeepStoredMetadata(cr.metadata, crObj);
  return {};
}

// ---------------------------------------------------------------------------
// Zookeeper

ZookeeperReconciler::ZookeeperReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                                         NewBuilder newBuilder)
    : c_(std::move(c)), base_(std::move(base)), newBuilder_(std::move(newBuilder)) {}

std::size_t ZookeeperReconciler::EnsembleSize(const CR& cr) {
  if (!cr.spec.peers.empty()) return cr.spec.peers.size();
  if (cr.spec.configOverrides && !cr.spec.configOverrides->peers.empty()) return cr.spec.configOverrides->peers.size();
  return static_cast<std::size_t>(std::max<std::int32_t>(cr.spec.replicas, 0));
}

Outcome ZookeeperReconciler::Reconcile(std::stop_token, std::string_view ns, std::string_view name) const {
  detail::LatencySample latency{std::chrono::steady_clock::now(), "zookeeper"};
  log::Logger log;
  CR cr;
  json::Value crObj;
  if (auto done = detail::Open(c_, *base_, ns, name, latency, log, cr, crObj)) return *done;
  if (auto done = detail::Finalize(c_, log, controller_pkg::ZookeeperFinalizer, cr, crObj)) return *done;

  if (EnsembleSize(cr) % 2 == 0) {
    log.Error(errors::New(ZookeeperReplicasOddMessage), ZookeeperReplicasOddMessage);
    c_.Recorder.Event(crObj, controller_pkg::EventTypeWarning, "FailedToCreate", ZookeeperReplicasOddMessage);
    status::HandleClusterApplyFailedCondition(ZookeeperReplicasOddMessage, cr.status.conditions);
    return detail::WriteStatusOnly(*base_, cr);
  }
  return detail::ApplyAndStoreStatus(c_, *base_, log, "zookeeper", cr, crObj,
                                     [&](Outcome& outcome) { return apply(log, cr, crObj, outcome); });
}

errors::Status ZookeeperReconciler::apply(const log::Logger& log, CR& cr, json::Value& crObj,
                                          Outcome& outcome) const {
  auto made = newBuilder_(cr, c_.Client, c_.Reader, log, transformers::Options{});
  if (!made) return std::unexpected(made.error());
  auto builder = std::move(*made);
  auto rendered = builder->Transform();
  if (!rendered) return std::unexpected(rendered.error());
  controller_pkg::ResourcesMap resources = std::move(*rendered);
  auto overlay = workflow::podoverlay::PodOverlayWorkflow(c_.Client, crObj, cr.spec.podTemplate, resources, log);
  auto applier = controller_pkg::NewResource(c_.Client, *base_, BrokerApplierOptions(cr.spec, ZookeeperSecretChangedFn));
  auto applied = applier->CreateOrUpdateK8sResources(k8s::ToObject(builder->Resource()), resources);
  if (applied.err) return std::unexpected(applied.err);
  if (auto st = applier->UpdateOrRemoveAnnotations(crObj); !st) return st;  // as for a KRaft controller
  KeepStoredMetadata(cr.metadata, crObj);
  const CR previous = cr;
  builder->Status(applied.statefulSet, cr.status);

  // Collections: external access, scale-down, generated Secrets.
  collection::Check ready = collection::StatefulSetReadyReplicasCheck(cr.spec.replicas, applied.statefulSet);
  std::vector<std::unique_ptr<collection::GarbageCollection>> members;
  members.push_back(collection::NewExternalAccessGarbageCollection(
      c_.Reader, *base_, crObj, c_.Log, collection::ExternalAccessCheck(k8s::ToObject(cr), k8s::ToObject(previous)),
      ready));
  members.push_back(collection::NewScaleDownGarbageCollection(
      c_.Reader, *base_, crObj, c_.Log, "zookeeper",
      collection::ScaleDownCheck(cr.spec.replicas, previous.status.replicas), ready));
  members.push_back(collection::NewSecretGarbageCollection(
      c_.Reader, *base_, crObj, c_.Log,
      collection::InternalSecretsCheck(cr.status.internalSecrets, previous.status.internalSecrets), ready));
  collection::GarbageCollectionsRunner runner(std::move(members), c_.Reader, *base_, crObj, c_.Log, ready);
  errors::ErrorValue gcErr;
  if (auto st = runner.Prepare(cr.status); !st)
    gcErr = st.error();
  else if (auto st = runner.Collect(resources); !st)
    gcErr = st.error();
  // A scale-down waiting for its pods is progress, not a failure.
  if (gcErr && collection::IsCRNotReady(gcErr)) {
    c_.Recorder.Event(crObj, controller_pkg::EventTypeNormal, kSuccessfulUpdate, gcErr.Text());
    outcome.result = controller_pkg::ReconcileResult{false, common::RequeueInterval(BrokerSideRequeue)};
    gcErr = {};
  }
  detail::CollectionAndOverlayConditions(&runner, overlay.manager.get(), cr.status.conditions);
  if (overlay.err) return std::unexpected(overlay.err);
  if (gcErr) return std::unexpected(gcErr);
  if (auto st = applier->UpdateOrRemoveAnnotations(crObj); !st) return st;
  KeepStoredMetadata(cr.metadata, crObj);
  return {};
}

void ZookeeperSecretChangedFn(const kube::ObjectMeta& owner, const json::Value& stored, const json::Value& desired,
                              json::Value* statefulSet) {
  if (!detail::SecretDataChanged(stored, desired)) return;
  if (controller_pkg::NameOf(desired) == owner.name + "-digest-jaas") {
    constexpr char kKey[] = "digest-jaas.conf";
    const json::Value* was = controller_pkg::At(stored, {"data", kKey});
    const json::Value* now = controller_pkg::At(desired, {"data", kKey});
    if ((was ? *was : json::Value()) != (now ? *now : json::Value())) {
      std::map<std::string, std::string> data;
      if (now != nullptr && now->is_string()) data[kKey] = now->get<std::string>();
      const std::string hash =
          controller_pkg::GenerateSecretHash(controller_pkg::NameOf(desired), controller_pkg::NamespaceOf(desired), data);
      controller_pkg::UpdateStatefulSetSecretHashAnnotations(hash, statefulSet, owner.annotations);
    }
  }
  controller_pkg::UpdateStsTemplateAnnotationWhenInternalTLSSecretChanges(owner, stored, desired, statefulSet);
}

// ---------------------------------------------------------------------------
// KRaftMigrationJob

KRaftMigrationJobReconciler::KRaftMigrationJobReconciler(Collaborators c,
                                                         std::unique_ptr<controller_pkg::VanthClient> base,
                                                         std::shared_ptr<km::Manager> manager)
    : c_(std::move(c)), base_(std::move(base)), manager_(std::move(manager)) {}

errors::Status BlockKRaftMigrationJobDelete(const kube::Writer&, const kube::Reader&, const json::Value& crObj,
                                            const log::Logger& log) {
  const std::string phase = controller_pkg::StringAt(crObj, {"status", "phase"});
  if (phase == km::PhaseComplete || phase == km::PhaseFailure) return {};
  const std::string text = "waiting for migration (" + phase + ") to reach a final states (" + km::PhaseComplete +
                           ", " + km::PhaseFailure + ") before removing finalizer";
  log.Info(text);
  return std::unexpected(errors::E(errors::KindKRaftMigrationJob, errors::New(text)));
}

Outcome KRaftMigrationJobReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  const log::Logger log = c_.Log.WithValues("name", std::string(name), "namespace", std::string(ns));
  log.Debug("KRaftMigrationJob reconcile triggered...", "name", std::string(name), "namespace", std::string(ns));
  auto read = k8s::GetResource<CR>(c_.Client, ns, name);
  if (!read) {
    if (k8s::IsNotFound(read.error())) return {};
    return Outcome{{}, read.error()};
  }
  detail::LatencySample latency{std::chrono::steady_clock::now(), "kraftmigrationjob", true};
  CR job = std::move(*read);
  json::Value crObj = k8s::ToObject(job);
  if (auto done = detail::HoldBlocked(*base_, log, job)) return *done;
  if (auto it = job.metadata.annotations.find(ann::TriggerKRaftMigrationCrLockRemoval);
      it != job.metadata.annotations.end() && gotext::EqualFold(it->second, "true")) {
    auto ref = [&](const std::optional<v1beta1::Day1ClusterRef>& r) {
      return r ? std::make_pair(r->namespace_, r->name) : std::make_pair(std::string(), std::string());
    };
    const auto* d = job.spec.dependencies ? &*job.spec.dependencies : nullptr;
    const auto zk = d ? ref(d->zookeeper) : ref(std::nullopt);
    const auto kafka = d ? ref(d->kafka) : ref(std::nullopt);
    const auto kraft = d ? ref(d->kRaftController) : ref(std::nullopt);
    log.Info("triggering CR Lock Removal on Zk (" + zk.first + "/" + zk.second + "), Kafka (" + kafka.first + "/" +
             kafka.second + ") & KRaftController (" + kraft.first + "/" + kraft.second + ")");
    // The annotation is reset only once every lock is off, so a failed
    // release is tried again.
    if (auto st = manager_->RemoveCrLock(Context(stop), job); !st) return Outcome{{}, st.error()};
    const json::Value before = crObj;
    crObj["metadata"]["annotations"][ann::TriggerKRaftMigrationCrLockRemoval] = "false";
    if (auto st = controller_pkg::UpdateMetadataIfNeeded(c_.Client, before, crObj); !st) return Outcome{{}, st.error()};
    return {};
  }
  controller_pkg::Finalizer finalizer{c_.Client, c_.Reader, crObj, log};
  auto released = finalizer.AddOrRemoveFinalizers(controller_pkg::KRaftMigrationJobFinalizer, {BlockKRaftMigrationJobDelete});
  if (!released) {
    // A deletion waiting for a final phase: the migration goes on, so that
    // it can reach one; the hold is reported until then.
    if (errors::GetKind(released.error()) != errors::KindKRaftMigrationJob) return Outcome{{}, released.error()};
    Outcome pass = apply(stop, log, job);
    if (pass.err) return pass;
    return Outcome{pass.result, released.error()};
  }
  if (*released) return {};
  if (!k8s::TakeStoredMetadata(crObj, job)) return Outcome{controller_pkg::ResultReadAgain, {}};
  return apply(stop, log, job);
}

Outcome KRaftMigrationJobReconciler::apply(std::stop_token stop, const log::Logger& log, CR& job) const {
  const controller_pkg::ReconcileResult again{false, MigrationRequeue};
  std::pair<bool, errors::ErrorValue> pass;
  const auto* d = job.spec.dependencies ? &*job.spec.dependencies : nullptr;
  const bool final = job.status.phase == km::PhaseComplete || job.status.phase == km::PhaseFailure;
  if (!final && (d == nullptr || !d->zookeeper || !d->kafka || !d->kRaftController)) {
    // A job must name all three clusters: nothing can be migrated.
    errors::ErrorValue err = errors::E(
        errors::KindKRaftMigrationJobNonRecoverable,
        errors::New("spec.dependencies must name zookeeper, kafka and kRaftController"));
    job.status.phase = km::PhaseFailure;
    status::SetStatusCondition(job.status.conditions, km::GetKraftMigrationFailureConditionWithMessage(err));
    pass = {false, err};
  } else {
    pass = manager_->Migrate(Context(stop), job);
  }
  json::Value obj = k8s::ToObject(job);
  const auto st = base_->UpdateStatus(obj);
  if (pass.first) {
    log.Info("Migration current status " + job.status.phase + "/" + job.status.subPhase + ": " +
             (pass.second ? pass.second.Text() : std::string("<nil>")) + ", requeuing ...");
    if (!st) return Outcome{again, st.error()};
    return Outcome{again, {}};
  }
  if (!st) return Outcome{again, st.error()};
  if (pass.second) return Outcome{again, pass.second};
  return {};
}

}  // namespace ostrel::controller

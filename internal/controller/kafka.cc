/*
 * Reconciles one Kafka resource into its Kubernetes objects and drives the shrink, dynamic
 * settings and pod roll of the running cluster. Reconcile loads the resource, deals with
 * finalization, calls apply and stores the status if it changed. A Request carries the state from
 * step to step and holds the resource twice, typed in cr and as a document in crObj, so the two
 * have to be brought in line around the workflow calls. The desired objects are edited in memory
 * until step 9 writes them; rolling and collecting come after that. clusterScale and
 * configureCluster share one REST client, built from the spec and the stored status.
 */
#include "internal/controller/kafka.h"

#include "api/v1beta1/codec.h"
#include "internal/controller/broker.h"
#include "pkg/collection/collection.h"
#include "pkg/common/settings.h"
#include "pkg/config/kafka/kafka.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/http/http.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/objects.h"
#include "pkg/k8s/typed.h"
#include "pkg/metrics/metrics.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "pkg/status/status.h"
#include "pkg/transformers/secrets/secrets.h"
#include "pkg/workflow/configure/kafka/kafka.h"
#include "pkg/workflow/configure/util/util.h"
#include "pkg/workflow/podoverlay/podoverlay.h"
#include "pkg/workflow/scale/util/util.h"
#include "platform/kube/meta_codec.h"

namespace ostrel::controller {
namespace {

namespace ann = ::ostrel::controller_pkg::annotations;
using controller_pkg::Type;

constexpr char kLower[] = "kafka";

errors::ErrorValue Kind(errors::Kind k, std::string text) { return errors::E(k, std::move(text)); }

v1beta1::Condition Condition(std::string_view type, std::string_view status, std::string_view message,
                             std::string_view reason) {
  return status::NewCondition(type, status, message, reason);
}

// A bearer reference of the REST dependency as a day-2 REST reference.
errors::Result<v1beta1::Day2HttpRestRef> Day2RefFromBearer(const std::string& type,
                                                          const std::optional<v1beta1::BearerAuthentication>& b) {
  // An absent block ends here, so the dereferences of b below need no further test.
  if (!b)
    return std::unexpected(
        Kind(errors::KindInputValidationError, "missing kafka rest dependency configuration for authentication type " + type));
  v1beta1::Day2HttpRestRef ref;
  ref.authentication.emplace();
  // The type is fixed to bearer even when the caller passed oauthbearer; the caller's type serves
  // only in the error texts.
  ref.authentication->type = "bearer";
  ref.authentication->bearer.emplace();
  // The directory wins when both sources are set, and the secret reference is then ignored without
  // an error.
  if (!b->directoryPathInContainer.empty()) {
    ref.authentication->bearer->directoryPathInContainer = b->directoryPathInContainer;
    return ref;
  }
  if (!b->secretRef.empty()) {
    ref.authentication->bearer->secretRef = b->secretRef;
    return ref;
  }
  return std::unexpected(Kind(errors::KindInputValidationError,
                              "missing kafka rest dependency configuration secret ref for authentication type " + type));
}

}  // namespace

// What one request holds.
struct KafkaReconciler::Request {
  std::stop_token stop;
  log::Logger log;
  // Conditions and status fields are changed here first; crObj does not see them until ToObject
  // runs.
  v1beta1::Kafka cr;
  json::Value crObj;  // the resource as the workflows see it; its metadata is the reconcile's
  http::RequestContext ctx;
  Outcome outcome;
  // Declared before shrink and configure, which are handed its raw pointer: members are destroyed
  // in reverse order, so the client outlives both.
  std::unique_ptr<kafka_rest::KafkaRestClient> rest;
  // Stays null when clusterScale skips its work or fails before creating the handler, so test it
  // before asking for its condition.
  std::unique_ptr<workflow::scale::kafka::KafkaScaleHandler> shrink;
  // Null until configureCluster creates it. It is handed a raw pointer to the facade that lives in
  // apply, so call it only while apply runs.
  std::unique_ptr<workflow::configure::Configure> configure;

  // The typed status into the document the workflows read.
  void ToObject() { crObj["status"] = json::Encode(cr.status); }
  // The workflows' annotation and version changes back into the typed copy
  // (only the metadata is read: the workflows change nothing else).
  void FromObject() {
    // Missing metadata, or metadata that does not decode, leaves cr.metadata as it was; decoding
    // into a local keeps a half-filled result out of it.
    auto m = crObj.find("metadata");
    if (m == crObj.end()) return;
    kube::ObjectMeta meta;
    if (json::Decode(*m, meta)) cr.metadata = std::move(meta);
  }
};

// Stores the status in the middle of a pass, so that a waiting workflow's condition is visible
// before the requeue. A failure is only logged, because Reconcile still compares the status with
// the one it read and writes it at the end if they differ.
void KafkaReconciler::writeStatus(Request& r) const {
  json::Value obj = k8s::ToObject(r.cr);
  if (auto st = base_->UpdateStatus(obj); !st) {
    r.log.Error(st.error(), "failed to update status");
    return;
  }
  // Both copies need the version read back after the write. With the old one, a later write in the
  // same pass would be refused by the API server as a conflict.
  if (auto v = controller_pkg::StringAt(obj, {"metadata", "resourceVersion"}); !v.empty()) {
    r.cr.metadata.resourceVersion = v;
    r.crObj["metadata"]["resourceVersion"] = v;
  }
}

// Runs one pass for one resource. Open and Finalize can each end it early by giving an outcome;
// after them the status is stored even when apply fails, so conditions set before the failure are
// not lost.
Outcome KafkaReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  detail::LatencySample latency{std::chrono::steady_clock::now(), kLower};
  Request r;
  r.stop = stop;
  r.ctx.Stop = stop;
  if (auto done = detail::Open(c_, *base_, ns, name, latency, r.log, r.cr, r.crObj)) return *done;

  if (auto done = detail::Finalize(c_, r.log, controller_pkg::KafkaFinalizer, r.cr, r.crObj)) return *done;

  // This copy has to be taken before apply changes the status: both the test for a fresh RUNNING
  // phase and the decision to write compare against it.
  const v1beta1::KafkaStatus asRead = r.cr.status;
  if (auto st = apply(r); !st) {
    // Called before the status comparison below, so that a change to the conditions made here is
    // part of what gets written.
    r.outcome = detail::ApplyFailed(c_.Recorder, r.log, kLower, r.crObj, r.cr.status.conditions, st.error());
  }
  // The shrink and dynamic-settings steps run only when the resource reads
  // RUNNING. A reconcile that has just made it so comes back at once: the
  // status write passes no event filter, so nothing else may bring the next
  // reconcile (the first dynamic settings would wait for an unrelated change).
  if (asRead.phase != "RUNNING" && r.cr.status.phase == "RUNNING" && !r.outcome.err &&
      r.outcome.result == controller_pkg::ReconcileResult{})
    r.outcome.result.requeue = true;
  // An unchanged status is not written, which spares the API server a request in a steady pass.
  if (!(r.cr.status == asRead)) {
    json::Value obj = k8s::ToObject(r.cr);
    // The version comes from crObj because the workflows work on that document; after an early
    // return from apply, cr may not have taken over its metadata yet.
    obj["metadata"]["resourceVersion"] = controller_pkg::StringAt(r.crObj, {"metadata", "resourceVersion"});
    // The error of a failed write takes the place of one from apply, while the requeue result is
    // kept.
    if (auto st = base_->UpdateStatus(obj); !st) return Outcome{r.outcome.result, st.error()};
  }
  return r.outcome;
}

// An error return means the pass failed, whereas waiting is a success with a requeue left in
// r.outcome. Errors of the overlay, the roll and the collection are held back until the conditions
// are set, so that the status still shows how far the pass got.
errors::Status KafkaReconciler::apply(Request& r) const {
  v1beta1::Kafka& cr = r.cr;
  const std::string& name = cr.metadata.name;
  const std::string& ns = cr.metadata.namespace_;

  // 1. Shrink: nothing is applied while a step is pending.
  if (auto st = clusterScale(r); !st) {
    // KindShrinkRequeue marks a shrink that is still under way and not a failure; other kinds end
    // the pass with their error.
    if (errors::GetKind(st.error()) != errors::KindShrinkRequeue) return st;
    r.log.Info("requeueing cluster shrink", "reason", st.error().Text());
    // The handler may be null here if the error arose before clusterScale created it.
    if (r.shrink) {
      status::SetStatusCondition(cr.status.conditions, r.shrink->GetCondition());
      writeStatus(r);
    }
    // Returning success with a requeue skips the build and the write, so the StatefulSet keeps its
    // size while the shrink is pending.
    r.outcome.result = controller_pkg::ReconcileResult{true, common::RequeueInterval(ShrinkOrConfigureRetry)};
    return {};
  }

  // 2-4. The roll facade and the build.
  r.ToObject();
  // The facade is made from crObj after ToObject, so that the document includes the conditions and
  // cluster ID that clusterScale put into cr.
  std::unique_ptr<roll::Roll> facade = roll::New(c_.Client, c_.Reader, r.crObj, r.log, false);
  // The stored StatefulSet is read once for the build's brownfield check and
  // the revisions carried to the desired pod template, before any write.
  const WatchedReader watched(c_);
  const ReadOnceReader readOnce(watched);
  auto [brownfield, brownErr] = common::DetermineBrownfieldDeployment(readOnce, name, ns, cr.metadata.annotations);
  r.log.Info("determining brownfield deployment", "isBrownfield", brownfield);
  if (brownErr) return std::unexpected(brownErr);
  transformers::Options options;
  // The encoder factory may be unset; the option then keeps its default.
  if (f_.PasswordEncoder) options.PasswordEncoderInterface = f_.PasswordEncoder(c_.Client, cr, r.log);
  options.IsBrownfieldDeployment = brownfield;
  auto made = f_.Builder(cr, c_.Client, c_.Reader, r.log, std::move(options));
  if (!made) return std::unexpected(made.error());
  auto builder = std::move(*made);
  auto rendered = builder->Transform();
  if (!rendered) return std::unexpected(rendered.error());
  controller_pkg::ResourcesMap resources = std::move(*rendered);

  // 5. The pod overlay; its error waits for the end.
  auto overlay = workflow::podoverlay::PodOverlayWorkflow(c_.Client, r.crObj, cr.spec.podTemplate, resources, r.log);

  // 6. The desired StatefulSet and shared ConfigMap.
  auto stsList = resources.find(Type::K8sStatefulSetType);
  if (stsList == resources.end() || stsList->second.empty())
    return std::unexpected(Kind(errors::KindOperatorIssue, "the Kafka build gave no StatefulSet"));
  // This refers into resources, so edits made through it are what step 9 writes. Do not add to or
  // remove from the list while the reference is in use.
  json::Value& desiredSts = stsList->second.front();
  json::Value* desiredCM = nullptr;
  // For a resource named demo this looks for demo-shared-config; like desiredSts, the pointer
  // leads into resources, so changes through it get written.
  for (auto& cm : resources[Type::K8sConfigMapType])
    if (controller_pkg::NameOf(cm) == name + "-shared-config") desiredCM = &cm;
  if (desiredCM == nullptr)
    return std::unexpected(Kind(errors::KindOperatorIssue, "the Kafka build gave no ConfigMap " + name + "-shared-config"));
  // Must run before the roll preparation, which takes the count as an argument. The result can be
  // higher than spec.replicas while a shrink has to wait.
  auto replicas = keepReplicasForShrink(r, readOnce, desiredSts);
  if (!replicas) return std::unexpected(replicas.error());

  // 7-8. Dynamic settings' Secrets, the revisions, the roll preparation.
  const bool generated = cr.spec.tls && cr.spec.tls->autoGeneratedCerts;
  if (auto st = workflow::configure::util::SetAnnotationForDynamicConfigsSecrets(desiredCM, generated, r.crObj, r.log);
      !st)
    return st;
  if (auto st = StampRevisionsAndPrepareRoll(*facade, r.ctx, readOnce, cr.metadata, r.crObj, *replicas, resources,
                                             desiredSts, *desiredCM);
      !st)
    return st;
  // The calls above work on crObj, so cr takes over its metadata here before later steps rely on
  // it.
  r.FromObject();

  // 9. The objects, written as the builder's copy sees them (disable-pdb).
  controller_pkg::Options ao = detail::ApplierOptions(cr.spec);
  // The hook runs inside the write below, which leaves r.crObj as it is.
  const json::Value& hookObj = r.crObj;
  // The hook holds a reference to r.crObj instead of a copy, so the request has to outlive the
  // applier; it does, being owned by Reconcile.
  ao.SecretChangeFxn = [&hookObj](const kube::ObjectMeta& owner, const json::Value& stored, const json::Value& desired,
                                  json::Value* sts) { KafkaSecretChangedFn(hookObj, owner, stored, desired, sts); };
  ao.ConfigMapChangeFxn = controller_pkg::ConfigMapKeyChangedFn;
  ao.WorkLoadType = controller_pkg::WorkLoadType::StatefulSetType;
  auto applier = controller_pkg::NewResource(c_.Client, *base_, std::move(ao));
  // A switch found on the builder's own copy of the resource is passed on in a separate document,
  // so that r.crObj does not pick up the annotation. The copy is made only when the switch is
  // there.
  json::Value withPdbSwitch;
  const json::Value* applyObj = &r.crObj;
  if (auto it = builder->Resource().metadata.annotations.find(ann::DisablePDBAnnotation);
      it != builder->Resource().metadata.annotations.end()) {
    withPdbSwitch = r.crObj;
    withPdbSwitch["metadata"]["annotations"][ann::DisablePDBAnnotation] = it->second;
    applyObj = &withPdbSwitch;
  }
  auto applied = applier->CreateOrUpdateK8sResources(*applyObj, resources);
  if (applied.err) return std::unexpected(applied.err);
  // The force switches (a certificate renewal among them) have done their
  // work once the objects are written: set them back now, not only after a
  // reconcile without failure. A later step may fail (a roll step does while
  // a pod is being replaced), and a switch left on would renew the
  // certificate again on the next reconcile and start the roll afresh.
  if (auto st = applier->UpdateOrRemoveAnnotations(r.crObj); !st) return st;
  r.FromObject();

  // 10. Dynamic settings: a failure only delays the next reconcile.
  r.ToObject();
  if (auto st = configureCluster(r, *desiredCM, facade.get()); !st) {
    // Set for both kinds of error, so either one retries after the same interval. A requeue from
    // the roll or the collection further down overwrites it.
    r.outcome.result = controller_pkg::ReconcileResult{true, common::RequeueInterval(ShrinkOrConfigureRetry)};
    // Waiting for the workflow is expected and gets counted; anything else is logged as an error.
    // Neither stops the steps that follow.
    if (errors::GetKind(st.error()) == errors::KindConfigureRequeue) {
      metrics::ConfigureRequeueCounter.Add(1, {{metrics::MetricAttributeControllerKey, std::string(v1beta1::Kafka::Kind)},
                                               {metrics::MetricAttributeAppNameKey, name}});
      r.log.Info("requeueing cluster configure workflow", "reason", st.error().Text());
    } else {
      r.log.Error(st.error(), "unexpected error during configure workflow");
    }
    // Without a workflow object, as when the REST client could not be built, there is no condition
    // to publish early.
    if (r.configure) {
      status::SetStatusCondition(cr.status.conditions, r.configure->GetCondition());
      writeStatus(r);
    }
  }
  r.FromObject();

  // 11. The status from the StatefulSet as stored.
  const v1beta1::KafkaStatus previous = cr.status;
  // Fills the status from the StatefulSet that the write returned. The copy in previous has to be
  // taken before this call, because the collection checks compare the two.
  builder->Status(applied.statefulSet, cr.status);

  // 12. KRaft cluster id recovery.
  if (common::KRaftClusterIDRecoveryFeatureEnabled() && controller_pkg::At(*desiredCM, {"data", "cluster.id"})) {
    r.ToObject();
    // An error here returns before step 15, so the conditions gathered there are not set in this
    // pass.
    if (auto st = k8s::UpdateKRaftClusterIDInPVs(c_.Client, r.crObj); !st) return st;
  }

  // 13. The collections. The status is encoded once for their check and the
  // workflows of step 14: nothing before the roll step changes it. The
  // external-access check reads the kind and the status only; an unchanged
  // status is the same document twice.
  const json::Value statusNow{{"kind", std::string(v1beta1::Kafka::Kind)}, {"status", json::Encode(cr.status)}};
  const json::Value statusBefore =
      previous == cr.status
          ? statusNow
          : json::Value{{"kind", std::string(v1beta1::Kafka::Kind)}, {"status", json::Encode(previous)}};
  // The check is copied into every collection: it holds the two counts, not
  // the StatefulSet.
  collection::Check both = [replicas = cr.spec.replicas,
                            ready = controller_pkg::IntAt(applied.statefulSet, {"status", "readyReplicas"}),
                            running = controller_pkg::IntAt(applied.statefulSet, {"status", "replicas"})]()
      -> errors::Result<bool> { return replicas == ready && replicas == running; };
  // The members and the runner are all given the same check of the counts. With spec.replicas 3, a
  // StatefulSet with 4 replicas of which 3 are ready does not satisfy it, and neither does one
  // with 3 replicas of which 2 are ready.
  std::vector<std::unique_ptr<collection::GarbageCollection>> members;
  members.push_back(collection::NewExternalAccessGarbageCollection(
      c_.Reader, *base_, r.crObj, c_.Log, collection::ExternalAccessCheck(statusNow, statusBefore), both));
  members.push_back(collection::NewSecretGarbageCollection(
      c_.Reader, *base_, r.crObj, c_.Log,
      collection::InternalSecretsCheck(cr.status.internalSecrets, previous.internalSecrets), both));
  // This check compares the wanted count with the count in the status before step 11 refreshed it;
  // the refreshed value could already hide that the cluster got smaller.
  members.push_back(collection::NewScaleDownGarbageCollection(
      c_.Reader, *base_, r.crObj, c_.Log, "kafka", collection::ScaleDownCheck(cr.spec.replicas, previous.replicas),
      both));
  collection::GarbageCollectionsRunner gc(std::move(members), c_.Reader, *base_, r.crObj, c_.Log, both);
  // Preparation comes before the roll step, while Collect further down waits until no roll is
  // recorded.
  if (auto st = gc.Prepare(cr.status); !st) return st;

  // 14. One roll step and the collection, unless a shrink is open.
  errors::ErrorValue rollErr, gcErr;
  r.crObj["status"] = statusNow.at("status");  // as ToObject
  auto record = workflow::scale::util::GetScaleMetadata(r.crObj);
  // The record can be unreadable, absent or finished, and all three count as no open shrink. Only
  // a record that is present and not done holds back the roll and the collection.
  const bool shrinkOpen = record && *record && !(*record)->IsDone();
  if (!shrinkOpen) {
    if (auto st = facade->Kafka(r.ctx); !st) {
      // A roll that needs another pass is reported as a normal event and a requeue, not as a
      // failure.
      if (errors::GetKind(st.error()) == errors::KindRollRequeue) {
        c_.Recorder.Event(r.crObj, controller_pkg::EventTypeNormal, "SuccessfulUpdate", st.error().Text());
        r.outcome.result = controller_pkg::ReconcileResult{true, common::RequeueInterval(RollOrCollectRetry)};
      } else {
        // Kept for the end, so that the conditions below are still set.
        rollErr = st.error();
      }
    }
    r.FromObject();
    // The annotation marks a roll that is still open. Collecting waits until it is gone, so old
    // objects are not removed while pods are still being replaced.
    if (!operator_runtime::roll::roll_utils::IsRollMetadataPresent(r.crObj,
                                                                   operator_runtime::roll::roll_utils::RollAnnotation)) {
      if (auto st = gc.Collect(resources); !st) {
        c_.Recorder.Event(r.crObj, controller_pkg::EventTypeNormal, "SuccessfulUpdate", st.error().Text());
        r.outcome.result = controller_pkg::ReconcileResult{true, common::RequeueInterval(RollOrCollectRetry)};
        // A resource that is not ready yet only delays the collection; other errors are kept and
        // returned after the conditions are set. The requeue above applies to both.
        if (!collection::IsCRNotReady(st.error())) gcErr = st.error();
      }
    }
  }

  // 15. Conditions.
  for (auto c : gc.GetConditions()) status::SetStatusCondition(cr.status.conditions, std::move(c));
  // Judged by the StatefulSet that step 9 returned, not by a fresh read after the roll step.
  status::SetStatusCondition(cr.status.conditions, facade->GetRollingCondition(applied.statefulSet));
  // A null workflow adds nothing, and the condition already in the status stays as it is.
  if (r.shrink) status::SetStatusCondition(cr.status.conditions, r.shrink->GetCondition());
  if (overlay.manager)
    if (auto c = overlay.manager->GetCondition(cr.status.conditions))
      status::SetStatusCondition(cr.status.conditions, std::move(*c));
  if (r.configure) status::SetStatusCondition(cr.status.conditions, r.configure->GetCondition());

  // 16-17.
  if (overlay.err) return std::unexpected(overlay.err);
  // Only one of the held errors is returned, in the order overlay, roll, collection. If the roll
  // and the collection both failed, the caller sees the roll's error.
  if (rollErr) return std::unexpected(rollErr);
  if (gcErr) return std::unexpected(gcErr);
  // Reached only when no error was held back; a pass that merely asked for a requeue gets here
  // too.
  if (auto st = applier->UpdateOrRemoveAnnotations(r.crObj); !st) return st;
  r.FromObject();
  return {};
}

// Asks the cluster for its ID once and keeps it in the status, so later passes return at the first
// line. r.rest has to be set before the call; both callers see to that.
errors::Status KafkaReconciler::clusterID(Request& r) const {
  if (!r.cr.status.clusterID.empty()) return {};
  r.log.Info("cluster ID not found in status, fetching from kafka");
  auto id = r.rest->GetClusterID(r.ctx);
  if (!id) {
    r.log.Error(id.error(), "failed to get cluster ID from kafka");
    return std::unexpected(id.error());
  }
  r.cr.status.clusterID = *id;
  return {};
}

errors::Status KafkaReconciler::clusterScale(Request& r) const {
  auto& cr = r.cr;
  const log::Logger log = c_.Log.WithValues("name", cr.metadata.name, "namespace", cr.metadata.namespace_);
  log.Info("entering cluster scale workflow", "desiredReplicas", cr.spec.replicas, "phase", cr.status.phase);
  // A new resource whose phase is still empty is skipped here as well.
  if (cr.status.phase != "RUNNING") {
    log.Info("skipping cluster scale due to cluster not healthy", "phase", cr.status.phase);
    return {};
  }
  if (!ann::IsClusterShrinkSupported(cr.metadata.annotations)) {
    log.Info("cluster shrink is not enabled", "annotation", std::string(ann::EnableShrinkAnnotation));
    status::SetStatusCondition(cr.status.conditions,
                               Condition(ann::EnableShrinkAnnotation, "False", "Cluster shrink not enabled",
                                         workflow::scale::ShrinkingDisabledReason));
    json::Value obj = k8s::ToObject(cr);
    // Unlike writeStatus, a failed write here ends the pass.
    if (auto st = base_->UpdateStatus(obj); !st) return st;
    // The new version goes into both copies, since later writes in this pass start from either of
    // them.
    r.cr.metadata.resourceVersion = controller_pkg::StringAt(obj, {"metadata", "resourceVersion"});
    r.crObj["metadata"]["resourceVersion"] = r.cr.metadata.resourceVersion;
    return {};
  }
  log.Info("cluster shrink is enabled, proceeding with scale workflow");
  status::SetStatusCondition(cr.status.conditions, Condition(ann::EnableShrinkAnnotation, "True",
                                                             "Cluster shrink enabled",
                                                             workflow::scale::ShrinkingEnabledReason));
  // While no broker is ready or the endpoint is not published, this fails with
  // KindClusterProvisioning, which is not a shrink requeue, so apply ends there.
  auto rest = KafkaRestClient(cr);
  if (!rest) return std::unexpected(rest.error());
  r.rest = std::move(*rest);
  if (auto st = clusterID(r); !st) return st;
  // The handler gets a plain pointer to the client, and r.rest keeps the ownership.
  r.shrink = std::make_unique<workflow::scale::kafka::KafkaScaleHandler>(
      c_.Client, c_.Reader, log, r.rest.get(),
      Condition(workflow::scale::kafka::ClusterShrinkCondition, "False", "Cluster not undergoing shrink workflow",
                "Cluster shrink not triggered"));
  log.Info("calling InitiateScale", "desiredReplicas", cr.spec.replicas);
  // The conditions and the cluster ID set above exist only in cr, so they are copied over before
  // the workflow gets the document.
  r.ToObject();
  auto st = r.shrink->InitiateScale(r.ctx, r.crObj, cr.spec.replicas);
  // Done before the error is tested, because the workflow may have changed annotations or the
  // version even when it fails, and writeStatus works from cr.
  r.FromObject();
  if (!st) return st;
  // Called whether or not InitiateScale has just started something, so that a shrink begun in an
  // earlier pass is carried on.
  st = r.shrink->HandleScale(r.ctx, r.crObj);
  r.FromObject();
  if (!st) {
    log.Error(st.error(), "HandleScale returned error");
    return st;
  }
  log.Info("cluster scale workflow completed successfully");
  return {};
}

// The shrink workflow runs only on a RUNNING cluster (step 1 of apply). A
// count below the stored StatefulSet's waits for it: the StatefulSet keeps its
// replicas, so that no broker's pod goes before the workflow has moved its
// partitions away. The status, filled from the StatefulSet later in this
// reconcile, can read RUNNING again, and the next reconcile starts the shrink.
// With shrinks switched off the count goes to the StatefulSet as it is.
errors::Result<std::int32_t> KafkaReconciler::keepReplicasForShrink(const Request& r, const kube::Reader& stored,
                                                                    json::Value& desiredSts) const {
  const auto& cr = r.cr;
  // On a RUNNING cluster step 1 has already run the shrink workflow, so the wanted count may go to
  // the StatefulSet.
  if (cr.status.phase == "RUNNING" || !ann::IsClusterShrinkSupported(cr.metadata.annotations)) return cr.spec.replicas;
  auto sts = k8s::GetStatefulSet(stored, cr.metadata.name, cr.metadata.namespace_);
  if (!sts) {
    // Before the first write there is no StatefulSet whose replicas need keeping. Other read
    // errors end the pass, since lowering the count without knowing the stored one could remove
    // brokers too early.
    if (k8s::IsNotFound(sts.error())) return cr.spec.replicas;
    return std::unexpected(sts.error());
  }
  const auto current = static_cast<std::int32_t>(controller_pkg::IntAt(*sts, {"spec", "replicas"}));
  // Growth is never held back: with 3 stored and 5 wanted the result is 5. With 5 stored and 3
  // wanted the code goes on and keeps 5.
  if (current <= cr.spec.replicas) return cr.spec.replicas;
  r.log.Info("cluster not healthy, keeping the statefulset's replicas until the shrink workflow runs", "phase",
             cr.status.phase, "replicas", current, "desiredReplicas", cr.spec.replicas);
  // The document and the return value must agree, because the caller hands the returned count to
  // the roll preparation.
  desiredSts["spec"]["replicas"] = current;
  return current;
}

errors::Status KafkaReconciler::configureCluster(Request& r, const json::Value& sharedConfigMap,
                                                 roll::Roll* facade) const {
  auto& cr = r.cr;
  // This is the phase from before step 11 refreshes the status, so a cluster that becomes RUNNING
  // in this pass gets its dynamic settings in the next one.
  if (cr.status.phase != "RUNNING") {
    r.log.Info("configure workflow can run only on healthy cluster, skipping configure workflow");
    return {};
  }
  if (!ann::DynamicConfigEnabled(cr.metadata.annotations)) {
    r.log.Debug("dynamic configuration workflow is not enabled", "annotation",
                std::string(ann::EnableDynamicConfigsAnnotation));
    status::SetStatusCondition(cr.status.conditions,
                               Condition(ann::EnableDynamicConfigsAnnotation, "False", "Configure workflow not enabled",
                                         workflow::configure::ConfigureDisabledReason));
    return {};
  }
  status::SetStatusCondition(cr.status.conditions,
                             Condition(ann::EnableDynamicConfigsAnnotation, "True", "Configure workflow enabled",
                                       workflow::configure::ConfigureEnabledReason));
  // clusterScale may already have built the client; it has not when shrinking is switched off.
  if (!r.rest) {
    auto rest = KafkaRestClient(cr);
    if (!rest) return std::unexpected(rest.error());
    r.rest = std::move(*rest);
  }
  if (auto st = clusterID(r); !st) return st;
  r.ToObject();
  // Stored in the request before it is set up, so that apply can publish its condition even if one
  // of the two calls below fails.
  r.configure = workflow::configure::kafka::New(c_.Client, c_.Reader, facade, r.rest.get(), sharedConfigMap,
                                                workflow::configure::kafka::DynamicConfigTopicName,
                                                f_.KafkaConsumerBuilder, r.log);
  if (auto st = r.configure->SetupConfigure(r.ctx, r.crObj); !st) return st;
  return r.configure->HandleConfigure(r.ctx, r.crObj);
}

// Takes the endpoint from the status, and the TLS material and credentials from the spec. Under
// rbac the settings come from dependencies.kafkaRest, otherwise from services.kafkaRest; if the
// chosen block is absent, the client is built without credentials or certificates.
errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> KafkaReconciler::KafkaRestClient(
    const v1beta1::Kafka& cr) const {
  // The count comes from the stored status, so a cluster being created is turned away here before
  // a connection is tried.
  if (cr.status.readyReplicas == 0)
    return std::unexpected(
        Kind(errors::KindClusterProvisioning, "kafka cluster [" + cr.metadata.name + "] not in running state"));
  auto svc = cr.status.services.find("kafka-rest");
  if (svc == cr.status.services.end() || svc->second.internalEndpoint.empty())
    return std::unexpected(Kind(errors::KindClusterProvisioning, "kafka-rest endpoint not in status yet"));
  const std::string endpoint = svc->second.internalEndpoint;
  const transformers::secrets::Resource instance = transformers::secrets::Resource(cr);

  std::optional<v1beta1::CustomTLSCertificate> tlsRef;
  std::optional<kafka_rest::Credentials> credentials;
  bool mtls = false;
  // Puts the loaded credentials into the local above and returns only a status, so the branches
  // below just pass on an error.
  auto fromRef = [&](const v1beta1::Day2HttpRestRef& ref) -> errors::Status {
    auto c = kafka_rest::KafkaRestAuthentication(f_.Readers, instance, &ref, c_.Log);
    if (!c) return std::unexpected(c.error());
    credentials = std::move(*c);
    return {};
  };
  const auto& spec = cr.spec;
  // With rbac the services block is not consulted, even when the dependency is missing.
  if (spec.authorization && spec.authorization->type == "rbac") {
    if (spec.dependencies && spec.dependencies->kafkaRest) {
      const auto& dep = *spec.dependencies->kafkaRest;
      if (dep.tls) {
        tlsRef.emplace();
        tlsRef->secretRef = dep.tls->secretRef;
        tlsRef->directoryPathInContainer = dep.tls->directoryPathInContainer;
      }
      if (dep.authentication) {
        const auto& a = *dep.authentication;
        // Starts as an empty success. The oauth branch fills it in place, while the bearer branch
        // replaces it with a result that may be an error, hence the test after the branches.
        errors::Result<v1beta1::Day2HttpRestRef> ref = v1beta1::Day2HttpRestRef{};
        if (a.type == "oauth") {
          if (a.jaasConfigPassThrough)
            return std::unexpected(
                Kind(errors::KindInputValidationError, "jaasConfigPassThrough not supported for kafka rest api dependency"));
          if (!a.jaasConfig || a.jaasConfig->secretRef.empty())
            return std::unexpected(
                Kind(errors::KindInputValidationError, "missing JassConfig secret ref for kafka rest api dependency"));
          ref->authentication.emplace();
          ref->authentication->type = "oauth";
          ref->authentication->oauth.emplace();
          ref->authentication->oauth->secretRef = a.jaasConfig->secretRef;
          if (a.oauthSettings) ref->authentication->oauth->configuration = *a.oauthSettings;
        } else if (a.type == "bearer" || a.type == "oauthbearer") {
          // Each type reads its own block, but both end up as a bearer reference.
          ref = Day2RefFromBearer(a.type, a.type == "bearer" ? a.bearer : a.oauthbearer);
        } else {
          return std::unexpected(Kind(errors::KindInputValidationError,
                                      "authentication type " + a.type + " not supported for kafka rest api dependency"));
        }
        if (!ref) return std::unexpected(ref.error());
        if (auto st = fromRef(*ref); !st) return std::unexpected(st.error());
      }
    }
  } else if (spec.services && spec.services->kafkaRest) {
    const auto& rest = *spec.services->kafkaRest;
    if (rest.tls && rest.tls->enabled) {
      tlsRef.emplace();
      tlsRef->secretRef = rest.tls->secretRef;
      tlsRef->directoryPathInContainer = rest.tls->directoryPathInContainer;
      // TLS enabled without a source of its own falls back to spec.tls, first to its directory and
      // then to the secret that the server side resolves to. With no spec.tls either, the input is
      // rejected.
      if (tlsRef->secretRef.empty() && tlsRef->directoryPathInContainer.empty()) {
        if (spec.tls && !spec.tls->directoryPathInContainer.empty()) {
          tlsRef->directoryPathInContainer = spec.tls->directoryPathInContainer;
        } else if (spec.tls) {
          auto tls = f_.Readers.TLS(instance);
          auto server = tls->ServerSide(spec.k8sClusterDomain.empty() ? std::string("cluster.local") : std::string(spec.k8sClusterDomain), spec.tls);
          if (!server) return std::unexpected(server.error());
          tlsRef->secretRef = server->SecretName;
        } else {
          return std::unexpected(Kind(errors::KindInputValidationError,
                                      "spec.services.kafkaRest.tls is enabled without spec.services.kafkaRest.tls."
                                      "secretRef, spec.services.kafkaRest.tls.directoryPathInContainer or spec.tls"));
        }
      }
    }
    if (rest.authentication) {
      const auto& a = *rest.authentication;
      if (a.type == "mtls") {
        // No credentials are loaded for this type: the client identifies itself with the
        // certificate, which the flag requests below.
        mtls = true;
      } else if (a.type == "basic" || a.type == "oauth") {
        const bool basic = a.type == "basic";
        // Rejects a type whose block is missing, so that the dereferences below are valid.
        if ((basic && !a.basic) || (!basic && !a.oauth))
          return std::unexpected(Kind(errors::KindInputValidationError,
                                      "missing kafka rest dependency configuration for authentication type " + a.type));
        const std::string dir = basic ? a.basic->directoryPathInContainer : a.oauth->directoryPathInContainer;
        // A mounted directory is wrapped in a day-2 reference and read through fromRef; without
        // one, the authentication reader loads the settings.
        if (!dir.empty()) {
          v1beta1::Day2HttpRestRef ref;
          ref.authentication.emplace();
          ref.authentication->type = a.type;
          if (basic) {
            ref.authentication->basic.emplace();
            ref.authentication->basic->directoryPathInContainer = dir;
          } else {
            ref.authentication->oauth.emplace();
            ref.authentication->oauth->directoryPathInContainer = dir;
            ref.authentication->oauth->configuration = a.oauth->configuration;
          }
          if (auto st = fromRef(ref); !st) return std::unexpected(st.error());
        } else {
          auto auth = f_.Readers.Authentication(instance);
          auto loaded = auth->RestServer(rest.authentication);
          if (!loaded) return std::unexpected(loaded.error());
          auto c = kafka_rest::RestCredentials(*loaded);
          if (!c) return std::unexpected(c.error());
          credentials = std::move(*c);
        }
      } else {
        return std::unexpected(Kind(errors::KindInputValidationError,
                                    "authentication type " + a.type + " not supported for kafka rest api service"));
      }
    }
  }

  http::HTTPClientConfig config;
  // Whether TLS is used depends on the endpoint itself, not on the TLS blocks of the spec, which
  // only supply certificates.
  config.TLSEnabled = http::IsTLSEndpoint(endpoint);
  config.MTLS = mtls;
  // Without a reference no material is loaded and config.Certs keeps its default.
  if (tlsRef) {
    auto tls = f_.Readers.TLS(instance);
    auto material = tls->Day2TLSClient(*tlsRef, false, mtls);
    if (!material) return std::unexpected(material.error());
    config.Certs = material->ClientCerts;
  }
  auto timeout = ann::GetHttpTimeout(cr.metadata.annotations);
  // A timeout annotation that cannot be used fails the call instead of falling back to a default.
  if (!timeout) return std::unexpected(timeout.error());
  config.TimeoutInSecond = static_cast<std::int32_t>(*timeout);
  // The credentials and config pointers lead to locals and are valid only during this call. A null
  // credentials pointer means that none were configured or that mtls is used.
  return f_.KafkaRestBuilder(endpoint, credentials ? &*credentials : nullptr, &config, c_.Log);
}

}  // namespace ostrel::controller

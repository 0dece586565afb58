#include "internal/controller/day2/day2.h"

#include <type_traits>

#include "api/v1beta1/codec.h"
#include "internal/controller/day2/skeleton.h"
#include "pkg/common/hash.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/metrics/metrics.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/kafkarestclass/kafkarestclass.h"
#include "pkg/transformers/day2/kafkatopic/kafkatopic.h"
#include "pkg/transformers/day2/ostrelrolebinding/ostrelrolebinding.h"
#include "platform/gotext/gotext.h"

namespace ostrel::controller::day2 {

namespace frame = transformers::day2::frame;
namespace annotations = controller_pkg::annotations;

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace)

struct TopicKind {
  using CR = v1beta1::KafkaTopic;
  using Transformer = transformers::day2::kafkatopic::Transformer;
  static constexpr const char* Lower = "kafkatopic";
  static constexpr const char* Finalizer = controller_pkg::KafkaTopicFinalizer;
  static const v1beta1::KafkaRestClassRef* ClassRef(const CR& cr) {
    return cr.spec.kafkaRestClassRef ? &*cr.spec.kafkaRestClassRef : nullptr;
  }
  static constexpr bool AlwaysReadsClass = false;
  static errors::Status Remove(Transformer& t, const http::RequestContext& ctx, CR& cr) {
    return t.RemoveTopic(ctx, cr);
  }
  static Outcome Apply(Transformer& t, const http::RequestContext& ctx, CR& cr) {
    auto after = [&] { return t.Requeue() ? requeue : resultRequeueForUnWatchedObj; };
    if (auto st = t.Transform(ctx, cr); !st) return {after(), st.error()};
    if (auto st = t.Workflow(ctx, cr); !st) return {after(), st.error()};
    return {after(), {}};
  }
};

struct RolebindingKind {
  using CR = v1beta1::OstrelRolebinding;
  using Transformer = transformers::day2::ostrelrolebinding::Transformer;
  static constexpr const char* Lower = "ostrelrolebinding";
  static constexpr const char* Finalizer = controller_pkg::OstrelRolebindingFinalizer;
  static const v1beta1::KafkaRestClassRef* ClassRef(const CR& cr) {
    return cr.spec.kafkaRestClassRef ? &*cr.spec.kafkaRestClassRef : nullptr;
  }
  static constexpr bool AlwaysReadsClass = true;
  static errors::Status Remove(Transformer& t, const http::RequestContext& ctx, CR& cr) {
    return t.DeleteRolebinding(ctx, cr);
  }
  static Outcome Apply(Transformer& t, const http::RequestContext& ctx, CR& cr) {
    if (auto st = t.Transform(ctx, cr); !st) return {result, st.error()};
    if (auto st = t.Workflow(ctx, cr); !st) return {result, st.error()};
    return {resultRequeueForUnWatchedObj, {}};
  }
};

struct Skip {
  bool skip = false;
  std::string hash;
};

// No skip under deletion; else skipped only while not forced, "CREATED",
// the class (when read) still reports the recorded cluster id and the spec
// hash is the stored one. Nothing remote is looked at.
template <class K>
errors::Result<Skip> SkipReconcile(const Collaborators& c, const typename K::CR& cr, const log::Logger& log) {
  if (cr.metadata.deletionTimestamp) return Skip{};
  auto hash = common::GenerateSha256Hash(cr.spec);
  if (!hash) return std::unexpected(hash.error());
  Skip out{false, *hash};
  if (ForceReconcile(cr.metadata)) return out;
  if (cr.status.state != frame::StateCreated) return out;
  const v1beta1::KafkaRestClassRef* ref = K::ClassRef(cr);
  if (ref != nullptr || K::AlwaysReadsClass) {
    auto cls = transformers::day2::kafkarest::DiscoveryKafkaRestClass(c.Rest, log, ref, cr.metadata.namespace_);
    if (!cls) return std::unexpected(cls.error());
    if (cls->status.kafkaClusterID != cr.status.kafkaClusterID) return out;
  }
  auto it = cr.metadata.annotations.find(annotations::LastSpecHashAnnotation);
  out.skip = it != cr.metadata.annotations.end() && it->second == *hash;
  return out;
}

// The skeleton of KafkaTopic and OstrelRolebinding.
template <class K, class Builder>
Outcome ReconcileDay2(const Collaborators& c, const controller_pkg::VanthClient& base, const Builder& builder,
                      std::stop_token stop, std::string_view ns, std::string_view name) {
  using CR = typename K::CR;
  const log::Logger log = RequestLogger(c, ns, name);
  auto read = ReadResource<CR>(c, ns, name);
  if (!read) return read.error();
  LatencySample latency{.kind = K::Lower, .armed = true};
  CR cr = std::move(*read);
  if (auto blocked = BlockStep(base, log, cr)) return *blocked;

  auto skip = SkipReconcile<K>(c, cr, log);
  if (!skip) return {result, skip.error()};
  if (skip->skip) {
    log.Debug("skipping reconcile");
    return {resultRequeueForUnWatchedObj, {}};
  }

  const http::RequestContext ctx = frame::RequestContext(stop);
  typename K::Transformer tr(frame::Env{c.Client, c.Reader, c.Rest}, builder, log);
  if constexpr (requires { tr.StoreStatus; }) {
    tr.StoreStatus = [&base](CR& r) { return StoreStatus(base, r); };
  }

  controller_pkg::PreDeleteHookFns handler = [&](const kube::Writer&, const kube::Reader&, const json::Value&,
                                                 const log::Logger&) { return K::Remove(tr, ctx, cr); };
  if (auto done = FinalizerStep(c, base, log, K::Finalizer, {handler}, cr)) return *done;

  const CR before = cr;
  Outcome outcome = K::Apply(tr, ctx, cr);
  const errors::ErrorValue applyErr = outcome.err;
  if (applyErr) {
    outcome = ApplyFailed(c, log, K::Lower, cr.metadata, k8s::ToObject(cr), applyErr);
  } else {
    cr.metadata.annotations[annotations::LastSpecHashAnnotation] = skip->hash;
  }

  tr.Status(cr);
  cr.status.appState = status::HandleAppReadyCondition(cr.status.appState, applyErr, cr.status.conditions);
  return StoreChanges(c, base, before, cr, outcome);
}

}  // namespace


Outcome KafkaTopicReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  return ReconcileDay2<TopicKind>(c_, *base_, builder_, std::move(stop), ns, name);
}


Outcome OstrelRolebindingReconciler::Reconcile(std::stop_token stop, std::string_view ns,
                                               std::string_view name) const {
  return ReconcileDay2<RolebindingKind>(c_, *base_, builder_, std::move(stop), ns, name);
}


// No skip, no spec hash, a finalizer without handler, no application state.
Outcome KafkaRestClassReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  using CR = v1beta1::KafkaRestClass;
  const log::Logger log = RequestLogger(c_, ns, name);
  auto read = ReadResource<CR>(c_, ns, name);
  if (!read) return read.error();
  LatencySample latency{.kind = "kafkarestclass", .armed = true};
  CR cls = std::move(*read);
  if (auto blocked = BlockStep(*base_, log, cls)) return *blocked;
  const http::RequestContext ctx = frame::RequestContext(stop);
  transformers::day2::kafkarestclass::Transformer tr(frame::Env{c_.Client, c_.Reader, c_.Rest}, builder_, log);

  json::Value obj = k8s::ToObject(cls);
  controller_pkg::Finalizer finalizer{c_.Client, c_.Reader, obj, log};
  auto released = finalizer.AddOrRemoveFinalizers(controller_pkg::KafkaRestClassFinalizer);
  if (!released) return {result, released.error()};
  if (*released) return {};
  if (!k8s::TakeStoredMetadata(obj, cls)) return {controller_pkg::ResultReadAgain, {}};

  const CR before = cls;
  Outcome outcome{resultRequeueForUnWatchedObj, {}};
  errors::Status applied = tr.Transform(ctx, cls);
  if (applied) applied = tr.Workflow(ctx, cls);
  if (!applied) outcome = ApplyFailed(c_, log, "kafkarestclass", cls.metadata, k8s::ToObject(cls), applied.error());
  tr.Status(cls);
  return StoreChanges(c_, *base_, before, cls, outcome);
}

}  // namespace ostrel::controller::day2

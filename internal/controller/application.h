#pragma once
// The reconcilers of the five application workloads (Connect, Lexicor,
// QuarnDB, Vigilo, KafkaPortico). They share one skeleton, written once here
// over a kind record (kinds.h) that gives what differs: names, finalizer,
// builder, the scale-down component, the clean-up check and the kind's own
// steps.
//
// A reconcile reads the resource, honours the block annotation, handles the
// finalizer, has the kind's builder render the objects, lets the pod overlay
// patch the StatefulSet, writes the objects, fills the status, collects what
// is no longer rendered, records the conditions and writes the status back
// when it changed. The reconciler keeps nothing from one request to the
// next: the builder, the applier and the collections belong to one request.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/collection/collection.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/errors/errors.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/log/log.h"
#include "pkg/metrics/metrics.h"
#include "pkg/status/status.h"
#include "pkg/transformers/options.h"
#include "pkg/workflow/podoverlay/podoverlay.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::controller {

inline constexpr char ReconcileBlockedMessage[] = "reconcile is blocked";
inline constexpr auto PluginListingRetry = std::chrono::seconds(30);

// What a reconcile returns: the runtime's requeue and delay, and an error
// handed back to the runtime's back-off.
using Outcome = controller_pkg::ReconcileOutcome;

// The shared parts of the five reconcilers, independent of the kind.
namespace detail {
// The block annotation is "true" in any letter case.
bool Blocked(const kube::ObjectMeta& meta);
// "platform.ostrel.example/cluster-ready" False "ApplyFailed" with the error's
// first 400 bytes, a count in the reconcile-error metric and the error
// mapping (event and requeue by kind).
Outcome ApplyFailed(controller_pkg::EventRecorder& recorder, const log::Logger& log, std::string_view kind,
                    const json::Value& crObj, std::vector<v1beta1::Condition>& conditions,
                    const errors::ErrorValue& err);
// The applier options of a request.
controller_pkg::Options ApplierOptions(const v1beta1::CommonSpec& spec);
// The stored and desired Secrets' data differ (a missing "data" is empty).
bool SecretDataChanged(const json::Value& stored, const json::Value& desired);
using metrics::LatencySample;
// A resource no longer under RBAC (authorization type not exactly "rbac")
// loses the internal role bindings it owns ("internal-<name>-<i>"); their own
// finalizer revokes them in Tollan. Under RBAC nothing is deleted here: a
// binding the disable annotation stops rendering stays, the user took it over.
errors::Status DeleteInternalRolebindings(const kube::Reader& reader,
                                          const controller_pkg::VanthClient& writer,
                                          const json::Value& ownerObj,
                                          const kube::ObjectMeta& owner);
// The conditions of the runner and of the pod overlay, in this order.
void CollectionAndOverlayConditions(const collection::GarbageCollection* runner,
                                    const workflow::podoverlay::PodOverlayManager* overlay,
                                    std::vector<v1beta1::Condition>& conditions);
}  // namespace detail

// The Secret hook of the Kafka and KRaft controller appliers: a changed
// generated key store marks the pod template, unless the Secret is one the
// dynamic settings name (those are applied without a roll).
void KafkaSecretChangedFn(const json::Value& crObj, const kube::ObjectMeta& owner, const json::Value& stored,
                          const json::Value& desired, json::Value* statefulSet);

// The collaborators of one reconciler; everything but Base is handed in at
// construction, Base is the writer made for the kind's controller name.
struct Collaborators {
  const kube::Writer& Client;  // cached reads and writes
  const kube::Reader& Reader;  // uncached reads
  log::Logger Log;             // named after the kind in lower case
  controller_pkg::EventRecorder& Recorder;
};

// Reads of objects the reconciler watches: the cached copy; a miss is asked
// of the API server, since the cache may not yet hold an object created a
// moment ago. Lists come from the cache.
class WatchedReader final : public kube::Reader {
 public:
  explicit WatchedReader(const Collaborators& c) : cached_(c.Client), fresh_(c.Reader) {}
  const kube::KindRegistry& kinds() const override { return cached_.kinds(); }
  kube::Result<json::Value> Get(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const kube::GetOptions& opts = {}) const override {
    auto got = cached_.Get(r, ns, name, opts);
    if (got || !kube::IsNotFound(got.error())) return got;
    return fresh_.Get(r, ns, name, opts);
  }
  kube::Result<kube::ObjectList> List(const kube::GroupVersionResource& r, std::string_view ns,
                                      const kube::ListOptions& opts = {}) const override {
    return cached_.List(r, ns, opts);
  }

 private:
  const kube::Reader& cached_;
  const kube::Reader& fresh_;
};

// A reader that answers each object's Get once for its lifetime (one
// reconcile, between writes of those objects), from what it first read.
class ReadOnceReader final : public kube::Reader {
 public:
  explicit ReadOnceReader(const kube::Reader& r) : r_(r) {}
  const kube::KindRegistry& kinds() const override { return r_.kinds(); }
  kube::Result<json::Value> Get(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const kube::GetOptions& opts = {}) const override {
    std::string key = r.group + "/" + r.version + "/" + r.resource + "/" + std::string(ns) + "/" + std::string(name);
    auto it = seen_.find(key);
    if (it == seen_.end()) it = seen_.emplace(std::move(key), r_.Get(r, ns, name, opts)).first;
    return it->second;
  }
  kube::Result<kube::ObjectList> List(const kube::GroupVersionResource& r, std::string_view ns,
                                      const kube::ListOptions& opts = {}) const override {
    return r_.List(r, ns, opts);
  }

 private:
  const kube::Reader& r_;
  mutable std::map<std::string, kube::Result<json::Value>> seen_;
};

namespace detail {
// Writes the resource's status and nothing else.
template <class CR>
Outcome WriteStatusOnly(const controller_pkg::VanthClient& base, const CR& cr) {
  json::Value obj = k8s::ToObject(cr);
  if (auto st = base.UpdateStatus(obj); !st) return Outcome{{}, st.error()};
  return {};
}

// The blocked reconcile: the conditions the annotations ask for are
// recorded and only the status is written. Empty when not blocked.
template <class CR>
std::optional<Outcome> HoldBlocked(const controller_pkg::VanthClient& base, const log::Logger& log, CR& cr) {
  if (!Blocked(cr.metadata)) return std::nullopt;
  log.Info(ReconcileBlockedMessage, "annotation", std::string(controller_pkg::annotations::BlockReconcileAnnotation));
  status::HandleCRConditions(cr.metadata.annotations, cr.status.conditions);
  return WriteStatusOnly(base, cr);
}

// The opening every reconcile shares: the log named after the resource, the
// read (a resource that is gone ends the reconcile quietly), the latency
// sample armed once the resource is read, and the block annotation. A value
// ends the reconcile with that outcome; otherwise cr and crObj hold the
// resource as read.
template <class CR>
std::optional<Outcome> Open(const Collaborators& c, const controller_pkg::VanthClient& base, std::string_view ns,
                            std::string_view name, LatencySample& latency, log::Logger& log, CR& cr,
                            json::Value& crObj) {
  log = c.Log.WithValues("name", std::string(name), "namespace", std::string(ns));
  log.Debug("reconcile triggered");
  auto read = k8s::GetResource<CR>(c.Client, ns, name);
  if (!read) {
    if (k8s::IsNotFound(read.error())) return Outcome{};
    return Outcome{{}, read.error()};
  }
  latency.armed = true;
  cr = std::move(*read);
  crObj = k8s::ToObject(cr);
  return HoldBlocked(base, log, cr);
}

// The finalizer step: the kind's finalizer added to a live resource, or for
// one under deletion the pod-overlay ConfigMap detached and the finalizer
// removed. A value ends the reconcile; otherwise cr carries the metadata of
// the copy the step may have stored. A spec that moved meanwhile (the write met
// a conflict and was made over a user's edit) ends the reconcile too, to come
// back at once for the new spec: cr would hold the old one under a newer
// version.
template <class CR>
std::optional<Outcome> Finalize(const Collaborators& c, const log::Logger& log, std::string_view finalizer, CR& cr,
                                json::Value& crObj) {
  controller_pkg::Finalizer record{c.Client, c.Reader, crObj, log};
  auto released = record.AddOrRemoveFinalizers(finalizer, {controller_pkg::RemoveFinalizerFromRefConfigMap});
  if (!released) return Outcome{{}, released.error()};
  if (*released) return Outcome{};
  if (!k8s::TakeStoredMetadata(crObj, cr)) return Outcome{controller_pkg::ResultReadAgain, {}};
  return std::nullopt;
}

// The apply pass and the end of the reconcile: apply(outcome) fills the
// outcome, its error goes the apply-failure path, and the status is written
// back when the pass changed it.
template <class CR, class Apply>
Outcome ApplyAndStoreStatus(const Collaborators& c, const controller_pkg::VanthClient& base, const log::Logger& log,
                            std::string_view kind, CR& cr, const json::Value& crObj, Apply&& apply) {
  const auto asRead = cr.status;
  Outcome outcome;
  if (auto st = apply(outcome); !st)
    outcome = ApplyFailed(c.Recorder, log, kind, crObj, cr.status.conditions, st.error());
  if (!(cr.status == asRead)) {
    json::Value obj = k8s::ToObject(cr);
    if (auto st = base.UpdateStatus(obj); !st) return Outcome{outcome.result, st.error()};
  }
  return outcome;
}
}  // namespace detail

// The reconciler of kind K (see kinds.h for the kind records).
template <class K>
class ApplicationReconciler {
 public:
  using CR = typename K::CR;
  using Builder = typename K::Builder;
  // The kind's builder constructor; tests give one over stand-ins.
  using NewBuilder = std::function<errors::Result<std::unique_ptr<Builder>>(
      const CR&, const kube::Writer&, const kube::Reader&, log::Logger, transformers::Options)>;

  ApplicationReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                        NewBuilder newBuilder = K::New, typename K::Extra extra = {})
      : c_(std::move(c)), base_(std::move(base)), newBuilder_(std::move(newBuilder)), extra_(std::move(extra)) {}

  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;

  const typename K::Extra& extra() const { return extra_; }

 private:
  // The build-and-apply pass; an error goes the apply-failure path.
  errors::Status apply(std::stop_token stop, const log::Logger& log, CR& cr, json::Value& crObj,
                       Outcome& outcome) const;
  struct Collected {
    std::unique_ptr<collection::GarbageCollectionsRunner> runner;
    errors::ErrorValue err;
  };
  Collected garbageCollect(const CR& previous, const CR& cr, const json::Value& crObj, const json::Value& statefulSet,
                           const controller_pkg::ResourcesMap& resources) const;

  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  NewBuilder newBuilder_;
  typename K::Extra extra_;
};

}  // namespace ostrel::controller

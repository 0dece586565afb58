#include "pkg/collection/collection.h"

#include <algorithm>
#include <optional>
#include <set>

#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/status/status.h"
#include "platform/json/json.h"

namespace ostrel::collection {
namespace {

namespace ann = controller_pkg::annotations;
using controller_pkg::Type;

constexpr char kDisableMessage[] = "Disable garbage collection annotation is applied.";
constexpr char kDisableReason[] = "GarbageCollectionDisabled";
constexpr char kCollecting[] = "Cluster is being garbage collected";
constexpr char kNotCollecting[] = "Cluster is not being garbage collected";
constexpr char kNotTriggered[] = "Garbage Collection not triggered";
constexpr char kCheckTriggered[] = "Garbage Collection check triggered";

std::string JoinSorted(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

// What every collection shares; the runner embeds one too.
struct Base {
  std::string gcType;
  Check check;
  Check cleanupCheck;
  const kube::Reader& reader;
  const controller_pkg::VanthClient& base;
  json::Value crObj;
  log::Logger log;
  std::optional<Condition> disableGCCondition;
  std::optional<Condition> gcCondition;
  bool eligible = false;
  DeleteFuncs deleteFuncs;

  Base(const kube::Reader& r, const controller_pkg::VanthClient& vc, const json::Value& cr, const log::Logger& l,
       DeleteFuncs funcs, Check chk, Check cleanup, std::string type)
      : gcType(std::move(type)),
        check(std::move(chk)),
        cleanupCheck(std::move(cleanup)),
        reader(r),
        base(vc),
        crObj(cr),
        log(l.WithValues("name", controller_pkg::NameOf(cr), "namespace", controller_pkg::NamespaceOf(cr),
                         "garbageCollectionType", gcType)),
        deleteFuncs(std::move(funcs)) {}

  // The disable annotation: nullopt when absent, else whether it is "true".
  errors::Result<std::optional<bool>> Disabled(bool prefixed) {
    auto meta = controller_pkg::MetaOf(crObj);
    if (!meta) return std::unexpected(errors::E(errors::KindUnexpected, meta.error()));
    auto it = meta->annotations.find(ann::DisableGarbageCollectionAnnotation);
    if (it == meta->annotations.end()) return std::optional<bool>();
    const bool on = common::EqualFold(it->second, "true");
    disableGCCondition = status::NewCondition(DisableGarbageCollectionCondition, on ? "True" : "False",
                                              prefixed ? gcType + ": " + kDisableMessage : kDisableMessage,
                                              kDisableReason);
    return std::optional<bool>(on);
  }

  std::vector<Condition> Conditions() const {
    std::vector<Condition> out;
    if (disableGCCondition) out.push_back(*disableGCCondition);
    if (gcCondition) out.push_back(*gcCondition);
    return out;
  }
};

class Collection final : public GarbageCollection {
 public:
  explicit Collection(Base b) : b_(std::move(b)) {}

  errors::Result<bool> IsEligible(const v1beta1::CommonStatus& st) override {
    auto disabled = b_.Disabled(true);
    if (!disabled) return std::unexpected(disabled.error());
    if (*disabled && **disabled) {
      b_.log.Info("disable garbage collection annotation found.");
      return false;
    }
    const Condition* stored = status::FindStatusCondition(st.conditions, GarbageCollectingCondition);
    b_.gcCondition = stored ? *stored
                            : status::NewCondition(GarbageCollectingCondition, "False",
                                                   b_.gcType + ": " + kNotCollecting, kNotTriggered);
    if (b_.gcCondition->status == "True") return true;
    if (!b_.check) return false;
    auto yes = b_.check();
    if (!yes) return std::unexpected(yes.error());
    if (!*yes) return false;
    b_.log.Info("garbage collection started");
    b_.gcCondition = status::NewCondition(GarbageCollectingCondition, "True", b_.gcType + ": " + kCollecting,
                                          b_.gcType + ": " + kCheckTriggered);
    return true;
  }

  errors::Status Prepare(const v1beta1::CommonStatus& st) override {
    auto e = IsEligible(st);
    if (!e) return std::unexpected(e.error());
    b_.eligible = *e;
    return {};
  }

  errors::Status Cleanup(const ResourcesMap& resources) override {
    b_.log.Info("garbage collection being performed on CR");
    if (b_.cleanupCheck) {
      auto ready = b_.cleanupCheck();
      if (!ready || !*ready) {
        b_.log.Info("garbage collection check failed, did not trigger garbage collect");
        b_.gcCondition = status::NewCondition(GarbageCollectingCondition, "True", b_.gcType + ": " + kCollecting,
                                              b_.gcType + ": " + kCheckTriggered);
        return std::unexpected(ready ? CRNotReadyErr() : ready.error());
      }
    }
    if (auto s = controller_pkg::CleanupResources(b_.reader, b_.base, b_.crObj, resources, b_.deleteFuncs); !s)
      return s;
    b_.gcCondition =
        status::NewCondition(GarbageCollectingCondition, "False", b_.gcType + ": " + kNotCollecting, kNotTriggered);
    b_.log.Info("garbage collection finished");
    return {};
  }

  errors::Status Collect(const ResourcesMap& resources) override {
    if (!b_.eligible) return {};
    auto s = Cleanup(resources);
    if (!s && !IsCRNotReady(s.error())) b_.log.Error(s.error(), "failed to garbage collect resources");
    return s;
  }

  std::vector<Condition> GetConditions() const override { return b_.Conditions(); }
  std::string GetType() const override { return b_.gcType; }
  void SetDeleteFuncs(DeleteFuncs funcs) override { b_.deleteFuncs = std::move(funcs); }

 private:
  Base b_;
};

const DeleteFuncs& ScaleDownTable(std::string_view componentType) {
  using controller_pkg::DeleteUnusedPVCs;
  using controller_pkg::DeleteUnusedRoutes;
  using controller_pkg::DeleteUnusedServices;
  static const DeleteFuncs kAll = {{controller_pkg::K8sServiceType, DeleteUnusedServices},
                                   {controller_pkg::OpenShiftRouteType, DeleteUnusedRoutes},
                                   {controller_pkg::K8sPVCType, DeleteUnusedPVCs}};
  static const DeleteFuncs kNetwork = {{controller_pkg::K8sServiceType, DeleteUnusedServices},
                                       {controller_pkg::OpenShiftRouteType, DeleteUnusedRoutes}};
  static const DeleteFuncs kZookeeper = {{controller_pkg::K8sServiceType, DeleteUnusedServices},
                                         {controller_pkg::K8sPVCType, DeleteUnusedPVCs}};
  static const DeleteFuncs kNone;
  if (componentType == "kafka" || componentType == "quarndb") return kAll;
  if (componentType == "connect" || componentType == "kafkaportico" || componentType == "lexicor") return kNetwork;
  if (componentType == "zookeeper") return kZookeeper;
  return kNone;
}

// An entry of the previous listener map that is gone now, or whose
// external access type changed.
bool ListenersChanged(const json::Value& cur, const json::Value& prev) {
  const json::Value* p = controller_pkg::At(prev, {"status", "listeners"});
  if (p == nullptr || !p->is_object()) return false;
  const json::Value* c = controller_pkg::At(cur, {"status", "listeners"});
  for (const auto& [name, entry] : p->items()) {
    const json::Value* now = c && c->is_object() && c->contains(name) ? &(*c)[name] : nullptr;
    if (now == nullptr) return true;
    std::string type = controller_pkg::StringAt(entry, {"externalAccessType"});
    if (!type.empty() && type != controller_pkg::StringAt(*now, {"externalAccessType"})) return true;
  }
  return false;
}

bool RestConfigChanged(const json::Value& cur, const json::Value& prev) {
  std::string before = controller_pkg::StringAt(prev, {"status", "restConfig", "externalAccessType"});
  return !before.empty() && before != controller_pkg::StringAt(cur, {"status", "restConfig", "externalAccessType"});
}

std::size_t Parts(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), ',')) + 1; }

bool KafkaServicesChanged(const json::Value& cur, const json::Value& prev) {
  const json::Value* p = controller_pkg::At(prev, {"status", "services"});
  if (p == nullptr || !p->is_object()) return false;
  const json::Value* c = controller_pkg::At(cur, {"status", "services"});
  for (const auto& [name, entry] : p->items()) {
    std::string endpoint = controller_pkg::StringAt(entry, {"externalEndpoint"});
    if (endpoint.empty()) continue;
    const json::Value* now = c && c->is_object() && c->contains(name) ? &(*c)[name] : nullptr;
    if (now == nullptr) return true;
    std::string type = controller_pkg::StringAt(entry, {"externalAccessType"});
    if (type.empty()) continue;
    if (type != controller_pkg::StringAt(*now, {"externalAccessType"})) return true;
    if (Parts(controller_pkg::StringAt(*now, {"externalEndpoint"})) < Parts(endpoint)) return true;
  }
  return false;
}

}  // namespace

const errors::ErrorValue& CRNotReadyErr() {
  static const errors::ErrorValue kErr = errors::New("CR is not ready for cleanup");
  return kErr;
}

bool IsCRNotReady(const errors::ErrorValue& err) { return err.get() == CRNotReadyErr().get(); }

DeleteFuncs GetGarbageCollectionFuncs(std::string_view componentType) { return ScaleDownTable(componentType); }

std::unique_ptr<GarbageCollection> NewExternalAccessGarbageCollection(const kube::Reader& reader,
                                                                      const controller_pkg::VanthClient& vc,
                                                                      const json::Value& crObj, const log::Logger& log,
                                                                      Check check, Check cleanupCheck) {
  return std::make_unique<Collection>(Base(reader, vc, crObj, log,
                                           {{controller_pkg::K8sServiceType, controller_pkg::DeleteUnusedServices}},
                                           std::move(check), std::move(cleanupCheck), ExternalAccessType));
}

std::unique_ptr<GarbageCollection> NewSecretGarbageCollection(const kube::Reader& reader,
                                                              const controller_pkg::VanthClient& vc,
                                                              const json::Value& crObj, const log::Logger& log,
                                                              Check check, Check cleanupCheck) {
  return std::make_unique<Collection>(Base(reader, vc, crObj, log,
                                           {{controller_pkg::K8sSecretType, controller_pkg::DeleteUnusedSecrets}},
                                           std::move(check), std::move(cleanupCheck), SecretType));
}

std::unique_ptr<GarbageCollection> NewScaleDownGarbageCollection(const kube::Reader& reader,
                                                                 const controller_pkg::VanthClient& vc,
                                                                 const json::Value& crObj, const log::Logger& log,
                                                                 std::string_view componentType, Check check,
                                                                 Check cleanupCheck) {
  return std::make_unique<Collection>(Base(reader, vc, crObj, log, ScaleDownTable(componentType), std::move(check),
                                           std::move(cleanupCheck), ScaleDownType));
}

struct GarbageCollectionsRunner::State {
  std::vector<std::unique_ptr<GarbageCollection>> members;
  std::vector<GarbageCollection*> queue;
  std::set<std::string> names;  // every collected type name, members or not
  bool eligible = false;
  Base base;
};

GarbageCollectionsRunner::GarbageCollectionsRunner(std::vector<std::unique_ptr<GarbageCollection>> members,
                                                   const kube::Reader& reader, const controller_pkg::VanthClient& vc,
                                                   const json::Value& crObj, const log::Logger& log,
                                                   Check cleanupCheck, std::string type)
    : s_(new State{std::move(members), {}, {}, false,
                   Base(reader, vc, crObj, log, {}, {}, std::move(cleanupCheck), std::move(type))}) {}

GarbageCollectionsRunner::~GarbageCollectionsRunner() = default;

std::string GarbageCollectionsRunner::GetType() const { return s_->base.gcType; }
void GarbageCollectionsRunner::SetDeleteFuncs(DeleteFuncs funcs) { s_->base.deleteFuncs = std::move(funcs); }
std::vector<Condition> GarbageCollectionsRunner::GetConditions() const { return s_->base.Conditions(); }

GarbageCollection* GarbageCollectionsRunner::GetGarbageCollection(std::string_view type) const {
  for (const auto& m : s_->members)
    if (m->GetType() == type) return m.get();
  return nullptr;
}

errors::Result<bool> GarbageCollectionsRunner::IsEligible(const v1beta1::CommonStatus& st) {
  Base& b = s_->base;
  auto disabled = b.Disabled(false);
  if (!disabled) return std::unexpected(disabled.error());
  if (*disabled && **disabled) return false;

  std::set<std::string> names;
  if (const Condition* stored = status::FindStatusCondition(st.conditions, GarbageCollectingCondition);
      stored != nullptr && stored->status == "True") {
    for (auto& name : common::Split(stored->reason, ',')) names.insert(std::move(name));
  }
  const v1beta1::CommonStatus empty;
  for (const auto& m : s_->members) {
    auto yes = m->IsEligible(empty);
    if (!yes) return std::unexpected(yes.error());
    if (*yes) names.insert(m->GetType());
  }
  s_->queue.clear();
  for (const auto& n : names)
    if (GarbageCollection* m = GetGarbageCollection(n)) s_->queue.push_back(m);
  s_->names = names;
  if (!s_->queue.empty()) {
    b.gcCondition = status::NewCondition(GarbageCollectingCondition, "True", kCollecting, JoinSorted(names));
    return true;
  }
  b.gcCondition = status::NewCondition(GarbageCollectingCondition, "False", kNotCollecting, kNotTriggered);
  return false;
}

errors::Status GarbageCollectionsRunner::Prepare(const v1beta1::CommonStatus& st) {
  auto e = IsEligible(st);
  if (!e) return std::unexpected(e.error());
  s_->eligible = *e;
  return {};
}

errors::Status GarbageCollectionsRunner::Cleanup(const ResourcesMap& resources) {
  Base& b = s_->base;
  b.log.Info("garbage collection cleanup", "name", controller_pkg::NameOf(b.crObj), "namespace",
             controller_pkg::NamespaceOf(b.crObj));
  if (b.cleanupCheck) {
    auto ready = b.cleanupCheck();
    if (!ready || !*ready) {
      std::set<std::string> queued;
      for (const auto* m : s_->queue) queued.insert(m->GetType());
      b.gcCondition = status::NewCondition(GarbageCollectingCondition, "True", kCollecting, JoinSorted(queued));
      return std::unexpected(ready ? CRNotReadyErr() : ready.error());
    }
  }
  std::set<std::string> failed;
  errors::ErrorValue last;
  for (auto* m : s_->queue) {
    auto s = m->Cleanup(resources);
    if (s) continue;
    if (!IsCRNotReady(s.error()))
      b.log.Error(s.error(), "garbage collection failed", "garbageCollectionType", m->GetType());
    failed.insert(m->GetType());
    last = s.error();
  }
  if (!failed.empty()) {
    b.gcCondition = status::NewCondition(GarbageCollectingCondition, "True", kCollecting, JoinSorted(failed));
    return std::unexpected(last);
  }
  b.gcCondition = status::NewCondition(GarbageCollectingCondition, "False", b.gcType + ", " + kNotCollecting,
                                       kNotTriggered);
  return {};
}

errors::Status GarbageCollectionsRunner::Collect(const ResourcesMap& resources) {
  if (!s_->eligible) return {};
  auto s = Cleanup(resources);
  if (!s && !IsCRNotReady(s.error())) s_->base.log.Error(s.error(), "failed to garbage collect resources");
  return s;
}

Check ScaleDownCheck(std::int32_t desired, std::int32_t previous) {
  return [=]() -> errors::Result<bool> { return desired < previous; };
}

Check InternalSecretsCheck(std::vector<std::string> current, std::vector<std::string> previous) {
  return [current = std::move(current), previous = std::move(previous)]() -> errors::Result<bool> {
    for (const auto& p : previous)
      if (std::find(current.begin(), current.end(), p) == current.end()) return true;
    return false;
  };
}

Check ExternalAccessCheck(json::Value current, json::Value previous) {
  return [cur = std::move(current), prev = std::move(previous)]() -> errors::Result<bool> {
    const std::string kind = controller_pkg::KindOf(cur);
    if (kind == "Kafka") return ListenersChanged(cur, prev) || KafkaServicesChanged(cur, prev);
    if (kind == "KRaftController") return ListenersChanged(cur, prev);
    if (kind == "Zookeeper" || kind == "Vigilo" || kind == "Connect" || kind == "KafkaPortico")
      return RestConfigChanged(cur, prev);
    if (kind == "Lexicor" || kind == "QuarnDB") return RestConfigChanged(cur, prev) || ListenersChanged(cur, prev);
    return false;
  };
}

Check StatefulSetReplicasCheck(std::int32_t specReplicas, json::Value sts) {
  return [specReplicas, sts = std::move(sts)]() -> errors::Result<bool> {
    return specReplicas == controller_pkg::IntAt(sts, {"status", "replicas"}) && specReplicas == controller_pkg::IntAt(sts, {"status", "readyReplicas"});
  };
}

Check StatefulSetReadyReplicasCheck(std::int32_t specReplicas, json::Value sts) {
  return [specReplicas, sts = std::move(sts)]() -> errors::Result<bool> {
    return specReplicas == controller_pkg::IntAt(sts, {"status", "readyReplicas"});
  };
}

Check PhaseRunningCheck(std::string phase) {
  return [phase = std::move(phase)]() -> errors::Result<bool> { return phase == "RUNNING"; };
}

}  // namespace ostrel::collection

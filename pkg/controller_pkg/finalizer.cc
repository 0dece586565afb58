#include "pkg/controller_pkg/finalizer.h"

#include <algorithm>

#include "pkg/common/names.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;

std::vector<std::string> Finalizers(const json::Value& obj) {
  std::vector<std::string> out;
  const json::Value* f = At(obj, {"metadata", "finalizers"});
  if (f == nullptr || !f->is_array()) return out;
  for (const auto& e : *f)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

void SetFinalizers(json::Value& obj, const std::vector<std::string>& f) {
  json::Value arr = json::Value::array();
  for (const auto& s : f) arr.push_back(s);
  obj["metadata"]["finalizers"] = std::move(arr);
}

bool HasKey(const json::Value& obj, std::string_view key) {
  auto f = Finalizers(obj);
  return std::find(f.begin(), f.end(), key) != f.end();
}

bool DeletionPending(const json::Value& obj) {
  const json::Value* t = At(obj, {"metadata", "deletionTimestamp"});
  return t != nullptr && t->is_string() && !t->get_ref<const std::string&>().empty();
}

bool ForgivenWhenNamespaceGone(std::string_view kind) {
  return kind == "KafkaTopic" || kind == "OstrelRolebinding" || kind == "SchemaExporter" || kind == "Tethra" ||
         kind == "Connector" || kind == "Schema";
}

// Drops the finalizer key and the owner reference of the resource being
// deleted; references to other resources of the same kind stay.
void Detach(json::Value& obj, const std::string& key, const json::Value& crObj) {
  auto f = Finalizers(obj);
  std::erase(f, key);
  SetFinalizers(obj, f);
  const json::Value* refs = At(obj, {"metadata", "ownerReferences"});
  if (refs == nullptr || !refs->is_array()) return;
  const std::string uid = At(crObj, {"metadata", "uid"}) ? At(crObj, {"metadata", "uid"})->get<std::string>() : "";
  json::Value kept = json::Value::array();
  for (const auto& r : *refs) {
    bool own = uid.empty() ? (r.value("kind", "") == KindOf(crObj) && r.value("apiVersion", "") == ApiVersionOf(crObj) &&
                              r.value("name", "") == NameOf(crObj))
                           : r.value("uid", "") == uid;
    if (!own) kept.push_back(r);
  }
  obj["metadata"]["ownerReferences"] = std::move(kept);
}

}  // namespace

bool IsNamespaceAvailable(const kube::Reader& reader, std::string_view ns) {
  auto got = reader.Get(kube::Namespaces, "", ns);
  if (!got) return !kube::IsNotFound(got.error());
  const json::Value* phase = At(*got, {"status", "phase"});
  return !(phase != nullptr && phase->is_string() && *phase == "Terminating");
}

errors::Result<bool> Finalizer::AddOrRemoveFinalizers(std::string_view key, const std::vector<PreDeleteHookFns>& hooks) {
  const std::string kind = KindOf(obj);
  const std::string k(key);
  if (!DeletionPending(obj)) {
    if (!HasKey(obj, key)) {
      log.Debug("adding finalizer for resources", "kind", kind);
      auto s = k8s::SafeUpdate(client, obj, [&k](json::Value& fresh) -> errors::Status {
        auto f = Finalizers(fresh);
        if (std::find(f.begin(), f.end(), k) == f.end()) f.push_back(k);
        SetFinalizers(fresh, f);
        return {};
      });
      if (!s) return std::unexpected(s.error());
    }
    return false;
  }
  std::vector<PreDeleteHookFns> all = hooks;
  all.push_back(RemoveFinalizerFromRefSecret);
  for (const auto& hook : all) {
    auto s = hook(client, reader, obj, log);
    if (s) continue;
    log.Debug("failed to remove finalizer", "error", s.error().Text());
    if (ForgivenWhenNamespaceGone(kind) && !IsNamespaceAvailable(reader, NamespaceOf(obj))) continue;
    return std::unexpected(s.error());
  }
  if (HasKey(obj, key)) {
    log.Debug("finalizer removed", "kind", kind);
    auto s = k8s::SafeUpdate(client, obj, [&k](json::Value& fresh) -> errors::Status {
      auto f = Finalizers(fresh);
      std::erase(f, k);
      SetFinalizers(fresh, f);
      return {};
    });
    if (!s) return std::unexpected(s.error());
    log.Info("finalizers successfully removed", "kind", kind);
  }
  return true;
}

errors::Status RemoveFinalizerFromRefSecret(const kube::Writer& client, const kube::Reader& reader,
                                            const json::Value& crObj, const log::Logger& /*log*/) {
  const std::string ns = NamespaceOf(crObj);
  auto list = reader.List(kube::Secrets, ns);
  if (!list) return std::unexpected(k8s::FromAPIError(list.error()));
  const std::string key = common::SecretFinalizer(KindOf(crObj), NameOf(crObj));
  std::vector<std::string> names;
  for (const auto& s : list->items)
    for (const auto& f : Finalizers(s))
      if (f == key) names.push_back(NameOf(s));
  for (const auto& name : names) {
    auto got = reader.Get(kube::Secrets, ns, name);
    if (!got) {
      if (kube::IsNotFound(got.error())) continue;
      return std::unexpected(k8s::FromAPIError(got.error()));
    }
    Detach(*got, key, crObj);
    if (auto u = client.Update(kube::Secrets, ns, *got); !u) return std::unexpected(k8s::FromAPIError(u.error()));
  }
  return {};
}

errors::Status RemoveFinalizerFromRefConfigMap(const kube::Writer& client, const kube::Reader& reader,
                                               const json::Value& crObj, const log::Logger& /*log*/) {
  StringMap a = AnnotationsOf(crObj);
  auto it = a.find(ann::PodOverlayAnnotation);
  if (it == a.end()) return {};
  const std::string ns = NamespaceOf(crObj);
  auto got = reader.Get(kube::ConfigMaps, ns, it->second);
  if (!got) {
    if (kube::IsNotFound(got.error())) return {};
    return std::unexpected(k8s::FromAPIError(got.error()));
  }
  Detach(*got, common::ConfigMapFinalizer(KindOf(crObj), NameOf(crObj)), crObj);
  if (auto u = client.Update(kube::ConfigMaps, ns, *got); !u) return std::unexpected(k8s::FromAPIError(u.error()));
  return {};
}

}  // namespace ostrel::controller_pkg

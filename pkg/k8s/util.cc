#include "pkg/k8s/util.h"

#include "pkg/k8s/errors.h"
#include "platform/smp/merge_patch.h"

namespace ostrel::k8s {
errors::Status SafeUpdate(const kube::Writer& c, json::Value& obj, const Mutation& mutate, int attempts,
                          const kube::UpdateOptions& opts) {
  if (attempts < 1) attempts = 1;
  auto info = c.ResourceFor(core::StringAt(obj, {"apiVersion"}), core::StringAt(obj, {"kind"}));
  if (!info) return std::unexpected(FromAPIError(info.error()));
  const std::string ns = info->namespaced ? core::MetadataText(obj, "namespace") : std::string();
  const std::string name = core::MetadataText(obj, "name");
  json::Value work = obj;
  for (int i = 0;; ++i) {
    if (mutate) {
      if (auto m = mutate(work); !m) return m;
    }
    auto stored = c.Update(info->GVR(), ns, work, opts);
    if (stored) {
      obj = std::move(*stored);
      return {};
    }
    if (!kube::IsConflict(stored.error()) || i + 1 >= attempts) return std::unexpected(FromAPIError(stored.error()));
    auto fresh = c.Get(info->GVR(), ns, name);
    if (!fresh) return std::unexpected(FromAPIError(fresh.error()));
    work = std::move(*fresh);
    // The list read gives no apiVersion/kind on items, but Get does; keep the
    // caller's in case a cache in front strips them.
    if (!work.contains("apiVersion")) work["apiVersion"] = obj["apiVersion"];
    if (!work.contains("kind")) work["kind"] = obj["kind"];
  }
}

errors::Status PatchObject(const kube::Writer& c, json::Value& obj, const json::Value& mergePatch,
                           std::string_view subresource) {
  obj = smp::JSONMergePatch(obj, mergePatch);
  auto info = c.ResourceFor(core::StringAt(obj, {"apiVersion"}), core::StringAt(obj, {"kind"}));
  if (!info) return std::unexpected(FromAPIError(info.error()));
  const std::string ns = info->namespaced ? core::MetadataText(obj, "namespace") : std::string();
  auto stored = c.Patch(info->GVR(), ns, core::MetadataText(obj, "name"), kube::PatchType::Merge,
                        json::Marshal(mergePatch), {}, subresource);
  if (!stored) return std::unexpected(FromAPIError(stored.error()));
  if (auto m = stored->find("metadata"); m != stored->end() && m->is_object()) {
    if (auto rv = m->find("resourceVersion"); rv != m->end() && rv->is_string()) obj["metadata"]["resourceVersion"] = *rv;
  }
  return {};
}

errors::Result<std::vector<json::Value>> GetStatefulSetPods(const json::Value& sts, const kube::Reader& r) {
  auto list = r.List(kube::Pods, core::MetadataText(sts, "namespace"));
  if (!list) return std::unexpected(FromAPIError(list.error()));
  const std::string uid = core::MetadataText(sts, "uid");
  std::vector<json::Value> pods;
  for (auto& pod : list->items) {
    auto m = pod.find("metadata");
    if (m == pod.end() || !m->is_object()) continue;
    auto refs = m->find("ownerReferences");
    if (refs == m->end() || !refs->is_array()) continue;
    bool owned = false;
    for (const auto& ref : *refs) owned = owned || (!uid.empty() && core::StringAt(ref, {"uid"}) == uid);
    if (owned) pods.push_back(std::move(pod));
  }
  std::int64_t replicas = 1;  // the API server's default when unset
  if (auto s = sts.find("spec"); s != sts.end() && s->is_object()) {
    if (auto rep = s->find("replicas"); rep != s->end() && rep->is_number_integer()) replicas = rep->get<std::int64_t>();
  }
  if (static_cast<std::int64_t>(pods.size()) != replicas) {
    return errors::Fail("Number of pods found for statefulset does not match replica count, found " +
                        std::to_string(pods.size()) + ", replica " + std::to_string(replicas));
  }
  return pods;
}

errors::Result<std::vector<json::Value>> GetStatefulsetPods(const json::Value& sts, const kube::Reader& r) {
  return GetStatefulSetPods(sts, r);
}

errors::Result<json::Value> GetSecrets(std::string_view name, std::string_view ns, const kube::Reader& r) {
  return Wrap(r.Get(kube::Secrets, ns, name));
}

}  // namespace ostrel::k8s

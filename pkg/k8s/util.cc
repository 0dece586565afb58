#include "pkg/k8s/util.h"

#include "pkg/k8s/errors.h"
#include "platform/smp/merge_patch.h"

namespace ostrel::k8s {
namespace {

struct Target {
  kube::GroupVersionResource gvr;
  std::string ns, name;
};

errors::Result<Target> TargetOf(const kube::Writer& c, const json::Value& obj) {
  auto info = c.ResourceFor(core::StringAt(obj, {"apiVersion"}), core::StringAt(obj, {"kind"}));
  if (!info) return std::unexpected(FromAPIError(info.error()));
  return Target{info->GVR(),
                info->namespaced ? core::MetadataText(obj, "namespace") : std::string(),
                core::MetadataText(obj, "name")};
}

// The object read again from the API server after a version conflict, with
// the caller's apiVersion and kind where the read gives none.
errors::Result<json::Value> Reread(const kube::Writer& c, const Target& t, const json::Value& obj) {
  auto fresh = c.GetLatest(t.gvr, t.ns, t.name);
  if (!fresh) return std::unexpected(FromAPIError(fresh.error()));
  if (!fresh->contains("apiVersion")) (*fresh)["apiVersion"] = obj["apiVersion"];
  if (!fresh->contains("kind")) (*fresh)["kind"] = obj["kind"];
  return std::move(*fresh);
}

const json::Value* VersionOf(const json::Value& obj) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return nullptr;
  auto rv = m->find("resourceVersion");
  return rv != m->end() && rv->is_string() && !rv->get_ref<const std::string&>().empty() ? &*rv
                                                                                         : nullptr;
}

}  // namespace

errors::Status SafeUpdate(const kube::Writer& c, json::Value& obj, const Mutation& mutate, int attempts,
                          const kube::UpdateOptions& opts) {
  if (attempts < 1) attempts = 1;
  auto target = TargetOf(c, obj);
  if (!target) return std::unexpected(target.error());
  json::Value work = obj;
  for (int i = 0;; ++i) {
    if (mutate) {
      if (auto m = mutate(work); !m) return m;
    }
    auto stored = c.Update(target->gvr, target->ns, work, opts);
    if (stored) {
      obj = std::move(*stored);
      return {};
    }
    if (!kube::IsConflict(stored.error()) || i + 1 >= attempts) return std::unexpected(FromAPIError(stored.error()));
    auto fresh = Reread(c, *target, obj);
    if (!fresh) return std::unexpected(fresh.error());
    work = std::move(*fresh);
  }
}

errors::Status PatchChange(const kube::Writer& c, json::Value& obj, const Mutation& change,
                           int attempts) {
  if (attempts < 1) attempts = 1;
  auto target = TargetOf(c, obj);
  if (!target) return std::unexpected(target.error());
  json::Value base = obj;
  for (int i = 0;; ++i) {
    json::Value edited = base;
    if (auto m = change(edited); !m) return m;
    auto patch = smp::CreateJSONMergePatch(base, edited);
    if (!patch)
      return errors::Fail("cannot compute the change of " + target->name + ": " + patch.error());
    if (patch->empty()) {
      if (i == 0)
        obj = std::move(edited);
      else if (auto m = change(obj); !m)
        return m;
      return {};
    }
    if (const json::Value* rv = VersionOf(base)) (*patch)["metadata"]["resourceVersion"] = *rv;
    auto stored = c.Patch(target->gvr, target->ns, target->name, kube::PatchType::Merge,
                          json::Marshal(*patch));
    if (stored) {
      if (i == 0) {
        obj = std::move(*stored);
        if (!obj.contains("apiVersion")) obj["apiVersion"] = base["apiVersion"];
        if (!obj.contains("kind")) obj["kind"] = base["kind"];
      } else {
        if (auto m = change(obj); !m) return m;
      }
      return {};
    }
    if (!kube::IsConflict(stored.error()) || i + 1 >= attempts)
      return std::unexpected(FromAPIError(stored.error()));
    auto fresh = Reread(c, *target, obj);
    if (!fresh) return std::unexpected(fresh.error());
    base = std::move(*fresh);
  }
}

errors::Status PatchObject(const kube::Writer& c, json::Value& obj, const json::Value& mergePatch,
                           std::string_view subresource) {
  obj = smp::JSONMergePatch(obj, mergePatch);
  auto target = TargetOf(c, obj);
  if (!target) return std::unexpected(target.error());
  const bool ownVersion = VersionOf(mergePatch) != nullptr;
  const json::Value* rv = ownVersion ? nullptr : VersionOf(obj);
  auto send = [&](const json::Value& patch) {
    return c.Patch(target->gvr, target->ns, target->name, kube::PatchType::Merge,
                   json::Marshal(patch), {}, subresource);
  };
  if (rv != nullptr) {
    json::Value guarded = mergePatch;
    guarded["metadata"]["resourceVersion"] = *rv;
    auto stored = send(guarded);
    if (stored) {
      if (const json::Value* now = VersionOf(*stored)) obj["metadata"]["resourceVersion"] = *now;
      return {};
    }
    if (!kube::IsConflict(stored.error())) return std::unexpected(FromAPIError(stored.error()));
  }
  auto stored = send(mergePatch);
  if (!stored) return std::unexpected(FromAPIError(stored.error()));
  if (ownVersion)
    if (const json::Value* now = VersionOf(*stored)) obj["metadata"]["resourceVersion"] = *now;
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

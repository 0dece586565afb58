#include "pkg/controller_pkg/hash_annotations.h"

#include "pkg/common/hash.h"
#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/util.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;

bool SwitchedOff(const std::map<std::string, std::string>& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && common::EqualFold(it->second, "false");
}

bool IsGeneratedKeyStore(std::string_view name) {
  return name.find("pkcs12") != std::string_view::npos || name.find("generated-jks") != std::string_view::npos;
}

json::Value DataOf(const json::Value& obj) {
  const json::Value* d = At(obj, {"data"});
  return d ? *d : json::Value(nullptr);
}

}  // namespace

void ConfigMapKeyChangedFn(const kube::ObjectMeta& owner, const json::Value& stored, const json::Value& desired,
                           json::Value* statefulSet) {
  if (DataOf(stored) == DataOf(desired)) return;
  if (NameOf(desired) == owner.name + "-shared-config")
    UpdateStatefulSetConfigHashAnnotations(desired, statefulSet, owner.annotations);
}

void UpdateStatefulSetConfigHashAnnotations(const json::Value& configMap, json::Value* statefulSet,
                                            const std::map<std::string, std::string>& crAnnotations) {
  if (statefulSet == nullptr || SwitchedOff(crAnnotations, ann::ConfigRollAnnotation)) return;
  EnsurePodTemplateAnnotations(*statefulSet)[ann::ConfigRevisionAnnotation] = common::GetConfigMapHash(configMap);
}

void UpdateStsTemplateAnnotationWhenInternalTLSSecretChanges(const kube::ObjectMeta& owner, const json::Value& stored,
                                                             const json::Value& desired, json::Value* statefulSet) {
  if (!IsGeneratedKeyStore(NameOf(desired))) return;
  const std::string key = std::string(ann::SecretRevisionAnnotation) + "-for-" + owner.name;
  auto value = [&](const json::Value& obj) {
    StringMap a = AnnotationsOf(obj);
    auto it = a.find(key);
    return it == a.end() ? std::string() : it->second;
  };
  std::string want = value(desired);
  if (want != value(stored)) UpdateStatefulSetSecretHashAnnotations(want, statefulSet, owner.annotations);
}

void UpdateStatefulSetSecretHashAnnotations(std::string_view hash, json::Value* statefulSet,
                                            const std::map<std::string, std::string>& crAnnotations) {
  if (statefulSet == nullptr || SwitchedOff(crAnnotations, ann::SecretRollAnnotation)) return;
  EnsurePodTemplateAnnotations(*statefulSet)[ann::SecretRevisionAnnotation] = std::string(hash);
}

std::string GenerateSecretHash(std::string_view name, std::string_view ns,
                               const std::map<std::string, std::string>& data) {
  return common::GenerateHash(name, ns, data);
}

namespace {

// Carries the annotation keys set, changed or removed between `read` and
// `changed` into `fresh`; keys someone else wrote meanwhile stay.
void MergeAnnotations(const json::Value* read, const json::Value* changed, json::Value& meta) {
  const json::Value none = json::Value::object();
  const json::Value& from = read && read->is_object() ? *read : none;
  const json::Value& to = changed && changed->is_object() ? *changed : none;
  if (changed != nullptr && (!meta.contains("annotations") || !meta["annotations"].is_object()))
    meta["annotations"] = json::Value::object();
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) return;
  json::Value& out = meta["annotations"];
  for (const auto& [key, value] : to.items())
    if (!from.contains(key) || from[key] != value) out[key] = value;
  for (const auto& [key, value] : from.items())
    if (!to.contains(key)) out.erase(key);
  if (changed == nullptr && out.empty()) meta.erase("annotations");
}

std::string OwnerUID(const json::Value& ref) {
  return ref.is_object() && ref.contains("uid") && ref["uid"].is_string() ? ref["uid"].get<std::string>()
                                                                           : std::string();
}

bool SameOwner(const json::Value& a, const json::Value& b) {
  const std::string uid = OwnerUID(a);
  return uid.empty() ? a == b : OwnerUID(b) == uid;
}

const json::Value* FindOwner(const json::Value& list, const json::Value& ref) {
  for (const auto& r : list)
    if (SameOwner(r, ref)) return &r;
  return nullptr;
}

// The owner references added, changed or dropped between `read` and
// `changed`, carried into `fresh` by uid.
void MergeOwners(const json::Value* read, const json::Value* changed, json::Value& meta) {
  const json::Value none = json::Value::array();
  const json::Value& from = read && read->is_array() ? *read : none;
  const json::Value& to = changed && changed->is_array() ? *changed : none;
  const json::Value* stored = At(meta, {"ownerReferences"});
  json::Value out = json::Value::array();
  if (stored != nullptr && stored->is_array())
    for (const auto& r : *stored) {
      const json::Value* was = FindOwner(from, r);
      if (was == nullptr || FindOwner(to, *was) != nullptr) out.push_back(r);
    }
  for (const auto& r : to) {
    const json::Value* was = FindOwner(from, r);
    if (was != nullptr && *was == r) continue;
    json::Value* same = nullptr;
    for (auto& k : out)
      if (SameOwner(k, r)) same = &k;
    if (same != nullptr) *same = r; else out.push_back(r);
  }
  if (out.empty() && changed == nullptr) meta.erase("ownerReferences");
  else meta["ownerReferences"] = std::move(out);
}

}  // namespace

errors::Status UpdateMetadataIfNeeded(const kube::Writer& client, const json::Value& read, json::Value& changed) {
  auto member = [](const json::Value& obj, const char* key) {
    const json::Value* v = At(obj, {"metadata", key});
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  };
  const auto annotations = member(changed, "annotations");
  const auto owners = member(changed, "ownerReferences");
  if (member(read, "annotations") == annotations && member(read, "ownerReferences") == owners) return {};
  // Only this reconcile's own changes are written, as a patch over the object
  // as read (at the version `changed` names: the status writes between moved
  // nothing else), or, after a conflict, over the stored object, which may
  // carry what a user wrote meanwhile (an annotation that asks for an action,
  // a new spec): that stays.
  const auto readAnnotations = member(read, "annotations");
  const auto readOwners = member(read, "ownerReferences");
  auto ptr = [](const std::optional<json::Value>& v) { return v && !v->is_null() ? &*v : nullptr; };
  json::Value base = read;
  base["metadata"]["resourceVersion"] = changed["metadata"].value("resourceVersion", "");
  auto s = k8s::PatchChange(client, base, [&](json::Value& fresh) -> errors::Status {
    json::Value& meta = fresh["metadata"];
    if (readAnnotations != annotations)
      MergeAnnotations(ptr(readAnnotations), ptr(annotations), meta);
    if (readOwners != owners) MergeOwners(ptr(readOwners), ptr(owners), meta);
    return {};
  });
  if (!s) return s;
  changed["metadata"]["resourceVersion"] = base["metadata"]["resourceVersion"];
  return {};
}

}  // namespace ostrel::controller_pkg

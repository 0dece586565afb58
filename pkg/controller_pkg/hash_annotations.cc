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

errors::Status UpdateMetadataIfNeeded(const kube::Writer& client, const json::Value& read, json::Value& changed) {
  auto member = [](const json::Value& obj, const char* key) {
    const json::Value* v = At(obj, {"metadata", key});
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  };
  const auto annotations = member(changed, "annotations");
  const auto owners = member(changed, "ownerReferences");
  if (member(read, "annotations") == annotations && member(read, "ownerReferences") == owners) return {};
  return k8s::SafeUpdate(client, changed, [&](json::Value& fresh) -> errors::Status {
    json::Value& meta = fresh["metadata"];
    if (annotations) meta["annotations"] = *annotations; else meta.erase("annotations");
    if (owners) meta["ownerReferences"] = *owners; else meta.erase("ownerReferences");
    return {};
  });
}

}  // namespace ostrel::controller_pkg

#include "internal/controller/application.h"

#include <algorithm>

#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/typed.h"
#include "pkg/metrics/metrics.h"
#include "pkg/status/status.h"
#include "pkg/workflow/configure/util/util.h"
#include "platform/gotext/gotext.h"

namespace ostrel::controller::detail {

bool Blocked(const kube::ObjectMeta& meta) {
  auto it = meta.annotations.find(controller_pkg::annotations::BlockReconcileAnnotation);
  return it != meta.annotations.end() && gotext::EqualFold(it->second, "true");
}

Outcome ApplyFailed(controller_pkg::EventRecorder& recorder, const log::Logger& log, std::string_view kind,
                    const json::Value& crObj, std::vector<v1beta1::Condition>& conditions,
                    const errors::ErrorValue& err) {
  log.Error(err, "apply failed");
  metrics::ReconcileErrors.Add(1, {{metrics::MetricAttributeControllerKey, std::string(kind)}});
  status::HandleClusterApplyFailedCondition(err.Text(), conditions);
  return controller_pkg::ErrorTypes(recorder, controller_pkg::NameOf(crObj), controller_pkg::NamespaceOf(crObj), crObj,
                                    err, metrics::CountSecretRefError);
}

controller_pkg::Options ApplierOptions(const v1beta1::CommonSpec& spec) {
  controller_pkg::Options o;
  o.InjectLabels = spec.injectLabels;
  o.InjectAnnotations = spec.injectAnnotations;
  o.MountedSecrets = spec.mountedSecrets;
  // A Secret whose data changed may roll the pods: a generated key store
  // whose hash moved stamps the new hash on the pod template.
  o.SecretChangeFxn = [](const kube::ObjectMeta& owner, const json::Value& stored, const json::Value& desired,
                         json::Value* statefulSet) {
    if (SecretDataChanged(stored, desired))
      controller_pkg::UpdateStsTemplateAnnotationWhenInternalTLSSecretChanges(owner, stored, desired, statefulSet);
  };
  return o;
}

bool SecretDataChanged(const json::Value& stored, const json::Value& desired) {
  const json::Value none = json::Value::object();
  const json::Value* before = controller_pkg::At(stored, {"data"});
  const json::Value* after = controller_pkg::At(desired, {"data"});
  return (before ? *before : none) != (after ? *after : none);
}

errors::Status DeleteInternalRolebindings(const kube::Reader& reader,
                                          const controller_pkg::VanthClient& writer,
                                          const json::Value& ownerObj,
                                          const kube::ObjectMeta& owner) {
  auto list = k8s::ListResources<v1beta1::OstrelRolebindingList>(reader, owner.namespace_);
  if (!list) return std::unexpected(list.error());
  const std::string prefix = "internal-" + owner.name + "-";
  if (!list->items) return {};
  for (const auto& rb : *list->items) {
    if (!rb.metadata.name.starts_with(prefix)) continue;
    const bool owned = std::any_of(rb.metadata.ownerReferences.begin(), rb.metadata.ownerReferences.end(),
                                   [&](const kube::OwnerReference& r) { return r.uid == owner.uid && r.controller.value_or(false); });
    if (!owned) continue;
    if (auto st = writer.DeleteResource(ownerObj, k8s::ToObject(rb)); !st) return st;
  }
  return {};
}

void CollectionAndOverlayConditions(const collection::GarbageCollection* runner,
                                    const workflow::podoverlay::PodOverlayManager* overlay,
                                    std::vector<v1beta1::Condition>& conditions) {
  if (runner != nullptr)
    for (auto c : runner->GetConditions()) status::SetStatusCondition(conditions, std::move(c));
  if (overlay != nullptr)
    if (auto c = overlay->GetCondition(conditions)) status::SetStatusCondition(conditions, std::move(*c));
}

}  // namespace ostrel::controller::detail

namespace ostrel::controller {

void KafkaSecretChangedFn(const json::Value& crObj, const kube::ObjectMeta& owner, const json::Value& stored,
                          const json::Value& desired, json::Value* statefulSet) {
  if (workflow::configure::util::IsDynamicConfigSecret(crObj, controller_pkg::NameOf(stored))) return;
  if (!detail::SecretDataChanged(stored, desired)) return;
  controller_pkg::UpdateStsTemplateAnnotationWhenInternalTLSSecretChanges(owner, stored, desired, statefulSet);
}

}  // namespace ostrel::controller

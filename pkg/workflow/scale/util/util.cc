#include "pkg/workflow/scale/util/util.h"

#include "pkg/k8s/core/path.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/json/json.h"

namespace ostrel::workflow::scale::util {
namespace {

const json::Value* Annotation(const json::Value& obj) {
  if (!obj.is_object()) return nullptr;
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return nullptr;
  auto a = m->find("annotations");
  if (a == m->end() || !a->is_object()) return nullptr;
  auto v = a->find(ClusterScaleMetadataAnnotation);
  return v == a->end() ? nullptr : &*v;
}

// Writes the annotation's new value (null removes it) with the resource
// version of the copy the record was computed from: a reconcile that acted
// on an older copy than the stored one (a step another reconcile has since
// recorded) is refused by the API server and comes back on a fresh read,
// instead of writing an earlier state over a later one.
errors::Status patchScaleMetadata(const kube::Writer& c, json::Value& resource, json::Value value) {
  json::Value meta = {{"annotations", {{ClusterScaleMetadataAnnotation, std::move(value)}}}};
  if (auto rv = ostrel::k8s::core::StringAt(resource, {"metadata", "resourceVersion"}); !rv.empty())
    meta["resourceVersion"] = std::move(rv);
  json::Value previous = resource;
  if (auto r = ostrel::k8s::PatchObject(c, resource, {{"metadata", std::move(meta)}}); !r) {
    resource = std::move(previous);  // the copy stays as the server has it
    if (ostrel::k8s::IsConflict(r.error()))
      return std::unexpected(errors::E(errors::KindShrinkRequeue, r.error()));
    return std::unexpected(errors::E(errors::KindOperatorIssue, r.error()));
  }
  return {};
}

errors::Status deleteScaleMetadataFromInstance(const kube::Writer& c, json::Value& resource) {
  if (Annotation(resource) == nullptr) return {};
  return patchScaleMetadata(c, resource, nullptr);
}

}  // namespace

errors::Result<std::optional<ScaleMetadata>> GetScaleMetadata(const json::Value& object) {
  const json::Value* v = Annotation(object);
  if (v == nullptr) return std::nullopt;
  auto m = ScaleMetadata::Unmarshal(v->is_string() ? v->get<std::string>() : json::Marshal(*v));
  if (!m)
    return std::unexpected(errors::E(errors::KindInputValidationError, "annotation " +
                                                                           std::string(ClusterScaleMetadataAnnotation) +
                                                                           " holds no valid scale record: " + m.error()));
  return *m;
}

errors::Status UpdateInstanceWithScaleMetadata(const kube::Writer& c, json::Value& resource,
                                               const std::optional<ScaleMetadata>& record, const log::Logger& log) {
  if (!record) return {};
  if (record->IsDone()) return HandleClusterScaleComplete(c, resource, log);
  return patchScaleMetadata(c, resource, record->Marshal());
}

errors::Status HandleClusterScaleComplete(const kube::Writer& c, json::Value& resource, const log::Logger& log) {
  if (auto r = deleteScaleMetadataFromInstance(c, resource); !r) {
    log.Error(r.error(), "failed to delete cluster scale metadata");
    return r;
  }
  log.Info("cluster scale is done");
  return {};
}

}  // namespace ostrel::workflow::scale::util

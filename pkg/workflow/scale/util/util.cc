#include "pkg/workflow/scale/util/util.h"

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

errors::Status deleteScaleMetadataFromInstance(const kube::Writer& c, json::Value& resource) {
  if (Annotation(resource) == nullptr) return {};
  json::Value patch = {{"metadata", {{"annotations", {{ClusterScaleMetadataAnnotation, nullptr}}}}}};
  if (auto r = ostrel::k8s::PatchObject(c, resource, patch); !r)
    return std::unexpected(errors::E(errors::KindOperatorIssue, r.error()));
  return {};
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
  json::Value patch = {{"metadata", {{"annotations", {{ClusterScaleMetadataAnnotation, record->Marshal()}}}}}};
  if (auto r = ostrel::k8s::PatchObject(c, resource, patch); !r)
    return std::unexpected(errors::E(errors::KindOperatorIssue, r.error()));
  return {};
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

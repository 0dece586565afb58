/*
 * Turns objects into reconcile requests and filters update events by comparing metadata of the old
 * and new object. The closures share no state; the owner mapper carries its own copies of group
 * and kind. Both predicates set just the update filter.
 */
#include "platform/ctrl/handler.h"

#include "platform/ctrl/cache.h"
#include "platform/ctrl/predicate.h"
#include "platform/kube/resources.h"

namespace ostrel::ctrl {

MapFunc EnqueueRequestForObject() {
  return [](const json::Value& obj) {
    return std::vector<Request>{Request{MetadataString(obj, "namespace"), MetadataString(obj, "name")}};
  };
}

MapFunc EnqueueRequestForOwner(std::string ownerGroup, std::string ownerKind, bool onlyController) {
  return [ownerGroup, ownerKind, onlyController](const json::Value& obj) {
    std::vector<Request> out;
    auto m = obj.find("metadata");
    if (m == obj.end() || !m->is_object()) return out;
    auto refs = m->find("ownerReferences");
    if (refs == m->end() || !refs->is_array()) return out;
    for (const auto& ref : *refs) {
      if (!ref.is_object()) continue;
      if (onlyController && !ref.value("controller", false)) continue;
      // The version is ignored, so an owner of group "apps" matches whether the reference says
      // apps/v1 or apps/v1beta1.
      auto [group, version] = kube::SplitApiVersion(ref.value("apiVersion", ""));
      if (group != ownerGroup || ref.value("kind", "") != ownerKind) continue;
      // Owner references carry no namespace, so the request takes the dependent's own.
      out.push_back(Request{MetadataString(obj, "namespace"), ref.value("name", "")});
    }
    return out;
  };
}

Predicate GenerationChangedPredicate() {
  Predicate p;
  p.update = [](const UpdateEvent& e) {
    auto gen = [](const json::Value& o) -> std::int64_t {
      auto m = o.find("metadata");
      if (m == o.end() || !m->is_object()) return 0;
      return m->value("generation", std::int64_t{0});
    };
    // A missing generation reads as 0, so two objects without one compare equal and their update
    // is dropped.
    return gen(e.objectOld) != gen(e.objectNew);
  };
  return p;
}

Predicate ResourceVersionChangedPredicate() {
  Predicate p;
  p.update = [](const UpdateEvent& e) {
    return MetadataString(e.objectOld, "resourceVersion") != MetadataString(e.objectNew, "resourceVersion");
  };
  return p;
}

}  // namespace ostrel::ctrl

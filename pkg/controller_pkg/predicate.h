#pragma once
// The event filter every reconciler installs: which watch events of its
// resource kind and of the objects it owns may start a reconcile. Pure
// functions over the object copies an event carries (JSON documents); the
// controller runtime's predicate plugs these in.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/json/raw.h"

namespace ostrel::controller_pkg {

using AnnotationMap = std::map<std::string, std::string>;

struct Predicate {
  std::function<bool(const nlohmann::ordered_json& oldObj, const nlohmann::ordered_json& newObj)> Update;
  std::function<bool(const nlohmann::ordered_json& obj, bool deleteStateUnknown)> Delete;
  std::function<bool(const nlohmann::ordered_json& obj)> Create;
  // Generic events always pass.
};
Predicate CreatePredicate();

bool UpdateFilter(const nlohmann::ordered_json& oldObj, const nlohmann::ordered_json& newObj);
bool DeleteFilter(const nlohmann::ordered_json& obj, bool deleteStateUnknown);
bool CreateFilter(const nlohmann::ordered_json& obj);

// True when the object must be dropped: managed by the Zephon edition and
// not by its agent.
bool ZephonAgentManagedFilter(const AnnotationMap& labels);

// Annotation changes that ask for a reconcile of any kind.
bool TriggerReconcile(const AnnotationMap& oldA, const AnnotationMap& newA);
bool TriggerKafkaReconcile(const AnnotationMap& oldA, const AnnotationMap& newA);
bool TriggerVanthReconcile(const AnnotationMap& oldA, const AnnotationMap& newA);
bool TriggerSchemaExporterReconcile(const AnnotationMap& oldA, const AnnotationMap& newA);
bool TriggerConnectorReconcile(const AnnotationMap& oldA, const AnnotationMap& newA);

// The key is not "true" (any case) in the old annotations and is in the new.
bool IsAnnotationTrue(std::string_view key, const AnnotationMap& oldA, const AnnotationMap& newA);
bool IsUnblockAnnotation(const AnnotationMap& oldA, const AnnotationMap& newA);
bool IsConfigHashChanged(const AnnotationMap& oldA, const AnnotationMap& newA);
// The JSON version lists of a schema's delete annotation differ.
bool SchemaVersionDeleteAnnotation(std::string_view key, const AnnotationMap& oldA, const AnnotationMap& newA);

}  // namespace ostrel::controller_pkg

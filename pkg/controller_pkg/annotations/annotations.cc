/*
 * Reads typed settings out of string annotations and builds the annotation set for managed
 * objects. The readers look up one key, fall back to a default when it is missing, and hold no
 * state, so they can be called in any order. Merging goes through one helper in which the second
 * map wins, so defaults are passed first and an object's own values second. Two functions also
 * change their argument: the JSON form of DefaultAnnotations may edit a StatefulSet's pod
 * template, and CleanUpForceAnnotations resets switches in place.
 */
#include "pkg/controller_pkg/annotations/annotations.h"

#include <algorithm>

#include "pkg/common/names.h"
#include "pkg/common/text.h"
#include "pkg/k8s/core/path.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg::annotations {
namespace {

// A missing key counts as off, and so does any value other than the word itself: "TRUE" is on,
// while "1", "yes" and an empty value are off.
bool IsTrue(const Annotations& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && common::EqualFold(it->second, "true");
}

// The string members of a JSON annotation map; other values are not
// annotations and are skipped.
Annotations FromJson(const json::Value* v) {
  // A null pointer, a JSON null and any other non-object give an empty map. For example,
  // {"a":"x","b":1} yields only a = x.
  Annotations out;
  if (v == nullptr || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

// Only the kind is lower-cased, so "Kafka" is stored as "kafka"; name and namespace are kept as
// they are.
Annotations ResourceDefaults(std::string_view kind, const kube::ObjectMeta& resource) {
  return Annotations{{CRNameAnnotation, resource.name},
                     {NamespaceAnnotation, resource.namespace_},
                     {TypeAnnotation, common::ToLower(kind)}};
}

}  // namespace

// Works on a copy, so neither input changes: {a:1, b:2} merged with {b:3} gives {a:1, b:3}. An
// empty value in the second map still replaces one in the first.
Annotations MergeMaps(const Annotations& first, const Annotations& second) {
  Annotations out = first;
  for (const auto& [k, v] : second) out[k] = v;
  return out;
}

Annotations DefaultAnnotations(std::string_view resourceKind, const kube::ObjectMeta& resource,
                               json::Value& object) {
  // Points into the document itself and stays null when metadata or its annotations are missing.
  const json::Value* current = nullptr;
  if (object.is_object()) {
    auto meta = object.find("metadata");
    if (meta != object.end() && meta->is_object()) {
      auto ann = meta->find("annotations");
      if (ann != meta->end()) current = &*ann;
    }
  }
  // The strings have to be copied out before the StatefulSet step below: adding members to the
  // document can move its contents and leave the pointer dangling.
  Annotations merged = MergeMaps(ResourceDefaults(resourceKind, resource), FromJson(current));

  auto kind = object.is_object() ? object.find("kind") : object.end();
  if (kind != object.end() && *kind == "StatefulSet") {
    // When this gives null, the monitoring defaults are skipped and the merged annotations are
    // still returned.
    json::Value* ann = k8s::core::EnsureObjectAt(object, {"spec", "template", "metadata", "annotations"});
    if (ann != nullptr) {
      // Existing values win. Rebuilt in key order, as a map is written.
      std::map<std::string, json::Value> m{{PrometheusScrapeAnnotation, "true"},
                                           {PrometheusPortAnnotation, "7778"}};
      // Runs after the defaults are in the map, so that a template's own entry replaces them,
      // whatever its JSON type. With port "9000" and a = "b" already set, the result is a = "b",
      // port "9000", scrape "true".
      for (auto it = ann->begin(); it != ann->end(); ++it) m[it.key()] = it.value();
      // The JSON type keeps members in insertion order, so filling it from the sorted map is what
      // fixes the key order.
      json::Value sorted = json::Value::object();
      for (auto& [k, v] : m) sorted[k] = std::move(v);
      *ann = std::move(sorted);
    }
  }
  return merged;
}

Annotations DefaultAnnotations(std::string_view resourceKind, const kube::ObjectMeta& resource,
                               const kube::ObjectMeta& object) {
  return MergeMaps(ResourceDefaults(resourceKind, resource), object.annotations);
}

// Switches are set to "false" instead of being erased, so a second call finds nothing to reset and
// returns false.
bool CleanUpForceAnnotations(kube::ObjectMeta& resource) {
  if (resource.annotations.empty()) return false;
  bool changed = false;
  for (const char* key : {ForceReconcileAnnotation, ManagedCertForceRenewalAnnotation,
                          ManagedCertForceTruststoreRenewalAnnotation}) {
    if (IsTrue(resource.annotations, key)) {
      resource.annotations[key] = "false";
      changed = true;
    }
  }
  return changed;
}

// The default is on: a missing key, an empty value or "no" all leave shrinking supported.
bool IsClusterShrinkSupported(const Annotations& annotations) {
  auto it = annotations.find(EnableShrinkAnnotation);
  return it == annotations.end() || !common::EqualFold(it->second, "false");
}

// The number is parsed first and its sign checked afterwards, so "abc" carries the parser's own
// message and "-5" the one about negative values. "30" gives 30.
errors::Result<std::int64_t> GetHttpTimeout(const Annotations& annotations) {
  auto it = annotations.find(HttpClientTimeoutAnnotation);
  if (it == annotations.end()) return DefaultHttpTimeoutSeconds;
  auto v = common::Atoi(it->second);
  if (!v) return std::unexpected(errors::E(errors::KindInputValidationError, errors::New(v.error())));
  if (*v < 0) {
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "httpclient timeout value can't be negative"));
  }
  return *v;
}

// Unlike the HTTP time-out, a bad value still comes with usable seconds: "-10" gives 300 and an
// error ending in "-10". An empty error value means that the seconds were accepted or defaulted.
std::pair<std::int64_t, errors::ErrorValue> GetTethraReconcileInterval(const Annotations& annotations) {
  auto it = annotations.find(TethraReconcileIntervalAnnotation);
  if (it == annotations.end()) return {DefaultTethraReconcileIntervalSeconds, {}};
  auto v = common::Atoi(it->second);
  if (!v) {
    return {DefaultTethraReconcileIntervalSeconds,
            errors::E(errors::KindInputValidationError, "invalid tethra reconcile interval value: " + it->second)};
  }
  if (*v < 0) {
    return {DefaultTethraReconcileIntervalSeconds,
            errors::E(errors::KindInputValidationError,
                      "tethra reconcile interval cannot be negative: " + std::to_string(*v))};
  }
  return {*v, {}};
}

errors::Result<std::string> GetDay2DPICPath(std::string_view dir, const kube::ObjectMeta& object) {
  auto it = object.annotations.find(DPICAppendPathAnnotation);
  if (it == object.annotations.end()) return std::string(dir);
  const std::string& append = it->second;
  const std::string annotation = "annotation " + std::string(DPICAppendPathAnnotation);
  // The emptiness test comes first because front() must not be called on an empty string; an empty
  // value goes on to the join below.
  if (!append.empty() && append.front() == '/')
    return std::unexpected(errors::E(errors::KindInputValidationError, annotation + " must be a relative path"));
  // For a directory /mnt/a, "x/../y" gives /mnt/a/y, while "../b" would leave the directory and
  // fails. The helper's error is passed on as the cause.
  auto joined = common::CleanPathUnder(dir, append);
  if (!joined)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     annotation + " must stay under " + std::string(dir),
                                     joined.error()));
  return *joined;
}

// Without the annotation creation is not disabled.
bool IfKRaftControllerCreationDisabled(const kube::ObjectMeta& object) {
  return IsTrue(object.annotations, KRaftMigrationHoldOffAnnotation);
}

bool FormatClusterMetadataEnabled(const Annotations& annotations) {
  return IsTrue(annotations, FormatClusterMetadataInKafka);
}

bool DynamicConfigEnabled(const Annotations& annotations) {
  return IsTrue(annotations, EnableDynamicConfigsAnnotation);
}

// Names are not trimmed: "a, b" gives "a" and " b", so a blank after the comma becomes part of the
// second name.
std::vector<std::string> GetPodsOnMaintenanceMode(const Annotations& annotations) {
  auto it = annotations.find(MaintenanceMode);
  if (it == annotations.end() || it->second.empty()) return {};
  return common::Split(it->second, ',');
}

}  // namespace ostrel::controller_pkg::annotations

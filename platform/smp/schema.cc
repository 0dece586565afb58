// The patch metadata of the built-in kinds the operator writes. It mirrors
// the patchStrategy / patchMergeKey tags of the Kubernetes API types, so that
// a patch computed here means on the API server what it means locally. Lists
// not named here are atomic (replaced whole).
#include <span>
#include <string_view>
#include <unordered_map>

#include "platform/json/json.h"
#include "platform/smp/smp.h"

namespace ostrel::smp {
namespace {

// One field and how its value is merged. The path has no prefix of its own, so one table can serve
// several places in a kind.
struct Row {
  std::string_view path;  // relative to the prefix of the table's use
  FieldMeta meta;
};

FieldMeta MergeBy(std::string key) { return FieldMeta{.merge = true, .merge_key = std::move(key)}; }
// With retain_keys, a patch for an element also lists the fields it should end up with, and the
// others are dropped on apply. That lets a volume move from one source to another without the old
// source staying beside the new one.
FieldMeta MergeRetainBy(std::string key) {
  return FieldMeta{.merge = true, .retain_keys = true, .merge_key = std::move(key)};
}
// An empty merge_key marks a list of plain values, merged as a set.
FieldMeta MergeSet() { return FieldMeta{.merge = true, .merge_key = {}}; }
FieldMeta Atomic() { return FieldMeta{}; }

// Used twice: under "metadata" in the base schema and under "spec.template.metadata" for the pod
// template.
const Row kObjectMeta[] = {
    {"ownerReferences", MergeBy("uid")},
    {"finalizers", MergeSet()},
};

const Row kPodSpec[] = {
    {"containers", MergeBy("name")},
    {"initContainers", MergeBy("name")},
    {"volumes", MergeRetainBy("name")},
    {"imagePullSecrets", MergeBy("name")},
    {"tolerations", Atomic()},
    {"hostAliases", MergeBy("ip")},
    {"topologySpreadConstraints", MergeBy("topologyKey")},
    {"ephemeralContainers", MergeBy("name")},
    {"schedulingGates", MergeBy("name")},
    {"resourceClaims", MergeRetainBy("name")},
};

const Row kContainer[] = {
    {"ports", MergeBy("containerPort")},
    {"env", MergeBy("name")},
    {"volumeMounts", MergeBy("mountPath")},
    {"volumeDevices", MergeBy("devicePath")},
};

const Row kStatefulSetSpec[] = {
    // Atomic on the API server too (and immutable after creation).
    {"volumeClaimTemplates", Atomic()},
};

const Row kServiceSpec[] = {
    {"ports", MergeBy("port")},
};

// Which rows apply to a kind, and under which prefix.
struct Use {
  std::string_view group;
  std::string_view kind;
  std::string_view prefix;
  std::span<const Row> rows;
};

// Prefixes hold field names only, since a list element adds no index to the path:
// "spec.template.spec.containers" joined with "env" covers env in any container of that list. A
// use without rows leaves its kind with just the base schema.
const Use kUses[] = {
    {"apps", "StatefulSet", "spec", kStatefulSetSpec},
    {"apps", "StatefulSet", "spec.template.metadata", kObjectMeta},
    {"apps", "StatefulSet", "spec.template.spec", kPodSpec},
    {"apps", "StatefulSet", "spec.template.spec.containers", kContainer},
    {"apps", "StatefulSet", "spec.template.spec.initContainers", kContainer},
    {"apps", "StatefulSet", "spec.template.spec.ephemeralContainers", kContainer},
    {"", "Service", "spec", kServiceSpec},
    {"", "PersistentVolumeClaim", "", {}},
    {"policy", "PodDisruptionBudget", "", {}},
    {"", "Secret", "", {}},
    {"", "ConfigMap", "", {}},
    {"networking.k8s.io", "Ingress", "", {}},
    {"route.openshift.io", "Route", "", {}},
};

std::string JoinFieldPath(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return std::string(path);
  return std::string(prefix) + "." + std::string(path);
}

Schema BaseSchema() {
  Schema s;
  for (const auto& r : kObjectMeta) s.Set(JoinFieldPath("metadata", r.path), r.meta);
  return s;
}

struct Registry {
  Schema base = BaseSchema();
  std::unordered_map<std::string, Schema> kinds;

  Registry() {
    for (const auto& use : kUses) {
      // Several uses name the same kind. The first one copies the base schema in, and later ones
      // find that entry and add their rows to it.
      auto [it, fresh] = kinds.try_emplace(std::string(use.group) + "/" + std::string(use.kind), base);
      for (const auto& r : use.rows) it->second.Set(JoinFieldPath(use.prefix, r.path), r.meta);
    }
  }
};

const Registry& TheRegistry() {
  // Built on the first call, once even with concurrent callers, and never changed afterwards, so
  // the references handed out by SchemaFor stay valid while the program runs.
  static const Registry registry;
  return registry;
}

}  // namespace

const Schema& SchemaFor(std::string_view group, std::string_view kind) {
  const Registry& r = TheRegistry();
  auto it = r.kinds.find(std::string(group) + "/" + std::string(kind));
  // An unlisted kind, such as a custom resource, gets the metadata rows alone, so its other lists
  // are atomic.
  return it == r.kinds.end() ? r.base : it->second;
}

const Schema& SchemaForObject(const Value& object) {
  std::string_view api_version, kind;
  if (object.is_object()) {
    auto a = object.find("apiVersion");
    if (a != object.end() && a->is_string()) api_version = a->get_ref<const std::string&>();
    auto k = object.find("kind");
    if (k != object.end() && k->is_string()) kind = k->get_ref<const std::string&>();
  }
  auto slash = api_version.find('/');
  // "apps/v1" gives the group "apps"; a plain "v1" has no slash and gives the empty group, which
  // matches the core rows such as Service.
  std::string_view group = slash == std::string_view::npos ? std::string_view() : api_version.substr(0, slash);
  return SchemaFor(group, kind);
}

}  // namespace ostrel::smp

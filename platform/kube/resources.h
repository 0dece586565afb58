#pragma once
// Resource addressing: group/version/resource, and the kind registry that maps
// an object's apiVersion and kind to its resource (the RESTMapper's job, from a
// table instead of discovery).

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kube/errors.h"

namespace ostrel::kube {

struct GroupVersionResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural, lower case
  // "v1" or "apps/v1".
  std::string GroupVersion() const;
  friend bool operator==(const GroupVersionResource&, const GroupVersionResource&) = default;
  friend auto operator<=>(const GroupVersionResource&, const GroupVersionResource&) = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  std::string ApiVersion() const;  // "v1" or "apps/v1"
  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// Splits "apps/v1" into {"apps", "v1"} and "v1" into {"", "v1"}.
std::pair<std::string, std::string> SplitApiVersion(std::string_view apiVersion);

struct ResourceInfo {
  std::string group;
  std::string version;
  std::string kind;      // "StatefulSet"
  std::string resource;  // "statefulsets"
  bool namespaced = true;

  GroupVersionResource GVR() const { return {group, version, resource}; }
  GroupVersionKind GVK() const { return {group, version, kind}; }
  std::string ApiVersion() const { return GVK().ApiVersion(); }
  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

// Kind -> resource table. Default() holds the built-in kinds below and is the
// registry clients use unless given another; more kinds are added with
// Register (the resource model adds its own at start-up). Thread-safe.
class KindRegistry {
 public:
  KindRegistry() = default;
  // A registry holding the built-in table.
  static KindRegistry WithBuiltins();
  // The process-wide registry, starting with the built-in table.
  static KindRegistry& Default();

  KindRegistry(const KindRegistry& other);
  KindRegistry& operator=(const KindRegistry& other);

  // Adds or replaces the entry of info's group, version and kind.
  void Register(const ResourceInfo& info);
  void Register(const std::vector<ResourceInfo>& infos);

  // The entry of an apiVersion ("apps/v1") and kind; NoKindMatch when absent.
  Result<ResourceInfo> Lookup(std::string_view apiVersion, std::string_view kind) const;
  Result<ResourceInfo> Lookup(const GroupVersionKind& gvk) const;
  // The entry of a resource, if registered.
  std::optional<ResourceInfo> LookupResource(const GroupVersionResource& gvr) const;
  std::vector<ResourceInfo> All() const;

 private:
  mutable std::shared_mutex mu_;  // guards kinds_
  std::map<GroupVersionKind, ResourceInfo> kinds_;
};

// The built-in kinds, ready for the resource-addressed verbs.
namespace builtin {
const ResourceInfo& Pod();
const ResourceInfo& Service();
const ResourceInfo& ConfigMap();
const ResourceInfo& Secret();
const ResourceInfo& PersistentVolumeClaim();
const ResourceInfo& PersistentVolume();
const ResourceInfo& Namespace();
const ResourceInfo& Event();  // core v1
const ResourceInfo& ServiceAccount();
const ResourceInfo& Endpoints();
const ResourceInfo& StatefulSet();
const ResourceInfo& Deployment();
const ResourceInfo& PodDisruptionBudget();
const ResourceInfo& Ingress();
const ResourceInfo& Lease();
const ResourceInfo& ValidatingWebhookConfiguration();
const ResourceInfo& EventsV1Event();  // events.k8s.io/v1
const ResourceInfo& Route();
const ResourceInfo& CustomResourceDefinition();
const std::vector<ResourceInfo>& All();
}  // namespace builtin

// Short names for the resource-addressed verbs.
inline const GroupVersionResource Pods{"", "v1", "pods"};
inline const GroupVersionResource Services{"", "v1", "services"};
inline const GroupVersionResource ConfigMaps{"", "v1", "configmaps"};
inline const GroupVersionResource Secrets{"", "v1", "secrets"};
inline const GroupVersionResource PersistentVolumeClaims{"", "v1", "persistentvolumeclaims"};
inline const GroupVersionResource PersistentVolumes{"", "v1", "persistentvolumes"};
inline const GroupVersionResource Namespaces{"", "v1", "namespaces"};
inline const GroupVersionResource Events{"", "v1", "events"};
inline const GroupVersionResource ServiceAccounts{"", "v1", "serviceaccounts"};
inline const GroupVersionResource EndpointsResource{"", "v1", "endpoints"};
inline const GroupVersionResource StatefulSets{"apps", "v1", "statefulsets"};
inline const GroupVersionResource Deployments{"apps", "v1", "deployments"};
inline const GroupVersionResource PodDisruptionBudgets{"policy", "v1", "poddisruptionbudgets"};
inline const GroupVersionResource Ingresses{"networking.k8s.io", "v1", "ingresses"};
inline const GroupVersionResource Leases{"coordination.k8s.io", "v1", "leases"};
inline const GroupVersionResource ValidatingWebhookConfigurations{"admissionregistration.k8s.io", "v1",
                                                                  "validatingwebhookconfigurations"};
inline const GroupVersionResource EventsV1{"events.k8s.io", "v1", "events"};
inline const GroupVersionResource Routes{"route.openshift.io", "v1", "routes"};
inline const GroupVersionResource CustomResourceDefinitions{"apiextensions.k8s.io", "v1",
                                                            "customresourcedefinitions"};

}  // namespace ostrel::kube

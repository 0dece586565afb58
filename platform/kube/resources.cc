/*
 * Holds the table of built-in kinds and the registry that resolves kinds to resources and back.
 * Each built-in entry is a function-local static, created on first use, so other static
 * initialisers can call it in whatever order they run. A registry copies these entries into a map
 * keyed by group, version and kind; lookups share its lock, changes take it exclusively, and
 * results are returned as copies that stay valid after later changes.
 */
#include "platform/kube/resources.h"

#include <mutex>

namespace ostrel::kube {

std::string GroupVersionResource::GroupVersion() const { return group.empty() ? version : group + "/" + version; }
std::string GroupVersionKind::ApiVersion() const { return group.empty() ? version : group + "/" + version; }

std::pair<std::string, std::string> SplitApiVersion(std::string_view apiVersion) {
  // Only the first slash splits: "apps/v1" gives "apps" and "v1", and a text without one is a
  // version of the core group, whose name is empty.
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return {"", std::string(apiVersion)};
  return {std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1))};
}

namespace builtin {
// Defines one accessor per kind. A new kind also needs its declaration in the header and an entry
// in All() below, or WithBuiltins will not register it.
#define OSTREL_KIND(fn, g, v, k, r, ns)            \
  const ResourceInfo& fn() {                       \
    static const ResourceInfo info{g, v, k, r, ns}; \
    return info;                                   \
  }
OSTREL_KIND(Pod, "", "v1", "Pod", "pods", true)
OSTREL_KIND(Service, "", "v1", "Service", "services", true)
OSTREL_KIND(ConfigMap, "", "v1", "ConfigMap", "configmaps", true)
OSTREL_KIND(Secret, "", "v1", "Secret", "secrets", true)
OSTREL_KIND(PersistentVolumeClaim, "", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", true)
OSTREL_KIND(PersistentVolume, "", "v1", "PersistentVolume", "persistentvolumes", false)
OSTREL_KIND(Namespace, "", "v1", "Namespace", "namespaces", false)
OSTREL_KIND(Event, "", "v1", "Event", "events", true)
OSTREL_KIND(ServiceAccount, "", "v1", "ServiceAccount", "serviceaccounts", true)
OSTREL_KIND(Endpoints, "", "v1", "Endpoints", "endpoints", true)
OSTREL_KIND(StatefulSet, "apps", "v1", "StatefulSet", "statefulsets", true)
OSTREL_KIND(Deployment, "apps", "v1", "Deployment", "deployments", true)
OSTREL_KIND(PodDisruptionBudget, "policy", "v1", "PodDisruptionBudget", "poddisruptionbudgets", true)
OSTREL_KIND(Ingress, "networking.k8s.io", "v1", "Ingress", "ingresses", true)
OSTREL_KIND(Lease, "coordination.k8s.io", "v1", "Lease", "leases", true)
OSTREL_KIND(ValidatingWebhookConfiguration, "admissionregistration.k8s.io", "v1",
            "ValidatingWebhookConfiguration", "validatingwebhookconfigurations", false)
OSTREL_KIND(EventsV1Event, "events.k8s.io", "v1", "Event", "events", true)
OSTREL_KIND(Route, "route.openshift.io", "v1", "Route", "routes", true)
OSTREL_KIND(CustomResourceDefinition, "apiextensions.k8s.io", "v1", "CustomResourceDefinition",
            "customresourcedefinitions", false)
#undef OSTREL_KIND

const std::vector<ResourceInfo>& All() {
  static const std::vector<ResourceInfo> all{
      Pod(), Service(), ConfigMap(), Secret(), PersistentVolumeClaim(), PersistentVolume(), Namespace(),
      Event(), ServiceAccount(), Endpoints(), StatefulSet(), Deployment(), PodDisruptionBudget(), Ingress(),
      Lease(), ValidatingWebhookConfiguration(), EventsV1Event(), Route(), CustomResourceDefinition()};
  return all;
}
}  // namespace builtin

KindRegistry KindRegistry::WithBuiltins() {
  KindRegistry r;
  r.Register(builtin::All());
  return r;
}

KindRegistry& KindRegistry::Default() {
  // Allocated once and never deleted, so the registry can still be used while other static objects
  // are being destroyed at exit.
  static KindRegistry* r = new KindRegistry(WithBuiltins());
  return *r;
}

KindRegistry::KindRegistry(const KindRegistry& other) {
  // Only the source needs locking, since nobody else can see the object under construction yet.
  std::shared_lock lock(other.mu_);
  kinds_ = other.kinds_;
}

KindRegistry& KindRegistry::operator=(const KindRegistry& other) {
  if (this == &other) return *this;
  std::map<GroupVersionKind, ResourceInfo> copy;
  {
    // Copying under the source's lock and storing under our own means the two are never held
    // together. Two threads running a = b and b = a therefore cannot deadlock.
    std::shared_lock lock(other.mu_);
    copy = other.kinds_;
  }
  std::unique_lock lock(mu_);
  kinds_ = std::move(copy);
  return *this;
}

void KindRegistry::Register(const ResourceInfo& info) {
  std::unique_lock lock(mu_);
  kinds_[info.GVK()] = info;
}

void KindRegistry::Register(const std::vector<ResourceInfo>& infos) {
  std::unique_lock lock(mu_);
  // One lock covers the whole batch, so readers see none or all of it; within a batch, a later
  // entry with the same key replaces an earlier one.
  for (const auto& i : infos) kinds_[i.GVK()] = i;
}

Result<ResourceInfo> KindRegistry::Lookup(std::string_view apiVersion, std::string_view kind) const {
  auto [g, v] = SplitApiVersion(apiVersion);
  return Lookup(GroupVersionKind{g, v, std::string(kind)});
}

Result<ResourceInfo> KindRegistry::Lookup(const GroupVersionKind& gvk) const {
  std::shared_lock lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return std::unexpected(NoKindMatchError(gvk.ApiVersion(), gvk.kind));
  return it->second;
}

std::optional<ResourceInfo> KindRegistry::LookupResource(const GroupVersionResource& gvr) const {
  std::shared_lock lock(mu_);
  // The map is keyed by kind, so finding a resource is a linear scan; if two kinds share a
  // resource, the first in key order wins.
  for (const auto& [k, info] : kinds_) {
    if (info.group == gvr.group && info.version == gvr.version && info.resource == gvr.resource) return info;
  }
  return std::nullopt;
}

std::vector<ResourceInfo> KindRegistry::All() const {
  std::shared_lock lock(mu_);
  std::vector<ResourceInfo> out;
  for (const auto& [k, info] : kinds_) out.push_back(info);
  return out;
}

}  // namespace ostrel::kube

/*
 * Looks up entries by linear search in the table that Kinds() returns, and flattens that table
 * into registry entries for the API client. Lookups return pointers into the table itself, so
 * callers do not own them.
 */
#include "api/v1beta1/scheme.h"

namespace ostrel::v1beta1 {

const KindInfo* KindByName(std::string_view kind) {
  for (const auto& k : Kinds())
    if (k.kind == kind || k.listKind == kind) return &k;
  return nullptr;
}

const KindInfo* KindByResource(std::string_view resource) {
  for (const auto& k : Kinds()) {
    if (k.plural == resource || k.singular == resource) return &k;
    for (auto s : k.shortNames)
      if (s == resource) return &k;
  }
  return nullptr;
}

std::vector<kube::ResourceInfo> ResourceInfos() {
  std::vector<kube::ResourceInfo> out;
  for (const auto& k : Kinds()) {
    // Both entries carry the same plural, so a list is addressed through its items' resource.
    for (auto name : {k.kind, k.listKind})
      out.push_back({std::string(GroupVersion.Group), std::string(GroupVersion.Version), std::string(name),
                     std::string(k.plural), k.namespaced});
  }
  return out;
}

void RegisterKinds(kube::KindRegistry& r) { r.Register(ResourceInfos()); }

}  // namespace ostrel::v1beta1

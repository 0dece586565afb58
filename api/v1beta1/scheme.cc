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
    for (auto name : {k.kind, k.listKind})
      out.push_back({std::string(GroupVersion.Group), std::string(GroupVersion.Version), std::string(name),
                     std::string(k.plural), k.namespaced});
  }
  return out;
}

void RegisterKinds(kube::KindRegistry& r) { r.Register(ResourceInfos()); }

std::expected<void, std::string> Scheme::AddKnownType(const GroupVersionInfo& gv, const KindInfo& k) {
  for (auto name : {k.kind, k.listKind}) {
    std::string key = gv.String() + "/" + std::string(name);
    auto [it, added] = byKey_.emplace(key, &k);
    if (!added && it->second != &k) return std::unexpected("kind " + key + " registered twice");
  }
  return {};
}

const KindInfo* Scheme::Lookup(std::string_view apiVersion, std::string_view kind) const {
  std::string key = std::string(apiVersion) + "/" + std::string(kind);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : it->second;
}

std::expected<void, std::string> SchemeBuilderList::AddToScheme(Scheme& s) const {
  for (const auto& f : functions)
    if (auto r = f(s); !r) return r;
  return {};
}

const SchemeBuilderList& SchemeBuilder() {
  static const SchemeBuilderList builder = [] {
    SchemeBuilderList b{GroupVersion, {}};
    for (const auto& k : Kinds())
      b.functions.push_back([&k](Scheme& s) { return s.AddKnownType(GroupVersion, k); });
    return b;
  }();
  return builder;
}

std::expected<void, std::string> AddToScheme(Scheme& s) { return SchemeBuilder().AddToScheme(s); }

}  // namespace ostrel::v1beta1

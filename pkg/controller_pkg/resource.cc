#include "pkg/controller_pkg/resource.h"

#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/hash_annotations.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;

// Injected metadata: injected values win, except on Services, whose own
// labels and annotations are kept.
void AddInjected(json::Value& obj, const StringMap& injLabels, const StringMap& injAnnotations, bool injectedWin) {
  auto merge = [&](StringMap own, const StringMap& inj) {
    for (const auto& [k, v] : inj) {
      if (injectedWin) {
        own[k] = v;
      } else {
        own.emplace(k, v);
      }
    }
    return own;
  };
  if (!injLabels.empty()) SetLabels(obj, merge(LabelsOf(obj), injLabels));
  if (!injAnnotations.empty()) SetAnnotations(obj, merge(AnnotationsOf(obj), injAnnotations));
}

class ResourceImpl final : public Resource {
 public:
  ResourceImpl(const kube::Writer& client, const VanthClient& vc, Options o)
      : labels_(std::move(o.InjectLabels)),
        annotations_(std::move(o.InjectAnnotations)),
        secretChangeFnx_(std::move(o.SecretChangeFxn)),
        configChangeFnx_(std::move(o.ConfigMapChangeFxn)),
        mountedSecrets_(std::move(o.MountedSecrets)),
        vanthClient_(vc),
        client_(client) {}

  Applied CreateOrUpdateK8sResources(const json::Value& crObj, ResourcesMap& resources) const override;
  errors::Status UpdateOrRemoveAnnotations(json::Value& crObj) const override;

 private:
  errors::Status CheckMountedSecrets(const json::Value& crObj) const;

  StringMap labels_, annotations_;
  HandleSecretChangeFn secretChangeFnx_;
  HandleConfigMapChangeFn configChangeFnx_;
  std::vector<v1beta1::MountedSecrets> mountedSecrets_;
  const VanthClient& vanthClient_;
  const kube::Writer& client_;
};

errors::Status ResourceImpl::CheckMountedSecrets(const json::Value& crObj) const {
  if (mountedSecrets_.empty()) return {};
  auto list = client_.List(kube::Secrets, NamespaceOf(crObj));
  if (!list) return std::unexpected(k8s::FromAPIError(list.error()));
  std::set<std::string> names;
  for (const auto& s : list->items) names.insert(NameOf(s));
  for (const auto& m : mountedSecrets_) {
    if (!names.contains(m.secretRef))
      return std::unexpected(errors::E(errors::KindK8sSecretIssue,
                                       "missing secretRef " + std::string(m.secretRef) +
                                           " configured in spec.mountedSecrets"));
  }
  return {};
}

Resource::Applied ResourceImpl::CreateOrUpdateK8sResources(const json::Value& crObj, ResourcesMap& resources) const {
  auto fail = [](errors::ErrorValue e) { return Applied{nullptr, std::move(e)}; };
  json::Value* sts = nullptr;
  if (auto it = resources.find(K8sStatefulSetType); it != resources.end() && !it->second.empty()) sts = &it->second[0];

  if (auto s = CheckMountedSecrets(crObj); !s) return fail(s.error());
  if (!labels_.empty())
    if (auto s = labels::ValidateLabels(labels_); !s) return fail(s.error());
  if (!annotations_.empty())
    if (auto s = labels::ValidateAnnotations(annotations_); !s) return fail(s.error());

  auto ownerMeta = MetaOf(crObj);
  if (!ownerMeta) return fail(ownerMeta.error());
  const StringMap crAnnotations = AnnotationsOf(crObj);

  auto each = [&](Type t, auto&& fn) -> errors::Status {
    auto it = resources.find(t);
    if (it == resources.end()) return {};
    for (auto& obj : it->second)
      if (auto s = fn(obj); !s) return s;
    return {};
  };
  auto writeUpdate = [&](json::Value& obj) -> errors::Status {
    AddInjected(obj, labels_, annotations_, true);
    json::Value current;
    return vanthClient_.CreateOrUpdateResource(crObj, obj, current);
  };
  auto writePatch = [&](json::Value& obj) -> errors::Status {
    AddInjected(obj, labels_, annotations_, true);
    json::Value current;
    return vanthClient_.CreateOrPatch(crObj, obj, current);
  };

  // PodDisruptionBudgets.
  auto pdbDisabled = crAnnotations.find(ann::DisablePDBAnnotation);
  if (pdbDisabled != crAnnotations.end() && common::EqualFold(pdbDisabled->second, "true")) {
    if (auto s = each(K8sPDBType,
                      [&](json::Value& obj) { return vanthClient_.DeleteResource(crObj, obj); });
        !s)
      return fail(s.error());
  } else if (auto s = each(K8sPDBType, writeUpdate); !s) {
    return fail(s.error());
  }
  // A Secret or ConfigMap, followed by its change hook.
  auto writeThenHook = [&](const HandleSecretChangeFn& hook) {
    return [&, &hook = hook](json::Value& obj) -> errors::Status {
      AddInjected(obj, labels_, annotations_, true);
      json::Value current;
      if (auto w = vanthClient_.CreateOrUpdateResource(crObj, obj, current); !w) return w;
      if (hook) hook(*ownerMeta, current, obj, sts);
      return {};
    };
  };
  if (auto s = each(K8sSecretType, writeThenHook(secretChangeFnx_)); !s) return fail(s.error());
  // Services: their own metadata wins over the injected one.
  if (auto s = each(K8sServiceType,
                    [&](json::Value& obj) -> errors::Status {
                      AddInjected(obj, labels_, annotations_, false);
                      json::Value current;
                      auto w = vanthClient_.CreateOrPatch(crObj, obj, current);
                      if (!w && k8s::IsInvalid(w.error()))
                        return std::unexpected(errors::E(errors::KindK8sInvalidResourceStatus, w.error()));
                      return w;
                    });
      !s)
    return fail(s.error());
  if (auto s = each(K8sIngressType, writePatch); !s) return fail(s.error());
  if (auto s = each(OpenShiftRouteType, writeUpdate); !s) return fail(s.error());
  if (auto s = each(K8sConfigMapType, writeThenHook(configChangeFnx_)); !s) return fail(s.error());
  if (auto s = each(K8sPVCType, writePatch); !s) return fail(s.error());

  Applied out{nullptr, {}};
  if (sts != nullptr) {
    AddInjected(*sts, labels_, annotations_, true);
    if (auto s = vanthClient_.CreateOrUpdateResource(crObj, *sts, out.statefulSet); !s) return fail(s.error());
  }
  const StringMap crLabels = LabelsOf(crObj);
  if (auto s = each(OstrelRolebindingType,
                    [&](json::Value& obj) -> errors::Status {
                      StringMap l = LabelsOf(obj);
                      for (const auto& [k, v] : crLabels) l[k] = v;
                      SetLabels(obj, l);
                      json::Value current;
                      return vanthClient_.CreateOrUpdateResource(crObj, obj, current);
                    });
      !s)
    out.err = s.error();
  return out;
}

errors::Status ResourceImpl::UpdateOrRemoveAnnotations(json::Value& crObj) const {
  auto meta = MetaOf(crObj);
  if (!meta) return std::unexpected(meta.error());
  if (!ann::CleanUpForceAnnotations(*meta)) return {};
  // Only the switches are written, over the object as stored.
  return k8s::PatchChange(client_, crObj, [](json::Value& fresh) -> errors::Status {
    auto m = MetaOf(fresh);
    if (!m) return std::unexpected(m.error());
    if (ann::CleanUpForceAnnotations(*m)) SetAnnotations(fresh, m->annotations);
    return {};
  });
}

struct KindInfo {
  kube::GroupVersionResource gvr;
  const char* apiVersion;
  const char* kind;
};

errors::Status DeleteUnused(const kube::Reader& reader, const VanthClient& vc, const json::Value& crObj,
                            const Objects& rendered, const KindInfo& k, bool routes) {
  const std::set<std::string> keep = GetNamesOfResources(rendered);
  const ListOptionsFor opts = CRResourcesListOptions(crObj);
  auto list = reader.List(k.gvr, opts.ns, opts.options);
  if (!list) {
    // Without the Route API there are no Routes to collect.
    if (routes && (kube::IsNotFound(list.error()) || kube::IsNoKindMatch(list.error()))) return {};
    return std::unexpected(k8s::FromAPIError(list.error()));
  }
  for (auto& obj : list->items) {
    if (keep.contains(NameOf(obj))) continue;
    obj["apiVersion"] = k.apiVersion;
    obj["kind"] = k.kind;
    if (auto s = vc.DeleteResource(crObj, obj); !s) return s;
  }
  return {};
}

}  // namespace

std::string_view KindName(Type t) {
  switch (t) {
    case K8sSecretType: return "Secret";
    case K8sServiceType: return "Service";
    case K8sIngressType: return "Ingress";
    case OpenShiftRouteType: return "Route";
    case K8sConfigMapType: return "ConfigMap";
    case K8sPVCType: return "PersistentVolumeClaim";
    case K8sPDBType: return "PodDisruptionBudget";
    case K8sStatefulSetType: return "StatefulSet";
    case OstrelRolebindingType: return "OstrelRolebinding";
  }
  return "";
}

std::unique_ptr<Resource> NewResource(const kube::Writer& client, const VanthClient& vanthClient, Options options) {
  if (!options.ConfigMapChangeFxn) options.ConfigMapChangeFxn = ConfigMapKeyChangedFn;
  if (options.WorkLoadType == controller_pkg::WorkLoadType::Unset)
    options.WorkLoadType = controller_pkg::WorkLoadType::StatefulSetType;
  return std::make_unique<ResourceImpl>(client, vanthClient, std::move(options));
}

std::set<std::string> GetNamesOfResources(const Objects& objects) {
  std::set<std::string> out;
  for (const auto& o : objects) out.insert(NameOf(o));
  return out;
}

ListOptionsFor CRResourcesListOptions(const json::Value& crObj) {
  ListOptionsFor out;
  out.ns = NamespaceOf(crObj);
  kube::ObjectMeta meta;
  meta.name = NameOf(crObj);
  meta.namespace_ = out.ns;
  std::string sel;
  for (const auto& [k, v] : labels::Labels(KindOf(crObj), meta)) {
    if (!sel.empty()) sel += ",";
    sel += k + "=" + v;
  }
  out.options.labelSelector = sel;
  return out;
}

errors::Status DeleteUnusedServices(const kube::Reader& r, const VanthClient& vc, const json::Value& cr,
                                    const Objects& rendered) {
  return DeleteUnused(r, vc, cr, rendered, {kube::Services, "v1", "Service"}, false);
}
errors::Status DeleteUnusedRoutes(const kube::Reader& r, const VanthClient& vc, const json::Value& cr,
                                  const Objects& rendered) {
  return DeleteUnused(r, vc, cr, rendered, {kube::Routes, "route.openshift.io/v1", "Route"}, true);
}
errors::Status DeleteUnusedSecrets(const kube::Reader& r, const VanthClient& vc, const json::Value& cr,
                                   const Objects& rendered) {
  return DeleteUnused(r, vc, cr, rendered, {kube::Secrets, "v1", "Secret"}, false);
}
errors::Status DeleteUnusedPVCs(const kube::Reader& r, const VanthClient& vc, const json::Value& cr,
                                const Objects& rendered) {
  if (rendered.empty()) return {};
  return DeleteUnused(r, vc, cr, rendered, {kube::PersistentVolumeClaims, "v1", "PersistentVolumeClaim"}, false);
}

errors::ErrorValue JoinErrors(const std::vector<errors::ErrorValue>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errors::New("1 error occurred:\n\t* " + errs[0].Text() + "\n\n");
  std::string lines;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) lines += "\n\t";
    lines += "* " + errs[i].Text();
  }
  return errors::New(std::to_string(errs.size()) + " errors occurred:\n\t" + lines + "\n\n");
}

errors::Status CleanupResources(const kube::Reader& reader, const VanthClient& vc, const json::Value& crObj,
                                const ResourcesMap& resources, const DeleteFuncs& funcs) {
  static const Objects kNone;
  std::vector<errors::ErrorValue> errs;
  for (const auto& [type, fn] : funcs) {
    auto it = resources.find(type);
    if (auto s = fn(reader, vc, crObj, it == resources.end() ? kNone : it->second); !s) errs.push_back(s.error());
  }
  if (errs.empty()) return {};
  return std::unexpected(JoinErrors(errs));
}

}  // namespace ostrel::controller_pkg

#pragma once
// The resources map a workload builder renders, its applier (every object
// written through the VanthClient in one fixed order, with the change hooks
// between the Secrets and ConfigMaps and the StatefulSet), and the deletion
// of the resource's objects that are no longer rendered.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/errors/errors.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::controller_pkg {

// The kinds a resources map holds.
enum class Type {
  K8sSecretType,
  K8sServiceType,
  K8sIngressType,  // networking.k8s.io/v1
  OpenShiftRouteType,
  K8sConfigMapType,
  K8sPVCType,
  K8sPDBType,
  K8sStatefulSetType,  // exactly one StatefulSet
  OstrelRolebindingType,
};
using enum Type;
// The kind name of a type ("Secret", "Service", ...).
std::string_view KindName(Type t);

using Objects = std::vector<nlohmann::ordered_json>;
using ResourcesMap = std::map<Type, Objects>;

// Hooks called right after a Secret or ConfigMap was written, with the
// stored object before the write (the created copy after a create), the
// desired one and the desired StatefulSet, which they may change.
using HandleSecretChangeFn = std::function<void(const kube::ObjectMeta& owner, const nlohmann::ordered_json& stored,
                                                const nlohmann::ordered_json& desired,
                                                nlohmann::ordered_json* statefulSet)>;
using HandleConfigMapChangeFn = HandleSecretChangeFn;

enum class WorkLoadType { Unset, StatefulSetType };

struct Options {
  std::map<std::string, std::string> InjectLabels;
  std::map<std::string, std::string> InjectAnnotations;
  std::vector<v1beta1::MountedSecrets> MountedSecrets;
  HandleSecretChangeFn SecretChangeFxn;
  HandleConfigMapChangeFn ConfigMapChangeFxn;  // default ConfigMapKeyChangedFn
  controller_pkg::WorkLoadType WorkLoadType = controller_pkg::WorkLoadType::Unset;
};

class Resource {
 public:
  virtual ~Resource() = default;
  // Writes the map in its fixed order and stops at the first failure; gives
  // the StatefulSet as stored before its write (null without one). A failure
  // of the role bindings comes with the StatefulSet.
  struct Applied {
    nlohmann::ordered_json statefulSet;
    errors::ErrorValue err;
  };
  virtual Applied CreateOrUpdateK8sResources(const nlohmann::ordered_json& crObj, ResourcesMap& resources) const = 0;
  // Resets the one-shot force switches and writes the resource back only
  // when that changed anything.
  virtual errors::Status UpdateOrRemoveAnnotations(nlohmann::ordered_json& crObj) const = 0;
};

// `client` and `vanthClient` must outlive the applier.
std::unique_ptr<Resource> NewResource(const kube::Writer& client, const VanthClient& vanthClient, Options options);

std::set<std::string> GetNamesOfResources(const Objects& objects);
// The resource's namespace and a selector of its standard labels.
struct ListOptionsFor {
  std::string ns;
  kube::ListOptions options;
};
ListOptionsFor CRResourcesListOptions(const nlohmann::ordered_json& crObj);

// Deletes the resource's labelled objects of one kind whose names are not
// rendered. A delete function of garbage collection.
using DeleteFunc = std::function<errors::Status(const kube::Reader& reader, const VanthClient& vc,
                                                const nlohmann::ordered_json& crObj, const Objects& rendered)>;
errors::Status DeleteUnusedServices(const kube::Reader& reader, const VanthClient& vc,
                                    const nlohmann::ordered_json& crObj, const Objects& rendered);
errors::Status DeleteUnusedRoutes(const kube::Reader& reader, const VanthClient& vc,
                                  const nlohmann::ordered_json& crObj, const Objects& rendered);
errors::Status DeleteUnusedSecrets(const kube::Reader& reader, const VanthClient& vc,
                                   const nlohmann::ordered_json& crObj, const Objects& rendered);
// An absent or empty rendered list deletes no claim: data volumes go only
// when other claims are still rendered.
errors::Status DeleteUnusedPVCs(const kube::Reader& reader, const VanthClient& vc,
                                const nlohmann::ordered_json& crObj, const Objects& rendered);

using DeleteFuncs = std::map<Type, DeleteFunc>;
// Runs every function (all of them, also after failures) on the rendered
// objects of its type; failures are joined into one error.
errors::Status CleanupResources(const kube::Reader& reader, const VanthClient& vc, const nlohmann::ordered_json& crObj,
                                const ResourcesMap& resources, const DeleteFuncs& funcs);
// "1 error occurred:\n\t* a\n\n" / "2 errors occurred:\n\t* a\n\t* b\n\n".
errors::ErrorValue JoinErrors(const std::vector<errors::ErrorValue>& errs);

}  // namespace ostrel::controller_pkg

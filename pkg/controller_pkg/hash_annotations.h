#pragma once
// Fingerprints of configuration and secret material on a StatefulSet's pod
// template, so that a changed ConfigMap or Secret restarts the pods; and the
// write-back of a resource whose own annotations or owner references changed.

#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"
#include "platform/kube/meta.h"

namespace ostrel::controller_pkg {

// The default ConfigMap hook: a changed "<resource>-shared-config" stamps
// the configuration fingerprint on the desired StatefulSet.
void ConfigMapKeyChangedFn(const kube::ObjectMeta& owner, const nlohmann::ordered_json& stored,
                           const nlohmann::ordered_json& desired, nlohmann::ordered_json* statefulSet);
void UpdateStatefulSetConfigHashAnnotations(const nlohmann::ordered_json& configMap, nlohmann::ordered_json* statefulSet,
                                            const std::map<std::string, std::string>& crAnnotations);
// For generated key-store Secrets ("pkcs12", "generated-jks" in the name):
// stamps the per-resource hash annotation when it changed.
void UpdateStsTemplateAnnotationWhenInternalTLSSecretChanges(const kube::ObjectMeta& owner,
                                                             const nlohmann::ordered_json& stored,
                                                             const nlohmann::ordered_json& desired,
                                                             nlohmann::ordered_json* statefulSet);
void UpdateStatefulSetSecretHashAnnotations(std::string_view hash, nlohmann::ordered_json* statefulSet,
                                            const std::map<std::string, std::string>& crAnnotations);
// The ten-character Secret content hash of the Kubernetes tools.
std::string GenerateSecretHash(std::string_view name, std::string_view ns,
                               const std::map<std::string, std::string>& data);
// Writes the changes of annotations and owner references between `read` (the
// resource as the reconcile read it) and `changed` (at the version a status
// write may have moved it to), when there are any: a merge patch of those
// alone, guarded by that version, and after a conflict laid over the stored
// object (k8s::PatchChange). `changed` takes the new version only when its
// own held.
errors::Status UpdateMetadataIfNeeded(const kube::Writer& client, const nlohmann::ordered_json& read,
                                      nlohmann::ordered_json& changed);

}  // namespace ostrel::controller_pkg

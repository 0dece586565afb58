#pragma once
// The pieces of a workload's pod template that every builder assembles the
// same way: ports, probes, claim templates, affinity, pull secrets and
// policy, tolerations, pod labels and annotations, the user's volumes and
// mounted Secrets, the environment, security contexts, grace period, spread
// constraints, priority class, service account and the memory figure of the
// configuration builders.
//
// Every list comes back in a fixed order or sorted, so that the same resource
// always gives the same pod template (the roll decision compares its hash).
// Kubernetes types are their JSON documents; an absent pod template, or an
// absent field of it, means nothing is configured.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/transformers/util/secret_volume_mapping.h"
#include "platform/json/json.h"

namespace ostrel::transformers::pod_template {

using PodTemplate = std::optional<v1beta1::K8sPodTemplate>;
using Objects = std::vector<json::Value>;
using StringMap = std::map<std::string, std::string>;

// The list as one JSON array, as a pod template's fields hold it.
json::Value ToArray(const Objects& list);

enum class ProbeType { HTTP = 0, TCP = 1 };

// The probe a builder wants when the user configures nothing; a timing of 0
// is left to the API server's defaults.
struct DefaultProbe {
  ProbeType Type = ProbeType::HTTP;
  std::string Path;
  std::int32_t Port = 0;
  std::int32_t InitialDelaySeconds = 0;
  std::int32_t TimeOutSeconds = 0;
  std::int32_t PeriodSeconds = 0;
  std::int32_t FailureThreshold = 0;
  std::int32_t SuccessThreshold = 0;
};

inline constexpr std::int64_t defaultTerminationGracePeriodSeconds = 30;
inline constexpr char DefaultImagePullPolicy[] = "IfNotPresent";
inline constexpr char DummyStorageClassName[] = "dummy";
// The API server refuses claim templates without a storage request; the
// placeholders ask for one byte of the class "dummy", which never provisions.
inline constexpr char PlaceholderClaimSize[] = "1";

// ---- ports: "jmx" 7203, "jolokia" 7777, "prometheus" 7778 and the
// component's, sorted by name (a component port named like a monitoring one
// is kept beside it).
Objects ContainerPort(const Objects& ports);
Objects ServicePort(const Objects& ports);

// ---- probes: the user's readiness or liveness entry over the builder's
// default (a made-up HTTP "/" on 80 when the builder has none); the default
// is never changed, so liveness starts from it too.
std::optional<json::Value> ReadinessProbe(const std::optional<DefaultProbe>& probe, const PodTemplate& podTemplate);
std::optional<json::Value> LivenessProbe(const std::optional<DefaultProbe>& probe, const PodTemplate& podTemplate);
// The user's settings over the record: a port or timing above 0 and a
// non-empty path replace the record's own.
DefaultProbe WithProbeSettings(DefaultProbe probe, const v1beta1::Readiness& settings);
// The same with the pod template's readiness settings, if any: for builders
// whose one record serves both probes, so that readiness settings reach the
// liveness probe too.
DefaultProbe WithReadinessSettings(DefaultProbe probe, const PodTemplate& podTemplate);

// ---- StatefulSet pieces
// Placeholder claim templates (ReadWriteOnce, storage class "dummy", one byte),
// sorted by name; the builders create every pod's claim themselves.
Objects VolumeClaimTemplate(const std::vector<std::string>& names);
// One pod per node when asked for, merged with the user's affinity (user
// terms first); never absent ({} when nothing is set).
json::Value Affinity(bool oneReplicaPerNode, std::string_view name, std::string_view ns,
                     const PodTemplate& podTemplate);
json::Value MergeAffinity(const std::optional<json::Value>& first, const std::optional<json::Value>& second);
json::Value PodAntiAffinityRequired(std::string_view name, std::string_view ns);
json::Value PodAntiAffinityPreferred(std::string_view name, std::string_view ns);
// Local object references sorted by name; none for no names.
std::optional<Objects> ImagePullSecret(const std::vector<std::string>& names);
std::string ImagePullPolicy(std::string_view policy);
// The user's tolerations sorted by key (equal keys keep their order); none
// without any.
std::optional<Objects> Tolerations(const PodTemplate& podTemplate);
// The user's pod labels and annotations after the operator's checks; none
// without any.
errors::Result<std::optional<StringMap>> PodLabels(const PodTemplate& podTemplate);
errors::Result<std::optional<StringMap>> PodAnnotations(const PodTemplate& podTemplate);

// ---- the user's volumes (shared with the pod overlay's checks)
// A user volume name may appear once and may not be one the builder generated.
errors::Status ValidateCustomVolumes(const Objects& generated, const Objects& user);
// The same by mount path.
errors::Status ValidateCustomVolumeMounts(const Objects& generated, const Objects& user);

// The volumes and mounts of spec.mountedSecrets ("ref-passthrough-<secret>"
// at "/mnt/secrets/<secret>"); a Secret the builder already mounts stops the
// list with kind 3. Sorts each entry's key items in place.
struct MountedSecretList {
  Objects volumes;
  Objects volumeMounts;
  errors::ErrorValue err;
};
MountedSecretList ArbitraryMountedSecretList(const util::SecretVolumeMap& secretVolumeMap,
                                             std::vector<v1beta1::MountedSecrets>& mountedSecrets);

// Sorted by name (mounts by their volume name, not path).
Objects Volumes(Objects volumes);
Objects VolumeMounts(Objects mounts);

// ---- container settings
// TARSEL_POD_ID, HOST_IP, POD_IP, POD_NAME, POD_NAMESPACE from the downward
// API, then the user's variables in their order.
Objects EnvVars(const PodTemplate& podTemplate);
// The defaults, then OPERATOR_VANTH_TYPE = typeName.
Objects InitContainerEnvVars(std::string_view typeName);
json::Value ApplicationContainerResources(const PodTemplate& podTemplate);
std::optional<json::Value> SecurityContext(const PodTemplate& podTemplate);
// The user's, else run as user 1001, non-root, file-system group 1001.
json::Value PodSecurityContext(const PodTemplate& podTemplate);
std::string ServiceAccountName(const PodTemplate& podTemplate);
std::int64_t TerminationGracePeriod(const PodTemplate& podTemplate);
std::optional<Objects> TopologySpreadConstraints(const PodTemplate& podTemplate);
std::string PriorityClassName(const PodTemplate& podTemplate);
// The memory request (or, without one, the memory limit) in canonical text
// with one trailing "i" cut ("4Gi" gives "4G"); empty when neither is set.
std::string RetrieveMemoryFromPodResources(const PodTemplate& podTemplate);
std::string DummyPtr();

}  // namespace ostrel::transformers::pod_template

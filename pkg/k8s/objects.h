#pragma once
// The Kubernetes objects every component builder assembles (init container,
// probe, Services, the StatefulSet skeleton, the claims' volume mode), the
// writing of the KRaft cluster id onto PersistentVolumes, and getters of core
// objects. Objects are JSON documents in the API's own shape.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::k8s {

using StringMap = std::map<std::string, std::string>;

// The user's `headlessService` section of a resource.
using HeadlessServiceSettings = v1beta1::HeadlessService;

// limits cpu "0.5", memory "1Gi"; requests cpu "0.1", memory "0.5Gi".
json::Value InitContainerResources();
// The configuration init container: waits for the rendered pod settings, then
// runs the image's start script.
json::Value DefaultInitContainer(std::string_view image, std::string_view imagePullPolicy,
                                 const json::Value& volumeMounts, const json::Value& env,
                                 const json::Value& securityContext);
json::Value HTTPProbe(std::string_view path, std::int32_t port, std::int32_t initialDelaySeconds,
                      std::int32_t timeoutSeconds, std::int32_t periodSeconds, std::int32_t failureThreshold,
                      std::int32_t successThreshold);
// A probe with a TCP socket action on the port (a number) and the timings.
json::Value TCPSocketProbe(std::int32_t port, std::int32_t initialDelaySeconds, std::int32_t timeoutSeconds,
                           std::int32_t periodSeconds, std::int32_t failureThreshold, std::int32_t successThreshold);
// An environment variable from the pod's downward API ("metadata.name", ...).
json::Value EnvVarPath(std::string_view name, std::string_view fieldPath);
// A volume projecting the whole Secret, or the listed key items; no default
// mode.
json::Value SecretVolume(std::string_view volumeName, std::string_view secretName);
json::Value SecretVolumeWithItems(std::string_view volumeName, std::string_view secretName, const json::Value& items);
// A mount that is not read-only and has no sub-path.
json::Value VolumeMount(std::string_view name, std::string_view mountPath);

// The user maps checked with the labels package's ValidateLabels and
// ValidateAnnotations; nullopt when the section or its map is absent or empty.
errors::Result<std::optional<StringMap>> HeadlessServiceLabels(const HeadlessServiceSettings* section);
errors::Result<std::optional<StringMap>> HeadlessServiceAnnotations(const HeadlessServiceSettings* section);
// The component's headless Service (named after it, cluster IP "None"); the
// validation errors of the user's maps are returned unchanged.
errors::Result<json::Value> HeadlessService(std::string_view componentName, std::string_view ns,
                                            const HeadlessServiceSettings* section, const json::Value& ports);
json::Value EnterpriseLoadBalancer(std::string_view componentName, std::string_view ns, std::string_view serviceName,
                                   const json::Value& ports, std::string_view externalTrafficPolicy,
                                   const std::vector<std::string>& loadBalancerSourceRanges,
                                   bool publishNotReadyAddresses);
json::Value NodePortService(std::string_view serviceName, std::string_view ns, std::string_view componentName,
                            const json::Value& ports, bool publishNotReadyAddresses);
json::Value StatefulSet(std::string_view name, std::string_view ns, std::string_view serviceAccountName,
                        std::int32_t replicas, const json::Value& containers, const json::Value& volumes);

bool ShouldOverrideVolumeMode(const StringMap& annotations);
// "Block" or "Filesystem" from the resource's annotation; any other value is
// logged and ignored.
std::optional<std::string> PVCVolumeMode(const StringMap& annotations, const log::Logger& log);

// Writes the cluster id of a Kafka or KRaftController (status.clusterID,
// status.replicas) onto the PersistentVolumes of its data claims; other kinds
// and an empty id do nothing. Missing claims and volumes are skipped.
errors::Status UpdateKRaftClusterIDInPVs(const kube::Writer& c, const json::Value& resource);

// Getters of core objects; read failures are returned as they are.
errors::Result<json::Value> GetPod(const kube::Reader& r, std::string_view name, std::string_view ns);
errors::Result<json::Value> GetPersistentVolumeClaim(const kube::Reader& r, std::string_view name,
                                                     std::string_view ns);
errors::Result<json::Value> GetPersistentVolume(const kube::Reader& r, std::string_view name);
errors::Result<json::Value> GetNamespace(const kube::Reader& r, std::string_view name);
errors::Result<json::Value> GetStatefulSet(const kube::Reader& r, std::string_view name, std::string_view ns);
// A missing Secret is an Error of kind KindK8sSecretIssue "secretRef %s not
// found"; other read failures are returned as they are.
errors::Result<json::Value> GetSecret(const kube::Reader& r, std::string_view ns, std::string_view name);

}  // namespace ostrel::k8s

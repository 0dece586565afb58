/*
 * Builds Kubernetes objects as JSON documents and does a few cluster reads and writes around them.
 * The Service builders and the StatefulSet take their selector from one helper, so pods made from
 * the template match the Services built for the same component name and namespace. User labels and
 * annotations are validated before a headless Service is assembled. The cluster id travels from a
 * resource's status to its claims and on to the volumes bound to them, and a volume that already
 * carries it is not written again.
 */
#include "pkg/k8s/objects.h"

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"

namespace ostrel::k8s {
namespace {

namespace ann = controller_pkg::annotations;

// A new map on every call: the selector and the pod template's labels must
// not share one.
json::Value SelectorLabels(std::string_view name, std::string_view ns) {
  json::Value m = json::Value::object();
  for (const auto& [k, v] : controller_pkg::labels::MatchLabelSelector(name, ns)) m[k] = v;
  return m;
}

json::Value ToJSON(const StringMap& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : m) v[k] = val;
  return v;
}

// Runs the given check on a user map and hands back a copy. Failure travels in the outer result
// and absence in the inner optional, so a caller tests both; a null or empty map skips the check.
template <class Validate>
errors::Result<std::optional<StringMap>> Validated(const StringMap* m, Validate validate) {
  if (m == nullptr || m->empty()) return std::optional<StringMap>();
  if (auto s = validate(*m); !s) return std::unexpected(s.error());
  return std::optional<StringMap>(*m);
}

json::Value NameAndNamespace(std::string_view name, std::string_view ns) {
  return json::Value{{"name", name}, {"namespace", ns}};
}

}  // namespace

json::Value InitContainerResources() {
  return json::Value{{"limits", {{"cpu", "0.5"}, {"memory", "1Gi"}}},
                     {"requests", {{"cpu", "0.1"}, {"memory", "0.5Gi"}}}};
}

json::Value DefaultInitContainer(std::string_view image, std::string_view imagePullPolicy,
                                 const json::Value& volumeMounts, const json::Value& env,
                                 const json::Value& securityContext) {
  json::Value c = json::Value::object();
  c["name"] = "config-init-container";
  c["image"] = image;
  // With -c the shell takes the next argument as the whole script, so the loop and the start call
  // must stay together in one array element.
  c["command"] = json::Value::array({"/bin/sh", "-xc"});
  // The loop looks for the file every 10 seconds and has no limit of its own, so the container
  // does not reach the start script until the template exists.
  c["args"] = json::Value::array(
      {"until [ -f /mnt/config/init/template.jsonnet ]; do echo \"file not found\"; sleep 10s; done; /opt/startup.sh"});
  if (!env.is_null() && !env.empty()) c["env"] = env;
  c["resources"] = InitContainerResources();
  if (!volumeMounts.is_null() && !volumeMounts.empty()) c["volumeMounts"] = volumeMounts;
  if (!imagePullPolicy.empty()) c["imagePullPolicy"] = imagePullPolicy;
  // Unlike env and volumeMounts above, an empty object is kept here: null alone means absent.
  if (!securityContext.is_null()) c["securityContext"] = securityContext;
  return c;
}

namespace {
// The timing fields of a probe as the API's JSON form carries them: a zero
// is left out (the server's defaults then apply, as they would to a zero),
// so a stored probe compares equal to the one built again.
json::Value ProbeTimings(json::Value probe, std::int32_t initialDelaySeconds, std::int32_t timeoutSeconds,
                         std::int32_t periodSeconds, std::int32_t successThreshold, std::int32_t failureThreshold) {
  // Writes into the by-value copy of the probe, so the caller's document is not changed.
  auto put = [&probe](const char* key, std::int32_t v) {
    if (v != 0) probe[key] = v;
  };
  put("initialDelaySeconds", initialDelaySeconds);
  put("timeoutSeconds", timeoutSeconds);
  put("periodSeconds", periodSeconds);
  put("successThreshold", successThreshold);
  put("failureThreshold", failureThreshold);
  return probe;
}
}  // namespace

json::Value HTTPProbe(std::string_view path, std::int32_t port, std::int32_t initialDelaySeconds,
                      std::int32_t timeoutSeconds, std::int32_t periodSeconds, std::int32_t failureThreshold,
                      std::int32_t successThreshold) {
  // The two thresholds change places on the way: this function takes failure before success,
  // ProbeTimings success before failure. All are int32, so a mix-up would compile.
  return ProbeTimings(json::Value{{"httpGet", {{"path", path}, {"port", port}, {"scheme", "HTTP"}}}},
                      initialDelaySeconds, timeoutSeconds, periodSeconds, successThreshold, failureThreshold);
}

json::Value TCPSocketProbe(std::int32_t port, std::int32_t initialDelaySeconds, std::int32_t timeoutSeconds,
                           std::int32_t periodSeconds, std::int32_t failureThreshold, std::int32_t successThreshold) {
  // The thresholds are swapped here too, as in HTTPProbe.
  return ProbeTimings(json::Value{{"tcpSocket", {{"port", port}}}}, initialDelaySeconds, timeoutSeconds,
                      periodSeconds, successThreshold, failureThreshold);
}

json::Value EnvVarPath(std::string_view name, std::string_view fieldPath) {
  // The doubled braces matter: a list of pairs becomes an object, while a lone pair of strings
  // would become a two-element array.
  return json::Value{{"name", name}, {"valueFrom", {{"fieldRef", {{"fieldPath", fieldPath}}}}}};
}

json::Value SecretVolume(std::string_view volumeName, std::string_view secretName) {
  return json::Value{{"name", volumeName}, {"secret", {{"secretName", secretName}}}};
}

json::Value SecretVolumeWithItems(std::string_view volumeName, std::string_view secretName, const json::Value& items) {
  return json::Value{{"name", volumeName}, {"secret", {{"secretName", secretName}, {"items", items}}}};
}

json::Value VolumeMount(std::string_view name, std::string_view mountPath) {
  return json::Value{{"name", name}, {"mountPath", mountPath}};
}

errors::Result<std::optional<StringMap>> HeadlessServiceLabels(const HeadlessServiceSettings* section) {
  // A missing section is passed on as a null map, which Validated treats like an empty one.
  return Validated(section ? &section->labels : nullptr, controller_pkg::labels::ValidateLabels);
}

errors::Result<std::optional<StringMap>> HeadlessServiceAnnotations(const HeadlessServiceSettings* section) {
  return Validated(section ? &section->annotations : nullptr, controller_pkg::labels::ValidateAnnotations);
}

errors::Result<json::Value> HeadlessService(std::string_view componentName, std::string_view ns,
                                            const HeadlessServiceSettings* section, const json::Value& ports) {
  // Annotations are checked before labels, so when both maps are bad the caller gets the
  // annotation error.
  auto annotations = HeadlessServiceAnnotations(section);
  if (!annotations) return std::unexpected(annotations.error());
  auto labels = HeadlessServiceLabels(section);
  if (!labels) return std::unexpected(labels.error());
  // A missing section and an unset field both mean true. The field is tested for presence before
  // its value is read, so an explicit false is kept.
  bool publish = section && section->publishNotReadyAddresses ? *section->publishNotReadyAddresses : true;
  json::Value meta = NameAndNamespace(componentName, ns);
  if (*labels) meta["labels"] = ToJSON(**labels);
  if (*annotations) meta["annotations"] = ToJSON(**annotations);
  json::Value spec = json::Value::object();
  // A null argument becomes an empty array, so the document does not carry a null in place of the
  // list.
  spec["ports"] = ports.is_null() ? json::Value::array() : ports;
  spec["selector"] = SelectorLabels(componentName, ns);
  // This value makes the Service headless: cluster DNS answers with the pods' own addresses
  // instead of one virtual address.
  spec["clusterIP"] = "None";
  spec["publishNotReadyAddresses"] = publish;
  return json::Value{{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", meta}, {"spec", spec}};
}

// The Service goes by serviceName but selects pods by componentName, so it can stand beside the
// component's headless Service and reach the same pods.
json::Value EnterpriseLoadBalancer(std::string_view componentName, std::string_view ns, std::string_view serviceName,
                                   const json::Value& ports, std::string_view externalTrafficPolicy,
                                   const std::vector<std::string>& loadBalancerSourceRanges,
                                   bool publishNotReadyAddresses) {
  json::Value spec = json::Value::object();
  spec["ports"] = ports.is_null() ? json::Value::array() : ports;
  spec["selector"] = SelectorLabels(componentName, ns);
  spec["type"] = "LoadBalancer";
  // An empty policy or range list is left out of the document instead of being sent as an empty
  // value.
  if (!externalTrafficPolicy.empty()) spec["externalTrafficPolicy"] = externalTrafficPolicy;
  if (!loadBalancerSourceRanges.empty()) spec["loadBalancerSourceRanges"] = loadBalancerSourceRanges;
  spec["publishNotReadyAddresses"] = publishNotReadyAddresses;
  return json::Value{{"apiVersion", "v1"},
                     {"kind", "Service"},
                     {"metadata", NameAndNamespace(serviceName, ns)},
                     {"spec", spec}};
}

// The Service name comes first and the component name third, the reverse of
// EnterpriseLoadBalancer. Both are string views, so swapped arguments compile and give a selector
// that matches the wrong pods.
json::Value NodePortService(std::string_view serviceName, std::string_view ns, std::string_view componentName,
                            const json::Value& ports, bool publishNotReadyAddresses) {
  json::Value spec = json::Value::object();
  spec["ports"] = ports.is_null() ? json::Value::array() : ports;
  spec["selector"] = SelectorLabels(componentName, ns);
  spec["type"] = "NodePort";
  spec["publishNotReadyAddresses"] = publishNotReadyAddresses;
  return json::Value{{"apiVersion", "v1"},
                     {"kind", "Service"},
                     {"metadata", NameAndNamespace(serviceName, ns)},
                     {"spec", spec}};
}

json::Value StatefulSet(std::string_view name, std::string_view ns, std::string_view serviceAccountName,
                        std::int32_t replicas, const json::Value& containers, const json::Value& volumes) {
  json::Value podSpec = json::Value::object();
  podSpec["volumes"] = volumes.is_null() ? json::Value::array() : volumes;
  podSpec["containers"] = containers.is_null() ? json::Value::array() : containers;
  if (!serviceAccountName.empty()) podSpec["serviceAccountName"] = serviceAccountName;
  json::Value tmpl = {{"metadata", {{"name", name}, {"labels", SelectorLabels(name, ns)}}}, {"spec", podSpec}};
  json::Value spec = json::Value::object();
  spec["replicas"] = replicas;
  // Must equal the template's labels above, since the API server rejects a StatefulSet whose
  // selector does not match its own template. Both come from the same call with the same
  // arguments.
  spec["selector"] = {{"matchLabels", SelectorLabels(name, ns)}};
  spec["template"] = std::move(tmpl);
  // Names the governing Service. HeadlessService called with the same component name makes the
  // Service that this refers to.
  spec["serviceName"] = name;
  // With Parallel the pods are created and deleted without waiting for the previous ordinal to be
  // ready or gone.
  spec["podManagementPolicy"] = "Parallel";
  return json::Value{{"kind", "StatefulSet"},
                     {"apiVersion", "apps/v1"},
                     {"metadata", NameAndNamespace(name, ns)},
                     {"spec", spec}};
}

// Presence alone counts: this is true even for a value that PVCVolumeMode then rejects.
bool ShouldOverrideVolumeMode(const StringMap& annotations) {
  return annotations.contains(ann::PVCVolumeModeAnnotation);
}

std::optional<std::string> PVCVolumeMode(const StringMap& annotations, const log::Logger& log) {
  if (!ShouldOverrideVolumeMode(annotations)) return std::nullopt;
  const std::string& v = annotations.at(ann::PVCVolumeModeAnnotation);
  // The comparison is case-sensitive, so "block" is logged and gives the same result as no
  // annotation.
  if (v == "Block" || v == "Filesystem") return v;
  log.Info("invalid volume mode. ignoring the override", "volumeMode", v);
  return std::nullopt;
}

namespace {

// Compares the volume as just read with the wanted id and returns early when they agree, so
// repeated calls cause no further updates.
errors::Status UpdatePVClusterIDAnnotation(const kube::Writer& c, json::Value& pv, const std::string& id) {
  const std::string key(ann::KRaftClusterIDAnnotation);
  const auto& meta = pv["metadata"];
  // meta is a const reference, and operator[] on a const object needs the key to exist, so
  // contains has to come first.
  if (meta.contains("annotations") && meta["annotations"].is_object()) {
    auto it = meta["annotations"].find(key);
    if (it != meta["annotations"].end() && it->is_string() && it->get<std::string>() == id) return {};
  }
  // The change is made on the document handed to the callback, not on pv, and sets one key so that
  // the other annotations there survive.
  return SafeUpdate(c, pv, [&](json::Value& obj) -> errors::Status {
    auto& m = obj["metadata"];
    if (!m.contains("annotations") || !m["annotations"].is_object()) m["annotations"] = json::Value::object();
    m["annotations"][key] = id;
    return {};
  });
}

}  // namespace

// Stops at the first failure other than not found, leaving the volumes of lower ordinals
// annotated. Calling it again is harmless to those, as their id already matches.
errors::Status UpdateKRaftClusterIDInPVs(const kube::Writer& c, const json::Value& resource) {
  std::string kind = resource.value("kind", "");
  if (kind != "Kafka" && kind != "KRaftController") return {};
  // A named const local, so that both arms of the conditionals below are lvalues of one type and
  // status and meta bind by reference without a copy.
  const json::Value empty = json::Value::object();
  const json::Value& status = resource.contains("status") && resource["status"].is_object() ? resource["status"] : empty;
  std::string id = status.value("clusterID", "");
  if (id.empty()) return {};
  // A missing or non-integer count becomes 0, and the loop then does not run.
  std::int64_t replicas = status.contains("replicas") && status["replicas"].is_number_integer()
                              ? status["replicas"].get<std::int64_t>()
                              : 0;
  const auto& meta = resource.contains("metadata") ? resource["metadata"] : empty;
  std::string name = meta.value("name", "");
  std::string ns = meta.value("namespace", "");
  // Claims are found by name, not by listing. With name "kafka" and 3 replicas the loop reads
  // data0-kafka-0, data0-kafka-1 and data0-kafka-2; claims of ordinals at or above the count are
  // not touched.
  for (std::int64_t i = 0; i < replicas; ++i) {
    auto pvc = c.Get(kube::PersistentVolumeClaims, ns, "data0-" + name + "-" + std::to_string(i));
    if (!pvc) {
      // A gap does not end the loop, because a higher ordinal may still have its claim.
      if (kube::IsNotFound(pvc.error())) continue;
      return std::unexpected(FromAPIError(pvc.error()));
    }
    std::string volume;
    if (pvc->contains("spec") && (*pvc)["spec"].is_object()) volume = (*pvc)["spec"].value("volumeName", "");
    if (volume.empty()) continue;  // not bound yet: there is no volume to annotate
    // PersistentVolumes are cluster-scoped, hence the empty namespace.
    auto pv = c.Get(kube::PersistentVolumes, "", volume);
    if (!pv) {
      if (kube::IsNotFound(pv.error())) continue;
      return std::unexpected(FromAPIError(pv.error()));
    }
    // The type fields are filled in when the read document lacks them, before it is used for an
    // update.
    if (!pv->contains("apiVersion")) (*pv)["apiVersion"] = "v1";
    if (!pv->contains("kind")) (*pv)["kind"] = "PersistentVolume";
    if (auto s = UpdatePVClusterIDAnnotation(c, *pv, id); !s) return s;
  }
  return {};
}

// The order here is name, then namespace, while the client's Get and GetSecret take the namespace
// first. A swapped call compiles and looks up the wrong object.
errors::Result<json::Value> GetPod(const kube::Reader& r, std::string_view name, std::string_view ns) {
  return Wrap(r.Get(kube::Pods, ns, name));
}
errors::Result<json::Value> GetPersistentVolumeClaim(const kube::Reader& r, std::string_view name,
                                                     std::string_view ns) {
  return Wrap(r.Get(kube::PersistentVolumeClaims, ns, name));
}
errors::Result<json::Value> GetPersistentVolume(const kube::Reader& r, std::string_view name) {
  return Wrap(r.Get(kube::PersistentVolumes, "", name));
}
errors::Result<json::Value> GetNamespace(const kube::Reader& r, std::string_view name) {
  return Wrap(r.Get(kube::Namespaces, "", name));
}
errors::Result<json::Value> GetStatefulSet(const kube::Reader& r, std::string_view name, std::string_view ns) {
  return Wrap(r.Get(kube::StatefulSets, ns, name));
}

// The not-found reply is replaced by a new Error that does not hold the API error, so IsNotFound
// is false for it. Callers tell this case by its kind, KindK8sSecretIssue.
errors::Result<json::Value> GetSecret(const kube::Reader& r, std::string_view ns, std::string_view name) {
  auto s = r.Get(kube::Secrets, ns, name);
  if (!s) {
    if (kube::IsNotFound(s.error()))
      return std::unexpected(errors::E(errors::KindK8sSecretIssue, "secretRef " + std::string(name) + " not found"));
    return std::unexpected(FromAPIError(s.error()));
  }
  return std::move(*s);
}

}  // namespace ostrel::k8s

/*
 * Builds the pieces of a pod specification from the user's optional pod template and the defaults
 * of the workload builder. The functions keep no state; most are independent and share small
 * helpers for copying, sorting and merging JSON. Where nothing is set, some return nullopt so that
 * the caller can tell absence apart, and others return an empty object or a default. Volumes and
 * VolumeMounts merely sort, so clashes between user and generated entries have to be caught by the
 * ValidateCustom functions.
 */
#include "pkg/transformers/pod-template/pod_template.h"

#include <algorithm>
#include <set>

#include "pkg/common/settings.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/k8s/objects.h"
#include "platform/quantity/quantity.h"

namespace ostrel::transformers::pod_template {
namespace {

// A missing key or a value that is not a string reads as empty, so such entries sort first and
// compare equal to one another.
std::string NameOf(const json::Value& v, const char* key = "name") {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sort is stable, so entries with equal keys keep the order in which they were given.
template <class Key>
Objects SortedBy(Objects list, Key key) {
  std::stable_sort(list.begin(), list.end(), [&](const json::Value& a, const json::Value& b) { return key(a) < key(b); });
  return list;
}

Objects ByName(Objects list) {
  return SortedBy(std::move(list), [](const json::Value& v) { return NameOf(v); });
}

Objects Copy(const std::vector<json::Raw>& raw) {
  Objects out;
  out.reserve(raw.size());
  for (const auto& r : raw) out.push_back(r.Get());
  return out;
}

// The key is a parameter because a container names its port "containerPort" and a service names it
// "port".
Objects Monitoring(const char* portKey) {
  return {{{"name", "jmx"}, {portKey, common::JMXPort}},
          {{"name", "jolokia"}, {portKey, common::JolokiaPort}},
          {{"name", "prometheus"}, {portKey, common::PrometheusPort}}};
}

// Monitoring ports go in first, which puts them ahead of a given port with the same name. A port
// "kafka" ends up third: jmx, jolokia, kafka, prometheus.
Objects WithMonitoring(const char* portKey, const Objects& ports) {
  Objects all = Monitoring(portKey);
  all.insert(all.end(), ports.begin(), ports.end());
  return ByName(std::move(all));
}

// No default means no probe. The path is used for HTTP alone, so overriding the path of a TCP
// probe changes nothing.
std::optional<json::Value> probeSetup(const std::optional<DefaultProbe>& p) {
  if (!p) return std::nullopt;
  switch (p->Type) {
    case ProbeType::HTTP:
      return k8s::HTTPProbe(p->Path, p->Port, p->InitialDelaySeconds, p->TimeOutSeconds, p->PeriodSeconds,
                            p->FailureThreshold, p->SuccessThreshold);
    case ProbeType::TCP:
      return k8s::TCPSocketProbe(p->Port, p->InitialDelaySeconds, p->TimeOutSeconds, p->PeriodSeconds,
                                 p->FailureThreshold, p->SuccessThreshold);
  }
  // Reached only by a type value outside the two enumerators.
  return std::nullopt;
}

// The override's set values over a copy of the default.
std::optional<json::Value> probeConfig(std::optional<DefaultProbe> p, const v1beta1::Readiness& o) {
  // An override creates a probe even where the workload has no default, starting from HTTP "/" on
  // port 80. A default's type is kept: the override cannot turn TCP into HTTP.
  return probeSetup(WithProbeSettings(p ? *p : DefaultProbe{ProbeType::HTTP, "/", 80}, o));
}

// Treats a null member like a missing one, and a non-object like an object without members, so
// callers need a single null check.
const json::Value* Field(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Appends b's list under key after a's (set only when not empty).
void AppendList(json::Value& a, const json::Value& b, const char* key) {
  const json::Value* bl = Field(b, key);
  // Returning before a[key] is touched keeps an empty or missing list from creating the key in the
  // result.
  if (bl == nullptr || !bl->is_array() || bl->empty()) return;
  json::Value& al = a[key];
  // Indexing creates a missing key as null, which has to become a list before anything is
  // appended.
  if (!al.is_array()) al = json::Value::array();
  for (const auto& e : *bl) al.push_back(e);
}

// Pod (anti-)affinity: take the second's when the first has none, else both
// lists appended.
void MergePodAffinity(json::Value& out, const json::Value& second, const char* key) {
  const json::Value* s = Field(second, key);
  if (s == nullptr) return;
  if (Field(out, key) == nullptr) {
    out[key] = *s;
    return;
  }
  // Both lists sit directly under these keys, so they can be appended as they are.
  AppendList(out[key], *s, "requiredDuringSchedulingIgnoredDuringExecution");
  AppendList(out[key], *s, "preferredDuringSchedulingIgnoredDuringExecution");
}

// Like the pod affinity merge, except that the required part is an object with its list one level
// down, under "nodeSelectorTerms". It is taken whole when the first side has none, and otherwise
// the terms are appended.
void MergeNodeAffinity(json::Value& out, const json::Value& second) {
  const json::Value* s = Field(second, "nodeAffinity");
  if (s == nullptr) return;
  if (Field(out, "nodeAffinity") == nullptr) {
    out["nodeAffinity"] = *s;
    return;
  }
  json::Value& f = out["nodeAffinity"];
  const char* required = "requiredDuringSchedulingIgnoredDuringExecution";
  if (const json::Value* sr = Field(*s, required)) {
    if (Field(f, required) != nullptr)
      AppendList(f[required], *sr, "nodeSelectorTerms");
    else
      f[required] = *sr;
  }
  AppendList(f, *s, "preferredDuringSchedulingIgnoredDuringExecution");
}

// Matches pods labelled app=<name> in the given namespace. The hostname topology key makes a
// single node the unit within which they repel each other.
json::Value AntiAffinityTerm(std::string_view name, std::string_view ns) {
  return {{"labelSelector",
           {{"matchExpressions", json::Value::array({{{"key", "app"}, {"operator", "In"}, {"values", {name}}}})}}},
          {"namespaces", {ns}},
          {"topologyKey", "kubernetes.io/hostname"}};
}

// Compares by the given key and reports the first clash. The user's list is checked first, so with
// user entries a, a and a generated a the error is the duplicate, not the reserved name. Repeats
// within the generated list are not looked at. `reserved` must contain "%s", which is replaced by
// the clashing value.
errors::Status CheckUnique(const Objects& generated, const Objects& user, const char* key,
                           const std::string& duplicate, const std::string& reserved) {
  std::set<std::string> seen;
  for (const auto& u : user) {
    std::string k = NameOf(u, key);
    if (!seen.insert(k).second) return errors::Fail(duplicate + k);
  }
  for (const auto& g : generated) {
    std::string k = NameOf(g, key);
    if (seen.contains(k)) {
      auto at = reserved.find("%s");
      return errors::Fail(reserved.substr(0, at) + k + reserved.substr(at + 2));
    }
  }
  return {};
}

// Each value is a field path that Kubernetes resolves when the container starts, so one template
// fits every replica.
Objects DefaultEnvVars() {
  return {k8s::EnvVarPath("TARSEL_POD_ID", "metadata.name"), k8s::EnvVarPath("HOST_IP", "status.hostIP"),
          k8s::EnvVarPath("POD_IP", "status.podIP"), k8s::EnvVarPath("POD_NAME", "metadata.name"),
          k8s::EnvVarPath("POD_NAMESPACE", "metadata.namespace")};
}

// Kubernetes accepts a quantity as a string or as a bare number, so 1073741824 without quotes
// becomes the text "1073741824". Other JSON types give an empty text.
std::string QuantityText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return json::Marshal(v);
  return {};
}

}  // namespace

// Starts from an array, so an empty list becomes [] and not null.
json::Value ToArray(const Objects& list) {
  json::Value a = json::Value::array();
  for (const auto& o : list) a.push_back(o);
  return a;
}

// Zero and empty mean unset: an override with initialDelaySeconds 0 leaves a default of 30 at 30.
DefaultProbe WithProbeSettings(DefaultProbe p, const v1beta1::Readiness& o) {
  if (o.port > 0) p.Port = static_cast<std::int32_t>(o.port);
  if (!o.path.empty()) p.Path = o.path;
  if (o.initialDelaySeconds > 0) p.InitialDelaySeconds = o.initialDelaySeconds;
  if (o.timeoutSeconds > 0) p.TimeOutSeconds = o.timeoutSeconds;
  if (o.periodSeconds > 0) p.PeriodSeconds = o.periodSeconds;
  if (o.failureThreshold > 0) p.FailureThreshold = o.failureThreshold;
  if (o.successThreshold > 0) p.SuccessThreshold = o.successThreshold;
  return p;
}

// Yields the merged settings and not the probe JSON, for callers that go on working with the
// values.
DefaultProbe WithReadinessSettings(DefaultProbe p, const PodTemplate& pt) {
  if (pt && pt->probe && pt->probe->readiness) return WithProbeSettings(std::move(p), *pt->probe->readiness);
  return p;
}

Objects ContainerPort(const Objects& ports) { return WithMonitoring("containerPort", ports); }
Objects ServicePort(const Objects& ports) { return WithMonitoring("port", ports); }

std::optional<json::Value> ReadinessProbe(const std::optional<DefaultProbe>& probe, const PodTemplate& pt) {
  if (pt && pt->probe && pt->probe->readiness) return probeConfig(probe, *pt->probe->readiness);
  return probeSetup(probe);
}

// Reads the liveness override alone; a readiness override does not carry over.
std::optional<json::Value> LivenessProbe(const std::optional<DefaultProbe>& probe, const PodTemplate& pt) {
  if (pt && pt->probe && pt->probe->liveness) return probeConfig(probe, *pt->probe->liveness);
  return probeSetup(probe);
}

// Size and storage class are fixed constants here, the same for every claim; only the name varies.
// The claims are sorted by the name inside their metadata.
Objects VolumeClaimTemplate(const std::vector<std::string>& names) {
  Objects out;
  for (const auto& n : names)
    out.push_back({{"metadata", {{"name", n}}},
                   {"spec",
                    {{"accessModes", {"ReadWriteOnce"}},
                     {"resources", {{"requests", {{"storage", PlaceholderClaimSize}}}}},
                     {"storageClassName", DummyStorageClassName}}}});
  return SortedBy(std::move(out), [](const json::Value& v) { return NameOf(v["metadata"]); });
}

// As a hard rule, this leaves a pod pending when every eligible node already runs one with the
// same app label.
json::Value PodAntiAffinityRequired(std::string_view name, std::string_view ns) {
  return {{"requiredDuringSchedulingIgnoredDuringExecution", json::Value::array({AntiAffinityTerm(name, ns)})}};
}

// A preference, so the scheduler may still put two pods on one node. 100 is the highest weight
// Kubernetes allows.
json::Value PodAntiAffinityPreferred(std::string_view name, std::string_view ns) {
  return {{"preferredDuringSchedulingIgnoredDuringExecution",
           json::Value::array({{{"weight", 100}, {"podAffinityTerm", AntiAffinityTerm(name, ns)}}})}};
}

// Works on a copy of the first and appends from the second, so the first side's terms come before:
// required lists [A] and [B] give [A, B]. A side that is absent or not an object is ignored, and
// with neither usable the result is {}.
json::Value MergeAffinity(const std::optional<json::Value>& first, const std::optional<json::Value>& second) {
  const bool hasFirst = first && first->is_object(), hasSecond = second && second->is_object();
  if (!hasFirst && !hasSecond) return json::Value::object();
  if (!hasFirst) return *second;
  if (!hasSecond) return *first;
  json::Value out = *first;
  MergePodAffinity(out, *second, "podAntiAffinity");
  MergePodAffinity(out, *second, "podAffinity");
  MergeNodeAffinity(out, *second);
  return out;
}

// The user's affinity adds to the one-replica rule and cannot remove it. It goes in as the first
// side, so its terms precede the generated one.
json::Value Affinity(bool oneReplicaPerNode, std::string_view name, std::string_view ns, const PodTemplate& pt) {
  json::Value a = json::Value::object();
  if (oneReplicaPerNode) a["podAntiAffinity"] = PodAntiAffinityRequired(name, ns);
  if (!pt) return a;
  std::optional<json::Value> user;
  if (pt->affinity && !pt->affinity->IsNull()) user = pt->affinity->Get();
  return MergeAffinity(user, a);
}

std::optional<Objects> ImagePullSecret(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  Objects out;
  for (const auto& n : names) out.push_back({{"name", n}});
  return ByName(std::move(out));
}

std::string ImagePullPolicy(std::string_view policy) {
  return policy.empty() ? DefaultImagePullPolicy : std::string(policy);
}

// Tolerations have no name, so the order follows their "key"; those without a key come first.
std::optional<Objects> Tolerations(const PodTemplate& pt) {
  if (!pt || pt->tolerations.empty()) return std::nullopt;
  return SortedBy(Copy(pt->tolerations), [](const json::Value& v) { return NameOf(v, "key"); });
}

// Three outcomes: nullopt when no labels are set, the map unchanged when it passes validation, and
// otherwise the validation error.
errors::Result<std::optional<StringMap>> PodLabels(const PodTemplate& pt) {
  if (!pt || pt->labels.empty()) return std::optional<StringMap>();
  if (auto s = controller_pkg::labels::ValidateLabels(pt->labels); !s) return std::unexpected(s.error());
  return std::optional<StringMap>(pt->labels);
}

errors::Result<std::optional<StringMap>> PodAnnotations(const PodTemplate& pt) {
  if (!pt || pt->annotations.empty()) return std::optional<StringMap>();
  if (auto s = controller_pkg::labels::ValidateAnnotations(pt->annotations); !s) return std::unexpected(s.error());
  return std::optional<StringMap>(pt->annotations);
}

errors::Status ValidateCustomVolumes(const Objects& generated, const Objects& user) {
  return CheckUnique(generated, user, "name", "spec.mountedVolumes.volumes or podoverlay feature has duplicate volume name ",
                     "forbidden to use internal volume name %s when spec.mountedVolumes.volumes or pod-overlay feature "
                     "is configured");
}

// Mounts are told apart by path and not by name, since one volume may be mounted at several paths.
errors::Status ValidateCustomVolumeMounts(const Objects& generated, const Objects& user) {
  return CheckUnique(generated, user, "mountPath",
                     "spec.mountedVolumes.volumeMounts or podoverlay feature has duplicate volume mount path ",
                     "forbidden to use internal volume mount path %s when spec.mountedVolumes.volumeMounts or "
                     "pod-overlay feature is configured");
}

// Turns each extra secret into a volume and a mount: "creds" becomes volume
// "ref-passthrough-creds" at "/mnt/secrets/creds". A secret already in the map is refused, and the
// loop stops there with the earlier entries still in the result, so check err first.
MountedSecretList ArbitraryMountedSecretList(const util::SecretVolumeMap& secretVolumeMap,
                                             std::vector<v1beta1::MountedSecrets>& mountedSecrets) {
  MountedSecretList out;
  for (auto& entry : mountedSecrets) {
    const std::string& secret = entry.secretRef;
    if (util::MapsSecret(secretVolumeMap, secret)) {
      out.err = errors::E(errors::KindK8sSecretIssue, "spec.mountedSecrets cannot use already referenced secret " + secret);
      return out;
    }
    const std::string volume = "ref-passthrough-" + secret;
    if (!entry.keyItems.empty()) {
      // Sorts within the caller's own list, which is why the parameter is not const; the caller
      // sees the new order afterwards.
      std::stable_sort(entry.keyItems.begin(), entry.keyItems.end(), [](const json::Raw& a, const json::Raw& b) {
        return NameOf(a.Get(), "key") < NameOf(b.Get(), "key");
      });
      json::Value items = json::Value::array();
      for (const auto& i : entry.keyItems) items.push_back(i.Get());
      out.volumes.push_back(k8s::SecretVolumeWithItems(volume, secret, items));
    } else {
      out.volumes.push_back(k8s::SecretVolume(volume, secret));
    }
    out.volumeMounts.push_back(k8s::VolumeMount(volume, "/mnt/secrets/" + secret));
  }
  return out;
}

Objects Volumes(Objects volumes) { return ByName(std::move(volumes)); }
// Mounts of the same volume share a name and keep the order in which they were passed.
Objects VolumeMounts(Objects mounts) { return ByName(std::move(mounts)); }

// Left unsorted on purpose of order: Kubernetes expands $(NAME) from variables defined earlier, so
// the user's entries can refer to the defaults placed before them.
Objects EnvVars(const PodTemplate& pt) {
  Objects env = DefaultEnvVars();
  if (pt)
    for (const auto& e : pt->envVars) env.push_back(e.Get());
  return env;
}

// Takes no pod template, so the user's variables do not reach the init container.
Objects InitContainerEnvVars(std::string_view typeName) {
  Objects env = DefaultEnvVars();
  env.push_back({{"name", "OPERATOR_VANTH_TYPE"}, {"value", typeName}});
  return env;
}

json::Value ApplicationContainerResources(const PodTemplate& pt) {
  if (pt && pt->resources && pt->resources->Get().is_object()) return pt->resources->Get();
  return json::Value::object();
}

// Has no default, unlike the pod-level context below.
std::optional<json::Value> SecurityContext(const PodTemplate& pt) {
  if (pt && pt->securityContext && !pt->securityContext->IsNull()) return pt->securityContext->Get();
  return std::nullopt;
}

// A user's context replaces the default as a whole: one that sets just fsGroup also loses
// runAsUser and runAsNonRoot.
json::Value PodSecurityContext(const PodTemplate& pt) {
  if (pt && pt->podSecurityContext && !pt->podSecurityContext->IsNull()) return pt->podSecurityContext->Get();
  return {{"runAsUser", 1001}, {"runAsNonRoot", true}, {"fsGroup", 1001}};
}

std::string ServiceAccountName(const PodTemplate& pt) { return pt ? std::string(pt->serviceAccountName) : ""; }

// Presence decides, not the value, so an explicit 0 is kept and not replaced by the default.
std::int64_t TerminationGracePeriod(const PodTemplate& pt) {
  if (pt && pt->terminationGracePeriodSeconds) return *pt->terminationGracePeriodSeconds;
  return defaultTerminationGracePeriodSeconds;
}

// Keeps the user's order, with no sorting.
std::optional<Objects> TopologySpreadConstraints(const PodTemplate& pt) {
  if (!pt || pt->topologySpreadConstraints.empty()) return std::nullopt;
  return Copy(pt->topologySpreadConstraints);
}

std::string PriorityClassName(const PodTemplate& pt) { return pt ? pt->priorityClassName : ""; }

// Gives the memory setting as text without the binary suffix's "i", so a quantity printed as "4Gi"
// returns "4G". An empty text stands for no memory set or a quantity that cannot be parsed.
std::string RetrieveMemoryFromPodResources(const PodTemplate& pt) {
  if (!pt || !pt->resources) return "";
  const json::Value& r = pt->resources->Get();
  // Requests first; requests without memory fall back to the limits.
  const json::Value* memory = nullptr;
  for (const char* part : {"requests", "limits"}) {
    const json::Value* list = Field(r, part);
    if (list == nullptr) continue;
    // The break stops at requests when they have memory; a null or missing member lets the loop go
    // on to limits.
    if ((memory = Field(*list, "memory")) != nullptr) break;
  }
  if (memory == nullptr) return "";
  auto q = quantity::ParseQuantity(QuantityText(*memory));
  if (!q) return "";
  std::string text = q->String();
  // Tests the last letter alone, so a text such as "4G" or a plain byte count passes through
  // unchanged.
  if (!text.empty() && text.back() == 'i') text.pop_back();
  return text;
}

// Returns a string by value, equal to the storage class that VolumeClaimTemplate writes into its
// claims.
std::string DummyPtr() { return DummyStorageClassName; }

}  // namespace ostrel::transformers::pod_template

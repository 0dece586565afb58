/*
 * Builds the cluster objects for roll tests as plain JSON values and looks up their kinds in one
 * shared registry. Each builder returns a fresh value, so a test can change one object without
 * affecting another. Pods and StatefulSets are linked only by uid: a pod's owner reference must
 * carry the uid given to its StatefulSet, and the defaults of both agree.
 */
#include "pkg/operator-runtime/roll/testing/fixtures.h"

#include "api/v1beta1/scheme.h"

namespace ostrel::operator_runtime::roll::testing {

// Built on the first call and then shared by reference, so the kinds are registered once however
// many tests ask for them.
const kube::KindRegistry& Kinds() {
  static const kube::KindRegistry kinds = [] {
    auto k = kube::KindRegistry::WithBuiltins();
    v1beta1::RegisterKinds(k);
    return k;
  }();
  return kinds;
}

kube::GroupVersionResource KafkaGVR() { return Kinds().Lookup("platform.ostrel.example/v1beta1", "Kafka")->GVR(); }

json::Value KafkaResource(const std::string& ns, const std::string& name,
                          const std::map<std::string, std::string>& annotations) {
  json::Value r = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                   {"kind", "Kafka"},
                   {"metadata", {{"name", name}, {"namespace", ns}, {"generation", 1}}},
                   {"spec", {{"replicas", 3}}}};
  // Without annotations the key is absent, not an empty object.
  if (!annotations.empty()) {
    json::Value a = json::Value::object();
    for (const auto& [k, v] : annotations) a[k] = v;
    r["metadata"]["annotations"] = std::move(a);
  }
  return r;
}

json::Value StatefulSet(const std::string& ns, const std::string& name, std::int64_t replicas,
                        const std::string& strategy, std::optional<std::int32_t> partition, const StsStatus& status,
                        const std::string& uid) {
  json::Value update = {{"type", strategy}};
  // Tests presence, not value: a partition of 0 is written as 0, and only nullopt leaves
  // rollingUpdate out.
  if (partition) update["rollingUpdate"] = {{"partition", *partition}};
  return {{"apiVersion", "apps/v1"},
          {"kind", "StatefulSet"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"uid", uid}, {"generation", 1}, {"resourceVersion", "1"}}},
          {"spec", {{"replicas", replicas}, {"updateStrategy", update}}},
          {"status",
           {{"replicas", status.replicas},
            {"readyReplicas", status.readyReplicas},
            {"currentReplicas", status.currentReplicas},
            {"updatedReplicas", status.updatedReplicas},
            {"currentRevision", status.currentRevision},
            {"updateRevision", status.updateRevision},
            {"observedGeneration", status.observedGeneration}}}};
}

json::Value Pod(const std::string& ns, const std::string& name, const PodState& state, const std::string& ownerUid) {
  json::Value labels = json::Value::object();
  if (!state.revision.empty()) labels["controller-revision-hash"] = state.revision;
  // One flag drives both the Ready condition and the phase, so an unhealthy pod is also Pending.
  json::Value ready = {{"type", "Ready"}, {"status", state.healthy ? "True" : "False"}};
  if (state.readySince) ready["lastTransitionTime"] = *state.readySince;
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", name},
            {"namespace", ns},
            {"labels", labels},
            {"ownerReferences", {{{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"name", "x"}, {"uid", ownerUid}}}}}},
          {"status", {{"phase", state.healthy ? "Running" : "Pending"}, {"conditions", {ready}}}}};
}

std::vector<json::Value> Pods(const std::string& ns, const std::string& name, int n, const PodState& state) {
  std::vector<json::Value> out;
  // The owner uid is left at its default, so these pods belong to a StatefulSet built with the
  // default uid; n of 0 or less gives none.
  for (int i = 0; i < n; ++i) out.push_back(Pod(ns, name + "-" + std::to_string(i), state));
  return out;
}

}  // namespace ostrel::operator_runtime::roll::testing

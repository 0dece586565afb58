/*
 * Gives the webhook tests an in-memory cluster to fill and short builders for resources and
 * admission requests. A test puts namespaces, claims and volumes into a Cluster, then hands its
 * client to the code under test as the reader.
 */
#pragma once
// Objects and reviews for the webhooks' unit tests, stored in a FakeClient
// that knows the operator's kinds.

#include <string>

#include "api/v1beta1/scheme.h"
#include "pkg/k8s/typed.h"
#include "platform/ctrl/admission.h"
#include "platform/kube/fake.h"

namespace ostrel::webhooks::testing {

struct Cluster {
  // Declared before client, whose constructor takes its address; members are constructed in
  // declaration order.
  kube::KindRegistry kinds;
  kube::FakeClient client;
  // The comma expression registers the operator's kinds before the client is given the registry.
  Cluster() : kinds(kube::KindRegistry::WithBuiltins()), client((v1beta1::RegisterKinds(kinds), &kinds)) {}

  void Namespace(const std::string& name, json::Value labels = json::Value::object()) {
    client.Put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}, {"labels", labels}}}});
  }
  // A claim bound to a volume with the given reclaim policy.
  void BoundClaim(const std::string& ns, const std::string& claim, const std::string& policy) {
    // The namespace is part of the name because volumes are cluster-wide: claim c in ops gives
    // pv-ops-c.
    std::string pv = "pv-" + ns + "-" + claim;
    client.Put({{"apiVersion", "v1"},
                {"kind", "PersistentVolumeClaim"},
                {"metadata", {{"name", claim}, {"namespace", ns}}},
                {"spec", {{"volumeName", pv}}}});
    client.Put({{"apiVersion", "v1"},
                {"kind", "PersistentVolume"},
                {"metadata", {{"name", pv}}},
                {"spec", {{"persistentVolumeReclaimPolicy", policy}}}});
  }
  template <class T>
  T Create(T obj) {
    auto r = k8s::CreateResource(client, obj);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
};

template <class T>
T Resource(const std::string& ns, const std::string& name, int replicas) {
  T obj;
  obj.metadata.namespace_ = ns;
  obj.metadata.name = name;
  obj.spec.replicas = replicas;
  return obj;
}

inline ctrl::admission::Request Review(const std::string& kind, const std::string& op, const std::string& ns,
                                       const std::string& name, const std::string& user = "admin") {
  ctrl::admission::Request r;
  r.uid = "uid-1";
  // StatefulSet gets the group "apps", Pod and Eviction the empty group, and a kind not named here
  // the operator's own group.
  r.kind = {kind == "StatefulSet" ? "apps" : (kind == "Pod" || kind == "Eviction") ? "" : "platform.ostrel.example",
            "v1", kind};
  r.operation = op;
  r.namespace_ = ns;
  r.name = name;
  r.userInfo.username = user;
  return r;
}

}  // namespace ostrel::webhooks::testing

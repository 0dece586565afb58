#include "pkg/transformers/util/external_access.h"

#include "pkg/common/settings.h"

namespace ostrel::transformers::util {
namespace {

using controller_pkg::ResourcesMap;
using network::Objects;
using network::ServicePort;

ServicePort ComponentPort(std::int32_t backendPort) {
  return {{"name", "external"}, {"port", backendPort}, {"targetPort", backendPort}};
}

ServicePort Port(const char* name, int port) { return {{"name", name}, {"port", port}}; }

std::string_view HttpTarget(std::int32_t backendPort) {
  return backendPort == common::TollanDefaultPort ? "http-external" : "external";
}

errors::Result<ResourcesMap> Invalid(const network::Network& n) {
  return errors::Fail("invalid external access type " + n.Type() + " provided");
}

errors::Result<ResourcesMap> Put(errors::Result<Objects> objs, controller_pkg::Type kind) {
  if (!objs) return std::unexpected(objs.error());
  ResourcesMap m;
  m[kind] = std::move(*objs);
  return m;
}

errors::Result<ResourcesMap> PutOne(errors::Result<json::Value> obj, controller_pkg::Type kind) {
  if (!obj) return std::unexpected(obj.error());
  return Put(Objects{std::move(*obj)}, kind);
}

// The per-replica operations: broker prefix, Tollan flag and Route ports.
struct Replicated {
  std::string_view brokerPrefix;
  bool tollan = false;
};

errors::Result<ResourcesMap> PerReplica(const Replicated& r, std::string_view svcNamePrefix, std::int32_t replicas,
                                        std::int32_t backendPort, network::Network* n) {
  if (n == nullptr) return ResourcesMap{};
  const std::string& t = n->Type();
  if (t == "nodePort")
    return Put(n->ReplicaNodePortServices(svcNamePrefix, replicas, ComponentPort(backendPort), {}, r.tollan),
               controller_pkg::K8sServiceType);
  if (t == "loadBalancer")
    return Put(n->ReplicaLBServices(svcNamePrefix, r.brokerPrefix, replicas, ComponentPort(backendPort), {}, r.tollan),
               controller_pkg::K8sServiceType);
  if (t == "route") {
    if (r.tollan)
      return Put(n->VanthRouteServices(svcNamePrefix, svcNamePrefix, r.brokerPrefix, replicas, {"http-external"},
                                       HttpTarget(backendPort), true),
                 controller_pkg::OpenShiftRouteType);
    return Put(n->VanthRouteServices("", svcNamePrefix, r.brokerPrefix, replicas, {"external"}, "external", false),
               controller_pkg::OpenShiftRouteType);
  }
  return Invalid(*n);
}

class serviceExternalAccess final : public ServiceExternalAccess {
 public:
  errors::Result<ResourcesMap> ConnectReplicaHttpServiceExternalAccess(std::string_view svcNamePrefix,
                                                                       std::int32_t replicas, std::int32_t backendPort,
                                                                       network::Network* n) const override {
    return PerReplica({"connect", false}, svcNamePrefix, replicas, backendPort, n);
  }

  errors::Result<ResourcesMap> LXCRReplicaHttpServiceExternalAccess(std::string_view svcNamePrefix,
                                                                    std::int32_t replicas, std::int32_t backendPort,
                                                                    network::Network* n) const override {
    return PerReplica({"lexicor", false}, svcNamePrefix, replicas, backendPort, n);
  }

  errors::Result<ResourcesMap> TollanHttpServiceExternalAccess(std::string_view svcNamePrefix, std::int32_t replicas,
                                                               std::int32_t backendPort,
                                                               network::Network* n) const override {
    return PerReplica({"b", true}, svcNamePrefix, replicas, backendPort, n);
  }

  errors::Result<ResourcesMap> HttpServiceExternalAccess(std::string_view svcName, std::int32_t backendPort,
                                                         network::Network* n) const override {
    if (n == nullptr) return ResourcesMap{};
    const std::string& t = n->Type();
    const std::string name(svcName);
    if (t == "nodePort")
      return PutOne(n->VanthNodePortService(name + "-bootstrap-np", ComponentPort(backendPort)),
                    controller_pkg::K8sServiceType);
    if (t == "loadBalancer")
      return PutOne(n->HTTPLBService(name + "-bootstrap-lb", ComponentPort(backendPort)),
                    controller_pkg::K8sServiceType);
    if (t == "route")
      return PutOne(n->VanthRouteService(name + "-bootstrap", HttpTarget(backendPort)),
                    controller_pkg::OpenShiftRouteType);
    return Invalid(*n);
  }

  errors::Result<ResourcesMap> ZookeeperHttpServiceExternalAccess(std::string_view crName, std::int32_t replicas,
                                                                  network::Network* n, bool serverTLS) const override {
    if (n == nullptr) return ResourcesMap{};
    const ServicePort client = serverTLS ? Port("tls-client", common::ZkClientTLSPort)
                                         : Port("client", common::ZkClientPort);
    const network::ServicePorts peers = {Port("peer", common::ZkPeerPort),
                                         Port("leader-election", common::ZkElectionsPort)};
    const std::string& t = n->Type();
    if (t == "nodePort")
      return Put(n->ReplicaNodePortServices(crName, replicas, client, peers, false), controller_pkg::K8sServiceType);
    if (t == "loadBalancer")
      return Put(n->ReplicaLBServices(crName, "zookeeper", replicas, client, peers, false),
                 controller_pkg::K8sServiceType);
    if (t == "route")
      // Routes pass TLS through: always the TLS client port.
      return Put(n->VanthRouteServices("", crName, "zookeeper", replicas, {"peer", "leader-election"}, "tls-client",
                                       false),
                 controller_pkg::OpenShiftRouteType);
    return Invalid(*n);
  }
};

}  // namespace

const ServiceExternalAccess& StandardServiceExternalAccess() {
  static const serviceExternalAccess access;
  return access;
}

}  // namespace ostrel::transformers::util

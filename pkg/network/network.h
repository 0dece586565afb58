#pragma once
// External access of a Kafka listener or of a component: the validated
// external-access section (a Network), and the Services and OpenShift Routes
// that make it reachable from outside the cluster, with the endpoints
// ({host}:{port}) that clients must use.
//
//   auto net = network::NewKafkaNetwork("kafka", ns, *listener.externalAccess, tls);
//   auto svcs = net->KafkaLBServices("kafka", 3, port, nullptr, false);
//   status.externalEndpoint = net->GetExternalEndpoints();
//
// A Kafka network accepts the types "loadBalancer", "nodePort", "route",
// "staticForHostBasedRouting" and "staticForPortBasedRouting"; a component
// network the first three. The builders check that the network's policy is
// theirs, make every object a fresh document and record one endpoint per
// object (or per static endpoint) in the order they make them. Objects are
// Kubernetes JSON documents.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "platform/json/json.h"

namespace ostrel::network {

using ServicePort = json::Value;  // a Kubernetes ServicePort
using ServicePorts = std::vector<ServicePort>;
using Objects = std::vector<json::Value>;
using StringMap = std::map<std::string, std::string>;

// The chosen sub-record of the external-access section.
using Policy = std::variant<v1beta1::KafkaLoadBalancer, v1beta1::NodePort, v1beta1::KafkaRoute,
                            v1beta1::StaticForHostBasedRouting, v1beta1::StaticForPortBasedRouting,
                            v1beta1::VanthLoadBalancer, v1beta1::ComponentRoute>;

inline constexpr std::int32_t TokenListenerPort = 9073;
inline constexpr std::int32_t RouteEndpointPort = 443;
inline constexpr std::int32_t DefaultStaticHostPort = 443;
inline constexpr std::int32_t DefaultStaticPortOffset = 9093;
inline constexpr std::size_t MaxServiceNameLength = 63;
inline constexpr char TTLAnnotation[] = "external-dns.alpha.kubernetes.io/ttl";
inline constexpr char HostnameAnnotation[] = "external-dns.alpha.kubernetes.io/hostname";
inline constexpr char PodNameLabel[] = "statefulset.kubernetes.io/pod-name";

class Network {
 public:
  // The access type as the section gives it.
  const std::string& Type() const { return kind_; }
  const network::Policy& Policy() const { return policy_; }
  // The recorded endpoints joined by ","; "" when there are none.
  std::string GetExternalEndpoints() const;
  // The endpoints of the replicas in pod order, joined by ",": entry i is pod
  // i's. A node-port network records its bootstrap endpoint first, which is
  // left out here; the other types record it after the replicas' (or not).
  std::string GetReplicaEndpoints() const;
  const std::vector<std::string>& ExternalEndpoints() const { return externalEndpoint_; }
  // Ports put on every per-broker and bootstrap Service of the Kafka
  // load-balancer and node-port builders (the token listener's port on the
  // replication listener's network).
  void SetAdditionalPorts(ServicePorts ports) { additionalPorts_ = std::move(ports); }

  // ---- load balancers
  // One Service per broker ({prefix}-{i}-lb, host {brokerPrefix}{i}.{domain})
  // and a bootstrap Service ({prefix}-bootstrap-lb, host
  // {bootstrapPrefix}.{domain}); tokenNetwork, when given, receives every
  // endpoint of this network with port 9073.
  errors::Result<Objects> KafkaLBServices(std::string_view svcNamePrefix, std::int32_t replicas,
                                          const ServicePort& servicePort, Network* tokenNetwork, bool kraftcontroller);
  errors::Result<Objects> ReplicaLBServices(std::string_view serviceNamePrefix, std::string_view brokerPrefix,
                                            std::int32_t replicas, ServicePort servicePort,
                                            const ServicePorts& additionalReplicaPorts, bool tollan);
  errors::Result<json::Value> HTTPLBService(std::string_view serviceName, ServicePort servicePort);
  errors::Result<Objects> CreateLBServices(const v1beta1::LoadBalancer& lb, std::int32_t replicas,
                                           const ServicePort& servicePort, std::string_view svcNamePrefix,
                                           std::string_view bootstrapPrefix, std::string_view brokerPrefix,
                                           const ServicePorts& additionalReplicaPorts,
                                           const ServicePorts& additionalBootstrapPorts);

  // ---- node ports
  // The bootstrap Service ({prefix}-bootstrap-np) takes node ports from the
  // offset up, then each broker ({prefix}-{k}-np) a block of its own; every
  // Service records the node port of the listener's own port.
  errors::Result<Objects> KafkaNodePortServices(std::string_view serviceNamePrefix, std::int32_t replicas,
                                                const ServicePort& sp, Network* tokenNetwork);
  errors::Result<Objects> ReplicaNodePortServices(std::string_view serviceNamePrefix, std::int32_t replicas,
                                                  const ServicePort& sp, const ServicePorts& additionalReplicaPorts,
                                                  bool tollan);
  errors::Result<json::Value> VanthNodePortService(std::string_view serviceName, ServicePort sp);
  errors::Result<Objects> CreateNPServices(const v1beta1::NodePort& np, std::string_view serviceNamePrefix,
                                           std::int32_t replicas, const ServicePort& sp,
                                           const ServicePorts& additionalReplicaPorts,
                                           const ServicePorts& additionalBootstrapPorts);

  // ---- OpenShift Routes (TLS passthrough; every endpoint on port 443)
  errors::Result<Objects> KafkaRoutes(std::string_view serviceNamePrefix, std::int32_t replicas,
                                      std::string_view targetPortName, bool kraftcontroller);
  errors::Result<Objects> VanthRouteServices(std::string_view bootstrapPrefix, std::string_view serviceNamePrefix,
                                             std::string_view brokerPrefix, std::int32_t replicas,
                                             const std::vector<std::string>& replicaTargetPorts,
                                             std::string_view bootstrapTargetPortName, bool tollan);
  errors::Result<json::Value> VanthRouteService(std::string_view svcName, std::string_view targetPortName);

  // ---- static routing: endpoints only, no objects
  errors::Status KafkaStaticHostBasedRouting(std::int32_t replicas, std::string_view listenerName);
  errors::Status KafkaStaticPortBasedRouting(std::int32_t replicas, Network* tokenNetwork);

 private:
  friend errors::Result<Network> NewKafkaNetwork(std::string, std::string, const v1beta1::KafkaExternalAccess&, bool);
  friend errors::Result<Network> NewVanthNetwork(std::string, std::string, const v1beta1::VanthExternalAccess&, bool);
  Network(std::string name, std::string ns, std::string kind, bool kafka, bool tls)
      : name_(std::move(name)), namespace_(std::move(ns)), kind_(std::move(kind)), kafka_(kafka), tls_(tls) {}

  errors::Status setKafkaPolicy(const v1beta1::KafkaExternalAccess& ea);
  errors::Status setVanthPolicy(const v1beta1::VanthExternalAccess& ea);
  json::Value Route(std::string_view name, std::string_view host, std::string_view service,
                    std::string_view targetPort, const v1beta1::OpenShiftRoute& record) const;
  void Record(std::string endpoint) { externalEndpoint_.push_back(std::move(endpoint)); }

  std::string name_;
  std::string namespace_;
  std::string kind_;
  bool kafka_ = false;
  bool tls_ = false;
  network::Policy policy_;
  std::vector<std::string> externalEndpoint_;
  ServicePorts additionalPorts_;
};

// A Kafka or KRaft controller listener's network; the section must name
// exactly the sub-record of its type.
errors::Result<Network> NewKafkaNetwork(std::string name, std::string ns, const v1beta1::KafkaExternalAccess& ea,
                                        bool tls);
// A component's (or ZooKeeper's client port's) network.
errors::Result<Network> NewVanthNetwork(std::string name, std::string ns, const v1beta1::VanthExternalAccess& ea,
                                        bool tls);

// The user's ports followed by the operator's, sorted by name; a user port
// may share neither name nor number with an operator port or an earlier user
// port (kind 9).
errors::Result<ServicePorts> MergeServicePorts(const ServicePorts& provided, const ServicePorts& internal);
// Sets the object's labels and annotations to the given maps; an empty map
// leaves the object's own unchanged.
void UpdateServiceMetadata(json::Value& object, const StringMap& labels, const StringMap& annotations);
// Every key must be a Kubernetes qualified name: "invalid label key %q: %s".
errors::Status validateAnnotationKeys(const StringMap& annotations);

}  // namespace ostrel::network

// Load-balancer and node-port Services.
#include <string>

#include "pkg/k8s/objects.h"
#include "pkg/network/internal.h"
#include "pkg/network/network.h"
#include "platform/gotext/gotext.h"

namespace ostrel::network {

using namespace internal;

namespace {

// Writes a dash only once something stands before it, so an empty first part leaves no leading
// dash. Join({"kafka", "0", "lb"}) gives "kafka-0-lb", while Join({"", "0", "lb"}) gives "0-lb".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '-';
    out += p;
  }
  return out;
}

// Node ports must be port numbers (the API server then checks its own range).
errors::Status CheckNodePorts(const ServicePorts& ports) {
  for (const auto& p : ports) {
    auto it = p.find("nodePort");
    // A port without an integer nodePort is passed over, because Kubernetes picks a number itself
    // when the field is absent.
    if (it == p.end() || !it->is_number_integer()) continue;
    std::int64_t n = it->get<std::int64_t>();
    // Zero counts as out of range, so a bootstrap listener that takes a nodePortOffset of 0 is
    // refused here.
    if (n < 1 || n > 65535)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "nodePort " + std::to_string(n) + " of servicePort '" + PortName(p) +
                                           "' is out of range 1-65535"));
  }
  return {};
}

// The node port of the port named like the listener's port.
std::int64_t NodePortOf(const ServicePorts& ports, std::string_view name) {
  // The first port with a matching name wins. A result of 0 means that no port has the name, or
  // that the one found carries no nodePort.
  for (const auto& p : ports)
    if (PortName(p) == name) return p.value("nodePort", std::int64_t{0});
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Load balancers

errors::Result<Objects> Network::CreateLBServices(const v1beta1::LoadBalancer& lb, std::int32_t replicas,
                                                  const ServicePort& servicePort, std::string_view svcNamePrefix,
                                                  std::string_view bootstrapPrefix, std::string_view brokerPrefix,
                                                  const ServicePorts& additionalReplicaPorts,
                                                  const ServicePorts& additionalBootstrapPorts) {
  // Builds a Service per replica first and the shared bootstrap Service last, recording endpoints
  // in the same order. The replica and bootstrap extras are each merged onto this common list
  // separately, so a port meant for the replicas does not turn up on the bootstrap Service, nor
  // the other way round.
  auto listenerPorts = MergeServicePorts(Ports(lb.servicePorts), {servicePort});
  if (!listenerPorts) return std::unexpected(listenerPorts.error());
  const std::string prefix = Or(svcNamePrefix, name_);
  const StringMap generated = {{TTLAnnotation, "300"}};
  // Runs before the first Service is built, so bad annotation keys end the call with no endpoint
  // recorded.
  if (auto s = validateAnnotationKeys(lb.annotations); !s) return std::unexpected(s.error());
  auto replicaPorts = MergeServicePorts(*listenerPorts, additionalReplicaPorts);
  if (!replicaPorts) return std::unexpected(replicaPorts.error());
  const std::string spName = PortName(servicePort);
  const std::int64_t spPort = PortNumber(servicePort);

  Objects out;
  // With replicas at 0 the loop is skipped and the result holds at most the bootstrap Service.
  // ReplicaLBServices relies on this when it passes 0.
  for (std::int32_t i = 0; i < replicas; ++i) {
    const std::string idx = std::to_string(i);
    const std::string svcName = Join({prefix, idx, "lb"});
    if (auto s = validateServiceName(svcName); !s) return std::unexpected(s.error());
    // Without a configured policy, replica Services get "Local", which in Kubernetes keeps the
    // client's source address and delivers only through nodes that run a selected pod. The
    // bootstrap Service below defaults to "Cluster", where any node may forward the traffic.
    json::Value svc = k8s::EnterpriseLoadBalancer(name_, namespace_, svcName, PortList(*replicaPorts),
                                                  Or(lb.externalTrafficPolicy, "Local"), lb.loadBalancerSourceRanges,
                                                  spName == "replication");
    // The index follows the prefix with no separator: prefix "b", index 0 and domain D give
    // "b0.D".
    const std::string host = std::string(brokerPrefix) + idx + "." + lb.domain;
    // Copied for each replica, because the hostname annotation differs from one Service to the
    // next while the TTL is shared.
    StringMap gen = generated;
    gen[HostnameAnnotation] = host;
    UpdateServiceMetadata(svc, lb.labels, Annotations(std::move(gen), lb.annotations));
    // The pod is named from name_, not from the Service prefix, so a different svcNamePrefix
    // renames the Services without changing which pods they reach.
    SelectPod(svc, name_ + "-" + idx);
    SessionAffinity(svc, lb);
    out.push_back(std::move(svc));
    // Only the listener's own port goes into the endpoint; the additional ports are served but not
    // recorded here.
    Record(Endpoint(host, spPort));
  }
  // A controller listener gets no bootstrap Service, and a replication listener gets one only if
  // it would carry something besides replication itself. With one listener port and no additional
  // bootstrap ports the sum is 1 + 0 = 1 and the replica Services are returned alone; one
  // additional port makes it 2 and the bootstrap Service is built.
  if (spName == "controller" || (spName == "replication" && listenerPorts->size() + additionalBootstrapPorts.size() == 1))
    return out;
  const std::string bootName = Join({prefix, "bootstrap", "lb"});
  if (auto s = validateServiceName(bootName); !s) return std::unexpected(s.error());
  // Starts again from listenerPorts rather than replicaPorts, which already holds the replica
  // extras.
  auto bootstrapPorts = MergeServicePorts(*listenerPorts, additionalBootstrapPorts);
  if (!bootstrapPorts) return std::unexpected(bootstrapPorts.error());
  json::Value svc = k8s::EnterpriseLoadBalancer(name_, namespace_, bootName, PortList(*bootstrapPorts),
                                                Or(lb.externalTrafficPolicy, "Cluster"), lb.loadBalancerSourceRanges,
                                                false);
  const std::string host = std::string(bootstrapPrefix) + "." + lb.domain;
  StringMap gen = generated;
  gen[HostnameAnnotation] = host;
  UpdateServiceMetadata(svc, lb.labels, Annotations(std::move(gen), lb.annotations));
  Record(Endpoint(host, spPort));
  SessionAffinity(svc, lb);
  out.push_back(std::move(svc));
  return out;
}

errors::Result<Objects> Network::KafkaLBServices(std::string_view svcNamePrefix, std::int32_t replicas,
                                                 const ServicePort& servicePort, Network* tokenNetwork,
                                                 bool kraftcontroller) {
  // policy_ holds one kind of access section at a time, so get_if yields null when another kind is
  // configured, and the call ends with a mismatch error before anything is built.
  const auto* record = std::get_if<v1beta1::KafkaLoadBalancer>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "kafka loadBalancer", true));
  const std::string bootstrapPrefix = Or(record->bootstrapPrefix, name_);
  // The default keeps the two roles' host names apart: replica 0 becomes "kc0" for a KRaft
  // controller and "b0" for a broker, each followed by the domain.
  const std::string brokerPrefix = Or(record->brokerPrefix, kraftcontroller ? "kc" : "b");
  auto svcs = CreateLBServices(*record, replicas, servicePort, svcNamePrefix, bootstrapPrefix, brokerPrefix,
                               additionalPorts_, additionalPorts_);
  // Token endpoints are derived only after the Services were built without error and only if the
  // caller passed a network to record them in.
  if (!svcs || tokenNetwork == nullptr) return svcs;
  for (const auto& e : externalEndpoint_) {
    if (e.empty()) continue;
    // Searching from the right keeps colons that belong to the host. "h:9092" gives the head "h:",
    // to which TokenListenerPort is appended, so the token listener shares the host and differs in
    // the port.
    auto colon = e.rfind(':');
    std::string head = colon == std::string::npos ? std::string() : e.substr(0, colon + 1);
    tokenNetwork->Record(head + std::to_string(TokenListenerPort));
  }
  return svcs;
}

errors::Result<Objects> Network::ReplicaLBServices(std::string_view serviceNamePrefix, std::string_view brokerPrefix,
                                                   std::int32_t replicas, ServicePort servicePort,
                                                   const ServicePorts& additionalReplicaPorts, bool tollan) {
  const auto* record = std::get_if<v1beta1::VanthLoadBalancer>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "replica loadBalancer", true));
  // servicePort is a by-value copy, so rewriting its port below leaves the caller's port
  // untouched. A configured port wins; otherwise 2181 and 2182 are kept as passed, and any other
  // number becomes 443 with TLS or 80 without. A listener on 8090 with TLS and no configured port
  // is thus exposed on 443.
  const std::int64_t number = PortNumber(servicePort);
  if (record->port > 0)
    servicePort["port"] = record->port;
  else if (number != 2181 && number != 2182)
    servicePort["port"] = tls_ ? 443 : 80;
  const std::string bootstrapPrefix = Or(record->prefix, name_);
  const bool advertised = record->advertisedURL && record->advertisedURL->enabled;
  // Passing 0 replicas leaves out the per-replica Services, so the empty broker prefix is never
  // used. additionalReplicaPorts are still merged, and a failure there is still returned.
  if (tollan && !advertised)
    return CreateLBServices(*record, 0, servicePort, serviceNamePrefix, bootstrapPrefix, "", additionalReplicaPorts, {});
  // A non-empty advertisedURL prefix replaces the caller's broker prefix in the replica host
  // names; an empty or absent one leaves brokerPrefix in force.
  const std::string prefix = record->advertisedURL && !record->advertisedURL->prefix.empty()
                                 ? record->advertisedURL->prefix
                                 : std::string(brokerPrefix);
  return CreateLBServices(*record, replicas, servicePort, serviceNamePrefix, bootstrapPrefix, prefix,
                          additionalReplicaPorts, {});
}

// Builds a single load balancer with no per-replica Services, for components reached through one
// address.
errors::Result<json::Value> Network::HTTPLBService(std::string_view serviceName, ServicePort servicePort) {
  const auto* record = std::get_if<v1beta1::VanthLoadBalancer>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "component lbs", false));
  // A name given by the caller is used whole, with no "-lb" suffix added; the joined form is only
  // the fallback.
  const std::string svcName = serviceName.empty() ? Join({name_, "bootstrap", "lb"}) : std::string(serviceName);
  // Unlike ReplicaLBServices, no incoming port number is kept: without a configured port the
  // result is 443 or 80 whatever servicePort held.
  const std::int64_t number = record->port > 0 ? record->port : (tls_ ? 443 : 80);
  servicePort["port"] = number;
  auto ports = MergeServicePorts(Ports(record->servicePorts), {servicePort});
  if (!ports) return std::unexpected(ports.error());
  const std::string host = Or(record->prefix, name_) + "." + record->domain;
  StringMap gen = {{TTLAnnotation, "300"}, {HostnameAnnotation, host}};
  if (auto s = validateServiceName(svcName); !s) return std::unexpected(s.error());
  json::Value svc = k8s::EnterpriseLoadBalancer(name_, namespace_, svcName, PortList(*ports),
                                                Or(record->externalTrafficPolicy, "Cluster"),
                                                record->loadBalancerSourceRanges, false);
  UpdateServiceMetadata(svc, record->labels, Annotations(std::move(gen), record->annotations));
  // Recorded after the merge and the name check, so a refused Service leaves no endpoint. It uses
  // the exposed number, not the port the caller passed in.
  Record(Endpoint(host, number));
  SessionAffinity(svc, *record);
  return svc;
}

// ---------------------------------------------------------------------------
// Node ports

errors::Result<Objects> Network::CreateNPServices(const v1beta1::NodePort& np, std::string_view serviceNamePrefix,
                                                  std::int32_t replicas, const ServicePort& sp,
                                                  const ServicePorts& additionalReplicaPorts,
                                                  const ServicePorts& additionalBootstrapPorts) {
  // Node ports are handed out in one unbroken run from the offset: the bootstrap Service takes 1 +
  // B numbers, then every replica takes 1 + R. Changing the size of either extra list therefore
  // shifts the numbers of the replicas that follow.
  const std::string prefix = Or(serviceNamePrefix, name_);
  const std::int64_t offset = np.nodePortOffset;
  const std::int64_t B = static_cast<std::int64_t>(additionalBootstrapPorts.size());
  const std::int64_t R = static_cast<std::int64_t>(additionalReplicaPorts.size());
  if (auto s = validateAnnotationKeys(np.annotations); !s) return std::unexpected(s.error());
  const std::string spName = PortName(sp);
  const std::string etp = Or(np.externalTrafficPolicy, "Cluster");

  Objects out;
  // Round 0 is the bootstrap Service and round i is replica i - 1, hence the inclusive bound. With
  // replicas at 0 only the bootstrap round runs.
  for (std::int32_t i = 0; i <= replicas; ++i) {
    json::Value svc;
    StringMap generated;
    std::int64_t listenerNodePort = 0;
    if (i == 0) {
      // The listener must stay first: it then receives exactly offset, which is the number
      // recorded as its endpoint below.
      ServicePorts bootstrapPorts = {sp};
      bootstrapPorts.insert(bootstrapPorts.end(), additionalBootstrapPorts.begin(), additionalBootstrapPorts.end());
      for (std::size_t j = 0; j < bootstrapPorts.size(); ++j)
        bootstrapPorts[j]["nodePort"] = offset + static_cast<std::int64_t>(j);
      // Ports from the section's own servicePorts are merged in without being numbered here; only
      // the listener and the additional ports draw from the offset.
      auto merged = MergeServicePorts(Ports(np.servicePorts), bootstrapPorts);
      if (!merged) return std::unexpected(merged.error());
      // A replication listener with no other port gets no bootstrap Service or endpoint. Its
      // number is still left free, so replica 0 starts at offset + 1 either way.
      if (spName == "replication" && merged->size() == 1) continue;
      const std::string svcName = Join({prefix, "bootstrap", "np"});
      if (auto s = validateServiceName(svcName); !s) return std::unexpected(s.error());
      if (auto s = CheckNodePorts(*merged); !s) return std::unexpected(s.error());
      svc = k8s::NodePortService(svcName, namespace_, name_, PortList(*merged), false);
      generated = {{TTLAnnotation, "300"}, {HostnameAnnotation, np.host}};
      listenerNodePort = offset;
    } else {
      const std::int64_t k = i - 1;
      auto merged = MergeServicePorts(additionalReplicaPorts, {sp});
      if (!merged) return std::unexpected(merged.error());
      // Skips the bootstrap block and the blocks of earlier replicas. With offset 30000, B = 1 and
      // R = 1, the bootstrap Service has 30000 and 30001, replica 0 (i = 1) starts at 30000 + 1 +
      // 1 + 0 = 30002, and replica 1 (i = 2) at 30000 + 1 + 2 + 1 = 30004.
      const std::int64_t base = offset + B + i + R * (i - 1);
      for (std::size_t j = 0; j < merged->size(); ++j) (*merged)[j]["nodePort"] = base + static_cast<std::int64_t>(j);
      const std::string idx = std::to_string(k);
      const std::string svcName = Join({prefix, idx, "np"});
      if (auto s = validateServiceName(svcName); !s) return std::unexpected(s.error());
      if (auto s = CheckNodePorts(*merged); !s) return std::unexpected(s.error());
      svc = k8s::NodePortService(svcName, namespace_, name_, PortList(*merged), spName == "replication");
      SelectPod(svc, name_ + "-" + idx);
      // Looked up by name because the listener was merged with the additional ports, so its place
      // in the list, and with it its number, is not taken to be base.
      listenerNodePort = NodePortOf(*merged, spName);
    }
    svc["spec"]["externalTrafficPolicy"] = etp;
    // The replicas share np.host and differ only in port, which is why generated, with its
    // hostname annotation, is filled for the bootstrap Service alone. Endpoints come out bootstrap
    // first, the reverse of CreateLBServices.
    Record(Endpoint(np.host, listenerNodePort));
    SessionAffinity(svc, np);
    UpdateServiceMetadata(svc, np.labels, Annotations(std::move(generated), np.annotations));
    out.push_back(std::move(svc));
  }
  return out;
}

errors::Result<Objects> Network::KafkaNodePortServices(std::string_view serviceNamePrefix, std::int32_t replicas,
                                                       const ServicePort& sp, Network* tokenNetwork) {
  const auto* record = std::get_if<v1beta1::NodePort>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "kafka nodePort", true));
  // The same list serves as bootstrap and replica extras, so B equals R and all Services take
  // blocks of equal size.
  auto svcs = CreateNPServices(*record, serviceNamePrefix, replicas, sp, additionalPorts_, additionalPorts_);
  if (!svcs || tokenNetwork == nullptr) return svcs;
  if (!additionalPorts_.empty()) {
    // Each Service's token endpoint is the node port its token port received.
    const std::string tokenName = PortName(additionalPorts_.front());
    for (const auto& svc : *svcs) {
      // Reads the numbers back from the finished Services, so the token endpoints follow whatever
      // CreateNPServices assigned.
      ServicePorts ports(svc["spec"]["ports"].begin(), svc["spec"]["ports"].end());
      tokenNetwork->Record(Endpoint(record->host, NodePortOf(ports, tokenName)));
    }
    return svcs;
  }
  for (const auto& e : externalEndpoint_) {
    if (e.empty()) continue;
    auto colon = e.rfind(':');
    std::string head = colon == std::string::npos ? std::string() : e.substr(0, colon + 1);
    std::string tail = colon == std::string::npos ? e : e.substr(colon + 1);
    auto n = gotext::Atoi(tail);
    if (!n) return errors::Fail(n.error());
    tokenNetwork->Record(head + std::to_string(*n + 1));
  }
  return svcs;
}

errors::Result<Objects> Network::ReplicaNodePortServices(std::string_view serviceNamePrefix, std::int32_t replicas,
                                                         const ServicePort& sp,
                                                         const ServicePorts& additionalReplicaPorts, bool tollan) {
  const auto* record = std::get_if<v1beta1::NodePort>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "replica nodePort", true));
  // Without an enabled advertised URL, tollan keeps just the bootstrap round of CreateNPServices.
  if (tollan && !(record->advertisedURL && record->advertisedURL->enabled)) replicas = 0;
  return CreateNPServices(*record, serviceNamePrefix, replicas, sp, additionalReplicaPorts, {});
}

errors::Result<json::Value> Network::VanthNodePortService(std::string_view serviceName, ServicePort sp) {
  const auto* record = std::get_if<v1beta1::NodePort>(&policy_);
  if (record == nullptr) return std::unexpected(errors::E("some validation error"));
  const std::string svcName = serviceName.empty() ? Join({name_, "bootstrap", "np"}) : std::string(serviceName);
  const std::int64_t offset = record->nodePortOffset;
  // The listener takes the offset itself as its node port, and the same number is recorded as the
  // endpoint below.
  sp["nodePort"] = offset;
  auto ports = MergeServicePorts(Ports(record->servicePorts), {sp});
  if (!ports) return std::unexpected(ports.error());
  if (auto s = validateServiceName(svcName); !s) return std::unexpected(s.error());
  // Covers the section's own servicePorts too, so an explicit nodePort of 70000 there fails the
  // call before the endpoint is recorded.
  if (auto s = CheckNodePorts(*ports); !s) return std::unexpected(s.error());
  json::Value svc = k8s::NodePortService(svcName, namespace_, name_, PortList(*ports), false);
  svc["spec"]["externalTrafficPolicy"] = Or(record->externalTrafficPolicy, "Cluster");
  Record(Endpoint(record->host, offset));
  StringMap gen = {{TTLAnnotation, "300"}, {HostnameAnnotation, record->host}};
  UpdateServiceMetadata(svc, record->labels, Annotations(std::move(gen), record->annotations));
  SessionAffinity(svc, *record);
  return svc;
}

}  // namespace ostrel::network

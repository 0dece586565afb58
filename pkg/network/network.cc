#include "pkg/network/network.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/network/internal.h"
#include "platform/gotext/gotext.h"

namespace ostrel::network {

namespace internal {

std::string PortName(const ServicePort& p) {
  auto it = p.find("name");
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t PortNumber(const ServicePort& p) {
  auto it = p.find("port");
  return it != p.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

ServicePorts Ports(const std::vector<json::Raw>& raw) {
  ServicePorts out;
  out.reserve(raw.size());
  for (const auto& r : raw) out.push_back(r.Get());
  return out;
}

json::Value PortList(const ServicePorts& ports) {
  json::Value a = json::Value::array();
  for (const auto& p : ports) a.push_back(p);
  return a;
}

errors::ErrorValue Mismatch(std::string_view found, std::string_view calling, bool inputError, bool typo) {
  std::string msg = std::string(typo ? "mismatcing" : "mismatching") + " policy types. found [" + std::string(found) +
                    "] but calling [" + std::string(calling) + "]";
  return inputError ? errors::E(errors::KindInputValidationError, msg) : errors::E(msg);
}

errors::Status validateServiceName(std::string_view name) {
  if (name.size() > MaxServiceNameLength)
    return errors::Fail("service name " + std::string(name) + " exceeds the 63 character Kubernetes limit");
  return {};
}

StringMap Annotations(StringMap generated, const StringMap& user) {
  for (const auto& [k, v] : user) generated[k] = v;
  return generated;
}

void SessionAffinity(json::Value& svc, const v1beta1::ServiceAffinityWrapper& record) {
  if (record.sessionAffinity != "ClientIP") return;
  svc["spec"]["sessionAffinity"] = "ClientIP";
  if (record.sessionAffinityConfig) svc["spec"]["sessionAffinityConfig"] = record.sessionAffinityConfig->Get();
}

void SelectPod(json::Value& svc, std::string_view pod) { svc["spec"]["selector"][PodNameLabel] = pod; }

std::string Or(std::string_view v, std::string_view fallback) { return std::string(v.empty() ? fallback : v); }

std::string Endpoint(std::string_view host, std::int64_t port) { return std::string(host) + ":" + std::to_string(port); }

}  // namespace internal

using namespace internal;

namespace {

const errors::Op kValidateOp("transformer.validateAndConvertToExternal");

errors::Status Invalid(std::string msg) { return std::unexpected(errors::E(kValidateOp, std::move(msg))); }

errors::Status validateForKafka(const v1beta1::KafkaExternalAccess& ea) {
  const bool lb = ea.loadBalancer.has_value(), np = ea.nodePort.has_value(), route = ea.route.has_value(),
             host = ea.staticForHostBasedRouting.has_value(), port = ea.staticForPortBasedRouting.has_value();
  const std::string& t = ea.type;
  if (t == "route") {
    if (!route) return Invalid("externalAccess.route not provided for external access with route type");
    if (lb || np || host || port)
      return Invalid("loadBalancer, nodeport, ingress, and static should not be set for external access with route type");
  } else if (t == "nodePort") {
    if (!np) return Invalid("externalAccess.nodePort not provided for external access with nodePort type");
    if (lb || route || host || port)
      return Invalid(
          "loadbalancer, ingress, route, and static should not be set for external access with nodePort type");
  } else if (t == "loadBalancer") {
    if (!lb) return Invalid("externalAccess.loadBalancer not provided for external access with loadBalancer type");
    if (np || route || host || port)
      return Invalid(
          "nodeport, ingress, route, and static should not be set for external access with loadBalancer type");
  } else if (t == "staticForHostBasedRouting") {
    if (!host)
      return Invalid(
          "externalAccess.staticForHostBasedRouting not provided for external access with staticForHostBasedRouting "
          "type");
    if (lb || np || route || port)
      return Invalid(
          "loadBalancer, nodeport, ingress, route, and staticForPortBasedRouting should not be set for external "
          "access with staticForHostBasedRouting type");
  } else if (t == "staticForPortBasedRouting") {
    if (!port)
      return Invalid(
          "externalAccess.staticForPortBasedRouting not provided for external access with staticForPortBasedRouting "
          "type");
    if (lb || np || route || host)
      return Invalid(
          "loadBalancer, nodeport, ingress, route, and staticForHostBasedRouting should not be set for external "
          "access with staticForPortBasedRouting type");
  } else {
    return Invalid("invalid external access type provided " + t);
  }
  return {};
}

errors::Status validateForVanth(const v1beta1::VanthExternalAccess& ea) {
  const bool lb = ea.loadBalancer.has_value(), np = ea.nodePort.has_value(), route = ea.route.has_value();
  const std::string& t = ea.type;
  if (t == "nodePort") {
    if (!np) return Invalid("externalAccess.nodePort not provided for external access with nodePort type");
    if (lb || route) return Invalid("loadbalancer or route should not be set for external access with nodePort type");
  } else if (t == "loadBalancer") {
    if (!lb) return Invalid("externalAccess.loadBalancer not provided for external access with loadBalancer type");
    if (np || route)
      return Invalid("nodeport or route should not be set for external access with loadBalancer type");
  } else if (t == "route") {
    if (!route) return Invalid("externalAccess.route not provided for external access with route type");
    if (lb || np) return Invalid("loadBalancer or nodeport should not be set for external access with route type");
  } else {
    return Invalid("invalid external access type provided " + t);
  }
  return {};
}

// A setter on the other kind of network: a fault of this package.
[[noreturn]] void Abort(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

const char kUnsupportedPolicy[] = "external access policy provided is currently unsupported";

}  // namespace

errors::Status Network::setKafkaPolicy(const v1beta1::KafkaExternalAccess& ea) {
  if (!kafka_) Abort("cannot set kafka policy on a vanth network obj");
  if (ea.loadBalancer) policy_ = *ea.loadBalancer;
  else if (ea.nodePort) policy_ = *ea.nodePort;
  else if (ea.route) policy_ = *ea.route;
  else if (ea.staticForHostBasedRouting) policy_ = *ea.staticForHostBasedRouting;
  else if (ea.staticForPortBasedRouting) policy_ = *ea.staticForPortBasedRouting;
  else return errors::Fail(kUnsupportedPolicy);
  return {};
}

errors::Status Network::setVanthPolicy(const v1beta1::VanthExternalAccess& ea) {
  if (kafka_) Abort("cannot set vanth policy on a kafka network obj");
  if (ea.loadBalancer) policy_ = *ea.loadBalancer;
  else if (ea.nodePort) policy_ = *ea.nodePort;
  else if (ea.route) policy_ = *ea.route;
  else return errors::Fail(kUnsupportedPolicy);
  return {};
}

errors::Result<Network> NewKafkaNetwork(std::string name, std::string ns, const v1beta1::KafkaExternalAccess& ea,
                                        bool tls) {
  Network n(std::move(name), std::move(ns), ea.type, true, tls);
  if (auto s = validateForKafka(ea); !s) return std::unexpected(s.error());
  if (auto s = n.setKafkaPolicy(ea); !s) return std::unexpected(s.error());
  return n;
}

errors::Result<Network> NewVanthNetwork(std::string name, std::string ns, const v1beta1::VanthExternalAccess& ea,
                                        bool tls) {
  Network n(std::move(name), std::move(ns), ea.type, false, tls);
  if (auto s = validateForVanth(ea); !s) return std::unexpected(s.error());
  if (auto s = n.setVanthPolicy(ea); !s) return std::unexpected(s.error());
  return n;
}

std::string Network::GetExternalEndpoints() const {
  std::string out;
  for (const auto& e : externalEndpoint_) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::string Network::GetReplicaEndpoints() const {
  const std::size_t first = std::holds_alternative<v1beta1::NodePort>(policy_) && !externalEndpoint_.empty() ? 1 : 0;
  std::string out;
  for (std::size_t i = first; i < externalEndpoint_.size(); ++i) {
    if (i > first) out += ',';
    out += externalEndpoint_[i];
  }
  return out;
}

errors::Result<ServicePorts> MergeServicePorts(const ServicePorts& provided, const ServicePorts& internal) {
  auto bad = [](std::string msg) { return std::unexpected(errors::E(errors::KindInputValidationError, msg)); };
  for (std::size_t i = 0; i < provided.size(); ++i) {
    const std::string name = PortName(provided[i]);
    const std::int64_t number = PortNumber(provided[i]);
    for (const auto& q : internal) {
      if (PortName(q) == name) return bad("forbidden to use servicePort name '" + name + "'");
      if (PortNumber(q) == number) return bad("forbidden to use servicePort port number '" + std::to_string(number) + "'");
    }
    for (std::size_t j = 0; j < i; ++j)
      if (PortName(provided[j]) == name) return bad("duplicate servicePort name '" + name + "' found");
    for (std::size_t j = 0; j < i; ++j)
      if (PortNumber(provided[j]) == number)
        return bad("duplicate servicePort port number '" + std::to_string(number) + "' found");
  }
  ServicePorts out = provided;
  out.insert(out.end(), internal.begin(), internal.end());
  if (out.size() > 1)
    std::stable_sort(out.begin(), out.end(),
                     [](const ServicePort& a, const ServicePort& b) { return PortName(a) < PortName(b); });
  return out;
}

void UpdateServiceMetadata(json::Value& object, const StringMap& labels, const StringMap& annotations) {
  if (!labels.empty()) object["metadata"]["labels"] = labels;
  if (!annotations.empty()) object["metadata"]["annotations"] = annotations;
}

errors::Status validateAnnotationKeys(const StringMap& annotations) {
  for (const auto& [key, value] : annotations) {
    auto msgs = controller_pkg::labels::IsQualifiedName(key);
    if (msgs.empty()) continue;
    std::string joined;
    for (const auto& m : msgs) joined += (joined.empty() ? "" : "; ") + m;
    return errors::Fail("invalid label key " + gotext::Quote(key) + ": " + joined);
  }
  return {};
}

}  // namespace ostrel::network

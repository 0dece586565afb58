// OpenShift Routes and static routing.
#include <string>

#include "pkg/network/internal.h"
#include "pkg/network/network.h"

namespace ostrel::network {

using namespace internal;

namespace {

errors::ErrorValue RouteNeedsTLS() {
  return errors::E(errors::KindInputValidationError,
                   errors::New("only works with TLS is enabled for route resources"));
}

}  // namespace

json::Value Network::Route(std::string_view name, std::string_view host, std::string_view service,
                           std::string_view targetPort, const v1beta1::OpenShiftRoute& record) const {
  json::Value route = {
      {"apiVersion", "route.openshift.io/v1"},
      {"kind", "Route"},
      {"metadata", {{"name", name}, {"namespace", namespace_}}},
      {"spec",
       {{"host", host},
        {"to", {{"kind", "Service"}, {"name", service}}},
        {"port", {{"targetPort", targetPort}}},
        {"tls", {{"termination", "passthrough"}}},
        {"wildcardPolicy",
         record.wildcardPolicy.empty() || record.wildcardPolicy == "None" ? "None" : "Subdomain"}}}};
  UpdateServiceMetadata(route, record.labels, record.annotations);
  return route;
}

errors::Result<Objects> Network::KafkaRoutes(std::string_view serviceNamePrefix, std::int32_t replicas,
                                             std::string_view targetPortName, bool kraftcontroller) {
  const auto* record = std::get_if<v1beta1::KafkaRoute>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "kafka routes", false));
  if (!tls_) return std::unexpected(RouteNeedsTLS());
  const std::string suffix = targetPortName == "token" ? "-token" : "";
  if (auto s = validateAnnotationKeys(record->annotations); !s) return std::unexpected(s.error());
  Objects out;
  const std::string brokerPrefix = Or(record->brokerPrefix, kraftcontroller ? "kc" : "b") + suffix;
  for (std::int32_t i = 0; i < replicas; ++i) {
    const std::string idx = std::to_string(i);
    const std::string host = brokerPrefix + idx + "." + record->domain;
    out.push_back(Route(std::string(serviceNamePrefix) + "-" + idx, host, name_ + "-" + idx + "-internal",
                        targetPortName, *record));
    Record(Endpoint(host, RouteEndpointPort));
  }
  const std::string host = Or(record->bootstrapPrefix, name_) + suffix + "." + record->domain;
  out.push_back(Route(std::string(serviceNamePrefix) + "-bootstrap", host, name_, targetPortName, *record));
  Record(Endpoint(host, RouteEndpointPort));
  return out;
}

errors::Result<Objects> Network::VanthRouteServices(std::string_view bootstrapPrefix,
                                                    std::string_view serviceNamePrefix,
                                                    std::string_view brokerPrefix, std::int32_t replicas,
                                                    const std::vector<std::string>& replicaTargetPorts,
                                                    std::string_view bootstrapTargetPortName, bool tollan) {
  const auto* record = std::get_if<v1beta1::ComponentRoute>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "routes", false));
  if (!tls_) return std::unexpected(RouteNeedsTLS());
  const std::string boot = !record->prefix.empty() ? record->prefix : Or(bootstrapPrefix, name_);
  const std::string broker = record->advertisedURL && !record->advertisedURL->prefix.empty()
                                 ? record->advertisedURL->prefix
                                 : std::string(brokerPrefix);
  if (tollan && !(record->advertisedURL && record->advertisedURL->enabled)) replicas = 0;
  if (auto s = validateAnnotationKeys(record->annotations); !s) return std::unexpected(s.error());
  Objects out;
  for (std::int32_t i = 0; i < replicas; ++i) {
    const std::string idx = std::to_string(i);
    for (const auto& p : replicaTargetPorts) {
      const std::string host = broker + "-" + p + idx + "." + record->domain;
      out.push_back(Route(std::string(serviceNamePrefix) + "-" + p + "-" + idx, host, name_ + "-" + idx + "-internal",
                          p, *record));
      Record(Endpoint(host, RouteEndpointPort));
    }
  }
  const std::string host = boot + "." + record->domain;
  out.push_back(Route(std::string(serviceNamePrefix) + "-bootstrap", host, name_, bootstrapTargetPortName, *record));
  Record(Endpoint(host, RouteEndpointPort));
  return out;
}

errors::Result<json::Value> Network::VanthRouteService(std::string_view svcName, std::string_view targetPortName) {
  const auto* record = std::get_if<v1beta1::ComponentRoute>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "component routes", false, true));
  if (!tls_) return std::unexpected(RouteNeedsTLS());
  const std::string name = svcName.empty() ? name_ + "-bootstrap" : std::string(svcName);
  const std::string host = Or(record->prefix, name_) + "." + record->domain;
  json::Value route = Route(name, host, name_, targetPortName, *record);
  Record(Endpoint(host, RouteEndpointPort));
  return route;
}

errors::Status Network::KafkaStaticHostBasedRouting(std::int32_t replicas, std::string_view listenerName) {
  const auto* record = std::get_if<v1beta1::StaticForHostBasedRouting>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "kafka staticForHostBasedRouting", false));
  const std::string prefix = Or(record->brokerPrefix, "b") + (listenerName == "token" ? "-token" : "");
  const std::int64_t port = record->port > 0 ? record->port : DefaultStaticHostPort;
  for (std::int32_t i = 0; i < replicas; ++i)
    Record(Endpoint(prefix + std::to_string(i) + "." + record->domain, port));
  return {};
}

errors::Status Network::KafkaStaticPortBasedRouting(std::int32_t replicas, Network* tokenNetwork) {
  const auto* record = std::get_if<v1beta1::StaticForPortBasedRouting>(&policy_);
  if (record == nullptr) return std::unexpected(Mismatch(kind_, "kafka staticForPortBasedRouting", false));
  const std::int64_t offset = record->portOffset > 0 ? record->portOffset : DefaultStaticPortOffset;
  for (std::int64_t i = 0; i < replicas; ++i) {
    if (tokenNetwork != nullptr) {
      Record(Endpoint(record->host, offset + 2 * i));
      tokenNetwork->Record(Endpoint(record->host, offset + 2 * i + 1));
    } else {
      Record(Endpoint(record->host, offset + i));
    }
  }
  return {};
}

}  // namespace ostrel::network

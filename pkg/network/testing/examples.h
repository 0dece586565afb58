/*
 * Builds small port objects and external-access sections in which only the type, its matching
 * subsection and the arguments are filled in. Everything else keeps the defaults of the v1beta1
 * types, so a test can set further fields on the returned value.
 */
#pragma once
// External-access sections and ports of the examples the tests share (the
// unit tables and the server dry runs).

#include <string>

#include "api/v1beta1/types.h"
#include "platform/json/json.h"

namespace ostrel::network::testing {

inline json::Value Port(const std::string& name, int port) { return {{"name", name}, {"port", port}}; }
// Uses one number for both port and targetPort, so the Service port and the container port agree.
inline json::Value TargetPort(const std::string& name, int port) {
  return {{"name", name}, {"port", port}, {"targetPort", port}};
}

inline v1beta1::KafkaExternalAccess KafkaLB(const std::string& domain) {
  v1beta1::KafkaExternalAccess ea;
  ea.type = "loadBalancer";
  // The subsection is empty until emplace creates it, so this has to come before the writes
  // through the arrow.
  ea.loadBalancer.emplace();
  ea.loadBalancer->domain = domain;
  return ea;
}

inline v1beta1::KafkaExternalAccess KafkaNP(const std::string& host, int offset) {
  v1beta1::KafkaExternalAccess ea;
  ea.type = "nodePort";
  ea.nodePort.emplace();
  ea.nodePort->host = host;
  ea.nodePort->nodePortOffset = offset;
  return ea;
}

inline v1beta1::KafkaExternalAccess KafkaRoute(const std::string& domain) {
  v1beta1::KafkaExternalAccess ea;
  ea.type = "route";
  ea.route.emplace();
  ea.route->domain = domain;
  return ea;
}

// A port of 0 counts as not configured: ReplicaLBServices and HTTPLBService take the section's
// port only when it is above 0.
inline v1beta1::VanthExternalAccess VanthLB(const std::string& domain, int port = 0) {
  v1beta1::VanthExternalAccess ea;
  ea.type = "loadBalancer";
  ea.loadBalancer.emplace();
  ea.loadBalancer->domain = domain;
  ea.loadBalancer->port = port;
  return ea;
}

inline v1beta1::VanthExternalAccess VanthNP(const std::string& host, int offset) {
  v1beta1::VanthExternalAccess ea;
  ea.type = "nodePort";
  ea.nodePort.emplace();
  ea.nodePort->host = host;
  ea.nodePort->nodePortOffset = offset;
  return ea;
}

inline v1beta1::VanthExternalAccess VanthRoute(const std::string& domain) {
  v1beta1::VanthExternalAccess ea;
  ea.type = "route";
  ea.route.emplace();
  ea.route->domain = domain;
  return ea;
}

}  // namespace ostrel::network::testing

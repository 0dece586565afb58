#pragma once
// Helpers the builders of this package share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/network/network.h"

namespace ostrel::network::internal {

std::string PortName(const ServicePort& p);
std::int64_t PortNumber(const ServicePort& p);
ServicePorts Ports(const std::vector<json::Raw>& raw);
json::Value PortList(const ServicePorts& ports);
// "mismatching policy types. found [%s] but calling [%s]" (typo: the
// "mismatcing" spelling of the component Route), kind 9 or none.
errors::ErrorValue Mismatch(std::string_view found, std::string_view calling, bool inputError, bool typo = false);
// "service name %s exceeds the 63 character Kubernetes limit".
errors::Status validateServiceName(std::string_view name);
// The generated annotations, then the user's over them.
StringMap Annotations(StringMap generated, const StringMap& user);
void SessionAffinity(json::Value& svc, const v1beta1::ServiceAffinityWrapper& record);
// Adds the per-pod selector label.
void SelectPod(json::Value& svc, std::string_view pod);
// `v`, or `fallback` when `v` is empty.
std::string Or(std::string_view v, std::string_view fallback);
// "host:port".
std::string Endpoint(std::string_view host, std::int64_t port);

}  // namespace ostrel::network::internal

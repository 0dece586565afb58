#pragma once
// The manager program's start-up, callable from tests: Run returns the exit
// code instead of ending the process.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::manager {

// Environment variables that move the fixed probe address and the service
// account's namespace file, so that several managers can run on one machine
// in tests. Unset in a cluster.
inline constexpr const char* kProbeAddressEnv = "OSTREL_HEALTH_PROBE_BIND_ADDRESS";
inline constexpr const char* kNamespaceFileEnv = "OSTREL_SERVICE_ACCOUNT_NAMESPACE_FILE";

int Run(const std::vector<std::string>& args);

// "a,,b" -> {"a", "", "b"}; "" -> {}.
std::vector<std::string> SplitNamespaces(const std::string& value);
// The namespaces to cache: the flag when not empty, else WATCH_NAMESPACE when
// set (nullopt = unset), split at commas; empty = all namespaces.
std::vector<std::string> WatchedNamespaces(const std::string& flag, const std::optional<std::string>& env);

}  // namespace ostrel::manager

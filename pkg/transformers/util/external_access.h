#pragma once
// External access of the HTTP-serving components (Connect, Lexicor, QuarnDB,
// Vigilo, KafkaPortico, the brokers' Tollan endpoint, and ZooKeeper's client
// port): which Network builder makes their Services or Routes, with which
// names and ports. The result is a resources map holding Services or Routes;
// it is empty without a network.

#include <cstdint>
#include <string_view>

#include "pkg/controller_pkg/resource.h"
#include "pkg/errors/errors.h"
#include "pkg/network/network.h"

namespace ostrel::transformers::util {

class ServiceExternalAccess {
 public:
  virtual ~ServiceExternalAccess() = default;
  virtual errors::Result<controller_pkg::ResourcesMap> ConnectReplicaHttpServiceExternalAccess(
      std::string_view svcNamePrefix, std::int32_t replicas, std::int32_t backendPort, network::Network* network) const = 0;
  virtual errors::Result<controller_pkg::ResourcesMap> HttpServiceExternalAccess(std::string_view svcName,
                                                                                std::int32_t backendPort,
                                                                                network::Network* network) const = 0;
  virtual errors::Result<controller_pkg::ResourcesMap> TollanHttpServiceExternalAccess(
      std::string_view svcNamePrefix, std::int32_t replicas, std::int32_t backendPort, network::Network* network) const = 0;
  virtual errors::Result<controller_pkg::ResourcesMap> LXCRReplicaHttpServiceExternalAccess(
      std::string_view svcNamePrefix, std::int32_t replicas, std::int32_t backendPort, network::Network* network) const = 0;
  virtual errors::Result<controller_pkg::ResourcesMap> ZookeeperHttpServiceExternalAccess(
      std::string_view crName, std::int32_t replicas, network::Network* network, bool serverTLS) const = 0;
};

// The standard implementation; stateless.
const ServiceExternalAccess& StandardServiceExternalAccess();

}  // namespace ostrel::transformers::util

#pragma once
// The configuration builder of the Zookeeper workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::zookeeper {

namespace tf = ::ostrel::common::transformed;

inline const std::string ZookeeperPropertiesKey = "zookeeper.properties";
// The ensemble's members ("server.N=host:peer:election"), read by the
// servers as their dynamic configuration file.
inline const std::string PeersDynamicKey = "peers.dynamic";

// The ZooKeeper servers' configuration. The builder owns the record and reads it while
// it renders. "zookeeper.properties" holds the key and trust store passwords
// themselves (the server resolves no file references): it must never be
// logged or put into an error.
std::unique_ptr<config::Configuration> NewZooKeeperConfigs(std::unique_ptr<tf::TransformedZookeeper> record);

}  // namespace ostrel::config::zookeeper

#pragma once
// Inside the Kafka configuration builder: the broker properties input, the
// per-pod settings record and the steps that fill them (exposed for tests).

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/kafka.h"
#include "platform/json/json.h"

namespace ostrel::config::kafka {

// The input of serverConfigs; the base template reads the capitalised fields.
struct ServerSettings {
  std::int32_t Replicas = 0;
  std::vector<std::string> overrides;
  std::string ZookeeperEndpoint;
  std::int32_t ReplicationFactor = 1, MinInSyncReplicas = 1;
  std::string InterBrokerProtocolVersion, LogMessageFormatVersion;
  bool KraftEnabled = false, KraftMigrationEnabled = false;
  const tf::TransformedKafka* kt = nullptr;
};
OSTREL_TEMPLATE_FIELDS(ServerSettings, Replicas, ZookeeperEndpoint, ReplicationFactor, MinInSyncReplicas,
                       InterBrokerProtocolVersion, LogMessageFormatVersion, KraftEnabled, KraftMigrationEnabled)

ServerSettings NewServerSettings(const tf::TransformedKafka& kt);
// The static and the dynamic properties texts (the dynamic one empty when
// dynamic configuration is off or nothing is dynamic).
errors::Result<Parts> serverConfigs(const ServerSettings& settings);

// One broker listener as the per-pod program reads it.
struct ListenerSetting {
  tf::ListenerConfig Listener;
  std::string DomainName, BrokerPrefix;
  std::int32_t NodePortOffset = 0, StaticPortOffset = 0, StaticPort = 0;
  std::string StaticHost, StaticDomain, ExternalAccessType;
};

struct TollanAdvertisedListener {
  std::string DomainName;
  std::int32_t NodePortOffset = 0;
  std::int64_t Port = 0;
  std::string ExternalAccessType, HttpSchema, BrokerPrefix;
};

struct PodJsonnetSettings {
  std::string Namespace, K8sInternalDomain;
  std::int64_t AZCount = 0;
  std::int32_t Replicas = 0, BrokerIdOffset = 0;
  std::vector<ListenerSetting> ListenerSettings;
  TollanAdvertisedListener TollanListener;
  bool TollanEnabled = false, TokenPiggybackReplication = false;

  void Config(std::vector<ListenerSetting> listeners, const tf::TransformedKafka& kt);
};

errors::Result<std::vector<ListenerSetting>> getListenerSettings(const ListenerConfigs& configs);
PodJsonnetSettings NewJsonnetSetup(const tf::TransformedKafka& kt);
// The "data.json" object, members in the order the per-pod program documents.
json::Value ToJSON(const PodJsonnetSettings& settings);

}  // namespace ostrel::config::kafka

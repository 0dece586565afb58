#pragma once
// How a day-2 resource (KafkaTopic, Tethra, OstrelRolebinding,
// KafkaRestClass) reaches a Kafka cluster's REST API: through a
// KafkaRestClassRef, an explicit REST reference or a Day1ClusterRef, turned
// here into the endpoint, the cluster id, the credentials, the HTTP
// settings and the Kafka resource the day-2 resource is made a child of.
//
// Every lookup goes through the discovery collaborator, made afresh for
// each call; credentials and TLS material are read on behalf of the
// KafkaRestClass found. A class may live in another namespace than the
// resource that names it: such references are followed, and the Kafka
// cluster behind the class is looked up in the class's namespace.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/log/log.h"
#include "pkg/transformers/discovery/discovery.h"

namespace ostrel::transformers::day2::kafkarest {

// What GetKafkaRestClassInfo resolves; made anew by each call.
struct KafkaRestClassInfo {
  std::string Endpoint;        // the class's status.endpoint
  std::string KafkaClusterId;  // the class's status.kafkaClusterID
  std::string KafkaRestClass;  // "namespace/name" of the class
  std::optional<kafka_rest::Credentials> Auth;  // none without spec.kafkaRest or its authentication
  std::optional<kafka_rest::HTTPClientConfig> HttpClientConfig;
  std::optional<v1beta1::Kafka> KafkaCluster;  // only when the class names no explicit endpoint
};

// The collaborators of the lookups: the discovery collaborator (over the
// Kubernetes client, the uncached reader, the scheme and a logger) and the
// readers of credentials and TLS material.
struct Collaborators {
  std::function<std::unique_ptr<discovery::Discovery>()> Discovery;
  kafka_rest::Readers Readers;
};

// The KafkaRestClass a reference names: "default" and the calling
// resource's namespace unless the reference gives a name or namespace. The
// discovery's errors come back unchanged (kind 23 for a class that does not
// exist, 15 for one without an endpoint).
errors::Result<v1beta1::KafkaRestClass> DiscoveryKafkaRestClass(const Collaborators& c, const log::Logger& log,
                                                                const v1beta1::KafkaRestClassRef* ref,
                                                                std::string_view ns);

// The class's endpoint, cluster id, credentials and HTTP settings (the
// time-out in seconds: the resource's http-timeout annotation, 180 s by
// default), and the Kafka cluster behind it when it names no endpoint.
errors::Result<KafkaRestClassInfo> GetKafkaRestClassInfo(const Collaborators& c, const log::Logger& log,
                                                         const v1beta1::KafkaRestClassRef* ref, std::string_view ns,
                                                         std::int32_t httpTimeout);

// The endpoint of an explicit REST reference, else the internal endpoint of
// the Kafka resource's "kafka-rest" service. The resource comes back with
// its errors (kind 19: not "RUNNING"; 15: no "kafka-rest" service or no
// endpoint in it; 9, with the endpoint: an RBAC cluster reached without
// authentication).
struct RestEndpoint {
  std::string endpoint;
  std::optional<v1beta1::Kafka> kafka;
  errors::ErrorValue err;
};
RestEndpoint KafkaRestEndpoint(const Collaborators& c, const v1beta1::Day2HttpRestRef* rest,
                               const v1beta1::Day1ClusterRef* cluster, std::string_view ns, const log::Logger& log);

}  // namespace ostrel::transformers::day2::kafkarest

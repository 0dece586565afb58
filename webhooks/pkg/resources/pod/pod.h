#pragma once
// The guard of broker pods: a deletion or eviction is refused while the pod's
// broker is an in-sync replica that some partition needs to stay at its
// minimum (minISR), as the cluster's Kafka REST API reports it, counting
// brokers whose pods already terminate as gone.
//
// One decision runs at a time per Kafka resource: a request writes an
// in-flight marker annotation on the resource first (optimistic concurrency
// of the API server decides between two writers) and the loser is refused
// with code 400. A refused or failed request removes its own marker, never
// another's; an allowed one leaves it until its pod terminates or is gone, or
// 30 s pass, so that the next decision does not count the pod as in sync
// before the API server has marked it. Dry-run reviews decide without a
// marker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/http/http.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "webhooks/handlers/handlers.h"
#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::resources::pod {

inline constexpr auto InflightMarkerLifetime = std::chrono::seconds(30);

// The marker's JSON: {"podName":..., "startTime": RFC 3339 in seconds}.
struct KafkaDeleteMetadata {
  std::string PodName;
  std::string StartTime;
  std::string Marshal() const;
  static std::optional<KafkaDeleteMetadata> Unmarshal(std::string_view text);
  friend bool operator==(const KafkaDeleteMetadata&, const KafkaDeleteMetadata&) = default;
};

class IKafkaMetadataHandler {
 public:
  virtual ~IKafkaMetadataHandler() = default;
  virtual errors::Result<bool> DoesDeletionTriggerMinIsr(const http::RequestContext& ctx,
                                                         const kafka_rest::KafkaRestClient& rest,
                                                         const std::string& podName, std::int32_t minISR,
                                                         std::int32_t brokerIdOffset,
                                                         const std::vector<std::string>& terminating,
                                                         const log::Logger& log) const = 0;
};

class KafkaMetadataHandler final : public IKafkaMetadataHandler {
 public:
  errors::Result<bool> DoesDeletionTriggerMinIsr(const http::RequestContext& ctx,
                                                 const kafka_rest::KafkaRestClient& rest, const std::string& podName,
                                                 std::int32_t minISR, std::int32_t brokerIdOffset,
                                                 const std::vector<std::string>& terminating,
                                                 const log::Logger& log) const override;
};

// The Kafka REST client of a cluster (the Kafka reconciler's).
using RestClientBuilder =
    std::function<errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>>(const v1beta1::Kafka&)>;
// The clock of marker times (tests move it).
using Clock = std::function<std::chrono::system_clock::time_point()>;

class PodValidator final : public handlers::PodGuard {
 public:
  PodValidator(const kube::Writer& client, const kube::Reader& reader, const util::Decoder& decoder,
               std::unique_ptr<IKafkaMetadataHandler> metadata, RestClientBuilder rest, log::Logger log,
               Clock clock = nullptr);

  util::Response Validate(const util::Request& req) const override;

 private:
  struct Decision;
  errors::Result<KafkaDeleteMetadata> addOrUpdateInflightDeletionAnnotation(json::Value& kafka,
                                                                            const std::string& podName,
                                                                            const log::Logger& log) const;
  errors::Result<bool> checkForInflightDelete(const json::Value& kafka) const;
  void removeInflightDeleteAnnotation(json::Value& kafka, const KafkaDeleteMetadata& mine,
                                      const log::Logger& log) const;
  errors::Result<bool> doesDeletionTriggerMinIsr(const http::RequestContext& ctx, const std::string& podName,
                                                 const v1beta1::Kafka& kafka, const log::Logger& log) const;

  const kube::Writer& client_;
  const kube::Reader& reader_;
  const util::Decoder& decoder_;
  std::unique_ptr<IKafkaMetadataHandler> metadata_;
  RestClientBuilder rest_;
  log::Logger log_;
  Clock clock_;
};

// The broker id of a pod: its ordinal plus the offset when that is above 0.
errors::Result<std::int32_t> getBrokerId(const std::string& podName, std::int32_t brokerIdOffset);
errors::Result<std::vector<json::Value>> GetPodListWithSelector(const kube::Reader& reader, const std::string& ns,
                                                                const std::string& selector);

}  // namespace ostrel::webhooks::resources::pod

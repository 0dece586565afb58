#pragma once
// The operator's access to a Kafka cluster's REST API: one interface,
// KafkaRestClient, over the generated Kafka REST v3 client, built for one
// endpoint with its credentials and HTTP settings. Day-2 executors, the
// cluster workflows, the Kafka reconciler and the admission checks call it.
//
// Every operation builds its request context from the caller's (whose stop
// token and deadline end the call early) and the client's credentials, so
// each operation fetches its own OAuth token and all its requests share it.
// Failures of the generated client are mapped by kafkaRestError: kind 16
// for answers with the service's error record or a status of 400 or more
// and for transport failures, kind 0 otherwise. Nothing is retried inside;
// the requeue of kind 16 is the retry. A client is never changed after it
// was built, so several tasks may share one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/restapi/core/rest_error.h"
#include "pkg/restapi/kafkarestv3/models.h"
#include "pkg/transformers/authentication/authentication.h"
#include "pkg/transformers/secrets/secrets.h"
#include "pkg/transformers/tls/tls.h"

namespace ostrel::kafka_rest {

using Credentials = http::Credentials;
using HTTPClientConfig = http::HTTPClientConfig;
using ConfigMap = std::map<std::string, std::string>;
namespace v3 = ::ostrel::restapi::kafkarestv3;

// The error record of a Kafka REST answer ("error_code", "message"); the
// Tollan client reads its error bodies into the same record.
using KafkaRestAPIError = restapi::core::APIErrorBody;

// Argument errors of the broker-list operations (no kind).
extern const errors::ErrorValue ErrClusterIDEmpty;                // "cluster id cannot be empty"
extern const errors::ErrorValue ErrBrokerListEmpty;               // "broker ids cannot be empty"
extern const errors::ErrorValue ErrNotAllRemoveBrokerStatusFound;  // "remove broker status not found for all brokers"

// What GetRemoveBrokerStatus reports.
enum RemoveBrokerStatus : int {
  kRemoveBrokerStatusUnknown = 0,     // only with an error
  kRemoveBrokerInProgress = 1,        // a removal is "IN_PROGRESS"
  kRemoveBrokerCompleted = 2,         // every broker's task ended otherwise
  kRemoveBrokerFailed = 3,            // a removal "FAILED"
};

class KafkaRestClient {
 public:
  virtual ~KafkaRestClient() = default;

  // Broker settings, one broker at a time: one batch of alterations ("data"
  // null for an empty map), one setting, or the whole record of one.
  virtual errors::Status BatchUpdateBrokerConfig(const http::RequestContext& ctx, std::int32_t brokerId,
                                                 const std::string& clusterId, const ConfigMap& configMap) const = 0;
  // A Tethra link exists under exactly that name; a 404 is false.
  virtual errors::Result<bool> TethraExists(const http::RequestContext& ctx, const std::string& clusterId,
                                            const std::string& linkName) const = 0;
  // Creates the link on tethraClusterId; the remote cluster is its source,
  // or its destination for the source side of a source-initiated link.
  virtual errors::Status CreateTethra(const http::RequestContext& ctx, const std::string& tethraClusterId,
                                      const std::string& remoteClusterId, const std::string& linkName,
                                      const ConfigMap& configs, bool sourceModeSourceInitiatedLink) const = 0;
  // Creates a mirror topic (of sourceTopicName, or of the topic of the same
  // name when it is empty). A 404 is the mapped error: nothing was created.
  virtual errors::Status CreateMirrorTopic(const http::RequestContext& ctx, const std::string& tethraClusterId,
                                           const std::string& sourceTopicName, const std::string& mirrorTopicName,
                                           const std::string& linkName, const ConfigMap& configs,
                                           std::int32_t replicationFactor) const = 0;
  virtual errors::Status CreateTopic(const http::RequestContext& ctx, const std::string& clusterId,
                                     const std::string& topicName, std::int32_t partitionCount,
                                     std::int32_t replicationFactor, const ConfigMap& configs) const = 0;
  // A link or topic already gone counts as deleted.
  virtual errors::Status DeleteTethra(const http::RequestContext& ctx, const std::string& clusterId,
                                      const std::string& linkName) const = 0;
  virtual errors::Status DeleteTopic(const http::RequestContext& ctx, const std::string& clusterId,
                                     const std::string& topicName) const = 0;
  virtual errors::Status FailoverMirrorTopics(const http::RequestContext& ctx, const std::string& clusterId,
                                              const std::string& linkName,
                                              const std::vector<std::string>& topics) const = 0;
  virtual errors::Result<v3::BrokerConfigData> GetBrokerConfig(const http::RequestContext& ctx, std::int32_t brokerId,
                                                               const std::string& clusterId,
                                                               const std::string& configName) const = 0;
  // The id of the first cluster the endpoint serves.
  virtual errors::Result<std::string> GetClusterID(const http::RequestContext& ctx) const = 0;
  // The link's "tethra_id"; "" for a link that does not exist.
  virtual errors::Result<std::string> GetTethraId(const http::RequestContext& ctx, const std::string& tethraClusterId,
                                                  const std::string& linkName) const = 0;
  // The link's mirror topics by name, each with its replication factor; an
  // empty map for a link that does not exist.
  virtual errors::Result<std::map<std::string, v1beta1::MirrorTopicStatus>> GetMirrorTopics(
      const http::RequestContext& ctx, const std::string& clusterId, const std::string& linkName) const = 0;
  // The topic's number of partitions. On an error the caller keeps its own
  // value (partitionCount).
  virtual errors::Result<std::int32_t> GetPartitionCount(const http::RequestContext& ctx, const std::string& clusterId,
                                                         const std::string& topicName,
                                                         std::int32_t partitionCount) const = 0;
  // The number of partition replicas each broker still holds.
  virtual errors::Result<std::map<std::int32_t, int>> GetPartitionCountForBrokers(
      const http::RequestContext& ctx, const std::string& clusterId, const std::vector<std::int32_t>& brokers) const = 0;
  virtual errors::Result<int> GetRemoveBrokerStatus(const http::RequestContext& ctx, const std::string& clusterId,
                                                    const std::vector<std::int32_t>& brokers) const = 0;
  // The replica status of every partition of every topic.
  virtual errors::Result<v3::ReplicaStatusDataList> GetReplicaMetadata(const http::RequestContext& ctx,
                                                                       const std::string& clusterId) const = 0;
  // The topic's replication factor when the answer names the topic, else rf
  // (no error). On an error the caller keeps its own value (rf).
  virtual errors::Result<std::int32_t> GetReplicationFactorCount(const http::RequestContext& ctx,
                                                                 const std::string& clusterId,
                                                                 const std::string& topicName, std::int32_t rf) const = 0;
  // The topic's settings that are neither default, read-only nor sensitive.
  virtual errors::Result<ConfigMap> GetTopicConfigs(const http::RequestContext& ctx, const std::string& clusterId,
                                                    const std::string& topicName) const = 0;
  virtual errors::Status PauseMirrorTopics(const http::RequestContext& ctx, const std::string& clusterId,
                                           const std::string& linkName, const std::vector<std::string>& topics) const = 0;
  virtual errors::Status PromoteMirrorTopics(const http::RequestContext& ctx, const std::string& clusterId,
                                             const std::string& linkName,
                                             const std::vector<std::string>& topics) const = 0;
  virtual errors::Status RemoveBrokerExclusion(const http::RequestContext& ctx, const std::string& clusterId,
                                               const std::vector<std::int32_t>& brokers) const = 0;
  virtual errors::Status RemoveBrokers(const http::RequestContext& ctx, const std::string& clusterId,
                                       const std::vector<std::int32_t>& brokers) const = 0;
  virtual errors::Status ResumeMirrorTopics(const http::RequestContext& ctx, const std::string& clusterId,
                                            const std::string& linkName, const std::vector<std::string>& topics) const = 0;
  // Alters the link's settings, then resets each of resetConfigs; a 404
  // ends the sync without an error.
  virtual errors::Status SyncTethraConfigs(const http::RequestContext& ctx, const std::string& clusterId,
                                           const std::string& linkName, const ConfigMap& alteredConfigs,
                                           const std::vector<std::string>& resetConfigs) const = 0;
  // Sets the map's settings on the topic (nothing sent for an empty map).
  virtual errors::Status SyncTopicConfigs(const http::RequestContext& ctx, const std::string& clusterId,
                                          const std::string& topicName, const ConfigMap& topicConfigs) const = 0;
  virtual errors::Result<bool> TopicExists(const http::RequestContext& ctx, const std::string& clusterId,
                                           const std::string& topicName) const = 0;
  virtual errors::Status UpdateBrokerConfig(const http::RequestContext& ctx, std::int32_t brokerId,
                                            const std::string& clusterId, const std::string& configName,
                                            const std::string& configValue) const = 0;
};

// A client for restEndpoint: base path "<endpoint>/kafka/v3", User-Agent
// "ostrel-operator", the HTTP client of httpConfig (absent: all zero; its
// error, such as FIPS mode without TLS, is returned unchanged).
errors::Result<std::unique_ptr<KafkaRestClient>> NewKafkaRestAPI(const std::string& restEndpoint,
                                                                 const Credentials* auth,
                                                                 const HTTPClientConfig* httpConfig,
                                                                 const log::Logger& log);

// The factory type the manager hands to the reconcilers.
using KafkaRestAPIFactory = std::function<errors::Result<std::unique_ptr<KafkaRestClient>>(
    const std::string&, const Credentials*, const HTTPClientConfig*, const log::Logger&)>;

// The readers of a day-2 resource's REST settings, made for the resource on
// whose behalf Secrets are read (they hold the Kubernetes client, reader
// and scheme).
struct Readers {
  std::function<std::unique_ptr<transformers::authentication::Authentication>(const transformers::secrets::Resource&)>
      Authentication;
  std::function<std::unique_ptr<transformers::tls::TLS>(const transformers::secrets::Resource&)> TLS;
};

// The credentials of resolved REST authentication: "basic" and "bearer"
// give basic credentials (bearer references are sent as basic
// authentication), "oauth" OAuth credentials, anything else none.
errors::Result<std::optional<Credentials>> RestCredentials(const common::transformed::AuthenticationConfig& config);

// The credentials of a REST reference: "basic" and "bearer" give basic
// credentials, "oauth" OAuth credentials (token endpoint, client id and
// client secret required, kind 9), anything else none.
errors::Result<std::optional<Credentials>> KafkaRestAuthentication(const Readers& readers,
                                                                   const transformers::secrets::Resource& instance,
                                                                   const v1beta1::Day2HttpRestRef* kafkaRestRef,
                                                                   const log::Logger& log);

// The HTTP settings for restEndPoint: TLS when its scheme is https; with
// the reference's tls block its CA, and with "mtls" authentication the
// client certificate and key; the time-out in seconds (0: 30 s).
errors::Result<HTTPClientConfig> KafkaRestHttpClientConfig(const Readers& readers,
                                                           const transformers::secrets::Resource& instance,
                                                           const v1beta1::Day2HttpRestRef* kafkaRestRef,
                                                           std::string_view restEndPoint, std::int32_t httpTimeOut,
                                                           const log::Logger& log);

// The error mapping of this client (pkg/restapi/core/rest_error.h): url is
// the client's base path, httpResp the answer when one came.
errors::ErrorValue kafkaRestError(std::string_view url, const errors::ErrorValue& err,
                                  const http::Response* httpResp, const log::Logger& log);
// The service's error record in a generated client's error (kind 0
// "internal error" for another error, kind 0 wrapping the decoder's error
// for a body that is not one).
errors::Result<KafkaRestAPIError> parseOpenAPIError(const errors::ErrorValue& err);

// True for the service's refusal to delete an auto-mirrored topic: code
// 50002 and "Auto-mirrored topic" in its message (logged at debug level).
bool IsTopicDeletionDisabledError(const errors::ErrorValue& err, const log::Logger& log);

}  // namespace ostrel::kafka_rest

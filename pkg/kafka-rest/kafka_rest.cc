#include "pkg/kafka-rest/kafka_rest.h"

#include <algorithm>
#include <utility>

#include "pkg/common/settings.h"
#include "pkg/common/text.h"
#include "pkg/restapi/kafkarestv3/api.h"

namespace ostrel::kafka_rest {

namespace core = ::ostrel::restapi::core;

const errors::ErrorValue ErrClusterIDEmpty = errors::New("cluster id cannot be empty");
const errors::ErrorValue ErrBrokerListEmpty = errors::New("broker ids cannot be empty");
const errors::ErrorValue ErrNotAllRemoveBrokerStatusFound = errors::New("remove broker status not found for all brokers");

namespace {

constexpr core::ErrorTexts kTexts{"kafka rest API request failed: {url}: {message} ({code})",
                                  "Kafka REST request failed: {method} {url}: {status}"};

constexpr std::string_view kRemoveBrokerTask = "remove-broker";
constexpr std::string_view kExclusionReason = "removing-exclusion-as-broker-will-be-shutdown";

using common::ListText;

std::vector<v3::ConfigData> configsRequest(const ConfigMap& configs) {
  std::vector<v3::ConfigData> out;
  for (const auto& [k, v] : configs) out.push_back({k, v});
  return out;
}

std::vector<v3::CreateTopicRequestDataConfigs> createTopicConfigsRequest(const ConfigMap& configs) {
  std::vector<v3::CreateTopicRequestDataConfigs> out;
  for (const auto& [k, v] : configs) out.push_back({k, v});
  return out;
}

// The alter-entry list: operation "0" in every entry; absent (JSON null)
// for an empty map.
v3::AlterConfigBatchRequestData AlterEntries(const ConfigMap& configs) {
  v3::AlterConfigBatchRequestData out;
  if (configs.empty()) return out;
  out.Data.emplace();
  for (const auto& [k, v] : configs) out.Data->push_back({k, v, "0"});
  return out;
}

template <class T>
const std::vector<T>& Items(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

class kafkaRestClient final : public KafkaRestClient {
 public:
  kafkaRestClient(const Credentials* auth, std::string restApi, std::unique_ptr<core::Configuration> cfg,
                  log::Logger log)
      : restApi_(std::move(restApi)), cfg_(std::move(cfg)), httpClient_(v3::NewAPIClient(*cfg_)), log_(std::move(log)) {
    if (auth != nullptr) authCredentials_ = *auth;
  }

  errors::Status BatchUpdateBrokerConfig(const http::RequestContext& caller, std::int32_t brokerId,
                                         const std::string& clusterId, const ConfigMap& configMap) const override {
    auto ctx = Context(caller);
    v3::ClustersClusterIdBrokersBrokerIdConfigsalterPostOpts opts;
    opts.AlterConfigBatchRequestData = AlterEntries(configMap);
    auto r = httpClient_->ConfigsV3Api.ClustersClusterIdBrokersBrokerIdConfigsalterPost(ctx, clusterId, brokerId, &opts);
    if (r.Error) return Fail(r);
    return {};
  }

  errors::Result<bool> TethraExists(const http::RequestContext& caller, const std::string& clusterId,
                                    const std::string& linkName) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->TethraV3Api.GetKafkaLink(ctx, clusterId, linkName);
    if (core::NotFound(r)) return false;
    if (r.Error) return Fail(r);
    return r.Value.LinkName == linkName;
  }

  errors::Status CreateTethra(const http::RequestContext& caller, const std::string& tethraClusterId,
                              const std::string& remoteClusterId, const std::string& linkName, const ConfigMap& configs,
                              bool sourceModeSourceInitiatedLink) const override {
    auto ctx = Context(caller);
    v3::CreateLinkRequestData body;
    body.Configs = configsRequest(configs);
    if (sourceModeSourceInitiatedLink) {
      body.DestinationClusterId = remoteClusterId;
    } else {
      body.SourceClusterId = remoteClusterId;
    }
    v3::CreateKafkaLinkOpts opts;
    opts.CreateLinkRequestData = std::move(body);
    auto r = httpClient_->TethraV3Api.CreateKafkaLink(ctx, tethraClusterId, linkName, &opts);
    if (r.Error) return Fail(r);
    log_.Debug("tethra created", "linkName", linkName, "cluster-id", tethraClusterId);
    return {};
  }

  errors::Status CreateMirrorTopic(const http::RequestContext& caller, const std::string& tethraClusterId,
                                   const std::string& sourceTopicName, const std::string& mirrorTopicName,
                                   const std::string& linkName, const ConfigMap& configs,
                                   std::int32_t replicationFactor) const override {
    auto ctx = Context(caller);
    v3::CreateMirrorTopicRequestData body;
    if (sourceTopicName.empty()) {
      body.SourceTopicName = mirrorTopicName;  // the mirror takes the source topic's name
    } else {
      body.SourceTopicName = sourceTopicName;
      body.MirrorTopicName = mirrorTopicName;
    }
    body.ReplicationFactor = replicationFactor;
    body.Configs = configsRequest(configs);
    v3::CreateKafkaMirrorTopicOpts opts;
    opts.CreateMirrorTopicRequestData = std::move(body);
    auto r = httpClient_->TethraV3Api.CreateKafkaMirrorTopic(ctx, tethraClusterId, linkName, &opts);
    // A 404 is a failure too: nothing was created.
    if (r.Error) return Fail(r);
    log_.Debug("mirror topic created", "linkName", linkName, "sourceTopicName", sourceTopicName, "mirrorTopicName",
               mirrorTopicName, "cluster-id", tethraClusterId);
    return {};
  }

  errors::Status CreateTopic(const http::RequestContext& caller, const std::string& clusterId,
                             const std::string& topicName, std::int32_t partitionCount, std::int32_t replicationFactor,
                             const ConfigMap& configs) const override {
    auto ctx = Context(caller);
    v3::CreateTopicRequestData body;
    body.TopicName = topicName;
    body.PartitionsCount = partitionCount;
    body.ReplicationFactor = replicationFactor;
    body.Configs = createTopicConfigsRequest(configs);
    v3::CreateKafkaTopicOpts opts;
    opts.CreateTopicRequestData = std::move(body);
    auto r = httpClient_->TopicV3Api.CreateKafkaTopic(ctx, clusterId, &opts);
    if (r.Error) return Fail(r);
    log_.Debug("topic created", "cluster-id", clusterId);
    return {};
  }

  errors::Status DeleteTethra(const http::RequestContext& caller, const std::string& clusterId,
                              const std::string& linkName) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->TethraV3Api.DeleteKafkaLink(ctx, clusterId, linkName);
    if (r.Error && !core::NotFound(r)) return Fail(r);
    return {};
  }

  errors::Status DeleteTopic(const http::RequestContext& caller, const std::string& clusterId,
                             const std::string& topicName) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->TopicV3Api.DeleteKafkaTopic(ctx, clusterId, topicName);
    if (r.Error && !core::NotFound(r)) return Fail(r);
    return {};
  }

  errors::Status FailoverMirrorTopics(const http::RequestContext& caller, const std::string& clusterId,
                                      const std::string& linkName, const std::vector<std::string>& topics) const override {
    return MirrorStateChange(caller, kFailover, clusterId, linkName, topics);
  }
  errors::Status PauseMirrorTopics(const http::RequestContext& caller, const std::string& clusterId,
                                   const std::string& linkName, const std::vector<std::string>& topics) const override {
    return MirrorStateChange(caller, kPause, clusterId, linkName, topics);
  }
  errors::Status PromoteMirrorTopics(const http::RequestContext& caller, const std::string& clusterId,
                                     const std::string& linkName, const std::vector<std::string>& topics) const override {
    return MirrorStateChange(caller, kPromote, clusterId, linkName, topics);
  }
  errors::Status ResumeMirrorTopics(const http::RequestContext& caller, const std::string& clusterId,
                                    const std::string& linkName, const std::vector<std::string>& topics) const override {
    return MirrorStateChange(caller, kResume, clusterId, linkName, topics);
  }

  errors::Result<v3::BrokerConfigData> GetBrokerConfig(const http::RequestContext& caller, std::int32_t brokerId,
                                                       const std::string& clusterId,
                                                       const std::string& configName) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->ConfigsV3Api.ClustersClusterIdBrokersBrokerIdConfigsNameGet(ctx, clusterId, brokerId, configName);
    if (r.Error) return Fail(r);
    return std::move(r.Value);
  }

  errors::Result<std::string> GetClusterID(const http::RequestContext& caller) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->ClusterV3Api.ClustersGet(ctx);
    if (r.Error) return Fail(r);
    const auto& clusters = Items(r.Value.Data);
    if (clusters.empty())
      return std::unexpected(errors::E(errors::KindUnexpected, errors::New("cannot retrieve kafka cluster-id")));
    return clusters.front().ClusterId;
  }

  errors::Result<std::string> GetTethraId(const http::RequestContext& caller, const std::string& tethraClusterId,
                                          const std::string& linkName) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->TethraV3Api.GetKafkaLink(ctx, tethraClusterId, linkName);
    if (core::NotFound(r)) return std::string();
    if (r.Error) return Fail(r);
    return r.Value.TethraId;
  }

  errors::Result<std::map<std::string, v1beta1::MirrorTopicStatus>> GetMirrorTopics(
      const http::RequestContext& caller, const std::string& clusterId, const std::string& linkName) const override {
    auto ctx = Context(caller);
    v3::ListKafkaMirrorTopicsUnderLinkOpts opts;
    auto r = httpClient_->TethraV3Api.ListKafkaMirrorTopicsUnderLink(ctx, clusterId, linkName, &opts);
    std::map<std::string, v1beta1::MirrorTopicStatus> out;
    if (core::NotFound(r)) return out;
    if (r.Error) return Fail(r);
    if (auto e = MorePages(r)) return std::unexpected(e);
    for (const auto& m : Items(r.Value.Data)) {
      // The topic reads share this operation's context, and so its token.
      auto rf = ReplicationFactor(ctx, clusterId, m.MirrorTopicName, 0);
      if (!rf) return std::unexpected(rf.error());
      v1beta1::MirrorTopicStatus s;
      s.sourceTopicName = m.SourceTopicName;
      s.replicationFactor = *rf;
      s.status = m.MirrorStatus;
      s.observedGeneration = 0;
      out[m.MirrorTopicName] = std::move(s);
    }
    return out;
  }

  errors::Result<std::int32_t> GetPartitionCount(const http::RequestContext& caller, const std::string& clusterId,
                                                 const std::string& topicName, std::int32_t) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->PartitionV3Api.ListKafkaPartitions(ctx, clusterId, topicName);
    if (r.Error) return Fail(r);
    if (auto e = MorePages(r)) return std::unexpected(e);
    return static_cast<std::int32_t>(Items(r.Value.Data).size());
  }

  errors::Result<std::map<std::int32_t, int>> GetPartitionCountForBrokers(
      const http::RequestContext& caller, const std::string& clusterId,
      const std::vector<std::int32_t>& brokers) const override {
    if (auto e = CheckBrokerArgs(clusterId, brokers)) return std::unexpected(e);
    auto ctx = Context(caller);
    std::map<std::int32_t, int> out;
    for (std::int32_t broker : brokers) {
      auto r = httpClient_->BrokerV3Api.ClustersClusterIdBrokersBrokerIdPartitionReplicasGet(ctx, clusterId, broker);
      if (r.Error) return Fail(r);
      if (r.Response->StatusCode != 200)
        return errors::Fail("GetPartitionCount http request failed, status = " + std::to_string(r.Response->StatusCode));
      if (auto e = MorePages(r)) return std::unexpected(e);
      int count = static_cast<int>(Items(r.Value.Data).size());
      log_.Debug("broker " + std::to_string(broker) + " has " + std::to_string(count) + " partition replicas");
      out[broker] = count;
    }
    return out;
  }

  errors::Result<int> GetRemoveBrokerStatus(const http::RequestContext& caller, const std::string& clusterId,
                                            const std::vector<std::int32_t>& brokers) const override {
    if (auto e = CheckBrokerArgs(clusterId, brokers)) return std::unexpected(e);
    auto ctx = Context(caller);
    auto r = httpClient_->BrokerTaskApi.ClustersClusterIdBrokersTasksTaskTypeGet(ctx, clusterId,
                                                                                 v3::BrokerTaskType(kRemoveBrokerTask));
    if (r.Error) return Fail(r);
    if (r.Response->StatusCode != 200)
      return errors::Fail("GetRemoveBrokerStatus http request failed, status = " +
                          std::to_string(r.Response->StatusCode));
    // One entry per requested broker, in the caller's order.
    std::vector<std::pair<std::int32_t, std::string>> status;
    for (std::int32_t b : brokers)
      if (std::none_of(status.begin(), status.end(), [b](const auto& s) { return s.first == b; })) status.push_back({b, ""});
    for (const auto& task : Items(r.Value.Data)) {
      if (task.TaskType != kRemoveBrokerTask) continue;
      auto it = std::find_if(status.begin(), status.end(), [&](const auto& s) { return s.first == task.BrokerId; });
      if (it == status.end()) continue;
      log_.Debug("removal status for broker", "broker", task.BrokerId, "task status", task.TaskStatus);
      it->second = task.TaskStatus;
      if (task.TaskStatus == "FAILED" && task.ErrorMessage)
        log_.Debug("broker removal failed", "broker", task.BrokerId, "error", *task.ErrorMessage);
    }
    for (const auto& [broker, s] : status) {
      if (s.empty()) {
        log_.Error(ErrNotAllRemoveBrokerStatusFound, "broker removal status absent for broker " + std::to_string(broker));
        return std::unexpected(ErrNotAllRemoveBrokerStatusFound);
      }
      if (s == "FAILED") return kRemoveBrokerFailed;
      if (s == "IN_PROGRESS") return kRemoveBrokerInProgress;
    }
    return kRemoveBrokerCompleted;
  }

  errors::Result<v3::ReplicaStatusDataList> GetReplicaMetadata(const http::RequestContext& caller,
                                                               const std::string& clusterId) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->ReplicaStatusApi.ClustersClusterIdTopicsPartitionsReplicaStatusGet(ctx, clusterId);
    if (r.Error) return Fail(r);
    if (auto e = MorePages(r)) return std::unexpected(e);
    return std::move(r.Value);
  }

  errors::Result<std::int32_t> GetReplicationFactorCount(const http::RequestContext& caller,
                                                         const std::string& clusterId, const std::string& topicName,
                                                         std::int32_t rf) const override {
    return ReplicationFactor(Context(caller), clusterId, topicName, rf);
  }

  errors::Result<ConfigMap> GetTopicConfigs(const http::RequestContext& caller, const std::string& clusterId,
                                            const std::string& topicName) const override {
    auto ctx = Context(caller);
    ConfigMap out;
    auto r = httpClient_->ConfigsV3Api.ListKafkaTopicConfigs(ctx, clusterId, topicName);
    if (r.Error) return Fail(r);
    if (auto e = MorePages(r)) return std::unexpected(e);
    for (const auto& c : Items(r.Value.Data)) {
      if (c.IsDefault || c.IsReadOnly || c.IsSensitive) continue;
      if (!c.Value) continue;  // a setting without a value is left out
      out[c.Name] = *c.Value;
    }
    return out;
  }

  errors::Status RemoveBrokerExclusion(const http::RequestContext& caller, const std::string& clusterId,
                                       const std::vector<std::int32_t>& brokers) const override {
    if (auto e = CheckBrokerArgs(clusterId, brokers)) return std::unexpected(e);
    auto ctx = Context(caller);
    v3::BrokerReplicaExclusionBatchRequestData body;
    body.Data.emplace();
    for (std::int32_t b : brokers) body.Data->push_back({b, std::string(kExclusionReason)});
    v3::ClustersClusterIdBrokerReplicaExclusionsdeletePostOpts opts;
    opts.BrokerReplicaExclusionBatchRequestData = std::move(body);
    auto r = httpClient_->BrokerReplicaExclusionApi.ClustersClusterIdBrokerReplicaExclusionsdeletePost(ctx, clusterId,
                                                                                                       &opts);
    if (r.Error) return Fail(r);
    log_.Debug("request to remove exclusions for brokers from cluster was accepted", "brokers", ListText(brokers),
               "cluster", clusterId, "status code", r.Response->StatusCode);
    return {};
  }

  errors::Status RemoveBrokers(const http::RequestContext& caller, const std::string& clusterId,
                               const std::vector<std::int32_t>& brokers) const override {
    if (auto e = CheckBrokerArgs(clusterId, brokers)) return std::unexpected(e);
    auto ctx = Context(caller);
    v3::ClustersClusterIdBrokersdeletePostOpts opts;
    opts.ShouldShutdown = false;
    opts.RemoveBrokersRequestData = v3::RemoveBrokersRequestData{brokers};
    auto r = httpClient_->BrokerApi.ClustersClusterIdBrokersdeletePost(ctx, clusterId, &opts);
    if (r.Error) return Fail(r);
    log_.Debug("request to remove brokers from cluster was accepted", "brokers", ListText(brokers), "cluster",
               clusterId, "status code", r.Response->StatusCode);
    return {};
  }

  errors::Status SyncTethraConfigs(const http::RequestContext& caller, const std::string& clusterId,
                                   const std::string& linkName, const ConfigMap& alteredConfigs,
                                   const std::vector<std::string>& resetConfigs) const override {
    auto ctx = Context(caller);
    if (!alteredConfigs.empty()) {
      v3::UpdateKafkaLinkConfigBatchOpts opts;
      opts.AlterConfigBatchRequestData = AlterEntries(alteredConfigs);
      auto r = httpClient_->TethraV3Api.UpdateKafkaLinkConfigBatch(ctx, clusterId, linkName, &opts);
      if (core::NotFound(r)) return {};
      if (r.Error) return Fail(r);
    }
    for (const auto& name : resetConfigs) {
      auto r = httpClient_->TethraV3Api.DeleteKafkaLinkConfig(ctx, clusterId, linkName, name);
      if (core::NotFound(r)) return {};
      if (r.Error) return Fail(r);
    }
    return {};
  }

  errors::Status SyncTopicConfigs(const http::RequestContext& caller, const std::string& clusterId,
                                  const std::string& topicName, const ConfigMap& topicConfigs) const override {
    if (topicConfigs.empty()) return {};
    auto ctx = Context(caller);
    v3::UpdateKafkaTopicConfigBatchOpts opts;
    opts.AlterConfigBatchRequestData = AlterEntries(topicConfigs);
    auto r = httpClient_->ConfigsV3Api.UpdateKafkaTopicConfigBatch(ctx, clusterId, topicName, &opts);
    if (r.Error) return Fail(r);
    log_.Debug("topic configs update", "msg", "synced configs", "cluster-id", clusterId);
    return {};
  }

  errors::Result<bool> TopicExists(const http::RequestContext& caller, const std::string& clusterId,
                                   const std::string& topicName) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->TopicV3Api.GetKafkaTopic(ctx, clusterId, topicName);
    if (core::NotFound(r)) return false;
    if (r.Error) return Fail(r);
    return r.Value.TopicName == topicName;
  }

  errors::Status UpdateBrokerConfig(const http::RequestContext& caller, std::int32_t brokerId,
                                    const std::string& clusterId, const std::string& configName,
                                    const std::string& configValue) const override {
    auto ctx = Context(caller);
    v3::ClustersClusterIdBrokersBrokerIdConfigsNamePutOpts opts;
    opts.UpdateConfigRequestData = v3::UpdateConfigRequestData{configValue};
    auto r = httpClient_->ConfigsV3Api.ClustersClusterIdBrokersBrokerIdConfigsNamePut(ctx, clusterId, brokerId,
                                                                                      configName, &opts);
    if (r.Error) return Fail(r);
    return {};
  }

 private:
  enum StateChange { kPause, kResume, kFailover, kPromote };

  // The caller's context with this client's credentials.
  http::RequestContext Context(const http::RequestContext& caller) const {
    return http::GetAuthenticationContext(caller, authCredentials_ ? &*authCredentials_ : nullptr, http::kKafkaRest,
                                          *httpClient_->GetConfig().HTTPClient);
  }

  template <class O>
  std::unexpected<errors::ErrorValue> Fail(const O& o) const {
    return std::unexpected(kafkaRestError(httpClient_->GetConfig().BasePath, o.Error,
                                          o.Response ? &*o.Response : nullptr, log_));
  }

  // A list answer that names a next page: the one page read would
  // undercount, so the operation fails and is run again.
  template <class O>
  errors::ErrorValue MorePages(const O& o) const {
    const auto& next = o.Value.Metadata.Next;
    if (!next || next->empty()) return {};
    std::string url = o.Response ? http::RedactURL(o.Response->URL) : httpClient_->GetConfig().BasePath;
    return errors::E(errors::KindHTTPError,
                     errors::New("kafka rest API request failed: " + url +
                                 ": the answer is one page of several (next page " + http::RedactURL(*next) + ")"));
  }

  // GetReplicationFactorCount within an authenticated context.
  errors::Result<std::int32_t> ReplicationFactor(const http::RequestContext& ctx, const std::string& clusterId,
                                                 const std::string& topicName, std::int32_t rf) const {
    auto r = httpClient_->TopicV3Api.GetKafkaTopic(ctx, clusterId, topicName);
    if (r.Error) return Fail(r);
    if (r.Value.TopicName == topicName) return r.Value.ReplicationFactor;
    return rf;
  }

  static errors::ErrorValue CheckBrokerArgs(const std::string& clusterId, const std::vector<std::int32_t>& brokers) {
    if (clusterId.empty()) return ErrClusterIDEmpty;
    if (brokers.empty()) return ErrBrokerListEmpty;
    return {};
  }

  errors::Status MirrorStateChange(const http::RequestContext& caller, StateChange change, const std::string& clusterId,
                                   const std::string& linkName, const std::vector<std::string>& topics) const {
    static constexpr std::string_view kWord[] = {"pause", "resume", "failover", "promote"};
    static constexpr std::string_view kDone[] = {"mirror topics paused", "mirror topics resumed",
                                                 "mirror topics failedover", "mirror topics promoted"};
    auto ctx = Context(caller);
    v3::AlterMirrorsRequestData body;
    body.MirrorTopicNames = topics;
    core::Outcome<v3::AlterMirrorStatusResponseDataList> r;
    auto& api = httpClient_->TethraV3Api;
    switch (change) {
      case kPause: {
        v3::UpdateKafkaMirrorTopicsPauseOpts opts;
        opts.AlterMirrorsRequestData = std::move(body);
        r = api.UpdateKafkaMirrorTopicsPause(ctx, clusterId, linkName, &opts);
        break;
      }
      case kResume: {
        v3::UpdateKafkaMirrorTopicsResumeOpts opts;
        opts.AlterMirrorsRequestData = std::move(body);
        r = api.UpdateKafkaMirrorTopicsResume(ctx, clusterId, linkName, &opts);
        break;
      }
      case kFailover: {
        v3::UpdateKafkaMirrorTopicsFailoverOpts opts;
        opts.AlterMirrorsRequestData = std::move(body);
        r = api.UpdateKafkaMirrorTopicsFailover(ctx, clusterId, linkName, &opts);
        break;
      }
      case kPromote: {
        v3::UpdateKafkaMirrorTopicsPromoteOpts opts;
        opts.AlterMirrorsRequestData = std::move(body);
        r = api.UpdateKafkaMirrorTopicsPromote(ctx, clusterId, linkName, &opts);
        break;
      }
    }
    if (core::NotFound(r)) return {};
    if (r.Error) return Fail(r);
    for (const auto& item : Items(r.Value.Data)) {
      if (!item.ErrorMessage) continue;
      // A failure without a code shows 0.
      return errors::Fail(std::string(kWord[change]) + " of mirror topic failed. topic " + item.MirrorTopicName +
                          ", error " + core::CutMessage(*item.ErrorMessage) + ", errorcode " +
                          std::to_string(item.ErrorCode.value_or(0)));
    }
    log_.Debug(std::string(kDone[change]), "linkName", linkName, "topics", ListText(topics));
    return {};
  }

  std::optional<Credentials> authCredentials_;
  const std::string restApi_;
  const std::string clusterId_;  // stays empty: every operation takes the cluster id
  std::unique_ptr<core::Configuration> cfg_;  // referenced by httpClient_
  std::unique_ptr<v3::APIClient> httpClient_;
  const log::Logger log_;
};

}  // namespace

errors::Result<std::unique_ptr<KafkaRestClient>> NewKafkaRestAPI(const std::string& restEndpoint,
                                                                 const Credentials* auth,
                                                                 const HTTPClientConfig* httpConfig,
                                                                 const log::Logger& log) {
  std::optional<HTTPClientConfig> settings;
  if (httpConfig != nullptr) settings = *httpConfig;
  auto client = http::NewHttpClient(settings, common::FipsMode());
  if (!client) return std::unexpected(client.error());
  auto cfg = std::make_unique<core::Configuration>();
  cfg->BasePath = restEndpoint + "/kafka/v3";
  cfg->UserAgent = "ostrel-operator";
  cfg->HTTPClient = std::move(*client);
  return std::unique_ptr<KafkaRestClient>(
      std::make_unique<kafkaRestClient>(auth, restEndpoint, std::move(cfg), log));
}

errors::ErrorValue kafkaRestError(std::string_view url, const errors::ErrorValue& err, const http::Response* httpResp,
                                  const log::Logger& log) {
  return core::MapRESTError<core::GenericOpenAPIError>(kTexts, url, err, httpResp, log);
}

errors::Result<KafkaRestAPIError> parseOpenAPIError(const errors::ErrorValue& err) {
  const auto* g = err.As<core::GenericOpenAPIError>();
  if (g == nullptr) return std::unexpected(errors::E(errors::KindUnexpected, errors::New("internal error")));
  auto parsed = core::ParseAPIErrorBody(g->Body());
  if (!parsed) return std::unexpected(errors::E(errors::KindUnexpected, errors::New(parsed.error())));
  return *parsed;
}

bool IsTopicDeletionDisabledError(const errors::ErrorValue& err, const log::Logger& log) {
  if (!err) return false;
  const auto* s = core::FindError<core::ServiceError>(err);
  if (s == nullptr || !s->Parsed || s->Body.Code != 50002 ||
      s->Body.Message.find("Auto-mirrored topic") == std::string::npos)
    return false;
  log.Debug("ignoring topic deletion disabled error", "error", err);
  return true;
}

}  // namespace ostrel::kafka_rest

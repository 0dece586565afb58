#include "pkg/transformers/day2/kafkatopic/kafkatopic.h"

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/status/status.h"
#include "pkg/transformers/util/util.h"

namespace ostrel::transformers::day2::kafkatopic {

std::string TopicName(const v1beta1::KafkaTopic& topic) {
  return topic.spec.name.empty() ? topic.metadata.name : std::string(topic.spec.name);
}

namespace {

// The executor of one Workflow call.
class Executor {
 public:
  Executor(const log::Logger& log, const kafka_rest::KafkaRestClient& client, InternalState state)
      : internal_(std::move(state)), log_(log), client_(client) {}

  errors::Status Execute(const http::RequestContext& ctx, const v1beta1::KafkaTopic& topic) {
    if (topic.metadata.deletionTimestamp) {
      if (auto st = remove(ctx, topic); !st)
        return std::unexpected(errors::E(errors::KindAppIssue, frame::OpDelete, st.error()));
      internal_.AppState = frame::AppStateDeleted;
      return {};
    }
    if (auto st = create(ctx, topic); !st) return std::unexpected(errors::E(errors::KindAppIssue, st.error()));
    return {};
  }

  ExecutorState state;
  InternalState internal_;

 private:
  errors::Status create(const http::RequestContext& ctx, const v1beta1::KafkaTopic& topic) {
    state.PartitionCount = topic.spec.partitionCount;
    state.ReplicationFactor = topic.spec.replicas;
    const std::string& name = internal_.DesiredTopicName;
    const std::string& cluster = internal_.KafkaClusterID;
    if (internal_.CreateNewKafkaTopic) {
      log_.Info("creating new topic in Kafka", "topicName", name, "partitions", state.PartitionCount,
                "replicationFactor", state.ReplicationFactor);
      if (auto st = client_.CreateTopic(ctx, cluster, name, state.PartitionCount, state.ReplicationFactor,
                                        topic.spec.configs);
          !st) {
        log_.Error(st.error(), "failed to create topic in Kafka", "topicName", name);
        return std::unexpected(errors::E(frame::OpCreate, st.error()));
      }
      log_.Info("topic created successfully in Kafka", "topicName", name, "partitions", state.PartitionCount,
                "replicationFactor", state.ReplicationFactor);
      internal_.AppState = status::AppStateCreated;
      if (state.PartitionCount == 0) {
        auto n = client_.GetPartitionCount(ctx, cluster, name, 0);
        if (!n) return std::unexpected(n.error());
        state.PartitionCount = *n;
      }
      if (state.ReplicationFactor == 0) {
        auto n = client_.GetReplicationFactorCount(ctx, cluster, name, 0);
        if (!n) return std::unexpected(n.error());
        state.ReplicationFactor = *n;
      }
      return {};
    }
    log_.Debug("topic already exist", "name", name);
    log_.Info("syncing topic configurations", "topicName", name);
    if (auto st = client_.SyncTopicConfigs(ctx, cluster, name, topic.spec.configs); !st) {
      log_.Error(st.error(), "failed to sync topic configurations", "topicName", name);
      return st;
    }
    log_.Info("topic configurations synced successfully", "topicName", name);
    if (topic.status.replicas != topic.spec.replicas) {
      log_.Info("replication factor update", "msg", "NOT supported Yet!");
      auto n = client_.GetReplicationFactorCount(ctx, cluster, name, topic.spec.replicas);
      if (!n) return std::unexpected(n.error());
      state.ReplicationFactor = *n;
      log_.Info("current replication factor", "cluster-id", cluster, "actual", *n);
    }
    if (topic.status.partitionCount != topic.spec.partitionCount) {
      log_.Info("partition count update", "msg", "Not supported Yet!");
      auto n = client_.GetPartitionCount(ctx, cluster, name, topic.spec.partitionCount);
      if (!n) return std::unexpected(n.error());
      state.PartitionCount = *n;
      log_.Info("current partition count", "actual", *n);
    }
    return {};
  }

  // Deletes the topic on the cluster the status recorded.
  errors::Status remove(const http::RequestContext& ctx, const v1beta1::KafkaTopic& topic) {
    const std::string name = TopicName(topic);
    const std::string& cluster = topic.status.kafkaClusterID;
    log_.Info("deleting topic from Kafka", "topicName", name, "clusterID", cluster);
    if (auto st = client_.DeleteTopic(ctx, cluster, name); !st) {
      log_.Error(st.error(), "failed to delete topic from Kafka", "topicName", name, "clusterID", cluster);
      return st;
    }
    log_.Info("topic deleted successfully from Kafka", "topicName", name, "clusterID", cluster);
    return {};
  }

  const log::Logger& log_;
  const kafka_rest::KafkaRestClient& client_;
};

}  // namespace

errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> Transformer::GetKafkaRestClient(
    const http::RequestContext&, v1beta1::KafkaTopic& topic) {
  auto timeout = controller_pkg::annotations::GetHttpTimeout(topic.metadata.annotations);
  if (!timeout) return std::unexpected(timeout.error());
  const auto seconds = static_cast<std::int32_t>(*timeout);

  std::string endpoint;
  std::optional<kafka_rest::Credentials> auth;
  std::optional<kafka_rest::HTTPClientConfig> httpConfig;
  std::optional<v1beta1::Kafka> kafka;
  if (topic.spec.kafkaRestClassRef) {
    auto info = kafkarest::GetKafkaRestClassInfo(env_.Rest, log_, &*topic.spec.kafkaRestClassRef,
                                                 topic.metadata.namespace_, seconds);
    if (!info) {
      log_.Error(info.error(), "error to get kafkaRestClass info");
      return std::unexpected(info.error());
    }
    endpoint = info->Endpoint;
    internal_.KafkaClusterID = info->KafkaClusterId;
    auth = std::move(info->Auth);
    httpConfig = std::move(info->HttpClientConfig);
    kafka = std::move(info->KafkaCluster);
  } else {
    const v1beta1::Day2HttpRestRef* rest = topic.spec.kafkaRest ? &*topic.spec.kafkaRest : nullptr;
    const v1beta1::Day1ClusterRef* cluster = topic.spec.kafkaClusterRef ? &*topic.spec.kafkaClusterRef : nullptr;
    auto found = kafkarest::KafkaRestEndpoint(env_.Rest, rest, cluster, topic.metadata.namespace_, log_);
    if (found.err) return std::unexpected(found.err);
    endpoint = std::move(found.endpoint);
    kafka = std::move(found.kafka);
    secrets::Resource owner(topic);
    auto a = kafka_rest::KafkaRestAuthentication(env_.Rest.Readers, owner, rest, log_);
    if (!a) return std::unexpected(a.error());
    auth = std::move(*a);
    auto h = kafka_rest::KafkaRestHttpClientConfig(env_.Rest.Readers, owner, rest, endpoint, seconds, log_);
    if (!h) return std::unexpected(h.error());
    httpConfig = std::move(*h);
    if (rest != nullptr && !rest->kafkaClusterID.empty()) internal_.KafkaClusterID = rest->kafkaClusterID;
  }
  // Refused before any remote call.
  if (!topic.status.kafkaRestEndpoint.empty() && topic.status.kafkaRestEndpoint != endpoint)
    return std::unexpected(errors::E(errors::KindNotSupportIssue, EndpointChangedMessage));
  auto client = builder_(endpoint, auth ? &*auth : nullptr, httpConfig ? &*httpConfig : nullptr, log_);
  if (!client) return std::unexpected(client.error());
  if (auto st = frame::HandleKafkaOwner(kafka, topic); !st) return std::unexpected(st.error());
  internal_.KafkaCluster = std::move(kafka);
  internal_.KafkaRestEndpoint = endpoint;
  return std::move(*client);
}

errors::Status Transformer::SetupClient(const http::RequestContext& ctx, v1beta1::KafkaTopic& topic) {
  auto client = GetKafkaRestClient(ctx, topic);
  if (!client) {
    state_ = frame::StateError;
    return std::unexpected(client.error());
  }
  client_ = std::move(*client);
  return {};
}

errors::Status Transformer::Transform(const http::RequestContext& ctx, v1beta1::KafkaTopic& topic) {
  if (auto app = frame::BootstrapAppState(topic.status.appState, topic.status.state, topic.status.kafkaClusterID);
      !app.empty())
    internal_.AppState = app;
  if (auto st = SetupClient(ctx, topic); !st) {
    state_ = frame::StateError;
    return st;
  }
  if (auto st = setup(ctx, topic); !st) {
    state_ = frame::StateError;
    return std::unexpected(errors::E(errors::KindAppIssue, st.error()));
  }
  return {};
}

errors::Status Transformer::setup(const http::RequestContext& ctx, const v1beta1::KafkaTopic& topic) {
  if (internal_.KafkaClusterID.empty()) {
    auto id = client_->GetClusterID(ctx);
    if (!id) return std::unexpected(id.error());
    internal_.KafkaClusterID = *id;
  }
  log_ = log_.WithValues("cluster-id", internal_.KafkaClusterID, "kafkaRestEndpoint", internal_.KafkaRestEndpoint);
  internal_.DesiredTopicName = TopicName(topic);
  auto exists = client_->TopicExists(ctx, internal_.KafkaClusterID, internal_.DesiredTopicName);
  if (!exists) return std::unexpected(exists.error());
  internal_.CreateNewKafkaTopic = !*exists;
  if (topic.status.state == frame::StateCreated && topic.status.kafkaClusterID == internal_.KafkaClusterID &&
      !*exists) {
    log_.Debug("topic " + internal_.DesiredTopicName + " is still being provisioning");
    requeue_ = true;
  }
  return {};
}

errors::Status Transformer::Workflow(const http::RequestContext& ctx, const v1beta1::KafkaTopic& topic) {
  Executor ex(log_, *client_, internal_);
  auto st = ex.Execute(ctx, topic);
  if (!st) state_ = frame::StateError;
  executorState_ = ex.state;
  internal_.AppState = ex.internal_.AppState;
  if (state_ == frame::StateError) return st;
  auto gen = util::GetObservedGeneration(topic.metadata);
  if (!gen) {
    state_ = frame::StateError;
    return std::unexpected(gen.error());
  }
  observedGeneration_ = *gen;
  return {};
}

void Transformer::Status(v1beta1::KafkaTopic& topic) const {
  log_.Debug("kafkaTopic CR Status");
  status::HandleCRConditions(topic.metadata.annotations, topic.status.conditions);
  topic.status.observedGeneration = observedGeneration_;
  if (!internal_.AppState.empty()) topic.status.appState = internal_.AppState;
  if (state_ == frame::StateError) {
    topic.status.state = frame::StateError;
  } else {
    topic.status.state = frame::StateCreated;
    topic.status.kafkaRestEndpoint = internal_.KafkaRestEndpoint;
    topic.status.kafkaClusterID = internal_.KafkaClusterID;
    topic.status.partitionCount = executorState_.PartitionCount;
    topic.status.replicas = executorState_.ReplicationFactor;
  }
  if (internal_.KafkaCluster) topic.status.kafkaCluster = frame::NamespacedName(internal_.KafkaCluster->metadata);
}

errors::Status Transformer::RemoveTopic(const http::RequestContext& ctx, v1beta1::KafkaTopic& topic) {
  if (frame::NeverReachedCluster(topic.status.state, topic.status.kafkaClusterID, topic.status.appState,
                                 topic.status.conditions))
    return {};
  const std::string name = TopicName(topic);
  auto setupErr = SetupClient(ctx, topic);
  if (setupErr) {
    auto st = Workflow(ctx, topic);
    if (!st) log_.Error(st.error(), "failed to delete KafkaTopic", "name", name, "namespace", topic.metadata.namespace_);
    if (!internal_.AppState.empty()) topic.status.appState = internal_.AppState;
    return st;
  }
  if (controller_pkg::CheckIfOwnerReferenceNotExists(env_.Client, k8s::ToObject(topic))) {
    log_.Info("kafkatopic owner does not exist. deleting kakfatopic resource", "name", name, "namespace",
              topic.metadata.namespace_);
    return {};
  }
  if (frame::ZephonRelease(topic.metadata.labels, setupErr.error())) return {};
  return setupErr;
}

}  // namespace ostrel::transformers::day2::kafkatopic

#pragma once
// The dynamic configuration workflow of a Kafka cluster: SetupConfigure
// works out the sync records that prove every broker sees the current
// content of every Secret the dynamic settings name and waits for them on
// "_ostrel-operator"; HandleConfigure then sends the settings to each broker
// through the Kafka REST API, highest index first, checks each broker after
// its update and records what it applied. The outcome is one condition.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/log/log.h"
#include "pkg/roll/roll.h"
#include "pkg/workflow/configure/configure.h"
#include "pkg/workflow/configure/consumer/consumer.h"
#include "platform/kube/client.h"

namespace ostrel::workflow::configure::kafka {

inline constexpr char DynamicConfigTopicName[] = "_ostrel-operator";

class KafkaConfigure final : public Configure {
 public:
  KafkaConfigure(const kube::Writer& client, const kube::Reader& reader, roll::Roll* kafkaRoll,
                 const kafka_rest::KafkaRestClient* kafkaRestClient, std::optional<nlohmann::ordered_json> sharedConfigMap,
                 std::string topic, consumer::KafkaConsumerBuilder builder, log::Logger log);

  v1beta1::Condition GetCondition() const override { return configureCondition_; }
  errors::Status SetupConfigure(const http::RequestContext& ctx, nlohmann::ordered_json& kafka) override;
  errors::Status HandleConfigure(const http::RequestContext& ctx, nlohmann::ordered_json& kafka) override;

  void SetDynamicConfigs(consumer::ConfigMap c) { dynamicConfigs_ = std::move(c); }
  void SetConfigConsumer(consumer::ConfigureConsumer c) { configConsumer_ = std::move(c); }
  void SetCommitMessage(std::optional<consumer::Message> m) { commitMessage_ = std::move(m); }
  void SetSkipConfigure(bool s) { skipConfigure_ = s; }
  bool ShouldSkipConfigure() const { return skipConfigure_; }
  // Tests shorten the record wait (readTimeout per read, maxTimeouts reads).
  void SetConsumerTimeouts(std::chrono::milliseconds readTimeout, int maxTimeouts) {
    readTimeout_ = readTimeout;
    maxTimeouts_ = maxTimeouts;
  }

 private:
  errors::Status setup(const http::RequestContext& ctx, nlohmann::ordered_json& kafka);
  errors::Status handle(const http::RequestContext& ctx, nlohmann::ordered_json& kafka);
  // The check after one broker's update; index is its pod ordinal.
  errors::Status validateBrokerStatus(const http::RequestContext& ctx, std::int32_t index, std::int32_t brokerId,
                                      const nlohmann::ordered_json& kafka);

  const kube::Writer& client_;
  const kube::Reader& reader_;
  log::Logger log_;
  const kafka_rest::KafkaRestClient* kafkaRestClient_;
  v1beta1::Condition configureCondition_;
  std::optional<nlohmann::ordered_json> sharedConfigMap_;
  std::string dynamicConfigTopicName_;
  consumer::ConfigMap dynamicConfigs_;
  std::optional<consumer::ConfigureConsumer> configConsumer_;
  std::optional<consumer::Message> commitMessage_;
  std::vector<std::string> topicMessageList_;
  bool skipConfigure_ = false;
  roll::Roll* kafkaRoll_;
  consumer::KafkaConsumerBuilder kafkaConsumerBuilder_;
  std::chrono::milliseconds readTimeout_ = consumer::ConsumerTimeout;
  int maxTimeouts_ = consumer::MaxConsumerTimeouts;
};

// The workflow as the Kafka reconciler holds it.
std::unique_ptr<Configure> New(const kube::Writer& client, const kube::Reader& reader, roll::Roll* kafkaRoll,
                               const kafka_rest::KafkaRestClient* kafkaRestClient,
                               std::optional<nlohmann::ordered_json> sharedConfigMap, std::string topic,
                               consumer::KafkaConsumerBuilder builder, log::Logger log);

}  // namespace ostrel::workflow::configure::kafka

#pragma once
// KafkaConsumer: the four operations the operator reads its internal topic
// with, and NewKafkaConsumer, which builds one over the binding's Consumer
// from a map of text settings. The operations forward to the binding and
// return its results unchanged; no events queue, log forwarding or
// application rebalancing is on unless the settings ask for them, so
// ReadMessage polls the library and rebalances are applied by the binding.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/kafka-client/settings.h"
#include "pkg/log/log.h"
#include "ravlinpp/kafka/consumer.h"

namespace ostrel::kafka_client {

using ravlin::cpp::Message;
using ravlin::cpp::ReadResult;
using ravlin::cpp::RebalanceCb;
using ravlin::cpp::TopicPartition;

class KafkaConsumer {
 public:
  virtual ~KafkaConsumer() = default;
  virtual ravlin::cpp::Status Close() = 0;
  virtual ravlin::cpp::Result<std::vector<TopicPartition>> CommitMessage(const Message& msg) = 0;
  virtual ReadResult ReadMessage(std::chrono::milliseconds timeout) = 0;
  virtual ravlin::cpp::Status SubscribeTopics(const std::vector<std::string>& topics, RebalanceCb cb) = 0;
};

// Refused settings (settings.h) fail before any client exists; a creation
// failure is logged with "error while creating consumer" and returned as a
// KafkaError holding the binding's error unchanged. The map is only read.
errors::Result<std::unique_ptr<KafkaConsumer>> NewKafkaConsumer(const Settings& consumerConfigs,
                                                                const log::Logger& log);

using KafkaConsumerFactory =
    std::function<errors::Result<std::unique_ptr<KafkaConsumer>>(const Settings&, const log::Logger&)>;

}  // namespace ostrel::kafka_client

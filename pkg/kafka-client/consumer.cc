#include "pkg/kafka-client/consumer.h"

namespace ostrel::kafka_client {

namespace {
class kafkaConsumer final : public KafkaConsumer {
 public:
  kafkaConsumer(log::Logger l, Settings s, std::unique_ptr<ravlin::cpp::Consumer> c)
      : log_(std::move(l)), consumerConfigs_(std::move(s)), consumer_(std::move(c)) {}
  ravlin::cpp::Status Close() override { return consumer_->Close(); }
  ravlin::cpp::Result<std::vector<TopicPartition>> CommitMessage(const Message& msg) override {
    return consumer_->CommitMessage(msg);
  }
  ReadResult ReadMessage(std::chrono::milliseconds timeout) override { return consumer_->ReadMessage(timeout); }
  ravlin::cpp::Status SubscribeTopics(const std::vector<std::string>& topics, RebalanceCb cb) override {
    return consumer_->SubscribeTopics(topics, std::move(cb));
  }

 private:
  log::Logger log_;
  Settings consumerConfigs_;
  std::unique_ptr<ravlin::cpp::Consumer> consumer_;
};
}  // namespace

errors::Result<std::unique_ptr<KafkaConsumer>> NewKafkaConsumer(const Settings& consumerConfigs,
                                                                const log::Logger& log) {
  if (auto st = CheckSettings(consumerConfigs); !st) {
    log.Error(st.error(), "error while creating consumer");
    return std::unexpected(st.error());
  }
  ravlin::cpp::ConfigMap conf;
  for (const auto& [k, v] : consumerConfigs) (void)conf.SetKey(k, v);
  auto c = ravlin::cpp::Consumer::New(conf);
  if (!c) {
    auto err = FromKafka(c.error());
    log.Error(err, "error while creating consumer");
    return std::unexpected(err);
  }
  return std::unique_ptr<KafkaConsumer>(std::make_unique<kafkaConsumer>(log, consumerConfigs, std::move(*c)));
}

}  // namespace ostrel::kafka_client

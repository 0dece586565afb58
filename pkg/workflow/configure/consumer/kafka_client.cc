#include "pkg/workflow/configure/consumer/kafka_client.h"

#include "pkg/kafka-client/consumer.h"

namespace ostrel::workflow::configure::consumer {

namespace {

static_assert(kErrTimedOut == RAVLIN_RESP_ERR__TIMED_OUT);

errors::ErrorValue FromBinding(const ravlin::cpp::Error& e) {
  return errors::ErrorValue(std::make_shared<KafkaError>(static_cast<int>(e.Code()), e.String()));
}

class ClientConsumer final : public KafkaConsumer {
 public:
  explicit ClientConsumer(std::unique_ptr<kafka_client::KafkaConsumer> c) : c_(std::move(c)) {}

  errors::Status SubscribeTopics(const std::vector<std::string>& topics) override {
    if (auto st = c_->SubscribeTopics(topics, nullptr); !st) return std::unexpected(FromBinding(st.error()));
    return {};
  }

  errors::Result<Message> ReadMessage(std::chrono::milliseconds timeout) override {
    auto r = c_->ReadMessage(timeout);
    if (!r) return std::unexpected(FromBinding(*r.Err));
    const ravlin::cpp::Message& m = *r.Message;
    Message out;
    out.Topic = m.TopicPartition_.Topic.value_or("");
    out.Partition = m.TopicPartition_.Partition;
    out.Offset = m.TopicPartition_.Offset_.value;
    out.Key = m.Key.value_or("");
    out.Value = m.Value.value_or("");
    if (m.Timestamp != std::chrono::system_clock::time_point{}) out.Timestamp = m.Timestamp;
    for (const auto& h : m.Headers) out.Headers.emplace_back(h.Key, h.Value.value_or(""));
    return out;
  }

  errors::Status CommitMessage(const Message& m) override {
    ravlin::cpp::Message msg;
    msg.TopicPartition_.Topic = m.Topic;
    msg.TopicPartition_.Partition = m.Partition;
    msg.TopicPartition_.Offset_ = m.Offset;
    auto r = c_->CommitMessage(msg);
    if (!r) return std::unexpected(FromBinding(r.error()));
    for (const auto& tp : *r)
      if (tp.Error_) return std::unexpected(FromBinding(*tp.Error_));
    return {};
  }

  errors::Status Close() override {
    if (auto st = c_->Close(); !st) return std::unexpected(FromBinding(st.error()));
    return {};
  }

 private:
  std::unique_ptr<kafka_client::KafkaConsumer> c_;
};

}  // namespace

KafkaConsumerBuilder NewKafkaConsumerBuilder() {
  return [](const ConfigMap& settings, const log::Logger& log) -> errors::Result<std::unique_ptr<KafkaConsumer>> {
    auto c = kafka_client::NewKafkaConsumer(settings, log);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<KafkaConsumer>(std::make_unique<ClientConsumer>(std::move(*c)));
  };
}

}  // namespace ostrel::workflow::configure::consumer

#include "pkg/kafka-client/producer.h"

namespace ostrel::kafka_client {

namespace {
class kafkaProducer final : public KafkaProducer {
 public:
  kafkaProducer(log::Logger l, Settings s, std::unique_ptr<ravlin::cpp::Producer> p)
      : log_(std::move(l)), producerConfigs_(std::move(s)), producer_(std::move(p)) {}
  void Close() override { producer_->Close(); }
  EventChannel Events() override { return producer_->Events(); }
  int Flush(int timeoutMs) override { return producer_->Flush(timeoutMs); }
  errors::Status Produce(const Message& msg, std::optional<EventChannel> ch) override {
    if (auto st = producer_->Produce(msg, std::move(ch)); !st) return std::unexpected(FromKafka(st.error()));
    return {};
  }

 private:
  log::Logger log_;
  Settings producerConfigs_;
  std::unique_ptr<ravlin::cpp::Producer> producer_;
};
}  // namespace

errors::Result<std::shared_ptr<KafkaProducer>> NewKafkaProducer(const Settings& producerConfigs,
                                                                const log::Logger& log) {
  if (auto st = CheckSettings(producerConfigs); !st) {
    log.Error(st.error(), "error while creating producer");
    return std::unexpected(st.error());
  }
  ravlin::cpp::ConfigMap conf;
  for (const auto& [k, v] : producerConfigs) (void)conf.SetKey(k, v);
  auto p = ravlin::cpp::Producer::New(conf);
  if (!p) {
    auto err = FromKafka(p.error());
    log.Error(err, "error while creating producer");
    return std::unexpected(err);
  }
  return std::make_shared<kafkaProducer>(log, producerConfigs, std::move(*p));
}

}  // namespace ostrel::kafka_client

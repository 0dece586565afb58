#pragma once
// KafkaProducer: the small producer interface vardle sends its records
// through, and NewKafkaProducer, which builds one over the binding's Producer
// from a map of text settings.

#include <memory>
#include <optional>

#include "pkg/errors/errors.h"
#include "pkg/kafka-client/settings.h"
#include "pkg/log/log.h"
#include "ravlinpp/kafka/producer.h"

namespace ostrel::kafka_client {

using ravlin::cpp::EventChannel;
using ravlin::cpp::Message;

class KafkaProducer {
 public:
  virtual ~KafkaProducer() = default;
  virtual void Close() = 0;
  virtual EventChannel Events() = 0;
  virtual int Flush(int timeoutMs) = 0;
  virtual errors::Status Produce(const Message& msg, std::optional<EventChannel> deliveryChan) = 0;
};

// Refused settings (settings.h) fail before any client exists; a creation
// failure is logged with "error while creating producer".
errors::Result<std::shared_ptr<KafkaProducer>> NewKafkaProducer(const Settings& producerConfigs,
                                                                const log::Logger& log);

using KafkaProducerBuilder =
    std::function<errors::Result<std::shared_ptr<KafkaProducer>>(const Settings&, const log::Logger&)>;

}  // namespace ostrel::kafka_client

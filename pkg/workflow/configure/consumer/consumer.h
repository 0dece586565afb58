#pragma once
// The secret-sync check of the dynamic configuration workflow. Beside every
// broker the watcher vardle produces, for each Secret hash it has not
// reported yet, one record to "_ostrel-operator" whose key and value are
// "ostrel.operator.<secret>-<broker id>.<hash>": that broker now sees that
// content of that Secret. ConfigureConsumer reads the topic until every
// expected record has been seen.
//
// The topic is read through KafkaConsumer, this workflow's view of the
// operator's Kafka client consumer (NewKafkaConsumerBuilder, kafka_client.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/kube/client.h"

namespace ostrel::workflow::configure::consumer {

using ConfigMap = std::map<std::string, std::string>;

// A consumed record.
struct Message {
  std::string Topic;
  std::int32_t Partition = 0;
  std::int64_t Offset = 0;
  std::string Key, Value;  // bytes
  std::optional<std::chrono::system_clock::time_point> Timestamp;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// The client library's code of a read that got no record in its time-out.
inline constexpr int kErrTimedOut = -185;

// A failure of the binding's consumer, with the client library's code.
class KafkaError final : public errors::ErrorBase {
 public:
  KafkaError(int code, std::string text) : Code(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const int Code;

 private:
  std::string text_;
};
bool IsTimedOut(const errors::ErrorValue& err);

class KafkaConsumer {
 public:
  virtual ~KafkaConsumer() = default;
  virtual errors::Status SubscribeTopics(const std::vector<std::string>& topics) = 0;
  // A read without a record in the time-out fails with kErrTimedOut.
  virtual errors::Result<Message> ReadMessage(std::chrono::milliseconds timeout) = 0;
  // A synchronous commit of the record's offset plus one.
  virtual errors::Status CommitMessage(const Message& m) = 0;
  virtual errors::Status Close() = 0;
};

// Makes a consumer with these settings (NewKafkaConsumer of the binding).
using KafkaConsumerBuilder =
    std::function<errors::Result<std::unique_ptr<KafkaConsumer>>(const ConfigMap&, const log::Logger&)>;

// "secrets for dynamic configs not synced in pods"
extern const errors::ErrorValue ErrorConfigsNotSynced;
// "group.id" = "ostrel_operator_config", "auto.offset.reset" = "earliest",
// "enable.auto.commit" = "false".
const ConfigMap& defaultConsumerConfig();
inline constexpr std::chrono::seconds ConsumerTimeout{5};
inline constexpr int MaxConsumerTimeouts = 10;

// The expected records of these Secrets (their hashes read from the
// cluster) for brokers 0 .. brokers-1 (plus the offset when it is positive):
// as a set and as a list sorted in byte order.
errors::Result<std::pair<std::set<std::string>, std::vector<std::string>>> GetSecretSyncTopicMessages(
    const kube::Reader& c, std::string_view ns, const std::vector<std::string>& secrets, std::int32_t brokers,
    std::int32_t brokerIdOffset);

struct ConfigureConsumer {
  log::Logger log;
  std::string configTopic;
  ConfigMap consumerConfigs;
  KafkaConsumerBuilder builder;
  // One read's time-out and the time-outs tolerated; the whole wait is
  // bounded by (maxTimeouts + 1) reads' time-outs also when other records
  // keep arriving.
  std::chrono::milliseconds readTimeout = ConsumerTimeout;
  int maxTimeouts = MaxConsumerTimeouts;

  // The last record read once every expected record was seen; none for an
  // empty set (no consumer is made). Kind 22 with ErrorConfigsNotSynced when
  // the time-outs run out, kind 21 for the consumer's failures.
  errors::Result<std::optional<Message>> ConsumeMessagesForSyncSecret(const std::set<std::string>& expected) const;
  errors::Status CommitMessage(const Message& m) const;
};

}  // namespace ostrel::workflow::configure::consumer

#include "pkg/workflow/configure/consumer/consumer.h"

#include <algorithm>

#include "pkg/workflow/configure/util/util.h"

namespace ostrel::workflow::configure::consumer {

const errors::ErrorValue ErrorConfigsNotSynced = errors::New("secrets for dynamic configs not synced in pods");

const ConfigMap& defaultConsumerConfig() {
  static const ConfigMap c = {
      {"group.id", "ostrel_operator_config"}, {"auto.offset.reset", "earliest"}, {"enable.auto.commit", "false"}};
  return c;
}

bool IsTimedOut(const errors::ErrorValue& err) {
  const auto* k = err.As<KafkaError>();
  return k != nullptr && k->Code == kErrTimedOut;
}

errors::Result<std::pair<std::set<std::string>, std::vector<std::string>>> GetSecretSyncTopicMessages(
    const kube::Reader& c, std::string_view ns, const std::vector<std::string>& secrets, std::int32_t brokers,
    std::int32_t brokerIdOffset) {
  std::set<std::string> set;
  std::vector<std::string> list;
  for (const auto& name : secrets) {
    auto hash = util::GetSecretHashForSecret(c, ns, name);
    if (!hash) return std::unexpected(errors::E(hash.error(), errors::KindConfigureIssue));
    for (std::int32_t i = 0; i < brokers; ++i) {
      const std::int64_t id = brokerIdOffset > 0 ? std::int64_t{i} + brokerIdOffset : i;
      std::string record = "ostrel.operator." + name + "-" + std::to_string(id) + "." + *hash;
      if (set.insert(record).second) list.push_back(std::move(record));
    }
  }
  std::sort(list.begin(), list.end());
  return std::make_pair(std::move(set), std::move(list));
}

namespace {

// Closes the consumer on every way out; its result is ignored.
struct Closing {
  KafkaConsumer& c;
  ~Closing() { (void)c.Close(); }
};

// A consumer of the config topic, subscribed; the consumer's failures are
// logged and of kind 21, and a consumer whose subscription failed is closed.
errors::Result<std::unique_ptr<KafkaConsumer>> SubscribedConsumer(const ConfigureConsumer& c) {
  auto made = c.builder(c.consumerConfigs, c.log);
  if (!made) {
    c.log.Error(made.error(), "error while creating consumer");
    return std::unexpected(errors::E(made.error(), errors::KindConfigureIssue));
  }
  if (auto r = (*made)->SubscribeTopics({c.configTopic}); !r) {
    c.log.Error(r.error(), "subscribing to topic " + c.configTopic + " failed");
    (void)(*made)->Close();
    return std::unexpected(errors::E(r.error(), errors::KindConfigureIssue));
  }
  return std::move(*made);
}

}  // namespace

errors::Result<std::optional<Message>> ConfigureConsumer::ConsumeMessagesForSyncSecret(
    const std::set<std::string>& expected) const {
  if (expected.empty()) return std::nullopt;
  auto made = SubscribedConsumer(*this);
  if (!made) return std::unexpected(made.error());
  KafkaConsumer& consumer = **made;
  Closing closing{consumer};
  // Records that arrive do not reset the count of time-outs; a steady stream
  // of other records is bounded by the same total.
  const auto deadline = std::chrono::steady_clock::now() + readTimeout * (maxTimeouts + 1);
  int timeouts = 0;
  std::set<std::string> seen;
  while (true) {
    // Rounded up: a truncated remainder would end the wait up to 1 ms early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(errors::E(ErrorConfigsNotSynced, errors::KindConfigureRequeue));
    auto m = consumer.ReadMessage(std::min(readTimeout, left));
    if (!m) {
      if (IsTimedOut(m.error())) {
        if (++timeouts > maxTimeouts)
          return std::unexpected(errors::E(ErrorConfigsNotSynced, errors::KindConfigureRequeue));
        continue;
      }
      log.Error(m.error(), "consuming message from topic " + configTopic + " failed");
      return std::unexpected(errors::E(m.error(), errors::KindConfigureIssue));
    }
    if (expected.count(m->Value)) seen.insert(m->Value);
    if (seen.size() == expected.size()) {
      log.Debug("consumed all required messages for dynamic configs");
      return std::optional<Message>(std::move(*m));
    }
  }
}

errors::Status ConfigureConsumer::CommitMessage(const Message& m) const {
  auto made = SubscribedConsumer(*this);
  if (!made) return std::unexpected(made.error());
  KafkaConsumer& consumer = **made;
  Closing closing{consumer};
  if (auto r = consumer.CommitMessage(m); !r) {
    log.Error(r.error(), "error during consumer commit");
    return std::unexpected(errors::E(r.error(), errors::KindConfigureIssue));
  }
  return {};
}

}  // namespace ostrel::workflow::configure::consumer

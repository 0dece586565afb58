#pragma once
// SecretsVardle: the watcher beside each broker. It walks the secret mount
// once, watches every directory it found (inotify) and polls their
// "secretHash.json" once a minute; each new hash of a secret is reported as
// one record "ostrel.operator.<secret>-<broker id>.<hash>" (key and value) on
// "_ostrel-operator", sent with retries through a producer of its own per
// attempt, every stage under a time limit.

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/common/vardle_records.h"
#include "pkg/errors/errors.h"
#include "pkg/kafka-client/producer.h"
#include "pkg/log/log.h"
#include "ravlinpp/kafka/channel.h"

namespace ostrel::vardle {

// A cancellation the watch loop can poll: its descriptor becomes readable
// once Cancel was called.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  void Cancel();
  bool Done() const { return src_.stop_requested(); }
  std::stop_token Token() const { return src_.get_token(); }
  int Fd() const { return fd_; }
  // The reason for ending: "context canceled".
  std::string Err() const { return Done() ? "context canceled" : ""; }

 private:
  std::stop_source src_;
  int fd_ = -1;
};

using ErrorChan = ravlin::cpp::Channel<errors::ErrorValue>;

class Vardle {
 public:
  virtual ~Vardle() = default;
  virtual void Close(Context& ctx) = 0;
  virtual void Run(Context& ctx) = 0;
};

}  // namespace ostrel::vardle

namespace ostrel::vardle::secrets {

using kafka_client::KafkaProducerBuilder;

inline constexpr const char* kSyncTopic = "_ostrel-operator";
inline constexpr std::chrono::seconds kPollInterval{60};
inline constexpr int kMaxRetryAttempts = 12;

// The waits between attempts: 10 s, then 1.5 times the previous one (cut to
// whole nanoseconds), at most 120 s; eleven waits.
std::vector<std::chrono::nanoseconds> RetryDelays();
// Whether the error's text holds a retryable fragment ("Connection refused",
// "brokers are down", "timeout", "connect", ...).
bool isRetryableError(const errors::ErrorValue& err);
// "ostrel.operator.<secret>-<broker id>.<hash>"
std::string SyncRecordText(const common::SecretHashData& d, std::int32_t brokerId);
// The broker id's text in grep's output: the value of the first line whose
// key is exactly "broker.id", else everything after the first "=" (newlines
// at both ends removed); none without an "=".
std::optional<std::string> BrokerIdText(const std::string& output);
// That text as a number.
errors::Result<std::int64_t> BrokerIdFromGrepOutput(const std::string& output);

// The text of a caught failure: its what(), or "unknown failure".
std::string PanicText(std::exception_ptr e);

// The resource line "RESOURCE MONITOR" (memory, tasks, polled directories).
void LogResourceUsage(const log::Logger& logger, const std::string& label, std::size_t pollingPaths);

// Limits of one send attempt (tests shorten them).
struct SendLimits {
  std::chrono::milliseconds creation{15000}, produce{10000}, delivery{5000}, flushWait{20000}, monitor{30000};
  int flushTimeoutMs = 15000;
};

class SecretsVardle final : public Vardle {
 public:
  SecretsVardle(std::string mountPath, log::Logger logger, ErrorChan errorChan, KafkaProducerBuilder builder);
  ~SecretsVardle() override;

  void Run(Context& ctx) override;
  void Close(Context& ctx) override;

  void PollAllSecretHash(Context& ctx);
  errors::Status HandleSecretHashFile(Context& ctx, const std::string& path);
  errors::Result<std::map<std::string, std::string>> GetListenerConfigs();
  errors::Result<std::int64_t> GetKafkaBrokerId();
  errors::Status produceMessageWithRetry(Context& ctx, const common::SecretHashData& d,
                                         const std::map<std::string, std::string>& listener, std::int64_t brokerId,
                                         const std::string& topic);
  errors::Status ProduceMessageForSyncSecret(Context& ctx, const common::SecretHashData& d,
                                             const std::map<std::string, std::string>& listener,
                                             std::int64_t brokerId, const std::string& topic);

  void SetKafkaPropertiesFile(const std::string& path);
  void SetListenerConfigFile(const std::string& path);
  void logResourceUsage(const std::string& label) const;

  // For tests: the retry wait (returns false when the context ended first),
  // the limits of an attempt and the poll interval.
  std::function<bool(std::chrono::nanoseconds, Context&)> sleep;
  SendLimits limits;
  std::chrono::milliseconds pollInterval = kPollInterval;
  const std::map<std::string, std::string>& secretHashCache() const { return secretHashCache_; }
  const std::vector<std::string>& pollingPathList() const { return pollingPathList_; }
  int watcherFd() const { return watcher_; }

 private:
  errors::Status walk(const std::string& path);
  errors::Status watchDir(const std::string& path, bool isDir, unsigned mode);
  void handleFileEvent(Context& ctx, const std::string& path, unsigned kinds);
  void loop(Context& ctx);

  std::string sslCertMountPath_;
  log::Logger logger_;
  ErrorChan errorChan_;
  std::map<std::string, std::string> secretHashCache_;
  int watcher_ = -1;
  std::map<int, std::string> watches_;  // watch descriptor -> directory
  KafkaProducerBuilder KafkaProducerBuilder_;
  std::string kafkaPropertiesFile_;
  std::string listenerConfigsFile_;
  std::vector<std::string> pollingPathList_;
};

// New: logs and stops the program with status 2 when the directory watcher
// cannot be created.
std::shared_ptr<SecretsVardle> New(const std::string& mountPath, const log::Logger& logger, ErrorChan errorChan,
                                   KafkaProducerBuilder builder);

}  // namespace ostrel::vardle::secrets

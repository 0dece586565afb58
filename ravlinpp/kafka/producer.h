#pragma once
// Producer: the binding's asynchronous producer. A poller task turns library
// events (delivery reports, errors, statistics, token refresh requests) into
// Events on the events queue; a producer task drains the produce queue into
// the library. Close ends both and destroys the client.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "ravlinpp/kafka/channel.h"
#include "ravlinpp/kafka/config.h"
#include "ravlinpp/kafka/handle.h"

namespace ravlin::cpp {

struct ConsumerGroupMetadata;  // consumer.h

class Producer {
 public:
  // Fails before any task starts: too old a library, "delivery.report.only.error"
  // true, a binding setting of the wrong kind, an unknown report field, a
  // configuration the library refuses. The caller's map is not changed.
  static Result<std::unique_ptr<Producer>> New(const ConfigMap& conf);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Every call that reaches the library client may run on any task beside
  // Close: Close waits for the calls inside the library before it destroys
  // the client, and the calls after it get the closed-client error.

  // Enqueues one message; its report goes to deliveryChan when given, else
  // (with "binding.delivery.reports") to Events().
  Status Produce(const Message& msg, std::optional<EventChannel> deliveryChan = std::nullopt);
  Channel<MessagePtr> ProduceChannel() const { return produceChannel_; }
  EventChannel Events() const { return events_; }
  std::optional<LogChannel> Logs() const { return h_.logs; }

  // Messages in the produce queue + events unread + what the library holds.
  int Len();
  // Waits until Len is 0, the time-out passed or Close started; returns what
  // is outstanding (0 after Close).
  int Flush(int timeoutMs);
  // Idempotent; the second call returns at once.
  void Close();
  Status Purge(int flags);

  Result<Metadata> GetMetadata(const std::string* topic, bool allTopics, int timeoutMs);
  // Low and high watermarks asked of the partition's leader; -1, -1 and the
  // closed-client error after Close.
  Result<std::pair<std::int64_t, std::int64_t>> QueryWatermarkOffsets(const std::string& topic,
                                                                      std::int32_t partition, int timeoutMs);
  // The offsets of the first records at or after the timestamps in each entry's Offset.
  Result<std::vector<TopicPartition>> OffsetsForTimes(const std::vector<TopicPartition>& times, int timeoutMs);
  Status GetFatalError();
  Status SetSaslCredentials(const std::string& username, const std::string& password);
  // The OAUTHBEARER token (or the failure to get one) after an OAuthBearerTokenRefresh event.
  Status SetOAuthBearerToken(const OAuthBearerToken& token);
  Status SetOAuthBearerTokenFailure(const std::string& errstr);
  ErrorCode TestFatalError(ErrorCode code, const std::string& text);

  // Transactions (the producer needs "transactional.id"). Each call waits up
  // to the context's deadline (none: without end); a failure is the
  // library's Error with its flags: IsRetriable (call again), TxnRequiresAbort
  // (AbortTransaction), IsFatal (the producer must be closed). One call at a
  // time; Close waits for a call in progress.
  Status InitTransactions(const Context* ctx);
  Status BeginTransaction();
  // Adds the offsets of the group of `md` (entries with an offset of 0 or
  // more) to the current transaction; they are committed with it. The
  // library refuses no list with RAVLIN_RESP_ERR__INVALID_ARG.
  Status SendOffsetsToTransaction(const Context* ctx, const std::vector<TopicPartition>* offsets,
                                  const ConsumerGroupMetadata& md);
  Status CommitTransaction(const Context* ctx);
  Status AbortTransaction(const Context* ctx);

  bool IsClosed() const { return isClosed_.load() == 1; }
  std::string String() const { return h_.name; }

 private:
  Producer() = default;
  Status produce(const Message& msg, int flags, std::optional<EventChannel> deliveryChan);
  Status produceBatch(const std::string& topic, const std::vector<MessagePtr>& msgs, int flags);
  void channelProducer();
  void channelBatchProducer();
  void postFailed(MessagePtr m, Error e);
  int outstanding();  // Len, with clientMu_ held

  Handle h_;
  EventChannel events_;
  Channel<MessagePtr> produceChannel_;
  Signal pollerTerm_;
  std::atomic<std::uint32_t> isClosed_{0};
  // Shared by every call that reaches the client; Close takes it alone to
  // destroy the client.
  mutable std::shared_mutex clientMu_;
  std::mutex txnMu_;  // one transactional call at a time
};

// The library time-out (ms) of a transactional call: -1 without a context or
// deadline, 0 once the deadline passed, else the whole milliseconds left (-1
// when they do not fit 32 bits).
int libTimeoutFromContext(const Context* ctx);
// The time left until the context's deadline, and whether it has one.
std::pair<std::chrono::nanoseconds, bool> timeout(const Context* ctx);

// Metadata of the client (the consumer's and the producer's GetMetadata).
Result<Metadata> getMetadata(Handle& h, const std::string* topic, bool allTopics, int timeoutMs);
Result<std::pair<std::int64_t, std::int64_t>> queryWatermarkOffsets(Handle& h, const std::string& topic,
                                                                    std::int32_t partition, int timeoutMs);
Result<std::pair<std::int64_t, std::int64_t>> getWatermarkOffsets(Handle& h, const std::string& topic,
                                                                  std::int32_t partition);
Result<std::vector<TopicPartition>> offsetsForTimes(Handle& h, const std::vector<TopicPartition>& times,
                                                    int timeoutMs);

}  // namespace ravlin::cpp

#pragma once
// Consumer: the binding's group consumer. Every event of the library client
// arrives on the consumer group queue; the caller reads it with Poll or
// ReadMessage, or (with "binding.events.channel.enable") a reader task fills
// the Events() queue. Rebalances are applied by the binding unless a
// rebalance callback or "binding.application.rebalance.enable" takes them
// over. Close leaves the group, joins the binding's tasks and destroys the
// client; after it every call with a closed check fails with
// "Operation not allowed on closed client".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "ravlinpp/kafka/config.h"
#include "ravlinpp/kafka/handle.h"
#include "ravlinpp/kafka/producer.h"

namespace ravlin::cpp {

class Consumer;

// Receives AssignedPartitions or RevokedPartitions; its result is ignored.
using RebalanceCb = std::function<Status(Consumer&, const Event&)>;

// The library's serialized group metadata (for SendOffsetsToTransaction).
struct ConsumerGroupMetadata {
  Bytes serialized;
};

// A read: the message (none on a time-out or a client error) and the error
// (the message's own error when it carries one).
struct ReadResult {
  MessagePtr Message;
  std::optional<Error> Err;
  explicit operator bool() const { return !Err; }
};

// A list the library filled in, with the error of the whole call.
struct PartitionsResult {
  std::vector<TopicPartition> Partitions;
  std::optional<Error> Err;
  explicit operator bool() const { return !Err; }
};

class Consumer {
 public:
  // Fails before any task starts: too old a library, no "group.id" ("Required
  // property group.id not set"), a binding setting of the wrong kind, a
  // configuration the library refuses. The caller's map is not changed.
  static Result<std::unique_ptr<Consumer>> New(const ConfigMap& conf);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  Status Subscribe(const std::string& topic, RebalanceCb cb = nullptr);
  // A name starting with "^" is a regular expression. On success the
  // callback (also none) replaces the previous one.
  Status SubscribeTopics(const std::vector<std::string>& topics, RebalanceCb cb = nullptr);
  // Fails only on a closed consumer.
  Status Unsubscribe();
  Status Assign(const std::vector<TopicPartition>& partitions);
  Status Unassign();
  Status IncrementalAssign(const std::vector<TopicPartition>& partitions);
  Status IncrementalUnassign(const std::vector<TopicPartition>& partitions);
  // "NONE", "EAGER", "COOPERATIVE", or empty (no group, or closed).
  std::string GetRebalanceProtocol();
  bool AssignmentLost();

  // Synchronous commits: of the current assignment, of one message's offset
  // + 1, of the given list. The committed list with per-entry errors.
  Result<std::vector<TopicPartition>> Commit();
  Result<std::vector<TopicPartition>> CommitMessage(const Message& m);
  Result<std::vector<TopicPartition>> CommitOffsets(const std::vector<TopicPartition>& offsets);
  PartitionsResult StoreOffsets(const std::vector<TopicPartition>& offsets);
  PartitionsResult StoreMessage(const Message& m);

  // Waits until the seek is done; the time-out argument is not used.
  Status Seek(const TopicPartition& partition, int ignoredTimeoutMs);
  Result<std::vector<TopicPartition>> SeekPartitions(const std::vector<TopicPartition>& partitions);

  // One event or none; after Close always none.
  std::optional<Event> Poll(int timeoutMs);
  // The next message or client error; a time-out gives RAVLIN_RESP_ERR__TIMED_OUT.
  // 0 does not wait, a negative duration waits without end.
  ReadResult ReadMessage(std::chrono::milliseconds timeout);

  std::optional<EventChannel> Events() const { return events_; }
  std::optional<LogChannel> Logs() const { return h_.logs; }

  // Leaves the group and destroys the client. A second call fails: "Consumer
  // is already closing" while the first runs, the closed-client error after.
  Status Close();

  Result<Metadata> GetMetadata(const std::string* topic, bool allTopics, int timeoutMs);
  Result<std::pair<std::int64_t, std::int64_t>> QueryWatermarkOffsets(const std::string& topic,
                                                                      std::int32_t partition, int timeoutMs);
  Result<std::pair<std::int64_t, std::int64_t>> GetWatermarkOffsets(const std::string& topic, std::int32_t partition);
  Result<std::vector<TopicPartition>> OffsetsForTimes(const std::vector<TopicPartition>& times, int timeoutMs);
  Result<std::vector<std::string>> Subscription();
  Result<std::vector<TopicPartition>> Assignment();
  Result<std::vector<TopicPartition>> Position(const std::vector<TopicPartition>& partitions);
  // The group's committed offsets of the partitions (per-entry errors);
  // RAVLIN_RESP_ERR__TIMED_OUT when the coordinator does not answer in time.
  Result<std::vector<TopicPartition>> Committed(const std::vector<TopicPartition>& partitions, int timeoutMs);
  // Stop and restart fetching of the partitions, until the application
  // says otherwise (a pause outlasts rebalances). Unknown partitions are
  // left out by the library.
  Status Pause(const std::vector<TopicPartition>& partitions);
  Status Resume(const std::vector<TopicPartition>& partitions);
  Status SetSaslCredentials(const std::string& username, const std::string& password);
  // The OAUTHBEARER token (or the failure to get one) after an OAuthBearerTokenRefresh event.
  Status SetOAuthBearerToken(const OAuthBearerToken& token);
  Status SetOAuthBearerTokenFailure(const std::string& errstr);
  Result<ConsumerGroupMetadata> GetConsumerGroupMetadata();

  bool IsClosed() const { return isClosed_.load() == 1; }
  std::string String() const { return h_.name; }

 private:
  Consumer() = default;
  std::optional<Error> closedCheck() const;
  Result<std::vector<TopicPartition>> commit(const std::vector<TopicPartition>* offsets);
  std::optional<Event> handleRebalanceEvent(ravlin_event_t* ev, const std::optional<EventChannel>& ch);
  // The library call of the default rebalance step; its failure, if any.
  std::optional<Error> defaultRebalance(const Event& e);

  Handle h_;
  std::optional<EventChannel> events_;
  Signal readerTerm_;
  RebalanceCb rebalanceCb_;
  std::mutex cbMu_;  // guards rebalanceCb_
  std::atomic<bool> appReassigned_{false};
  bool appRebalanceEnable_ = false;
  std::atomic<std::uint32_t> isClosed_{0}, isClosing_{0};
  // Shared by every call that reaches the client; Close takes it alone to
  // destroy the client.
  mutable std::shared_mutex clientMu_;
};

}  // namespace ravlin::cpp

#pragma once
// The record a consumer and a producer share: the library client, the queue
// the event pump reads, the topic handle caches, the opaque values that
// travel with produced messages, log forwarding and the binding's tasks.

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ravlinpp/kafka/channel.h"
#include "ravlinpp/kafka/config.h"
#include "ravlinpp/kafka/error.h"
#include "ravlinpp/kafka/values.h"

namespace ravlin::cpp {

using EventChannel = Channel<Event>;

// What a produced message's opaque id stands for while the library holds it.
struct DeliveryTarget {
  std::optional<EventChannel> deliveryChan;
  std::any opaque;
};

struct PollResult {
  std::optional<Event> event;
  bool terminated = false;
};

class Handle {
 public:
  ravlin_t* client = nullptr;
  ravlin_queue_t* eventQueue = nullptr;
  std::optional<LogChannel> logs;
  ravlin_queue_t* logq = nullptr;
  bool closeLogsChan = false;
  std::string name;
  bool fwdDr = false;
  MessageFields msgFields;
  // The consumer's rebalance handling ("Rebalance" events); none for a producer.
  std::function<std::optional<Event>(ravlin_event_t*, const std::optional<EventChannel>&)> rebalance;
  // The binding's tasks of this client; Close joins them.
  std::vector<std::jthread> tasks;

  // Makes the library client of this type from the configuration, with
  // these events enabled; the client id it was given comes back. A refused
  // configuration is destroyed and its reason is the error.
  Result<std::string> create(const ConfigMap& conf, ravlin_type_t type, int events);
  void setup(std::string clientName);
  void cleanup();

  // The cached library topic handle of the name (created on first use); the
  // library's refusal (no name, longer than 512 bytes) as an error.
  Result<ravlin_topic_t*> getTopic(const std::string& topic);
  std::string getTopicNameFromHandle(ravlin_topic_t* rkt);

  // Never 0; grows by one per call.
  std::uintptr_t opaquePut(DeliveryTarget v);
  std::optional<DeliveryTarget> opaqueGet(std::uintptr_t id);

  void setupLogQueue(std::optional<LogChannel> logsChan, Signal term);

  // One pump turn: see handle.cc.
  PollResult eventPoll(const std::optional<EventChannel>& ch, int timeoutMs, int maxEvents, std::stop_token term);

  // A Message from a library message (delivery report or fetched).
  MessagePtr newMessageFromLib(const ravlin_message_t* m);

  // New SASL credentials for the connections the client makes from now on;
  // the library's refusal as an error.
  Status setSaslCredentials(const std::string& username, const std::string& password);

  // The OAUTHBEARER token, or the reason none could be had (retried by the
  // library 10 s later); the library's refusal as an error.
  Status setOAuthBearerToken(const OAuthBearerToken& token);
  Status setOAuthBearerTokenFailure(const std::string& errstr);

 private:
  Result<ravlin_topic_t*> getTopic0(const std::string& topic);

  std::mutex topicCacheLock_;  // guards both caches
  std::map<std::string, ravlin_topic_t*> topicCache_;
  std::map<ravlin_topic_t*, std::string> topicNameCache_;
  std::mutex opaqueLock_;  // guards the opaque map and counter
  std::uintptr_t opaqueIdNext_ = 0;
  std::map<std::uintptr_t, DeliveryTarget> opaqueMap_;
  std::mutex pendingLock_;  // guards pending_
  // Reports of one delivery event that had no destination: the following
  // polls return them one by one.
  std::deque<MessagePtr> pending_;
};

}  // namespace ravlin::cpp

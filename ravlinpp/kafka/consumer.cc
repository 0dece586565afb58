/*
 * Runs a group consumer on top of the C client library, turning C++ values into library lists and
 * library codes into results. Events are taken from the library by the handle's eventPoll, called
 * from Poll, ReadMessage, Close and an optional reader task; rebalance events come back through a
 * hook to handleRebalanceEvent. Public calls that use the client hold clientMu_ shared and test
 * isClosed_ under it, while the reader task holds no lock and is joined before the client goes.
 * Close therefore works in a fixed order: stop the tasks, leave the group under the shared lock,
 * then destroy the client under the exclusive one.
 */
#include "ravlinpp/kafka/consumer.h"

#include <cstdlib>
#include <mutex>

namespace ravlin::cpp {

namespace {
// "Error", "Rebalance", "OffsetCommit", "Stats" and token refresh requests;
// fetched messages come in any case.
constexpr int kConsumerEvents = RAVLIN_EVENT_ERROR | RAVLIN_EVENT_REBALANCE | RAVLIN_EVENT_OFFSET_COMMIT |
                                RAVLIN_EVENT_STATS | RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH;  // 376
static_assert(kConsumerEvents == 376);

// A library list that is destroyed on every path.
struct LibList {
  ravlin_topic_partition_list_t* l = nullptr;
  // Takes ownership of the pointer, which may be null: Subscription and Assignment wrap whatever
  // the library handed back before they look at the error code.
  explicit LibList(ravlin_topic_partition_list_t* p) : l(p) {}
  explicit LibList(const std::vector<TopicPartition>& parts) : l(NewLibPartsFromTopicPartitions(parts)) {}
  ~LibList() {
    if (l) ravlin_topic_partition_list_destroy(l);
  }
  // A copy would destroy the same library list twice.
  LibList(const LibList&) = delete;
  LibList& operator=(const LibList&) = delete;
};

// The rebalance callback may call back into the consumer on the task that
// holds the client lock: a task locks it once.
thread_local int clientLockDepth = 0;

// Only the outermost guard on a thread locks and unlocks. When Poll runs a rebalance callback that
// calls Commit, the depth goes from 0 to 1 to 2 and the mutex is locked once. Locking a
// std::shared_mutex again on a thread that already holds it is undefined behaviour, and can block
// for good when Close is waiting for exclusive access.
class ClientLock {
 public:
  explicit ClientLock(std::shared_mutex& mu) : mu_(mu), own_(clientLockDepth == 0) {
    if (own_) mu_.lock_shared();
    ++clientLockDepth;
  }
  ~ClientLock() {
    --clientLockDepth;
    if (own_) mu_.unlock_shared();
  }
  ClientLock(const ClientLock&) = delete;
  ClientLock& operator=(const ClientLock&) = delete;

 private:
  std::shared_mutex& mu_;
  bool own_;
};

Status FromCode(ErrorCode c) {
  if (c != 0) return Fail(c);
  return {};
}

// Null means success. Otherwise the error is given up to the conversion, so a caller must not use
// the pointer afterwards.
Status FromLibError(ravlin_error_t* e) {
  if (e) return std::unexpected(Error::FromLibErrorDestroy(e));
  return {};
}
}  // namespace

Result<std::unique_ptr<Consumer>> Consumer::New(const ConfigMap& callerConf) {
  if (auto st = versionCheck(); !st) return std::unexpected(st.error());
  // Settings are extracted from this clone below, which removes them, so create receives only what
  // is left and the caller's map stays whole.
  ConfigMap conf = callerConf.clone();
  // Only the presence of the key is tested; an empty string counts as set and gives a client
  // without a group.
  if (!conf.Has("group.id")) return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "Required property group.id not set");

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Consumer> c(new Consumer());
  auto appRebalance = ExtractBool(conf, "binding.application.rebalance.enable", false);
  if (!appRebalance) return std::unexpected(appRebalance.error());
  c->appRebalanceEnable_ = *appRebalance;
  auto evEnable = ExtractBool(conf, "binding.events.channel.enable", false);
  if (!evEnable) return std::unexpected(evEnable.error());
  auto evSize = ExtractInt(conf, "binding.events.channel.size", 1000);
  if (!evSize) return std::unexpected(evSize.error());
  // Zero is allowed. A negative size has to stop here because the later cast to std::size_t would
  // turn -1 into a huge capacity.
  if (*evSize < 0) return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "a channel size must not be negative");
  auto logc = conf.extractLogConfig();
  if (!logc) return std::unexpected(logc.error());

  auto clientId = c->h_.create(conf, RAVLIN_CONSUMER, kConsumerEvents);
  if (!clientId) return std::unexpected(clientId.error());
  (void)ravlin_poll_set_consumer(c->h_.client);
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself does not move. Close joins the reader task before the object ends.
  Consumer* self = c.get();
  // Installed before the reader task starts, so the first rebalance event that is polled already
  // finds its handler.
  c->h_.rebalance = [self](ravlin_event_t* ev, const std::optional<EventChannel>& ch) {
    return self->handleRebalanceEvent(ev, ch);
  };
  c->h_.setup(*clientId);
  c->h_.eventQueue = ravlin_queue_get_consumer(c->h_.client);
  if (!c->h_.eventQueue) c->h_.eventQueue = ravlin_queue_get_main(c->h_.client);
  if (logc->enable) c->h_.setupLogQueue(logc->logs, c->readerTerm_);
  if (*evEnable) {
    // The channel must exist before the task below is started, as the task reads events_ without a
    // lock.
    c->events_ = EventChannel(static_cast<std::size_t>(*evSize));
    c->h_.tasks.emplace_back([self] {
      auto term = self->readerTerm_.Token();
      // The signal is tested between polls, and a poll that reports termination ends the loop as
      // well. Close depends on this to join the task.
      while (!self->readerTerm_.Fired())
        if (self->h_.eventPoll(self->events_, 100, 1000, term).terminated) break;
    });
  }
  return c;
}

Consumer::~Consumer() {
  // The client test covers a New that failed before there was a client; Close would pass that
  // missing client to the library.
  if (!IsClosed() && h_.client) (void)Close();
}

std::optional<Error> Consumer::closedCheck() const {
  if (IsClosed()) return ClosedClientError();
  return std::nullopt;
}

// The lock is taken before the check, so Close cannot destroy the client between the check and the
// call that follows. It expands to a declaration, which keeps the lock until the enclosing
// function returns, and it only fits functions that return a std::expected type; the others write
// the two steps out.
#define RAVLINPP_CLOSED_CHECK()                        \
  ClientLock clientLock(clientMu_);                    \
  if (auto closed = closedCheck()) return std::unexpected(*closed)

Status Consumer::Subscribe(const std::string& topic, RebalanceCb cb) { return SubscribeTopics({topic}, std::move(cb)); }

Status Consumer::SubscribeTopics(const std::vector<std::string>& topics, RebalanceCb cb) {
  RAVLINPP_CLOSED_CHECK();
  LibList l(ravlin_topic_partition_list_new(static_cast<int>(topics.size())));
  // A subscription is by topic, so the partition field is filled with the "unassigned" value.
  for (const auto& t : topics) ravlin_topic_partition_list_add(l.l, t.c_str(), RAVLIN_PARTITION_UA);
  if (ErrorCode code = ravlin_subscribe(h_.client, l.l); code != 0) return Fail(code);
  // Reached only on success, so a refused subscription leaves the previous callback in place. The
  // shared client lock does not keep other callers out, hence the separate mutex.
  std::lock_guard g(cbMu_);
  rebalanceCb_ = std::move(cb);
  return {};
}

// The library refuses an unsubscribe only when there is no subscription to
// end: a consumer without a group (its Subscribe was refused already), or a
// group that Close has ended, which unsubscribed it.
Status Consumer::Unsubscribe() {
  RAVLINPP_CLOSED_CHECK();
  (void)ravlin_unsubscribe(h_.client);
  return {};
}

Status Consumer::Assign(const std::vector<TopicPartition>& partitions) {
  RAVLINPP_CLOSED_CHECK();
  // Set before the library call and whatever its result: when this runs inside a rebalance
  // callback, it tells handleRebalanceEvent to leave out the default step.
  appReassigned_ = true;
  LibList l(partitions);
  return FromCode(ravlin_assign(h_.client, l.l));
}

Status Consumer::Unassign() {
  RAVLINPP_CLOSED_CHECK();
  appReassigned_ = true;
  // A null list clears the whole assignment.
  return FromCode(ravlin_assign(h_.client, nullptr));
}

Status Consumer::IncrementalAssign(const std::vector<TopicPartition>& partitions) {
  RAVLINPP_CLOSED_CHECK();
  appReassigned_ = true;
  LibList l(partitions);
  return FromLibError(ravlin_incremental_assign(h_.client, l.l));
}

Status Consumer::IncrementalUnassign(const std::vector<TopicPartition>& partitions) {
  RAVLINPP_CLOSED_CHECK();
  appReassigned_ = true;
  LibList l(partitions);
  return FromLibError(ravlin_incremental_unassign(h_.client, l.l));
}

std::string Consumer::GetRebalanceProtocol() {
  ClientLock lock(clientMu_);
  if (IsClosed()) return "";
  const char* p = ravlin_rebalance_protocol(h_.client);
  return p ? p : "";
}

bool Consumer::AssignmentLost() {
  ClientLock lock(clientMu_);
  if (IsClosed()) return false;
  return ravlin_assignment_lost(h_.client) != 0;
}

// Makes an asynchronous library commit synchronous: the reply goes to a temporary queue of its
// own, so it cannot mix with the consumer's events, and the poll waits for it without limit. The
// caller must hold the client lock. A null pointer means the current assignment, which is
// different from an empty list.
Result<std::vector<TopicPartition>> Consumer::commit(const std::vector<TopicPartition>* offsets) {
  ravlin_queue_t* rq = ravlin_queue_new(h_.client);
  std::optional<LibList> l;
  if (offsets) l.emplace(*offsets);
  Result<std::vector<TopicPartition>> out;
  if (ErrorCode code = ravlin_commit_queue(h_.client, l ? l->l : nullptr, rq, nullptr, nullptr); code != 0) {
    out = Fail(code);
  } else if (ravlin_event_t* ev = ravlin_queue_poll(rq, -1); !ev) {
    out = Fail(RAVLIN_RESP_ERR__DESTROY);
  } else {
    // The error text and the partition list belong to the event, so both are turned into C++
    // values before the event is destroyed.
    if (ErrorCode ec = ravlin_event_error(ev); ec != 0) {
      const char* s = ravlin_event_error_string(ev);
      out = std::unexpected(Error(ec, s ? s : ""));
    } else {
      out = NewTopicPartitionsFromLibParts(ravlin_event_topic_partition_list(ev));
    }
    ravlin_event_destroy(ev);
  }
  ravlin_queue_destroy(rq);
  return out;
}

Result<std::vector<TopicPartition>> Consumer::Commit() {
  RAVLINPP_CLOSED_CHECK();
  return commit(nullptr);
}

Result<std::vector<TopicPartition>> Consumer::CommitMessage(const Message& m) {
  RAVLINPP_CLOSED_CHECK();
  if (m.TopicPartition_.Error_) return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "Can't commit errored message");
  TopicPartition tp = m.TopicPartition_;
  // Kafka commits the next offset to read, not the last one read: a message at offset 1 commits 2.
  tp.Offset_ = tp.Offset_.value + 1;
  std::vector<TopicPartition> offsets{tp};
  return commit(&offsets);
}

Result<std::vector<TopicPartition>> Consumer::CommitOffsets(const std::vector<TopicPartition>& offsets) {
  RAVLINPP_CLOSED_CHECK();
  return commit(&offsets);
}

PartitionsResult Consumer::StoreOffsets(const std::vector<TopicPartition>& offsets) {
  ClientLock lock(clientMu_);
  if (auto closed = closedCheck()) return {{}, closed};
  LibList l(offsets);
  ErrorCode code = ravlin_offsets_store(h_.client, l.l);
  // The list is read back even when the call failed, because the library writes the error of each
  // partition into its entries.
  PartitionsResult out{NewTopicPartitionsFromLibParts(l.l), std::nullopt};
  if (code != 0) out.Err = Error(code);
  return out;
}

PartitionsResult Consumer::StoreMessage(const Message& m) {
  // An early check without the lock, so that a closed consumer is reported before a bad message.
  // StoreOffsets repeats it under the lock, and that one protects the client.
  if (auto closed = closedCheck()) return {{}, closed};
  const auto& tp = m.TopicPartition_;
  if (tp.Error_) return {{}, Error(RAVLIN_RESP_ERR__INVALID_ARG, "Can't store errored message")};
  // Adding one to a negative offset could give a valid-looking position: -1 would be stored as 0.
  if (tp.Offset_.value < 0)
    return {{}, Error(RAVLIN_RESP_ERR__INVALID_ARG, "Can't store message with offset less than 0")};
  if (tp.LeaderEpoch && *tp.LeaderEpoch < 0)
    return {{}, Error(RAVLIN_RESP_ERR__INVALID_ARG, "Can't store message with leader epoch less than 0")};
  TopicPartition next = tp;
  next.Offset_ = tp.Offset_.value + 1;
  return StoreOffsets({next});
}

Status Consumer::Seek(const TopicPartition& partition, int /*ignoredTimeoutMs*/) {
  RAVLINPP_CLOSED_CHECK();
  if (!partition.Topic) return Fail(RAVLIN_RESP_ERR__INVALID_ARG);
  auto rkt = h_.getTopic(*partition.Topic);
  if (!rkt) return std::unexpected(rkt.error());
  return FromCode(ravlin_seek(*rkt, partition.Partition, partition.Offset_.value, -1));
}

Result<std::vector<TopicPartition>> Consumer::SeekPartitions(const std::vector<TopicPartition>& partitions) {
  RAVLINPP_CLOSED_CHECK();
  LibList l(partitions);
  if (ravlin_error_t* e = ravlin_seek_partitions(h_.client, l.l, -1)) return std::unexpected(Error::FromLibErrorDestroy(e));
  return NewTopicPartitionsFromLibParts(l.l);
}

std::optional<Event> Consumer::Poll(int timeoutMs) {
  ClientLock lock(clientMu_);
  if (IsClosed()) return std::nullopt;
  return h_.eventPoll(std::nullopt, timeoutMs, 1, readerTerm_.Token()).event;
}

ReadResult Consumer::ReadMessage(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // The library is polled in slices so that a Close on another task is seen.
  constexpr int kSliceMs = 100;
  const bool bounded = timeout.count() > 0;
  const auto deadline = bounded ? clock::now() + timeout : clock::time_point::max();
  // Three cases: a positive time-out is the remaining wait, 0 polls without waiting, and a
  // negative one becomes -1, which stays below zero and so never ends the loop. With 250 ms the
  // slices are about 100, 100 and 50.
  int wait = bounded ? static_cast<int>(timeout.count()) : (timeout.count() == 0 ? 0 : -1);
  for (;;) {
    bool gotEvent = false;
    {
      // Held for one slice only. Between slices Close can get its exclusive lock, and the next
      // round then sees the closed state.
      ClientLock lock(clientMu_);
      if (auto closed = closedCheck()) return {nullptr, closed};
      int slice = wait < 0 || wait > kSliceMs ? kSliceMs : wait;
      auto ev = h_.eventPoll(std::nullopt, slice, 1, readerTerm_.Token()).event;
      if (ev) {
        gotEvent = true;
        // Errors and messages end the read. Other events, such as statistics or offset commits,
        // are dropped here and the loop goes on.
        if (auto* e = std::get_if<Error>(&*ev)) return {nullptr, *e};
        if (auto* m = std::get_if<MessagePtr>(&*ev)) return {*m, (*m)->TopicPartition_.Error_};
      }
    }
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    // With no time left, an event that was neither message nor error still earns another poll, so
    // a message queued behind it is found even with a time-out of 0.
    if (wait == 0 && !gotEvent) break;
  }
  return {nullptr, Error(RAVLIN_RESP_ERR__TIMED_OUT)};
}

std::optional<Event> Consumer::handleRebalanceEvent(ravlin_event_t* ev, const std::optional<EventChannel>& ch) {
  // Copied under cbMu_ and called without it. A callback that subscribes again takes the same
  // mutex, which would deadlock if it were still held.
  RebalanceCb cb;
  {
    std::lock_guard g(cbMu_);
    cb = rebalanceCb_;
  }
  ErrorCode code = ravlin_event_error(ev);
  std::vector<TopicPartition> parts = NewTopicPartitionsFromLibParts(ravlin_event_topic_partition_list(ev));
  // Any code other than the assign code is handled as a revocation.
  Event e = code == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS ? Event(AssignedPartitions{std::move(parts)})
                                                       : Event(RevokedPartitions{std::move(parts)});
  // The application takes over only if there is a channel to carry the event and no callback.
  // Close polls without a channel, so the final revocation is applied by the default step even
  // with application rebalancing on.
  if (ch && appRebalanceEnable_ && !cb) return e;
  if (cb) {
    // Cleared just before the callback, so that only an assign or unassign made from now on counts
    // as taking over.
    appReassigned_ = false;
    (void)cb(*this, e);
    if (appReassigned_) return std::nullopt;
  }
  auto failed = defaultRebalance(e);
  if (!failed) return std::nullopt;
  // Posted on the events queue while it is open; else (no events queue, or
  // Close has closed it) it is the poll's result.
  if (events_ && events_->Send(Event(*failed), readerTerm_.Token()) == SendResult::Sent) return std::nullopt;
  return Event(*failed);
}

std::optional<Error> Consumer::defaultRebalance(const Event& e) {
  const auto* assigned = std::get_if<AssignedPartitions>(&e);
  const auto& parts = assigned ? assigned->Partitions : std::get<RevokedPartitions>(e).Partitions;
  const char* proto = ravlin_rebalance_protocol(h_.client);
  // In the cooperative protocol the event lists only the partitions that change, so they are added
  // or removed. Otherwise the assignment is replaced as a whole, and a revocation clears it.
  if (proto && std::string(proto) == "COOPERATIVE") {
    LibList l(parts);
    ravlin_error_t* err =
        assigned ? ravlin_incremental_assign(h_.client, l.l) : ravlin_incremental_unassign(h_.client, l.l);
    if (err) return Error::FromLibErrorDestroy(err);
    return std::nullopt;
  }
  ErrorCode code;
  if (assigned) {
    LibList l(parts);
    code = ravlin_assign(h_.client, l.l);
  } else {
    code = ravlin_assign(h_.client, nullptr);
  }
  if (code != 0) return Error(code);
  return std::nullopt;
}

Status Consumer::Close() {
  if (IsClosed()) return std::unexpected(ClosedClientError());
  std::uint32_t open = 0;
  // Of several concurrent callers exactly one moves the flag from 0 to 1 and goes on; the others
  // get the state error. The flag is not reset.
  if (!isClosing_.compare_exchange_strong(open, 1))
    return Fail(RAVLIN_RESP_ERR__STATE, "Consumer is already closing");
  readerTerm_.Fire();
  h_.tasks.clear();  // joins the reader and log tasks
  if (events_) events_->Close();
  {
    // Shared, not exclusive: the polls below may run the rebalance callback, whose own calls then
    // nest under this lock. The block ends before the exclusive lock is requested, as one thread
    // cannot hold both.
    ClientLock lock(clientMu_);
    // A client without a group (an empty "group.id") has no group close to
    // wait for: the library refuses the close and never reports it closed.
    ravlin_error_t* refused = ravlin_consumer_close_queue(h_.client, h_.eventQueue);
    if (refused) ravlin_error_destroy(refused);
    // readerTerm_ has already fired and would end these polls at once, so they get a signal that
    // nobody fires.
    Signal never;
    while (!refused && ravlin_consumer_closed(h_.client) != 1)
      (void)h_.eventPoll(std::nullopt, 100, 1, never.Token());
  }
  // Waits for calls still inside the client. The closed flag is set under this lock, so a call
  // that was waiting for its turn sees it and does not touch the destroyed client.
  std::unique_lock exclusive(clientMu_);
  isClosed_ = 1;
  h_.cleanup();  // destroys the event queue too
  ravlin_destroy(h_.client);
  h_.client = nullptr;
  return {};
}

Result<Metadata> Consumer::GetMetadata(const std::string* topic, bool allTopics, int timeoutMs) {
  RAVLINPP_CLOSED_CHECK();
  return getMetadata(h_, topic, allTopics, timeoutMs);
}

Result<std::pair<std::int64_t, std::int64_t>> Consumer::QueryWatermarkOffsets(const std::string& topic,
                                                                                std::int32_t partition,
                                                                                int timeoutMs) {
  RAVLINPP_CLOSED_CHECK();
  return queryWatermarkOffsets(h_, topic, partition, timeoutMs);
}

Result<std::pair<std::int64_t, std::int64_t>> Consumer::GetWatermarkOffsets(const std::string& topic,
                                                                              std::int32_t partition) {
  RAVLINPP_CLOSED_CHECK();
  return getWatermarkOffsets(h_, topic, partition);
}

Result<std::vector<TopicPartition>> Consumer::OffsetsForTimes(const std::vector<TopicPartition>& times,
                                                              int timeoutMs) {
  RAVLINPP_CLOSED_CHECK();
  return offsetsForTimes(h_, times, timeoutMs);
}

Result<std::vector<std::string>> Consumer::Subscription() {
  RAVLINPP_CLOSED_CHECK();
  ravlin_topic_partition_list_t* raw = nullptr;
  ErrorCode code = ravlin_subscription(h_.client, &raw);
  // Wrapped before the code is checked, so a list returned along with an error is released too.
  LibList l(raw);
  if (code != 0) return Fail(code);
  std::vector<std::string> out;
  if (l.l)
    for (int i = 0; i < l.l->cnt; ++i) out.emplace_back(l.l->elems[i].topic ? l.l->elems[i].topic : "");
  return out;
}

Result<std::vector<TopicPartition>> Consumer::Assignment() {
  RAVLINPP_CLOSED_CHECK();
  ravlin_topic_partition_list_t* raw = nullptr;
  ErrorCode code = ravlin_assignment(h_.client, &raw);
  LibList l(raw);
  if (code != 0) return Fail(code);
  return NewTopicPartitionsFromLibParts(l.l);
}

Result<std::vector<TopicPartition>> Consumer::Position(const std::vector<TopicPartition>& partitions) {
  RAVLINPP_CLOSED_CHECK();
  LibList l(partitions);
  if (ErrorCode code = ravlin_position(h_.client, l.l); code != 0) return Fail(code);
  // The library answers in the list it was given, so the same list is converted back with offsets
  // and errors filled in.
  return NewTopicPartitionsFromLibParts(l.l);
}

Result<std::vector<TopicPartition>> Consumer::Committed(const std::vector<TopicPartition>& partitions,
                                                         int timeoutMs) {
  RAVLINPP_CLOSED_CHECK();
  LibList l(partitions);
  if (ErrorCode code = ravlin_committed(h_.client, l.l, timeoutMs); code != 0) return Fail(code);
  return NewTopicPartitionsFromLibParts(l.l);
}

Status Consumer::Pause(const std::vector<TopicPartition>& partitions) {
  RAVLINPP_CLOSED_CHECK();
  LibList l(partitions);
  return FromCode(ravlin_pause_partitions(h_.client, l.l));
}

Status Consumer::Resume(const std::vector<TopicPartition>& partitions) {
  RAVLINPP_CLOSED_CHECK();
  LibList l(partitions);
  return FromCode(ravlin_resume_partitions(h_.client, l.l));
}

Status Consumer::SetSaslCredentials(const std::string& username, const std::string& password) {
  RAVLINPP_CLOSED_CHECK();
  return h_.setSaslCredentials(username, password);
}

Status Consumer::SetOAuthBearerToken(const OAuthBearerToken& token) {
  RAVLINPP_CLOSED_CHECK();
  return h_.setOAuthBearerToken(token);
}

Status Consumer::SetOAuthBearerTokenFailure(const std::string& errstr) {
  RAVLINPP_CLOSED_CHECK();
  return h_.setOAuthBearerTokenFailure(errstr);
}

Result<ConsumerGroupMetadata> Consumer::GetConsumerGroupMetadata() {
  RAVLINPP_CLOSED_CHECK();
  ravlin_consumer_group_metadata_t* md = ravlin_consumer_group_metadata(h_.client);
  if (!md) return Fail(RAVLIN_RESP_ERR__STATE, "Consumer group metadata not available");
  void* buf = nullptr;
  std::size_t size = 0;
  ravlin_error_t* e = ravlin_consumer_group_metadata_write(md, &buf, &size);
  // Released before the error is looked at, so both outcomes free it; the serialized bytes are in
  // a separate buffer.
  ravlin_consumer_group_metadata_destroy(md);
  if (e) return std::unexpected(Error::FromLibErrorDestroy(e));
  ConsumerGroupMetadata out{Bytes(static_cast<const char*>(buf), static_cast<std::int32_t>(size))};
  std::free(buf);  // the library's buffer is the caller's to free()
  return out;
}

}  // namespace ravlin::cpp

/*
 * Runs an asynchronous producer on one library client. New starts a poller task that moves library
 * events to events_, and a task that takes messages from produceChannel_ and hands them to the
 * library singly or in batches grouped by topic. Public calls that reach the client hold clientMu_
 * shared and check IsClosed first; the tasks take no lock, since Close joins them before it
 * destroys the client. Messages the queue task cannot hand over come back on events_ with their
 * error set. Close sets isClosed_ before it takes clientMu_ alone, so that later calls stop at the
 * check.
 */
#include "ravlinpp/kafka/producer.h"

#include "ravlinpp/kafka/consumer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace ravlin::cpp {

namespace {
constexpr int kProducerEvents =
    RAVLIN_EVENT_DR | RAVLIN_EVENT_ERROR | RAVLIN_EVENT_STATS | RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH;  // 329

}  // namespace

// Reads the binding's own settings from a copy of the map before the client is created from that
// copy. An early return destroys p, whose Close finds no client and stops there.
Result<std::unique_ptr<Producer>> Producer::New(const ConfigMap& callerConf) {
  if (auto st = versionCheck(); !st) return std::unexpected(st.error());
  std::unique_ptr<Producer> p(new Producer());
  ConfigMap conf = callerConf.clone();

  if (auto v = conf.extract("delivery.report.only.error", false); v && std::get<bool>(*v))
    return Fail(RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE,
                "delivery.report.only.error=true is not supported by the ostrel kafka binding");
  auto batch = ExtractBool(conf, "binding.batch.producer", false);
  if (!batch) return std::unexpected(batch.error());
  auto fwd = ExtractBool(conf, "binding.delivery.reports", true);
  if (!fwd) return std::unexpected(fwd.error());
  p->h_.fwdDr = *fwd;
  auto fields = ExtractString(conf, "binding.delivery.report.fields", "key,value");
  if (!fields) return std::unexpected(fields.error());
  auto mf = NewMessageFieldsFrom(*fields);
  if (!mf) return std::unexpected(mf.error());
  p->h_.msgFields = *mf;
  auto evSize = ExtractInt(conf, "binding.events.channel.size", 1000000);
  if (!evSize) return std::unexpected(evSize.error());
  auto prSize = ExtractInt(conf, "binding.produce.channel.size", 1000000);
  if (!prSize) return std::unexpected(prSize.error());
  // Must come before the casts to std::size_t below, where -1 would turn into the largest value of
  // that type.
  if (*evSize < 0 || *prSize < 0) return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "a channel size must not be negative");
  auto logc = conf.extractLogConfig();
  if (!logc) return std::unexpected(logc.error());

  auto clientId = p->h_.create(conf, RAVLIN_PRODUCER, kProducerEvents);
  if (!clientId) return std::unexpected(clientId.error());
  p->h_.setup(*clientId);
  p->h_.eventQueue = ravlin_queue_get_main(p->h_.client);
  // Both channels are put in place before the first task starts, because the tasks use them
  // without a lock.
  p->events_ = EventChannel(static_cast<std::size_t>(*evSize));
  p->produceChannel_ = Channel<MessagePtr>(static_cast<std::size_t>(*prSize));
  if (logc->enable) p->h_.setupLogQueue(logc->logs, p->pollerTerm_);
  Producer* self = p.get();
  // The tasks hold a plain pointer to the producer. It stays valid because the destructor calls
  // Close, which joins them before the members go.
  p->h_.tasks.emplace_back([self] {
    auto term = self->pollerTerm_.Token();
    while (!self->pollerTerm_.Fired())
      if (self->h_.eventPoll(self->events_, 100, 1000, term).terminated) break;
  });
  if (*batch)
    p->h_.tasks.emplace_back([self] { self->channelBatchProducer(); });
  else
    p->h_.tasks.emplace_back([self] { self->channelProducer(); });
  return p;
}

Producer::~Producer() { Close(); }

Status Producer::Produce(const Message& msg, std::optional<EventChannel> deliveryChan) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return produce(msg, 0, std::move(deliveryChan));
}

// Hands one message to the library and takes no lock itself: Produce holds clientMu_ shared around
// it, and channelProducer runs on a task that Close joins first. A missing or empty topic is
// refused before anything is allocated.
Status Producer::produce(const Message& msg, int flags, std::optional<EventChannel> deliveryChan) {
  const auto& topic = msg.TopicPartition_.Topic;
  if (!topic || topic->empty()) return Fail(RAVLIN_RESP_ERR__INVALID_ARG);
  auto rkt = h_.getTopic(*topic);
  if (!rkt) return std::unexpected(rkt.error());
  std::uintptr_t id = 0;
  // The id travels through the library as the message's opaque pointer and leads back to the
  // channel and the caller's Opaque. It stays 0 when there is neither.
  if (deliveryChan || msg.Opaque.has_value()) id = h_.opaquePut(DeliveryTarget{deliveryChan, msg.Opaque});
  std::int64_t ts = 0;
  // A default time point counts as no timestamp and leaves ts at 0, so a message stamped exactly
  // at the epoch is treated as unstamped.
  if (msg.Timestamp != std::chrono::system_clock::time_point{})
    ts = std::chrono::duration_cast<std::chrono::milliseconds>(msg.Timestamp.time_since_epoch()).count();
  ravlin_headers_t* hdrs = nullptr;
  if (!msg.Headers.empty()) {
    static const char kEmpty = 0;
    hdrs = ravlin_headers_new(msg.Headers.size());
    for (const auto& h : msg.Headers) {
      // Keeps a null header value apart from an empty one: null goes as a null pointer, empty as a
      // real pointer with size 0.
      if (!h.Value)
        ravlin_header_add(hdrs, h.Key.c_str(), -1, nullptr, 0);
      else if (h.Value->empty())
        ravlin_header_add(hdrs, h.Key.c_str(), -1, &kEmpty, 0);
      else
        ravlin_header_add(hdrs, h.Key.c_str(), -1, h.Value->data(), static_cast<ssize_t>(h.Value->size()));
    }
  }
  // A present empty value or key is sent as zero bytes, not as null.
  static char kZero = 0;
  void* val = msg.Value ? (msg.Value->empty() ? &kZero : const_cast<char*>(msg.Value->data())) : nullptr;
  void* key = msg.Key ? (msg.Key->empty() ? &kZero : const_cast<char*>(msg.Key->data())) : nullptr;
  ErrorCode code;
  // RAVLIN_MSG_F_COPY makes the library copy value and key, so the pointers into msg need to last
  // only for this call. The arguments are variadic and get no conversion to a declared type, so
  // each must already have the exact type its tag stands for.
  if (hdrs)
    code = ravlin_producev(h_.client, RAVLIN_VTYPE_RKT, *rkt, RAVLIN_VTYPE_PARTITION, msg.TopicPartition_.Partition,
                           RAVLIN_VTYPE_MSGFLAGS, flags | RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, val,
                           msg.Value ? msg.Value->size() : std::size_t{0}, RAVLIN_VTYPE_KEY, key,
                           msg.Key ? msg.Key->size() : std::size_t{0}, RAVLIN_VTYPE_TIMESTAMP, ts,
                           RAVLIN_VTYPE_HEADERS, hdrs, RAVLIN_VTYPE_OPAQUE, reinterpret_cast<void*>(id),
                           RAVLIN_VTYPE_END);
  else
    code = ravlin_producev(h_.client, RAVLIN_VTYPE_RKT, *rkt, RAVLIN_VTYPE_PARTITION, msg.TopicPartition_.Partition,
                           RAVLIN_VTYPE_MSGFLAGS, flags | RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, val,
                           msg.Value ? msg.Value->size() : std::size_t{0}, RAVLIN_VTYPE_KEY, key,
                           msg.Key ? msg.Key->size() : std::size_t{0}, RAVLIN_VTYPE_TIMESTAMP, ts,
                           RAVLIN_VTYPE_OPAQUE, reinterpret_cast<void*>(id), RAVLIN_VTYPE_END);
  if (code == 0) return {};
  // A refused message leaves the headers with this function, while an accepted one passes them to
  // the library. The stored opaque is taken back as well, since no report will come to collect it.
  if (hdrs) ravlin_headers_destroy(hdrs);
  if (id) (void)h_.opaqueGet(id);
  return Fail(code);
}

// Marks the message object itself, so a sender that kept its pointer sees the error too. The
// result of Send is dropped, so nobody is told if events_ no longer accepts the event.
void Producer::postFailed(MessagePtr m, Error e) {
  m->TopicPartition_.Error_ = std::move(e);
  (void)events_.Send(Event(std::move(m)));
}

void Producer::channelProducer() {
  while (auto m = produceChannel_.Receive()) {
    // A null pointer in the queue has no message to mark, so a fresh empty one carries the error.
    if (!*m) {
      postFailed(std::make_shared<Message>(), Error(RAVLIN_RESP_ERR__INVALID_ARG));
      continue;
    }
    if (auto st = produce(**m, RAVLIN_MSG_F_BLOCK, std::nullopt); !st) postFailed(*m, st.error());
  }
}

// Waits for one message, then adds those already queued without waiting for more, so a lone
// message is not held back to fill a batch. Queued a1, b1, a2 become a: a1, a2 and b: b1, which
// keeps the order within a topic but not across topics.
void Producer::channelBatchProducer() {
  constexpr std::size_t kMaxBatch = 1000000;
  while (auto first = produceChannel_.Receive()) {
    std::map<std::string, std::vector<MessagePtr>> batch;
    std::size_t total = 0;
    auto add = [&](MessagePtr m) {
      if (!m || !m->TopicPartition_.Topic || m->TopicPartition_.Topic->empty()) {
        postFailed(m ? m : std::make_shared<Message>(), Error(RAVLIN_RESP_ERR__INVALID_ARG));
        return;
      }
      batch[*m->TopicPartition_.Topic].push_back(std::move(m));
      // Refused messages are not counted, so kMaxBatch limits only those that go into a batch.
      ++total;
    };
    add(std::move(*first));
    while (total < kMaxBatch)
      if (auto m = produceChannel_.TryReceive())
        add(std::move(*m));
      else
        break;
    // A failed Status means the library took none of this topic's messages; refusals of single
    // messages are posted inside produceBatch and still return success.
    for (auto& [topic, msgs] : batch)
      if (auto st = produceBatch(topic, msgs, RAVLIN_MSG_F_BLOCK); !st)
        for (auto& m : msgs) postFailed(m, st.error());
  }
}

// Copies the messages into library structs and sends them in one call. lib, sent and buffers share
// one index: if the second of three messages is too large, the third takes index 1 in all of them.
Status Producer::produceBatch(const std::string& topic, const std::vector<MessagePtr>& msgs, int flags) {
  if (msgs.empty()) return {};
  auto rkt = h_.getTopic(topic);
  if (!rkt) return std::unexpected(rkt.error());
  constexpr std::size_t kMaxView = std::size_t{1} << 30;
  std::vector<ravlin_message_t> lib(msgs.size());
  std::vector<MessagePtr> sent;
  std::vector<char*> buffers;
  for (const auto& m : msgs) {
    std::size_t vl = m->Value ? m->Value->size() : 0, kl = m->Key ? m->Key->size() : 0;
    if (vl + kl > kMaxView) {
      postFailed(m, Error(RAVLIN_RESP_ERR__INVALID_ARG, "message value and key larger than 1 GiB"));
      continue;
    }
    ravlin_message_t& lm = lib[sent.size()];
    std::memset(&lm, 0, sizeof lm);
    char* buf = nullptr;
    if (vl + kl > 0) {
      // One block holds the value first and the key after it, so that payload is the very pointer
      // malloc returned and can be given to free. Value "value" and key "key" take 8 bytes, with
      // the key at buf + 5.
      buf = static_cast<char*>(std::malloc(vl + kl));
      if (vl) std::memcpy(buf, m->Value->data(), vl);
      if (kl) std::memcpy(buf + vl, m->Key->data(), kl);
    }
    lm.rkt = *rkt;
    lm.partition = m->TopicPartition_.Partition;
    lm.payload = vl ? buf : nullptr;
    lm.len = vl;
    lm.key = kl ? buf + vl : nullptr;
    lm.key_len = kl;
    // Kept apart from lib because the library may clear an element's payload, and because a buffer
    // with only a key is never in payload. It is null when there are no bytes.
    buffers.push_back(buf);
    sent.push_back(m);
  }
  if (sent.empty()) return {};
  // The count fits an int, since channelBatchProducer gathers at most 1000000 messages.
  int n = ravlin_produce_batch(*rkt, RAVLIN_PARTITION_UA, flags | RAVLIN_MSG_F_FREE, lib.data(),
                               static_cast<int>(sent.size()));
  // Here the whole call failed and every buffer is still ours; free ignores the null ones.
  if (n == -1) {
    for (char* b : buffers) std::free(b);
    return Fail(ravlin_last_error());
  }
  // The library frees the payload of every message it made, also of one it
  // then refused (no partition for it: it clears that element's payload), and
  // copies keys: a buffer without a value, and one refused before a message
  // was made of it (its payload left as given), stay ours.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // A 5-byte value refused for an unknown topic has its payload cleared, so the library owned
    // it. One refused as too large keeps its payload and is freed here, as is a buffer with only a
    // key, where len is 0.
    const bool libraryOwns = lib[i].len > 0 && (lib[i].err == 0 || lib[i].payload == nullptr);
    if (!libraryOwns) std::free(buffers[i]);
    if (lib[i].err != 0) postFailed(sent[i], Error(lib[i].err));
  }
  return {};
}

// The caller must hold clientMu_ on an open producer, as h_.client is used unchecked. events_ also
// carries errors and statistics, so the sum can exceed the number of messages.
int Producer::outstanding() {
  return static_cast<int>(produceChannel_.Len() + events_.Len()) + ravlin_outq_len(h_.client);
}

int Producer::Len() {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return 0;
  return outstanding();
}

// Works in rounds of at most 100 ms: the helper runs ravlin_flush while this thread moves events
// to events_. Unread events count as outstanding, so unless another task reads Events() the call
// can last until the time-out. The result is the count from the last check.
int Producer::Flush(int timeoutMs) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return 0;
  Signal never;
  Channel<int> requests(0);
  // Joined before the lock is let go: it uses the client too.
  std::jthread helper([this, requests]() mutable {
    while (auto ms = requests.Receive()) ravlin_flush(h_.client, *ms);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int left = 0;
  // A Close that started ends the wait, which it would otherwise have to sit out.
  while (!IsClosed() && (left = outstanding()) > 0) {
    // Taken anew each round, so a time-out of 250 gives rounds of about 100, 100 and 50 ms. With a
    // time-out of 0 the count is returned without waiting.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (wait <= 0) break;
    if (wait > 100) wait = 100;
    (void)requests.Send(static_cast<int>(wait));
    h_.eventPoll(events_, static_cast<int>(wait), 1000, never.Token());
  }
  // Ends the helper's Receive loop; without it the join in the jthread's destructor would not
  // return.
  requests.Close();
  return left;
}

// The exchange lets one caller through, and another returns at once, perhaps before the client is
// destroyed. The tasks are told to stop before they are joined, and the exclusive lock comes last
// because a running Flush holds it shared until it sees isClosed_.
void Producer::Close() {
  std::uint32_t open = 0;
  if (!isClosed_.compare_exchange_strong(open, 1)) return;
  pollerTerm_.Fire();
  produceChannel_.Close();
  h_.tasks.clear();  // joins the poller, producer and log tasks
  // Also releases a Flush of another task that waits to hand a report over.
  events_.Close();
  std::unique_lock l(clientMu_);  // after the calls inside the library
  if (!h_.client) return;  // construction failed before the client existed
  h_.cleanup();
  ravlin_destroy(h_.client);
  h_.client = nullptr;
}

Status Producer::Purge(int flags) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  if (ErrorCode c = ravlin_purge(h_.client, flags); c != 0) return Fail(c);
  return {};
}

Result<Metadata> Producer::GetMetadata(const std::string* topic, bool allTopics, int timeoutMs) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return getMetadata(h_, topic, allTopics, timeoutMs);
}

Result<std::pair<std::int64_t, std::int64_t>> Producer::QueryWatermarkOffsets(const std::string& topic,
                                                                                std::int32_t partition,
                                                                                int timeoutMs) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return queryWatermarkOffsets(h_, topic, partition, timeoutMs);
}

Result<std::vector<TopicPartition>> Producer::OffsetsForTimes(const std::vector<TopicPartition>& times,
                                                              int timeoutMs) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return offsetsForTimes(h_, times, timeoutMs);
}

// The fatal error is itself the failed Status; success means that the library has recorded none.
Status Producer::GetFatalError() {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  char buf[512] = {0};
  ErrorCode c = ravlin_fatal_error(h_.client, buf, sizeof buf);
  if (c == 0) return {};
  return std::unexpected(Error(c, buf, true));
}

Status Producer::SetSaslCredentials(const std::string& username, const std::string& password) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return h_.setSaslCredentials(username, password);
}

Status Producer::SetOAuthBearerToken(const OAuthBearerToken& token) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return h_.setOAuthBearerToken(token);
}

Status Producer::SetOAuthBearerTokenFailure(const std::string& errstr) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return h_.setOAuthBearerTokenFailure(errstr);
}

ErrorCode Producer::TestFatalError(ErrorCode code, const std::string& text) {
  std::shared_lock l(clientMu_);
  if (IsClosed()) return RAVLIN_RESP_ERR__STATE;
  return ravlin_test_fatal_error(h_.client, code, ("test_fatal_error: " + text).c_str());
}

// The duration is negative once the deadline has passed, and the bool tells a missing deadline
// from one with zero time left.
std::pair<std::chrono::nanoseconds, bool> timeout(const Context* ctx) {
  if (!ctx || !ctx->deadline) return {std::chrono::nanoseconds::zero(), false};
  return {*ctx->deadline - std::chrono::steady_clock::now(), true};
}

int libTimeoutFromContext(const Context* ctx) {
  auto [left, has] = timeout(ctx);
  if (!has) return -1;
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // 30 days are 2592000000 ms, above the limit of 2147483647, and become -1. The cast above rounds
  // down, so 0.4 ms left gives 0.
  if (ms > std::numeric_limits<std::int32_t>::max()) return -1;
  return static_cast<int>(ms);
}

namespace {
// Takes over e, which must not be used afterwards; null means success.
Status FromLib(ravlin_error_t* e) {
  if (!e) return {};
  return std::unexpected(Error::FromLibErrorDestroy(e));
}
}  // namespace

// The transactional calls hold the client lock for their whole wait, so
// Close waits for them; txnMu_ lets one run at a time.
Status Producer::InitTransactions(const Context* ctx) {
  // The five transactional calls take clientMu_ first and txnMu_ second. IsClosed is checked after
  // both, so a call that queued behind another notices a Close begun meanwhile. The time-out is
  // also worked out only then: with 5 s to the deadline and 2 s spent queuing, about 3000 ms are
  // passed on.
  std::shared_lock l(clientMu_);
  std::lock_guard txn(txnMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return FromLib(ravlin_init_transactions(h_.client, libTimeoutFromContext(ctx)));
}

Status Producer::BeginTransaction() {
  std::shared_lock l(clientMu_);
  std::lock_guard txn(txnMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return FromLib(ravlin_begin_transaction(h_.client));
}

// Rebuilds the group metadata from its serialized bytes for this one call. If that fails, nothing
// is sent and its error is returned, and the list is freed on either path.
Status Producer::SendOffsetsToTransaction(const Context* ctx, const std::vector<TopicPartition>* offsets,
                                          const ConsumerGroupMetadata& md) {
  std::shared_lock l(clientMu_);
  std::lock_guard txn(txnMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  ravlin_topic_partition_list_t* list = offsets ? NewLibPartsFromTopicPartitions(*offsets) : nullptr;
  ravlin_consumer_group_metadata_t* cgmd = nullptr;
  ravlin_error_t* e = ravlin_consumer_group_metadata_read(&cgmd, md.serialized.data(), md.serialized.size());
  if (!e) {
    e = ravlin_send_offsets_to_transaction(h_.client, list, cgmd, libTimeoutFromContext(ctx));
    ravlin_consumer_group_metadata_destroy(cgmd);
  }
  if (list) ravlin_topic_partition_list_destroy(list);
  return FromLib(e);
}

Status Producer::CommitTransaction(const Context* ctx) {
  std::shared_lock l(clientMu_);
  std::lock_guard txn(txnMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return FromLib(ravlin_commit_transaction(h_.client, libTimeoutFromContext(ctx)));
}

Status Producer::AbortTransaction(const Context* ctx) {
  std::shared_lock l(clientMu_);
  std::lock_guard txn(txnMu_);
  if (IsClosed()) return std::unexpected(ClosedClientError());
  return FromLib(ravlin_abort_transaction(h_.client, libTimeoutFromContext(ctx)));
}

}  // namespace ravlin::cpp

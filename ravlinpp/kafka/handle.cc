/*
 * Wraps one library client: creates it from a configuration, caches its topic handles, and turns
 * library events into the binding's own values. Control centres on eventPoll, which polls
 * eventQueue and either returns an event or sends it to a channel. Delivery reports find their way
 * back through the opaque map, filled by opaquePut and emptied by opaqueGet. A separate task
 * forwards log events from its own queue. The topic caches, the opaque map and the pending reports
 * each have their own mutex; cleanup releases the queues and topic handles once the tasks have
 * ended.
 */
#include "ravlinpp/kafka/handle.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ravlin::cpp {

namespace {
// A setting that cannot be read gives an empty string, not an error.
std::string ConfText(ravlin_conf_t* conf, const char* key) {
  char buf[512];
  std::size_t n = sizeof buf;
  if (ravlin_conf_get(conf, key, buf, &n) != RAVLIN_CONF_OK) return "";
  return buf;
}
}  // namespace

// The client id is read and the events are set before ravlin_new, because the configuration is not
// touched again once the client exists. If creation fails, it is still owned here and must be
// destroyed.
Result<std::string> Handle::create(const ConfigMap& conf, ravlin_type_t type, int events) {
  auto lc = conf.convert();
  if (!lc) return std::unexpected(lc.error());
  ravlin_conf_t* rconf = *lc;
  std::string clientId = ConfText(rconf, "client.id");
  char err[256] = {0};
  ravlin_conf_set_events(rconf, events);
  client = ravlin_new(type, rconf, err, sizeof err);
  if (!client) {
    ravlin_conf_destroy(rconf);
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG, err);
  }
  return clientId;
}

void Handle::setup(std::string clientName) { name = std::move(clientName); }

// Call this after the log task has ended, since that task polls logq without a lock. The pointers
// are reset and the caches emptied, so a second call finds nothing to release. The client itself
// is not destroyed here.
void Handle::cleanup() {
  if (logq) {
    ravlin_queue_destroy(logq);
    logq = nullptr;
    // A channel supplied by the caller stays open; the flag is set when setupLogQueue made the
    // channel itself.
    if (closeLogsChan && logs) logs->Close();
  }
  std::lock_guard l(topicCacheLock_);
  for (auto& [n, rkt] : topicCache_) ravlin_topic_destroy(rkt);
  topicCache_.clear();
  topicNameCache_.clear();
  if (eventQueue) {
    ravlin_queue_destroy(eventQueue);
    eventQueue = nullptr;
  }
}

// The caller must hold topicCacheLock_. Both maps are filled together, so a cached handle can be
// found by name and by pointer. A refusal caches nothing, so the next call for that name asks the
// library again.
Result<ravlin_topic_t*> Handle::getTopic0(const std::string& topic) {
  if (auto it = topicCache_.find(topic); it != topicCache_.end()) return it->second;
  ravlin_topic_t* rkt = ravlin_topic_new(client, topic.c_str(), nullptr);
  if (!rkt) return Fail(ravlin_last_error());
  topicCache_[topic] = rkt;
  topicNameCache_[rkt] = topic;
  return rkt;
}

Result<ravlin_topic_t*> Handle::getTopic(const std::string& topic) {
  std::lock_guard l(topicCacheLock_);
  return getTopic0(topic);
}

// On a miss the name comes from the library, and getTopic0 is used because getTopic would lock the
// same non-recursive mutex again. Its failure can be ignored, as the name is already known.
std::string Handle::getTopicNameFromHandle(ravlin_topic_t* rkt) {
  std::lock_guard l(topicCacheLock_);
  if (auto it = topicNameCache_.find(rkt); it != topicNameCache_.end()) return it->second;
  std::string n = ravlin_topic_name(rkt);
  (void)getTopic0(n);
  return n;
}

std::uintptr_t Handle::opaquePut(DeliveryTarget v) {
  std::lock_guard l(opaqueLock_);
  ++opaqueIdNext_;
  // Zero means "no opaque" to opaqueGet, so the counter skips it when it wraps: the first id is 1,
  // and the id after the largest value is 1 again.
  if (opaqueIdNext_ == 0) opaqueIdNext_ = 1;
  opaqueMap_[opaqueIdNext_] = std::move(v);
  return opaqueIdNext_;
}

// Looking up an id also removes it, so a second call with the same id returns nothing. The value
// is moved out before erase destroys the map element.
std::optional<DeliveryTarget> Handle::opaqueGet(std::uintptr_t id) {
  if (id == 0) return std::nullopt;
  std::lock_guard l(opaqueLock_);
  auto it = opaqueMap_.find(id);
  if (it == opaqueMap_.end()) return std::nullopt;
  DeliveryTarget v = std::move(it->second);
  opaqueMap_.erase(it);
  return v;
}

// Needs an existing client, and setup should have run, because the task reads name without a lock.
// The task captures this, so the Handle must outlive it.
void Handle::setupLogQueue(std::optional<LogChannel> logsChan, Signal term) {
  if (!logsChan) {
    logsChan = LogChannel(10000);
    closeLogsChan = true;
  }
  logs = logsChan;
  logq = ravlin_queue_new(client);
  (void)ravlin_set_log_queue(client, logq);
  tasks.emplace_back([this, term, out = *logsChan] {
    auto stop = term.Token();
    while (!term.Fired()) {
      // The short wait lets the loop notice a fired signal within about 100 ms even when no logs
      // arrive.
      ravlin_event_t* ev = ravlin_queue_poll(logq, 100);
      if (!ev) continue;
      if (ravlin_event_type(ev) != RAVLIN_EVENT_LOG) {
        ravlin_event_destroy(ev);
        continue;
      }
      const char *fac = nullptr, *str = nullptr;
      int level = 0;
      ravlin_event_log(ev, &fac, &str, &level);
      // The texts are copied into the LogEvent before the event they came from is destroyed.
      LogEvent le{name, fac ? fac : "", str ? str : "", level, std::chrono::system_clock::now()};
      ravlin_event_destroy(ev);
      if (out.Send(std::move(le), stop) != SendResult::Sent) return;
    }
  });
}

// Fields switched off in msgFields are left unset, as are a null payload or key. Lengths are
// passed explicitly, so zero bytes inside the data do not cut it short.
MessagePtr Handle::newMessageFromLib(const ravlin_message_t* m) {
  auto msg = std::make_shared<Message>();
  auto& tp = msg->TopicPartition_;
  if (m->rkt) tp.Topic = getTopicNameFromHandle(m->rkt);
  tp.Partition = m->partition;
  if (m->payload && msgFields.Value) msg->Value = Bytes(static_cast<const char*>(m->payload), m->len);
  if (m->key && msgFields.Key) msg->Key = Bytes(static_cast<const char*>(m->key), m->key_len);
  if (msgFields.Headers) {
    ravlin_headers_t* hdrs = nullptr;
    if (ravlin_message_headers(m, &hdrs) == RAVLIN_RESP_ERR_NO_ERROR && hdrs) {
      std::size_t n = ravlin_header_cnt(hdrs);
      for (std::size_t i = 0; i < n; ++i) {
        const char* hn = nullptr;
        const void* hv = nullptr;
        std::size_t hs = 0;
        if (ravlin_header_get_all(hdrs, i, &hn, &hv, &hs) != RAVLIN_RESP_ERR_NO_ERROR) break;
        Header h{hn ? hn : "", std::nullopt};
        // A null header value stays nullopt, whereas a non-null value of length 0 becomes empty
        // Bytes.
        if (hv) h.Value = Bytes(static_cast<const char*>(hv), hs);
        msg->Headers.push_back(std::move(h));
      }
    }
  }
  tp.Offset_ = m->offset;
  if (m->err != 0) tp.Error_ = Error(m->err);
  std::int32_t epoch = ravlin_message_leader_epoch(m);
  // A negative epoch means none is known, so both LeaderEpoch fields stay unset.
  if (epoch >= 0) {
    msg->LeaderEpoch = epoch;
    tp.LeaderEpoch = epoch;
  }
  return msg;
}

// One pump turn. Without an events queue at most one event is returned per
// call; with one, up to maxEvents are delivered to it, the first poll
// waiting up to timeoutMs and the rest only draining. Handing an event over
// always races the termination signal, so firing it releases a blocked pump.
PollResult Handle::eventPoll(const std::optional<EventChannel>& ch, int timeoutMs, int maxEvents,
                             std::stop_token term) {
  // Reports left over from an earlier delivery event go out first, oldest first, without polling
  // the queue or waiting.
  if (!ch) {
    std::lock_guard l(pendingLock_);
    if (!pending_.empty()) {
      MessagePtr m = pending_.front();
      pending_.pop_front();
      return {Event(std::move(m)), false};
    }
  }
  // Events that yield no result also use up the budget, so a call without a channel can come back
  // empty before its timeout has passed.
  int budget = ch ? maxEvents : 1;
  int wait = timeoutMs;
  PollResult out;
  ravlin_event_t* ev = nullptr;
  auto deliver = [&](Event e) -> bool {  // false: terminated
    return ch->Send(std::move(e), term) == SendResult::Sent;
  };
  while (budget > 0) {
    // The previous turn's event is released here and the last one after the loop; returns from
    // inside the switch or the delivery step must destroy ev themselves.
    if (ev) ravlin_event_destroy(ev);
    ev = ravlin_queue_poll(eventQueue, wait);
    // With timeoutMs 100 and maxEvents 3, the polls wait up to 100, 0 and 0 ms.
    wait = 0;
    int type = ev ? ravlin_event_type(ev) : RAVLIN_EVENT_NONE;
    std::optional<Event> result;
    switch (type) {
      case RAVLIN_EVENT_NONE:
        return out;
      case RAVLIN_EVENT_DR: {
        std::size_t n = ravlin_event_message_count(ev);
        std::vector<const ravlin_message_t*> msgs(n);
        n = ravlin_event_message_array(ev, msgs.data(), n);
        std::vector<MessagePtr> noDestination;
        for (std::size_t i = 0; i < n; ++i) {
          MessagePtr m = newMessageFromLib(msgs[i]);
          // The message's private pointer carries the number given out by opaquePut, not an
          // address to follow.
          auto id = reinterpret_cast<std::uintptr_t>(msgs[i]->_private);
          std::optional<EventChannel> dest;
          if (auto t = opaqueGet(id)) {
            m->Opaque = std::move(t->opaque);
            dest = std::move(t->deliveryChan);
          }
          // A report's own channel takes precedence, then the events channel if fwdDr is set;
          // otherwise the report is returned to the caller.
          if (!dest && fwdDr && ch) dest = ch;
          if (!dest) {
            noDestination.push_back(std::move(m));
            continue;
          }
          if (dest->Send(Event(std::move(m)), term) != SendResult::Sent) {
            ravlin_event_destroy(ev);
            return {std::nullopt, true};
          }
        }
        if (!noDestination.empty()) {
          ravlin_event_destroy(ev);
          std::lock_guard l(pendingLock_);
          // The first report is returned now and the rest are queued: of three, the second and
          // third wait in pending_ for the next two polls without a channel.
          for (std::size_t i = 1; i < noDestination.size(); ++i) pending_.push_back(noDestination[i]);
          return {Event(noDestination.front()), false};
        }
        break;
      }
      case RAVLIN_EVENT_FETCH: {
        const ravlin_message_t* m = ravlin_event_message_next(ev);
        if (m) {
          MessagePtr msg = newMessageFromLib(m);
          ravlin_timestamp_type_t tstype = RAVLIN_TIMESTAMP_NOT_AVAILABLE;
          std::int64_t ts = ravlin_message_timestamp(m, &tstype);
          // A timestamp of -1 means there is none, so both the time and its type keep their
          // defaults.
          if (ts != -1) {
            msg->TimestampType_ = static_cast<TimestampType>(tstype);
            msg->Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ts));
          }
          result = Event(std::move(msg));
        }
        break;
      }
      case RAVLIN_EVENT_ERROR: {
        ErrorCode code = ravlin_event_error(ev);
        // Reaching the end of a partition arrives as an error event but is passed on as
        // PartitionEOF. The partition object belongs to this code and is destroyed once its fields
        // are copied.
        if (code == RAVLIN_RESP_ERR__PARTITION_EOF) {
          if (ravlin_topic_partition_t* p = ravlin_event_topic_partition(ev)) {
            TopicPartition tp;
            tp.Topic = p->topic ? std::string(p->topic) : std::string();
            tp.Partition = p->partition;
            tp.Offset_ = p->offset;
            ravlin_topic_partition_destroy(p);
            result = Event(PartitionEOF{std::move(tp)});
          }
        } else if (ravlin_event_error_is_fatal(ev)) {
          char buf[512] = {0};
          // For a fatal error, code and text come from the client's stored fatal error, not from
          // the event.
          ErrorCode fc = ravlin_fatal_error(client, buf, sizeof buf);
          result = Event(Error(fc, buf, true));
        } else {
          const char* s = ravlin_event_error_string(ev);
          result = Event(Error(code, s ? s : ""));
        }
        break;
      }
      case RAVLIN_EVENT_REBALANCE:
        // The handler may deal with the event itself and return nothing; without a handler the
        // event is dropped.
        if (rebalance) result = rebalance(ev, ch);
        break;
      case RAVLIN_EVENT_OFFSET_COMMIT: {
        OffsetsCommitted oc;
        if (const auto* l = ravlin_event_topic_partition_list(ev)) oc.Offsets = NewTopicPartitionsFromLibParts(l);
        // A commit event can carry offsets and an error together, so both are kept.
        if (ErrorCode c = ravlin_event_error(ev); c != 0) {
          const char* s = ravlin_event_error_string(ev);
          oc.Error_ = Error(c, s ? s : "");
        }
        result = Event(std::move(oc));
        break;
      }
      case RAVLIN_EVENT_STATS: {
        const char* s = ravlin_event_stats(ev);
        result = Event(Stats{s ? s : ""});
        break;
      }
      case RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH: {
        const char* s = ravlin_event_config_string(ev);
        result = Event(OAuthBearerTokenRefresh{s ? s : ""});
        break;
      }
      default:
        std::fprintf(stderr, "Ignored event %s\n", ravlin_event_name(ev));
    }
    if (result) {
      if (!ch) {
        ravlin_event_destroy(ev);
        return {std::move(result), false};
      }
      // A copy is sent, so that the last delivered event can also be handed back in out.event.
      if (!deliver(*result)) {
        ravlin_event_destroy(ev);
        return {std::nullopt, true};
      }
      out.event = std::move(result);
    }
    --budget;
  }
  if (ev) ravlin_event_destroy(ev);
  return out;
}

Status Handle::setSaslCredentials(const std::string& username, const std::string& password) {
  // A null result means success; otherwise the returned object is owned here, and the conversion
  // destroys it.
  if (ravlin_error_t* e = ravlin_sasl_set_credentials(client, username.c_str(), password.c_str()))
    return std::unexpected(Error::FromLibErrorDestroy(e));
  return {};
}

Status Handle::setOAuthBearerToken(const OAuthBearerToken& token) {
  // Key then value for each extension, in the map's order; the library copies them.
  std::vector<const char*> extensions;
  extensions.reserve(token.Extensions.size() * 2);
  // The array holds pointers into the token's own strings, so the token must stay unchanged until
  // the library call returns. The size passed counts strings, not pairs: two extensions give 4.
  for (const auto& [k, v] : token.Extensions) {
    extensions.push_back(k.c_str());
    extensions.push_back(v.c_str());
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(token.Expiration.time_since_epoch()).count();
  // Division drops the part below a millisecond: 1,999,999 ns becomes 1 ms.
  std::int64_t expMs = ns / 1000000;
  char errstr[512] = {0};
  ErrorCode c = ravlin_oauthbearer_set_token(client, token.TokenValue.c_str(), expMs, token.Principal.c_str(),
                                             extensions.empty() ? nullptr : extensions.data(), extensions.size(),
                                             errstr, sizeof errstr);
  if (c != RAVLIN_RESP_ERR_NO_ERROR) return std::unexpected(Error(c, errstr));
  return {};
}

Status Handle::setOAuthBearerTokenFailure(const std::string& errstr) {
  // This call gives back no error text, so the Error holds just the code and String falls back on
  // its description.
  ErrorCode c = ravlin_oauthbearer_set_token_failure(client, errstr.c_str());
  if (c != RAVLIN_RESP_ERR_NO_ERROR) return std::unexpected(Error(c));
  return {};
}

}  // namespace ravlin::cpp

// One guarded attempt to deliver one sync record: every stage that can hang
// runs in a task of its own under a time limit, with a watchdog that logs
// while it takes long and a guard that turns a failure into an error. The
// stage tasks share ownership of the producer: it is closed when the last
// of them lets go, so an abandoned task never uses a closed producer.
#include <mutex>
#include <thread>
#include <variant>

#include "pkg/vardle/secrets/vardle.h"
#include "platform/zap/zap.h"

namespace ostrel::vardle::secrets {

namespace {
using namespace std::chrono_literals;
using ravlin::cpp::Channel;
using ravlin::cpp::RecvStatus;
using ravlin::cpp::SendResult;
using ravlin::cpp::Signal;

// Closes the producer when the last stage lets go of it.
struct ProducerOwner {
  std::shared_ptr<kafka_client::KafkaProducer> p;
  std::function<void(const std::string&)> res;
  log::Logger log;
  std::string secretName;
  // Runs on whichever thread drops the last reference, which may be a detached task after the send
  // has returned. Destructors are noexcept by default, so an exception from Close that got past
  // the handler would end the process.
  ~ProducerOwner() {
    try {
      log.Debug("closing kafka producer");
      res("producer_close_start");
      p->Close();
      log.Debug("kafka producer closed", "secretName", secretName);
      res("producer_close_complete");
    } catch (...) {
      std::string pv = PanicText(std::current_exception());
      log.Error(errors::New("panic closing producer: " + pv), "SEGFAULT PREVENTION: panic closing producer", "panic",
                pv, "secretName", secretName);
      log.Error(errors::ErrorValue(), "CRASH DETECTED: producer close stack trace", "stackTrace",
                zap::CurrentStackTrace());
      res("producer_close_panic");
    }
  }
};
using Owned = std::shared_ptr<ProducerOwner>;

// Logs at every interval until stopped.
class Watchdog {
 public:
  // The thread gets its own copies of the interval, the text and the callback. The callbacks
  // passed in this file capture the caller's variables by reference, so a Watchdog must be
  // destroyed before whatever its callback uses.
  Watchdog(std::chrono::seconds every, const char* elapsed, std::function<void(const char*)> tick)
      : t_([=](std::stop_token st) {
          // The mutex guards no shared data; the condition variable simply needs a lock to wait
          // with.
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock l(mu);
          while (!st.stop_requested()) {
            // The predicate is never true, so the wait ends when the interval has passed or a stop
            // is requested. With 5 seconds and a call of 12 seconds the callback runs at about 5
            // and 10 seconds, with the same elapsed text both times.
            cv.wait_for(l, st, every, [] { return false; });
            // Tells a stop from an elapsed interval, so that no further line is logged once the
            // watched call has finished.
            if (st.stop_requested()) break;
            tick(elapsed);
          }
        }) {}

 private:
  // Destroying the jthread requests a stop and joins, so no callback is running once the Watchdog
  // is gone. The stop also interrupts the wait, which spares the caller the rest of the interval.
  std::jthread t_;
};

// What the event monitor saw.
struct Outcome {
  // An Outcome without an error is a good report. Having no Outcome at all is a third case,
  // undecided, which awaitDelivery returns as an empty optional.
  errors::ErrorValue err;  // none: delivered
};

// What every stage of one send logs with. The stage tasks hold copies: a
// task that outlives the send (abandoned after a limit) never touches the
// watcher.
struct Stage {
  log::Logger log;
  std::function<void(const std::string&)> res;  // the resource line
  std::string name;                              // the secret's
  std::int64_t brokerId;
  std::string topic;

  // The guard's lines for a failure that escaped a stage.
  template <class... KV>
  errors::ErrorValue Panic(const std::string& made, const char* line, const char* stackLine, const char* resLine,
                           KV&&... kv) const {
    // Works only inside a catch block, because the text is taken from the exception being handled
    // at that moment.
    std::string v = PanicText(std::current_exception());
    auto err = errors::New(made + v);
    log.Error(err, line, "panic", v, std::forward<KV>(kv)...);
    log.Error(errors::ErrorValue(), stackLine, "stackTrace", zap::CurrentStackTrace());
    res(resLine);
    return err;
  }
};

// The creation task: builds the producer, or says why not, into `created`.
void createProducer(Stage s, KafkaProducerBuilder builder, std::map<std::string, std::string> listener,
                    Channel<errors::Result<Owned>> created) {
  try {
    s.log.Debug("producer creation task started", "secretName", s.name, "brokerId", s.brokerId);
    s.res("producer_creation_start");
    // Holds an error only until the builder's result replaces it; if the builder throws instead,
    // the handler below reports that.
    errors::Result<std::shared_ptr<kafka_client::KafkaProducer>> p = std::unexpected(errors::ErrorValue());
    {
      // The inner scope ends the watchdog as soon as the builder returns, so no line about a
      // hanging creation can follow the result.
      Watchdog wd(5s, "5s+", [&](const char* e) {
        s.log.Debug("producer creation taking longer than expected", "secretName", s.name, "brokerId", s.brokerId,
                    "elapsed", e);
        s.res("producer_creation_hanging");
      });
      p = builder(listener, s.log);
    }
    if (!p) {
      s.log.Error(p.error(), "producer creation failed", "secretName", s.name, "brokerId", s.brokerId);
      (void)created.TrySend(std::unexpected(p.error()));
      return;
    }
    s.log.Debug("producer creation completed successfully", "secretName", s.name, "brokerId", s.brokerId);
    s.res("producer_creation_success");
    (void)created.TrySend(Owned(new ProducerOwner{*p, s.res, s.log, s.name}));
  } catch (...) {
    // An exception is sent as an error too, so the waiting side learns of it at once instead of
    // running into its time limit.
    auto err = s.Panic("panic creating producer: ", "SEGFAULT PREVENTION: panic in producer creation",
                       "CRASH DETECTED: producer creation stack trace", "producer_creation_panic", "secretName", s.name,
                       "brokerId", s.brokerId);
    (void)created.TrySend(std::unexpected(err));
  }
}

// The event monitor: the first delivery report or client error goes to
// `outcome`; it ends at its limit, when the producer is closed, or when
// the send returned (`done`).
void monitorEvents(Stage s, Owned producer, Channel<Outcome> outcome, std::chrono::milliseconds limit,
                   std::stop_token done) {
  try {
    s.log.Debug("kafka producer event monitoring started");
    s.res("event_monitoring_start");
    // Lives as long as the monitor does, so its line is a regular sign of life every 3 seconds and
    // not a warning about one slow call.
    Watchdog wd(3s, "3s+", [&](const char* e) {
      s.log.Debug("event monitoring still active", "secretName", s.name, "brokerId", s.brokerId, "elapsed", e);
      s.res("event_monitoring_active");
    });
    s.log.Debug("getting events channel from producer");
    auto events = producer->p->Events();
    s.log.Debug("events channel obtained successfully");
    // The end is fixed once before the loop; events that keep arriving do not extend the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto [st, ev] = events.ReceiveUntil(end, done);
      // The send has returned and nobody waits for an outcome any more, so the task just leaves
      // and lets go of the producer.
      if (st == RecvStatus::Terminated) return;
      if (st == RecvStatus::Timeout) {
        s.log.Warn("event monitoring timeout, stopping monitoring", "secretName", s.name, "brokerId", s.brokerId,
                   "timeout", "30s");
        return;
      }
      if (st == RecvStatus::Closed) {
        s.log.Debug("event channel closed");
        return;
      }
      s.log.Debug("received kafka producer event", "eventType", ravlin::cpp::TypeName(*ev), "event",
                  ravlin::cpp::String(*ev), "secretName", s.name);
      // An event is one of several types, and get_if gives null for the types it does not hold, so
      // an event of another type falls through to the next test.
      if (auto* e = std::get_if<ravlin::cpp::Error>(&*ev)) {
        auto err = kafka_client::FromKafka(*e);
        s.log.Error(err, "kafka producer error encountered", "secretName", s.name, "brokerId", s.brokerId,
                    "errorCode", static_cast<int>(e->Code()), "errorString", e->String(), "isFatal", e->IsFatal(),
                    "isRetriable", e->IsRetriable());
        // Any client error (all brokers down among them) fails the attempt
        // at once; the retry decision then looks at its text.
        (void)outcome.TrySend(Outcome{err});
      } else if (auto* m = std::get_if<ravlin::cpp::MessagePtr>(&*ev)) {
        // A delivery report is the message itself coming back; the error in its topic partition
        // says whether the delivery failed.
        const auto& tp = (*m)->TopicPartition_;
        if (tp.Error_) {
          auto err = kafka_client::FromKafka(*tp.Error_);
          s.log.Error(err, "failed to deliver message", "partition", tp.String(), "secretName", s.name, "brokerId",
                      s.brokerId, "error", tp.Error_->String());
          (void)outcome.TrySend(Outcome{err});
        } else {
          // The loop goes on after a report. The outcome channel has a single slot, so while the
          // first outcome is waiting there a later one cannot take its place.
          s.log.Info("successfully produced record to topic", "topic", tp.Topic.value_or(""), "partition",
                     tp.Partition, "offset", tp.Offset_.value, "secretName", s.name, "brokerId", s.brokerId);
          (void)outcome.TrySend(Outcome{});
        }
      } else {
        // Other events decide nothing, and the monitor keeps waiting for a report or an error.
        s.log.Debug("kafka producer ignored event", "event", ravlin::cpp::String(*ev), "secretName", s.name,
                    "brokerId", s.brokerId);
      }
    }
  } catch (...) {
    auto err = s.Panic("panic in event monitoring: ", "SEGFAULT PREVENTION: event monitoring task failed",
                       "CRASH DETECTED: event monitoring stack trace", "event_monitoring_panic", "secretName", s.name,
                       "brokerId", s.brokerId);
    (void)outcome.TrySend(Outcome{err});
  }
}

// The produce task: hands the record to the producer; its result goes to `produced`.
void produceRecord(Stage s, Owned producer, std::string text, Channel<errors::Status> produced) {
  try {
    s.log.Debug("message production task started");
    s.res("message_production_task_start");
    errors::Status st;
    {
      // Covers only the Produce call, since the scope closes before the result is logged and sent.
      Watchdog wd(2s, "2s+", [&](const char* e) {
        s.log.Debug("message production taking longer than expected", "secretName", s.name, "brokerId", s.brokerId,
                    "elapsed", e);
        s.res("message_production_hanging");
      });
      s.log.Debug("calling kafkaProducer.Produce");
      ravlin::cpp::Message m;
      m.TopicPartition_.Topic = s.topic;
      m.TopicPartition_.Partition = RAVLIN_PARTITION_UA;
      m.Key = text;
      m.Value = text;
      // A good status means only that the producer took the record. Whether it was delivered is
      // learned from the events that monitorEvents reads, so the caller still has to wait for an
      // outcome.
      st = producer->p->Produce(m, std::nullopt);
    }
    s.log.Debug("kafkaProducer.Produce completed", "error", st ? std::string() : st.error().Text());
    s.res("message_production_complete");
    (void)produced.TrySend(st);
  } catch (...) {
    auto err = s.Panic("panic producing message: ", "SEGFAULT PREVENTION: panic in message production",
                       "CRASH DETECTED: message production stack trace", "message_production_panic", "message", text,
                       "topic", s.topic, "secretName", s.name, "brokerId", s.brokerId);
    (void)produced.TrySend(std::unexpected(err));
  }
}

// The flush task: what is left after the flush goes to `flushed`, -1 when it failed.
void flushProducer(Stage s, Owned producer, int ms, Channel<int> flushed) {
  try {
    s.log.Debug("starting flush operation");
    s.res("flush_operation_start");
    // Returns the number of messages still waiting, which is 0 when the queue has been emptied. As
    // a count is not negative, -1 is free to mark a flush that threw.
    int left = producer->p->Flush(ms);
    s.log.Debug("flush operation completed", "remainingMessages", left);
    s.res("flush_operation_complete");
    (void)flushed.TrySend(left);
  } catch (...) {
    (void)s.Panic("panic during flush: ", "SEGFAULT PREVENTION: panic during flush",
                  "CRASH DETECTED: flush operation stack trace", "flush_operation_panic", "secretName", s.name,
                  "brokerId", s.brokerId);
    (void)flushed.TrySend(-1);
  }
}

// Creation under its limit.
errors::Result<Owned> awaitProducer(const Stage& s, const KafkaProducerBuilder& builder,
                                    const std::map<std::string, std::string>& listener, const SendLimits& limits) {
  // One slot is enough for the single result, and it lets the task put its result down and finish
  // even if this function has stopped waiting.
  Channel<errors::Result<Owned>> created(1);
  // Detached because a builder that hangs cannot be interrupted, and joining it would hang the
  // send as well. std::thread copies the arguments, so the task refers to nothing in this frame
  // after the function has returned.
  std::thread(createProducer, s, builder, listener, created).detach();
  auto [st, made] = created.ReceiveFor(limits.creation);
  if (st != RecvStatus::Ok) {
    // The log texts here and in awaitProduce state their limits as fixed words, so a change to the
    // values in SendLimits needs these texts changed with it.
    s.log.Error(errors::New("timeout creating kafka producer after 15 seconds"), "timeout creating kafka producer",
                "secretName", s.name, "brokerId", s.brokerId, "timeout", "15s");
    s.res("producer_creation_timeout");
    return errors::Fail("timeout creating kafka producer after 15 seconds");
  }
  // There are two layers to look through: whether a result was received at all, checked above, and
  // whether that result holds a producer or an error.
  if (!*made) {
    s.log.Error(made->error(), "error creating kafkaProducer", "secretName", s.name, "brokerId", s.brokerId,
                "listenerConfigs", kafka_client::MaskedText(listener));
    return std::unexpected(made->error());
  }
  s.log.Info("successfully created kafka producer", "secretName", s.name, "brokerId", s.brokerId);
  return **made;
}

// The produce call under its limit.
errors::Status awaitProduce(const Stage& s, const Owned& producer, const std::string& text, const SendLimits& limits) {
  s.log.Info("producing message to kafka topic", "topic", s.topic, "message", text, "secretName", s.name, "brokerId",
             s.brokerId);
  s.log.Debug("preparing to produce message to kafka", "secretName", s.name);
  s.res("message_production_prepare");
  Channel<errors::Status> produced(1);
  // The task gets its own reference to the producer, so the producer stays open for as long as the
  // call runs, even after the send has given up.
  std::thread(produceRecord, s, producer, text, produced).detach();
  auto [st, result] = produced.ReceiveFor(limits.produce);
  // Giving up does not cancel the call. The detached task may still hand the record over later, so
  // this error does not prove that nothing was sent.
  if (st != RecvStatus::Ok) {
    s.log.Error(errors::New("timeout producing message to kafka after 10 seconds"), "timeout producing message to kafka",
                "topic", s.topic, "message", text, "secretName", s.name, "brokerId", s.brokerId, "timeout", "10s");
    return errors::Fail("timeout producing message to kafka after 10 seconds");
  }
  if (!*result) {
    s.log.Error(result->error(), "error producing message to kafka", "topic", s.topic, "message", text, "secretName",
                s.name, "brokerId", s.brokerId);
    return std::unexpected(result->error());
  }
  return {};
}

// The wait for the monitor's outcome under the delivery limit: none when the limit came first.
std::optional<Outcome> awaitDelivery(const Stage& s, const Channel<Outcome>& outcome, const SendLimits& limits) {
  s.log.Debug("message queued for production, waiting for delivery confirmation");
  s.res("delivery_confirmation_wait");
  s.log.Debug("waiting for message delivery confirmation");
  // Destroyed on return, before the reference s that its callback uses can go out of scope in the
  // caller.
  Watchdog wd(1s, "1s+", [&](const char* e) {
    s.log.Debug("delivery confirmation taking longer than expected", "secretName", s.name, "brokerId", s.brokerId,
                "elapsed", e);
    s.res("delivery_confirmation_hanging");
  });
  auto [st, got] = outcome.ReceiveFor(limits.delivery);
  // Anything but a received outcome becomes an empty optional, which sends the caller to
  // flushAfterTimeout.
  return st == RecvStatus::Ok ? got : std::nullopt;
}

// After a good report: one flush under its wait limit, whatever it leaves.
errors::Status flushAfterDelivery(const Stage& s, const Owned& producer, const SendLimits& limits) {
  s.log.Debug("flushing kafka producer after delivery confirmation", "timeoutMs", limits.flushTimeoutMs);
  Channel<int> flushed(1);
  // Two limits apply: flushTimeoutMs is handed to the producer's own flush, and flushWait bounds
  // how long this thread waits for the task if that flush overruns.
  std::thread(flushProducer, s, producer, limits.flushTimeoutMs, flushed).detach();
  auto [st, left] = flushed.ReceiveFor(limits.flushWait);
  if (st != RecvStatus::Ok) {
    s.log.Error(errors::New("flush timeout"), "flush timeout", "secretName", s.name, "brokerId", s.brokerId, "topic",
                s.topic);
    // A flush that overruns or throws fails the send although the report was good, whereas
    // messages merely left in the queue are logged and accepted.
    return errors::Fail("flush timeout");
  }
  // Sent by the handler in flushProducer and not a message count, so it must be tested before the
  // value is logged as one.
  if (*left == -1) {
    s.log.Error(errors::New("flush failed due to panic"), "flush failed due to panic");
    return errors::Fail("flush failed due to panic");
  }
  s.log.Info("kafka producer flush completed after delivery", "remainingMessages", *left, "secretName", s.name,
             "brokerId", s.brokerId, "topic", s.topic);
  return {};
}

// No report within the delivery limit: flush here, then decide by what the
// monitor saw during the flush; never delivered without a good report.
errors::Status flushAfterTimeout(const Stage& s, const Owned& producer, const Channel<Outcome>& outcome,
                                 const SendLimits& limits) {
  s.log.Warn("message delivery confirmation timeout, attempting flush", "secretName", s.name, "brokerId", s.brokerId,
             "topic", s.topic);
  s.res("delivery_confirmation_timeout");
  s.log.Debug("flushing kafka producer after timeout", "timeoutMs", limits.flushTimeoutMs);
  // Runs on this thread, unlike the flush after a good report, so the limit handed to Flush is the
  // only one it has. An exception from it ends up in the handler of ProduceMessageForSyncSecret.
  int left = producer->p->Flush(limits.flushTimeoutMs);
  s.log.Info("kafka producer flush completed after timeout", "remainingMessages", left, "secretName", s.name,
             "brokerId", s.brokerId, "topic", s.topic);
  // The monitor may still be handing over the report the flush moved.
  auto [st, late] = outcome.ReceiveFor(left == 0 ? 1000ms : 0ms);
  // The report is looked at before the count, so a good report means delivered even if the flush
  // left messages. With nothing left the wait above is up to a second; with 2 left it allows no
  // extra time.
  if (st == RecvStatus::Ok && !late->err) {
    s.log.Info("message delivery confirmed during flush", "secretName", s.name, "brokerId", s.brokerId, "topic",
               s.topic);
    return {};
  }
  if (st == RecvStatus::Ok) {
    s.log.Error(late->err, "message delivery failed for secret sync", "secretName", s.name, "brokerId", s.brokerId,
                "topic", s.topic);
    return std::unexpected(late->err);
  }
  // Without a report the count supplies the reason, for example "message delivery failed: 2
  // messages remaining after flush timeout".
  if (left > 0) {
    std::string t = "message delivery failed: " + std::to_string(left) + " messages remaining after flush timeout";
    s.log.Error(errors::New(t), "kafka producer flush completed with remaining messages after timeout",
                "remainingMessages", left, "secretName", s.name, "brokerId", s.brokerId, "topic", s.topic,
                "flushTimeoutMs", limits.flushTimeoutMs);
    return errors::Fail(t);
  }
  // An empty queue without a report is not taken as success either, because nothing has confirmed
  // that the record arrived.
  auto err = errors::New("delivery not confirmed after flush timeout");
  s.log.Error(err, "delivery not confirmed after flush timeout", "secretName", s.name, "brokerId", s.brokerId, "topic",
              s.topic);
  return std::unexpected(err);
}
}  // namespace

errors::Status SecretsVardle::ProduceMessageForSyncSecret(Context&, const common::SecretHashData& d,
                                                          const std::map<std::string, std::string>& listener,
                                                          std::int64_t brokerId, const std::string& topic) {
  // The callback copies the logger and the number of polling paths, so every resource line of this
  // send shows the number taken at its start.
  const Stage s{logger_,
                [log = logger_, n = pollingPathList_.size()](const std::string& l) { LogResourceUsage(log, l, n); },
                d.SecretName, brokerId, topic};
  Signal done;  // fired when this function returns: the monitor stops
  // Fires done on every way out, early returns included. It is declared after done and so
  // destroyed before it, which keeps the reference valid.
  struct FireOnExit {
    Signal& s;
    ~FireOnExit() { s.Fire(); }
  } fireOnExit{done};
  // Catches what is thrown on this thread only. An exception in a detached task cannot get here,
  // which is why each task body has a handler of its own.
  try {
    logger_.Info("starting kafka message production for secret sync", "secretName", s.name, "brokerId", brokerId,
                 "topic", topic);
    s.res("message_production_start");
    logger_.Debug("creating kafka producer with listener configs", "configCount", listener.size());
    logger_.Debug("kafka producer configuration details", "listenerConfigs", kafka_client::MaskedText(listener),
                  "secretName", s.name, "brokerId", brokerId);
    logger_.Debug("creating kafka producer with timeout", "secretName", s.name, "brokerId", brokerId);
    // A failed creation returns before a monitor exists, so there is no other task to wind down.
    auto producer = awaitProducer(s, KafkaProducerBuilder_, listener, limits);
    if (!producer) return std::unexpected(producer.error());

    logger_.Debug("starting kafka producer event monitoring task");
    Channel<Outcome> outcome(1);
    // Started before the record is produced, so that errors and reports arriving during the
    // produce call are already being read. The task holds its own reference to the producer, and
    // the local one is dropped before done fires, so the producer is often closed from the
    // monitor's thread.
    std::thread(monitorEvents, s, *producer, outcome, limits.monitor, done.Token()).detach();

    if (auto st = awaitProduce(s, *producer, SyncRecordText(d, static_cast<std::int32_t>(brokerId)), limits); !st)
      return st;

    auto got = awaitDelivery(s, outcome, limits);
    // Three cases follow: an outcome with an error fails at once without a flush, a good one is
    // followed by a bounded flush, and none leads to a flush and a second look at the channel.
    if (got && got->err) {
      logger_.Error(got->err, "message delivery failed for secret sync", "secretName", s.name, "brokerId", brokerId,
                    "topic", topic);
      s.res("delivery_confirmation_failed");
      return std::unexpected(got->err);
    }
    if (got) {
      logger_.Info("message delivery confirmed for secret sync", "secretName", s.name, "brokerId", brokerId, "topic",
                   topic);
      s.res("delivery_confirmation_success");
      return flushAfterDelivery(s, *producer, limits);
    }
    return flushAfterTimeout(s, *producer, outcome, limits);
  } catch (...) {
    std::string v = PanicText(std::current_exception());
    auto err = errors::New("panic in message production: " + v);
    logger_.Error(err, "CRASH DETECTED: panic in message production", "panic", v, "secretName", s.name, "brokerId",
                  brokerId, "topic", topic);
    s.res("message_production_panic");
    logger_.Error(errors::ErrorValue(), "CRASH DETECTED: stack trace for panic", "stackTrace",
                  zap::CurrentStackTrace());
    // Turns the exception into an ordinary error status, so the caller handles it like any other
    // failed attempt.
    return std::unexpected(err);
  }
}

}  // namespace ostrel::vardle::secrets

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
  Watchdog(std::chrono::seconds every, const char* elapsed, std::function<void(const char*)> tick)
      : t_([=](std::stop_token st) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock l(mu);
          while (!st.stop_requested()) {
            cv.wait_for(l, st, every, [] { return false; });
            if (st.stop_requested()) break;
            tick(elapsed);
          }
        }) {}

 private:
  std::jthread t_;
};

// What the event monitor saw.
struct Outcome {
  errors::ErrorValue err;  // none: delivered
};
struct MonitorState {
  std::mutex mu;  // guards clientError
  errors::ErrorValue clientError;
};
}  // namespace

errors::Status SecretsVardle::ProduceMessageForSyncSecret(Context&, const common::SecretHashData& d,
                                                          const std::map<std::string, std::string>& listener,
                                                          std::int64_t brokerId, const std::string& topic) {
  const std::string& name = d.SecretName;
  // Tasks that outlive this call (abandoned after a limit) must not touch the watcher.
  std::function<void(const std::string&)> res = [log = logger_, n = pollingPathList_.size()](const std::string& l) {
    LogResourceUsage(log, l, n);
  };
  Signal done;  // fired when this function returns: the monitor stops
  struct FireOnExit {
    Signal& s;
    ~FireOnExit() { s.Fire(); }
  } fireOnExit{done};
  try {
    logger_.Info("starting kafka message production for secret sync", "secretName", name, "brokerId", brokerId,
                 "topic", topic);
    res("message_production_start");
    logger_.Debug("creating kafka producer with listener configs", "configCount", listener.size());
    logger_.Debug("kafka producer configuration details", "listenerConfigs", kafka_client::MaskedText(listener),
                  "secretName", name, "brokerId", brokerId);
    logger_.Debug("creating kafka producer with timeout", "secretName", name, "brokerId", brokerId);

    // Creation.
    Channel<errors::Result<Owned>> created(1);
    std::thread([=, builder = KafkaProducerBuilder_, log = logger_] {
      try {
        log.Debug("producer creation task started", "secretName", name, "brokerId", brokerId);
        res("producer_creation_start");
        errors::Result<std::shared_ptr<kafka_client::KafkaProducer>> p = std::unexpected(errors::ErrorValue());
        {
          Watchdog wd(5s, "5s+", [&](const char* e) {
            log.Debug("producer creation taking longer than expected", "secretName", name, "brokerId", brokerId,
                      "elapsed", e);
            res("producer_creation_hanging");
          });
          p = builder(listener, log);
        }
        if (!p) {
          log.Error(p.error(), "producer creation failed", "secretName", name, "brokerId", brokerId);
          (void)created.TrySend(std::unexpected(p.error()));
          return;
        }
        log.Debug("producer creation completed successfully", "secretName", name, "brokerId", brokerId);
        res("producer_creation_success");
        (void)created.TrySend(Owned(new ProducerOwner{*p, res, log, name}));
      } catch (...) {
        std::string v = PanicText(std::current_exception());
        auto err = errors::New("panic creating producer: " + v);
        log.Error(err, "SEGFAULT PREVENTION: panic in producer creation", "panic", v, "secretName", name, "brokerId",
                  brokerId);
        log.Error(errors::ErrorValue(), "CRASH DETECTED: producer creation stack trace", "stackTrace",
                  zap::CurrentStackTrace());
        res("producer_creation_panic");
        (void)created.TrySend(std::unexpected(err));
      }
    }).detach();
    auto [cst, cres] = created.ReceiveFor(limits.creation);
    if (cst != RecvStatus::Ok) {
      logger_.Error(errors::New("timeout creating kafka producer after 15 seconds"), "timeout creating kafka producer",
                    "secretName", name, "brokerId", brokerId, "timeout", "15s");
      res("producer_creation_timeout");
      return errors::Fail("timeout creating kafka producer after 15 seconds");
    }
    if (!*cres) {
      logger_.Error(cres->error(), "error creating kafkaProducer", "secretName", name, "brokerId", brokerId,
                    "listenerConfigs", kafka_client::MaskedText(listener));
      return std::unexpected(cres->error());
    }
    Owned producer = **cres;
    cres.reset();
    logger_.Info("successfully created kafka producer", "secretName", name, "brokerId", brokerId);

    // Monitor.
    logger_.Debug("starting kafka producer event monitoring task");
    Channel<Outcome> outcome(1);
    auto state = std::make_shared<MonitorState>();
    std::thread([=, log = logger_, monitorLimit = limits.monitor] {
      try {
        log.Debug("kafka producer event monitoring started");
        res("event_monitoring_start");
        Watchdog wd(3s, "3s+", [&](const char* e) {
          log.Debug("event monitoring still active", "secretName", name, "brokerId", brokerId, "elapsed", e);
          res("event_monitoring_active");
        });
        log.Debug("getting events channel from producer");
        auto events = producer->p->Events();
        log.Debug("events channel obtained successfully");
        auto end = std::chrono::steady_clock::now() + monitorLimit;
        for (;;) {
          auto [st, ev] = events.ReceiveUntil(end, done.Token());
          if (st == RecvStatus::Terminated) return;
          if (st == RecvStatus::Timeout) {
            log.Warn("event monitoring timeout, stopping monitoring", "secretName", name, "brokerId", brokerId,
                     "timeout", "30s");
            return;
          }
          if (st == RecvStatus::Closed) {
            log.Debug("event channel closed");
            return;
          }
          log.Debug("received kafka producer event", "eventType", ravlin::cpp::TypeName(*ev), "event",
                    ravlin::cpp::String(*ev), "secretName", name);
          if (auto* e = std::get_if<ravlin::cpp::Error>(&*ev)) {
            auto err = kafka_client::FromKafka(*e);
            log.Error(err, "kafka producer error encountered", "secretName", name, "brokerId", brokerId, "errorCode",
                      static_cast<int>(e->Code()), "errorString", e->String(), "isFatal", e->IsFatal(), "isRetriable",
                      e->IsRetriable());
            if (e->IsFatal()) {
              (void)outcome.TrySend(Outcome{err});
            } else {
              std::lock_guard l(state->mu);
              state->clientError = err;
            }
          } else if (auto* m = std::get_if<ravlin::cpp::MessagePtr>(&*ev)) {
            const auto& tp = (*m)->TopicPartition_;
            if (tp.Error_) {
              auto err = kafka_client::FromKafka(*tp.Error_);
              log.Error(err, "failed to deliver message", "partition", tp.String(), "secretName", name, "brokerId",
                        brokerId, "error", tp.Error_->String());
              (void)outcome.TrySend(Outcome{err});
            } else {
              log.Info("successfully produced record to topic", "topic", tp.Topic.value_or(""), "partition",
                       tp.Partition, "offset", tp.Offset_.value, "secretName", name, "brokerId", brokerId);
              (void)outcome.TrySend(Outcome{});
            }
          } else {
            log.Debug("kafka producer ignored event", "event", ravlin::cpp::String(*ev), "secretName", name,
                      "brokerId", brokerId);
          }
        }
      } catch (...) {
        std::string v = PanicText(std::current_exception());
        auto err = errors::New("panic in event monitoring: " + v);
        log.Error(err, "SEGFAULT PREVENTION: event monitoring task failed", "panic", v, "secretName", name, "brokerId",
                  brokerId);
        log.Error(errors::ErrorValue(), "CRASH DETECTED: event monitoring stack trace", "stackTrace",
                  zap::CurrentStackTrace());
        res("event_monitoring_panic");
        (void)outcome.TrySend(Outcome{err});
      }
    }).detach();

    // Produce.
    std::string text = SyncRecordText(d, static_cast<std::int32_t>(brokerId));
    logger_.Info("producing message to kafka topic", "topic", topic, "message", text, "secretName", name, "brokerId",
                 brokerId);
    logger_.Debug("preparing to produce message to kafka", "secretName", name);
    res("message_production_prepare");
    Channel<errors::Status> produced(1);
    std::thread([=, log = logger_] {
      try {
        log.Debug("message production task started");
        res("message_production_task_start");
        errors::Status st;
        {
          Watchdog wd(2s, "2s+", [&](const char* e) {
            log.Debug("message production taking longer than expected", "secretName", name, "brokerId", brokerId,
                      "elapsed", e);
            res("message_production_hanging");
          });
          log.Debug("calling kafkaProducer.Produce");
          ravlin::cpp::Message m;
          m.TopicPartition_.Topic = topic;
          m.TopicPartition_.Partition = RAVLIN_PARTITION_UA;
          m.Key = text;
          m.Value = text;
          st = producer->p->Produce(m, std::nullopt);
        }
        log.Debug("kafkaProducer.Produce completed", "error", st ? std::string() : st.error().Text());
        res("message_production_complete");
        (void)produced.TrySend(st);
      } catch (...) {
        std::string v = PanicText(std::current_exception());
        auto err = errors::New("panic producing message: " + v);
        log.Error(err, "SEGFAULT PREVENTION: panic in message production", "panic", v, "message", text, "topic",
                  topic, "secretName", name, "brokerId", brokerId);
        log.Error(errors::ErrorValue(), "CRASH DETECTED: message production stack trace", "stackTrace",
                  zap::CurrentStackTrace());
        res("message_production_panic");
        (void)produced.TrySend(std::unexpected(err));
      }
    }).detach();
    auto [pst, pres] = produced.ReceiveFor(limits.produce);
    if (pst != RecvStatus::Ok) {
      logger_.Error(errors::New("timeout producing message to kafka after 10 seconds"),
                    "timeout producing message to kafka", "topic", topic, "message", text, "secretName", name,
                    "brokerId", brokerId, "timeout", "10s");
      return errors::Fail("timeout producing message to kafka after 10 seconds");
    }
    if (!*pres) {
      logger_.Error(pres->error(), "error producing message to kafka", "topic", topic, "message", text, "secretName",
                    name, "brokerId", brokerId);
      return std::unexpected(pres->error());
    }

    // Delivery.
    logger_.Debug("message queued for production, waiting for delivery confirmation");
    res("delivery_confirmation_wait");
    logger_.Debug("waiting for message delivery confirmation");
    std::optional<std::pair<RecvStatus, std::optional<Outcome>>> got;
    {
      Watchdog wd(1s, "1s+", [&](const char* e) {
        logger_.Debug("delivery confirmation taking longer than expected", "secretName", name, "brokerId", brokerId,
                      "elapsed", e);
        res("delivery_confirmation_hanging");
      });
      got = outcome.ReceiveFor(limits.delivery);
    }
    if (got->first == RecvStatus::Ok && got->second->err) {
      logger_.Error(got->second->err, "message delivery failed for secret sync", "secretName", name, "brokerId",
                    brokerId, "topic", topic);
      res("delivery_confirmation_failed");
      return std::unexpected(got->second->err);
    }
    if (got->first == RecvStatus::Ok) {
      logger_.Info("message delivery confirmed for secret sync", "secretName", name, "brokerId", brokerId, "topic",
                   topic);
      res("delivery_confirmation_success");
      logger_.Debug("flushing kafka producer after delivery confirmation", "timeoutMs", limits.flushTimeoutMs);
      Channel<int> flushed(1);
      std::thread([=, log = logger_, ms = limits.flushTimeoutMs] {
        try {
          log.Debug("starting flush operation");
          res("flush_operation_start");
          int left = producer->p->Flush(ms);
          log.Debug("flush operation completed", "remainingMessages", left);
          res("flush_operation_complete");
          (void)flushed.TrySend(left);
        } catch (...) {
          std::string v = PanicText(std::current_exception());
          log.Error(errors::New("panic during flush: " + v), "SEGFAULT PREVENTION: panic during flush", "panic", v,
                    "secretName", name, "brokerId", brokerId);
          log.Error(errors::ErrorValue(), "CRASH DETECTED: flush operation stack trace", "stackTrace",
                    zap::CurrentStackTrace());
          res("flush_operation_panic");
          (void)flushed.TrySend(-1);
        }
      }).detach();
      auto [fst, left] = flushed.ReceiveFor(limits.flushWait);
      if (fst != RecvStatus::Ok) {
        logger_.Error(errors::New("flush timeout"), "flush timeout", "secretName", name, "brokerId", brokerId, "topic",
                      topic);
        return errors::Fail("flush timeout");
      }
      if (*left == -1) {
        logger_.Error(errors::New("flush failed due to panic"), "flush failed due to panic");
        return errors::Fail("flush failed due to panic");
      }
      logger_.Info("kafka producer flush completed after delivery", "remainingMessages", *left, "secretName", name,
                   "brokerId", brokerId, "topic", topic);
      return {};
    }

    // No report within the delivery limit: flush here, then decide by what
    // the monitor saw during the flush.
    logger_.Warn("message delivery confirmation timeout, attempting flush", "secretName", name, "brokerId", brokerId,
                 "topic", topic);
    res("delivery_confirmation_timeout");
    logger_.Debug("flushing kafka producer after timeout", "timeoutMs", limits.flushTimeoutMs);
    int left = producer->p->Flush(limits.flushTimeoutMs);
    logger_.Info("kafka producer flush completed after timeout", "remainingMessages", left, "secretName", name,
                 "brokerId", brokerId, "topic", topic);
    // The monitor may still be handing over the report the flush moved.
    auto [ost, late] = outcome.ReceiveFor(left == 0 ? 1000ms : 0ms);
    if (ost == RecvStatus::Ok && !late->err) {
      logger_.Info("message delivery confirmed during flush", "secretName", name, "brokerId", brokerId, "topic", topic);
      return {};
    }
    if (ost == RecvStatus::Ok) {
      logger_.Error(late->err, "message delivery failed for secret sync", "secretName", name, "brokerId", brokerId,
                    "topic", topic);
      return std::unexpected(late->err);
    }
    if (left > 0) {
      std::string t = "message delivery failed: " + std::to_string(left) + " messages remaining after flush timeout";
      logger_.Error(errors::New(t), "kafka producer flush completed with remaining messages after timeout",
                    "remainingMessages", left, "secretName", name, "brokerId", brokerId, "topic", topic,
                    "flushTimeoutMs", limits.flushTimeoutMs);
      errors::ErrorValue clientErr;
      {
        std::lock_guard l(state->mu);
        clientErr = state->clientError;
      }
      return std::unexpected(clientErr ? errors::New(t + ": " + clientErr.Text()) : errors::New(t));
    }
    errors::ErrorValue clientErr;
    {
      std::lock_guard l(state->mu);
      clientErr = state->clientError;
    }
    auto err = clientErr ? clientErr : errors::New("delivery not confirmed after flush timeout");
    logger_.Error(err, "delivery not confirmed after flush timeout", "secretName", name, "brokerId", brokerId, "topic",
                  topic);
    return std::unexpected(err);
  } catch (...) {
    std::string v = PanicText(std::current_exception());
    auto err = errors::New("panic in message production: " + v);
    logger_.Error(err, "CRASH DETECTED: panic in message production", "panic", v, "secretName", name, "brokerId",
                  brokerId, "topic", topic);
    res("message_production_panic");
    logger_.Error(errors::ErrorValue(), "CRASH DETECTED: stack trace for panic", "stackTrace",
                  zap::CurrentStackTrace());
    return std::unexpected(err);
  }
}

}  // namespace ostrel::vardle::secrets

// The client telemetry state machine: the choice of the broker telemetry
// talks to, the subscription and push replies, the timer between them, the
// payload's compression and the last push on destruction.
#include "telemetry/ravlin_telemetry.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kesmurmur2.h"
#include "msgset/ravlin_compression.h"
#include "proto/ravlin_request.h"

namespace {

constexpr const char *kTelemetryStateNames[] = {
    "AwaitBroker",  "GetSubscriptionsScheduled", "GetSubscriptionsSent",    "PushScheduled",
    "PushSent",     "TerminatingPushScheduled",  "TerminatingPushSent",     "Terminated",
};

ravlin_telemetry_s *tel_of(ravlin_t *rk) { return rk->telemetry; }

void set_state(ravlin_t *rk, int state) {
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "STATE", "Changing state from %s to %s",
             ravlin_telemetry_state2str(tel_of(rk)->state), ravlin_telemetry_state2str(state));
  tel_of(rk)->state = state;
}

void start_timer(ravlin_t *rk, int64_t delay_us) {
  ravlin_timer_start_oneshot(&rk->timers, &tel_of(rk)->request_timer, true, delay_us, ravlin_telemetry_fsm_tmr_cb,
                             rk);
}


/* The builder refused the request (the broker lost the API): back to waiting
 * for a subscription at the push interval, on any broker that qualifies. */
void request_refused(ravlin_t *rk, const char *errstr) {
  ravlin_telemetry_s *tel = tel_of(rk);
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "TELEMETRY", "%s", errstr);
  ravlin_broker_t *drop = nullptr;
  {
    std::lock_guard lk(tel->lock);
    std::swap(drop, tel->preferred_broker);
  }
  if (drop) ravlin_broker_destroy(drop);
  if (tel->push_interval_ms <= 0) tel->push_interval_ms = 30000;
  set_state(rk, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED);
  start_timer(rk, static_cast<int64_t>(tel->push_interval_ms) * 1000);
}

void send_get_subscriptions(ravlin_t *rk, ravlin_broker_t *rkb) {
  ravlin_telemetry_clear(rk, false);
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "Sending GetTelemetryRequest");
  char errstr[256];
  if (ravlin_GetTelemetrySubscriptionsRequest(rkb, errstr, sizeof errstr, ravlin_main_replyq(rk),
                                              ravlin_handle_GetTelemetrySubscriptions, nullptr)) {
    request_refused(rk, errstr);
    return;
  }
  set_state(rk, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT);
}

using compress_fn = ravlin_resp_err_t (*)(ravlin_broker_t *, kes_slice_t *, void **, size_t *);

ravlin_resp_err_t compress_payload(ravlin_broker_t *rkb, int type, kes_buf_t *payload, void **out, size_t *outlen) {
  kes_slice_t slice;
  kes_slice_init_full(&slice, payload);
  switch (type) {
    case RAVLIN_COMPRESSION_GZIP:
      return ravlin_gzip_compress(rkb, 0, &slice, out, outlen);
    case RAVLIN_COMPRESSION_SNAPPY:
      return ravlin_snappy_compress_slice(rkb, &slice, out, outlen);
    case RAVLIN_COMPRESSION_LZ4:
      return ravlin_lz4_compress(rkb, true, 0, &slice, out, outlen);
    case RAVLIN_COMPRESSION_ZSTD:
      return ravlin_zstd_compress(rkb, 0, &slice, out, outlen);
    default:
      return RAVLIN_RESP_ERR__NOT_IMPLEMENTED;
  }
}

}  // namespace

const char *ravlin_telemetry_state2str(int state) {
  return state >= 0 && state <= RAVLIN_TELEMETRY_TERMINATED ? kTelemetryStateNames[state] : "Unknown";
}

void ravlin_telemetry_init(ravlin_t *rk) {
  auto *tel = new ravlin_telemetry_s();
  rk->telemetry = tel;
  const bool consumer = rk->type == RAVLIN_CONSUMER && rk->conf.enable_metrics_push;
  kes_avg_init(&tel->consumer.poll_idle_ratio, 1, consumer);
  kes_avg_init(&tel->consumer.rebalance_latency, 900000000, consumer);
  kes_avg_init(&tel->consumer.commit_latency, 500000, consumer);
  kes_avg_init(&tel->consumer.poll_idle_ratio_window, 0, false);
  kes_avg_init(&tel->consumer.rebalance_latency_window, 0, false);
  kes_avg_init(&tel->consumer.commit_latency_window, 0, false);
}

void ravlin_telemetry_consumer_poll_idle_ratio_add(ravlin_t *rk, int64_t millionths) {
  if (rk->telemetry) kes_avg_add(&rk->telemetry->consumer.poll_idle_ratio, millionths);
}
void ravlin_telemetry_consumer_rebalance_latency_add(ravlin_t *rk, int64_t us) {
  if (rk->telemetry) kes_avg_add(&rk->telemetry->consumer.rebalance_latency, us);
}
void ravlin_telemetry_consumer_commit_latency_add(ravlin_t *rk, int64_t us) {
  if (rk->telemetry) kes_avg_add(&rk->telemetry->consumer.commit_latency, us);
}

int ravlin_filter_broker_by_GetTelemetrySubscription(ravlin_broker_t *rkb, void *) {
  return ravlin_broker_ApiVersion_supported(rkb, RAVLINP_GetTelemetrySubscriptions, 0, 0, nullptr) == -1;
}

ravlin_broker_t *ravlin_get_preferred_broker(ravlin_t *rk) {
  ravlin_telemetry_s *tel = tel_of(rk);
  std::lock_guard lk(tel->lock);
  if (tel->preferred_broker) return ravlin_broker_keep(tel->preferred_broker);
  ravlin_broker_t *rkb;
  {
    std::shared_lock rl(rk->lock);
    rkb = ravlin_broker_random0(rk, true, -1, nullptr, ravlin_filter_broker_by_GetTelemetrySubscription, nullptr);
  }
  tel->preferred_broker = rkb; /* the reference random0 returned */
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "SETBROKER", "Lost preferred broker, switching to new preferred broker %" PRId32 "\n",
             rkb ? rkb->nodeid : -1);
  return rkb ? ravlin_broker_keep(rkb) : nullptr;
}

void ravlin_telemetry_broker_lost(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  ravlin_telemetry_s *tel = rk->telemetry;
  if (!tel) return;
  {
    std::lock_guard lk(tel->lock);
    if (tel->preferred_broker != rkb) return;
    tel->preferred_broker = nullptr;
  }
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "TELBRKLOST", "Lost telemetry broker %s due to state change", rkb->name);
  ravlin_broker_destroy(rkb); /* the caller holds its own reference */
}

void ravlin_set_telemetry_broker_maybe(ravlin_t *rk, ravlin_broker_t *rkb) {
  ravlin_telemetry_s *tel = tel_of(rk);
  if (tel->state != RAVLIN_TELEMETRY_AWAIT_BROKER) return;
  {
    std::lock_guard lk(tel->lock);
    if (tel->preferred_broker) return;
    tel->preferred_broker = ravlin_broker_keep(rkb);
  }
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "SETBROKER", "Setting telemetry broker to %s\n", rkb->name);
  set_state(rk, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED);
  start_timer(rk, 0);
}

void ravlin_telemetry_fsm_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  ravlin_telemetry_s *tel = tel_of(rk);
  ravlin_broker_t *rkb;
  switch (tel->state) {
    case RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED:
      if (!(rkb = ravlin_get_preferred_broker(rk))) {
        set_state(rk, RAVLIN_TELEMETRY_AWAIT_BROKER);
        return;
      }
      send_get_subscriptions(rk, rkb);
      ravlin_broker_destroy(rkb);
      break;
    case RAVLIN_TELEMETRY_PUSH_SCHEDULED:
      if (!(rkb = ravlin_get_preferred_broker(rk))) {
        set_state(rk, RAVLIN_TELEMETRY_AWAIT_BROKER);
        return;
      }
      ravlin_send_push_telemetry(rk, rkb, false);
      ravlin_broker_destroy(rkb);
      break;
    case RAVLIN_TELEMETRY_TERMINATING_PUSH_SCHEDULED:
      if (!(rkb = ravlin_get_preferred_broker(rk))) {
        ravlin_telemetry_set_terminated(rk);
        return;
      }
      ravlin_send_push_telemetry(rk, rkb, true);
      ravlin_broker_destroy(rkb);
      break;
    case RAVLIN_TELEMETRY_AWAIT_BROKER:
    case RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT:
    case RAVLIN_TELEMETRY_PUSH_SENT:
    case RAVLIN_TELEMETRY_TERMINATING_PUSH_SENT:
    case RAVLIN_TELEMETRY_TERMINATED:
      break;
    default:
      RAVLIN_CRASH(rk, "Unknown state");
  }
}

void ravlin_handle_get_telemetry_subscriptions(ravlin_t *rk, ravlin_resp_err_t err) {
  ravlin_telemetry_s *tel = tel_of(rk);
  if (tel->state != RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT) {
    // A reply that outlived its request (termination came first).
    ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "Ignoring GetTelemetrySubscriptions reply in state %s",
               ravlin_telemetry_state2str(tel->state));
    return;
  }
  const int jitter = kes_jitter(80, 120);
  int64_t delay_ms;
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "GetTelemetrySubscriptionsRequest failed: %s",
               ravlin_err2str(err));
    if (tel->push_interval_ms == 0) tel->push_interval_ms = 30000;
    set_state(rk, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED);
    delay_ms = tel->push_interval_ms;
  } else if (tel->requested_metrics.empty()) {
    set_state(rk, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED);
    delay_ms = tel->push_interval_ms;
  } else {
    ravlin_telemetry_match_metrics(rk);
    set_state(rk, RAVLIN_TELEMETRY_PUSH_SCHEDULED);
    if (tel->t_start == 0) {
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      tel->t_start = tel->t_last_push = now;
      ravlin_telemetry_reset_connects(rk);
    }
    delay_ms = static_cast<int64_t>(jitter) * tel->push_interval_ms / 100;
  }
  // A negative interval from the broker would make the timer fire at once, forever.
  if (delay_ms < 0) delay_ms = 0;
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS",
             "Handled GetTelemetrySubscriptions, scheduling FSM after %" PRId64
             " microseconds, state = %s, err = %s, metrics = %zu",
             delay_ms * 1000, ravlin_telemetry_state2str(tel->state), ravlin_err2str(err),
             tel->requested_metrics.size());
  start_timer(rk, delay_ms * 1000);
}

void ravlin_send_push_telemetry(ravlin_t *rk, ravlin_broker_t *rkb, bool terminating) {
  ravlin_telemetry_s *tel = tel_of(rk);
  kes_buf_t *payload = ravlin_telemetry_encode_metrics(rk);
  void *compressed = nullptr;
  size_t compressed_len = 0;
  int compression_used = RAVLIN_COMPRESSION_NONE;
  const void *data = nullptr;
  size_t data_len = 0;
  // The encoder writes one segment of the exact size.
  void *flat = nullptr;

  if (!payload) {
    ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "No metrics to push. Sending empty payload.");
  } else {
    const size_t len = kes_buf_len(payload);
    bool tried = false;
    for (int type : tel->accepted_compression_types) {
      if (type <= RAVLIN_COMPRESSION_NONE || type > RAVLIN_COMPRESSION_ZSTD) continue;
      tried = true;
      if (compress_payload(rkb, type, payload, &compressed, &compressed_len) == RAVLIN_RESP_ERR_NO_ERROR) {
        compression_used = type;
        ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Compressed payload of size %zu to %zu using compression type %s",
                   len, compressed_len, ravlin_compression2str(type));
        break;
      }
      compressed = nullptr;
    }
    if (compression_used == RAVLIN_COMPRESSION_NONE) {
      if (tried)
        ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Failed to compress payload with available compression types");
      ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Sending uncompressed payload");
      flat = std::malloc(len ? len : 1);
      kes_slice_t slice;
      kes_slice_init_full(&slice, payload);
      kes_slice_read(&slice, flat, len);
      data = flat;
      data_len = len;
    } else {
      data = compressed;
      data_len = compressed_len;
    }
    if (tel->telemetry_max_bytes >= 0 && data_len > static_cast<size_t>(tel->telemetry_max_bytes))
      ravlin_log(rk, RAVLIN_LOG_WARNING, "TELEMETRY",
                 "Metrics payload size %zu exceeds telemetry_max_bytes %" PRId32 "specified by the broker.", data_len,
                 tel->telemetry_max_bytes);
  }

  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Sending PushTelemetryRequest with terminating = %s",
             terminating ? "true" : "false");
  uint8_t id[16];
  ravlin_Uuid_to_bytes(&tel->client_instance_id, id);
  char errstr[256];
  ravlin_resp_err_t err = ravlin_PushTelemetryRequest(
      rkb, id, tel->subscription_id, terminating, static_cast<int8_t>(compression_used), data, data_len, errstr,
      sizeof errstr, ravlin_main_replyq(rk), ravlin_handle_PushTelemetry, nullptr);

  if (payload) kes_buf_destroy_free(payload);
  std::free(compressed);
  std::free(flat);

  if (err) {
    if (terminating)
      ravlin_telemetry_set_terminated(rk);
    else
      request_refused(rk, errstr);
    return;
  }
  set_state(rk, terminating ? RAVLIN_TELEMETRY_TERMINATING_PUSH_SENT : RAVLIN_TELEMETRY_PUSH_SENT);
}

void ravlin_handle_push_telemetry(ravlin_t *rk, ravlin_resp_err_t err) {
  ravlin_telemetry_s *tel = tel_of(rk);
  if (tel->state == RAVLIN_TELEMETRY_TERMINATING_PUSH_SENT) {
    ravlin_telemetry_set_terminated(rk);
    return;
  }
  if (tel->state != RAVLIN_TELEMETRY_PUSH_SENT) return;

  int64_t delay_ms;
  if (!err) {
    ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "PushTelemetryRequest succeeded");
    set_state(rk, RAVLIN_TELEMETRY_PUSH_SCHEDULED);
    delay_ms = tel->push_interval_ms;
  } else {
    ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "PushTelemetryRequest failed: %s", ravlin_err2str(err));
    switch (err) {
      case RAVLIN_RESP_ERR_INVALID_REQUEST:
      case RAVLIN_RESP_ERR_INVALID_RECORD:
        ravlin_log(rk, RAVLIN_LOG_WARNING, "TELEMETRY",
                   "PushTelemetryRequest failed with non-retriable error: %s. Stopping telemetry.",
                   ravlin_err2str(err));
        ravlin_telemetry_set_terminated(rk);
        return;
      case RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID:
        set_state(rk, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED);
        delay_ms = 0;
        break;
      case RAVLIN_RESP_ERR_TELEMETRY_TOO_LARGE:
        ravlin_log(rk, RAVLIN_LOG_WARNING, "TELEMETRY",
                   "PushTelemetryRequest failed because of payload size too large: %s. Continuing telemetry.",
                   ravlin_err2str(err));
        set_state(rk, RAVLIN_TELEMETRY_PUSH_SCHEDULED);
        delay_ms = tel->push_interval_ms;
        break;
      default:
        set_state(rk, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED);
        delay_ms = tel->push_interval_ms;
        break;
    }
  }
  if (delay_ms < 0) delay_ms = 0;
  start_timer(rk, delay_ms * 1000);
}

void ravlin_telemetry_set_terminated(ravlin_t *rk) {
  ravlin_telemetry_s *tel = tel_of(rk);
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "TERM", "Setting state to TERMINATED and signalling");
  tel->state = RAVLIN_TELEMETRY_TERMINATED;
  ravlin_timer_stop(&rk->timers, &tel->request_timer, true);
  std::lock_guard lk(tel->lock);
  tel->termination_cnd.notify_all();
}

void ravlin_telemetry_schedule_termination(ravlin_t *rk) {
  ravlin_telemetry_s *tel = tel_of(rk);
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "TERM", "Starting ravlin_telemetry_schedule_termination in state %s",
             ravlin_telemetry_state2str(tel->state));
  if (tel->state != RAVLIN_TELEMETRY_PUSH_SCHEDULED) {
    ravlin_telemetry_set_terminated(rk);
    return;
  }
  set_state(rk, RAVLIN_TELEMETRY_TERMINATING_PUSH_SCHEDULED);
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "TERM", "Sending final request for Push");
  start_timer(rk, 0);
}

void ravlin_telemetry_await_termination(ravlin_t *rk) {
  ravlin_telemetry_s *tel = tel_of(rk);
  if (!tel) return;
  if (std::this_thread::get_id() == rk->thread_id || !rk->conf.enable_metrics_push) {
    ravlin_telemetry_set_terminated(rk);
    return;
  }
  std::unique_lock lk(tel->lock);
  ravlin_q_enq(rk->ops_q, ravlin_op_new(RAVLIN_OP_TERMINATE_TELEMETRY));
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "TERM", "Awaiting termination of telemetry.");
  // One wait: destruction goes on after it, terminated or not. The op was
  // posted under the lock, so the signal cannot come before the wait.
  tel->termination_cnd.wait_for(lk, std::chrono::milliseconds(1000));
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "TERM", "Ended waiting for termination of telemetry.");
}

void ravlin_telemetry_clear(ravlin_t *rk, bool clear_final) {
  ravlin_telemetry_s *tel = tel_of(rk);
  if (!tel) return;
  if (clear_final) {
    ravlin_broker_t *drop = nullptr;
    {
      std::lock_guard lk(tel->lock);
      std::swap(drop, tel->preferred_broker);
    }
    if (drop) ravlin_broker_destroy(drop);
  }
  tel->accepted_compression_types.clear();
  tel->requested_metrics.clear();
  tel->matched_metrics.clear();
  tel->telemetry_max_bytes = 0;
  if (clear_final) ravlin_timer_stop(&rk->timers, &tel->request_timer, true);
}

void ravlin_telemetry_destroy(ravlin_t *rk) {
  ravlin_telemetry_s *tel = tel_of(rk);
  if (!tel) return;
  ravlin_telemetry_clear(rk, true);
  kes_avg_destroy(&tel->consumer.poll_idle_ratio);
  kes_avg_destroy(&tel->consumer.rebalance_latency);
  kes_avg_destroy(&tel->consumer.commit_latency);
  rk->telemetry = nullptr;
  delete tel;
}

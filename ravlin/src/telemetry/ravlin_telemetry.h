// ravlin_telemetry.h: client telemetry. One broker is asked which metrics
// the cluster wants (GetTelemetrySubscriptions) and is then sent them at the
// interval it sets (PushTelemetry), with a last push when the handle is
// destroyed. The state machine runs on the handle's main thread; the payload
// is an OTLP MetricsData message (ravlin_telemetry_encode.cc).
#ifndef RAVLIN_TELEMETRY_H
#define RAVLIN_TELEMETRY_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/ravlin_timer.h"
#include "core/ravlin_uuid.h"
#include "kes/kesbuf.h"
#include "kes/keshdrhistogram.h"
#include "ravlin_int.h"

enum ravlin_telemetry_state_t : int {
  RAVLIN_TELEMETRY_AWAIT_BROKER = 0,
  RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED = 1,
  RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT = 2,
  RAVLIN_TELEMETRY_PUSH_SCHEDULED = 3,
  RAVLIN_TELEMETRY_PUSH_SENT = 4,
  RAVLIN_TELEMETRY_TERMINATING_PUSH_SCHEDULED = 5,
  RAVLIN_TELEMETRY_TERMINATING_PUSH_SENT = 6,
  RAVLIN_TELEMETRY_TERMINATED = 7,
};

/* "AwaitBroker", ...; "Unknown" above 7. */
const char *ravlin_telemetry_state2str(int state);

/* The telemetry state of a handle. The preferred broker is guarded by `lock`
 * (broker threads clear it when that broker fails); everything else is read
 * and written on the main thread only. */
struct ravlin_telemetry_s {
  int state = RAVLIN_TELEMETRY_AWAIT_BROKER;
  ravlin_broker_t *preferred_broker = nullptr; /* holds a reference */
  std::mutex lock;
  std::condition_variable termination_cnd;
  ravlin_timer_t request_timer;

  ravlin_Uuid_t client_instance_id{};
  int32_t subscription_id = 0;
  std::vector<int> accepted_compression_types; /* the broker's order of preference */
  int32_t push_interval_ms = 0;
  int32_t telemetry_max_bytes = 0;
  bool delta_temporality = false;
  std::vector<std::string> requested_metrics; /* metric name prefixes */
  std::vector<int> matched_metrics;           /* indexes into the client type's metric table */

  int64_t t_start = 0;     /* ns since the epoch; set at the first subscription asking for metrics */
  int64_t t_last_push = 0; /* ns since the epoch; moved on at every successful encoding */
  int64_t rebalance_latency_total = 0; /* ms, over all pushed windows */

  /* A consumer's averages: live ones, fed by the consumer, and the windows
   * each encoding closes them into. */
  struct {
    kes_avg_t poll_idle_ratio, poll_idle_ratio_window; /* millionths */
    kes_avg_t rebalance_latency, rebalance_latency_window; /* µs */
    kes_avg_t commit_latency, commit_latency_window;       /* µs */
  } consumer;
};

/* Set-up at handle creation (before any broker exists) and the final clear. */
void ravlin_telemetry_init(ravlin_t *rk);

/* Main thread: the op of a broker that came up supporting GetTelemetrySubscriptions. */
void ravlin_set_telemetry_broker_maybe(ravlin_t *rk, ravlin_broker_t *rkb);
/* Main thread: the op posted by ravlin_telemetry_await_termination. */
void ravlin_telemetry_schedule_termination(ravlin_t *rk);
/* Application thread, during destruction: the last push, waited for at most 1 s. */
void ravlin_telemetry_await_termination(ravlin_t *rk);
void ravlin_telemetry_set_terminated(ravlin_t *rk);
/* Frees the subscription (final: also drops the preferred broker and stops
 * the timer, before the brokers are stopped). */
void ravlin_telemetry_clear(ravlin_t *rk, bool clear_final);
/* Frees the state at the handle's final destruction. */
void ravlin_telemetry_destroy(ravlin_t *rk);
/* Broker thread: the broker failed; it stops being the preferred one. */
void ravlin_telemetry_broker_lost(ravlin_broker_t *rkb);

/* The timer's callback (main thread). */
void ravlin_telemetry_fsm_tmr_cb(ravlin_timers_t *rtmrs, void *arg);
/* The outcomes of both requests, from their reply parsers (main thread). */
void ravlin_handle_get_telemetry_subscriptions(ravlin_t *rk, ravlin_resp_err_t err);
void ravlin_handle_push_telemetry(ravlin_t *rk, ravlin_resp_err_t err);
void ravlin_send_push_telemetry(ravlin_t *rk, ravlin_broker_t *rkb, bool terminating);
/* The preferred broker with a new reference, or a random UP broker that
 * supports GetTelemetrySubscriptions (made the preferred one), or none. */
ravlin_broker_t *ravlin_get_preferred_broker(ravlin_t *rk);
/* true: skip a broker without version 0 of GetTelemetrySubscriptions. */
int ravlin_filter_broker_by_GetTelemetrySubscription(ravlin_broker_t *rkb, void *opaque);

/* Consumer averages (no-ops unless the handle is a consumer with telemetry on). */
void ravlin_telemetry_consumer_poll_idle_ratio_add(ravlin_t *rk, int64_t millionths);
void ravlin_telemetry_consumer_rebalance_latency_add(ravlin_t *rk, int64_t us);
void ravlin_telemetry_consumer_commit_latency_add(ravlin_t *rk, int64_t us);

/* ---- the metrics (ravlin_telemetry_encode.cc) ---- */

enum ravlin_telemetry_metric_type_t : int { RAVLIN_TELEMETRY_METRIC_TYPE_SUM = 0, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE = 1 };

struct ravlin_telemetry_metric_info_t {
  const char *name; /* without "org.apache.kafka." */
  const char *description;
  const char *unit;
  bool is_int;
  bool is_per_broker;
  ravlin_telemetry_metric_type_t type;
};

inline constexpr int RAVLIN_TELEMETRY_CONSUMER_METRICS_CNT = 13;
inline constexpr int RAVLIN_TELEMETRY_PRODUCER_METRICS_CNT = 10;
extern const ravlin_telemetry_metric_info_t RAVLIN_TELEMETRY_CONSUMER_METRICS_INFO[RAVLIN_TELEMETRY_CONSUMER_METRICS_CNT];
extern const ravlin_telemetry_metric_info_t RAVLIN_TELEMETRY_PRODUCER_METRICS_INFO[RAVLIN_TELEMETRY_PRODUCER_METRICS_CNT];

/* The metric table of the handle's client type and its length. */
const ravlin_telemetry_metric_info_t *ravlin_telemetry_metrics_info(const ravlin_t *rk, int *cnt);
/* Matches the requested prefixes against the table into matched_metrics. */
void ravlin_telemetry_match_metrics(ravlin_t *rk);
/* The payload of one push, or nullptr when nothing is matched or encoding failed. */
kes_buf_t *ravlin_telemetry_encode_metrics(ravlin_t *rk);
/* Remembers every broker's connection count as its count at the last push. */
void ravlin_telemetry_reset_connects(ravlin_t *rk);

#endif /* RAVLIN_TELEMETRY_H */

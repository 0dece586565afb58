// The metrics a producer and a consumer report through client telemetry,
// how each value is computed from the running averages and counters, and
// their encoding as one OTLP MetricsData message in protobuf.
//
// The protobuf writer here is the library's own: every message is written by
// one function that runs twice, first into a counter (its size, for the
// length prefix of the enclosing field) and then into the output buffer,
// which is allocated at exactly the size of the whole message.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "telemetry/ravlin_telemetry.h"

// Turns the metrics a broker asked for into the bytes of one push. Matching stores indexes into
// the metric table of the client type; encoding then closes the running averages into windows,
// runs the calculator at each matched index, gathers the results in plain records and writes those
// with pb_writer. The calculators read the marks of the previous push (t_last_push, connects_last,
// rebalance_latency_total), so encoding moves these on only after the bytes are written. A
// metric's position must be the same in its info table and its calculator table.
const ravlin_telemetry_metric_info_t RAVLIN_TELEMETRY_CONSUMER_METRICS_INFO[RAVLIN_TELEMETRY_CONSUMER_METRICS_CNT] = {
    {"consumer.connection.creation.rate", "The rate of connections established per second.", "1", false, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.connection.creation.total", "The total number of connections established.", "1", true, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_SUM},
    {"consumer.node.request.latency.avg", "The average request latency in ms for a node.", "ms", false, true,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.node.request.latency.max", "The maximum request latency in ms for a node.", "ms", true, true,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.coordinator.assigned.partitions", "The number of partitions currently assigned to this consumer.", "1",
     true, false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.coordinator.rebalance.latency.avg", "The average rebalance latency in ms for the consumer coordinator.",
     "ms", false, false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.coordinator.rebalance.latency.max", "The maximum rebalance latency in ms for the consumer coordinator.",
     "ms", true, false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.coordinator.rebalance.latency.total", "The total rebalance latency in ms for the consumer coordinator.",
     "ms", true, false, RAVLIN_TELEMETRY_METRIC_TYPE_SUM},
    {"consumer.fetch.manager.fetch.latency.avg", "The average fetch latency in ms for the fetch manager.", "ms", false,
     false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.fetch.manager.fetch.latency.max", "The maximum fetch latency in ms for the fetch manager.", "ms", true,
     false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.poll.idle.ratio.avg", "The average ratio of idle to poll for a consumer.", "1", false, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.coordinator.commit.latency.avg", "The average commit latency in ms for the consumer coordinator.", "ms",
     false, false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"consumer.coordinator.commit.latency.max", "The maximum commit latency in ms for the consumer coordinator.", "ms",
     true, false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
};

// is_int selects which half of metric_value_t is sent and must agree with the calculator: the avg
// and rate entries are false and use dbl, the max and total entries are true and use i64. A new
// entry needs a larger count constant and a calculator at the same position, since an array
// element left out would be a null function pointer.
const ravlin_telemetry_metric_info_t RAVLIN_TELEMETRY_PRODUCER_METRICS_INFO[RAVLIN_TELEMETRY_PRODUCER_METRICS_CNT] = {
    {"producer.connection.creation.rate", "The rate of connections established per second.", "1", false, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.connection.creation.total", "The total number of connections established.", "1", true, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_SUM},
    {"producer.node.request.latency.avg", "The average request latency in ms for a node.", "ms", false, true,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.node.request.latency.max", "The maximum request latency in ms for a node.", "ms", true, true,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.produce.throttle.time.avg", "The average throttle time in ms for a node.", "ms", false, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.produce.throttle.time.max", "The maximum throttle time in ms for a node.", "ms", true, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.record.queue.time.avg", "The average time in ms a record spends in the producer queue.", "ms", false,
     false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.record.queue.time.max", "The maximum time in ms a record spends in the producer queue.", "ms", true,
     false, RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.request.latency.avg", "The average request latency in ms for produce requests.", "ms", false, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
    {"producer.request.latency.max", "The maximum request latency in ms for produce requests.", "ms", true, false,
     RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE},
};

namespace {

// Requested prefixes are compared with the full name, this prefix included, and the full name is
// also what gets sent.
constexpr const char *kMetricPrefix = "org.apache.kafka.";

/* A value: an integer or a double, as the metric's integer flag says. */
struct metric_value_t {
  // Only the member chosen by the metric's is_int is read. The other stays 0, so a calculator that
  // fills the wrong one would make the metric report 0.
  int64_t int_value = 0;
  double double_value = 0;
};

using value_fn = metric_value_t (*)(ravlin_t *rk, ravlin_broker_t *rkb, int64_t now_ns);

// Rounds up so that a short but real latency does not show as 0: 1 µs gives 1 ms, 1000 gives 1,
// 1001 gives 2, and 0 stays 0.
int64_t ms_rounded_up(int64_t us) { return (us + 999) / 1000; }

metric_value_t dbl(double v) { return metric_value_t{0, v}; }
metric_value_t i64(int64_t v) { return metric_value_t{v, 0}; }

// Connections made since the last push, summed over the brokers and divided by the seconds since
// then: 6 new connections in 3 s give 2.0.
metric_value_t calculate_connection_creation_rate(ravlin_t *rk, ravlin_broker_t *, int64_t now_ns) {
  int64_t s = 0;
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next)
    s += rkb->connects.load() - rkb->telemetry.connects_last.load();
  const double t = static_cast<double>(now_ns - rk->telemetry->t_last_push) / 1e9;
  // A window of one second or less reports the plain count, which avoids dividing by zero and
  // inflating the rate: 2 connections in 0.1 s give 2, not 20.
  return dbl(t > 1 ? static_cast<double>(s) / t : static_cast<double>(s));
}

// Cumulative temporality reports each broker's whole count, delta only what was added since
// connects_last. With counts of 5 and 3, and 4 and 3 at the last push, the result is 8 cumulative
// or 1 delta.
metric_value_t calculate_connection_creation_total(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  int64_t s = 0;
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
    s += rkb->connects.load();
    if (rk->telemetry->delta_temporality) s -= rkb->telemetry.connects_last.load();
  }
  return i64(s);
}

// Per-broker calculators are the only ones that dereference rkb; the others are called with
// nullptr. The window holds µs, so 2500 becomes 2.5 ms.
metric_value_t calculate_broker_avg_rtt(ravlin_t *, ravlin_broker_t *rkb, int64_t) {
  return dbl(static_cast<double>(rkb->telemetry.rtt_window.ra_v.avg) / 1000.0);
}
metric_value_t calculate_broker_max_rtt(ravlin_t *, ravlin_broker_t *rkb, int64_t) {
  return i64(ms_rounded_up(rkb->telemetry.rtt_window.ra_v.maxv));
}

using broker_tel_t = decltype(ravlin_broker_s::telemetry);

/* The mean pooled over every broker's window of one average (brokers
 * without samples skipped), and the largest window maximum. */
template <kes_avg_t broker_tel_t::*Window>
double pooled_mean(ravlin_t *rk) {
  // Adding up sums and counts weighs each sample equally. One broker with a single sample of 100
  // and another with three samples totalling 900 give 1000 / 4 = 250, where the mean of the two
  // means would be 200.
  int64_t sum = 0, cnt = 0;
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
    const kes_avg_t &w = rkb->telemetry.*Window;
    if (w.ra_v.cnt == 0) continue;
    sum += w.ra_v.sum;
    cnt += w.ra_v.cnt;
  }
  // Without samples on any broker the mean is 0.0 rather than a division by zero.
  return cnt ? static_cast<double>(sum) / static_cast<double>(cnt) : 0.0;
}

template <kes_avg_t broker_tel_t::*Window>
int64_t largest_max(ravlin_t *rk) {
  // Starting at 0 makes 0 the answer when no window holds a larger maximum.
  int64_t m = 0;
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
    const kes_avg_t &w = rkb->telemetry.*Window;
    if (w.ra_v.maxv > m) m = w.ra_v.maxv;
  }
  return m;
}

// Not divided by 1000, unlike the latency averages below: the throttle window must already hold
// milliseconds.
metric_value_t calculate_throttle_avg(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return dbl(pooled_mean<&broker_tel_t::throttle_window>(rk));
}
metric_value_t calculate_throttle_max(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return i64(largest_max<&broker_tel_t::throttle_window>(rk));
}
// The division comes after pooling, so the mean keeps its fraction: 1500 µs becomes 1.5 ms.
metric_value_t calculate_queue_time_avg(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return dbl(pooled_mean<&broker_tel_t::outbuf_latency_window>(rk) / 1000.0);
}
metric_value_t calculate_queue_time_max(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return i64(ms_rounded_up(largest_max<&broker_tel_t::outbuf_latency_window>(rk)));
}
metric_value_t calculate_produce_latency_avg(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return dbl(pooled_mean<&broker_tel_t::produce_latency_window>(rk) / 1000.0);
}
metric_value_t calculate_produce_latency_max(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return i64(ms_rounded_up(largest_max<&broker_tel_t::produce_latency_window>(rk)));
}
metric_value_t calculate_consumer_fetch_latency_avg(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return dbl(pooled_mean<&broker_tel_t::fetch_latency_window>(rk) / 1000.0);
}
metric_value_t calculate_consumer_fetch_latency_max(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return i64(ms_rounded_up(largest_max<&broker_tel_t::fetch_latency_window>(rk)));
}
metric_value_t calculate_consumer_assigned_partitions(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  // A consumer without a group or without an assignment reports 0.
  if (!rk->cgrp || !rk->assignment.all) return i64(0);
  return i64(rk->assignment.all->cnt);
}
metric_value_t calculate_consumer_rebalance_latency_avg(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return dbl(static_cast<double>(rk->telemetry->consumer.rebalance_latency_window.ra_v.avg) / 1000.0);
}
metric_value_t calculate_consumer_rebalance_latency_max(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return i64(ms_rounded_up(rk->telemetry->consumer.rebalance_latency_window.ra_v.maxv));
}
// The total for delta temporality is this window alone; for cumulative the earlier windows are
// added from rebalance_latency_total. Windows of 1500 µs and 2500 µs round to 2 and 3 ms, so the
// second push reports 3 as delta and 5 as cumulative. The encoder adds the current window to that
// total only after this has run; earlier, it would be counted twice.
metric_value_t calculate_consumer_rebalance_latency_total(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  int64_t v = ms_rounded_up(rk->telemetry->consumer.rebalance_latency_window.ra_v.sum);
  if (!rk->telemetry->delta_temporality) v += rk->telemetry->rebalance_latency_total;
  return i64(v);
}
// The ratio is kept as an integer in millionths: 250000 becomes 0.25.
metric_value_t calculate_consumer_poll_idle_ratio_avg(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return dbl(static_cast<double>(rk->telemetry->consumer.poll_idle_ratio_window.ra_v.avg) / 1000000.0);
}
metric_value_t calculate_consumer_commit_latency_avg(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return dbl(static_cast<double>(rk->telemetry->consumer.commit_latency_window.ra_v.avg) / 1000.0);
}
metric_value_t calculate_consumer_commit_latency_max(ravlin_t *rk, ravlin_broker_t *, int64_t) {
  return i64(ms_rounded_up(rk->telemetry->consumer.commit_latency_window.ra_v.maxv));
}

// Indexed with the same matched_metrics values as RAVLIN_TELEMETRY_CONSUMER_METRICS_INFO.
// Reordering one table without the other would send values under the wrong names, and the compiler
// would not notice because all calculators share one type.
constexpr value_fn CONSUMER_METRIC_VALUE_CALCULATORS[RAVLIN_TELEMETRY_CONSUMER_METRICS_CNT] = {
    calculate_connection_creation_rate,       calculate_connection_creation_total,
    calculate_broker_avg_rtt,                 calculate_broker_max_rtt,
    calculate_consumer_assigned_partitions,   calculate_consumer_rebalance_latency_avg,
    calculate_consumer_rebalance_latency_max, calculate_consumer_rebalance_latency_total,
    calculate_consumer_fetch_latency_avg,     calculate_consumer_fetch_latency_max,
    calculate_consumer_poll_idle_ratio_avg,   calculate_consumer_commit_latency_avg,
    calculate_consumer_commit_latency_max,
};

// Parallel to RAVLIN_TELEMETRY_PRODUCER_METRICS_INFO, entry by entry. The first four calculators
// are shared with the consumer table.
constexpr value_fn PRODUCER_METRIC_VALUE_CALCULATORS[RAVLIN_TELEMETRY_PRODUCER_METRICS_CNT] = {
    calculate_connection_creation_rate, calculate_connection_creation_total, calculate_broker_avg_rtt,
    calculate_broker_max_rtt,           calculate_throttle_avg,              calculate_throttle_max,
    calculate_queue_time_avg,           calculate_queue_time_max,            calculate_produce_latency_avg,
    calculate_produce_latency_max,
};

/* Resource attributes: a name and a getter that answers the value or nullptr. */
struct attribute_info_t {
  const char *name;
  // nullptr means the attribute is left out of the message. Other results point into the handle's
  // own state, and the encoder copies them at once.
  const char *(*getter)(ravlin_t *rk);
};

// An empty rack counts as not set, so no attribute with an empty value is sent for it.
const char *get_client_rack(ravlin_t *rk) {
  const ravlin_proto_str_t *r = rk->conf.client_rack;
  return r && r->len > 0 ? r->str : nullptr;
}
const char *get_group_id(ravlin_t *rk) { return rk->conf.group_id; }
const char *get_group_instance_id(ravlin_t *rk) { return rk->conf.group_instance_id; }
// The member id hangs off the consumer group, so both the group and the id are checked before the
// string is touched; an empty id is treated as absent.
const char *get_member_id(ravlin_t *rk) {
  if (!rk->cgrp || !rk->cgrp->rkcg_member_id) return nullptr;
  const ravlin_proto_str_t *m = rk->cgrp->rkcg_member_id;
  return m->len > 0 ? m->str : nullptr;
}
const char *get_transactional_id(ravlin_t *rk) { return rk->conf.transactional_id; }

constexpr attribute_info_t consumer_attributes[] = {
    {"client_rack", get_client_rack},
    {"group_id", get_group_id},
    {"group_instance_id", get_group_instance_id},
    {"member_id", get_member_id},
};
constexpr attribute_info_t producer_attributes[] = {
    {"client_rack", get_client_rack},
    {"transactional_id", get_transactional_id},
};

/* ---- the protobuf writer ---- */

enum wire_type : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2 };

// Writes protobuf fields at a moving position. Without an output buffer it only advances the
// position, so the same encoding code yields the size first and the bytes later. The buffer is not
// owned, and it must have room for the size that a counting run over the same data returned.
class pb_writer {
 public:
  explicit pb_writer(uint8_t *out = nullptr) : out_(out) {}
  size_t size() const { return pos_; }

  // Seven bits go into each byte, lowest group first, with the high bit set on all but the last.
  // 300 becomes AC 02: the low seven bits 2C with the high bit added, then 300 >> 7 = 2.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<uint8_t>(v));
  }
  // A protobuf key is the field number shifted left by three, plus the wire type: field 2 with
  // kLen is 2 * 8 + 2 = 18, one byte.
  void tag(uint32_t field, wire_type wt) { varint(static_cast<uint64_t>(field) << 3 | wt); }
  void fixed64(uint32_t field, uint64_t v) {
    tag(field, kFixed64);
    // Shifting writes the low byte first, as protobuf requires, independently of the machine's
    // byte order.
    for (int i = 0; i < 8; i++) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void double_field(uint32_t field, double d) {
    uint64_t v;
    // Copies the bit pattern; a cast would convert the number, turning 1.5 into 1.
    std::memcpy(&v, &d, sizeof v);
    fixed64(field, v);
  }
  void varint_field(uint32_t field, uint64_t v) {
    tag(field, kVarint);
    varint(v);
  }
  void string_field(uint32_t field, const char *s) {
    // The length comes from strlen, so a string is sent only up to its first NUL.
    const size_t n = std::strlen(s);
    tag(field, kLen);
    varint(n);
    if (out_) std::memcpy(out_ + pos_, s, n);
    pos_ += n;
  }
  /* A submessage: its body is written once into a counter for the length
   * prefix, then for real. */
  template <class Body>
  void message(uint32_t field, Body &&body) {
    // The length prefix precedes the body, so the size must be known before a byte of the body is
    // written. A nested body is therefore run again for each enclosing message, which means a body
    // must write the same bytes every time and have no other effect.
    pb_writer counter;
    body(counter);
    tag(field, kLen);
    varint(counter.size());
    // A counting writer already knows the body's size from the counter and does not run it a
    // second time, which keeps deep nesting from doubling the work at each level.
    if (!out_) {
      pos_ += counter.size();
      return;
    }
    const size_t start = pos_;
    body(*this);
    // A difference would mean that the prefix already written is wrong and a reader would lose its
    // place in the message.
    RAVLIN_ASSERT(nullptr, pos_ - start == counter.size());
  }

 private:
  void byte(uint8_t b) {
    // Nothing checks the end of the buffer here; the preceding counting run is what guarantees the
    // room.
    if (out_) out_[pos_] = b;
    pos_++;
  }
  // nullptr selects counting only.
  uint8_t *out_;
  size_t pos_ = 0;
};

/* ---- the records of one encoding ---- */

struct key_value_t {
  std::string key;
  // Selects which of the two values below is written; the other is ignored.
  bool is_int = false;
  std::string string_value;
  int64_t int_value = 0;
};

struct number_data_point_t {
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  bool is_int = false;
  int64_t as_int = 0;
  double as_double = 0;
  // Holds node.id for a per-broker metric and stays empty otherwise.
  std::vector<key_value_t> attributes;
};

// Carries exactly one data point, so a per-broker metric becomes one record per broker, all with
// the same name and told apart by the node.id attribute.
struct metric_t {
  std::string name;
  // Points at the text in the static metric table and is not owned.
  const char *description = "";
  ravlin_telemetry_metric_type_t type = RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE;
  // Filled in for gauges as well, but written only for sums.
  int aggregation_temporality = 0; /* sums: 1 delta, 2 cumulative */
  number_data_point_t point;
};

struct metrics_data_t {
  std::vector<key_value_t> resource_attributes;
  std::string scope_name, scope_version;
  std::vector<metric_t> metrics;
};

void encode_string(pb_writer &w, uint32_t field, const std::string &s) { w.string_field(field, s.c_str()); }

void encode_key_value(pb_writer &w, uint32_t field, const key_value_t &kv) {
  w.message(field, [&](pb_writer &m) {
    encode_string(m, 1, kv.key); /* KeyValue.key */
    m.message(2, [&](pb_writer &v) { /* KeyValue.value: AnyValue */
      // The integer is written as its 64-bit two's complement pattern, so a negative value takes
      // ten bytes as a varint.
      if (kv.is_int)
        v.varint_field(3, static_cast<uint64_t>(kv.int_value)); /* int_value */
      else
        encode_string(v, 1, kv.string_value); /* string_value */
    });
  });
}

void encode_key_values(pb_writer &w, uint32_t field, const std::vector<key_value_t> &kvs) {
  for (const key_value_t &kv : kvs) encode_key_value(w, field, kv);
}

void encode_number_data_point(pb_writer &w, uint32_t field, const number_data_point_t &dp) {
  w.message(field, [&](pb_writer &m) {
    // OTLP defines both timestamps as fixed64, so they take eight bytes each whatever their value.
    m.fixed64(2, dp.start_time_unix_nano);
    m.fixed64(3, dp.time_unix_nano);
    // as_double and as_int are alternatives of one oneof, so exactly one of them may be written.
    if (dp.is_int)
      m.fixed64(6, static_cast<uint64_t>(dp.as_int)); /* as_int, sfixed64 */
    else
      m.double_field(4, dp.as_double); /* as_double */
    encode_key_values(m, 7, dp.attributes);
  });
}

void encode_metric(pb_writer &w, uint32_t field, const metric_t &metric) {
  w.message(field, [&](pb_writer &m) {
    encode_string(m, 1, metric.name);
    m.string_field(2, metric.description);
    // The field number itself tells the reader the kind of data: 5 holds a gauge, 7 a sum.
    // Temporality and monotonicity exist only on sums.
    if (metric.type == RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE) {
      m.message(5, [&](pb_writer &g) { encode_number_data_point(g, 1, metric.point); });
    } else {
      m.message(7, [&](pb_writer &s) {
        encode_number_data_point(s, 1, metric.point);
        s.varint_field(2, static_cast<uint64_t>(metric.aggregation_temporality));
        s.varint_field(3, 1); /* is_monotonic */
      });
    }
  });
}

void encode_scope_metrics(pb_writer &w, uint32_t field, const metrics_data_t &md) {
  w.message(field, [&](pb_writer &sm) {
    sm.message(1, [&](pb_writer &scope) { /* InstrumentationScope */
      encode_string(scope, 1, md.scope_name);
      encode_string(scope, 2, md.scope_version);
    });
    for (const metric_t &m : md.metrics) encode_metric(sm, 2, m);
  });
}

void encode_resource_metrics(pb_writer &w, uint32_t field, const metrics_data_t &md) {
  w.message(field, [&](pb_writer &rm) {
    // A handle with no attribute set gets no Resource submessage at all, rather than an empty one.
    if (!md.resource_attributes.empty())
      rm.message(1, [&](pb_writer &res) { encode_key_values(res, 1, md.resource_attributes); });
    encode_scope_metrics(rm, 2, md);
  });
}

/* MetricsData: one resource-metrics entry when there is at least one metric. */
void encode_metrics_data(pb_writer &w, const metrics_data_t &md) {
  // With no metrics nothing is written, so the encoded size is 0.
  if (!md.metrics.empty()) encode_resource_metrics(w, 1, md);
}

/* Fills one metric (and, for a per-broker one, its node id). */
void serialize_Metric(ravlin_t *rk, ravlin_broker_t *rkb, const ravlin_telemetry_metric_info_t &info, metric_t &metric,
                      value_fn calculate, bool is_per_broker, int64_t now_ns) {
  ravlin_telemetry_s *tel = rk->telemetry;
  number_data_point_t &dp = metric.point;
  dp.time_unix_nano = static_cast<uint64_t>(now_ns);
  const metric_value_t v = calculate(rk, rkb, now_ns);
  dp.is_int = info.is_int;
  if (info.is_int)
    dp.as_int = v.int_value;
  else
    dp.as_double = v.double_value;
  // The start time has to match what the value covers: the time since the last push for gauges and
  // delta sums, the time since t_start for cumulative sums. t_last_push must still hold the
  // previous push here.
  if (info.type == RAVLIN_TELEMETRY_METRIC_TYPE_GAUGE || tel->delta_temporality)
    dp.start_time_unix_nano = static_cast<uint64_t>(tel->t_last_push);
  else
    dp.start_time_unix_nano = static_cast<uint64_t>(tel->t_start);
  // rkb is nullptr when this is false, so the broker may be touched only inside this block.
  if (is_per_broker) {
    key_value_t kv;
    kv.key = "node.id";
    kv.is_int = true;
    // Taken while the encoder holds rk->lock, which sets the order: the handle's lock first, then
    // the broker's. Taking them the other way round elsewhere could deadlock.
    std::lock_guard lk(rkb->lock);
    kv.int_value = rkb->nodeid;
    dp.attributes.push_back(std::move(kv));
  }
  metric.type = info.type;
  metric.aggregation_temporality = tel->delta_temporality ? 1 : 2;
  metric.name = std::string(kMetricPrefix) + info.name;
  metric.description = info.description;
}

// Closes each running average into its window, which the calculators then read. It must run once
// per encoding, before the first calculator: a second run would replace the windows just closed.
// Fetch latency is rolled over for consumers and produce latency for producers, in line with the
// metrics each table offers.
void rollover_all(ravlin_t *rk) {
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
    kes_avg_rollover(&rkb->telemetry.rtt_window, &rkb->telemetry.rtt);
    kes_avg_rollover(&rkb->telemetry.outbuf_latency_window, &rkb->telemetry.outbuf_latency);
    kes_avg_rollover(&rkb->telemetry.throttle_window, &rkb->telemetry.throttle);
    if (rk->type == RAVLIN_CONSUMER)
      kes_avg_rollover(&rkb->telemetry.fetch_latency_window, &rkb->telemetry.fetch_latency);
    else
      kes_avg_rollover(&rkb->telemetry.produce_latency_window, &rkb->telemetry.produce_latency);
  }
  if (rk->type == RAVLIN_CONSUMER) {
    auto &c = rk->telemetry->consumer;
    kes_avg_rollover(&c.poll_idle_ratio_window, &c.poll_idle_ratio);
    kes_avg_rollover(&c.rebalance_latency_window, &c.rebalance_latency);
    kes_avg_rollover(&c.commit_latency_window, &c.commit_latency);
  }
}

}  // namespace

// Every type other than producer gets the consumer table. Encoding picks its calculators by the
// same test, so the two choices agree.
const ravlin_telemetry_metric_info_t *ravlin_telemetry_metrics_info(const ravlin_t *rk, int *cnt) {
  if (rk->type == RAVLIN_PRODUCER) {
    *cnt = RAVLIN_TELEMETRY_PRODUCER_METRICS_CNT;
    return RAVLIN_TELEMETRY_PRODUCER_METRICS_INFO;
  }
  *cnt = RAVLIN_TELEMETRY_CONSUMER_METRICS_CNT;
  return RAVLIN_TELEMETRY_CONSUMER_METRICS_INFO;
}

void ravlin_telemetry_match_metrics(ravlin_t *rk) {
  ravlin_telemetry_s *tel = rk->telemetry;
  int cnt;
  const ravlin_telemetry_metric_info_t *info = ravlin_telemetry_metrics_info(rk, &cnt);
  // Matches from an earlier subscription must go first, or they would be pushed along with the new
  // ones.
  tel->matched_metrics.clear();
  // The asterisk means all metrics only as the sole entry. In a longer list it is compared as an
  // ordinary prefix and matches nothing, since the full names start with "org.".
  if (tel->requested_metrics.size() == 1 && tel->requested_metrics[0] == "*") {
    for (int i = 0; i < cnt; i++) tel->matched_metrics.push_back(i);
    ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "All metrics subscribed");
  } else {
    // Matching is plain prefix comparison: "org.apache.kafka.producer.request." selects the two
    // request latency metrics of a producer. An empty entry is a prefix of every name and selects
    // them all.
    for (const std::string &entry : tel->requested_metrics) {
      for (int i = 0; i < cnt; i++) {
        char full[128];
        std::snprintf(full, sizeof full, "%s%s", kMetricPrefix, info[i].name);
        // An entry longer than the full name cannot be its prefix.
        if (entry.size() <= std::strlen(full) && std::strncmp(full, entry.c_str(), entry.size()) == 0)
          tel->matched_metrics.push_back(i);
      }
    }
  }
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "GETSUBSCRIPTIONS", "Matched metrics: %zu", tel->matched_metrics.size());
}

// Makes connections created before this call invisible to the rate and to delta totals. It takes
// rk->lock itself, so the calling thread must not hold it already; the encoder does hold it and
// repeats the loop instead.
void ravlin_telemetry_reset_connects(ravlin_t *rk) {
  std::shared_lock lk(rk->lock);
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next)
    rkb->telemetry.connects_last.store(rkb->connects.load());
}

// Runs in a fixed order under the handle's shared lock: roll over the averages, compute the
// values, write the bytes, then move the marks of the last push. The lock keeps the broker list
// stable across the several walks over it.
kes_buf_t *ravlin_telemetry_encode_metrics(ravlin_t *rk) {
  ravlin_telemetry_s *tel = rk->telemetry;
  if (tel->matched_metrics.empty()) return nullptr;
  // Read once, so all points carry the same time and the next window starts exactly where this one
  // ends.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::shared_lock lk(rk->lock);

  int cnt;
  const ravlin_telemetry_metric_info_t *info = ravlin_telemetry_metrics_info(rk, &cnt);
  const value_fn *calculators =
      rk->type == RAVLIN_PRODUCER ? PRODUCER_METRIC_VALUE_CALCULATORS : CONSUMER_METRIC_VALUE_CALCULATORS;
  const int32_t broker_cnt = rk->broker_cnt.load();
  // Used for reserving space and for the debug line; the records are created by walking the broker
  // list itself. Two matched metrics, one of them per broker, with three brokers make 3 + 1 = 4.
  size_t total = 0;
  for (int idx : tel->matched_metrics) total += info[idx].is_per_broker ? static_cast<size_t>(broker_cnt) : 1;

  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Serializing metrics");
  // Comes before any calculator runs, since they read the windows and not the live averages.
  rollover_all(rk);

  metrics_data_t md;
  const attribute_info_t *attrs = rk->type == RAVLIN_PRODUCER ? producer_attributes : consumer_attributes;
  const size_t attr_cnt = rk->type == RAVLIN_PRODUCER ? std::size(producer_attributes) : std::size(consumer_attributes);
  for (size_t i = 0; i < attr_cnt; i++) {
    const char *v = attrs[i].getter(rk);
    if (!v) continue;
    key_value_t kv;
    kv.key = attrs[i].name;
    // Copies the text, so the record does not depend on the handle's string afterwards.
    kv.string_value = v;
    md.resource_attributes.push_back(std::move(kv));
  }
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Resource attributes count: %d",
             static_cast<int>(md.resource_attributes.size()));
  md.scope_name = rk->name;
  md.scope_version = ravlin_version_str();

  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Total metrics to be encoded count: %zu", total);
  md.metrics.reserve(total);
  for (int idx : tel->matched_metrics) {
    if (info[idx].is_per_broker) {
      for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
        md.metrics.emplace_back();
        // The reference from back() is used only during this call; a later emplace_back may move
        // the records.
        serialize_Metric(rk, rkb, info[idx], md.metrics.back(), calculators[idx], true, now);
      }
    } else {
      md.metrics.emplace_back();
      serialize_Metric(rk, nullptr, info[idx], md.metrics.back(), calculators[idx], false, now);
    }
  }

  // First run with no buffer, for the exact size. Both runs read the same finished records, not
  // the live counters, so they produce the same length.
  pb_writer sizer;
  encode_metrics_data(sizer, md);
  const size_t size = sizer.size();
  // malloc, because the buffer is released with std::free; one byte is requested for size 0, where
  // malloc could return null.
  auto *bytes = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  pb_writer writer(bytes);
  encode_metrics_data(writer, md);
  if (writer.size() != size) {
    ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Encoding failed: %s", "(none)");
    std::free(bytes);
    return nullptr;
  }
  kes_buf_t *buf = kes_buf_new(0, 0);
  // Size 0 arises when only per-broker metrics matched and there are no brokers. The caller then
  // gets an empty buffer, not nullptr, and the marks below still move.
  if (size)
    kes_buf_push(buf, bytes, size, std::free);
  else
    std::free(bytes); /* an empty MetricsData */
  ravlin_dbg(rk, RAVLIN_DBG_TELEMETRY, "PUSH", "Push Telemetry metrics encoded, size: %zu", size);

  // Done last, because the rate, the start times and the totals above were computed from the old
  // marks.
  tel->t_last_push = now;
  // Adds the same rounded figure that the total calculator used, so the next cumulative value
  // continues from the one just sent.
  tel->rebalance_latency_total += ms_rounded_up(tel->consumer.rebalance_latency_window.ra_v.sum);
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next)
    rkb->telemetry.connects_last.store(rkb->connects.load());
  return buf;
}

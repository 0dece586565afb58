/*
 * Keeps metric values in memory and copies them out on request. A Meter creates an instrument's
 * data, registers it in the provider's list and returns a handle that shares it; Add and Record
 * write into two maps, total and delta, and CollectImpl reads one of them. Gauges store no values
 * and are asked through their callback at collection. The provider's mu_ and an instrument's mu
 * are not held together, so there is no lock order to keep.
 */
#include "platform/meter/meter.h"

#include <algorithm>
#include <limits>

namespace ostrel::meter {

// The running values of one attribute set; min and max start at the infinities so that the first
// recorded value replaces both.
struct Series {
  Attributes attrs;
  std::int64_t value = 0;
  std::uint64_t count = 0;
  double sum = 0, min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
  std::vector<std::uint64_t> buckets;
};

struct InstrumentBase {
  std::string name, description, unit;
  std::mutex mu;  // guards total and delta
  // Both maps are keyed by the sorted attributes; total is never cleared, delta is emptied by each
  // delta collection.
  std::map<Attributes, Series> total;
  std::map<Attributes, Series> delta;
};

struct CounterData : InstrumentBase {};
struct HistogramData : InstrumentBase {
  std::vector<double> bounds;
};
struct GaugeData : InstrumentBase {
  Int64Callback cb;
};

namespace {

// Sorting makes the key independent of the order given, so {b, a} and {a, b} find the same series.
Attributes Key(Attributes a) {
  std::sort(a.begin(), a.end());
  return a;
}

bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 255 || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

}  // namespace

std::string PrometheusName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') c = '_';
  }
  // A Prometheus name may not start with a digit: 9a.b becomes _9a_b.
  if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) out = "_" + out;
  return out;
}

void Int64Counter::Add(std::int64_t v, const Attributes& attrs) const {
  if (!d_ || v < 0) return;  // counters only grow
  auto k = Key(attrs);
  std::lock_guard l(d_->mu);
  for (auto* m : {&d_->total, &d_->delta}) {
    auto& s = (*m)[k];
    // The first caller's order is kept for export, since the sorted key has lost it.
    if (s.attrs.empty()) s.attrs = attrs;
    s.value += v;
  }
}

void Float64Histogram::Record(double v, const Attributes& attrs) const {
  if (!d_) return;
  auto k = Key(attrs);
  // Finds the first bound not below v, so bounds are inclusive upper limits: with 0.5, 1 and 2,
  // the values 0.7 and 1 go to bucket 1, and 5 goes to bucket 3, the extra one past the last
  // bound. The bounds do not change after creation, so they are read without the lock.
  std::size_t b = std::lower_bound(d_->bounds.begin(), d_->bounds.end(), v) - d_->bounds.begin();
  std::lock_guard l(d_->mu);
  for (auto* m : {&d_->total, &d_->delta}) {
    auto& s = (*m)[k];
    if (s.attrs.empty()) s.attrs = attrs;
    if (s.buckets.empty()) s.buckets.assign(d_->bounds.size() + 1, 0);
    s.buckets[b]++;
    s.count++;
    s.sum += v;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
  }
}

std::expected<Int64Counter, std::string> Meter::NewInt64Counter(const std::string& name, InstrumentOptions o) {
  if (!ValidName(name)) return std::unexpected("invalid instrument name: " + name);
  auto d = std::make_shared<CounterData>();
  d->name = name;
  d->description = o.description;
  d->unit = o.unit;
  std::lock_guard l(provider_.mu_);
  provider_.instruments_.push_back({name_, d, nullptr, nullptr});
  return meter::Int64Counter(d);
}

std::expected<Float64Histogram, std::string> Meter::NewFloat64Histogram(const std::string& name, InstrumentOptions o) {
  if (!ValidName(name)) return std::unexpected("invalid instrument name: " + name);
  auto d = std::make_shared<HistogramData>();
  d->name = name;
  d->description = o.description;
  d->unit = o.unit;
  d->bounds = provider_.bounds_;
  // The binary search in Record needs ascending bounds.
  std::sort(d->bounds.begin(), d->bounds.end());
  std::lock_guard l(provider_.mu_);
  provider_.instruments_.push_back({name_, nullptr, d, nullptr});
  return meter::Float64Histogram(d);
}

std::expected<Int64ObservableGauge, std::string> Meter::NewInt64ObservableGauge(const std::string& name,
                                                                             Int64Callback cb, InstrumentOptions o) {
  if (!ValidName(name)) return std::unexpected("invalid instrument name: " + name);
  auto d = std::make_shared<GaugeData>();
  d->name = name;
  d->description = o.description;
  d->unit = o.unit;
  d->cb = std::move(cb);
  std::lock_guard l(provider_.mu_);
  provider_.instruments_.push_back({name_, nullptr, nullptr, d});
  return meter::Int64ObservableGauge(d);
}

Meter& MeterProvider::GetMeter(const std::string& name) {
  std::lock_guard l(mu_);
  // The map owns the meter for the provider's life, so the returned reference stays valid as
  // others are added.
  auto& m = meters_[name];
  if (!m) m = std::make_unique<Meter>(*this, name);
  return *m;
}

Collection MeterProvider::Collect() { return CollectImpl(false); }
Collection MeterProvider::CollectDelta() { return CollectImpl(true); }

Collection MeterProvider::CollectImpl(bool delta) {
  std::vector<Registered> all;
  {
    std::lock_guard l(mu_);
    // Copied so that the callbacks run without mu_ held; one that creates an instrument would
    // otherwise deadlock.
    all = instruments_;
  }
  Collection out;
  for (const auto& r : all) {
    MetricSnapshot m;
    m.scope = r.scope;
    InstrumentBase* base = r.counter ? static_cast<InstrumentBase*>(r.counter.get())
                           : r.histogram ? static_cast<InstrumentBase*>(r.histogram.get())
                                         : static_cast<InstrumentBase*>(r.gauge.get());
    m.name = base->name;
    m.description = base->description;
    m.unit = base->unit;
    if (r.gauge) {
      m.kind = Kind::Gauge;
      auto v = r.gauge->cb ? r.gauge->cb() : std::expected<std::int64_t, std::string>(std::unexpected("no callback"));
      if (!v) {
        // The gauge is still listed below, but without points.
        out.errors.push_back(v.error());
      } else {
        Point pt;
        pt.value = *v;
        m.points.push_back(std::move(pt));
      }
      out.metrics.push_back(std::move(m));
      continue;
    }
    m.kind = r.counter ? Kind::Counter : Kind::Histogram;
    if (r.histogram) m.bounds = r.histogram->bounds;
    // Held through the clear below, so a value recorded meanwhile goes into the next delta and is
    // neither lost nor counted twice.
    std::lock_guard l(base->mu);
    auto& series = delta ? base->delta : base->total;
    for (const auto& [k, s] : series) {
      Point p{s.attrs, s.value, s.count, s.sum, s.min, s.max, s.buckets};
      // Counter series never touch min and max, so their infinities are exported as zero.
      if (p.count == 0) p.min = p.max = 0;
      m.points.push_back(std::move(p));
    }
    if (delta) base->delta.clear();
    out.metrics.push_back(std::move(m));
  }
  return out;
}

}  // namespace ostrel::meter

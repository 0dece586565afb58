#pragma once
// A small metrics layer in the manner of OpenTelemetry's metric API and SDK:
// a provider with a resource, meters by name, and synchronous instruments
// (integer counters, float histograms with explicit boundaries) and observable
// integer gauges. Readers: the Prometheus registry of the controller runtime
// (cumulative; names with characters outside [a-zA-Z0-9_:] as "_", counters
// ending in "_total") and a periodic OTLP/HTTP exporter (delta temporality).
// Default-constructed instruments record nothing. Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::meter {

// Text attributes; the order given is kept for export, the set identifies a series.
using Attributes = std::vector<std::pair<std::string, std::string>>;

struct CounterData;
struct HistogramData;
struct GaugeData;

class Int64Counter {
 public:
  Int64Counter() = default;
  explicit Int64Counter(std::shared_ptr<CounterData> d) : d_(std::move(d)) {}
  void Add(std::int64_t v, const Attributes& attrs = {}) const;
  explicit operator bool() const { return d_ != nullptr; }

 private:
  std::shared_ptr<CounterData> d_;
};

class Float64Histogram {
 public:
  Float64Histogram() = default;
  explicit Float64Histogram(std::shared_ptr<HistogramData> d) : d_(std::move(d)) {}
  void Record(double v, const Attributes& attrs = {}) const;
  explicit operator bool() const { return d_ != nullptr; }

 private:
  std::shared_ptr<HistogramData> d_;
};

// Called at each collection; an error is reported to the collector and
// nothing is observed.
using Int64Callback = std::function<std::expected<std::int64_t, std::string>()>;

class Int64ObservableGauge {
 public:
  Int64ObservableGauge() = default;
  explicit Int64ObservableGauge(std::shared_ptr<GaugeData> d) : d_(std::move(d)) {}
  explicit operator bool() const { return d_ != nullptr; }

 private:
  std::shared_ptr<GaugeData> d_;
};

struct InstrumentOptions {
  std::string description;
  std::string unit;
};

class MeterProvider;

class Meter {
 public:
  Meter(MeterProvider& provider, std::string name) : provider_(provider), name_(std::move(name)) {}
  std::expected<Int64Counter, std::string> NewInt64Counter(const std::string& name, InstrumentOptions o = {});
  std::expected<Float64Histogram, std::string> NewFloat64Histogram(const std::string& name, InstrumentOptions o = {});
  std::expected<Int64ObservableGauge, std::string> NewInt64ObservableGauge(const std::string& name, Int64Callback cb,
                                                                        InstrumentOptions o = {});
  const std::string& Name() const { return name_; }

 private:
  MeterProvider& provider_;
  std::string name_;
};

// A snapshot of one collection, for the exporters.
struct Point {
  Attributes attrs;
  std::int64_t value = 0;                 // counters, gauges
  std::uint64_t count = 0;                // histograms
  double sum = 0, min = 0, max = 0;       // histograms
  std::vector<std::uint64_t> buckets;     // histograms: one more than the bounds
};
enum class Kind { Counter, Histogram, Gauge };
struct MetricSnapshot {
  std::string scope;
  std::string name;
  std::string description;
  std::string unit;
  Kind kind = Kind::Counter;
  std::vector<double> bounds;
  std::vector<Point> points;
};
struct Collection {
  std::vector<MetricSnapshot> metrics;
  std::vector<std::string> errors;  // of observable callbacks
};

class MeterProvider {
 public:
  explicit MeterProvider(Attributes resource = {}, std::vector<double> histogramBounds = {})
      : resource_(std::move(resource)), bounds_(std::move(histogramBounds)) {}
  Meter& GetMeter(const std::string& name);
  const Attributes& Resource() const { return resource_; }
  const std::vector<double>& HistogramBounds() const { return bounds_; }

  // Cumulative values since the start.
  Collection Collect();
  // Values since the previous CollectDelta (observable gauges: last value).
  Collection CollectDelta();

 private:
  friend class Meter;
  struct Registered {
    std::string scope;
    std::shared_ptr<CounterData> counter;
    std::shared_ptr<HistogramData> histogram;
    std::shared_ptr<GaugeData> gauge;
  };
  Collection CollectImpl(bool delta);

  Attributes resource_;
  std::vector<double> bounds_;
  std::mutex mu_;  // guards meters_ and instruments_
  std::map<std::string, std::unique_ptr<Meter>> meters_;
  std::vector<Registered> instruments_;
};

// "a.b/c-d" -> "a_b_c_d".
std::string PrometheusName(const std::string& name);

}  // namespace ostrel::meter

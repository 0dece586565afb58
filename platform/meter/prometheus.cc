/*
 * Builds prometheus-cpp metric families from a meter provider's snapshots, afresh on each Collect
 * call. The reader holds nothing but a reference to the provider and reads through Collect, not
 * through the CollectDelta that the OTLP exporter uses.
 */
#include "platform/meter/prometheus.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <limits>

namespace ostrel::meter {
namespace {

class Reader final : public prometheus::Collectable {
 public:
  explicit Reader(MeterProvider& p) : p_(p) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    for (const auto& m : p_.Collect().metrics) {
      prometheus::MetricFamily f;
      f.name = PrometheusName(m.name);
      f.help = m.description;
      if (m.kind == Kind::Counter) {
        f.type = prometheus::MetricType::Counter;
        // The suffix is added once: "jobs" becomes "jobs_total", while "jobs_total" stays as it
        // is.
        if (!f.name.ends_with("_total")) f.name += "_total";
      } else if (m.kind == Kind::Gauge) {
        f.type = prometheus::MetricType::Gauge;
      } else {
        f.type = prometheus::MetricType::Histogram;
      }
      for (const auto& pt : m.points) {
        prometheus::ClientMetric cm;
        // Label names go through the same mapping as metric names; values are passed on unchanged.
        for (const auto& [k, v] : pt.attrs) cm.label.push_back({PrometheusName(k), v});
        if (m.kind == Kind::Counter) {
          cm.counter.value = static_cast<double>(pt.value);
        } else if (m.kind == Kind::Gauge) {
          cm.gauge.value = static_cast<double>(pt.value);
        } else {
          cm.histogram.sample_count = pt.count;
          cm.histogram.sample_sum = pt.sum;
          // Prometheus buckets count the samples at or below their bound, so the separate counts
          // are summed up: bounds 5 and 10 with counts 2, 3, 1 give 2 at 5, 5 at 10 and 6 at
          // infinity.
          std::uint64_t cum = 0;
          for (std::size_t i = 0; i < pt.buckets.size(); ++i) {
            cum += pt.buckets[i];
            double ub = i < m.bounds.size() ? m.bounds[i] : std::numeric_limits<double>::infinity();
            cm.histogram.bucket.push_back({cum, ub});
          }
        }
        f.metric.push_back(std::move(cm));
      }
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  MeterProvider& p_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewPrometheusReader(MeterProvider& provider) {
  return std::make_shared<Reader>(provider);
}

}  // namespace ostrel::meter

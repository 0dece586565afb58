/*
 * Holds the process-wide Prometheus metrics for reconciles, work queues and leader status and
 * renders them as text. The recording functions go through F, which creates the registry and its
 * families on first use, and pick a series by its labels. Collectables from elsewhere can be
 * registered beside that registry and are held weakly under their own mutex. Each request to the
 * endpoint set up by InstallMetrics calls Gather, which joins both sources into one response.
 */
#include "platform/ctrl/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "platform/ctrl/http_server.h"

namespace ostrel::ctrl::metrics {
namespace {

// The references point into families owned by the registry, so they are valid as long as reg keeps
// it alive.
struct Families {
  // Must stay the first member: initializers run in declaration order, and each one below
  // registers with *reg.
  std::shared_ptr<prometheus::Registry> reg = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& reconcile_total =
      prometheus::BuildCounter().Name("controller_runtime_reconcile_total")
          .Help("Total number of reconciliations per controller").Register(*reg);
  prometheus::Family<prometheus::Counter>& reconcile_errors =
      prometheus::BuildCounter().Name("controller_runtime_reconcile_errors_total")
          .Help("Total number of reconciliation errors per controller").Register(*reg);
  prometheus::Family<prometheus::Histogram>& reconcile_time =
      prometheus::BuildHistogram().Name("controller_runtime_reconcile_time_seconds")
          .Help("Length of time per reconciliation per controller").Register(*reg);
  prometheus::Family<prometheus::Gauge>& max_workers =
      prometheus::BuildGauge().Name("controller_runtime_max_concurrent_reconciles")
          .Help("Maximum number of concurrent reconciles per controller").Register(*reg);
  prometheus::Family<prometheus::Gauge>& active_workers =
      prometheus::BuildGauge().Name("controller_runtime_active_workers")
          .Help("Number of currently used workers per controller").Register(*reg);
  prometheus::Family<prometheus::Gauge>& depth =
      prometheus::BuildGauge().Name("workqueue_depth").Help("Current depth of workqueue").Register(*reg);
  prometheus::Family<prometheus::Counter>& adds =
      prometheus::BuildCounter().Name("workqueue_adds_total")
          .Help("Total number of adds handled by workqueue").Register(*reg);
  prometheus::Family<prometheus::Histogram>& latency =
      prometheus::BuildHistogram().Name("workqueue_queue_duration_seconds")
          .Help("How long in seconds an item stays in workqueue before being requested").Register(*reg);
  prometheus::Family<prometheus::Histogram>& work =
      prometheus::BuildHistogram().Name("workqueue_work_duration_seconds")
          .Help("How long in seconds processing an item from workqueue takes").Register(*reg);
  prometheus::Family<prometheus::Counter>& retries =
      prometheus::BuildCounter().Name("workqueue_retries_total")
          .Help("Total number of retries handled by workqueue").Register(*reg);
  prometheus::Family<prometheus::Gauge>& leader =
      prometheus::BuildGauge().Name("leader_election_master_status")
          .Help("Gauge of if the reporting system is master of the relevant lease, 0 indicates backup, 1 indicates master. 'name' is the string used to identify the lease. Please make sure to group by name.")
          .Register(*reg);
};

// Initialization of a local static is thread-safe, so the first callers may race. As the object is
// never destroyed, threads still running at process exit can record without touching freed
// metrics.
Families& F() {
  static Families* f = new Families();  // lives for the whole process
  return *f;
}

// Upper bounds in seconds, which must ascend. A reconcile of 0.12 s falls under the 0.15 bound,
// and one above 60 s lands in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries& ReconcileBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2,
                                                         0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7,
                                                         0.8, 0.9, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5,
                                                         3.0, 3.5, 4.0, 4.5, 5, 6, 7, 8, 9, 10, 15,
                                                         20, 25, 30, 40, 50, 60};
  return b;
}

// Much finer at the low end than the reconcile bounds, since a queue wait can be far below a
// millisecond: 0.003 s falls under the 1e-2 bound.
const prometheus::Histogram::BucketBoundaries& QueueBuckets() {
  // 1e-8 s up to 10 s, factor 10.
  static const prometheus::Histogram::BucketBoundaries b{1e-8, 1e-7, 1e-6, 1e-5, 1e-4,
                                                         1e-3, 1e-2, 1e-1, 1.0, 10.0};
  return b;
}

}  // namespace

// Hands out shared ownership of the same registry that Gather reads, so families added to it by
// callers appear in the output too.
std::shared_ptr<prometheus::Registry> Registry() { return F().reg; }

namespace {
std::mutex g_extra_mu;  // guards g_extra
// Weak, so registering does not keep a collectable alive: its owner must hold the shared pointer
// for as long as it should be reported. Expired entries are skipped by Gather but stay in the
// list.
std::vector<std::weak_ptr<prometheus::Collectable>> g_extra;
}  // namespace

void RegisterCollectable(const std::shared_ptr<prometheus::Collectable>& c) {
  std::lock_guard l(g_extra_mu);
  g_extra.push_back(c);
}

std::string Gather() {
  std::ostringstream out;
  auto families = F().reg->Collect();
  {
    // Held while the collectables run, so a Collect that called RegisterCollectable would deadlock
    // on this mutex.
    std::lock_guard l(g_extra_mu);
    for (const auto& w : g_extra) {
      // The temporary shared pointer keeps the object alive until its Collect has returned.
      if (auto c = w.lock()) {
        auto more = c->Collect();
        // Appended without merging: a family with the same name as one in the registry would be
        // written twice.
        families.insert(families.end(), more.begin(), more.end());
      }
    }
  }
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// Records one finished reconcile. Add returns the existing series when the labels are known and
// creates it otherwise. A result of "error" taking 0.12 s raises the total for that result, raises
// the error counter and adds one observation to the histogram.
void ObserveReconcile(const std::string& controller, const std::string& result, double seconds) {
  auto& f = F();
  f.reconcile_total.Add({{"controller", controller}, {"result", result}}).Increment();
  if (result == "error") f.reconcile_errors.Add({{"controller", controller}}).Increment();
  f.reconcile_time.Add({{"controller", controller}}, ReconcileBuckets()).Observe(seconds);
}

// Meant to run before a controller's workers begin, because it puts the active count back to 0.
void SetWorkers(const std::string& controller, int max_workers) {
  F().max_workers.Add({{"controller", controller}}).Set(max_workers);
  F().active_workers.Add({{"controller", controller}}).Set(0);
  // Add alone creates the series at 0. The error counter and the totals for the results below are
  // thus exported before the first reconcile, and a rate over them does not miss the first
  // increase.
  F().reconcile_errors.Add({{"controller", controller}});
  for (const char* r : {"success", "error", "requeue", "requeue_after"})
    F().reconcile_total.Add({{"controller", controller}, {"result", r}});
}

// Changes the gauge by delta instead of setting it, so workers can report independently without
// knowing the total.
void AddActiveWorker(const std::string& controller, int delta) {
  F().active_workers.Add({{"controller", controller}}).Increment(delta);
}

// Looks the series up once and returns functions that hold direct pointers, which saves a label
// lookup on every queue operation. The pointers stay valid because the families are never freed
// and nothing here removes a series.
QueueMetrics ForQueue(const std::string& name) {
  auto& f = F();
  // Both labels carry the same queue name.
  prometheus::Labels l{{"controller", name}, {"name", name}};
  auto* depth = &f.depth.Add(l);
  auto* adds = &f.adds.Add(l);
  auto* latency = &f.latency.Add(l, QueueBuckets());
  auto* work = &f.work.Add(l, QueueBuckets());
  auto* retries = &f.retries.Add(l);
  QueueMetrics m;
  // Takes the current depth, not a change, so the latest call wins.
  m.depth = [depth](std::int64_t d) { depth->Set(static_cast<double>(d)); };
  m.add = [adds] { adds->Increment(); };
  m.latency = [latency](double s) { latency->Observe(s); };
  m.work_duration = [work](double s) { work->Observe(s); };
  m.retry = [retries] { retries->Increment(); };
  return m;
}

void SetLeader(const std::string& lock_name, bool leader) {
  // The series for a lock first appears with the first call for its name, even when that call
  // reports false.
  F().leader.Add({{"name", lock_name}}).Set(leader ? 1 : 0);
}

void InstallMetrics(HttpServer& srv) {
  // Gathers anew on each request, so a scrape sees current values.
  srv.Handle("/metrics", [](const HttpRequest&) {
    HttpResponse r;
    // Names the Prometheus text format, which is what the serializer in Gather writes.
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = Gather();
    return r;
  });
}

}  // namespace ostrel::ctrl::metrics

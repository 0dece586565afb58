// Figures of the controller runtime against the local control plane: resident
// memory with an empty cache and with N cached ConfigMaps, and reconciles per
// second of a test controller that reads each object from the cache.
//   runtime_bench [N]   (KUBECONFIG names the server)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/ctrl/manager.h"
#include "platform/json/json.h"

using namespace ostrel;
using namespace std::chrono_literals;

// Reads the VmRSS line of /proc/self/status; stol skips the blanks after the six-character label
// and stops before the unit. Gives -1 when there is no such line.
static long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto cfg = kube::GetConfig();
  if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().c_str()), 1;
  // Set before the client and the manager are made, since both are built from this config.
  cfg->qps = 500;
  cfg->burst = 1000;
  auto api = kube::Client::New(*cfg);
  if (!api) return 1;
  // A random suffix keeps the objects of one run apart from those an earlier run may have left.
  std::string ns = "bench-" + std::to_string(std::random_device{}() % 1000000);
  (void)(*api)->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  for (int i = 0; i < n; ++i) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "cm-" + std::to_string(i)}, {"namespace", ns}}},
                      {"data", {{"key", std::string(200, 'x')}}}};
    if (auto r = (*api)->Create(cm); !r) return std::fprintf(stderr, "%s\n", r.error().Text().c_str()), 1;
  }

  ctrl::ManagerOptions o;
  o.cacheNamespaces = {ns};
  o.metricsBindAddress = "0";
  auto mgr = ctrl::Manager::New(*cfg, o);
  if (!mgr) return 1;
  // Taken before Start and before an informer is asked for, so it holds the manager's own cost
  // without cached objects.
  long idle = RssKiB();
  std::atomic<int> done{0};
  const kube::Writer& client = (*mgr)->GetClient();
  auto& c = (*mgr)->NewController(ctrl::ControllerOptions{"bench", 1, {}, {}},
                                  [&](std::stop_token, const ctrl::Request& r) -> ctrl::ReconcileResult {
                                    (void)client.Get(kube::ConfigMaps, r.namespace_, r.name);
                                    // Atomic because the worker thread counts while the main
                                    // thread polls.
                                    done++;
                                    return ctrl::Result{};
                                  });
  c.Watch((*mgr)->GetCache().GetInformer(kube::ConfigMaps), ctrl::EnqueueRequestForObject());
  std::stop_source stop;
  // The clock starts before the manager does, so the first figure covers start-up, list, sync and
  // one reconcile per object.
  auto t0 = std::chrono::steady_clock::now();
  std::thread run([&] { (void)(*mgr)->Start(stop.get_token()); });
  while (done < n) std::this_thread::sleep_for(1ms);
  double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long cached = RssKiB();
  // A second round from the queue alone: the reconcile rate without the list.
  done = 0;
  auto t1 = std::chrono::steady_clock::now();
  // Requests go straight into the queue without a watch event, so this round times the queue, the
  // worker and the cached read.
  for (int i = 0; i < n; ++i) c.Queue().Add(ctrl::Request{ns, "cm-" + std::to_string(i)});
  while (done < n) std::this_thread::sleep_for(100us);
  double second = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  stop.request_stop();
  // The lambdas hold references to locals of main, so the manager's thread must end before they
  // go.
  run.join();
  std::printf("objects: %d\n", n);
  std::printf("rss_before_start_kib: %ld\n", idle);
  std::printf("rss_with_cache_kib: %ld\n", cached);
  std::printf("list_sync_and_reconcile_all_s: %.3f\n", first);
  // For example, 1000 objects in 0.05 s print as 20000.
  std::printf("reconciles_per_second (1 worker, cached get): %.0f\n", n / second);
  (void)(*api)->Delete(kube::Namespaces, "", ns);
  return 0;
}

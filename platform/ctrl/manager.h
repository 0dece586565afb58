#pragma once
// The manager: owns the API client, the shared cache, the cached client, the
// event recorders, the probe and metrics servers and the controllers, and
// runs them as tasks until stopped. Tasks that need leader election (the
// controllers) start only once this replica holds the Lease; the others
// (caches, servers) run on every replica. A stop waits for the tasks for the
// graceful shutdown time-out; losing the Lease returns at once.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ctrl/cache.h"
#include "platform/ctrl/client.h"
#include "platform/ctrl/controller.h"
#include "platform/ctrl/healthz.h"
#include "platform/ctrl/leader.h"
#include "platform/ctrl/recorder.h"
#include "platform/ctrl/webhook_server.h"
#include "platform/kube/client.h"
#include "platform/logr/logr.h"

namespace ostrel::ctrl {

// A task: `start` blocks until its stop token is requested and returns "" or
// the error that ends the manager.
struct Runnable {
  std::string name;
  bool needLeaderElection = false;
  std::function<std::string(std::stop_token)> start;
};

inline constexpr const char* kServiceAccountNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

struct ManagerOptions {
  // Namespaces the cache holds; empty (or holding "") = all.
  std::vector<std::string> cacheNamespaces;
  std::string metricsBindAddress = ":8080";  // "0" = no metrics endpoint
  std::string healthProbeBindAddress;        // "" = no probe endpoint
  std::string readinessEndpointName = "/readyz";
  std::string livenessEndpointName = "/healthz";
  bool leaderElection = false;
  std::string leaderElectionID;
  std::string leaderElectionNamespace;  // "" = the service account's namespace
  std::string serviceAccountNamespaceFile = kServiceAccountNamespaceFile;
  std::chrono::milliseconds leaseDuration{15000};
  std::chrono::milliseconds renewDeadline{10000};
  std::chrono::milliseconds retryPeriod{2000};
  bool leaderElectionReleaseOnCancel = false;
  std::chrono::milliseconds gracefulShutdownTimeout{30000};
  logr::Logger logger;
};

class Manager {
 public:
  static std::expected<std::unique_ptr<Manager>, std::string> New(const kube::Config& cfg, ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::string AddHealthzCheck(const std::string& name, Checker c) { return healthz_.AddCheck(name, std::move(c)); }
  std::string AddReadyzCheck(const std::string& name, Checker c) { return readyz_.AddCheck(name, std::move(c)); }
  void Add(Runnable r);
  // A webhook server, bound when the manager starts (a failure ends the
  // start) and served on every replica.
  void AddWebhookServer(std::unique_ptr<WebhookServer> s) { webhooks_.push_back(std::move(s)); }
  // A controller owned by the manager, started with the leader's tasks after
  // the caches have synced.
  Controller& NewController(ControllerOptions opts, ReconcileFunc reconcile);

  const kube::Writer& GetClient() const { return *client_; }  // cached reads
  const kube::Client& GetAPIReader() const { return *api_; }  // uncached
  Cache& GetCache() { return *cache_; }
  EventRecorder& GetEventRecorderFor(const std::string& name) { return recorders_->GetEventRecorderFor(name); }
  const logr::Logger& GetLogger() const { return opts_.logger; }
  const ManagerOptions& Options() const { return opts_; }
  // The bound ports once Start has begun serving (0 when not served).
  int HealthProbePort() const { return probePort_.load(); }
  int MetricsPort() const { return metricsPort_.load(); }
  // Whether this replica leads (always true without leader election, once started).
  bool Elected() const { return elected_.load(); }

  // Runs every task until `stop`; "" after an orderly stop.
  std::string Start(std::stop_token stop);

 private:
  explicit Manager(ManagerOptions opts) : opts_(std::move(opts)) {}

  ManagerOptions opts_;
  std::unique_ptr<kube::Client> api_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<CachedClient> client_;
  std::unique_ptr<RecorderProvider> recorders_;
  std::unique_ptr<LeaderElector> elector_;
  ProbeHandler healthz_;
  ProbeHandler readyz_;
  std::vector<Runnable> runnables_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  std::vector<std::unique_ptr<WebhookServer>> webhooks_;
  std::atomic<int> probePort_{0};
  std::atomic<int> metricsPort_{0};
  std::atomic<bool> elected_{false};
};

}  // namespace ostrel::ctrl

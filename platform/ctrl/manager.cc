/*
 * Assembles the API client, cache, recorders and optional elector, then runs servers, webhooks and
 * controllers until something ends the run. New builds the parts in dependency order, callers add
 * tasks and controllers, and Start launches them on detached threads. Those threads report through
 * a shared RunState, on which Start sleeps until a stop, a task error or a lost lease. Leader
 * tasks are launched by the election thread once the lease is held, or directly by Start when
 * there is no election.
 */
#include "platform/ctrl/manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/ctrl/http_server.h"
#include "platform/ctrl/metrics.h"

namespace ostrel::ctrl {
namespace {

// What the manager's tasks report back; shared with the task threads, which
// may outlive a manager that gave up waiting for them.
struct RunState {
  std::mutex mu;  // guards every member below
  std::condition_variable cv;
  int running = 0;
  // Errors in the order the tasks ended; the first one becomes the result of Start.
  std::vector<std::string> errors;
  bool leaderLost = false;
  bool stopRequested = false;
  // Set when the election thread ends. It launches the leader's tasks, so
  // until then a count of zero running tasks does not mean they have ended.
  bool electionEnded = false;
};

// Runs a task on a detached thread that owns copies of the state, the task and the token, so none
// of them depends on Start still being on the stack.
void Launch(const std::shared_ptr<RunState>& st, const Runnable& r, std::stop_token token) {
  {
    // Counted before the thread exists; otherwise a waiter could see zero while a task is about to
    // begin.
    std::lock_guard l(st->mu);
    ++st->running;
  }
  std::thread([st, r, token] {
    std::string err;
    // An exception leaving a thread would terminate the process, so standard ones become an error
    // text that carries the task's name.
    try {
      err = r.start(token);
    } catch (const std::exception& e) {
      err = r.name + ": " + e.what();
    }
    std::lock_guard l(st->mu);
    --st->running;
    // An empty text is a normal end: it lowers the count but does not stop the manager.
    if (!err.empty()) st->errors.push_back(err);
    st->cv.notify_all();
  }).detach();
}

}  // namespace

std::expected<std::unique_ptr<Manager>, std::string> Manager::New(const kube::Config& cfg, ManagerOptions opts) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Manager> m(new Manager(std::move(opts)));
  auto api = kube::Client::New(cfg);
  if (!api) return std::unexpected(api.error().Text());
  // Set before the rest, because the elector, cache, cached client and recorders are all built on
  // *api_.
  m->api_ = std::move(*api);
  if (m->opts_.leaderElection) {
    std::string ns = m->opts_.leaderElectionNamespace;
    // An explicitly configured namespace wins; the service account file is the fallback, and
    // having neither is an error.
    if (ns.empty()) ns = ReadNamespaceFile(m->opts_.serviceAccountNamespaceFile);
    if (ns.empty()) {
      return std::unexpected(std::string("unable to find leader election namespace: not running in-cluster, "
                                         "please specify LeaderElectionNamespace"));
    }
    if (m->opts_.leaderElectionID.empty()) {
      return std::unexpected(std::string("LeaderElectionID must be configured"));
    }
    LeaderElectionConfig lc{m->opts_.leaderElectionID, ns, LeaderIdentity(), m->opts_.leaseDuration,
                            m->opts_.renewDeadline, m->opts_.retryPeriod, m->opts_.leaderElectionReleaseOnCancel};
    m->elector_ = std::make_unique<LeaderElector>(*m->api_, lc, m->opts_.logger.WithName("leaderelection"));
  }
  m->cache_ = std::make_unique<Cache>(*m->api_, m->opts_.cacheNamespaces, m->opts_.logger.WithName("cache"));
  m->client_ = std::make_unique<CachedClient>(*m->api_, *m->cache_);
  m->recorders_ = std::make_unique<RecorderProvider>(*m->api_, m->opts_.logger.WithName("events"));
  return m;
}

Manager::~Manager() {
  controllers_.clear();
  // The cache is null when New returned early and drops a half-built manager.
  if (cache_) cache_->Stop();
}

// Tasks must be added before Start, which walks the list without a lock, partly on the election
// thread.
void Manager::Add(Runnable r) { runnables_.push_back(std::move(r)); }

Controller& Manager::NewController(ControllerOptions opts, ReconcileFunc reconcile) {
  // A logger without a sink is replaced by the manager's own.
  if (!opts.log.sink) opts.log = opts_.logger;
  controllers_.push_back(std::make_unique<Controller>(std::move(opts), std::move(reconcile)));
  // The raw pointer stays valid when controllers_ grows, since the vector holds owning pointers
  // and not the controllers themselves.
  Controller* c = controllers_.back().get();
  Cache* cache = cache_.get();
  Add(Runnable{"controller " + c->Name(), true, [c, cache](std::stop_token st) -> std::string {
                 // If the wait for the caches fails, the task ends without an error and the
                 // controller is not started.
                 if (!cache->WaitForCacheSync(st)) return {};
                 c->Start(st);
                 return {};
               }});
  return *c;
}

std::string Manager::Start(std::stop_token stop) {
  auto st = std::make_shared<RunState>();
  // Tasks watch this source and not the caller's token, so a task error or a lost lease can stop
  // them as well.
  std::stop_source run;
  // Runs on the thread that requests the stop, or right here if it was requested already. Setting
  // the flag under the lock keeps the wait below from missing it.
  std::stop_callback onStop(stop, [st] {
    std::lock_guard l(st->mu);
    st->stopRequested = true;
    st->cv.notify_all();
  });

  // Servers first, on every replica: a bind failure ends the start.
  std::unique_ptr<HttpServer> probes, metricsSrv;
  if (!opts_.healthProbeBindAddress.empty() && opts_.healthProbeBindAddress != "0") {
    probes = std::make_unique<HttpServer>(opts_.healthProbeBindAddress);
    InstallProbes(*probes, healthz_, readyz_);
    if (auto e = probes->Start(); !e.empty()) return e;
    probePort_ = probes->Port();
    opts_.logger.Info("Starting server", "kind", "health probe", "addr", opts_.healthProbeBindAddress);
  }
  if (!opts_.metricsBindAddress.empty() && opts_.metricsBindAddress != "0") {
    metricsSrv = std::make_unique<HttpServer>(opts_.metricsBindAddress);
    metrics::InstallMetrics(*metricsSrv);
    if (auto e = metricsSrv->Start(); !e.empty()) return e;
    metricsPort_ = metricsSrv->Port();
    opts_.logger.Info("Starting metrics server", "path", "/metrics", "addr", opts_.metricsBindAddress);
  }

  for (auto& w : webhooks_) {
    // Binding happens on this thread so that a failure can be returned; serving goes to a task.
    if (auto e = w->Listen(); !e.empty()) return e;
    WebhookServer* srv = w.get();
    Launch(st, Runnable{"webhook server", false, [srv](std::stop_token t) -> std::string {
                          srv->Serve(t);
                          return {};
                        }},
           run.get_token());
    opts_.logger.Info("Starting webhook server", "port", srv->Port());
  }

  cache_->Start();
  for (const auto& r : runnables_) {
    if (!r.needLeaderElection) Launch(st, r, run.get_token());
  }
  auto startLeaderTasks = [this, st, &run] {
    elected_ = true;
    for (const auto& r : runnables_) {
      if (r.needLeaderElection) Launch(st, r, run.get_token());
    }
  };
  std::jthread election;
  if (elector_) {
    // Publishes 0 from the start, so a waiting replica shows up as a backup.
    metrics::SetLeader(elector_->Config().name, false);
    election = std::jthread([this, st, token = run.get_token(), startLeaderTasks](std::stop_token) {
      bool lost = false;
      if (elector_->Acquire(token)) {
        startLeaderTasks();
        // Lost means held and then not renewed; a stop while still waiting for the lease leaves it
        // false.
        lost = !elector_->Renew(token);
      }
      std::lock_guard l(st->mu);
      st->leaderLost = lost;
      st->electionEnded = true;
      st->cv.notify_all();
    });
  } else {
    startLeaderTasks();
  }

  std::string result;
  // The calling thread set everything up and now only waits: what it freed
  // goes back to the allocator's shared lists.
  ReleaseThreadCache();
  {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->stopRequested || st->leaderLost || !st->errors.empty(); });
    // Checked first, so a lost lease takes precedence over task errors and skips the graceful
    // wait.
    if (st->leaderLost) {
      l.unlock();
      // The tasks are abandoned: the process is expected to end now.
      run.request_stop();
      // Without this, the jthread destructor would join the election thread on return.
      election.detach();
      (void)probes.release();
      (void)metricsSrv.release();
      return "leader election lost";
    }
    if (!st->errors.empty()) result = st->errors.front();
  }

  opts_.logger.Info("Stopping and waiting for non leader election runnables");
  run.request_stop();
  cache_->Stop();
  auto deadline = std::chrono::steady_clock::now() + opts_.gracefulShutdownTimeout;
  bool ended;
  {
    std::unique_lock l(st->mu);
    // The election thread must have ended too, because it could still launch tasks after the count
    // has reached zero. All tasks share one deadline.
    ended = st->cv.wait_until(l, deadline, [&] { return st->running == 0 && (!elector_ || st->electionEnded); });
  }
  if (election.joinable()) {
    if (ended) {
      // The flag is set in the thread's last steps, so this join is short.
      election.join();
    } else {
      election.detach();
    }
  }
  // Stopped after the wait, so probes and metrics can still be served while tasks wind down.
  if (probes) probes->Stop();
  if (metricsSrv) metricsSrv->Stop();
  if (!ended) {
    std::string grace = logr::FieldValue(opts_.gracefulShutdownTimeout).Text();
    return "failed waiting for all runnables to end within grace period of " + grace + ": context deadline exceeded";
  }
  opts_.logger.Info("Wait completed, proceeding to shutdown the manager");
  return result;
}

}  // namespace ostrel::ctrl

#include "platform/ctrl/controller.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/ctrl/metrics.h"

namespace ostrel::ctrl {

Controller::Controller(ControllerOptions opts, ReconcileFunc reconcile)
    : opts_(std::move(opts)), reconcile_(std::move(reconcile)) {
  auto qopts = opts_.queue;
  qopts.metrics = metrics::ForQueue(opts_.name);
  queue_ = std::make_unique<RateLimitingQueue>(qopts);
  if (opts_.maxConcurrentReconciles < 1) opts_.maxConcurrentReconciles = 1;
  opts_.log = opts_.log.WithValues("controller", opts_.name);
}

Controller::~Controller() { queue_->ShutDown(); }

void Controller::Watch(Informer& informer, MapFunc map, std::vector<Predicate> predicates) {
  std::vector<Predicate> ps = global_;
  ps.insert(ps.end(), predicates.begin(), predicates.end());
  RateLimitingQueue* q = queue_.get();
  auto enqueue = [q, map](const json::Value& obj) {
    for (const auto& r : map(obj)) {
      if (!r.name.empty()) q->Add(r);
    }
  };
  // An update maps both versions of the object, but a request they share is
  // added once: added twice, a worker could take the first before the second
  // arrives and reconcile the one change twice.
  auto enqueueBoth = [q, map](const json::Value& o, const json::Value& n) {
    std::vector<Request> rs = map(o);
    for (auto& r : map(n)) {
      if (std::find(rs.begin(), rs.end(), r) == rs.end()) rs.push_back(std::move(r));
    }
    for (const auto& r : rs) {
      if (!r.name.empty()) q->Add(r);
    }
  };
  ResourceEventHandler h;
  h.OnAdd = [ps, enqueue](const json::Value& o) {
    if (Passes(ps, CreateEvent{o})) enqueue(o);
  };
  h.OnUpdate = [ps, enqueueBoth](const json::Value& o, const json::Value& n) {
    if (Passes(ps, UpdateEvent{o, n})) enqueueBoth(o, n);
  };
  h.OnDelete = [ps, enqueue](const json::Value& o) {
    if (Passes(ps, DeleteEvent{o})) enqueue(o);
  };
  informer.AddEventHandler(std::move(h));
}

void Controller::Start(std::stop_token stop) {
  metrics::SetWorkers(opts_.name, opts_.maxConcurrentReconciles);
  opts_.log.Info("Starting workers", "worker count", opts_.maxConcurrentReconciles);
  {
    // Declared first so that it outlives the workers: they end once the
    // queue is shut down, and leaving the block joins them.
    std::stop_callback onStop(stop, [this] { queue_->ShutDown(); });
    std::vector<std::jthread> workers;
    for (int i = 1; i < opts_.maxConcurrentReconciles; ++i) {
      workers.emplace_back([this, stop](std::stop_token) { Worker(stop); });
    }
    // The calling thread is the first worker.
    Worker(stop);
  }
  opts_.log.Info("All workers finished");
}

void Controller::Worker(std::stop_token stop) {
  while (auto req = queue_->Get()) {
    metrics::AddActiveWorker(opts_.name, 1);
    ReconcileOne(stop, *req);
    metrics::AddActiveWorker(opts_.name, -1);
    queue_->Done(*req);
    // About to wait for work: the memory this thread freed goes back to the
    // allocator's shared lists rather than idling in its own cache.
    if (queue_->Len() == 0) ReleaseThreadCache();
  }
}

void Controller::ReconcileOne(std::stop_token stop, const Request& req) {
  auto start = std::chrono::steady_clock::now();
  ReconcileResult r;
  try {
    r = reconcile_(stop, req);
  } catch (const std::exception& e) {
    r = std::unexpected(std::string("reconciler panic: ") + e.what());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    queue_->AddRateLimited(req);
    metrics::ObserveReconcile(opts_.name, "error", secs);
    opts_.log.Error(r.error(), "Reconciler error", "namespace", req.namespace_, "name", req.name);
  } else if (r->requeueAfter.count() > 0) {
    queue_->Forget(req);
    queue_->AddAfter(req, r->requeueAfter);
    metrics::ObserveReconcile(opts_.name, "requeue_after", secs);
  } else if (r->requeue) {
    queue_->AddRateLimited(req);
    metrics::ObserveReconcile(opts_.name, "requeue", secs);
  } else {
    queue_->Forget(req);
    metrics::ObserveReconcile(opts_.name, "success", secs);
  }
}

}  // namespace ostrel::ctrl

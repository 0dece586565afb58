/*
 * Brings one Connector resource in line with a Connect cluster through the REST API: it writes the
 * connector's configuration, carries out operations asked for by annotation, restarts failed tasks
 * and records the result. Reconcile reads the resource, lets the finalizer and block steps end the
 * pass early, then runs apply, which resolves the endpoint, writes the configuration when needed,
 * runs manualOperations and ends in status. These steps change one cr in memory and share a
 * Request, whose stored field tracks the last status written. Reconcile then stores a status that
 * differs from it, and the metadata last.
 */
#include "internal/controller/day2/connector.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/controller/day2/skeleton.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/controller_pkg/ownerref.h"
#include "pkg/errors/wrap.h"
#include "pkg/k8s/errors.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/frame/frame.h"
#include "pkg/transformers/discovery/discovery.h"
#include "pkg/transformers/util/util.h"

namespace ostrel::controller::day2 {

namespace frame = transformers::day2::frame;
using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

constexpr char kConfigVersionKey[] = "__internal.config.version";
constexpr char kKind[] = "connector";

errors::ErrorValue Input(std::string text) { return errors::E(errors::KindInputValidationError, std::move(text)); }
errors::ErrorValue App(const errors::ErrorValue& err) { return errors::E(errors::KindAppIssue, err); }

bool AnnotationTrue(const kube::ObjectMeta& meta, const char* key) {
  auto it = meta.annotations.find(key);
  return it != meta.annotations.end() && gotext::EqualFold(it->second, "true");
}

std::string DesiredName(const v1beta1::Connector& cr) {
  return cr.spec.name.empty() ? cr.metadata.name : std::string(cr.spec.name);
}

// The endpoint and the Connect resource it was found through (none for an
// explicit endpoint).
struct Endpoint {
  std::string url;
  std::optional<v1beta1::Connect> connect;
};

// Settles the endpoint in one of two ways. An explicit endpoint is returned at once, with no
// discovery and no check of the phase. Otherwise the Connect resource is looked up and has to be
// RUNNING, with an internal endpoint in its status.
errors::Result<Endpoint> ConnectRestEndpoint(const transformers::day2::kafkarest::Collaborators& rest,
                                             const v1beta1::Connector& cr) {
  const auto& section = cr.spec.connectRest;
  if (section && !std::string(section->endpoint).empty()) return Endpoint{std::string(section->endpoint), {}};
  std::string name, ns = cr.metadata.namespace_;
  if (cr.spec.connectClusterRef) {
    name = cr.spec.connectClusterRef->name;
    if (!cr.spec.connectClusterRef->namespace_.empty()) ns = cr.spec.connectClusterRef->namespace_;
  }
  auto found = rest.Discovery()->ConnectCluster(name, ns);
  if (found.err) return std::unexpected(found.err);
  if (!found.resource) return std::unexpected(errors::E(errors::KindDiscoveryIssue, "connect cluster not found"));
  const v1beta1::Connect& connect = *found.resource;
  if (connect.status.phase != "RUNNING") {
    return std::unexpected(errors::E(errors::KindClusterProvisioning,
                                     errors::New("connect cluster [" + connect.metadata.name +
                                                 "] is not in running state")));
  }
  if (connect.status.restConfig.internalEndpoint.empty()) {
    return std::unexpected(errors::E(errors::KindDiscoveryIssue,
                                     errors::New("restApi endpoint in connect cluster [" + connect.metadata.name +
                                                 "] status API not found")));
  }
  if (connect.status.authorizationType == "rbac" && (!section || !section->authentication)) {
    return std::unexpected(
        Input("authentication is enabled for connect rest api for a cluster [" + connect.metadata.name + "]"));
  }
  return Endpoint{connect.status.restConfig.internalEndpoint, connect};
}

}  // namespace

// No policy gives OnFailure with the default limit. A zero maxRetry under OnFailure counts as
// unset and gets the default as well, so zero does not switch restarts off; other types pass
// through unchanged.
v1beta1::RestartPolicy EffectiveRestartPolicy(const std::optional<v1beta1::RestartPolicy>& policy) {
  if (!policy) return {"OnFailure", DefaultRestartMaxRetry};
  v1beta1::RestartPolicy out = *policy;
  if (out.type == "OnFailure" && out.maxRetry == 0) out.maxRetry = DefaultRestartMaxRetry;
  return out;
}

// The resource's configs are laid over the three derived entries, so a key present in both keeps
// the value from configs: taskMax 3 with "tasks.max" set to "5" yields "5".
connect_rest::ConfigMap getOrderedConfigs(const v1beta1::Connector& cr, std::string_view desiredName) {
  connect_rest::ConfigMap out{{"connector.class", cr.spec.class_},
                              {"tasks.max", std::to_string(cr.spec.taskMax)},
                              {"name", std::string(desiredName)}};
  for (const auto& [k, v] : cr.spec.configs) out[k] = v;
  return out;
}

// Sorts the reported tasks by state: FAILED ones go into the map, RUNNING ones are counted and
// others are left out. The map is built afresh, so a task seen running again loses its old retry
// count and starts from 0 at its next failure.
desiredTaskStatus getDesiredTaskStatus(const v1beta1::Connector& cr, const connect_rest::ConnectorStatus& status,
                                       std::int32_t maxRetry, const log::Logger& log) {
  desiredTaskStatus out;
  for (const auto& task : status.Tasks) {
    if (task.State == "FAILED") {
      log.Info("task failed", "taskId", task.Id, "errorMessage", task.Message);
      const std::string key = "task-" + std::to_string(task.Id);
      std::int32_t previous = 0;
      if (auto it = cr.status.failedTasks.find(key); it != cr.status.failedTasks.end()) previous = it->second.retryCount;
      v1beta1::TaskStatus t{task.Id, task.WorkerId, previous};
      out.failedTasksMap[key] = t;
      // With maxRetry 10, a task that has had 9 restarts is still retriable; at 10 it stays in the
      // map as failed but is not restarted.
      if (previous < maxRetry) out.failedRetriableTasks.push_back(t);
    } else if (task.State == "RUNNING") {
      ++out.runningTasksCount;
    }
  }
  return out;
}

std::map<std::string, v1beta1::TaskStatus> restartFailedRetriableTasks(
    const http::RequestContext& ctx, const std::string& desiredName, const connect_rest::ConnectRestClient& client,
    std::map<std::string, v1beta1::TaskStatus> failedTasks, const std::vector<v1beta1::TaskStatus>& restart,
    const log::Logger& log) {
  std::vector<v1beta1::TaskStatus> done(restart);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // Each fetch_add hands out a different index, so no two threads touch the same element of done
    // and no lock is needed.
    for (std::size_t i; (i = next.fetch_add(1)) < done.size();) {
      if (auto st = client.RestartTask(ctx, desiredName, done[i].id); !st)
        log.Error(st.error(), "restart task " + std::to_string(done[i].id) + " failed");
      // The count goes up even when the request failed, so a worker that keeps refusing also uses
      // up the retries.
      ++done[i].retryCount;
    }
  };
  {
    // The calling thread takes a share of the work, so n parallel restarts need n - 1 extra
    // threads, and a single task needs none. The jthreads join when this block ends, which has to
    // happen before done is read below.
    std::vector<std::jthread> workers;
    const std::size_t n = std::min(done.size(), MaxParallelTaskRestarts);
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(worker);
    if (n > 0) worker();
  }
  for (const auto& t : done) failedTasks["task-" + std::to_string(t.id)] = t;
  return failedTasks;
}

// What one reconcile of a Connector carries between its steps.
struct ConnectorReconciler::Request {
  log::Logger log;
  http::RequestContext ctx;
  v1beta1::ConnectorStatus stored;  // the status the API server holds
};

ConnectorReconciler::ConnectorReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                                         ConnectRestClientFactory newClient)
    : c_(std::move(c)), base_(std::move(base)), newClient_(std::move(newClient)) {}

errors::Result<ConnectRestApiInfo> ConnectorReconciler::connectRest(const v1beta1::Connector& cr,
                                                                    const log::Logger&) const {
  auto endpoint = ConnectRestEndpoint(c_.Rest, cr);
  if (!endpoint) return std::unexpected(endpoint.error());
  ConnectRestApiInfo info;
  info.endpoint = endpoint->url;
  info.connectCluster = std::move(endpoint->connect);
  const auto& section = cr.spec.connectRest;
  const bool mtls = section && section->authentication && section->authentication->type == "mtls";
  if (section && section->authentication) {
    if (!c_.Rest.Readers.Authentication) return std::unexpected(errors::New("no authentication reader"));
    auto config = c_.Rest.Readers.Authentication(transformers::secrets::Resource(cr))
                      ->Day2RestClientAuthentication(section->authentication);
    if (!config) return std::unexpected(config.error());
    auto creds = kafka_rest::RestCredentials(*config);
    if (!creds) return std::unexpected(creds.error());
    info.auth = std::move(*creds);
  }
  auto timeout = annotations::GetHttpTimeout(cr.metadata.annotations);
  if (!timeout) return std::unexpected(timeout.error());
  info.httpClientConfig.TLSEnabled = http::IsTLSEndpoint(info.endpoint);
  info.httpClientConfig.TimeoutInSecond = static_cast<std::int32_t>(*timeout);
  if (info.httpClientConfig.TLSEnabled && mtls) {
    if (!section->tls)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       errors::New("missing client tls config when authType is mtls")));
    if (!c_.Rest.Readers.TLS) return std::unexpected(errors::New("no TLS reader"));
    auto tls = c_.Rest.Readers.TLS(transformers::secrets::Resource(cr))->Day2TLSClient(*section->tls, false, true);
    if (!tls) return std::unexpected(tls.error());
    info.httpClientConfig.MTLS = true;
    info.httpClientConfig.Certs = std::move(tls->ClientCerts);
  }
  return info;
}

errors::Result<std::unique_ptr<connect_rest::ConnectRestClient>> ConnectorReconciler::client(
    const ConnectRestApiInfo& info, const log::Logger& log) const {
  // A null pointer stands for no credentials. Both pointers reach into info, which the two callers
  // declare before the client, so it is destroyed after it.
  return newClient_(info.endpoint, info.auth ? &*info.auth : nullptr, log, &info.httpClientConfig);
}

// Runs the operations requested by annotation and clears each finished request in memory;
// Reconcile writes the metadata later. The first failed call returns at once and leaves its
// annotation set, so the next pass tries it again.
errors::Status ConnectorReconciler::manualOperations(Request& r, const std::string& desiredName,
                                                     v1beta1::Connector& cr,
                                                     const connect_rest::ConnectRestClient& client) const {
  if (cr.metadata.annotations.empty()) return {};
  auto& ann = cr.metadata.annotations;
  using Call = errors::Status (connect_rest::ConnectRestClient::*)(const http::RequestContext&,
                                                                  const std::string&) const;
  struct Op {
    const char* key;
    void (*condition)(const status::Annotations&, status::Conditions&);
    const char* message;
    Call call;
  };
  const Op ops[] = {
      {annotations::ConnectorPauseAnnotation, status::HandlePauseConnectorCondition, "pausing connector",
       &connect_rest::ConnectRestClient::PauseConnector},
      {annotations::ConnectorResumeAnnotation, status::HandleResumeConnectorCondition, "resuming connector",
       &connect_rest::ConnectRestClient::ResumeConnector},
      {annotations::ConnectorRestartAnnotation, status::HandleRestartConnectorCondition, "restarting connector",
       &connect_rest::ConnectRestClient::RestartConnector},
  };
  // The table order decides when several are set: with both pause and resume "true", the connector
  // is paused, then resumed, and both annotations end as "false".
  for (const Op& op : ops) {
    if (!AnnotationTrue(cr.metadata, op.key)) continue;
    op.condition(ann, cr.status.conditions);
    r.log.Info(op.message, "annotation", std::string(op.key));
    if (auto st = (client.*op.call)(r.ctx, desiredName); !st) return st;
    ann[op.key] = "false";
    op.condition(ann, cr.status.conditions);
  }
  auto task = ann.find(annotations::ConnectorRestartTaskAnnotation);
  if (task == ann.end() || task->second.empty()) return {};
  auto id = gotext::Atoi(task->second);
  if (!id) return std::unexpected(Input(id.error()));
  // Zero is a valid id, so "0" is accepted and "-1" is not. The upper bound keeps the cast below
  // exact: 2147483648 would not fit in an int32.
  if (*id < 0) return std::unexpected(Input("taskId can't be negative"));
  if (*id > INT32_MAX) return std::unexpected(Input("taskId " + task->second + " is out of range"));
  r.log.Info("restarting task", "annotation", std::string(annotations::ConnectorRestartTaskAnnotation));
  status::HandleRestartConnectorTaskCondition(ann, cr.status.conditions, *id);
  if (auto st = client.RestartTask(r.ctx, desiredName, static_cast<std::int32_t>(*id)); !st) return st;
  ann[annotations::ConnectorRestartTaskAnnotation] = "";
  status::HandleRestartConnectorTaskCondition(ann, cr.status.conditions, *id);
  return {};
}

// Reads the worker and the connector, restarts what has failed, then rebuilds the status from the
// answers. It returns true when the next pass should come soon: after a restart, or when the
// connector reports no state.
errors::Result<bool> ConnectorReconciler::status(Request& r, v1beta1::Connector& cr, const std::string& desiredName,
                                                 const connect_rest::ConnectRestClient& client) const {
  auto worker = client.GetConnectWorkerInfo(r.ctx);
  if (!worker) return std::unexpected(worker.error());
  auto connector = client.GetConnectorStatus(r.ctx, desiredName);
  if (!connector) return std::unexpected(connector.error());
  bool fast = false;
  // The connector itself is restarted whatever the restart policy says; the policy governs its
  // tasks alone.
  if (gotext::EqualFold(connector->ConnectorState.State, "FAILED")) {
    if (auto st = client.RestartConnector(r.ctx, desiredName); !st) return std::unexpected(st.error());
    fast = true;
  }
  const v1beta1::RestartPolicy policy = EffectiveRestartPolicy(cr.spec.restartPolicy);
  desiredTaskStatus tasks = getDesiredTaskStatus(cr, *connector, policy.maxRetry, r.log);
  if (policy.type == "OnFailure" && !tasks.failedRetriableTasks.empty()) {
    tasks.failedTasksMap = restartFailedRetriableTasks(r.ctx, desiredName, client, std::move(tasks.failedTasksMap),
                                                       tasks.failedRetriableTasks, r.log);
    fast = true;
  }
  auto generation = transformers::util::GetObservedGeneration(cr.metadata);
  if (!generation) return std::unexpected(generation.error());

  // Starting from an empty status drops whatever is not copied over here, so a field that has to
  // outlive a pass must be carried across explicitly, as the conditions and lastConfigVersion are.
  v1beta1::ConnectorStatus next;
  next.state = frame::StateCreated;
  // The application state is kept as it is; the reconcile sets it after
  // this step from the outcome of the whole apply.
  next.appState = cr.status.appState;
  next.kafkaClusterID = worker->KafkaClusterId;
  next.connectRestEndpoint = cr.status.connectRestEndpoint;
  next.conditions = cr.status.conditions;
  next.lastConfigVersion = cr.status.lastConfigVersion;
  next.connectorState = connector->ConnectorState.State;
  next.workerID = connector->ConnectorState.WorkerId;
  next.trace = connector->ConnectorState.Trace;
  next.tasksReady = std::to_string(tasks.runningTasksCount) + "/" + std::to_string(cr.spec.taskMax);
  next.failedTasksCount = static_cast<std::int32_t>(tasks.failedTasksMap.size());
  next.failedTasks = std::move(tasks.failedTasksMap);
  next.restartPolicy = policy;
  // Reached only after the configuration step has succeeded. A pass that fails earlier keeps the
  // old value, so after a spec change the next apply still sees a generation mismatch and writes
  // again.
  next.observedGeneration = *generation;
  // Compared before HandleCRConditions runs. A change that this call alone makes is not stored
  // here, but Reconcile finds it later against r.stored.
  const bool changed = !(next == cr.status);
  cr.status = std::move(next);
  status::HandleCRConditions(cr.metadata.annotations, cr.status.conditions);
  if (changed) {
    if (auto st = StoreStatus(*base_, cr); !st) return std::unexpected(st.error());
    r.stored = cr.status;
  }
  return fast || cr.status.connectorState.empty();
}

Outcome ConnectorReconciler::apply(Request& r, v1beta1::Connector& cr) const {
  if (auto boot = frame::BootstrapAppState(cr.status.appState, cr.status.state, cr.status.connectRestEndpoint);
      !boot.empty())
    cr.status.appState = boot;
  const std::string desiredName = DesiredName(cr);
  auto info = connectRest(cr, r.log);
  if (!info) return {result, info.error()};
  // The owner reference follows how the endpoint was found: set to the Connect resource when
  // discovered, removed when the endpoint is explicit. The helper works on a JSON copy, so just
  // the references are taken back, and UpdateMetadata saves them later.
  if (info->connectCluster) {
    json::Value child = k8s::ToObject(cr);
    if (auto st = controller_pkg::SetDay2ResourceControllerOwnerReference(k8s::ToObject(*info->connectCluster), child);
        !st)
      return {result, errors::E(errors::KindOperatorIssue, st.error())};
    if (auto back = k8s::FromObject<v1beta1::Connector>(child)) cr.metadata.ownerReferences = back->metadata.ownerReferences;
  } else {
    common::RemoveOwnerReferenceWithKind(cr.metadata, k8s::ResourceOf<v1beta1::Connector>().ApiVersion(), "Connect");
  }
  auto rest = client(*info, r.log);
  if (!rest) return {result, rest.error()};
  const connect_rest::ConnectRestClient& api = **rest;

  auto available = api.IsConnectorAvailable(r.ctx, desiredName);
  if (!available) return {result, App(available.error())};
  const connect_rest::ConfigMap desired = getOrderedConfigs(cr, desiredName);
  bool update = false;
  if (*available) {
    update = true;
    // The live configuration is read only when the resource's generation is already recorded as
    // observed and no force is asked for. Otherwise, or when the worker returns no configuration,
    // update stays true.
    if (!ForceReconcile(cr.metadata) && cr.metadata.generation == cr.status.observedGeneration) {
      auto current = api.GetConnectorConfig(r.ctx, desiredName);
      if (!current) return {result, App(current.error())};
      if (*current) {
        // With a version key, a stored "7" against a live "8" means the connector was written
        // elsewhere, so it is written again; an empty stored version has the same effect. Without
        // the key the full maps are compared, so one added entry is enough.
        auto v = (*current)->find(kConfigVersionKey);
        if (v != (*current)->end())
          update = cr.status.lastConfigVersion.empty() || cr.status.lastConfigVersion != v->second;
        else
          update = **current != desired;
      }
    }
  }
  if (!*available || update) {
    auto written = api.CreateOrUpdateConnector(r.ctx, desiredName, desired);
    if (!written) {
      cr.status.state = frame::StateError;
      return {result, errors::E(errors::KindAppIssue, frame::OpCreate, written.error())};
    }
    cr.status.appState = status::AppStateCreated;
    // Recorded after a successful write; deleteConnector takes ERROR with an empty endpoint to
    // mean that there is nothing to delete.
    cr.status.connectRestEndpoint = info->endpoint;
    if (*written) {
      if (auto v = (*written)->find(kConfigVersionKey); v != (*written)->end()) cr.status.lastConfigVersion = v->second;
    }
    r.log.Info("connector created");
  }
  // Operations need an existing connector, so they follow the write, and the status is read last
  // so that it is taken after them.
  if (auto st = manualOperations(r, desiredName, cr, api); !st) return {result, App(st.error())};
  auto fast = status(r, cr, desiredName, api);
  if (!fast) return {result, fast.error()};
  ReconcileResult next = *fast ? resultRequeueFast : resultRequeueForConnector;
  next.requeueAfter = common::RequeueInterval(next.requeueAfter);
  return {next, {}};
}

// Succeeds without a request when the status shows no created connector: no state yet, an error
// before an endpoint was recorded, or a failed create. Otherwise the connector is deleted under
// the same desired name that apply used, and a failed request is returned as an error.
errors::Status ConnectorReconciler::deleteConnector(Request& r, v1beta1::Connector& cr) const {
  if (cr.status.state.empty()) return {};
  if (cr.status.state == frame::StateError && cr.status.connectRestEndpoint.empty()) return {};
  if (cr.status.appState == status::AppStateFailed &&
      status::IsAppReadyConditionWithCreateFailed(cr.status.conditions))
    return {};
  auto info = connectRest(cr, r.log);
  if (!info) {
    // When access cannot be worked out, deletion still succeeds if the check finds that the owner
    // no longer exists, so the Connector does not wait for a cluster that is gone.
    if (controller_pkg::CheckIfOwnerReferenceNotExists(c_.Reader, k8s::ToObject(cr))) return {};
    return std::unexpected(info.error());
  }
  auto rest = client(*info, r.log);
  if (!rest) return std::unexpected(rest.error());
  if (auto st = (*rest)->DeleteConnector(r.ctx, DesiredName(cr)); !st) {
    r.log.Error(st.error(), "connector delete failed");
    return std::unexpected(errors::E(errors::KindAppIssue, frame::OpDelete, st.error()));
  }
  cr.status.appState = frame::AppStateDeleted;
  r.log.Info("connector deleted");
  return {};
}

Outcome ConnectorReconciler::Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const {
  using CR = v1beta1::Connector;
  Request r{RequestLogger(c_, ns, name), frame::RequestContext(stop), {}};
  auto read = ReadResource<CR>(c_, ns, name);
  if (!read) return read.error();
  LatencySample latency{.kind = kKind, .armed = true};
  CR cr = std::move(*read);

  // The finalizer step comes first: a blocked Connector is still deleted.
  controller_pkg::PreDeleteHookFns handler = [&](const kube::Writer&, const kube::Reader&, const json::Value&,
                                                 const log::Logger&) { return deleteConnector(r, cr); };
  // Either early step may end the pass. The handler captures r and cr by reference, so what
  // deleteConnector changes lands in this cr.
  if (auto done = FinalizerStep(c_, *base_, r.log, controller_pkg::ConnectorFinalizer, {handler}, cr)) return *done;
  if (auto blocked = BlockStep(*base_, r.log, cr)) return *blocked;

  // Taken after the early steps and before apply, so UpdateMetadata can tell what apply changed in
  // the annotations and owner references.
  const CR before = cr;
  r.stored = cr.status;
  Outcome outcome = apply(r, cr);
  const errors::ErrorValue applyErr = outcome.err;
  if (applyErr) {
    cr.status.state = frame::StateError;
    outcome = ApplyFailed(c_, r.log, kKind, cr.metadata, k8s::ToObject(cr), applyErr);
  }
  cr.status.appState = status::HandleAppReadyCondition(cr.status.appState, applyErr, cr.status.conditions);
  // The status step may have stored the status already.
  if (!(cr.status == r.stored)) {
    // A failed store returns before the metadata is written, so a cleared annotation is not saved
    // and its operation can run again on the next pass.
    if (auto st = StoreStatus(*base_, cr); !st) return {outcome.result, st.error()};
  }
  if (auto st = UpdateMetadata(c_, before, cr); !st) return {resultRequeueFast, st.error()};
  return outcome;
}

}  // namespace ostrel::controller::day2

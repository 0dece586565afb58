#pragma once
// The Connector reconciler: one connector on a Kafka Connect cluster,
// reached through a Connect resource (by reference, or the only one of the
// namespace) or an explicit REST endpoint. Every reconcile calls the Connect
// API: the connector is created or its configuration replaced when it
// changed, the pause, resume, restart and restart-task annotations are
// carried out and reset, a failed connector and, within the restart policy,
// its failed tasks are restarted, and the states are mirrored into the
// status. Deletion removes the connector from the workers.
//
// It has no transformer: its steps are the reconciler's own, on the
// day-2 skeleton (block, finalizer, error mapping, application state).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "internal/controller/connect_rest_access.h"
#include "internal/controller/day2/day2.h"
#include "pkg/connect-rest/connect_rest.h"

namespace ostrel::controller::day2 {

inline constexpr char ConnectorControllerName[] = "connector-controller";
inline constexpr std::int32_t DefaultRestartMaxRetry = 10;
// Failed tasks restarted at the same time within one reconcile.
inline constexpr std::size_t MaxParallelTaskRestarts = 8;

// Makes the Connect REST client of one request (NewConnectRestClient, or a
// stand-in in tests).
using ConnectRestClientFactory = std::function<errors::Result<std::unique_ptr<connect_rest::ConnectRestClient>>(
    const std::string& endpoint, const http::Credentials* auth, const log::Logger& log,
    const http::HTTPClientConfig* httpConfig)>;

// Absent: "OnFailure" with 10 retries; "OnFailure" with 0 retries: 10;
// anything else as it is.
v1beta1::RestartPolicy EffectiveRestartPolicy(const std::optional<v1beta1::RestartPolicy>& policy);

// "connector.class", "tasks.max" and "name" from the spec, then the
// spec's configs over them.
connect_rest::ConfigMap getOrderedConfigs(const v1beta1::Connector& cr, std::string_view desiredName);

struct desiredTaskStatus {
  std::map<std::string, v1beta1::TaskStatus> failedTasksMap;
  std::vector<v1beta1::TaskStatus> failedRetriableTasks;
  int runningTasksCount = 0;
};
// The failed tasks ("FAILED" exactly) with their previous retry counts,
// those below maxRetry to restart, and the running ones counted.
desiredTaskStatus getDesiredTaskStatus(const v1beta1::Connector& cr, const connect_rest::ConnectorStatus& status,
                                       std::int32_t maxRetry, const log::Logger& log);

// Restarts the tasks, at most MaxParallelTaskRestarts at a time, and
// returns the failed tasks map with each restarted task's retry count
// raised by one, whether its restart succeeded or not (a failure is logged).
std::map<std::string, v1beta1::TaskStatus> restartFailedRetriableTasks(
    const http::RequestContext& ctx, const std::string& desiredName, const connect_rest::ConnectRestClient& client,
    std::map<std::string, v1beta1::TaskStatus> failedTasks, const std::vector<v1beta1::TaskStatus>& restart,
    const log::Logger& log);

class ConnectorReconciler {
 public:
  ConnectorReconciler(Collaborators c, std::unique_ptr<controller_pkg::VanthClient> base,
                      ConnectRestClientFactory newClient);
  Outcome Reconcile(std::stop_token stop, std::string_view ns, std::string_view name) const;

  // How the resource reaches its Connect cluster (endpoint, credentials,
  // Connect resource, HTTP settings).
  errors::Result<ConnectRestApiInfo> connectRest(const v1beta1::Connector& cr, const log::Logger& log) const;

 private:
  struct Request;
  Outcome apply(Request& r, v1beta1::Connector& cr) const;
  errors::Result<std::unique_ptr<connect_rest::ConnectRestClient>> client(const ConnectRestApiInfo& info,
                                                                          const log::Logger& log) const;
  errors::Status deleteConnector(Request& r, v1beta1::Connector& cr) const;
  errors::Status manualOperations(Request& r, const std::string& desiredName, v1beta1::Connector& cr,
                                  const connect_rest::ConnectRestClient& client) const;
  errors::Result<bool> status(Request& r, v1beta1::Connector& cr, const std::string& desiredName,
                              const connect_rest::ConnectRestClient& client) const;

  Collaborators c_;
  std::unique_ptr<controller_pkg::VanthClient> base_;
  ConnectRestClientFactory newClient_;
};

}  // namespace ostrel::controller::day2

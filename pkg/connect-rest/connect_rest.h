#pragma once
// The operator's access to a Kafka Connect worker cluster's REST API, over
// the Connect API client (connect-api/): connectors (create or update,
// pause, resume, restart, delete, configuration, status), tasks (restart),
// the workers' version information and the installed plugins. The Connect
// and Connector reconcilers build one per reconcile pass.
//
// Every operation builds its request context from the caller's (whose stop
// token and deadline end the call early) and the client's credentials under
// "connect", so each operation fetches its own OAuth token. Failures are
// mapped by connectRestError: kind 16 for transport failures and error
// answers of the workers, kind 0 otherwise; three operations read a 404 as
// "nothing there". A client is never changed after it was built; one may
// serve several tasks at once (the Connector reconciler restarts the failed
// tasks of a connector in parallel).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/connect-rest/connect-api/connect_api.h"
#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/restapi/core/rest_error.h"

namespace ostrel::connect_rest {

using ConfigMap = connect_api::ConfigMap;
using connect_api::ConnectorPlugin;
using connect_api::ConnectorStatus;
using connect_api::ConnectWorkerInfo;
using connect_api::ValidatedConnectorConfig;

// The error record of a Connect answer ("error_code" 64-bit, "message").
using ConnectRestAPIError = restapi::core::APIErrorBody;

class ConnectRestClient {
 public:
  virtual ~ConnectRestClient() = default;

  // The configuration as the workers stored it; none when the answer had
  // none (or none that could be read).
  virtual errors::Result<std::optional<ConfigMap>> CreateOrUpdateConnector(const http::RequestContext& ctx,
                                                                           const std::string& name,
                                                                           const ConfigMap& config) const = 0;
  // A connector the workers do not know (404) counts as deleted.
  virtual errors::Status DeleteConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual errors::Result<ConnectWorkerInfo> GetConnectWorkerInfo(const http::RequestContext& ctx) const = 0;
  // None for a connector the workers do not know (404).
  virtual errors::Result<std::optional<ConfigMap>> GetConnectorConfig(const http::RequestContext& ctx,
                                                                      const std::string& name) const = 0;
  // The empty status for a connector the workers do not know (404).
  virtual errors::Result<ConnectorStatus> GetConnectorStatus(const http::RequestContext& ctx,
                                                             const std::string& name) const = 0;
  // True when the workers list a connector of exactly this name.
  virtual errors::Result<bool> IsConnectorAvailable(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual errors::Result<std::vector<ConnectorPlugin>> ListConnectorPlugins(const http::RequestContext& ctx) const = 0;
  virtual errors::Status PauseConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual errors::Status RestartConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual errors::Status RestartTask(const http::RequestContext& ctx, const std::string& name,
                                     std::int32_t taskId) const = 0;
  virtual errors::Status ResumeConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
  // Always kind 0 on failure: the Connect API client words the error itself.
  virtual errors::Result<std::optional<ValidatedConnectorConfig>> ValidateConnectorConfigs(
      const http::RequestContext& ctx, const std::string& pluginName, const ConfigMap& config) const = 0;
};

// A client for endpoint (scheme, host and port of the REST listener; nothing
// appended), the HTTP client of httpConfig (absent: all zero; its error,
// such as FIPS mode without TLS, is returned).
errors::Result<std::unique_ptr<ConnectRestClient>> NewConnectRestClient(const std::string& endpoint,
                                                                        const http::Credentials* auth,
                                                                        const log::Logger& log,
                                                                        const http::HTTPClientConfig* httpConfig);

// The error mapping of this client: the workers' error record gives
// "connect Rest API request failed: %v (%v)" (message, code), another answer
// of 400 or more "connect REST request failed: %s %s: %s" (method, URL,
// status line), a transport failure "%s %s" (basePath, cause).
errors::ErrorValue connectRestError(std::string_view basePath, const errors::ErrorValue& err,
                                    const http::Response* httpResp, const log::Logger& log);

}  // namespace ostrel::connect_rest

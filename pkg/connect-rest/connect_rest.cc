/*
 * Adapts the Connect API client to the ConnectRestClient interface. An operation first turns the
 * caller's context into one that carries the stored credentials, then calls the API client, and
 * finally either returns the value or passes error and response through the shared mapping. Some
 * operations look for a 404 before the general error check and return an empty result for it. The
 * factory at the end builds the HTTP client first, because creating it can fail.
 */
#include "pkg/connect-rest/connect_rest.h"

#include <utility>

#include "pkg/common/settings.h"

namespace ostrel::connect_rest {

namespace core = ::ostrel::restapi::core;
namespace api = ::ostrel::connect_rest::connect_api;

namespace {

// The placeholders are filled in by the mapping. A 409 whose body has the message "rebalance"
// reads "connect Rest API request failed: rebalance (409)".
constexpr core::ErrorTexts kTexts{"connect Rest API request failed: {message} ({code})",
                                  "connect REST request failed: {method} {url}: {status}"};

class connectRestClient final : public ConnectRestClient {
 public:
  // The credentials are copied, so the pointer needs to be valid only during construction; null
  // means that the client has none.
  connectRestClient(const http::Credentials* auth, std::string basePath, api::Configuration cfg, log::Logger log)
      : basePath_(std::move(basePath)), apiClient_(std::make_unique<api::ConnectAPIClient>(std::move(cfg))),
        log_(std::move(log)) {
    if (auth != nullptr) auth_ = *auth;
  }

  errors::Result<std::optional<ConfigMap>> CreateOrUpdateConnector(const http::RequestContext& caller,
                                                                   const std::string& name,
                                                                   const ConfigMap& config) const override {
    auto r = connect().CreateOrUpdateConnector(Context(caller), name, config);
    if (r.Error) return Fail(r);
    log_.Info("connector created or updated", "connector", name);
    // May hold no configuration although the write succeeded, when the worker's answer had none
    // that could be read.
    return std::move(r.Value);
  }

  errors::Status DeleteConnector(const http::RequestContext& caller, const std::string& name) const override {
    auto r = connect().DeleteConnector(Context(caller), name);
    // Has to come before the error check: a 404 also sets r.Error, so in the other order it would
    // be reported as a failure. Nothing is logged, since nothing was deleted.
    if (core::NotFound(r)) return {};
    if (r.Error) return Fail(r);
    log_.Info("connector deleted", "connector", name);
    return {};
  }

  errors::Result<ConnectWorkerInfo> GetConnectWorkerInfo(const http::RequestContext& caller) const override {
    auto r = connect().GetConnectWorkerInfo(Context(caller));
    if (r.Error) return Fail(r);
    return std::move(r.Value);
  }

  errors::Result<std::optional<ConfigMap>> GetConnectorConfig(const http::RequestContext& caller,
                                                              const std::string& name) const override {
    auto r = connect().GetConfig(Context(caller), name);
    // No map at all means an unknown connector, which differs from an empty map, the result for a
    // known one whose configuration is empty.
    if (core::NotFound(r)) return std::nullopt;
    if (r.Error) return Fail(r);
    log_.Info("get connector config", "connector", name);
    return std::move(r.Value);
  }

  errors::Result<ConnectorStatus> GetConnectorStatus(const http::RequestContext& caller,
                                                     const std::string& name) const override {
    auto r = connect().CheckStatus(Context(caller), name);
    // Callers get no error here and have to recognise the missing connector by the default status.
    if (core::NotFound(r)) return ConnectorStatus{};
    if (r.Error) return Fail(r);
    log_.Info("get connector status", "connector", name);
    return std::move(r.Value);
  }

  errors::Result<bool> IsConnectorAvailable(const http::RequestContext& caller, const std::string& name) const override {
    auto r = connect().ConnectorExists(Context(caller), name);
    // ConnectorExists also gives false when the listing fails, so returning r.Value without this
    // check would report an unreachable worker as a missing connector.
    if (r.Error) return Fail(r);
    return r.Value;
  }

  errors::Result<std::vector<ConnectorPlugin>> ListConnectorPlugins(const http::RequestContext& caller) const override {
    auto r = plugins().GetConnectorPlugins(Context(caller));
    if (r.Error) return Fail(r);
    return std::move(r.Value);
  }

  errors::Status PauseConnector(const http::RequestContext& caller, const std::string& name) const override {
    return Step(connect().PauseConnector(Context(caller), name), "connector paused", name);
  }
  errors::Status RestartConnector(const http::RequestContext& caller, const std::string& name) const override {
    return Step(connect().RestartConnector(Context(caller), name), "connector restarted", name);
  }
  errors::Status ResumeConnector(const http::RequestContext& caller, const std::string& name) const override {
    return Step(connect().ResumeConnector(Context(caller), name), "connector resumed", name);
  }

  errors::Status RestartTask(const http::RequestContext& caller, const std::string& name,
                             std::int32_t taskId) const override {
    // Does not go through Step, because its log entry also carries the task id.
    auto r = connect().RestartTask(Context(caller), name, taskId);
    if (r.Error) return Fail(r);
    log_.Info("connector task restarted", "connector", name, "taskId", taskId);
    return {};
  }

  errors::Result<std::optional<ValidatedConnectorConfig>> ValidateConnectorConfigs(
      const http::RequestContext& caller, const std::string& pluginName, const ConfigMap& config) const override {
    auto r = plugins().ValidateConnectorPluginConfigs(Context(caller), pluginName, config);
    // Reached when the call fails, not when the worker finds mistakes in the configuration; those
    // are listed in the returned value.
    if (r.Error) return Fail(r);
    return std::move(r.Value);
  }

 private:
  const api::ConnectAPI& connect() const { return apiClient_->ConnectAPIService; }
  const api::ConnectorPluginAPI& plugins() const { return apiClient_->ConnectorPluginAPIService; }

  // Shared ending of pause, restart and resume. The API call is made while the argument is
  // evaluated, so the success message is logged after the worker has accepted the request.
  errors::Status Step(const api::Outcome<void>& r, std::string_view done, const std::string& name) const {
    if (r.Error) return Fail(r);
    log_.Info(done, "connector", name);
    return {};
  }

  // Runs anew for every operation. The key kConnect must be the one the API client looks under;
  // credentials filed under another key would not be sent.
  http::RequestContext Context(const http::RequestContext& caller) const {
    return http::GetAuthenticationContext(caller, auth_ ? &*auth_ : nullptr, http::kConnect,
                                          *apiClient_->GetConfig().HTTPClient);
  }

  // A template because the outcomes differ in their value type; only Error and Response are used.
  // Response is empty when no answer arrived, for example when no token could be fetched, and is
  // then passed on as null. The std::unexpected result converts to the return type of whichever
  // operation failed.
  template <class O>
  std::unexpected<errors::ErrorValue> Fail(const O& o) const {
    return std::unexpected(
        connectRestError(apiClient_->GetConfig().BasePath, o.Error, o.Response ? &*o.Response : nullptr, log_));
  }

  std::optional<http::Credentials> auth_;
  std::string basePath_;
  // Owns the API client, so the references that connect() and plugins() return last as long as
  // this object.
  std::unique_ptr<api::ConnectAPIClient> apiClient_;
  log::Logger log_;
};

}  // namespace

errors::Result<std::unique_ptr<ConnectRestClient>> NewConnectRestClient(const std::string& endpoint,
                                                                        const http::Credentials* auth,
                                                                        const log::Logger& log,
                                                                        const http::HTTPClientConfig* httpConfig) {
  std::optional<http::HTTPClientConfig> settings;
  // Copies the caller's settings; a null pointer leaves them absent.
  if (httpConfig != nullptr) settings = *httpConfig;
  auto client = http::NewHttpClient(settings, common::FipsMode());
  // Must precede the dereference below, since a failed result holds no client.
  if (!client) return std::unexpected(client.error());
  api::Configuration cfg;
  cfg.BasePath = endpoint;
  cfg.HTTPClient = std::move(*client);
  cfg.Logger = log;
  // The endpoint is used as given for the base path. The logger goes both to the API client,
  // through cfg, and to the wrapper, as each writes its own entries.
  return std::unique_ptr<ConnectRestClient>(std::make_unique<connectRestClient>(auth, endpoint, std::move(cfg), log));
}

// Keeps no state, so it can also be called without a client. GenericOpenAPIError is the type from
// which the mapping can take the body of an error answer; httpResp may be null.
errors::ErrorValue connectRestError(std::string_view basePath, const errors::ErrorValue& err,
                                    const http::Response* httpResp, const log::Logger& log) {
  return core::MapRESTError<api::GenericOpenAPIError>(kTexts, basePath, err, httpResp, log);
}

}  // namespace ostrel::connect_rest

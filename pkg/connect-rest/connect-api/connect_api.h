#pragma once
// The low-level client of the Kafka Connect REST API: the client record with
// its settings, the connector and task operations (ConnectAPI), the
// connector-plugin operations (ConnectorPluginAPI), and the small request
// builder every operation sends its one request with.
//
// Written by hand (thirteen operations), it keeps the rules of the Connect
// REST API's own clients rather than those of the generated ones:
//
// - every status below 400 is a success, and an error answer is this
//   package's GenericOpenAPIError (body and status line, never a model);
// - credentials come from the request context's "connect" slot: basic
//   credentials first, then a token, which replaces them;
// - no User-Agent, no default headers; pause, resume and the restarts send
//   an empty body (Content-Length 0) without Content-Type or Accept;
// - names are escaped as one path segment (http::PathSegment); the list and
//   delete URLs end in "/"; the worker's root is BasePath as it stands;
// - configurations are sent as compact JSON with sorted keys, "<", ">" and
//   "&" escaped, and no line feed.
//
// Each request ends with the context's stop token and deadline, and within
// the HTTP client's time-out.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/restapi/core/core.h"
#include "platform/json/raw.h"

namespace ostrel::connect_rest::connect_api {

using ConfigMap = std::map<std::string, std::string>;
template <class T>
using Outcome = restapi::core::Outcome<T>;

// ---------------------------------------------------------------------------
// Models (read with the rules of pkg/restapi/core/codec.h; a value of the
// wrong kind fails the whole decoding).

struct ConnectWorkerInfo {
  std::string Version;         // "version"
  std::string Commit;          // "commit"
  std::string KafkaClusterId;  // "kafka_cluster_id"
  friend bool operator==(const ConnectWorkerInfo&, const ConnectWorkerInfo&) = default;
};

struct ConnectorState {
  std::string State;     // "state"
  std::string WorkerId;  // "worker_id"
  std::string Trace;     // "trace"
  friend bool operator==(const ConnectorState&, const ConnectorState&) = default;
};

struct TaskState {
  std::int32_t Id = 0;   // "id"
  std::string State;     // "state"
  std::string WorkerId;  // "worker_id"
  std::string Message;   // "trace"
  friend bool operator==(const TaskState&, const TaskState&) = default;
};

struct ConnectorStatus {
  std::string Name;               // "name"
  connect_api::ConnectorState ConnectorState;  // "connector"
  std::vector<TaskState> Tasks;   // "tasks"
  std::string ConnectorType;      // "type"
  friend bool operator==(const ConnectorStatus&, const ConnectorStatus&) = default;
};

// The answer of the configuration PUT.
struct ConnectorResponse {
  std::string Name;                             // "name"
  std::optional<ConfigMap> Config;              // "config"
  std::optional<std::vector<json::Raw>> Tasks;  // "tasks"
  std::string Type;                             // "type"
};

struct ConnectorPlugin {
  std::string Class;    // "class"
  std::string Type;     // "type"
  std::string Version;  // "version"
  friend bool operator==(const ConnectorPlugin&, const ConnectorPlugin&) = default;
};

struct ConfigDefinition {
  std::string Name;          // "name"
  std::string Type;          // "type"
  bool Required = false;     // "required"
  std::string DefaultValue;  // "default_value"
  std::string Importance;    // "importance"
  std::string Documentation; // "documentation"
  std::string Group;         // "group"
  std::string Width;         // "width"
  std::string DisplayName;   // "display_name"
  std::vector<std::string> Dependents;  // "dependents"
  std::int32_t Order = 0;    // "order"
};

struct ConfigValue {
  std::string Name;   // "name"
  std::string Value;  // "value"
  std::vector<std::string> RecommendedValues;  // "recommended_values"
  std::vector<std::string> Errors;             // "errors"
  bool Visible = false;                        // "visible"
};

struct Configs {
  ConfigDefinition Definition;  // "definition"
  ConfigValue Value;            // "value"
};

struct ValidatedConnectorConfig {
  std::string Name;                 // "name"
  std::int32_t ErrorCount = 0;      // "error_count"
  std::vector<std::string> Groups;  // "groups"
  std::vector<connect_api::Configs> Configs;  // "configs"
};

// Decodes a body into a model with those rules; the error is the decoder's.
template <class T>
std::expected<void, std::string> Decode(std::string_view body, T& out);

// ---------------------------------------------------------------------------
// Errors.

// An answer with a status of 400 or more: the body as received and the
// status line ("409 Conflict"). Recognised by its type.
class GenericOpenAPIError final : public errors::ErrorBase {
 public:
  GenericOpenAPIError(std::string body, std::string error) : body_(std::move(body)), error_(std::move(error)) {}
  std::string Text() const override { return error_; }
  const std::string& Error() const { return error_; }
  const std::string& Body() const { return body_; }

 private:
  std::string body_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// The request builder.

// The body, the response (when one came) and the error of one request.
struct Exchange {
  std::string Body;
  std::optional<http::Response> Response;
  errors::ErrorValue Error;
};

class HttpRequestBuilder {
 public:
  virtual ~HttpRequestBuilder() = default;
  virtual Exchange ExecuteDelete() = 0;
  virtual Exchange ExecuteGet() = 0;
  virtual Exchange ExecutePost() = 0;
  virtual Exchange ExecutePut() = 0;
  // The time-out in seconds of a client the builder makes: WithTimeout's, or 30.
  virtual int GetTimeout() const = 0;
  virtual HttpRequestBuilder& WithBasicAuth(const http::BasicAuth& auth) = 0;
  // Stores the value under the name as given (one value per name).
  virtual HttpRequestBuilder& WithHeader(std::string name, std::string value) = 0;
  virtual HttpRequestBuilder& WithPayload(std::string payload) = 0;
  virtual HttpRequestBuilder& WithTimeout(int seconds) = 0;
  // Replaces the token source; its token replaces basic credentials.
  virtual HttpRequestBuilder& WithOAuth2Auth(std::shared_ptr<http::TokenSource> source) = 0;
};

// A builder for the URL endpoint: the context's "connect" credentials, stop
// token and deadline; the HTTP client (absent: one made on first use with
// the builder's time-out).
std::unique_ptr<HttpRequestBuilder> NewHttpRequestBuilder(const http::RequestContext& ctx, std::string endpoint,
                                                          std::optional<http::Client> client);

// ---------------------------------------------------------------------------
// The client.

// The operations read BasePath, HTTPClient and Logger only.
struct Configuration {
  std::string BasePath;  // the workers' REST endpoint; every URL begins with it
  std::string Host;
  std::string Scheme;
  std::map<std::string, std::string> DefaultHeader;
  std::string UserAgent;
  bool Debug = false;
  std::optional<http::Client> HTTPClient;
  std::optional<log::Logger> Logger;
};

class ConnectAPI {
 public:
  virtual ~ConnectAPI() = default;
  virtual Outcome<ConnectorStatus> CheckStatus(const http::RequestContext& ctx, const std::string& name) const = 0;
  // True when the worker lists a connector of exactly this name.
  virtual Outcome<bool> ConnectorExists(const http::RequestContext& ctx, const std::string& name) const = 0;
  // The configuration as the worker stored it; none (and no error) when the
  // answer has no body or no readable one.
  virtual Outcome<std::optional<ConfigMap>> CreateOrUpdateConnector(const http::RequestContext& ctx,
                                                                    const std::string& name,
                                                                    const ConfigMap& config) const = 0;
  virtual Outcome<void> DeleteConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual Outcome<ConfigMap> GetConfig(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual Outcome<ConnectWorkerInfo> GetConnectWorkerInfo(const http::RequestContext& ctx) const = 0;
  virtual Outcome<std::vector<std::string>> ListConnectors(const http::RequestContext& ctx) const = 0;
  virtual Outcome<void> PauseConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual Outcome<void> RestartConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual Outcome<void> RestartTask(const http::RequestContext& ctx, const std::string& name,
                                    std::int32_t taskId) const = 0;
  virtual Outcome<void> ResumeConnector(const http::RequestContext& ctx, const std::string& name) const = 0;
};

class ConnectorPluginAPI {
 public:
  virtual ~ConnectorPluginAPI() = default;
  virtual Outcome<std::vector<ConnectorPlugin>> GetConnectorPlugins(const http::RequestContext& ctx) const = 0;
  // A failed PUT becomes "could not validate connector %s: PUT %s failed:
  // %v"; an unreadable answer "could not unmarshall %s. reason=%v" (the
  // body cut to 512 bytes). Neither is a GenericOpenAPIError.
  virtual Outcome<std::optional<ValidatedConnectorConfig>> ValidateConnectorPluginConfigs(
      const http::RequestContext& ctx, const std::string& pluginName, const ConfigMap& config) const = 0;
};

class ConnectAPIClient;

// The one service of a client: both groups of operations over it.
class service final : public ConnectAPI, public ConnectorPluginAPI {
 public:
  explicit service(const ConnectAPIClient& client) : client_(client) {}
  Outcome<ConnectorStatus> CheckStatus(const http::RequestContext& ctx, const std::string& name) const override;
  Outcome<bool> ConnectorExists(const http::RequestContext& ctx, const std::string& name) const override;
  Outcome<std::optional<ConfigMap>> CreateOrUpdateConnector(const http::RequestContext& ctx, const std::string& name,
                                                            const ConfigMap& config) const override;
  Outcome<void> DeleteConnector(const http::RequestContext& ctx, const std::string& name) const override;
  Outcome<ConfigMap> GetConfig(const http::RequestContext& ctx, const std::string& name) const override;
  Outcome<ConnectWorkerInfo> GetConnectWorkerInfo(const http::RequestContext& ctx) const override;
  Outcome<std::vector<std::string>> ListConnectors(const http::RequestContext& ctx) const override;
  Outcome<void> PauseConnector(const http::RequestContext& ctx, const std::string& name) const override;
  Outcome<void> RestartConnector(const http::RequestContext& ctx, const std::string& name) const override;
  Outcome<void> RestartTask(const http::RequestContext& ctx, const std::string& name,
                            std::int32_t taskId) const override;
  Outcome<void> ResumeConnector(const http::RequestContext& ctx, const std::string& name) const override;
  Outcome<std::vector<ConnectorPlugin>> GetConnectorPlugins(const http::RequestContext& ctx) const override;
  Outcome<std::optional<ValidatedConnectorConfig>> ValidateConnectorPluginConfigs(
      const http::RequestContext& ctx, const std::string& pluginName, const ConfigMap& config) const override;

 private:
  // A builder for BasePath followed by path, with the client's HTTP client.
  std::unique_ptr<HttpRequestBuilder> Builder(const http::RequestContext& ctx, const std::string& url) const;
  Outcome<void> executeOperation(const http::RequestContext& ctx, const std::string& url, std::string_view operation) const;
  template <class T>
  Outcome<T> Read(const http::RequestContext& ctx, const std::string& url) const;
  std::string URL(std::string_view format, std::string_view name = {}) const;

  const ConnectAPIClient& client_;
};

// The client of one Connect cluster over its settings. Never changed after
// it was made, so several tasks may share it.
class ConnectAPIClient {
 public:
  explicit ConnectAPIClient(Configuration cfg) : cfg_(std::move(cfg)), common_(*this) {}
  ConnectAPIClient(const ConnectAPIClient&) = delete;
  ConnectAPIClient& operator=(const ConnectAPIClient&) = delete;

  const Configuration& GetConfig() const { return cfg_; }

 private:
  Configuration cfg_;
  service common_;

 public:
  const ConnectAPI& ConnectAPIService = common_;
  const ConnectorPluginAPI& ConnectorPluginAPIService = common_;
};

}  // namespace ostrel::connect_rest::connect_api

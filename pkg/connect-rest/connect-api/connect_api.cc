/*
 * Sends the Kafka Connect REST calls and turns their answers into typed outcomes. An operation
 * takes a fresh request builder for its URL, adds headers and a payload where it needs them, and
 * runs one exchange. Settings must be made on the builder before its Execute call, since execute
 * reads them while it assembles the request. Plain reads share Read, which decodes the body;
 * operations without a result drop the body; the two configuration PUTs decode their answers
 * themselves, under different rules for unreadable ones.
 */
#include "pkg/connect-rest/connect-api/connect_api.h"

#include <algorithm>
#include <utility>

#include "pkg/restapi/core/rest_error.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"

namespace ostrel::connect_rest::connect_api {

namespace {

constexpr int kDefaultTimeoutSeconds = 30;

// Collects the settings of a request and sends it on an Execute call. The With methods return the
// builder itself, so calls can be chained, and a later value replaces an earlier one.
class httpRequestBuilder final : public HttpRequestBuilder {
 public:
  httpRequestBuilder(const http::RequestContext& ctx, std::string endpoint, std::optional<http::Client> client)
      : endpoint_(std::move(endpoint)), httpClient_(std::move(client)), stop_(ctx.Stop), deadline_(ctx.Deadline) {
    if (ctx.Connect.ContextBasicAuth) basicAuth_ = *ctx.Connect.ContextBasicAuth;
    oAuth_ = ctx.Connect.ContextOAuth2;
  }

  Exchange ExecuteDelete() override { return Send("DELETE", false); }
  Exchange ExecuteGet() override { return Send("GET", false); }
  Exchange ExecutePost() override { return Send("POST", true); }
  Exchange ExecutePut() override { return Send("PUT", true); }

  // Zero means "not set", so WithTimeout(0) also yields 30 seconds.
  int GetTimeout() const override { return timeout_ == 0 ? kDefaultTimeoutSeconds : timeout_; }
  HttpRequestBuilder& WithBasicAuth(const http::BasicAuth& auth) override {
    basicAuth_ = auth;
    return *this;
  }
  HttpRequestBuilder& WithHeader(std::string name, std::string value) override {
    // Names are compared here as written: "accept" and "Accept" are two entries, and they meet
    // under one canonical name only in execute.
    headers_[std::move(name)] = std::move(value);
    return *this;
  }
  HttpRequestBuilder& WithPayload(std::string payload) override {
    payload_ = std::move(payload);
    return *this;
  }
  // Takes effect only when the builder makes its own HTTP client, and only before the first
  // Execute call; a client passed in keeps its own time-out.
  HttpRequestBuilder& WithTimeout(int seconds) override {
    timeout_ = seconds;
    return *this;
  }
  HttpRequestBuilder& WithOAuth2Auth(std::shared_ptr<http::TokenSource> source) override {
    oAuth_ = std::move(source);
    return *this;
  }

 private:
  // PUT and POST carry the payload (an empty body with Content-Length 0
  // when there is none); GET and DELETE none.
  Exchange Send(std::string_view method, bool withBody) {
    http::Request req;
    req.Method = std::string(method);
    req.URL = endpoint_;
    if (withBody) req.Body = payload_;
    req.Stop = stop_;
    req.Deadline = deadline_;
    return execute(std::move(req));
  }

  Exchange execute(http::Request req) {
    Exchange out;
    // The caller's headers go in first and the credentials after them, so an "Authorization" set
    // through WithHeader doesn't come after the builder's own.
    for (const auto& [k, v] : headers_) req.SetHeader(restapi::core::CanonicalHeaderKey(k), v);
    // User "u" with password "p" gives "Basic dTpw", the base64 form of "u:p".
    if (basicAuth_) req.SetHeader("Authorization", "Basic " + base64::Encode(basicAuth_->UserName + ":" + basicAuth_->Password));
    if (oAuth_) {
      // The token replaces basic credentials.
      auto token = oAuth_->GetToken();
      // Without a token nothing is sent, even when basic credentials are present: the exchange
      // carries the error and no response.
      if (!token) {
        out.Error = token.error();
        return out;
      }
      req.SetHeader("Authorization", http::AuthorizationType(token->TokenType) + " " + token->AccessToken);
    }
    // The client made here is kept, so a second Execute call on the same builder uses it again.
    if (!httpClient_) {
      http::HTTPClientConfig cfg;
      cfg.TimeoutInSecond = GetTimeout();
      auto made = http::NewHttpClient(cfg, false);
      if (!made) {
        out.Error = made.error();
        return out;
      }
      httpClient_ = std::move(*made);
    }
    auto resp = httpClient_->Do(req);
    if (!resp) {
      out.Error = resp.error();
      return out;
    }
    // The body lives in the exchange alone. The clear is needed because a moved-from string has
    // unspecified contents.
    out.Body = std::move(resp->Body);
    resp->Body.clear();
    // The error copies the body and the status line, so this must stand after the body's move and
    // before the response's. A 404 therefore yields error, body and response together, while a 302
    // counts as a success.
    if (resp->StatusCode >= 400) out.Error = errors::ErrorValue(std::make_shared<GenericOpenAPIError>(out.Body, resp->Status));
    out.Response = std::move(*resp);
    return out;
  }

  std::string endpoint_;
  std::optional<http::BasicAuth> basicAuth_;
  std::shared_ptr<http::TokenSource> oAuth_;
  std::map<std::string, std::string> headers_;
  std::string payload_;
  std::optional<http::Client> httpClient_;
  int timeout_ = 0;
  std::stop_token stop_;
  std::optional<http::TimePoint> deadline_;
};

// Compact JSON with sorted keys, "<", ">" and "&" escaped, no line feed.
std::string EncodeConfig(const ConfigMap& config) {
  // Starting from an object makes an empty configuration encode as "{}" and not as null.
  json::Value o = json::Value::object();
  for (const auto& [k, v] : config) o[k] = v;
  return json::Marshal(o);
}

// Carries response and error over and drops the body. The restart operations use it for successes
// too, where the error is simply unset.
template <class T>
Outcome<T> Failed(Exchange&& e) {
  Outcome<T> out;
  out.Response = std::move(e.Response);
  out.Error = std::move(e.Error);
  return out;
}

}  // namespace

std::unique_ptr<HttpRequestBuilder> NewHttpRequestBuilder(const http::RequestContext& ctx, std::string endpoint,
                                                          std::optional<http::Client> client) {
  return std::make_unique<httpRequestBuilder>(ctx, std::move(endpoint), std::move(client));
}

// ---------------------------------------------------------------------------

std::string service::URL(std::string_view format, std::string_view name) const {
  // format holds "%s" for the base path and "{name}" for the escaped name.
  std::string out(format);
  // The name is escaped before it goes in, so "a/b" in "/connectors/{name}/status" gives
  // "/connectors/a%2Fb/status" and can't add a path level. The 6 is the length of "{name}"; just
  // the first occurrence is replaced.
  if (auto p = out.find("{name}"); p != std::string::npos) out.replace(p, 6, http::PathSegment(name));
  return client_.GetConfig().BasePath + out;
}

std::unique_ptr<HttpRequestBuilder> service::Builder(const http::RequestContext& ctx, const std::string& url) const {
  return NewHttpRequestBuilder(ctx, url, client_.GetConfig().HTTPClient);
}

// A GET whose JSON answer becomes the value. The response is kept when decoding fails, so a caller
// can still see the status beside the error.
template <class T>
Outcome<T> service::Read(const http::RequestContext& ctx, const std::string& url) const {
  auto b = Builder(ctx, url);
  b->WithHeader("Accept", "application/json");
  auto e = b->ExecuteGet();
  if (e.Error) return Failed<T>(std::move(e));
  Outcome<T> out;
  out.Response = std::move(e.Response);
  // An empty body is a decoding error too; null the empty result.
  if (auto r = Decode(e.Body, out.Value); !r) {
    // Decoding fills the value member by member, so a failure can leave it half set; the reset
    // hides that from the caller.
    out.Value = T{};
    out.Error = errors::New(r.error());
  }
  return out;
}

// Runs a PUT or DELETE whose answer body doesn't matter. No payload is set, so the PUT goes out
// with an empty body. The operation must match in upper case; anything else is an error before a
// request is sent.
Outcome<void> service::executeOperation(const http::RequestContext& ctx, const std::string& url,
                                        std::string_view operation) const {
  Outcome<void> out;
  auto b = Builder(ctx, url);
  Exchange e;
  if (operation == "PUT") {
    e = b->ExecutePut();
  } else if (operation == "DELETE") {
    e = b->ExecuteDelete();
  } else {
    out.Error = errors::New("unsupported operation " + std::string(operation));
    return out;
  }
  out.Response = std::move(e.Response);
  out.Error = std::move(e.Error);
  return out;
}

Outcome<ConnectorStatus> service::CheckStatus(const http::RequestContext& ctx, const std::string& name) const {
  return Read<ConnectorStatus>(ctx, URL("/connectors/{name}/status", name));
}

// Searches the full list of names instead of asking for the one connector, so an absent connector
// is a plain false and not a 404 error.
Outcome<bool> service::ConnectorExists(const http::RequestContext& ctx, const std::string& name) const {
  auto list = ListConnectors(ctx);
  Outcome<bool> out;
  out.Response = std::move(list.Response);
  out.Error = std::move(list.Error);
  // The value is set only when the listing succeeded; callers must look at the error first.
  if (!out.Error) out.Value = std::find(list.Value.begin(), list.Value.end(), name) != list.Value.end();
  return out;
}

Outcome<std::optional<ConfigMap>> service::CreateOrUpdateConnector(const http::RequestContext& ctx,
                                                                   const std::string& name,
                                                                   const ConfigMap& config) const {
  auto b = Builder(ctx, URL("/connectors/{name}/config", name));
  b->WithHeader("Content-Type", "application/json").WithHeader("Accept", "application/json");
  b->WithPayload(EncodeConfig(config));
  auto e = b->ExecutePut();
  if (e.Error) return Failed<std::optional<ConfigMap>>(std::move(e));
  Outcome<std::optional<ConfigMap>> out;
  out.Response = std::move(e.Response);
  // Tested before decoding, because an empty body would count as a decoding error and be logged as
  // one.
  if (e.Body.empty()) return out;
  ConnectorResponse stored;
  if (auto r = Decode(e.Body, stored); !r) {
    // An unreadable answer to a PUT that succeeded is no failure.
    if (const auto& log = client_.GetConfig().Logger)
      log->Debug("failed to parse connector PUT response", "connector", name, "error", r.error());
    return out;
  }
  // Still none when the answer is readable but has no "config", so callers can't take none to mean
  // that the PUT failed.
  out.Value = std::move(stored.Config);
  return out;
}

Outcome<void> service::DeleteConnector(const http::RequestContext& ctx, const std::string& name) const {
  return executeOperation(ctx, URL("/connectors/{name}/", name), "DELETE");
}

Outcome<ConfigMap> service::GetConfig(const http::RequestContext& ctx, const std::string& name) const {
  return Read<ConfigMap>(ctx, URL("/connectors/{name}/config", name));
}

Outcome<ConnectWorkerInfo> service::GetConnectWorkerInfo(const http::RequestContext& ctx) const {
  return Read<ConnectWorkerInfo>(ctx, client_.GetConfig().BasePath);
}

Outcome<std::vector<std::string>> service::ListConnectors(const http::RequestContext& ctx) const {
  return Read<std::vector<std::string>>(ctx, URL("/connectors/"));
}

Outcome<void> service::PauseConnector(const http::RequestContext& ctx, const std::string& name) const {
  return executeOperation(ctx, URL("/connectors/{name}/pause", name), "PUT");
}

Outcome<void> service::ResumeConnector(const http::RequestContext& ctx, const std::string& name) const {
  return executeOperation(ctx, URL("/connectors/{name}/resume", name), "PUT");
}

Outcome<void> service::RestartConnector(const http::RequestContext& ctx, const std::string& name) const {
  // Goes to the builder directly because executeOperation knows PUT and DELETE but not POST.
  auto e = Builder(ctx, URL("/connectors/{name}/restart", name))->ExecutePost();
  return Failed<void>(std::move(e));
}

Outcome<void> service::RestartTask(const http::RequestContext& ctx, const std::string& name,
                                   std::int32_t taskId) const {
  // The task id is joined into the format before URL fills in the name: connector "sink" with task
  // 2 gives "/connectors/sink/tasks/2/restart".
  auto e = Builder(ctx, URL("/connectors/{name}/tasks/" + std::to_string(taskId) + "/restart", name))->ExecutePost();
  return Failed<void>(std::move(e));
}

Outcome<std::vector<ConnectorPlugin>> service::GetConnectorPlugins(const http::RequestContext& ctx) const {
  return Read<std::vector<ConnectorPlugin>>(ctx, URL("/connector-plugins"));
}

// Unlike CreateOrUpdateConnector, an unreadable answer is an error here, since the answer is the
// whole result. A report that lists configuration errors is still a success: callers must check
// ErrorCount themselves.
Outcome<std::optional<ValidatedConnectorConfig>> service::ValidateConnectorPluginConfigs(
    const http::RequestContext& ctx, const std::string& pluginName, const ConfigMap& config) const {
  std::string url = URL("/connector-plugins/{name}/config/validate", pluginName);
  auto b = Builder(ctx, url);
  b->WithHeader("Content-Type", "application/json").WithHeader("Accept", "application/json");
  b->WithPayload(EncodeConfig(config));
  auto e = b->ExecutePut();
  Outcome<std::optional<ValidatedConnectorConfig>> out;
  // Moved before the error check so that a rejected request still hands its response to the
  // caller, next to the rewritten error.
  out.Response = std::move(e.Response);
  if (e.Error) {
    // The body echoes configuration values: it stays out of the text.
    out.Error = errors::New("could not validate connector " + pluginName + ": PUT " + http::RedactURL(url) +
                            " failed: " + e.Error.Text());
    return out;
  }
  ValidatedConnectorConfig v;
  if (auto r = Decode(e.Body, v); !r) {
    out.Error = errors::New("could not unmarshall " + restapi::core::CutMessage(e.Body) + ". reason=" + r.error());
    return out;
  }
  out.Value = std::move(v);
  return out;
}

}  // namespace ostrel::connect_rest::connect_api

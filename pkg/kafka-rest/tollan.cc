/*
 * Turns role-binding operations into calls of the generated Tollan client and its outcomes into
 * errors::Status or errors::Result values. NewTollanRestAPI builds the HTTP client first and moves
 * it into a configuration, which the private client class then owns beside the generated client
 * that uses it. An operation derives a request context with Context, makes one API call, and sends
 * a failed outcome through Fail to tollanRestError. An empty pattern list means the whole scope
 * and selects a different endpoint from a filled one.
 */
#include "pkg/kafka-rest/tollan.h"

#include <algorithm>

#include "pkg/common/settings.h"
#include "pkg/restapi/core/json_reader.h"
#include "pkg/restapi/core/rest_error.h"
#include "pkg/restapi/tollanv1/api.h"

namespace ostrel::kafka_rest {

namespace core = ::ostrel::restapi::core;

namespace {

// The first text is for an answer with a parsed error record: message "exists" and code 40901 give
// "kafka rest API request failed: exists (40901)". The second is for an error answer without one,
// such as an HTML page with status 503.
constexpr core::ErrorTexts kTollanErrorTexts{"kafka rest API request failed: {message} ({code})",
                                  "Kafka REST request failed: {method} {url}: {status}"};

class tollanRestClient final : public TollanRestClient {
 public:
  // Copies the credentials, so auth need not outlive the call; null leaves auth_ empty and
  // requests go out without authentication.
  tollanRestClient(const http::Credentials* auth, std::unique_ptr<core::Configuration> cfg, log::Logger log)
      : cfg_(std::move(cfg)), httpClient_(tollanv1::NewAPIClient(*cfg_)), log_(std::move(log)) {
    if (auth != nullptr) auth_ = *auth;
  }

  errors::Status CreateRolebinding(const http::RequestContext& caller, const std::string& principal,
                                   const std::string& roleName, const tollanv1::TollanScope& scope,
                                   const std::vector<tollanv1::ResourcePattern>& patterns) const override {
    auto ctx = Context(caller);
    auto& api = httpClient_->RBACRoleBindingCRUDApi;
    // Without patterns the request body is the bare scope; with patterns it is the scope and the
    // patterns together, sent to another path.
    auto r = patterns.empty() ? api.AddRoleForPrincipal(ctx, principal, roleName, scope)
                              : api.AddRoleResourcesForPrincipal(ctx, principal, roleName, Request(scope, patterns));
    if (r.Error) return Fail(r);
    log_.Info("rolebinding created");
    return {};
  }

  errors::Status DeleteRolebinding(const http::RequestContext& caller, const std::string& principal,
                                   const std::string& roleName, const tollanv1::TollanScope& scope,
                                   const std::vector<tollanv1::ResourcePattern>& patterns) const override {
    auto ctx = Context(caller);
    auto& api = httpClient_->RBACRoleBindingCRUDApi;
    auto r = patterns.empty() ? api.DeleteRoleForPrincipal(ctx, principal, roleName, scope)
                              : api.RemoveRoleResourcesForPrincipal(ctx, principal, roleName, Request(scope, patterns));
    // Must come before the r.Error test, because a 404 answer also sets Error and would otherwise
    // be reported as a failure. CreateRolebinding has no such exemption.
    if (core::NotFound(r)) return {};  // already gone
    if (r.Error) return Fail(r);
    log_.Info("rolebinding deleted");
    return {};
  }

  errors::Result<std::string> GetKafkaClusterId(const http::RequestContext& caller) const override {
    auto ctx = Context(caller);
    auto r = httpClient_->TollanOperationsApi.MetadataClusterId(ctx);
    if (r.Error) return Fail(r);
    return ClusterIdOf(r.Value);
  }

  errors::Result<bool> IsRolebindingAvailable(const http::RequestContext& caller, const std::string& principal,
                                              const std::string& roleName, const tollanv1::TollanScope& scope,
                                              const std::vector<tollanv1::ResourcePattern>& patterns) const override {
    auto ctx = Context(caller);
    // The service lists the patterns the role is bound on, and the first wanted one missing from
    // that list settles the answer as false. Extra entries and their order do not matter.
    if (!patterns.empty()) {
      auto r = httpClient_->RBACRoleBindingCRUDApi.GetRoleResourcesForPrincipal(ctx, principal, roleName, scope);
      if (r.Error) return Fail(r);
      for (const auto& want : patterns)
        if (std::find(r.Value.begin(), r.Value.end(), want) == r.Value.end()) return false;
      return true;
    }
    // A 404 is an error in both branches, not false; false needs a successful answer that lacks
    // the role.
    auto r = httpClient_->RBACRoleBindingSummariesApi.ScopedPrincipalRolenames(ctx, principal, scope);
    if (r.Error) return Fail(r);
    return std::find(r.Value.begin(), r.Value.end(), roleName) != r.Value.end();
  }

 private:
  static tollanv1::ResourcesRequest Request(const tollanv1::TollanScope& scope,
                                            const std::vector<tollanv1::ResourcePattern>& patterns) {
    return tollanv1::ResourcesRequest{scope, patterns};
  }

  // Dereferences HTTPClient unchecked, which relies on NewTollanRestAPI having set it.
  http::RequestContext Context(const http::RequestContext& caller) const {
    return http::GetAuthenticationContext(caller, auth_ ? &*auth_ : nullptr, http::kTollan,
                                          *httpClient_->GetConfig().HTTPClient);
  }

  // A template because outcomes with different value types share Error and Response. Without a
  // response, as in a transport failure, the mapping gets nullptr.
  template <class O>
  std::unexpected<errors::ErrorValue> Fail(const O& o) const {
    return std::unexpected(
        tollanRestError(httpClient_->GetConfig().BasePath, o.Error, o.Response ? &*o.Response : nullptr, log_));
  }

  std::optional<http::Credentials> auth_;
  // Keep this above httpClient_: members are built in declaration order, and httpClient_ is made
  // from *cfg_. It is also destroyed after its user.
  std::unique_ptr<core::Configuration> cfg_;  // referenced by httpClient_
  std::unique_ptr<tollanv1::APIClient> httpClient_;
  log::Logger log_;
};

}  // namespace

std::string ClusterIdOf(std::string_view body) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t b = body.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  // For two spaces, "abc-123" in quotes and a line end, b is 2 and the last kept index is 10, so 9
  // characters remain, quotes included.
  std::string_view id = body.substr(b, body.find_last_not_of(kSpace) - b + 1);
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (id.size() >= 2 && id.front() == '"' && id.back() == '"') {
    std::string text;
    if (core::DecodeJSON(id, text)) return text;
  }
  return std::string(id);
}

errors::Result<std::unique_ptr<TollanRestClient>> NewTollanRestAPI(const std::string& endpoint,
                                                                   const http::Credentials* auth,
                                                                   const http::HTTPClientConfig* httpConfig,
                                                                   const log::Logger& log) {
  std::optional<http::HTTPClientConfig> settings;
  if (httpConfig != nullptr) settings = *httpConfig;
  auto client = http::NewHttpClient(settings, common::FipsMode());
  if (!client) return std::unexpected(client.error());
  auto cfg = std::make_unique<core::Configuration>();
  cfg->BasePath = endpoint;
  cfg->UserAgent = "ostrel-operator";
  cfg->HTTPClient = std::move(*client);
  return std::unique_ptr<TollanRestClient>(std::make_unique<tollanRestClient>(auth, std::move(cfg), log));
}

errors::ErrorValue tollanRestError(std::string_view basePath, const errors::ErrorValue& err,
                                   const http::Response* httpResp, const log::Logger& log) {
  return core::MapRESTError<core::GenericOpenAPIError>(kTollanErrorTexts, basePath, err, httpResp, log);
}

}  // namespace ostrel::kafka_rest

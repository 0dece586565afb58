#pragma once
// The operator's access to the role-binding API of the Tollan service,
// reached at the endpoint of a KafkaRestClass (the Kafka cluster's REST
// endpoint; the Tollan paths follow it directly). The OstrelRolebinding
// executor creates and deletes role bindings through it and reads the id of
// the cluster that hosts the service before it deletes one.
//
// Like KafkaRestClient, every operation builds its request context from the
// caller's and the client's credentials (each operation fetches its own
// OAuth token), and failures are mapped by tollanRestError: kind 16 for
// transport failures and error answers of the service, kind 0 otherwise.
// A client is never changed after it was built.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/restapi/tollanv1/models.h"

namespace ostrel::kafka_rest {

namespace tollanv1 = ::ostrel::restapi::tollanv1;

class TollanRestClient {
 public:
  virtual ~TollanRestClient() = default;

  // Binds the role to the principal ("User:alice", "Group:ops") on the whole
  // scope, or, with patterns, on those resource patterns of it.
  virtual errors::Status CreateRolebinding(const http::RequestContext& ctx, const std::string& principal,
                                           const std::string& roleName, const tollanv1::TollanScope& scope,
                                           const std::vector<tollanv1::ResourcePattern>& patterns) const = 0;
  // Removes that binding; one the service no longer knows (404) counts as
  // deleted.
  virtual errors::Status DeleteRolebinding(const http::RequestContext& ctx, const std::string& principal,
                                           const std::string& roleName, const tollanv1::TollanScope& scope,
                                           const std::vector<tollanv1::ResourcePattern>& patterns) const = 0;
  // The id of the Kafka cluster that hosts the service, with surrounding
  // white space and JSON string quotes removed.
  virtual errors::Result<std::string> GetKafkaClusterId(const http::RequestContext& ctx) const = 0;
  // True when the principal holds the role in the scope, or with patterns
  // holds it on every one of them (compared byte for byte; the service may
  // list more).
  virtual errors::Result<bool> IsRolebindingAvailable(const http::RequestContext& ctx, const std::string& principal,
                                                      const std::string& roleName, const tollanv1::TollanScope& scope,
                                                      const std::vector<tollanv1::ResourcePattern>& patterns) const = 0;
};

// A client for endpoint (nothing appended), User-Agent "ostrel-operator",
// the HTTP client of httpConfig (absent: all zero; its error, such as FIPS
// mode without TLS, is returned unchanged).
errors::Result<std::unique_ptr<TollanRestClient>> NewTollanRestAPI(const std::string& endpoint,
                                                                   const http::Credentials* auth,
                                                                   const http::HTTPClientConfig* httpConfig,
                                                                   const log::Logger& log);

// The factory type the manager hands to the OstrelRolebinding reconciler.
using TollanRestAPIFactory = std::function<errors::Result<std::unique_ptr<TollanRestClient>>(
    const std::string&, const http::Credentials*, const http::HTTPClientConfig*, const log::Logger&)>;

// The error mapping of this client: the service's error record gives
// "kafka rest API request failed: %v (%v)" (message, code), another answer
// of 400 or more "Kafka REST request failed: %s %s: %s" (method, URL,
// status line), a transport failure "%s %s" (basePath, cause).
errors::ErrorValue tollanRestError(std::string_view basePath, const errors::ErrorValue& err,
                                   const http::Response* httpResp, const log::Logger& log);

// The cluster id of a metadata answer: white space trimmed, a JSON string
// unquoted; any other text as it stands.
std::string ClusterIdOf(std::string_view body);

}  // namespace ostrel::kafka_rest

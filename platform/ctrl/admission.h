#pragma once
// Admission reviews (admission.k8s.io/v1) as the webhook server sees them:
// the request the API server sends, the verdict a handler returns, and the
// HTTP handler that decodes one review, calls the handler and writes the
// review back with the request's uid. A body that is not JSON, or not a v1
// AdmissionReview with a request and a uid, gets HTTP 400 with a plain text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctrl/http_server.h"
#include "platform/json/json.h"

namespace ostrel::ctrl::admission {

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
};

struct UserInfo {
  std::string username;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};
// The record in Go's default form, "{name uid [g1 g2] map[k:[v]]}".
std::string FormatUserInfo(const UserInfo& u);

struct Request {
  std::string uid;
  GroupVersionKind kind;  // of the object under review
  std::string subResource;
  std::string name;
  std::string namespace_;
  std::string operation;  // CREATE, UPDATE, DELETE or CONNECT
  UserInfo userInfo;
  json::Value object;     // null when the review carries none
  json::Value oldObject;  // null when the review carries none
  bool dryRun = false;
  // How long the handler may take before the API server stops waiting:
  // the review's "timeout" query parameter less 2 s, else 8 s.
  std::chrono::milliseconds budget{8000};
};

struct Response {
  bool allowed = false;
  std::int32_t code = 200;
  std::string reason;
  std::string message;
};

using Handler = std::function<Response(const Request&)>;

// The request of a review body; the error is the text of the 400 answer.
std::expected<Request, std::string> DecodeReview(std::string_view body);
// The review written back for a request uid.
std::string EncodeReview(std::string_view uid, const Response& r);
// The budget for a "timeout" query value such as "30s" ("" or unreadable: 8 s).
std::chrono::milliseconds BudgetFor(std::string_view timeout);

// The HTTP handler of a webhook path.
HttpHandler Webhook(Handler h);

}  // namespace ostrel::ctrl::admission

/*
 * Turns API server replies and local failures into ApiError values and classifies them.
 * ErrorFromResponse and ErrorFromStatus parse JSON and share FromStatusValue, falling back to an
 * error built from the raw text when the body is not a Status. The Is... predicates, apart from
 * IsNoKindMatch, go through ReasonFor, which prefers the error's own reason and derives one from
 * the status code only when that is missing or "Unknown".
 */
#include "platform/kube/errors.h"

#include "platform/json/json.h"

namespace ostrel::kube {
namespace {

// Several reasons have no code here, among them AlreadyExists, Expired and ServerTimeout, so their
// predicates match only when the server states the reason itself.
std::string_view ReasonForCode(long code) {
  switch (code) {
    case 400: return reason::BadRequest;
    case 401: return reason::Unauthorized;
    case 403: return reason::Forbidden;
    case 404: return reason::NotFound;
    case 405: return reason::MethodNotAllowed;
    case 406: return reason::NotAcceptable;
    case 409: return reason::Conflict;
    case 410: return reason::Gone;
    case 413: return reason::RequestEntityTooLarge;
    case 415: return reason::UnsupportedMediaType;
    case 422: return reason::Invalid;
    case 429: return reason::TooManyRequests;
    case 500: return reason::InternalError;
    case 503: return reason::ServiceUnavailable;
    case 504: return reason::Timeout;
    default: return reason::Unknown;
  }
}

// A missing key and a value of another type both read as "", so a malformed Status loses single
// fields instead of being rejected.
std::string Str(const json::Value& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A Status document into an error; nullopt when `j` is not a Status.
std::optional<ApiError> FromStatusValue(const json::Value& j) {
  // The kind alone decides; the other fields may be absent.
  if (!j.is_object() || Str(j, "kind") != "Status") return std::nullopt;
  ApiError e;
  if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) e.code = it->get<int>();
  e.reason = Str(j, "reason");
  e.message = Str(j, "message");
  if (auto it = j.find("details"); it != j.end() && it->is_object()) {
    StatusDetails d;
    d.name = Str(*it, "name");
    d.group = Str(*it, "group");
    d.kind = Str(*it, "kind");
    d.uid = Str(*it, "uid");
    if (auto r = it->find("retryAfterSeconds"); r != it->end() && r->is_number_integer())
      d.retryAfterSeconds = r->get<std::int64_t>();
    if (auto c = it->find("causes"); c != it->end() && c->is_array()) {
      for (const auto& cause : *c) {
        if (!cause.is_object()) continue;
        d.causes.push_back({Str(cause, "reason"), Str(cause, "message"), Str(cause, "field")});
      }
    }
    // Set only when the document has a details object, so callers can tell absent details from
    // empty ones.
    e.details = std::move(d);
  }
  return e;
}

bool Is(const ApiError& e, std::string_view r) { return ReasonFor(e) == r; }

}  // namespace

// Falls back step by step: the message, then the code with a reason, then the reason alone. Code
// 404 with reason "Custom" and no message ends in "status code 404 (Custom)".
std::string ApiError::Text() const {
  if (!message.empty()) return message;
  if (code != 0) {
    std::string r = reason.empty() ? std::string(ReasonForCode(code)) : reason;
    return "the server responded with the status code " + std::to_string(code) +
           (r.empty() ? std::string() : " (" + r + ")");
  }
  return reason.empty() ? std::string("unknown error") : reason;
}

ApiError ErrorFromResponse(long httpStatus, std::string_view body) {
  auto parsed = json::Parse(body);
  if (parsed) {
    if (auto e = FromStatusValue(*parsed)) {
      // A Status may leave out its code; the HTTP status then fills in, while a code it does carry
      // is kept.
      if (e->code == 0) e->code = static_cast<int>(httpStatus);
      return *e;
    }
  }
  ApiError e;
  e.code = static_cast<int>(httpStatus);
  e.reason = std::string(ReasonForCode(httpStatus));
  // Caps the quoted body at 1024 bytes, so a large error page does not end up whole in the
  // message.
  std::string text(body.substr(0, 1024));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) {
    e.message = "the server responded with the status code " + std::to_string(httpStatus) +
                " but did not return more information";
  } else {
    e.message = "the server responded with the status code " + std::to_string(httpStatus) + ": " + text;
  }
  return e;
}

// There is no HTTP status to fall back on here, so a Status without a code keeps the default, and
// text that is not a Status becomes a client error quoting at most 512 bytes.
ApiError ErrorFromStatus(std::string_view statusJson) {
  auto parsed = json::Parse(statusJson);
  if (parsed) {
    if (auto e = FromStatusValue(*parsed)) return *e;
  }
  return ClientError("unexpected watch error object: " + std::string(statusJson.substr(0, 512)));
}

// Sets only the message. With no reason given, ReasonFor has just the default code to go by.
ApiError ClientError(std::string message) {
  ApiError e;
  e.message = std::move(message);
  return e;
}

ApiError NoKindMatchError(std::string_view apiVersion, std::string_view kind) {
  ApiError e;
  e.reason = std::string(reason::NoKindMatch);
  e.message = "no matches for kind \"" + std::string(kind) + "\" in version \"" + std::string(apiVersion) + "\"";
  return e;
}

// The stated reason outranks the code: a 409 whose reason is AlreadyExists is not a Conflict,
// while a bare 409 is. The view may point into e.reason, so it must not outlive e.
std::string_view ReasonFor(const ApiError& e) {
  if (!e.reason.empty() && e.reason != "Unknown") return e.reason;
  return ReasonForCode(e.code);
}

bool IsNotFound(const ApiError& e) { return Is(e, reason::NotFound); }
bool IsAlreadyExists(const ApiError& e) { return Is(e, reason::AlreadyExists); }
bool IsConflict(const ApiError& e) { return Is(e, reason::Conflict); }
bool IsForbidden(const ApiError& e) { return Is(e, reason::Forbidden); }
bool IsUnauthorized(const ApiError& e) { return Is(e, reason::Unauthorized); }
bool IsInvalid(const ApiError& e) { return Is(e, reason::Invalid); }
bool IsBadRequest(const ApiError& e) { return Is(e, reason::BadRequest); }
bool IsGone(const ApiError& e) { return Is(e, reason::Gone); }
bool IsResourceExpired(const ApiError& e) { return Is(e, reason::Expired); }
// A 410 matches IsGone when it has no reason of its own but IsResourceExpired when the server says
// Expired, so callers that handle both need this check.
bool IsExpiredOrGone(const ApiError& e) { return IsGone(e) || IsResourceExpired(e); }
bool IsTimeout(const ApiError& e) { return Is(e, reason::Timeout); }
bool IsServerTimeout(const ApiError& e) { return Is(e, reason::ServerTimeout); }
bool IsTooManyRequests(const ApiError& e) { return Is(e, reason::TooManyRequests); }
bool IsInternalError(const ApiError& e) { return Is(e, reason::InternalError); }
bool IsServiceUnavailable(const ApiError& e) { return Is(e, reason::ServiceUnavailable); }
// Compares the field directly, as no status code maps to this reason; NoKindMatchError sets it
// locally.
bool IsNoKindMatch(const ApiError& e) { return e.reason == reason::NoKindMatch; }

}  // namespace ostrel::kube

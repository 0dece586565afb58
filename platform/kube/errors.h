#pragma once
// Failures of the Kubernetes API client, shaped after metav1.Status: the
// server's Status body when there is one, else the HTTP status mapped to the
// reason client-go would give it, else (code 0) a failure of the client itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kube {

// Reasons of metav1.StatusReason, plus the client's own.
namespace reason {
inline constexpr std::string_view Unknown = "";
inline constexpr std::string_view Unauthorized = "Unauthorized";
inline constexpr std::string_view Forbidden = "Forbidden";
inline constexpr std::string_view NotFound = "NotFound";
inline constexpr std::string_view AlreadyExists = "AlreadyExists";
inline constexpr std::string_view Conflict = "Conflict";
inline constexpr std::string_view Gone = "Gone";
inline constexpr std::string_view Invalid = "Invalid";
inline constexpr std::string_view ServerTimeout = "ServerTimeout";
inline constexpr std::string_view Timeout = "Timeout";
inline constexpr std::string_view TooManyRequests = "TooManyRequests";
inline constexpr std::string_view BadRequest = "BadRequest";
inline constexpr std::string_view MethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view NotAcceptable = "NotAcceptable";
inline constexpr std::string_view RequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view UnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view InternalError = "InternalError";
inline constexpr std::string_view Expired = "Expired";
inline constexpr std::string_view ServiceUnavailable = "ServiceUnavailable";
// Client side: the kind is not in the kind registry (code 0).
inline constexpr std::string_view NoKindMatch = "NoKindMatch";
}  // namespace reason

struct StatusCause {
  std::string reason;  // JSON "reason", e.g. "FieldValueRequired"
  std::string message;
  std::string field;
  friend bool operator==(const StatusCause&, const StatusCause&) = default;
};

struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::string uid;
  std::vector<StatusCause> causes;
  std::int64_t retryAfterSeconds = 0;
  friend bool operator==(const StatusDetails&, const StatusDetails&) = default;
};

struct ApiError {
  int code = 0;        // HTTP status; 0 when the request did not get an answer
  std::string reason;  // one of kube::reason
  std::string message;
  std::optional<StatusDetails> details;

  // The message, or a text made from the code when the server gave none.
  std::string Text() const;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using Result = std::expected<T, ApiError>;

// The error a response with this HTTP status and body means: the body's
// Status when it is one, else the reason the status code maps to, with the
// body's text (or a standard text) as message.
ApiError ErrorFromResponse(long httpStatus, std::string_view body);
// The error an already parsed metav1.Status (as JSON text) describes; used for
// watch ERROR events.
ApiError ErrorFromStatus(std::string_view statusJson);
// A failure of the client itself (connection, TLS, encoding), code 0.
ApiError ClientError(std::string message);
ApiError NoKindMatchError(std::string_view apiVersion, std::string_view kind);

// The reason of the error, or the reason its code maps to when the server gave
// none (as client-go's ReasonForError with its code fallbacks).
std::string_view ReasonFor(const ApiError& e);

bool IsNotFound(const ApiError& e);
bool IsAlreadyExists(const ApiError& e);
bool IsConflict(const ApiError& e);
bool IsForbidden(const ApiError& e);
bool IsUnauthorized(const ApiError& e);
bool IsInvalid(const ApiError& e);
bool IsBadRequest(const ApiError& e);
bool IsGone(const ApiError& e);
bool IsResourceExpired(const ApiError& e);
// Gone or Expired: the watch or list must start over from a fresh list.
bool IsExpiredOrGone(const ApiError& e);
bool IsTimeout(const ApiError& e);        // reason Timeout (also the client's own time-out)
bool IsServerTimeout(const ApiError& e);  // reason ServerTimeout
bool IsTooManyRequests(const ApiError& e);
bool IsInternalError(const ApiError& e);
bool IsServiceUnavailable(const ApiError& e);
bool IsNoKindMatch(const ApiError& e);

}  // namespace ostrel::kube

#pragma once
// The mapping of a failed REST call into the operator's error, shared by the
// access layers of the REST clients (Kafka REST, Tollan, Lexicor, Connect):
// each plugs in its texts and the generic-error type of its client.
//
//   1. A debug record "restError" with the key "err".
//   2. A generic error whose raw body is the service's JSON error record
//      ({"error_code": n, "message": "..."}, an object): kind 16, the
//      client's Parsed text.
//   3. Another generic error answered with a status of 400 or more: kind 16,
//      the client's Status text.
//   4. A transport failure (http::URLError): kind 16, "%s %s" with the base
//      path and the cause.
//   5. A generic error of a successful answer (2xx) whose body could not be
//      read (HTML, broken or unexpected JSON, a body too large): kind 0,
//      "%s %s: %s: cannot read the answer: %s" with the method, the URL, the
//      status line and the reader's error (cut to 512 bytes); its body is
//      never taken for the service's error record.
//   6. Anything else: kind 0, the error's own text.
//
// In cases 2, 3 and 5 the error's chain holds a ServiceError with the status,
// method, URL, code and message, so callers test structured fields instead
// of texts. URLs are shown without passwords; a message copied from the
// service is cut to 512 bytes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"

namespace ostrel::restapi::core {

// A client's texts. Placeholders: {url} (the URL of the request that
// failed), {message} and {code} (from the service's error record),
// {method} and {status} (the request's method and the status line).
struct ErrorTexts {
  std::string_view Parsed;  // e.g. "kafka rest API request failed: {url}: {message} ({code})"
  std::string_view Status;  // e.g. "Kafka REST request failed: {method} {url}: {status}"
};

// The error record of a REST service ("error_code", "message").
struct APIErrorBody {
  std::int64_t Code = 0;
  std::string Message;
};

// Reads a body as the service's error record: a JSON object; keys match as
// in the generated models; a missing key leaves its field empty.
std::expected<APIErrorBody, std::string> ParseAPIErrorBody(std::string_view body);

// The failed call as the mapping read it.
class ServiceError final : public errors::ErrorBase {
 public:
  ServiceError(std::string text, long status, std::string method, std::string url, bool parsed, APIErrorBody body)
      : Status(status), Method(std::move(method)), URL(std::move(url)), Parsed(parsed), Body(std::move(body)),
        text_(std::move(text)) {}
  std::string Text() const override { return text_; }

  const long Status;
  const std::string Method;
  const std::string URL;  // password redacted
  const bool Parsed;       // the body was the service's error record
  const APIErrorBody Body; // its code and (cut) message
 private:
  std::string text_;
};

// The mapping of one failure: err is never empty; resp is the answer, when
// one came; body is the raw body of the client's generic error (nullptr for
// other errors).
errors::ErrorValue MapRESTError(const ErrorTexts& texts, std::string_view basePath, const errors::ErrorValue& err,
                                const http::Response* resp, const std::string* body, const log::Logger& log);

// The same for a client whose generic error type has Body().
template <class GenericError>
errors::ErrorValue MapRESTError(const ErrorTexts& texts, std::string_view basePath, const errors::ErrorValue& err,
                                const http::Response* resp, const log::Logger& log) {
  const auto* g = err.As<GenericError>();
  return MapRESTError(texts, basePath, err, resp, g ? &g->Body() : nullptr, log);
}

// True when a call failed with an answer of status 404, which some
// operations of the access layers take as their "not there" outcome. O has
// Error and an optional Response (core::Outcome and its kin).
template <class O>
bool NotFound(const O& outcome) {
  return outcome.Error && outcome.Response && outcome.Response->StatusCode == 404;
}

// A service's message as it is copied into an error: at most 512 bytes,
// cut at a character boundary.
std::string CutMessage(std::string_view message);

}  // namespace ostrel::restapi::core

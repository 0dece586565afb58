#pragma once
// The failure of a roll check or of a request to a broker's roll endpoint
// or Jolokia agent: a message, a reason that sorts it into transient
// (the roll waits and asks again) or fatal, and the cause.

#include <string>

#include "pkg/errors/errors.h"

namespace ostrel::operator_runtime::roll::rollerror {

using Reason = std::string;
inline const Reason Invalid = "Invalid";          // malformed input or answer, missing endpoint (fatal)
inline const Reason NotFound = "NotFound";        // port, container or endpoint missing, HTTP failure (transient)
inline const Reason Conflict = "Conflict";        // another broker id, refused shutdown (transient)
inline const Reason Ineligible = "Ineligible";    // not a shutdown candidate (fatal)
inline const Reason Timeout = "Timeout";          // a network operation timed out (transient)
inline const Reason Unsupported = "Unsupported";  // another network failure, e.g. a refused connection (fatal)

class RollError final : public errors::ErrorBase {
 public:
  RollError(std::string message, Reason reason, errors::ErrorValue err = {})
      : Message(std::move(message)), reason(std::move(reason)), Err(std::move(err)) {}
  // The message, and ": " and the cause's text when there is one.
  std::string Text() const override { return Err ? Message + ": " + Err.Text() : Message; }

  const std::string Message;
  const Reason reason;
  const errors::ErrorValue Err;
};

// A RollError value.
errors::ErrorValue New(const Reason& reason, std::string message, errors::ErrorValue cause = {});
// A RollError whose cause is an HTTP client failure of a socket operation:
// reason Timeout when the operation timed out, else Unsupported; an empty
// value for any other error (the request's own time-out, a cancelled
// request, an HTTP status), for which the caller makes its own error.
errors::ErrorValue FromHTTPRequestError(const errors::ErrorValue& err, std::string message);

// The reason of a RollError; "" for other errors and for none.
Reason ReasonOf(const errors::ErrorValue& err);
// Present, with reason Timeout, Conflict or NotFound.
bool IsTransient(const errors::ErrorValue& err);
// Present and not transient (also an error that is no RollError).
bool IsFatal(const errors::ErrorValue& err);
bool IsUnsupported(const errors::ErrorValue& err);
bool IsIneligible(const errors::ErrorValue& err);
bool IsResourceNotFound(const errors::ErrorValue& err);

}  // namespace ostrel::operator_runtime::roll::rollerror

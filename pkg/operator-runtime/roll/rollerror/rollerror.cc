/*
 * Builds roll errors and sorts any error by its reason. The predicates all go through ReasonOf,
 * which gives an empty reason for errors of other types, so those match none of the named reasons.
 */
#include "pkg/operator-runtime/roll/rollerror/rollerror.h"

#include <memory>

#include "pkg/http/http.h"

namespace ostrel::operator_runtime::roll::rollerror {

errors::ErrorValue New(const Reason& reason, std::string message, errors::ErrorValue cause) {
  return errors::ErrorValue(std::make_shared<RollError>(std::move(message), reason, std::move(cause)));
}

errors::ErrorValue FromHTTPRequestError(const errors::ErrorValue& err, std::string message) {
  const http::NetOpError* op = http::AsNetOpError(err);
  if (op == nullptr) return {};
  // The original error stays as the cause, so its text still follows the message.
  return New(op->Timeout ? Timeout : Unsupported, std::move(message), err);
}

Reason ReasonOf(const errors::ErrorValue& err) {
  const auto* r = err.As<RollError>();
  return r != nullptr ? r->reason : Reason();
}

bool IsTransient(const errors::ErrorValue& err) {
  if (!err) return false;
  Reason r = ReasonOf(err);
  return r == Timeout || r == Conflict || r == NotFound;
}
// The test for presence is needed because IsTransient is also false when there is no error;
// without it success would count as fatal.
bool IsFatal(const errors::ErrorValue& err) { return err && !IsTransient(err); }
bool IsUnsupported(const errors::ErrorValue& err) { return ReasonOf(err) == Unsupported; }
bool IsIneligible(const errors::ErrorValue& err) { return ReasonOf(err) == Ineligible; }
bool IsResourceNotFound(const errors::ErrorValue& err) { return ReasonOf(err) == NotFound; }

}  // namespace ostrel::operator_runtime::roll::rollerror

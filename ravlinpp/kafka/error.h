#pragma once
// Error: every failure of the binding, a library code with its text and
// flags. An Error is also an event (client errors on the events queue).

#include <expected>
#include <string>

#include "ravlin.h"

namespace ravlin::cpp {

using ErrorCode = ravlin_resp_err_t;
// The library's description of the code.
std::string ErrorCodeString(ErrorCode c);

class Error {
 public:
  Error() = default;
  explicit Error(ErrorCode code, std::string text = {}, bool fatal = false)
      : code_(code), str_(std::move(text)), fatal_(fatal) {}

  ErrorCode Code() const { return code_; }
  bool IsFatal() const { return fatal_; }
  bool IsRetriable() const { return retriable_; }
  bool TxnRequiresAbort() const { return txnRequiresAbort_; }
  bool IsTimeout() const {
    return code_ == RAVLIN_RESP_ERR__TIMED_OUT || code_ == RAVLIN_RESP_ERR__TIMED_OUT_QUEUE;
  }
  // Its text, or the code's description when empty; "Fatal error: " first
  // for a fatal error.
  std::string String() const;

  // An Error from a library error object (code, text, the three flags);
  // FromLibErrorDestroy also destroys the object.
  static Error FromLibError(const ravlin_error_t* e);
  static Error FromLibErrorDestroy(ravlin_error_t* e);
  static Error FromLibText(ErrorCode code, const char* text) { return Error(code, text ? text : ""); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_ = RAVLIN_RESP_ERR_NO_ERROR;
  std::string str_;
  bool fatal_ = false, retriable_ = false, txnRequiresAbort_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorCode code, std::string text = {}) {
  return std::unexpected(Error(code, std::move(text)));
}
// "Operation not allowed on closed client"
Error ClosedClientError();

}  // namespace ravlin::cpp

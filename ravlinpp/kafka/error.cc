/*
 * Builds Error values from library error objects, copying code, text and flags so that nothing
 * refers to the object afterwards, and renders them as text.
 */
#include "ravlinpp/kafka/error.h"

namespace ravlin::cpp {

std::string ErrorCodeString(ErrorCode c) { return ravlin_err2str(c); }

std::string Error::String() const {
  std::string s = str_.empty() ? ErrorCodeString(code_) : str_;
  return fatal_ ? "Fatal error: " + s : s;
}

Error Error::FromLibError(const ravlin_error_t* e) {
  Error out(ravlin_error_code(e), ravlin_error_string(e) ? ravlin_error_string(e) : "");
  out.fatal_ = ravlin_error_is_fatal(e) != 0;
  out.retriable_ = ravlin_error_is_retriable(e) != 0;
  out.txnRequiresAbort_ = ravlin_error_txn_requires_abort(e) != 0;
  return out;
}

// Copies first, since the text is read from e; e is gone on return and must not be used again.
Error Error::FromLibErrorDestroy(ravlin_error_t* e) {
  Error out = FromLibError(e);
  ravlin_error_destroy(e);
  return out;
}

Error ClosedClientError() { return Error(RAVLIN_RESP_ERR__STATE, "Operation not allowed on closed client"); }

}  // namespace ravlin::cpp

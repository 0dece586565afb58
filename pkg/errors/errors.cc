#include "pkg/errors/errors.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::errors {

ErrorValue New(std::string text) {
  return ErrorValue(std::make_shared<SimpleError>(std::move(text)));
}

ErrorValue WithPrefix(std::string prefix, ErrorValue cause) {
  return ErrorValue(std::make_shared<const WrappedError>(std::move(prefix), std::move(cause)));
}

std::string String(Kind k) {
  switch (k) {
    case KindOperatorIssue:
      return "vanth operator";
    case KindK8sSecretIssue:
      return "reference secret issue";
    case KindK8sConfigMapIssue:
      return "reference configmap issue";
    default:
      return "unknown error kind";
  }
}

std::string Error::Text() const {
  std::string out = message;
  for (const Error* cur = err.As<Error>(); cur != nullptr; cur = cur->err.As<Error>()) {
    // Compared against the outermost message, not the previous one.
    if (cur->message != message) {
      out += ": ";
      out += cur->message;
    }
  }
  return out;
}

void detail::InvalidInput() {
  std::fputs("invalid input error type\n", stderr);
  std::abort();
}

void detail::Apply(Error& e, const ErrorValue& cause) {
  if (!cause) InvalidInput();
  e.err = cause;
  if (e.message.empty()) e.message = cause.Text();
}

Kind GetKind(const ErrorValue& err) {
  for (const Error* cur = err.As<Error>(); cur != nullptr; cur = cur->err.As<Error>()) {
    if (static_cast<std::int64_t>(cur->kind) > 0) return cur->kind;
  }
  return KindUnexpected;
}

std::vector<Op> GetOps(const ErrorValue& err) {
  std::vector<Op> ops;
  for (const Error* cur = err.As<Error>(); cur != nullptr; cur = cur->err.As<Error>()) {
    ops.push_back(cur->op);
  }
  return ops;
}

}  // namespace ostrel::errors

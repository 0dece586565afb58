#pragma once
// Wrapping an error with a text: the result's text is the text, ": " and the
// cause's text, and the cause stays reachable (a WrappedError of errors.h).
// Where the text already holds the cause (through a placeholder), the
// cause's text appears twice, as the workflows' messages are written.

#include <string>

#include "pkg/errors/errors.h"

namespace ostrel::errors {

inline ErrorValue Wrap(const ErrorValue& cause, std::string message) {
  if (!cause) return New(std::move(message));
  return WithPrefix(std::move(message) + ": ", cause);
}

}  // namespace ostrel::errors

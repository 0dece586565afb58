#pragma once
// Kubernetes API failures as the operator's error values: the client's
// kube::ApiError wrapped in an ErrorBase, so operator code can ask
// IsNotFound(err) of any ErrorValue, also when an Error record wraps it.
// This package sits below pkg/common (whose settings read the API) and
// pkg/k8s re-exports it: operator code includes pkg/k8s/errors.h and writes
// k8s::IsNotFound.

#include <expected>
#include <type_traits>
#include <utility>

#include "pkg/errors/errors.h"
#include "platform/kube/errors.h"

namespace ostrel::k8s::core {

class APIError final : public errors::ErrorBase {
 public:
  explicit APIError(kube::ApiError e) : err(std::move(e)) {}
  std::string Text() const override { return err.Text(); }
  kube::ApiError err;
};

errors::ErrorValue FromAPIError(kube::ApiError e);

// The client's result as the operator's.
template <class T>
errors::Result<T> Wrap(kube::Result<T> r) {
  if (!r) return std::unexpected(FromAPIError(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The API error in the chain (the value itself, or the cause of an Error
// record, followed down), or nullptr.
const kube::ApiError* AsAPIError(const errors::ErrorValue& err);

bool IsNotFound(const errors::ErrorValue& err);
bool IsAlreadyExists(const errors::ErrorValue& err);
bool IsConflict(const errors::ErrorValue& err);
bool IsForbidden(const errors::ErrorValue& err);
bool IsUnauthorized(const errors::ErrorValue& err);
bool IsInvalid(const errors::ErrorValue& err);
bool IsGone(const errors::ErrorValue& err);
bool IsResourceExpired(const errors::ErrorValue& err);
bool IsTimeout(const errors::ErrorValue& err);
bool IsNoKindMatch(const errors::ErrorValue& err);

}  // namespace ostrel::k8s::core

/*
 * Wraps client API failures as error values and finds them again beneath Error records. The
 * predicates rest on that search, so an error without an API failure in its chain answers false.
 */
#include "pkg/k8s/core/errors.h"

namespace ostrel::k8s::core {

errors::ErrorValue FromAPIError(kube::ApiError e) {
  return errors::ErrorValue(std::make_shared<const APIError>(std::move(e)));
}

const kube::ApiError* AsAPIError(const errors::ErrorValue& err) {
  errors::ErrorValue cur = err;
  // At most 64 values are looked at: an API error under 63 records is found, under 64 it counts as
  // absent.
  for (int depth = 0; cur && depth < 64; ++depth) {
    if (const auto* a = cur.As<APIError>()) return &a->err;
    const auto* rec = cur.As<errors::Error>();
    if (rec == nullptr) return nullptr;
    cur = rec->err;
  }
  return nullptr;
}

#define OSTREL_PRED(name)                               \
  bool name(const errors::ErrorValue& err) {            \
    const kube::ApiError* a = AsAPIError(err);          \
    return a != nullptr && kube::name(*a);              \
  }
OSTREL_PRED(IsNotFound)
OSTREL_PRED(IsAlreadyExists)
OSTREL_PRED(IsConflict)
OSTREL_PRED(IsForbidden)
OSTREL_PRED(IsUnauthorized)
OSTREL_PRED(IsInvalid)
OSTREL_PRED(IsGone)
OSTREL_PRED(IsResourceExpired)
OSTREL_PRED(IsTimeout)
OSTREL_PRED(IsNoKindMatch)
#undef OSTREL_PRED

}  // namespace ostrel::k8s::core

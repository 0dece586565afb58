#pragma once
// Kubernetes API failures as the operator's error values (defined in
// pkg/k8s/core, which pkg/common can use without a cycle): k8s::FromAPIError,
// k8s::Wrap, k8s::IsNotFound(err), ...

#include "pkg/k8s/core/errors.h"

namespace ostrel::k8s {

using core::APIError;
using core::AsAPIError;
using core::FromAPIError;
using core::IsAlreadyExists;
using core::IsConflict;
using core::IsForbidden;
using core::IsGone;
using core::IsInvalid;
using core::IsNoKindMatch;
using core::IsNotFound;
using core::IsResourceExpired;
using core::IsTimeout;
using core::IsUnauthorized;
using core::Wrap;

}  // namespace ostrel::k8s

// The operator's package libraries (pkg/, internal/, webhooks/, cmd/, fuzz/) start from the
// package header (package_pch.h) and the tree's most included headers, as its test programs do
// (operator_test_pch.h): the JSON layer, errors, the resource model's records and the API client.
// Precompiled once per test tree (cmake/Ostrel.cmake).
#include "cmake/package_pch.h"

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

// The operator's test programs start from the test header (test_pch.h) and the
// tree's most included headers: the JSON layer, errors, the resource model's
// records and the API client. A change to one of these rebuilds every operator
// test, as it would anyway, since nearly all of them include it.
#include "cmake/test_pch.h"

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

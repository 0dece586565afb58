#pragma once
// Utilities the workload builders share: the names of a build's generated
// Secrets, the user a component presents to Tollan, the parser of rendered
// "key=value" text, and the generation a build reports as observed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "platform/json/json.h"
#include "platform/kube/meta.h"

namespace ostrel::transformers::util {

namespace tf = ::ostrel::common::transformed;

inline constexpr char GenerationAnnotation[] = "zephon.platform.ostrel.example/generation";

// The names of the Secrets among the objects, each once, sorted.
std::vector<std::string> GetAllIntermediateSecretObjects(const std::vector<json::Value>& objs);

// The client id of an "oauth" or the user name of a "bearer" Tollan client.
errors::Result<std::string> GetTollanAuthenticationUser(const tf::AuthenticationConfig& auth);

// One entry per "key=value" line (trimmed; blank lines skipped; a bare key has
// an empty value; the first "=" splits). A line "key=" stops the parse: the
// map so far comes back with the kind-9 error.
std::pair<std::map<std::string, std::string>, errors::ErrorValue> GetConfigMapFromConfigBuffer(
    std::string_view configBuffer);

// The generation the annotation "zephon.platform.ostrel.example/generation"
// gives (kind 9 when it is no integer), else the resource's own.
errors::Result<std::int64_t> GetObservedGeneration(const kube::ObjectMeta& instance);

}  // namespace ostrel::transformers::util

/*
 * Small stateless helpers that pull names, users, settings and generations out of data the callers
 * already hold. None of them changes its input. The authentication and generation helpers return
 * either a value or an error, while the config parser can return entries and an error together, so
 * its callers must look at the error before they use the map.
 */
#include "pkg/transformers/util/util.h"

#include <algorithm>
#include <set>

#include "pkg/common/text.h"
#include "platform/gotext/gotext.h"

namespace ostrel::transformers::util {
namespace {

namespace cred = ::ostrel::transformers::authentication::credentials;

using common::TrimSpace;

}  // namespace

std::vector<std::string> GetAllIntermediateSecretObjects(const std::vector<json::Value>& objs) {
  std::set<std::string> names;
  for (const auto& o : objs) {
    // An object without a kind counts as a Secret; only a different kind rules it out.
    if (!o.is_object() || o.value("kind", "Secret") != "Secret") continue;
    auto m = o.find("metadata");
    if (m == o.end() || !m->is_object()) continue;
    names.insert(m->value("name", ""));
  }
  return {names.begin(), names.end()};
}

errors::Result<std::string> GetTollanAuthenticationUser(const tf::AuthenticationConfig& auth) {
  if (auth.Type == "oauth") {
    // get_if looks at what the variant really holds, so a Type that disagrees with the stored
    // object ends in the error below.
    const auto* o = std::get_if<cred::OAuthRestAuthentication>(&auth.Object);
    if (o == nullptr || !o->ClientCredential) return errors::Fail("missing tollan client authentication (oauth)");
    return o->ClientCredential->ClientId;
  }
  if (auth.Type == "bearer") {
    const auto* b = std::get_if<cred::BearerAuthentication>(&auth.Object);
    if (b == nullptr) return errors::Fail("missing tollan client authentication (bearer)");
    return b->Data.Username;
  }
  return errors::Fail("invalid tollan client authentication " + auth.Type);
}

std::pair<std::map<std::string, std::string>, errors::ErrorValue> GetConfigMapFromConfigBuffer(
    std::string_view configBuffer) {
  std::map<std::string, std::string> out;
  for (const auto& raw : gotext::Split(configBuffer, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      out[std::string(line)] = "";
      continue;
    }
    std::string_view key = TrimSpace(line.substr(0, eq)), value = TrimSpace(line.substr(eq + 1));
    if (value.empty())
      return {std::move(out),
              errors::E(errors::KindInputValidationError,
                        "invalid configuration. configurations should be of format key=value config: " +
                            std::string(line))};
    // Assignment lets the last of two equal keys win: "k=1" followed by "k=2" leaves "2".
    out[std::string(key)] = std::string(value);
  }
  return {std::move(out), {}};
}

errors::Result<std::int64_t> GetObservedGeneration(const kube::ObjectMeta& instance) {
  auto it = instance.annotations.find(GenerationAnnotation);
  if (it == instance.annotations.end()) return instance.generation;
  auto n = gotext::ParseInt(it->second);
  if (!n) return std::unexpected(errors::E(errors::KindInputValidationError, errors::New(n.error())));
  return *n;
}

}  // namespace ostrel::transformers::util

#pragma once
// Building blocks of the configuration builders' test records: resolved TLS
// material and credentials as the security loaders leave them, with the mount
// paths the workload builders use.

#include <map>
#include <string>
#include <string_view>

#include "pkg/common/transformed/transformed.h"

namespace ostrel::config::testing {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// TLS material from the Secret <name>, mounted under /mnt/sslcerts/<name>.
tf::TLSConfig TLS(std::string_view name, bool ca = true);

tf::AuthenticationConfig Disabled();
tf::AuthenticationConfig MTLS();
// Credentials of the mounted file at path.
tf::AuthenticationConfig Basic(std::string path, std::string roles = "", std::string restrictedRoles = "");
tf::AuthenticationConfig Plain(std::string jaasPath);
tf::AuthenticationConfig Bearer(std::string path);
tf::AuthenticationConfig OAuthRest(std::string path, cred::OAuthSettings settings);

// A Tollan dependency in force, with the token key pair mounted.
tf::TollanVanthDependencyConfig Tollan(std::string endpoint, tf::AuthenticationConfig auth, tf::TLSConfig tls);

tf::KafkaClientDependency KafkaClient(std::string endpoint, tf::AuthenticationConfig auth, tf::TLSConfig tls);

// The "key=value" lines of a properties text (the last value of a key wins).
std::map<std::string, std::string> ParseProperties(std::string_view text);

// Fixes the versions "operator.config" reports, so that golden files hold.
void SetTestVersions();

}  // namespace ostrel::config::testing

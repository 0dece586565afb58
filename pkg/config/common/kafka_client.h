/*
 * Offers client settings at two levels: functions returning Parts leave the joining to the caller,
 * while those returning a string have already joined both parts. KafkaClientSettings gives the
 * whole text; the others give one login, one TLS group or one fact about a credential. Failures
 * come back in the Result, without partial text.
 */
#pragma once
// Kafka client settings: bootstrap list, security protocol, SASL PLAIN and
// OAuth logins, client certificates and trust stores, and the token login
// against Tollan under role-based access control. Settings split into a static
// part and a dynamic part (store locations and password references).

#include <set>
#include <string>
#include <string_view>

#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"

namespace ostrel::config::common {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// Either part may be empty. Static does not always end in a newline ("security.protocol=PLAINTEXT"
// has none), so check for one before appending to it, or use the joined variants.
struct Parts {
  std::string Static;
  std::string Dynamic;
};

// Expects host:port entries; with rbac false the list comes back as given.
std::string KafkaBootstrapEndpoint(bool rbac, std::string_view endpoint);
errors::Result<std::string> KafkaClientSettings(const tf::TollanVanthDependencyConfig& tollan,
                                                const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                std::string_view bootstrapEndpoint, bool fips);
// tollanAuth should hold a bearer or REST OAuth credential; with another kind the credential path
// is empty.
errors::Result<std::string> KafkaClientAuthForRBAC(std::string_view tollanEndpoint,
                                                   const tf::AuthenticationConfig& tollanAuth, const tf::TLSConfig& tls,
                                                   bool fips);
errors::Result<Parts> KafkaClientAuthForRBACDynamic(std::string_view tollanEndpoint,
                                                    const tf::AuthenticationConfig& tollanAuth,
                                                    const tf::TLSConfig& tls, bool fips);
errors::Result<std::string> KafkaClientAuthSetting(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                   bool fips);
errors::Result<Parts> KafkaClientAuthSettingFIPS(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                 bool fips);
// This and the next function differ in the case of the first letter and in who supplies the JAAS
// path: here the caller, there the credential.
errors::Result<Parts> KafkaClientSettingForAuthTypePlain(const cred::PlainAuthentication& plain,
                                                         const tf::TLSConfig& tls, std::string_view jaasMountPath,
                                                         bool fips);
errors::Result<Parts> kafkaClientSettingForAuthTypePlain(const cred::PlainAuthentication& plain,
                                                         const tf::TLSConfig& tls, bool fips);
errors::Result<Parts> kafkaClientSettingForAuthTypeOAuth(const cred::OAuthKafkaAuthentication& oauth,
                                                         const tf::TLSConfig& tls, bool fips);
// mtls and fips are neighbouring booleans, so a call with the two swapped still compiles.
errors::Result<Parts> kafkaTLSClientSideSetting(bool mtls, bool fips, const tf::TLSConfig& tls);

std::string KafkaSecurityProtocol(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls);
std::string AuthenticationType(const tf::AuthenticationConfig& auth);
bool IsAuthTypeMTLS(const tf::AuthenticationConfig& auth);
// Like the readers of auth.Object below, it does not look at auth.Enabled; callers that care must
// check it themselves.
bool IsJaaSPassThrough(const tf::AuthenticationConfig& auth);
std::string TollanCredentialMountPath(const tf::AuthenticationConfig& auth);
cred::OAuthSettings GetOAuthSettings(const tf::AuthenticationConfig& auth);
std::string JaaSMountPathForPlainAuthentication(const tf::AuthenticationConfig& auth);
// Every non-empty line becomes prefix + "." + line + "\n"; empty lines go.
std::string AppendPrefixPerLine(std::string_view prefix, std::string_view text);
// As AppendPrefixPerLine, but lines whose key is excluded stay unchanged.
std::string AddPrefixForKeys(std::string_view prefix, std::string_view text,
                             const std::set<std::string, std::less<>>& excluded);

}  // namespace ostrel::config::common

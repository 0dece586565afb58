#pragma once
// REST server authentication and TLS settings, the property-file JAAS entry
// of basic and LDAP logins, the client-side REST TLS group, and the HTTP
// listener maps with their per-listener TLS settings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/transformed/transformed.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/errors/errors.h"

namespace ostrel::config::common {

errors::Result<std::string> RestServerAuthentication(std::string_view dir, const tf::AuthenticationConfig& auth,
                                                     std::string_view tlsPrefix, const tf::TLSConfig& tls, bool fips);
errors::Result<Parts> RestServerAuthenticationFIPS(std::string_view dir, const tf::AuthenticationConfig& auth,
                                                   bool fips, std::string_view tlsPrefix, const tf::TLSConfig& tls);
// The JAAS text of a REST server's login. For an LDAP login it holds the
// record's LdapProperties, the bind password among them: callers put it into
// a Secret, never into a ConfigMap.
errors::Result<std::string> RestServerPropertyJaaSSetting(std::string_view dir, const tf::AuthenticationConfig& auth);
errors::Result<Parts> TLSServerSideSetting(bool mtls, bool fips, const tf::TLSConfig& tls);
errors::Result<std::string> RestTLSClientSideSetting(bool mtls, const tf::TLSConfig& tls, bool fips);
errors::Result<Parts> RestTLSClientSideSettingFIPS(bool mtls, bool fips, const tf::TLSConfig& tls);

struct ListenerMapping {
  std::string ListenerMap;
  std::string ProtocolMap;
};
OSTREL_TEMPLATE_FIELDS(ListenerMapping, ListenerMap, ProtocolMap)

using Listeners = std::map<std::string, tf::VanthListenerConfig>;
ListenerMapping GetListenerMappings(const Listeners& listeners);
errors::Result<std::string> RestListenerMap(const Listeners& listeners);
errors::Result<std::string> PerListenerSSLConfig(const Listeners& listeners, bool fips);
// The Lexicor spec's switch and its server override list (absent or present).
bool CheckIfInterInstanceListenerIsExternal(bool enableExternalInterInstance,
                                            const std::optional<std::vector<std::string>>& serverOverrides);
bool CheckIfInterInstanceListenerIsExternalThroughOverrides(const std::vector<std::string>& serverOverrides);

}  // namespace ostrel::config::common

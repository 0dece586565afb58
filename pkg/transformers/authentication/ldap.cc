// The console's LDAP login, a Kafka cluster's LDAP simple bind, and mutual
// TLS.
#include <algorithm>

#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/loaders.h"
#include "pkg/transformers/authentication/text.h"

namespace ostrel::transformers::authentication {

// Shared by both LDAP loaders below. The same list is named in the error when the Secret holds
// neither key.
const std::vector<std::string> LdapSimpleKeys = {"ldap-server-simple.txt", "ldap.txt"};

// Turns the resource's properties, plus bind credentials from an optional Secret, into sorted
// name="value" options. Names are written bare and so must be option names, while values are
// escaped.
errors::Result<cred::LdapAuthentication> Loader::LdapForVGIL(
    const std::optional<v1beta1::VGILLdapAuthentication>& auth) const {
  cred::LdapAuthentication out;
  out.Type = "ldap";
  if (!auth) return std::unexpected(MissingSection("ldap"));
  if (!auth->property || auth->property->empty()) return std::unexpected(MissingSection("ldap.property"));
  // A copy, so that the bind credentials can be added without changing the resource.
  std::map<std::string, std::string> properties = *auth->property;
  // All properties are checked before the Secret is loaded, so a bad resource fails without a
  // Secret being read.
  for (const auto& [key, value] : properties) {
    if (!IsJaasOptionName(key))
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "authentication.ldap.property: names may hold only letters, digits, \".\", "
                                       "\"_\", \"-\" and \"$\""));
    if (HasControlCharacter(value))
      return std::unexpected(errors::E(errors::KindInputValidationError, "authentication.ldap.property " + key +
                                                                             ": the value holds a control character"));
  }
  // Without a Secret the properties stand as given, and no bind credentials are added.
  if (!auth->secretRef.empty()) {
    auto loaded = LoadOrFail("", auth->secretRef);
    if (!loaded) return std::unexpected(loaded.error());
    const secrets::Credential& c = *loaded;
    auto key = RequireOneOf(LdapSimpleKeys, c, "ldap");
    if (!key) return std::unexpected(key.error());
    MountSecretKey(out, c, *key);
    // RequireOneOf has returned a key the Secret holds, so at does not throw.
    auto user = RetrieveUsernameAndPassword(c.Data.at(*key));
    if (!user) return std::unexpected(BadSecretFile(*key, c.SecretRef, user.error()));
    if (auto err = CheckJaasValue(user->Username, *key, c.SecretRef)) return std::unexpected(err);
    if (auto err = CheckJaasValue(user->Password, *key, c.SecretRef)) return std::unexpected(err);
    // Assignment replaces a bindDn or bindPassword given in the resource, so the Secret wins.
    properties["bindDn"] = user->Username;
    properties["bindPassword"] = user->Password;
  }
  for (const auto& [key, value] : properties) out.LdapProperties.push_back(key + "=\"" + JaasEscape(value) + "\"");
  // The map is ordered by name alone, the output by whole strings: a.b="x" sorts before a="x",
  // although a comes first in the map.
  std::sort(out.LdapProperties.begin(), out.LdapProperties.end());
  out.Roles = SortedJoin(auth->roles);
  out.RestrictedRoles = SortedJoin(auth->restrictedRoles);
  out.Debug = auth->debug;
  return out;
}

// Unlike LdapForVGIL, this copies no credential into the record. It only points at the mounted
// file and checks its form.
errors::Result<cred::LdapAuthentication> Loader::LdapSimple(
    const std::optional<v1beta1::LdapSimpleAuthentication>& auth) const {
  cred::LdapAuthentication out;
  out.Type = "simple";
  if (!auth) return std::unexpected(MissingSection("simple"));
  auto loaded = LoadOrFail(auth->directoryPathInContainer, auth->secretRef);
  if (!loaded) return std::unexpected(loaded.error());
  const secrets::Credential& c = *loaded;
  // For a directory the record points at ldap.txt, and the file's content is not checked here.
  if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
    MountDirectory(out, c, "ldap.txt");
    return out;
  }
  auto key = RequireOneOf(LdapSimpleKeys, c, "ldap_simple");
  if (!key) return std::unexpected(key.error());
  MountSecretKey(out, c, *key);
  // Only the number of credential lines is tested: a file with a username line alone is rejected,
  // but the content of two lines is not examined.
  if (secrets::CredentialLines(c.Data.at(*key)).size() < 2)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     *key + " in secretRef " + c.SecretRef +
                                         " is not formatted correctly for username/password"));
  return out;
}

errors::Result<tf::AuthenticationConfig> loadVGILLdap(const Loader& l,
                                                      const std::optional<v1beta1::VGILLdapAuthentication>& auth) {
  return Enabled(l.LdapForVGIL(auth), "ldap");
}

// The configuration's type is "ldap" here as well, while the record inside says "simple".
errors::Result<tf::AuthenticationConfig> loadLdapSimple(const Loader& l,
                                                        const std::optional<v1beta1::LdapSimpleAuthentication>& auth) {
  return Enabled(l.LdapSimple(auth), "ldap");
}

tf::AuthenticationConfig loadKafkaMutualTls(const v1beta1::KafkaZkAuthentication& a) {
  // Kafka applies the rules in order, so the resource's order is kept.
  cred::MutualTLS m;
  // Rules A, B and DEFAULT become A,B,DEFAULT. An empty list leaves the string empty.
  for (size_t i = 0; i < a.principalMappingRules.size(); ++i)
    m.PrincipalMappingRules += (i ? "," : "") + a.principalMappingRules[i];
  return tf::AuthenticationConfig{true, std::move(m), "mtls"};
}

// The variant without a resource section, so the record carries no mapping rules.
tf::AuthenticationConfig loadMutualTls() { return tf::AuthenticationConfig{true, cred::MutualTLS{}, "mtls"}; }

}  // namespace ostrel::transformers::authentication

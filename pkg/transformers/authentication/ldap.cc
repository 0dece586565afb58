// The console's LDAP login, a Kafka cluster's LDAP simple bind, and mutual
// TLS.
#include <algorithm>

#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/loaders.h"
#include "pkg/transformers/authentication/text.h"

namespace ostrel::transformers::authentication {

const std::vector<std::string> LdapSimpleKeys = {"ldap-server-simple.txt", "ldap.txt"};

errors::Result<cred::LdapAuthentication> Loader::LdapForVGIL(
    const std::optional<v1beta1::VGILLdapAuthentication>& auth) const {
  cred::LdapAuthentication out;
  out.Type = "ldap";
  if (!auth) return std::unexpected(errors::E(errors::KindInputValidationError, "missing authentication.ldap struct"));
  if (!auth->property || auth->property->empty())
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "missing authentication.ldap.property struct"));
  std::map<std::string, std::string> properties = *auth->property;
  for (const auto& [key, value] : properties) {
    if (!IsJaasOptionName(key))
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "authentication.ldap.property: names may hold only letters, digits, \".\", "
                                       "\"_\", \"-\" and \"$\""));
    if (HasControlCharacter(value))
      return std::unexpected(errors::E(errors::KindInputValidationError, "authentication.ldap.property " + key +
                                                                             ": the value holds a control character"));
  }
  if (!auth->secretRef.empty()) {
    auto loaded = Load("", auth->secretRef);
    if (loaded.err) return std::unexpected(loaded.err);
    const secrets::Credential& c = *loaded.value;
    const std::string* key = FirstPresentKey(LdapSimpleKeys, c.Data);
    if (key == nullptr)
      return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue, "required one of " + KeyList(LdapSimpleKeys) +
                                                                          " missing in secretRef [" + c.SecretRef +
                                                                          "] for auth type [ldap]"));
    out.SecretRefName = c.SecretRef;
    out.MountPath = SecretMountPath(c.SecretRef);
    out.FileAbsolutePath = out.MountPath + "/" + *key;
    auto user = RetrieveUsernameAndPassword(c.Data.at(*key));
    if (!user)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       *key + " in secretRef " + c.SecretRef + ": " + user.error().Text()));
    if (auto err = CheckJaasValue(user->Username, *key, c.SecretRef)) return std::unexpected(err);
    if (auto err = CheckJaasValue(user->Password, *key, c.SecretRef)) return std::unexpected(err);
    properties["bindDn"] = user->Username;
    properties["bindPassword"] = user->Password;
  }
  for (const auto& [key, value] : properties) out.LdapProperties.push_back(key + "=\"" + JaasEscape(value) + "\"");
  std::sort(out.LdapProperties.begin(), out.LdapProperties.end());
  out.Roles = SortedJoin(auth->roles);
  out.RestrictedRoles = SortedJoin(auth->restrictedRoles);
  out.Debug = auth->debug;
  return out;
}

errors::Result<cred::LdapAuthentication> Loader::LdapSimple(
    const std::optional<v1beta1::LdapSimpleAuthentication>& auth) const {
  cred::LdapAuthentication out;
  out.Type = "simple";
  if (!auth)
    return std::unexpected(errors::E(errors::KindInputValidationError, "missing authentication.simple struct"));
  auto loaded = Load(auth->directoryPathInContainer, auth->secretRef);
  if (loaded.err) return std::unexpected(loaded.err);
  const secrets::Credential& c = *loaded.value;
  if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
    out.MountPath = c.DirectoryPathInContainer;
    out.FileAbsolutePath = out.MountPath + "/ldap.txt";
    return out;
  }
  const std::string* key = FirstPresentKey(LdapSimpleKeys, c.Data);
  if (key == nullptr)
    return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue, "required one of " + KeyList(LdapSimpleKeys) +
                                                                        " missing in secretRef [" + c.SecretRef +
                                                                        "] for auth type [ldap_simple]"));
  out.SecretRefName = c.SecretRef;
  out.MountPath = SecretMountPath(c.SecretRef);
  out.FileAbsolutePath = out.MountPath + "/" + *key;
  if (secrets::CredentialLines(c.Data.at(*key)).size() < 2)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     *key + " in secretRef " + c.SecretRef +
                                         " is not formatted correctly for username/password"));
  return out;
}

errors::Result<tf::AuthenticationConfig> loadVGILLdap(const Loader& l,
                                                      const std::optional<v1beta1::VGILLdapAuthentication>& auth) {
  auto r = l.LdapForVGIL(auth);
  if (!r) return std::unexpected(r.error());
  return tf::AuthenticationConfig{true, std::move(*r), "ldap"};
}

errors::Result<tf::AuthenticationConfig> loadLdapSimple(const Loader& l,
                                                        const std::optional<v1beta1::LdapSimpleAuthentication>& auth) {
  auto r = l.LdapSimple(auth);
  if (!r) return std::unexpected(r.error());
  return tf::AuthenticationConfig{true, std::move(*r), "ldap"};
}

tf::AuthenticationConfig loadKafkaMutualTls(const v1beta1::KafkaZkAuthentication& a) {
  // Kafka applies the rules in order, so the resource's order is kept.
  cred::MutualTLS m;
  for (size_t i = 0; i < a.principalMappingRules.size(); ++i)
    m.PrincipalMappingRules += (i ? "," : "") + a.principalMappingRules[i];
  return tf::AuthenticationConfig{true, std::move(m), "mtls"};
}

tf::AuthenticationConfig loadMutualTls() { return tf::AuthenticationConfig{true, cred::MutualTLS{}, "mtls"}; }

}  // namespace ostrel::transformers::authentication

/*
 * Renders the brokers' authorization fragments for LDAP, for OIDC single sign-on and for the OAuth
 * server. Each function turns resolved settings into a template value and renders it. Settings and
 * credentials that do not fit together are refused before anything is rendered. LDAP yields a
 * static and a dynamic part from one value, while the other two give a single text.
 */
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"

namespace ostrel::config::kafka {

namespace {

// Deriving from TLSConfig puts the store paths beside the LDAP fields, so the templates get one
// flat value.
struct Ldap : tf::TLSConfig {
  std::string GroupNameAttribute, GroupObjectClass, GroupMemberAttribute, GroupMemberAttributePattern,
      GroupSearchBase, GroupSearchFilter;
  std::int32_t GroupSearchScope = 0;
  std::string Address, AuthenticationType, UserNameAttribute, UserMemberOfAttributePattern, UserObjectClass,
      UserSearchBase, UserSearchFilter;
  std::int32_t UserSearchScope = 0;
  // Tells whether the address uses ldaps; it is separate from the inherited Enabled.
  bool TLS = false;
  std::string LDAPFileAbsolutePath;
};
OSTREL_TEMPLATE_FIELDS(Ldap, GroupNameAttribute, GroupObjectClass, GroupMemberAttribute, GroupMemberAttributePattern,
                       GroupSearchBase, GroupSearchFilter, GroupSearchScope, Address, AuthenticationType,
                       UserNameAttribute, UserMemberOfAttributePattern, UserObjectClass, UserSearchBase,
                       UserSearchFilter, UserSearchScope, TLS, LDAPFileAbsolutePath, CA, KeyStorePath, TrustStorePath,
                       JksPasswordPath)

std::string ldapAuthenticationType(const tf::AuthenticationConfig& auth) {
  // A mutual TLS credential carries no type string, so "mtls" is supplied here. Other credentials,
  // or none, give the empty type.
  if (std::holds_alternative<cred::MutualTLS>(auth.Object)) return "mtls";
  if (const auto* l = std::get_if<cred::LdapAuthentication>(&auth.Object)) return l->Type;
  return "";
}

}  // namespace

// The pointer refers into provider and is valid only as long as it. Null goes on to LdapSetting,
// which turns it into an error.
const v1beta1::RBACLdapSettings* LdapSearchSettings(const std::optional<v1beta1::IdentityProvider>& provider) {
  if (!provider || !provider->ldap) return nullptr;
  return &provider->ldap->configurations;
}

// The text in what names the missing setting in the error, as in "missing
// identityProvider.ldap.configurations".
errors::Result<Parts> LdapSetting(std::string_view address, const tf::TLSConfig& tls,
                                  const tf::AuthenticationConfig& auth, const v1beta1::RBACLdapSettings* settings,
                                  std::string_view what) {
  std::string type = ldapAuthenticationType(auth);
  if (type == "mtls" && !tls.Enabled) return std::unexpected(errors::E("ldap mutual authentication: tls configuration is required"));
  if (settings == nullptr)
    return std::unexpected(errors::E(errors::KindInputValidationError, "missing " + std::string(what)));
  Ldap t;
  // Assigns only the TLS base part; the LDAP fields follow one by one.
  static_cast<tf::TLSConfig&>(t) = tls;
  t.GroupNameAttribute = settings->groupNameAttribute;
  t.GroupObjectClass = settings->groupObjectClass;
  t.GroupMemberAttribute = settings->groupMemberAttribute;
  t.GroupMemberAttributePattern = settings->groupMemberAttributePattern;
  t.GroupSearchBase = settings->groupSearchBase;
  t.GroupSearchFilter = settings->groupSearchFilter;
  t.GroupSearchScope = settings->groupSearchScope;
  t.UserNameAttribute = settings->userNameAttribute;
  t.UserMemberOfAttributePattern = settings->userMemberOfAttributePattern;
  t.UserObjectClass = settings->userObjectClass;
  t.UserSearchBase = settings->userSearchBase;
  t.UserSearchFilter = settings->userSearchFilter;
  t.UserSearchScope = settings->userSearchScope;
  t.Address = std::string(address);
  t.AuthenticationType = type;
  t.TLS = address.starts_with("ldaps");
  // The get cannot throw: "simple" can only have come from an LdapAuthentication.
  if (type == "simple") t.LDAPFileAbsolutePath = std::get<cred::LdapAuthentication>(auth.Object).FileAbsolutePath;
  tmpl::Value v = tmpl::ToValue(t);
  return Both(Render("kafka/templates/authorization/ldap.tmpl", v),
              Render("kafka/templates/authorization/ldap-dynamic.tmpl", v));
}

errors::Result<std::string> OidcSetting(const tf::AuthenticationConfig& auth, const v1beta1::OidcSettings& settings) {
  const auto* oidc = std::get_if<cred::OidcAuthentication>(&auth.Object);
  if (oidc == nullptr)
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "sso authentication requires an oidc client credential"));
  return Render("kafka/templates/authorization/sso.tmpl",
                tmpl::ToValue(tf::NewOidcSettings(settings, oidc->FileAbsolutePath)));
}

// The prefix is added to the rendered text, so the template itself can keep bare keys.
errors::Result<std::string> OAuthServerSettingsWithPrefix(std::string_view prefix, const tf::OAuthSettings& settings) {
  auto text = Render("kafka/templates/authorization/oauth-server-settings.tmpl", tmpl::ToValue(settings));
  if (!text) return text;
  return common::AddPrefixForKeys(prefix, *text, {});
}

}  // namespace ostrel::config::kafka

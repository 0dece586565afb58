#include "pkg/transformers/day2/config/schemaexporter/schemaexporter.h"

#include "pkg/transformers/day2/config/config.h"

namespace ostrel::transformers::day2::config::schemaexporter {

namespace {
struct LXCR {
  std::string AuthenticationType;
  cred::OAuthSettings OAuthSettings;
  std::optional<cred::OAuthClientCredential> ClientCredential;
};
OSTREL_TEMPLATE_FIELDS(LXCR, AuthenticationType, OAuthSettings, ClientCredential)
}  // namespace

errors::Result<std::string> GetOAuthConfig(const cred::Credentials* credentials) {
  const auto* oauth = credentials ? std::get_if<cred::OAuthRestAuthentication>(&credentials->Object) : nullptr;
  // Only "oauth" credentials reach here, and they always carry the record;
  // anything else is refused rather than read.
  if (oauth == nullptr)
    return std::unexpected(errors::E(errors::KindInputValidationError, "OAuth credentials are required"));
  LXCR l{"oauth", oauth->OAuthSettings, oauth->ClientCredential};
  if (!l.ClientCredential)
    return std::unexpected(errors::E(errors::KindInputValidationError, "OAuth client credential is required"));
  auto b = CreateConfigBuffer("schemaexporter/templates/schemaexporter-oauth.tmpl", l);
  if (b.err) return std::unexpected(b.err);
  return std::move(b.text);
}

}  // namespace ostrel::transformers::day2::config::schemaexporter

/*
 * Pins the exact text and order of the lines GetOAuthConfig builds from OAuth credentials, and the
 * error it returns when the client credential is missing.
 */
#include "pkg/transformers/day2/config/schemaexporter/schemaexporter.h"

#include <gtest/gtest.h>

namespace ostrel::transformers::day2::config::schemaexporter {
namespace {

TEST(SchemaExporterTest, OAuthLines) {
  cred::OAuthRestAuthentication o;
  o.ClientCredential = cred::OAuthClientCredential{"id", "secret"};
  cred::Credentials c{o, "oauth"};
  EXPECT_EQ(*GetOAuthConfig(&c),
            "bearer.auth.credentials.source=OAUTHBEARER\nbearer.auth.client.id=id\nbearer.auth.client.secret=secret\n");
  // The two settings add their lines between the source line and the client id, endpoint first.
  // The credentials in c hold a copy of o, so a change to o counts only after c.Object is assigned
  // again.
  o.OAuthSettings.Scope = "s";
  o.OAuthSettings.TokenEndpointUri = "https://idp/token";
  c.Object = o;
  EXPECT_EQ(*GetOAuthConfig(&c),
            "bearer.auth.credentials.source=OAUTHBEARER\nbearer.auth.issuer.endpoint.url=https://idp/token\n"
            "bearer.auth.scope=s\nbearer.auth.client.id=id\nbearer.auth.client.secret=secret\n");
  o.ClientCredential.reset();
  c.Object = o;
  auto err = GetOAuthConfig(&c);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "OAuth client credential is required");
  EXPECT_EQ(errors::GetKind(err.error()), errors::KindInputValidationError);
}

}  // namespace
}  // namespace ostrel::transformers::day2::config::schemaexporter

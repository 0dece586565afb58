/*
 * Checks the property text that the Kafka client builders produce for unauthenticated, TLS, SASL
 * and Tollan clients, along with the bootstrap rewrite and the prefix helpers. Many expected
 * strings pin line order and blank lines, and the login cases render the templates, so a changed
 * template shows up here as well. The cases share one TLS fixture and otherwise build their own
 * input.
 */
#include "pkg/config/common/kafka_client.h"

#include <gtest/gtest.h>

#include "pkg/config/common/common.h"

namespace ostrel::config::common {
namespace {

// Each store has its own path, so an expected text shows whether the JKS or the BCFKS store was
// chosen. ca decides whether a trust store is written.
tf::TLSConfig KafkaClientTls(bool ca) {
  tf::TLSConfig t;
  t.Enabled = true;
  t.CA = ca;
  t.JksPasswordPath = "/p/jksPassword.txt";
  t.KeyStorePath = "/p/keystore.jks";
  t.TrustStorePath = "/p/truststore.jks";
  t.BouncyCastleKeyStorePath = "/p/keystore.bcfks";
  t.BouncyCastleTrustStorePath = "/p/truststore.bcfks";
  return t;
}

TEST(KafkaBootstrapEndpointTest, Table) {
  EXPECT_EQ(KafkaBootstrapEndpoint(false, "kafka"), "kafka");
  // 9092 is not one of the rewritten ports and stays.
  EXPECT_EQ(KafkaBootstrapEndpoint(true, "a:9071,b:9072,c:9092"), "a:9073,b:9073,c:9092");
  EXPECT_EQ(KafkaBootstrapEndpoint(true, "a:9071"), "a:9073");
  // What follows the second colon is lost in the rewrite.
  EXPECT_EQ(KafkaBootstrapEndpoint(true, "a:9072:x"), "a:9073");
  EXPECT_EQ(KafkaBootstrapEndpoint(true, "noport"), "noport");
}

TEST(KafkaClientSettingsTest, NoAuth) {
  tf::TollanVanthDependencyConfig none;
  EXPECT_EQ(*KafkaClientSettings(none, {}, {}, "k:9071", false), "bootstrap.servers=k:9071\nsecurity.protocol=PLAINTEXT\n");
  // An empty bootstrap list writes no line. The blank line comes from joining: the static part
  // already ends in a newline, and one more goes between the parts.
  EXPECT_EQ(*KafkaClientSettings(none, {}, KafkaClientTls(true), "", false),
            "security.protocol=SSL\n\nssl.truststore.password=${file:/p/jksPassword.txt:jksPassword}\n"
            "ssl.truststore.location=/p/truststore.jks\n");
}

TEST(KafkaClientSettingsTest, MutualTLS) {
  tf::AuthenticationConfig mtls{true, cred::MutualTLS{}, "mtls"};
  // The last argument is fips, which brings the PKIX and BCFKS lines and the .bcfks paths.
  auto p = KafkaClientAuthSettingFIPS(mtls, KafkaClientTls(true), true);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Static,
            "ssl.keymanager.algorithm=PKIX\nssl.keystore.type=BCFKS\nssl.trustmanager.algorithm=PKIX\n"
            "ssl.truststore.type=BCFKS\nsecurity.protocol=SSL\n");
  EXPECT_EQ(p->Dynamic,
            "ssl.keystore.password=${file:/p/jksPassword.txt:jksPassword}\n"
            "ssl.key.password=${file:/p/jksPassword.txt:jksPassword}\nssl.keystore.location=/p/keystore.bcfks\n"
            "ssl.truststore.password=${file:/p/jksPassword.txt:jksPassword}\nssl.truststore.location=/p/truststore.bcfks\n");
  // The default TLS config is off, and mutual TLS without TLS has to fail.
  EXPECT_EQ(KafkaClientAuthSettingFIPS(mtls, {}, false).error().Text(), "missing TLS configuration");
}

TEST(KafkaClientSettingsTest, Plain) {
  cred::PlainAuthentication plain;
  plain.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/c/plain.txt"};
  tf::AuthenticationConfig auth{true, plain, "plain"};
  auto p = KafkaClientAuthSettingFIPS(auth, KafkaClientTls(false), false);
  ASSERT_TRUE(p);
  // Only the start and the end are compared, leaving room for what the templates write in between.
  EXPECT_TRUE(p->Static.starts_with("security.protocol=SASL_SSL\nsasl.mechanism=PLAIN\n"
                                    "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required "
                                    "username=\"${file:/mnt/secrets/c/plain.txt:username}\""))
      << p->Static;
  // The order matters: the later SASL_SSL line overrides the SSL line of the TLS group.
  EXPECT_TRUE(p->Static.ends_with("security.protocol=SSL\nsecurity.protocol=SASL_SSL\n")) << p->Static;
  // JaaSConfig is still set, so this also shows that the pass-through path wins.
  plain.JaaSPassThrough = cred::JaaSPassThrough{true, "/mnt/jaas", std::nullopt};
  // auth holds a copy of plain made before the pass-through was set, so it has to be assigned
  // again.
  auth.Object = plain;
  auto pt = KafkaClientAuthSetting(auth, {}, false);
  EXPECT_EQ(*pt, "security.protocol=SASL_PLAINTEXT\nsasl.mechanism=PLAIN\n"
                 "sasl.jaas.config=${file:/mnt/jaas:sasl.jaas.config}\n\n");
}

TEST(KafkaClientSettingsTest, OAuth) {
  cred::OAuthKafkaAuthentication o;
  o.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/o/oauth.txt"};
  o.OAuthSettings.Scope = "kafka";
  tf::AuthenticationConfig auth{true, o, "oauth"};
  // TLS is off, hence SASL_PLAINTEXT and an empty dynamic part.
  auto p = KafkaClientAuthSettingFIPS(auth, {}, false);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Static,
            "security.protocol=SASL_PLAINTEXT\nsasl.mechanism=OAUTHBEARER\n"
            "sasl.jaas.config=org.apache.kafka.common.security.oauthbearer.OAuthBearerLoginModule required "
            "clientId=\"${file:/mnt/secrets/o/oauth.txt:clientId}\" "
            "clientSecret=\"${file:/mnt/secrets/o/oauth.txt:clientSecret}\" scope=\"kafka\";\n"
            "sasl.login.callback.handler.class=org.apache.kafka.common.security.oauthbearer.secured."
            "OAuthBearerLoginCallbackHandler\n");
  EXPECT_EQ(p->Dynamic, "");
}

TEST(KafkaClientSettingsTest, RBAC) {
  tf::TollanVanthDependencyConfig t;
  t.Enabled = true;
  t.TollanEndpoint = "https://kafka:8090";
  // The component's own auth passed below is empty: the login comes from TollanAuth.
  t.TollanAuth = {true, cred::BearerAuthentication{"/mnt/secrets/b/bearer.txt", {}}, "bearer"};
  auto bearer = KafkaClientSettings(t, {}, {}, "k:9073", false);
  ASSERT_TRUE(bearer) << bearer.error().Text();
  EXPECT_EQ(*bearer,
            "bootstrap.servers=k:9073\nsecurity.protocol=SASL_PLAINTEXT\nsasl.mechanism=OAUTHBEARER\n"
            "sasl.jaas.config=org.apache.kafka.common.security.oauthbearer.OAuthBearerLoginModule required "
            "metadataServerUrls=\"https://kafka:8090\" username=\"${file:/mnt/secrets/b/bearer.txt:username}\" "
            "password=\"${file:/mnt/secrets/b/bearer.txt:password}\";\n\n");
  cred::OAuthRestAuthentication r;
  r.FileAbsolutePath = "/mnt/secrets/r/oauth.txt";
  r.OAuthSettings.TokenEndpointUri = "https://idp/token";
  t.TollanAuth = {true, r, "oauth"};
  auto oauth = KafkaClientAuthForRBAC(t.TollanEndpoint, t.TollanAuth, {}, false);
  ASSERT_TRUE(oauth);
  EXPECT_NE(oauth->find("sasl.oauthbearer.token.endpoint.url=https://idp/token\n"), std::string::npos);
  EXPECT_NE(oauth->find("OAuthBearerLoginCallbackHandler\n"), std::string::npos);
  // No scope was set, so the setting must be left out instead of written empty.
  EXPECT_EQ(oauth->find("scope="), std::string::npos);
}

TEST(SharedOpsTest, ProtocolAndPrefixes) {
  struct {
    const char* type;
    bool tls;
    const char* want;
  } cases[] = {{"plain", true, "SASL_SSL"}, {"oauth", false, "SASL_PLAINTEXT"}, {"ldap", true, "SASL_SSL"},
               {"mtls", false, "SSL"},      {"", true, "SSL"},                 {"bearer", false, "PLAINTEXT"}};
  for (const auto& c : cases) {
    tf::TLSConfig tls;
    tls.Enabled = c.tls;
    // Enabled is false in each case, which shows that the type name and the TLS flag decide.
    EXPECT_EQ(KafkaSecurityProtocol({false, {}, c.type}, tls), c.want) << c.type;
  }
  EXPECT_EQ(AppendPrefixPerLine("lexicor", "a=1\n\nb=2"), "lexicor.a=1\nlexicor.b=2\n");
  // "flag" has no "=" and is treated as a key, so it gets the prefix like the others.
  EXPECT_EQ(AddPrefixForKeys("producer", "bootstrap.servers=x\nsecurity.protocol=SSL\nflag\n", {"bootstrap.servers"}),
            "bootstrap.servers=x\nproducer.security.protocol=SSL\nproducer.flag\n");
}

}  // namespace
}  // namespace ostrel::config::common

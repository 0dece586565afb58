/*
 * Checks REST server TLS and login settings, the client-side TLS group and the listener maps by
 * comparing rendered property text with literals. RestServerTls supplies the TLS record, and the
 * tests vary its CA flag, the FIPS flag and the kind of login around it. Where a whole text is
 * compared, line order and the final newline count too; refusals are mostly pinned by their exact
 * message.
 */
#include "pkg/config/common/rest_server.h"

#include <gtest/gtest.h>

namespace ostrel::config::common {
namespace {

// Fills in both the JKS and the BCFKS paths, so the pair that turns up in the output shows which
// way the FIPS flag went. The trust store path is set even when ca is false, so its absence from
// the output comes from the flag.
tf::TLSConfig RestServerTls(bool ca) {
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

const char kDir[] = "kafkaportico/templates/rest-authentication";

TEST(RestServerTest, TlsGroups) {
  // No login and no TLS is a success with empty parts, not an error.
  auto none = RestServerAuthenticationFIPS(kDir, {}, false, "", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Static, "");
  EXPECT_EQ(none->Dynamic, "");

  // Static takes the fixed protocol line, Dynamic the lines that depend on mounted paths.
  // Passwords appear as ${file:path:key} references, not as values.
  auto tls = RestServerAuthenticationFIPS(kDir, {}, false, "", RestServerTls(true));
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->Static, "ssl.enabled.protocols=TLSv1.2\n");
  EXPECT_EQ(tls->Dynamic,
            "ssl.keystore.password=${file:/p/jksPassword.txt:jksPassword}\n"
            "ssl.key.password=${file:/p/jksPassword.txt:jksPassword}\nssl.keystore.location=/p/keystore.jks\n"
            "ssl.truststore.password=${file:/p/jksPassword.txt:jksPassword}\nssl.truststore.location=/p/truststore.jks\n");

  // The prefix gets a dot and goes before the keys. Here fips is the last argument, while
  // RestServerAuthenticationFIPS takes it before the prefix.
  tf::AuthenticationConfig mtls{true, cred::MutualTLS{}, "mtls"};
  auto m = RestServerAuthentication(kDir, mtls, "ostrel.vigilo.rest", RestServerTls(false), true);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->starts_with("ostrel.vigilo.rest.ssl.client.auth=true\nostrel.vigilo.rest.ssl.enabled.protocols=TLSv1.2\n"
                             "ostrel.vigilo.rest.ssl.keymanager.algorithm=PKIX\n"))
      << *m;
  EXPECT_NE(m->find("ostrel.vigilo.rest.ssl.keystore.location=/p/keystore.bcfks\n"), std::string::npos);
  // Mutual TLS needs certificates, so a disabled TLS record is refused instead of giving empty
  // text.
  EXPECT_EQ(RestServerAuthentication(kDir, mtls, "", {}, false).error().Text(), "missing TLS configuration");
}

TEST(RestServerTest, ComponentTemplateMissing) {
  tf::AuthenticationConfig basic{true, cred::BasicAuthentication{}, "basic"};
  auto r = RestServerAuthenticationFIPS("nowhere/rest-authentication", basic, false, "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open /nowhere/rest-authentication/rest-auth.tmpl: file does not exist");
  // These logins need no JAAS entry, which is a success with empty text.
  EXPECT_EQ(*RestServerPropertyJaaSSetting(kDir, {true, cred::OAuthRestAuthentication{}, "oauth"}), "");
  EXPECT_EQ(*RestServerPropertyJaaSSetting(kDir, {true, cred::MutualTLS{}, "mtls"}), "");
}

TEST(RestServerTest, LdapPropertyWithLineBreakIsRefused) {
  cred::LdapAuthentication ldap;
  ldap.Type = "ldap";
  // Unchecked, the second property would close the login block and open another entry named Other.
  // The error quotes the text with escapes, so the message itself stays on one line.
  ldap.LdapProperties = {"hostname=\"ldap\"", "debug=\"true\";\n};\nOther {\n  x required"};
  auto r = RestServerPropertyJaaSSetting("vigilo/templates/rest-authentication", {true, ldap, "ldap"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ldap property \"debug=\\\"true\\\";\\n};\\nOther {\\n  x required\" holds a line break");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
  // A lone carriage return counts as a line break too.
  ldap.LdapProperties = {"a=\"b\"\r"};
  EXPECT_FALSE(RestServerPropertyJaaSSetting("vigilo/templates/rest-authentication", {true, ldap, "ldap"}));
}

TEST(RestClientTlsTest, Groups) {
  tf::TLSConfig plain = RestServerTls(false);
  // TLS is enabled, but with neither mutual TLS nor a CA the client has nothing to configure.
  EXPECT_EQ(*RestTLSClientSideSetting(false, plain, false), "");
  auto fips = RestTLSClientSideSettingFIPS(true, true, RestServerTls(true));
  ASSERT_TRUE(fips);
  EXPECT_EQ(fips->Static,
            "ssl.keymanager.algorithm=PKIX\nssl.keystore.type=BCFKS\nssl.trustmanager.algorithm=PKIX\nssl.truststore.type=BCFKS\n");
  EXPECT_NE(fips->Dynamic.find("ssl.truststore.location=/p/truststore.bcfks\n"), std::string::npos);
}

TEST(ListenerMapTest, MapsAndPerListenerTls) {
  Listeners ls;
  ls["external"] = tf::VanthListenerConfig{RestServerTls(false), 8090, "external"};
  ls["internal"] = tf::VanthListenerConfig{{}, 8091, "internal"};
  tf::TLSConfig global = RestServerTls(true);
  // A global listener still maps to https below, but gets no ssl lines of its own from
  // PerListenerSSLConfig.
  global.IsGlobal = true;
  ls["token"] = tf::VanthListenerConfig{global, 8092, "token"};
  // The order is that of the map's sorted keys. Names are upper case here and lower case in the
  // listener.name prefix.
  EXPECT_EQ(*RestListenerMap(ls),
            "listeners=EXTERNAL://0.0.0.0:8090,INTERNAL://0.0.0.0:8091,TOKEN://0.0.0.0:8092\n"
            "listener.protocol.map=EXTERNAL:https,INTERNAL:http,TOKEN:https\n");
  EXPECT_EQ(*PerListenerSSLConfig(ls, false),
            "listener.name.external.ssl.keystore.password=${file:/p/jksPassword.txt:jksPassword}\n"
            "listener.name.external.ssl.key.password=${file:/p/jksPassword.txt:jksPassword}\n"
            "listener.name.external.ssl.keystore.location=/p/keystore.jks\n");
  EXPECT_EQ(*PerListenerSSLConfig({}, false), "");
  EXPECT_EQ(GetListenerMappings({}).ListenerMap, "");
}

TEST(InterInstanceTest, Overrides) {
  EXPECT_TRUE(CheckIfInterInstanceListenerIsExternal(true, std::nullopt));
  EXPECT_FALSE(CheckIfInterInstanceListenerIsExternal(false, std::nullopt));
  // With the switch off the overrides decide, and the key matches whatever its letter case.
  EXPECT_TRUE(CheckIfInterInstanceListenerIsExternal(false, std::vector<std::string>{"Inter.Instance.Listener.Name=EXTERNAL"}));
  EXPECT_FALSE(CheckIfInterInstanceListenerIsExternalThroughOverrides({"inter.instance.listener.name=internal"}));
}

}  // namespace
}  // namespace ostrel::config::common

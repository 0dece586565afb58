/*
 * Defines the golden cases of the Vigilo builder as functions that turn a case's custom resource
 * into a filled record. Each case starts from Base and adds the settings it is about. Cases()
 * publishes them by directory name, and the golden test looks up the resource and expected files
 * under that name.
 */
#include "pkg/config/vigilo/fixtures.h"

#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::vigilo::fixtures {

namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

// The record keeps a pointer to cr, so the resource must outlive it.
std::unique_ptr<tf::TransformedVigiloConfigs> Base(const v1beta1::Vigilo& cr) {
  auto r = t::NewRecord<tf::TransformedVigiloConfigs>(cr, "3G");
  return r;
}

std::unique_ptr<tf::TransformedVigiloConfigs> Defaults(const v1beta1::Vigilo& cr) { return Base(cr); }

std::unique_ptr<tf::TransformedVigiloConfigs> Clusters(const v1beta1::Vigilo& cr) {
  auto r = Base(cr);
  // The REST trust store is ignored, so the console needs Tollan's for its
  // REST clients too.
  r->RestTLS = t::TLS("vigilo-tls", false);
  r->RestAuth = t::Basic("/mnt/secrets/vigilo-users/users.properties");
  r->Authorization = t::Tollan("https://kafka.prod.svc.cluster.local:8090",
                               t::Bearer("/mnt/secrets/vigilo-bearer/bearer.txt"), t::TLS("tollan-client"));
  r->SMTPMailAuth = t::Basic("/mnt/secrets/vigilo-smtp/basic.txt");
  // The entries of a map differ on purpose in what they carry: this one has neither credentials
  // nor TLS, while "k2" below has both.
  r->MonitoringKafkaCluster["k1"] = {t::Disabled(), {}, "kafka-east.ops.svc.cluster.local:9092"};
  tf::AuthenticationConfig bearer = t::Bearer("/mnt/secrets/vigilo-bearer/bearer.txt");
  // Bearer() sets the type "bearer", so it is replaced for this entry. The variable is a separate
  // value, and Authorization above keeps "bearer".
  bearer.Type = "oauthbearer";
  r->MonitoringKafkaCluster["k2"] = {bearer, t::TLS("kafka-west"), "kafka-west.ops.svc.cluster.local:9071"};
  r->QuarnCluster["q1"] = {"http://sql.prod.svc.cluster.local:8088", "", t::Disabled(), {}};
  r->ConnectCluster["c1"] = {"https://cdc.prod.svc.cluster.local:8083", t::Basic("/mnt/secrets/c1-basic/basic.txt"),
                             t::TLS("c1-client")};
  cred::OAuthSettings oauth;
  oauth.TokenEndpointUri = "https://idp.example/oauth2/token";
  oauth.Scope = "connect";
  r->ConnectCluster["c2"] = {"http://etl.prod.svc.cluster.local:8083",
                             t::OAuthRest("/mnt/secrets/c2-oauth/oauth.txt", oauth), {}};
  // One entry sits under the constant key and the other under a plain name, so the case covers
  // both.
  r->LexicorCluster[tf::VigiloFirstLexicorClusterKey] = {"https://lexicor.prod.svc.cluster.local:8081", t::Disabled(),
                                                         t::TLS("lexicor-client")};
  r->LexicorCluster["l2"] = {"https://lexicor.dr.svc.cluster.local:8081", t::Basic("/mnt/secrets/l2-basic/basic.txt"),
                             t::TLS("lexicor-client")};
  return r;
}

std::unique_ptr<tf::TransformedVigiloConfigs> Ldap(const v1beta1::Vigilo& cr) {
  auto r = Base(cr);
  r->RestTLS = t::TLS("vigilo-tls");
  cred::LdapAuthentication ldap;
  ldap.Type = "ldap";
  ldap.FileAbsolutePath = "/mnt/secrets/vigilo-ldap/ldap.txt";
  ldap.Roles = "vigilo-admins";
  // The inner quotes are part of each string: the third one reads port="636".
  ldap.LdapProperties = {"bindDn=\"cn=vigilo,dc=example,dc=org\"", "hostname=\"ldap.example\"", "port=\"636\"",
                         "userBaseDn=\"ou=people,dc=example,dc=org\""};
  r->RestAuth = {true, ldap, "ldap"};
  r->KafkaDepTLS = t::TLS("vigilo-tls");
  // TLS() does not set IsGlobal, so it is switched on here; the material is otherwise the same as
  // RestTLS.
  r->KafkaDepTLS.IsGlobal = true;
  return r;
}

}  // namespace

// Keys must equal the directory names under test_assets. ExpectGoldenCases fails on a key whose
// resource.json cannot be read, and on a directory that has no key. The table is built on the
// first call and lives until the program ends, so the reference stays valid.
const testing::CaseTable<v1beta1::Vigilo, tf::TransformedVigiloConfigs>& Cases() {
  static const testing::CaseTable<v1beta1::Vigilo, tf::TransformedVigiloConfigs> cases = {
      {"clusters", &Clusters},
      {"defaults", &Defaults},
      {"ldap", &Ldap},
  };
  return cases;
}

}  // namespace ostrel::config::vigilo::fixtures

/*
 * Checks the Vigilo builder by rendering its files from small resources and reading single keys
 * back, next to a run over the golden cases. Most tests go through kBuilder, which turns a
 * resource into the default record, lets a callback change that record and returns either the
 * parsed vigilo.properties or the result of Shared. The tests cover defaults, authentication,
 * trust stores, cluster keys, map order, error texts and mail; the last one evaluates the pod
 * program for a named pod.
 */
#include "pkg/config/vigilo/vigilo.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/v1beta1/codec.h"
#include "pkg/config/testing/fixtures.h"
#include "pkg/config/testing/golden_cases.h"
#include "pkg/config/vigilo/fixtures.h"

namespace ostrel::config::vigilo {
namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

class VigiloConfigTest : public t::BuilderTest {};

// Initialised before main runs, which works because the case table is reached through a function
// call and not through a global of another source file.
const t::Builder<v1beta1::Vigilo, tf::TransformedVigiloConfigs> kBuilder{fixtures::Cases().at("defaults"), &NewVigiloConfigs,
                                                                         "vigilo.properties"};

TEST_F(VigiloConfigTest, GoldenCases) { t::ExpectGoldenCases("vigilo", fixtures::Cases(), &NewVigiloConfigs); }

// The name console comes back in the files, for instance as service.name in
// disk-usage-agent.properties.
v1beta1::Vigilo BaseCR() { return t::TestResource<v1beta1::Vigilo>("console", 1); }

using Mutate = t::Builder<v1beta1::Vigilo, tf::TransformedVigiloConfigs>::Mutate;

TEST_F(VigiloConfigTest, TollanLoginBackOffsByName) { t::ExpectTollanLoginBackOffsByName(kBuilder, BaseCR()); }

// Covers a resource with nothing optional set, then one with a replication factor and REST TLS.
TEST_F(VigiloConfigTest, ConsoleKeys) {
  auto p = kBuilder.Properties(BaseCR());
  EXPECT_EQ(p["ostrel.vigilo.name"], "_ostrel-vigilo");
  EXPECT_EQ(p["ostrel.vigilo.id"], "0");
  EXPECT_EQ(p["ostrel.vigilo.rest.listeners"], "http://0.0.0.0:9021");
  // The replication factor is unset here, and the keys must be absent altogether rather than
  // written as 0.
  for (const char* k : {"ostrel.metrics.topic.replication", "ostrel.vigilo.internal.topics.replication",
                        "ostrel.monitoring.interceptor.topic.replication", "ostrel.vigilo.command.topic.replication"})
    EXPECT_FALSE(p.contains(k)) << k;
  EXPECT_FALSE(p.contains("ostrel.vigilo.quarn.enable"));
  EXPECT_FALSE(p.contains("ostrel.vigilo.lexicor.enable"));

  auto cr = BaseCR();
  cr.spec.internalTopicReplicationFactor = 3;
  // The callback changes the record after it is built from the resource, so TLS can be switched on
  // without a TLS section in the resource.
  auto q = kBuilder.Properties(cr, [](tf::TransformedVigiloConfigs& r) { r.RestTLS = t::TLS("vigilo-tls"); });
  EXPECT_EQ(q["ostrel.vigilo.command.topic.replication"], "3");
  EXPECT_EQ(q["ostrel.vigilo.rest.listeners"], "https://0.0.0.0:9021");
  EXPECT_EQ(q["ostrel.vigilo.rest.ssl.keystore.location"], "/mnt/sslcerts/vigilo-tls/keystore.jks");

  auto files = kBuilder.Shared(BaseCR());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at("disk-usage-agent.properties"), "disk.data=/mnt/data/data0\nservice.name=console\n");
}

// The first two rows leave the roles out and expect the defaults, which differ between basic and
// LDAP. The third gives both values and expects them unchanged: roles is "ops" alone, without
// "guests" added to it.
TEST_F(VigiloConfigTest, RestAuthenticationDefaults) {
  struct Case {
    tf::AuthenticationConfig auth;
    // realm also names the section that jaas-config.file must start with, so "ldap" goes with
    // "ldap {".
    std::string realm, roles, restricted, jaasSection;
  };
  cred::LdapAuthentication ldap;
  ldap.Type = "ldap";
  const Case cases[] = {
      {t::Basic("/mnt/secrets/users"), "vgil", "Administrators,Restricted", "Restricted", "vgil {"},
      {{true, ldap, "ldap"}, "ldap", "vgilusers,RestrictedGroupName", "RestrictedGroupName", "ldap {"},
      {t::Basic("/mnt/secrets/users", "ops", "guests"), "vgil", "ops", "guests", "vgil {"},
  };
  for (const auto& c : cases) {
    auto files = kBuilder.Shared(BaseCR(), [&](tf::TransformedVigiloConfigs& r) { r.RestAuth = c.auth; });
    ASSERT_TRUE(files) << files.error().Text();
    auto p = t::ParseProperties(files->at("vigilo.properties"));
    EXPECT_EQ(p["ostrel.vigilo.rest.authentication.method"], "BASIC");
    EXPECT_EQ(p["ostrel.vigilo.rest.authentication.realm"], c.realm);
    EXPECT_EQ(p["ostrel.vigilo.rest.authentication.roles"], c.roles);
    EXPECT_EQ(p["ostrel.vigilo.auth.restricted.roles"], c.restricted);
    EXPECT_EQ(p["ostrel.vigilo.auth.session.expiration.ms"], "600000");
    EXPECT_TRUE(files->at("jaas-config.file").starts_with(c.jaasSection)) << files->at("jaas-config.file");
    // The JVM option must name the path under which jaas-config.file is mounted, or the login
    // section would not be found.
    EXPECT_NE(files->at("jvm.config").find("-Djava.security.auth.login.config=/mnt/config/shared/jaas-config.file"),
              std::string::npos);
  }
}

// Tollan's own trust store is expected in each row; what varies is whether the REST keys and the
// streams keys repeat it. A REST listener with its own CA drops the REST pair, as the second row
// shows. Kafka TLS, or a list of endpoints without https, drops the streams pair.
TEST_F(VigiloConfigTest, TollanTrustStores) {
  struct Case {
    tf::TLSConfig restTLS, kafkaTLS;
    std::string endpoint;
    bool wantRestPair, wantStreamsPair;  // the streams pair: Tollan's trust store
  };
  const Case cases[] = {
      {t::TLS("vigilo-tls", false), {}, "https://kafka:8090", true, true},
      {t::TLS("vigilo-tls", true), {}, "https://kafka:8090", false, true},
      {{}, t::TLS("kafka-client"), "https://kafka:8090", true, false},
      {{}, {}, "http://kafka:8090", true, false},
      {{}, {}, "http://kafka-a:8090, HTTPS://kafka-b:8090", true, true},
      // "https" inside a host name is no https URL.
      {{}, {}, "http://https-proxy:8090", true, false},
  };
  for (const auto& c : cases) {
    auto p = kBuilder.Properties(BaseCR(), [&](tf::TransformedVigiloConfigs& r) {
      r.RestTLS = c.restTLS;
      r.KafkaDepTLS = c.kafkaTLS;
      r.Authorization = t::Tollan(c.endpoint, t::Bearer("/mnt/secrets/b/bearer.txt"), t::TLS("tollan-client"));
    });
    EXPECT_EQ(p["ostrel.metadata.ssl.truststore.location"], "/mnt/sslcerts/tollan-client/truststore.jks") << c.endpoint;
    EXPECT_EQ(p.contains("ostrel.rest.ssl.truststore.location"), c.wantRestPair) << c.endpoint;
    // Compares the value and not just the presence of the key, because with Kafka TLS on the key
    // can hold the trust store of the Kafka client settings.
    EXPECT_EQ(p["ostrel.vigilo.streams.ssl.truststore.location"] == "/mnt/sslcerts/tollan-client/truststore.jks",
              c.wantStreamsPair)
        << c.endpoint;
    EXPECT_EQ(p["ostrel.vigilo.streams.vanthrest.url"], c.endpoint);
    EXPECT_EQ(p["bootstrap.servers"], "kafka.prod.svc.cluster.local:9073");
    EXPECT_EQ(p["ostrel.vigilo.streams.sasl.mechanism"], "OAUTHBEARER");
  }
}

// Puts clusters of four kinds into one record, so that a key landing under another kind's prefix
// would show.
TEST_F(VigiloConfigTest, ClusterKeys) {
  auto p = kBuilder.Properties(BaseCR(), [](tf::TransformedVigiloConfigs& r) {
    r.MonitoringKafkaCluster["k1"] = {{}, {}, "k1:9092"};
    r.QuarnCluster["q1"] = {"http://q1:8088", "", {}, {}};
    // OAuth is not accepted for this kind: the cluster is still written with its URLs and trust
    // store, only without a credential.
    r.QuarnCluster["q2"] = {"https://q2:8088", "https://q2.example", t::OAuthRest("/mnt/o", {}), t::TLS("q2")};
    r.ConnectCluster["c1"] = {"https://c1:8083", t::MTLS(), t::TLS("c1")};
    r.LexicorCluster["l2"] = {"https://l2:8081", {}, t::TLS("l2")};
  });
  EXPECT_EQ(p["ostrel.vigilo.kafka.k1.bootstrap.servers"], "k1:9092");
  EXPECT_EQ(p["ostrel.vigilo.kafka.k1.security.protocol"], "PLAINTEXT");
  EXPECT_EQ(p["ostrel.vigilo.quarn.enable"], "true");
  EXPECT_EQ(p["ostrel.vigilo.quarn.q1.url"], "http://q1:8088");
  EXPECT_EQ(p["ostrel.vigilo.quarn.q1.advertised.url"], "http://q1:8088");
  EXPECT_EQ(p["ostrel.vigilo.quarn.q2.advertised.url"], "https://q2.example");
  EXPECT_FALSE(p.contains("ostrel.vigilo.quarn.q2.basic.auth.user.info")) << "OAuth gives QuarnDB no credential";
  EXPECT_EQ(p["ostrel.vigilo.quarn.q2.ssl.truststore.location"], "/mnt/sslcerts/q2/truststore.jks");
  EXPECT_EQ(p["ostrel.vigilo.connect.c1.ssl.keystore.location"], "/mnt/sslcerts/c1/keystore.jks");
  EXPECT_EQ(p["ostrel.vigilo.connect.c1.ssl.truststore.location"], "/mnt/sslcerts/c1/truststore.jks");
  // A single Lexicor cluster is the first one, whatever its name.
  EXPECT_EQ(p["ostrel.vigilo.lexicor.url"], "https://l2:8081");
  EXPECT_EQ(p["ostrel.vigilo.lexicor.lexicor.ssl.truststore.location"], "/mnt/sslcerts/l2/truststore.jks");
  EXPECT_FALSE(p.contains("ostrel.vigilo.lexicor.l2.url"));

  // A monitored cluster whose settings come out empty writes nothing, not
  // even its bootstrap line.
  auto empty = kBuilder.Properties(BaseCR(), [](tf::TransformedVigiloConfigs& r) {
    // A bearer credential without Tollan authorization yields no client settings, which is what
    // makes this cluster disappear.
    r.MonitoringKafkaCluster["k3"] = {t::Bearer("/mnt/b"), {}, "k3:9092"};
  });
  EXPECT_FALSE(empty.contains("ostrel.vigilo.kafka.k3.bootstrap.servers"));
}

// Fills the four maps in two insertion orders and expects equal files, so that the rendered text
// does not change with the order in which clusters were added.
TEST_F(VigiloConfigTest, MapsInOtherOrdersRenderAlike) {
  const char* names[] = {"b2", "_first", "a1", "z-9"};
  auto fill = [&](bool reverse) {
    // reverse is copied because the returned function outlives the call to fill that holds it.
    // names belongs to the test body and can be captured by reference.
    return [&, reverse](tf::TransformedVigiloConfigs& r) {
      for (int i = 0; i < 4; ++i) {
        // Forward gives b2, _first, a1, z-9 and reverse gives z-9, a1, _first, b2. Sorted by bytes
        // both become _first, a1, b2, z-9.
        const std::string n = names[reverse ? 3 - i : i];
        r.ConnectCluster[n] = {"http://" + n + ":8083", t::OAuthRest("/mnt/" + n, {{}, {}, {}, {}, {}, {}, "https://idp/" + n}), {}};
        r.LexicorCluster[n] = {"http://" + n + ":8081", t::OAuthRest("/mnt/" + n, {{}, {}, {}, {}, {}, {}, "https://idp/" + n}), {}};
        r.QuarnCluster[n] = {"http://" + n + ":8088", "", {}, {}};
        r.MonitoringKafkaCluster[n] = {{}, {}, n + ":9092"};
      }
    };
  };
  auto a = kBuilder.Shared(BaseCR(), fill(false));
  auto b = kBuilder.Shared(BaseCR(), fill(true));
  ASSERT_TRUE(a && b) << (a ? b.error().Text() : a.error().Text());
  EXPECT_EQ(*a, *b);
  // The shared token endpoint is the last writer's: the Lexicor step, its
  // last cluster by name.
  EXPECT_EQ(t::ParseProperties(a->at("vigilo.properties"))["ostrel.metadata.oauthbearer.token.endpoint.url"],
            "https://idp/z-9");
}

// Each row breaks one thing and compares the whole error text and its kind, so a row that fails
// for some other reason is noticed.
TEST_F(VigiloConfigTest, BadInput) {
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;
    // Rows that name no kind expect the unexpected one, as with mutual TLS without TLS; bad names
    // and missing values mostly carry the input validation kind.
    errors::Kind kind = errors::KindUnexpected;
  };
  auto cr = BaseCR();
  // The mail section is needed for the SMTP row, since mail authentication is not looked at
  // without it. Its hostname is set so that the other rows do not fail on the mail keys.
  cr.spec.mail = v1beta1::VigiloSMTPServer{};
  cr.spec.mail->hostname = "smtp.example";
  const Case cases[] = {
      {"OAuth REST", [](auto& r) { r.RestAuth = t::OAuthRest("/mnt/o", {}); }, "OAuthRestAuthentication not supported for vigilo",
       errors::KindInputValidationError},
      {"mTLS REST without TLS", [](auto& r) { r.RestAuth = t::MTLS(); }, "missing TLS configuration"},
      {"SMTP mTLS", [](auto& r) { r.SMTPMailAuth = t::MTLS(); }, "SMTP mTLS not implemented yet!, use config overrides instead"},
      {"QuarnDB mTLS without TLS", [](auto& r) { r.QuarnCluster["q1"] = {"http://q", "", t::MTLS(), {}}; },
       "missing tls configuration for quarn cluster q1"},
      {"Connect mTLS without TLS", [](auto& r) { r.ConnectCluster["c1"] = {"http://c", t::MTLS(), {}}; },
       "missing tls configuration for connect cluster c1"},
      {"Lexicor mTLS without TLS", [](auto& r) { r.LexicorCluster["_first"] = {"http://l", t::MTLS(), {}}; },
       "missing tls configuration for lexicor cluster"},
      {"cluster name with a dot", [](auto& r) { r.ConnectCluster["a.b"] = {"http://c", {}, {}}; },
       "cluster name \"a.b\" is not allowed", errors::KindInputValidationError},
      {"cluster name with a blank", [](auto& r) { r.MonitoringKafkaCluster["x y"] = {{}, {}, "k:9092"}; },
       "cluster name \"x y\" is not allowed", errors::KindInputValidationError},
      {"empty cluster name", [](auto& r) { r.QuarnCluster[""] = {"http://q", "", {}, {}}; },
       "cluster name \"\" is not allowed", errors::KindInputValidationError},
      {"cluster name forging a key", [](auto& r) { r.LexicorCluster["l\nbootstrap.servers=evil:9092"] = {"http://l", {}, {}}; },
       "cluster name \"l\\nbootstrap.servers=evil:9092\" is not allowed", errors::KindInputValidationError},
      {"empty cluster URL", [](auto& r) { r.ConnectCluster["c1"] = {"", {}, {}}; },
       "failed config validation: missing value for key ostrel.vigilo.connect.c1.cluster",
       errors::KindInputValidationError},
      {"empty Kafka endpoint", [](auto& r) { r.DependencyConfig.Endpoint = ""; },
       "failed config validation: missing value for key bootstrap.servers",
       errors::KindInputValidationError},
      {"Tollan without its key pair",
       [](auto& r) {
         r.Authorization = t::Tollan("https://k:8090", t::Bearer("/b"), {});
         // Empties the token after the helper has filled in everything else, so the missing key
         // pair is the only fault.
         r.Authorization.TollanToken.Object = std::monostate{};
       },
       "tollan token key pair is missing", errors::KindInputValidationError},
  };
  for (const auto& c : cases) {
    auto r = kBuilder.Shared(cr, c.mutate);
    // Must end the test on success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(errors::GetKind(r.error()), c.kind) << c.name;
  }
  // Kept out of the table, whose callbacks change the record, while this case changes the resource
  // itself.
  cr.spec.mail->hostname = "";
  auto noHost = kBuilder.Shared(cr);
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().Text(), "failed config validation: missing value for key ostrel.vigilo.mail.host.name");
}

// With only the hostname given, the settings left at zero, false or empty must not show up as keys
// at all.
TEST_F(VigiloConfigTest, MailKeys) {
  auto cr = BaseCR();
  cr.spec.mail = v1beta1::VigiloSMTPServer{};
  cr.spec.mail->hostname = "smtp.example";
  auto p = kBuilder.Properties(cr);
  EXPECT_EQ(p["ostrel.vigilo.mail.enabled"], "true");
  EXPECT_EQ(p["ostrel.vigilo.mail.host.name"], "smtp.example");
  for (const char* k : {"ostrel.vigilo.mail.port", "ostrel.vigilo.mail.from", "ostrel.vigilo.mail.username",
                        "ostrel.vigilo.mail.starttls.required", "ostrel.vigilo.mail.ssl.checkserveridentity"})
    EXPECT_FALSE(p.contains(k)) << k;
}

TEST_F(VigiloConfigTest, PodProgram) {
  auto cr = BaseCR();
  cr.metadata.name = "ops-console";
  // The builder is a temporary that is gone after this line, while cr lives on until the end of
  // the test. The record refers to the resource, so that order matters.
  auto pod = NewVigiloConfigs(fixtures::Cases().at("defaults")(cr))->Pod();
  ASSERT_TRUE(pod) << pod.error().Text();
  auto out = t::EvaluatePodProgram(*pod, "ops-console-0");
  ASSERT_TRUE(out) << out.error().Text();
  // The host name is made of the pod, the service named after the resource, the namespace and the
  // cluster domain.
  EXPECT_EQ((*out)["jvm.config"]["-Djava.rmi.server.hostname"], "ops-console-0.ops-console.prod.svc.cluster.local");
  // server:0 is the number at the end of the pod name ops-console-0.
  EXPECT_EQ((*out)["log4j.properties"]["log4j.appender.stdout.layout.fields"], "app:ops-console,clusterId:prod,server:0");
  // The pod part adds nothing to the properties, yet the key must be there as an empty object.
  EXPECT_EQ((*out)["vigilo.properties"], json::Value::object());
}

}  // namespace
}  // namespace ostrel::config::vigilo

/*
 * Checks the QuarnDB builder from record to finished files. Most tests start from BaseCR, let a
 * lambda change the plain record, build, and then read the resulting properties by key; one also
 * evaluates the pod program for a named pod. The golden cases compare complete output, while the
 * others cover single choices such as listener schemes, heap options, default credentials and the
 * errors for bad input.
 */
#include "pkg/config/quarndb/quarndb.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/v1beta1/codec.h"
#include "pkg/config/quarndb/fixtures.h"
#include "pkg/config/testing/fixtures.h"
#include "pkg/config/testing/golden_cases.h"

namespace ostrel::config::quarndb {
namespace {

namespace t = ::ostrel::config::testing;

class QuarnConfigTest : public t::BuilderTest {};

// Ties together the record maker, the builder factory and the file that Properties parses, so each
// test states only what it changes.
const t::Builder<v1beta1::QuarnDB, tf::TransformedQuarnDB> kBuilder{&fixtures::Plain, &NewQUARNConfigs,
                                                                    "quarndb.properties"};

TEST_F(QuarnConfigTest, GoldenCases) { t::ExpectGoldenCases("quarndb", fixtures::Cases(), &NewQUARNConfigs); }

v1beta1::QuarnDB BaseCR() { return t::TestResource<v1beta1::QuarnDB>("sql", 3); }

using Mutate = t::Builder<v1beta1::QuarnDB, tf::TransformedQuarnDB>::Mutate;

// Covers the replication default, where 0 becomes "3" and 5 stays "5", and the service id made
// from namespace and name. The listener cases then show which TLS setting counts.
TEST_F(QuarnConfigTest, ReplicationServiceIdAndListeners) {
  for (auto [factor, want] : {std::pair{0, "3"}, std::pair{5, "5"}}) {
    auto cr = BaseCR();
    cr.spec.internalTopicReplicationFactor = factor;
    auto p = kBuilder.Properties(cr);
    EXPECT_EQ(p["quarn.sink.replicas"], want);
    EXPECT_EQ(p["quarn.streams.replication.factor"], want);
    EXPECT_EQ(p["quarn.service.id"], "prod.sql_");
  }
  struct Case {
    bool restTLS, externalTLS;
    std::string want;
  };
  // The plain record has an external listener, so that listener decides: TLS on it alone gives
  // "https", and TLS on RestTLS alone still gives "http".
  for (const auto& c : {Case{false, true, "https://0.0.0.0:8088"}, Case{true, false, "http://0.0.0.0:8088"}}) {
    auto p = kBuilder.Properties(BaseCR(), [&](tf::TransformedQuarnDB& r) {
      if (c.restTLS) r.RestTLS = t::TLS("quarndb-tls");
      if (c.externalTLS) r.ListenerConfigs["external"].TLS = t::TLS("quarndb-external");
    });
    EXPECT_EQ(p["listeners"], c.want);
  }
}

// Follows the internal listener through both outputs: the shared properties must name it only when
// it exists, and the pod program must advertise it, or else fall back to the REST port and
// RestTLS.
TEST_F(QuarnConfigTest, InternalListenerAndPodProgram) {
  struct Case {
    std::optional<tf::VanthListenerConfig> internal;
    bool restTLS;
    std::string wantListener;  // "" for none
    std::string wantAdvertised;
  };
  const Case cases[] = {
      {tf::VanthListenerConfig{t::TLS("quarndb-internal"), 9088, "internal"}, false, "https://0.0.0.0:9088",
       "https://my-sql-1.my-sql.prod.svc.cluster.local:9088"},
      {std::nullopt, true, "", "https://my-sql-1.my-sql.prod.svc.cluster.local:8088"},
      {std::nullopt, false, "", "http://my-sql-1.my-sql.prod.svc.cluster.local:8088"},
  };
  for (const auto& c : cases) {
    auto cr = BaseCR();
    // A name with a hyphen of its own makes the pod name "my-sql-1", so the ordinal has to be
    // taken from after the last hyphen.
    cr.metadata.name = "my-sql";
    auto builder = kBuilder.Make(cr, [&](tf::TransformedQuarnDB& r) {
      if (c.internal) r.ListenerConfigs["internal"] = *c.internal;
      if (c.restTLS) r.RestTLS = t::TLS("quarndb-tls");
    });
    auto shared = builder->Shared();
    ASSERT_TRUE(shared) << shared.error().Text();
    auto p = t::ParseProperties(shared->at("quarndb.properties"));
    // Tests for the key itself, since an absent listener must leave no line at all, not one with
    // an empty value.
    EXPECT_EQ(p.contains("quarn.internal.listener"), !c.wantListener.empty());
    if (!c.wantListener.empty()) {
      EXPECT_EQ(p["quarn.internal.listener"], c.wantListener);
    }
    auto pod = builder->Pod();
    ASSERT_TRUE(pod) << pod.error().Text();
    // Runs the generated program as pod "my-sql-1" would, so the checks below see resolved values
    // and not the program's text.
    auto out = t::EvaluatePodProgram(*pod, "my-sql-1");
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ((*out)["quarndb.properties"]["quarn.advertised.listener"], c.wantAdvertised);
    EXPECT_EQ((*out)["quarndb.properties"]["host.name"], "my-sql-1.my-sql.prod.svc.cluster.local");
    // The cluster id is the namespace, "prod", and the server number is the pod's ordinal.
    EXPECT_EQ((*out)["log4j.properties"]["log4j.appender.stdout.layout.fields"], "app:my-sql,clusterId:prod,server:1");
  }
}

// Mutual TLS must show up under both the internal and the public key, in this server's own
// spelling.
TEST_F(QuarnConfigTest, MutualTlsAndAliases) {
  auto p = kBuilder.Properties(BaseCR(), [](tf::TransformedQuarnDB& r) {
    r.RestAuth = t::MTLS();
    r.RestTLS = t::TLS("quarndb-tls");
  });
  EXPECT_EQ(p["quarn.internal.ssl.client.authentication"], "REQUIRED");
  EXPECT_EQ(p["ssl.client.authentication"], "REQUIRED");
  // The shared REST text's spelling has to be replaced, not joined by a second line.
  EXPECT_FALSE(p.contains("ssl.client.auth"));
  EXPECT_FALSE(p.contains("quarn.ssl.keystore.alias.internal")) << "only one listener has TLS";

  // With TLS on both listeners the aliases appear, even though RestTLS is not set here.
  auto both = kBuilder.Properties(BaseCR(), [](tf::TransformedQuarnDB& r) {
    r.ListenerConfigs["external"].TLS = t::TLS("quarndb-tls");
    r.ListenerConfigs["internal"] = {t::TLS("quarndb-internal"), 9088, "internal"};
  });
  EXPECT_EQ(both["quarn.ssl.keystore.alias.external"], "external");
  EXPECT_EQ(both["quarn.ssl.keystore.alias.internal"], "internal");
}

// Covers the heap options under overrides, then the files that appear only when they have content.
TEST_F(QuarnConfigTest, HeapOverridesAndOptionalFiles) {
  struct Case {
    std::vector<std::string> jvm;
    std::vector<std::string> wantHeap;
  };
  // The plain record's heap size of 4G yields both "-Xms4G" and "-Xmx4G". The marker "---Xmx"
  // suppresses the pair and is not written itself, and an explicit "-Xmx4g" replaces the pair, so
  // no "-Xms" remains.
  for (const auto& c : {Case{{"---Xmx"}, {}}, Case{{"-Xmx4g"}, {"-Xmx4g"}}, Case{{}, {"-Xms4G", "-Xmx4G"}}}) {
    auto cr = BaseCR();
    cr.spec.configOverrides = v1beta1::ConfigurationOverrides{c.jvm, {}, {}};
    auto files = kBuilder.Shared(cr);
    ASSERT_TRUE(files) << files.error().Text();
    EXPECT_EQ(t::HeapOptions(files->at("jvm.config")), c.wantHeap);
  }
  // Mutual TLS needs no login module, so there is no JAAS file and the JVM options must not point
  // at one.
  auto plain = kBuilder.Shared(BaseCR(), [](tf::TransformedQuarnDB& r) { r.RestAuth = t::MTLS(); r.RestTLS = t::TLS("q"); });
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("jolokia.config"));
  EXPECT_FALSE(plain->contains("jaas-config.file"));
  EXPECT_EQ(plain->at("jvm.config").find("login.config"), std::string::npos);
  EXPECT_EQ(plain->at("disk-usage-agent.properties"), "disk.data=/mnt/data/data\nservice.name=sql\n");

  // Basic authentication brings the JAAS file back, naming the users file from the record.
  auto basic = kBuilder.Shared(BaseCR(), [](tf::TransformedQuarnDB& r) { r.RestAuth = t::Basic("/mnt/secrets/users"); });
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->at("jaas-config.file"),
            "QuarnServer-Props {\n  org.eclipse.jetty.jaas.spi.PropertyFileLoginModule required\n"
            "  file=\"/mnt/secrets/users\"\n  debug=\"false\";\n};\n");
  EXPECT_EQ(t::ParseProperties(basic->at("quarndb.properties"))["authentication.roles"],
            "admin,developer,user,quarn-user");
}

// Neither dependency has authentication of its own here, so the Tollan bearer credential has to
// stand in for it. FIPS is on as well, which changes the trust store's format and path.
TEST_F(QuarnConfigTest, TollanDefaultsTowardsLexicorAndConnect) {
  auto cr = BaseCR();
  cr.spec.tls = v1beta1::TLS{};
  cr.spec.tls->fips = v1beta1::FIPS{true};
  auto p = kBuilder.Properties(cr, [](tf::TransformedQuarnDB& r) {
    r.Authorization = t::Tollan("https://kafka:8090", t::Bearer("/mnt/secrets/b/bearer.txt"), t::TLS("tollan-client"));
    r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://lexicor:8081", {}, {}};
    r.ConnectCluster = tf::ConnectClusterDependencyConfig{"http://cdc:8083", {}, {}};
    const auto client = t::KafkaClient("mon:9071", {}, {});
    // The same client is passed for the producer and the consumer; value_or keeps the record's
    // global client if it has one and otherwise uses this client too.
    r.Interceptor = tf::NewInterceptorDependencyConfig(client, client, r.Interceptor.Global.value_or(client), 0, {});
  });
  // One credential file, two forms: Lexicor gets placeholders that read the username and password
  // out of the file, while Connect below gets the file's path.
  EXPECT_EQ(p["quarn.lexicor.basic.auth.credentials.source"], "USER_INFO");
  EXPECT_EQ(p["quarn.lexicor.basic.auth.user.info"],
            "${file:/mnt/secrets/b/bearer.txt:username}:${file:/mnt/secrets/b/bearer.txt:password}");
  EXPECT_EQ(p["quarn.connect.basic.auth.credentials.source"], "FILE");
  EXPECT_EQ(p["quarn.connect.basic.auth.credentials.file"], "/mnt/secrets/b/bearer.txt");
  // The monitoring client was given no authentication either, so it falls back to the token login
  // handler.
  EXPECT_EQ(p["producer.ostrel.monitoring.interceptor.sasl.login.callback.handler.class"],
            "example.ostrel.kafka.clients.plugins.auth.token.TokenUserLoginCallbackHandler");
  EXPECT_EQ(p["consumer.ostrel.monitoring.interceptor.bootstrap.servers"], "mon:9071");
  // FIPS: the Tollan trust store is the BouncyCastle one.
  EXPECT_EQ(p["ostrel.metadata.ssl.truststore.location"], "/mnt/sslcerts/tollan-client/truststore.bcfks");
  EXPECT_EQ(p["ostrel.metadata.ssl.truststore.type"], "BCFKS");
  EXPECT_EQ(p["ostrel.metadata.ssl.trustmanager.algorithm"], "PKIX");
  EXPECT_EQ(p["enable.fips"], "true");
  EXPECT_EQ(p["ssl.endpoint.identification.algorithm"], "https");
}

// Each case breaks the plain record in one way and expects Shared to fail with an exact message
// and kind.
TEST_F(QuarnConfigTest, BadInput) {
  struct Case {
    const char* name;
    bool fips;
    Mutate mutate;
    std::string want;
    // Cases that leave this out expect KindUnexpected, so an error that changes to or from an
    // input error fails the test.
    errors::Kind kind = errors::KindUnexpected;
  };
  // The OAuth refusal is checked with and without FIPS. The empty Lexicor URL is not caught while
  // rendering: it leaves "quarn.lexicor.url" without a value, which the final merge rejects, hence
  // the "failed config validation" prefix. The Connect case enables "bearer" with no credential
  // object, and its message starts with a space.
  const Case cases[] = {
      {"OAuth REST", false, [](auto& r) { r.RestAuth = t::OAuthRest("/mnt/o", {}); },
       "OAuthRestAuthentication not supported for quarndb", errors::KindInputValidationError},
      {"OAuth REST under FIPS", true, [](auto& r) { r.RestAuth = t::OAuthRest("/mnt/o", {}); },
       "OAuthRestAuthentication not supported for quarndb", errors::KindInputValidationError},
      {"mTLS to Lexicor without TLS", false,
       [](auto& r) { r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://l", t::MTLS(), {}}; },
       "missing tls configuration for mutual authentication for lexicor"},
      {"mTLS to Connect without TLS", false,
       [](auto& r) { r.ConnectCluster = tf::ConnectClusterDependencyConfig{"http://c", t::MTLS(), {}}; },
       "missing tls configuration for mutual authentication for connect"},
      {"Connect authentication without a record", false,
       [](auto& r) { r.ConnectCluster = tf::ConnectClusterDependencyConfig{"http://c", {true, {}, "bearer"}, {}}; },
       " bearer auth type for connect not supported"},
      {"empty Lexicor URL", false, [](auto& r) { r.LexicorCluster = tf::LexicorClusterDependencyConfig{}; },
       "failed config validation: missing value for key quarn.lexicor.url",
       errors::KindInputValidationError},
  };
  for (const auto& c : cases) {
    auto cr = BaseCR();
    if (c.fips) {
      cr.spec.tls = v1beta1::TLS{};
      cr.spec.tls->fips = v1beta1::FIPS{true};
    }
    auto r = kBuilder.Shared(cr, c.mutate);
    // Ends the whole test at the first case that wrongly succeeds, since the lines below read the
    // error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(errors::GetKind(r.error()), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::config::quarndb

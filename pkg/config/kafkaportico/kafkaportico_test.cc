/*
 * Tests the KafkaPortico builder from three sides: golden files, single properties and the
 * evaluated per-pod program. Most property tests start from BaseCR, change the transformed record
 * in a lambda and look up keys in the resulting kafkaportico.properties. Where a build has to
 * fail, the test calls Shared instead, so that it can compare the error text.
 * AdvertisedListenersConfig is also called directly, without a record.
 */
#include "pkg/config/kafkaportico/kafkaportico.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/v1beta1/codec.h"
#include "pkg/config/kafkaportico/fixtures.h"
#include "pkg/config/testing/fixtures.h"
#include "pkg/config/testing/golden_cases.h"

namespace ostrel::config::kafkaportico {
namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

class KPTCConfigTest : public t::BuilderTest {};

// Joins the pieces a property test needs: the function that makes the record, the one that makes
// the builder from it, and the file whose properties are read.
const t::Builder<v1beta1::KafkaPortico, tf::TransformedKafkaPortico> kBuilder{&fixtures::Plain, &NewKPTCConfigs,
                                                                              "kafkaportico.properties"};

TEST_F(KPTCConfigTest, GoldenCases) { t::ExpectGoldenCases("kafkaportico", fixtures::Cases(), &NewKPTCConfigs); }

// The name "gw" shows up in expected values below, such as the metrics prefix "gw_prod", so
// changing it here means changing them as well.
v1beta1::KafkaPortico BaseCR() { return t::TestResource<v1beta1::KafkaPortico>("gw", 2); }

using Mutate = t::Builder<v1beta1::KafkaPortico, tf::TransformedKafkaPortico>::Mutate;

tf::ExternalAccess LoadBalancer(std::string prefix, std::string domain, std::int32_t port) {
  v1beta1::VanthLoadBalancer lb;
  lb.prefix = std::move(prefix);
  lb.domain = std::move(domain);
  lb.port = port;
  return {"loadBalancer", lb};
}

tf::ExternalAccess Route(std::string prefix, std::string domain) {
  v1beta1::ComponentRoute r;
  r.prefix = std::move(prefix);
  r.domain = std::move(domain);
  return {"route", r};
}

TEST_F(KPTCConfigTest, AdvertisedListeners) {
  struct Case {
    std::optional<tf::ExternalAccess> access;
    bool tls;
    std::string want;
  };
  // Port 0 exercises the default ports, and the empty prefixes must fall back to the name "gw"
  // passed in the loop.
  const Case cases[] = {
      {LoadBalancer("api", "edge.local", 0), true, "https://api.edge.local:443"},
      {LoadBalancer("api", "edge.local", 0), false, "http://api.edge.local:80"},
      {LoadBalancer("api", "edge.local", 8443), true, "https://api.edge.local:8443"},
      {LoadBalancer("api", "edge.local", 8443), false, "http://api.edge.local:8443"},
      {LoadBalancer("", "edge.local", 0), true, "https://gw.edge.local:443"},
      {Route("gw", "apps.local"), true, "https://gw.apps.local:443"},
      {Route("", "apps.local"), true, "https://gw.apps.local:443"},
      {Route("gw", "apps.local"), false, ""},
      {tf::ExternalAccess{"nodePort", v1beta1::NodePort{}}, true, ""},
      {std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    auto got = AdvertisedListenersConfig(c.access, c.tls, "gw");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << (c.access ? c.access->Type : "none") << " tls=" << c.tls;
    // A route without TLS is left out because its properties do not build, as the last check of
    // this test shows. For node ports and for no access the key must be absent altogether, not
    // just empty.
    if (c.want.empty() && !(c.access && c.access->Type == "route")) {
      auto p = kBuilder.Properties(BaseCR(), [&](tf::TransformedKafkaPortico& r) { r.ExternalAccess = c.access; });
      EXPECT_FALSE(p.contains("advertised.listeners"));
    }
  }
  // TLS is on so that the type check is reached; with it off, a route returns an empty text before
  // its data is looked at.
  auto mismatched = AdvertisedListenersConfig(tf::ExternalAccess{"route", v1beta1::VanthLoadBalancer{}}, true, "gw");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().Text(), "external access \"route\" carries no settings of its type");

  // A route without REST TLS leaves the key empty, which the merge refuses.
  auto route = kBuilder.Shared(BaseCR(), [](tf::TransformedKafkaPortico& r) { r.ExternalAccess = Route("gw", "apps.local"); });
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().Text(), "failed config validation: missing value for key advertised.listeners");
}

TEST_F(KPTCConfigTest, BootstrapProtocols) {
  struct Case {
    std::string endpoint;
    tf::AuthenticationConfig auth;
    bool tls, tollan;
    std::string want;
  };
  // The first two rows have no Kafka credentials, so SASL and the move from port 9071 to 9073 come
  // from Tollan alone. In the others the port is kept: plain credentials bring SASL, and TLS
  // decides between the encrypted and the plaintext form. The row with two brokers checks that the
  // protocol is put before each entry, not only before the first.
  const Case cases[] = {
      {"kafka:9071", {}, true, true, "SASL_SSL://kafka:9073"},
      {"kafka:9071", {}, false, true, "SASL_PLAINTEXT://kafka:9073"},
      {"a:9092,b:9092", t::Plain("/mnt/p"), false, false, "SASL_PLAINTEXT://a:9092,SASL_PLAINTEXT://b:9092"},
      {"a:9092", t::Plain("/mnt/p"), true, false, "SASL_SSL://a:9092"},
      {"a:9092", t::MTLS(), true, false, "SSL://a:9092"},
      {"a:9092", {}, false, false, "PLAINTEXT://a:9092"},
      {"a:9092", {}, true, false, "SSL://a:9092"},
  };
  for (const auto& c : cases) {
    auto p = kBuilder.Properties(BaseCR(), [&](tf::TransformedKafkaPortico& r) {
      r.DependencyConfig.Endpoint = c.endpoint;
      r.KafkaDepAuth = c.auth;
      if (c.tls) r.KafkaDepTLS = t::TLS("kafka-client");
      if (c.tollan) r.Authorization = t::Tollan("http://kafka:8090", t::Bearer("/mnt/b"), {});
    });
    EXPECT_EQ(p["bootstrap.servers"], c.want) << c.endpoint;
    // Guards the prefixing in srvSettings from both sides: the bootstrap list must not gain
    // "client.", and the protocol must not appear without it.
    EXPECT_FALSE(p.contains("client.bootstrap.servers"));
    EXPECT_TRUE(p.contains("client.security.protocol"));
    EXPECT_FALSE(p.contains("security.protocol"));
  }
}

TEST_F(KPTCConfigTest, NarrowHeapTestAndKeys) {
  struct Case {
    std::vector<std::string> jvm;
    std::vector<std::string> wantHeap;
  };
  // "---Xmx" alone keeps the heap here: only a configured heap leaves it out.
  for (const auto& c : {Case{{"---Xmx"}, {"-Xms2G", "-Xmx2G"}}, Case{{"-Xmx2g"}, {"-Xmx2g"}}, Case{{}, {"-Xms2G", "-Xmx2G"}}}) {
    auto cr = BaseCR();
    cr.spec.configOverrides = v1beta1::ConfigurationOverrides{c.jvm, {}, {}};
    auto files = kBuilder.Shared(cr);
    ASSERT_TRUE(files) << files.error().Text();
    // The fixture record has a heap size of "2G", which yields the pair -Xms2G and -Xmx2G. With
    // the override -Xmx2g both generated options must go, and the lower-case g shows that the one
    // left is the override.
    EXPECT_EQ(t::HeapOptions(files->at("jvm.config")), c.wantHeap) << (c.jvm.empty() ? "" : c.jvm[0]);
    EXPECT_FALSE(files->contains("disk-usage-agent.properties"));
  }
  auto p = kBuilder.Properties(BaseCR(), [](tf::TransformedKafkaPortico& r) {
    r.RestTLS = t::TLS("kafkaportico-tls");
    r.RestAuth = t::Basic("/mnt/secrets/users");
  });
  EXPECT_EQ(p["metrics.jmx.prefix"], "gw_prod");
  EXPECT_EQ(p["listeners"], "https://0.0.0.0:8082");
  EXPECT_EQ(p["authentication.roles"], "admin,developer,user,kptc-user");
  EXPECT_EQ(p["authentication.realm"], "KafkaPortico-Props");
}

TEST_F(KPTCConfigTest, TollanLoginBackOffsByName) { t::ExpectTollanLoginBackOffsByName(kBuilder, BaseCR()); }

TEST_F(KPTCConfigTest, TollanAndLexicor) {
  // Only the token endpoint is set, so the scope key must be missing from the output. The second
  // half of the test does the reverse with scopeOnly, which shows that neither setting drags in
  // the other.
  cred::OAuthSettings tokenOnly;
  tokenOnly.TokenEndpointUri = "https://idp/token";
  auto oauth = kBuilder.Properties(BaseCR(), [&](tf::TransformedKafkaPortico& r) {
    r.Authorization = t::Tollan("http://kafka:8090", t::OAuthRest("/mnt/o", tokenOnly), {});
    r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://lexicor:8081", {}, {}};
  });
  EXPECT_EQ(oauth["ostrel.metadata.oauthbearer.token.endpoint.url"], "https://idp/token");
  EXPECT_FALSE(oauth.contains("ostrel.metadata.oauthbearer.login.oauth.scope"));
  // This handler belongs to the gateway's own Kafka client, hence the "client." prefix.
  EXPECT_EQ(oauth["client.sasl.login.callback.handler.class"],
            "org.apache.kafka.common.security.oauthbearer.secured.OAuthBearerLoginCallbackHandler");
  EXPECT_EQ(oauth["lexicor.url"], "http://lexicor:8081");
  EXPECT_FALSE(oauth.contains("lexicor.basic.auth.credentials.source")) << "Tollan is no Lexicor default here";

  cred::OAuthSettings scopeOnly;
  scopeOnly.Scope = "gw";
  auto scope = kBuilder.Properties(BaseCR(), [&](tf::TransformedKafkaPortico& r) {
    r.Authorization = t::Tollan("http://kafka:8090", t::OAuthRest("/mnt/o", scopeOnly), {});
    r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://lexicor:8081", t::Basic("/mnt/l/basic.txt"), {}};
    // One client fills two arguments of the interceptor settings and the one between them is left
    // empty. The checks below expect producer keys but no bootstrap servers for the consumer.
    const auto client = t::KafkaClient("mon:9071", {}, {});
    r.Interceptor = tf::NewInterceptorDependencyConfig(client, std::nullopt, client, 0, {});
  });
  EXPECT_EQ(scope["ostrel.metadata.oauthbearer.login.oauth.scope"], "gw");
  EXPECT_FALSE(scope.contains("ostrel.metadata.oauthbearer.token.endpoint.url"));
  EXPECT_EQ(scope["lexicor.basic.auth.credentials.source"], "USER_INFO");
  // The user info holds references into the mounted file, so the rendered properties contain the
  // path and not the credentials.
  EXPECT_EQ(scope["lexicor.basic.auth.user.info"], "${file:/mnt/l/basic.txt:username}:${file:/mnt/l/basic.txt:password}");
  EXPECT_EQ(scope["producer.ostrel.monitoring.interceptor.sasl.login.callback.handler.class"],
            "example.ostrel.kafka.clients.plugins.auth.token.TokenUserLoginCallbackHandler");
  EXPECT_FALSE(scope.contains("consumer.ostrel.monitoring.interceptor.bootstrap.servers"));

  // The last member, the TLS settings for Lexicor, is left empty. Mutual TLS cannot work without
  // them, so the build must fail and name the dependency.
  auto mtls = kBuilder.Shared(BaseCR(), [](tf::TransformedKafkaPortico& r) {
    r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://lexicor:8081", t::MTLS(), {}};
  });
  ASSERT_FALSE(mtls);
  EXPECT_EQ(mtls.error().Text(), "missing tls configuration for mutual authentication for lexicor");
}

TEST_F(KPTCConfigTest, PodProgram) {
  auto cr = BaseCR();
  cr.metadata.name = "edge-gw";
  // The temporary builder is gone after this statement, and the files in pod do not depend on it.
  // The resource cr must live through the call, because the record refers to it.
  auto pod = NewKPTCConfigs(fixtures::Plain(cr))->Pod();
  ASSERT_TRUE(pod) << pod.error().Text();
  // The hyphen in "edge-gw" matters: the pod "edge-gw-1" must give the id 1 from its last part,
  // with the rest kept whole as the service name in the host name.
  auto out = t::EvaluatePodProgram(*pod, "edge-gw-1");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ((*out)["kafkaportico.properties"]["id"], "1");
  EXPECT_EQ((*out)["kafkaportico.properties"]["host.name"], "edge-gw-1.edge-gw.prod.svc.cluster.local");
  EXPECT_EQ((*out)["log4j.properties"]["log4j.appender.stdout.layout.fields"], "app:edge-gw,clusterId:prod,server:1");
}

}  // namespace
}  // namespace ostrel::config::kafkaportico

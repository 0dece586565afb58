#include "pkg/config/lexicor/lexicor.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/v1beta1/codec.h"
#include "pkg/config/lexicor/fixtures.h"
#include "pkg/config/testing/fixtures.h"
#include "pkg/config/testing/golden_cases.h"

namespace ostrel::config::lexicor {
namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

class LXCRConfigTest : public t::BuilderTest {};

const t::Builder<v1beta1::Lexicor, tf::TransformedLXCRrConfigs> kBuilder{&fixtures::Plain, &NewLXCRConfigs,
                                                                         "lexicor.properties"};

TEST_F(LXCRConfigTest, GoldenCases) { t::ExpectGoldenCases("lexicor", fixtures::Cases(), &NewLXCRConfigs); }

v1beta1::Lexicor BaseCR() { return t::TestResource<v1beta1::Lexicor>("lx", 2); }

using Mutate = t::Builder<v1beta1::Lexicor, tf::TransformedLXCRrConfigs>::Mutate;

TEST_F(LXCRConfigTest, TollanLoginBackOffsByName) { t::ExpectTollanLoginBackOffsByName(kBuilder, BaseCR()); }

TEST_F(LXCRConfigTest, StoreKeys) {
  for (auto [factor, want] : {std::pair{0, "3"}, std::pair{1, "1"}}) {
    auto cr = BaseCR();
    cr.spec.internalTopicReplicationFactor = factor;
    auto p = kBuilder.Properties(cr, [](tf::TransformedLXCRrConfigs& r) { r.RestTLS = t::TLS("lexicor-tls"); });
    EXPECT_EQ(p["kafkastore.topic.replication.factor"], want);
    EXPECT_EQ(p["kafkastore.topic"], "_schemas_lx_prod");
    EXPECT_EQ(p["lexicor.group.id"], "id_lx_prod");
    EXPECT_EQ(p["metrics.jmx.prefix"], "lx_prod");
    EXPECT_EQ(p["listeners"], "https://0.0.0.0:8081");
    EXPECT_EQ(p["inter.instance.protocol"], "https");
  }
}

TEST_F(LXCRConfigTest, InterInstanceListener) {
  struct Case {
    bool internal;
    std::string want;
  };
  for (const auto& c : {Case{true, "INTERNAL"}, Case{false, "EXTERNAL"}}) {
    auto cr = BaseCR();
    cr.spec.enableExternalInterInstance = true;
    auto p = kBuilder.Properties(cr, [&](tf::TransformedLXCRrConfigs& r) {
      r.ListenerConfigs["external"] = {{}, 8081, "external"};
      if (c.internal) r.ListenerConfigs["internal"] = {{}, 9081, "internal"};
    });
    EXPECT_EQ(p["inter.instance.listener.name"], c.want);
    EXPECT_EQ(p["listeners"], c.internal ? "EXTERNAL://0.0.0.0:8081,INTERNAL://0.0.0.0:9081" : "EXTERNAL://0.0.0.0:8081");
  }
}

TEST_F(LXCRConfigTest, SchemaExporterAndTollan) {
  struct Case {
    bool exporter, tollan;
    std::string wantResource, wantLexicorResource;
  };
  const Case cases[] = {
      {true, false, "example.ostrel.schema.exporter.SchemaExporterResourceExtension", ""},
      {true, true,
       "example.ostrel.kafka.lexicor.security.LexicorSecurityResourceExtension,"
       "example.ostrel.schema.exporter.SchemaExporterResourceExtension",
       ""},
      {false, true, "", "example.ostrel.kafka.lexicor.security.LexicorSecurityResourceExtension"},
  };
  for (const auto& c : cases) {
    auto cr = BaseCR();
    cr.spec.enableSchemaExporter = c.exporter;
    auto p = kBuilder.Properties(cr, [&](tf::TransformedLXCRrConfigs& r) {
      if (c.tollan) r.Authorization = t::Tollan("http://kafka:8090", t::Bearer("/mnt/b/bearer.txt"), {});
    });
    EXPECT_EQ(p.contains("resource.extension.class"), !c.wantResource.empty());
    EXPECT_EQ(p["resource.extension.class"], c.wantResource);
    EXPECT_EQ(p.contains("lexicor.resource.extension.class"), !c.wantLexicorResource.empty());
    EXPECT_EQ(p.contains("kafkastore.update.handlers"), c.exporter);
    if (c.tollan) {
      EXPECT_EQ(p["kafkastore.sasl.login.callback.handler.class"],
                "example.ostrel.kafka.clients.plugins.auth.token.TokenUserLoginCallbackHandler");
      EXPECT_EQ(p["ostrel.metadata.basic.auth.user.info"],
                "${file:/mnt/b/bearer.txt:username}:${file:/mnt/b/bearer.txt:password}");
      EXPECT_FALSE(p.contains("ostrel.metadata.oauthbearer.login.client.id"));
    }
  }
}

TEST_F(LXCRConfigTest, BootstrapProtocols) {
  struct Case {
    std::string endpoint;
    tf::AuthenticationConfig auth;
    bool tls, tollan;
    std::string want;
  };
  const Case cases[] = {
      {"kafka:9071", {}, true, true, "SASL_SSL://kafka:9073"},
      {"a:9092,b:9092", t::Plain("/mnt/p"), false, false, "SASL_PLAINTEXT://a:9092,SASL_PLAINTEXT://b:9092"},
      {"a:9092", t::MTLS(), true, false, "SSL://a:9092"},
  };
  for (const auto& c : cases) {
    auto p = kBuilder.Properties(BaseCR(), [&](tf::TransformedLXCRrConfigs& r) {
      r.DependencyConfig.Endpoint = c.endpoint;
      r.KafkaDepAuth = c.auth;
      if (c.tls) r.KafkaDepTLS = t::TLS("kafka-client");
      if (c.tollan) r.Authorization = t::Tollan("http://kafka:8090", t::Bearer("/mnt/b"), {});
    });
    EXPECT_EQ(p["kafkastore.bootstrap.servers"], c.want) << c.endpoint;
    EXPECT_FALSE(p.contains("bootstrap.servers"));
  }
}

TEST_F(LXCRConfigTest, FilesAndPasswordEncoder) {
  auto basic = kBuilder.Make(BaseCR(), [](tf::TransformedLXCRrConfigs& r) { r.RestAuth = t::Basic("/mnt/secrets/users"); })->Shared();
  ASSERT_TRUE(basic) << basic.error().Text();
  auto p = t::ParseProperties(basic->at("lexicor.properties"));
  EXPECT_EQ(p["authentication.roles"], "admin,developer,user,lxcr-user");
  EXPECT_EQ(p["authentication.skip.paths"], "/v1/metadata/id");
  EXPECT_FALSE(p.contains("password.encoder.secret"));
  EXPECT_TRUE(basic->at("jaas-config.file").starts_with("Lexicor-Props {\n"));
  EXPECT_NE(basic->at("jvm.config").find("-Djava.security.auth.login.config="), std::string::npos);
  EXPECT_FALSE(basic->contains("disk-usage-agent.properties"));

  auto oauth = kBuilder.Make(BaseCR(), [](tf::TransformedLXCRrConfigs& r) {
                 r.RestAuth = t::OAuthRest("/mnt/o", {});
                 r.PasswordEncoderConfig = tf::PasswordEncoderConfig{"", "", "/mnt/pe/pe.txt"};
               })->Shared();
  ASSERT_TRUE(oauth) << oauth.error().Text();
  EXPECT_FALSE(oauth->contains("jaas-config.file"));
  EXPECT_EQ(oauth->at("jvm.config").find("-Djava.security.auth.login.config="), std::string::npos);
  auto q = t::ParseProperties(oauth->at("lexicor.properties"));
  EXPECT_EQ(q["password.encoder.secret"], "${file:/mnt/pe/pe.txt:password}");
  EXPECT_EQ(q["password.encoder.old.secret"], "${file:/mnt/pe/pe.txt:oldPassword}");
  EXPECT_EQ(q["rest.servlet.initializor.classes"], "example.ostrel.common.security.jetty.initializer.AuthenticationHandler");
}

TEST_F(LXCRConfigTest, PodProgramPerPod) {
  struct Case {
    std::int32_t replicas;
    bool viaOverride;
    std::string wantHost;
    std::optional<std::string> wantPort;
  };
  const Case cases[] = {
      {2, false, "lx1.ex", "443"},
      {2, true, "lx1.ex", "443"},
      {3, false, "my-lx-1.my-lx.prod.svc.cluster.local", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cr = BaseCR();
    cr.metadata.name = "my-lx";
    cr.spec.replicas = c.replicas;
    if (c.viaOverride) {
      cr.spec.configOverrides = v1beta1::ConfigurationOverrides{{}, {}, {"Inter.Instance.Listener.Name=External"}};
    } else {
      cr.spec.enableExternalInterInstance = true;
    }
    auto pod = kBuilder.Make(cr, [](tf::TransformedLXCRrConfigs& r) { r.ExternalEndpoints = "lx0.ex:443,lx1.ex:443"; })->Pod();
    ASSERT_TRUE(pod) << pod.error().Text();
    auto out = t::EvaluatePodProgram(*pod, "my-lx-1");
    ASSERT_TRUE(out) << out.error().Text();
    const auto& props = (*out)["lexicor.properties"];
    EXPECT_EQ(props["host.name"], c.wantHost);
    EXPECT_EQ(props.contains("host.port"), c.wantPort.has_value());
    if (c.wantPort) {
      EXPECT_EQ(props["host.port"], *c.wantPort);
    }
    EXPECT_EQ((*out)["jvm.config"]["-Djava.rmi.server.hostname"], c.wantHost);
  }
}

TEST_F(LXCRConfigTest, BadInput) {
  auto empty = kBuilder.Make(BaseCR(), [](tf::TransformedLXCRrConfigs& r) {
                 r.Authorization = t::Tollan("", t::Bearer("/mnt/b"), {});
               })->Shared();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "failed config validation: missing value for key ostrel.metadata.bootstrap.server.urls");
  auto cr = BaseCR();
  cr.spec.configOverrides = v1beta1::ConfigurationOverrides{{"-Djava.rmi.server.hostname=x"}, {}, {}};
  auto denied = kBuilder.Make(cr, {})->Shared();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(),
            "config blacklist hit: (desired key=-Djava.rmi.server.hostname), (blacklisted key=-Djava.rmi.server.hostname)");
}

}  // namespace
}  // namespace ostrel::config::lexicor

/*
 * Checks what the Connect builder renders, from whole golden files down to single keys and error
 * texts. A test usually takes the resource from BaseCR, lets the "defaults" fixture turn it into a
 * record, changes that record in a lambda, and renders it through kBuilder. Tests that need the
 * per-pod output call NewConnectConfigs themselves. The resource goes in first and the lambda runs
 * on the finished record, so a lambda can replace what the fixture set.
 */
#include "pkg/config/connect/connect.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/v1beta1/codec.h"
#include "pkg/config/connect/fixtures.h"
#include "pkg/config/testing/fixtures.h"
#include "pkg/config/testing/golden_cases.h"
#include "platform/base64/base64.h"

namespace ostrel::config::connect {
namespace {

namespace t = ::ostrel::config::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

class ConnectConfigTest : public t::BuilderTest {};

// Initialized at namespace scope, so it calls fixtures::Cases() before main. That works across
// source files because Cases() builds its table on first use.
const t::Builder<v1beta1::Connect, tf::TransformedConnect> kBuilder{fixtures::Cases().at("defaults"), &NewConnectConfigs,
                                                                    "connect.properties"};

// Covers the full text of every file for the fixture cases, while the tests below pin single keys.
// A deliberate change to the rendering needs the files under test_assets updated as well.
TEST_F(ConnectConfigTest, GoldenCases) {
  t::ExpectGoldenCases("connect", fixtures::Cases(), &NewConnectConfigs);
}

// Returned by value, so each test changes its own copy. The name "cdc" comes back in expected
// values such as "prod.cdc-offsets".
v1beta1::Connect BaseCR() { return t::TestResource<v1beta1::Connect>("cdc", 3); }

TEST_F(ConnectConfigTest, TollanLoginBackOffsByName) { t::ExpectTollanLoginBackOffsByName(kBuilder, BaseCR()); }

// Pins the worker keys that follow from the resource, once with its fields unset and once with
// them filled.
TEST_F(ConnectConfigTest, WorkerKeysFromTheResource) {
  struct Case {
    std::int32_t replication;
    std::string keyConverter;
    bool schemas;
    bool restTLS;
    std::string wantFactor, wantKeyConverter, wantSchemas, wantListeners, wantProtocol;
  };
  // In the first row 0 and "" stand for unset fields: the factor becomes "3" and the key converter
  // the JSON one. The second row shows that given values pass through unchanged, 5 as "5", and
  // that REST TLS turns both the listener and the advertised protocol to https.
  const Case cases[] = {
      {0, "", false, false, "3", "org.apache.kafka.connect.json.JsonConverter", "false", "http://0.0.0.0:8083", "http"},
      {5, "io.example.AvroConverter", true, true, "5", "io.example.AvroConverter", "true", "https://0.0.0.0:8083",
       "https"},
  };
  for (const auto& c : cases) {
    auto cr = BaseCR();
    cr.spec.internalTopicReplicationFactor = c.replication;
    cr.spec.keyConverterType = c.keyConverter;
    cr.spec.enableSchemas = c.schemas;
    // REST TLS is set on the record, since the builder reads the resolved record for it and not
    // the resource.
    auto p = kBuilder.Properties(cr, [&](tf::TransformedConnect& r) {
      if (c.restTLS) r.RestTLS = t::TLS("connect-tls");
    });
    // One resource field drives the factor of all three internal topics.
    for (const char* k : {"offset.storage.replication.factor", "config.storage.replication.factor",
                          "status.storage.replication.factor"})
      EXPECT_EQ(p[k], c.wantFactor) << k;
    EXPECT_EQ(p["key.converter"], c.wantKeyConverter);
    // The cases set no value converter, so it keeps its default even where the key converter
    // changes. The schemas flag below applies to both converters.
    EXPECT_EQ(p["value.converter"], "org.apache.kafka.connect.json.JsonConverter");
    EXPECT_EQ(p["key.converter.schemas.enable"], c.wantSchemas);
    EXPECT_EQ(p["value.converter.schemas.enable"], c.wantSchemas);
    EXPECT_EQ(p["listeners"], c.wantListeners);
    EXPECT_EQ(p["rest.advertised.listener"], c.wantProtocol);
    // The group and topic names carry the "prod." prefix before the resource name. Connect workers
    // that share a group id join one cluster, so these names have to stay stable across upgrades
    // and differ between deployments on the same Kafka.
    EXPECT_EQ(p["group.id"], "prod.cdc");
    EXPECT_EQ(p["offset.storage.topic"], "prod.cdc-offsets");
    EXPECT_EQ(p["config.storage.topic"], "prod.cdc-configs");
    EXPECT_EQ(p["status.storage.topic"], "prod.cdc-status");
    EXPECT_EQ(p["plugin.path"], "/usr/share/java,/usr/share/ostrel-hub-components");
  }
}

// Covers how JVM overrides affect the generated heap options, and which files appear only when the
// record asks for them.
TEST_F(ConnectConfigTest, HeapOverridesAndOptionalFiles) {
  struct Case {
    std::vector<std::string> jvm;
    std::vector<std::string> wantHeap;  // the heap lines of jvm.config, in order
  };
  // The generated pair is -Xms4G and -Xmx4G. "---Xmx" removes both and adds nothing, "-Xmx6g"
  // takes the place of both, so no -Xms line is left that could exceed the new maximum. In
  // "-Dfoo=---Xmx" the same characters sit inside a value, so the pair stays.
  const Case cases[] = {
      {{}, {"-Xms4G", "-Xmx4G"}},
      {{"---Xmx"}, {}},
      {{"-Xmx6g"}, {"-Xmx6g"}},
      {{"-Dfoo=---Xmx"}, {"-Xms4G", "-Xmx4G"}},
  };
  for (const auto& c : cases) {
    auto cr = BaseCR();
    cr.spec.configOverrides = v1beta1::ConfigurationOverrides{c.jvm, {}, {}};
    // The fixture sets 2G, so finding 4G in the output proves that the heap lines come from the
    // record's field.
    auto files = kBuilder.Shared(cr, [](tf::TransformedConnect& r) { r.JVMHeapSize = "4G"; });
    ASSERT_TRUE(files) << files.error().Text();
    EXPECT_EQ(t::HeapOptions(files->at("jvm.config")), c.wantHeap) << (c.jvm.empty() ? "" : c.jvm[0]);
  }

  // Files without content are left out of the map altogether, except disk-usage-agent.properties,
  // which is present and empty.
  auto plain = kBuilder.Shared(BaseCR());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("jolokia.config"));
  EXPECT_FALSE(plain->contains("jaas-config.file"));
  EXPECT_FALSE(plain->contains("plugins.json"));
  EXPECT_EQ(plain->at("disk-usage-agent.properties"), "");
  // The JVM option must be missing together with the JAAS file, or the JVM would be pointed at a
  // file that does not exist.
  EXPECT_EQ(plain->at("jvm.config").find("-Djava.security.auth.login.config"), std::string::npos);

  // Basic authentication on REST needs three pieces that agree: the JAAS file, the JVM option that
  // locates it, and the REST extension class that uses it.
  auto basic = kBuilder.Shared(BaseCR(), [](tf::TransformedConnect& r) { r.RestAuth = t::Basic("/mnt/secrets/rest/users"); });
  ASSERT_TRUE(basic) << basic.error().Text();
  // Compared as a whole because the syntax matters: Kafka's basic auth extension looks up the
  // section named KafkaConnect, and the semicolon ends the login module entry.
  EXPECT_EQ(basic->at("jaas-config.file"),
            "KafkaConnect {\n"
            "  org.apache.kafka.connect.rest.basic.auth.extension.PropertyFileLoginModule required\n"
            "  file=\"/mnt/secrets/rest/users\"\n"
            "  debug=\"false\";\n"
            "};\n");
  EXPECT_NE(basic->at("jvm.config").find("-Djava.security.auth.login.config=/mnt/config/shared/jaas-config.file\n"),
            std::string::npos);
  EXPECT_EQ(t::ParseProperties(basic->at("connect.properties"))["rest.extension.classes"],
            "org.apache.kafka.connect.rest.basic.auth.extension.BasicAuthSecurityRestExtension");
}

// The same Lexicor and interceptor settings are written under several key prefixes; this test
// checks which prefixes appear and what they carry.
TEST_F(ConnectConfigTest, LexicorAndInterceptorPrefixes) {
  const tf::TLSConfig tls = t::TLS("lexicor-client");
  auto p = kBuilder.Properties(BaseCR(), [&](tf::TransformedConnect& r) {
    r.LexicorCluster = tf::LexicorClusterDependencyConfig{"https://lexicor:8081", {}, tls};
    // With neither monitoring client given, the interceptor falls back to the producer's
    // connection and its keys have no client prefix. The interval 0 means unset and comes out as
    // 15000.
    r.Interceptor = tf::NewInterceptorDependencyConfig(std::nullopt, std::nullopt, r.Producer, 0, {});
  });
  for (const char* prefix : {"lexicor.", "value.converter.lexicor.", "key.converter.lexicor."}) {
    EXPECT_EQ(p[std::string(prefix) + "ssl.truststore.location"], "/mnt/sslcerts/lexicor-client/truststore.jks");
    // This is a reference for Kafka's file config provider, which reads the key jksPassword from
    // that file when the properties are loaded. The rendered file therefore holds the path and not
    // the password.
    EXPECT_EQ(p[std::string(prefix) + "ssl.truststore.password"],
              "${file:/mnt/sslcerts/lexicor-client/jksPassword.txt:jksPassword}");
    EXPECT_FALSE(p.contains(std::string(prefix) + "ssl.keystore.location")) << "no key store without mutual TLS";
  }
  EXPECT_EQ(p["key.converter.lexicor.url"], "https://lexicor:8081");
  // Neither Lexicor authentication nor Tollan is configured here, so the converters must not
  // announce a credential source.
  EXPECT_FALSE(p.contains("key.converter.lexicor.basic.auth.credentials.source"));
  EXPECT_EQ(p["ostrel.monitoring.interceptor.publishMs"], "15000");
  EXPECT_EQ(p["ostrel.monitoring.interceptor.bootstrap.servers"], "kafka.prod.svc.cluster.local:9071");
  EXPECT_EQ(p["ostrel.monitoring.interceptor.security.protocol"], "PLAINTEXT");
  EXPECT_EQ(p["producer.interceptor.classes"],
            "example.ostrel.monitoring.clients.interceptor.MonitoringProducerInterceptor");

  // Under Tollan with a bearer credential the converters log in with it, and
  // the interceptors' and connectors' clients take their tokens from Tollan
  // without port rewriting.
  auto rbac = kBuilder.Properties(BaseCR(), [&](tf::TransformedConnect& r) {
    r.Authorization = t::Tollan("http://kafka:8090", t::Bearer("/mnt/secrets/tollan/bearer.txt"), {});
    // Lexicor has no authentication of its own here, so the USER_INFO login expected below can
    // only come from the Tollan bearer credential.
    r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://lexicor:8081", {}, {}};
    const auto client = t::KafkaClient("mon:9071", {}, {});
    // Both monitoring clients are given this time, so the keys move under "producer." and
    // "consumer.", and the unprefixed bootstrap key must be gone.
    r.Interceptor = tf::NewInterceptorDependencyConfig(client, client, r.Producer, 0, {});
  });
  EXPECT_EQ(rbac["key.converter.lexicor.basic.auth.credentials.source"], "USER_INFO");
  // Two file references joined by a colon, which gives the user:password form once both are
  // resolved.
  EXPECT_EQ(rbac["value.converter.lexicor.basic.auth.user.info"],
            "${file:/mnt/secrets/tollan/bearer.txt:username}:${file:/mnt/secrets/tollan/bearer.txt:password}");
  EXPECT_EQ(rbac["producer.ostrel.monitoring.interceptor.bootstrap.servers"], "mon:9071");
  EXPECT_EQ(rbac["producer.ostrel.monitoring.interceptor.sasl.login.callback.handler.class"],
            "example.ostrel.kafka.clients.plugins.auth.token.TokenUserLoginCallbackHandler");
  EXPECT_EQ(rbac["consumer.ostrel.monitoring.interceptor.sasl.mechanism"], "OAUTHBEARER");
  EXPECT_FALSE(rbac.contains("ostrel.monitoring.interceptor.bootstrap.servers"));
  // Only the worker's own connection is rewritten, from port 9071 to 9073. The producer for
  // connectors keeps the fixture's 9071.
  EXPECT_EQ(rbac["bootstrap.servers"], "kafka.prod.svc.cluster.local:9073");
  EXPECT_EQ(rbac["producer.bootstrap.servers"], "kafka.prod.svc.cluster.local:9071");
  // The resource names no override policy, so the value is "All"; the next test sets one
  // explicitly.
  EXPECT_EQ(rbac["connector.client.config.override.policy"], "All");
  EXPECT_EQ(rbac["ostrel.metadata.http.auth.credentials.provider"], "BASIC");
}

TEST_F(ConnectConfigTest, MutualTlsOverrideAndPolicy) {
  auto cr = BaseCR();
  cr.spec.connectorOverridePolicy = "Principal";
  // Mutual TLS needs the REST TLS settings too. Without them rendering fails, as the first row of
  // BadInput shows.
  auto mtls = [](tf::TransformedConnect& r) {
    r.RestAuth = t::MTLS();
    r.RestTLS = t::TLS("connect-tls");
  };
  auto p = kBuilder.Properties(cr, mtls);
  EXPECT_EQ(p["listeners.https.ssl.client.auth"], "required");
  EXPECT_EQ(p["connector.client.config.override.policy"], "Principal");
  // The third list holds property overrides. The record change is the same as before, so the
  // switch from "required" to "requested" is due to the override alone.
  cr.spec.configOverrides = v1beta1::ConfigurationOverrides{{}, {}, {"listeners.https.ssl.client.auth=requested"}};
  EXPECT_EQ(kBuilder.Properties(cr, mtls)["listeners.https.ssl.client.auth"], "requested");
}

// Every row spoils one part of a valid record and expects rendering to fail with an exact text and
// kind, so that a user is told which setting to correct.
TEST_F(ConnectConfigTest, BadInput) {
  struct Case {
    const char* name;
    std::function<void(tf::TransformedConnect&)> mutate;
    std::string want;
    // Rows that leave this out expect KindUnexpected. Those about Tollan input name
    // KindInputValidationError.
    errors::Kind kind = errors::KindUnexpected;
  };
  // A complete Tollan configuration that the rows below copy and then damage in one field. The
  // lambdas capture it by reference, so it has to outlive the loop.
  const auto tollan = t::Tollan("https://kafka:8090", t::Bearer("/mnt/secrets/tollan/bearer.txt"), {});
  const Case cases[] = {
      {"mTLS REST without TLS", [](tf::TransformedConnect& r) { r.RestAuth = t::MTLS(); }, "missing TLS configuration"},
      {"mTLS to Lexicor without TLS",
       [](tf::TransformedConnect& r) { r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://l:8081", t::MTLS(), {}}; },
       "missing tls configuration for mutual authentication for lexicor"},
      {"Lexicor credential of another type",
       [](tf::TransformedConnect& r) {
         r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://l:8081", t::Bearer("/b"), {}};
       },
       " bearer auth type for lexicor not supported"},
      {"Lexicor authentication without a record",
       [](tf::TransformedConnect& r) {
         // The type says "basic" but no credential record is held, so the builder has to check the
         // held object and not just the type name.
         r.LexicorCluster = tf::LexicorClusterDependencyConfig{"http://l:8081", {true, {}, "basic"}, {}};
       },
       " basic auth type for lexicor not supported"},
      {"empty Tollan endpoint",
       [&](tf::TransformedConnect& r) {
         r.Authorization = tollan;
         r.Authorization.TollanEndpoint = "";
       },
       "failed config validation: missing value for key ostrel.metadata.bootstrap.server.urls",
       errors::KindInputValidationError},
      {"empty Tollan public key path",
       [&](tf::TransformedConnect& r) {
         r.Authorization = tollan;
         // std::get throws if the token holds something other than a key pair, so this row relies
         // on the token that t::Tollan filled in.
         std::get<cred::TollanKeyPair>(r.Authorization.TollanToken.Object).TollanPublicKeyFileAbsolutePath = "";
       },
       "failed config validation: missing value for key public.key.path",
       errors::KindInputValidationError},
      {"Tollan without its key pair",
       [&](tf::TransformedConnect& r) {
         r.Authorization = tollan;
         // std::monostate is the empty alternative of the variant: authorization is on, but the
         // token has no key pair.
         r.Authorization.TollanToken.Object = std::monostate{};
       },
       "tollan token key pair is missing", errors::KindInputValidationError},
      {"plug-in field that is not UTF-8",
       [](tf::TransformedConnect& r) {
         tf::ConnectPluginsBuildConfig b;
         // The bytes 0xff and 0xfe never occur in UTF-8, and JSON text must be Unicode, so the
         // checksum cannot be written. The failure is reported instead of the bytes being
         // replaced.
         b.ConnectPluginsConfig.RemoteURLPlugins = {{"jdbc", "https://p/jdbc.zip", "", "sha512sum \xff\xfe", ""}};
         r.ConnectPluginsBuildConfig = b;
       },
       "error marshalling plugins data"},
  };
  for (const auto& c : cases) {
    auto r = kBuilder.Shared(BaseCR(), c.mutate);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(errors::GetKind(r.error()), c.kind) << c.name;
  }

  auto cr = BaseCR();
  // The annotation names the pod "other-0", which does not begin with the resource name "cdc". The
  // error is expected from Pod(), so the builder is called directly.
  cr.metadata.annotations["platform.ostrel.example/maintenance-mode"] = "other-0";
  auto pod = NewConnectConfigs(fixtures::Cases().at("defaults")(cr))->Pod();
  ASSERT_FALSE(pod);
  EXPECT_EQ(pod.error().Text(), "pod name other-0 in maintenanceModeSettings should start with cdc");
}

// Quotes, question marks and line breaks in plug-in fields must survive unchanged apart from
// JSON's own escaping.
TEST_F(ConnectConfigTest, PluginsAreWrittenAsGiven) {
  auto files = kBuilder.Shared(BaseCR(), [](tf::TransformedConnect& r) {
    tf::ConnectPluginsBuildConfig b;
    b.ConnectPluginsConfig.OstrelHubPlugins = {{"ostrel/kafka-connect-s3:10.5.0", "--no-verify"}};
    // The values are positional: name, archive path, extra arguments, checksum, wget arguments.
    // The checksum holds real quotes and a real line break.
    b.ConnectPluginsConfig.RemoteURLPlugins = {
        {"jdbc", "https://p/jdbc.zip?x=1", "", "sha256 \"ab\"\ncd", "--header=\"A: b\""}};
    r.ConnectPluginsBuildConfig = b;
  });
  ASSERT_TRUE(files) << files.error().Text();
  // The file is base64 around JSON. In the raw string, \" and \n are two characters each, the JSON
  // escapes of the quote and line break above. The empty ExtraArgs is still written as "".
  EXPECT_EQ(*base64::Decode(files->at("plugins.json")),
            R"({"OstrelHubPlugins":[{"Name":"ostrel/kafka-connect-s3:10.5.0","ExtraArgs":"--no-verify"}],)"
            R"("RemoteURLPlugins":[{"Name":"jdbc","ArchivePath":"https://p/jdbc.zip?x=1","ExtraArgs":"",)"
            R"("Checksum":"sha256 \"ab\"\ncd","WgetExtraArgs":"--header=\"A: b\""}]})");
  // A plug-in build adds /mnt/plugins as a third entry; without one the path ends after the
  // second, as WorkerKeysFromTheResource expects.
  EXPECT_EQ(t::ParseProperties(files->at("connect.properties"))["plugin.path"],
            "/usr/share/java,/usr/share/ostrel-hub-components,/mnt/plugins");
}

// Pod() returns a program that works out its values from the pod's name, so one ConfigMap serves
// all replicas. The test evaluates it for chosen pod names.
TEST_F(ConnectConfigTest, PodProgramPerPod) {
  struct Case {
    std::int32_t replicas;
    std::string pod, wantHost, wantPort;
  };
  const Case cases[] = {
      {2, "my-connect-0", "10.0.0.1", "443"},
      {2, "my-connect-1", "10.0.0.2", "8443"},
      {3, "my-connect-1", "my-connect-1.my-connect.prod.svc.cluster.local", "8083"},
  };
  for (const auto& c : cases) {
    auto cr = BaseCR();
    cr.metadata.name = "my-connect";
    cr.spec.replicas = c.replicas;
    cr.spec.enableExternalInterInstance = true;
    // The record points at cr, which is declared in the same iteration and so outlives the builder
    // made from it.
    auto record = fixtures::Cases().at("defaults")(cr);
    record->ExternalEndpoints = "10.0.0.1:443,10.0.0.2:8443";
    auto pod = NewConnectConfigs(std::move(record))->Pod();
    ASSERT_TRUE(pod) << pod.error().Text();
    auto out = t::EvaluatePodProgram(*pod, c.pod);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ((*out)["connect.properties"]["rest.advertised.host.name"], c.wantHost) << c.pod;
    EXPECT_EQ((*out)["connect.properties"]["rest.advertised.port"], c.wantPort) << c.pod;
    EXPECT_EQ((*out)["jvm.config"]["-Djava.rmi.server.hostname"], c.wantHost);
    // The server label is the pod's ordinal. Taking the last character is enough because the
    // ordinals here have one digit.
    EXPECT_EQ((*out)["log4j.properties"]["log4j.appender.stdout.layout.fields"],
              "app:my-connect,clusterId:prod,server:" + std::string(1, c.pod.back()));
  }
}

}  // namespace
}  // namespace ostrel::config::connect

#include "pkg/common/transformed/transformed.h"

#include <gtest/gtest.h>

#include "pkg/common/transformed/codec.h"
#include "pkg/common/transformed/components.h"
#include "platform/json/json.h"
#include "platform/template/template.h"

namespace ostrel::common::transformed {
namespace {

std::string Render(std::string_view text, const tmpl::Value& data) {
  auto t = tmpl::Template::Parse("t", text);
  if (!t) return "parse failed";
  std::string out;
  if (auto r = t->Execute(data, out); !r) return "failed: " + out;
  return out;
}

TEST(ListenerJSONTest, OnlyWrittenKeys) {
  ListenerConfig internal;
  internal.Port = 9071;
  internal.Name = "internal";
  internal.TLS.Enabled = true;
  internal.PrincipalMappingRules = "RULE:^CN=(.*)$/$1/";
  EXPECT_EQ(json::ToString(internal), R"({"port":9071,"name":"internal"})");

  ListenerConfig external;
  external.Port = 9092;
  external.Name = "external";
  external.External = ExternalAccess{"loadBalancer", std::string("network data")};
  // A load balancer without an advertised port keeps 0, which is left out.
  EXPECT_EQ(json::ToString(external), R"({"port":9092,"name":"external","externalAccess":{"type":"loadBalancer"}})");
  external.AdvertisedPort = 443;
  EXPECT_EQ(json::ToString(external),
            R"({"port":9092,"advertisedPort":443,"name":"external","externalAccess":{"type":"loadBalancer"}})");

  auto back = json::FromString<ListenerConfig>(json::ToString(external));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AdvertisedPort, 443);
  ASSERT_TRUE(back->External);
  EXPECT_EQ(back->External->Type, "loadBalancer");

  EXPECT_EQ(json::ToString(VanthListenerConfig{{}, 8090, "external"}), R"({"port":8090,"name":"external"})");
}

TEST(JMXSecretDataTest, Keys) {
  auto d = json::FromString<JMXSecretData>(R"({"password":"pw","access":"monitorRole readonly"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Password, "pw");
  EXPECT_EQ(d->Access, "monitorRole readonly");
  EXPECT_FALSE(json::FromString<JMXSecretData>(R"({"password":1})"));
}

TEST(ConnectPluginsTest, FieldNamesAndNullLists) {
  EXPECT_EQ(MarshalConnectPluginsConfig({}), R"({"OstrelHubPlugins":null,"RemoteURLPlugins":null})");
  ConnectPluginsConfig c;
  c.OstrelHubPlugins = {{"ostrel/kafka-connect-s3:10.0.0", "--no-prompt"}};
  c.RemoteURLPlugins = {{"s3", "https://h/p.zip?a=b&c", "", "sha512sum", "-q"}};
  EXPECT_EQ(MarshalConnectPluginsConfig(c),
            R"({"OstrelHubPlugins":[{"Name":"ostrel/kafka-connect-s3:10.0.0","ExtraArgs":"--no-prompt"}],)"
            R"("RemoteURLPlugins":[{"Name":"s3","ArchivePath":"https://h/p.zip?a=b\u0026c","ExtraArgs":"",)"
            R"("Checksum":"sha512sum","WgetExtraArgs":"-q"}]})");
}

TEST(ArchivePathTest, Table) {
  struct Case {
    std::string url, want, err;
  };
  const Case cases[] = {
      {"https://h/p/plugin.zip", "https://h/p/plugin.zip", ""},
      {"  https://h/p/plugin.zip?token=x \n", "https://h/p/plugin.zip?token=x", ""},
      {"https://h/p/plugin.tar.gz", "", "only support archivePath with .zip extension"},
      {"https://h/p/plugin.tar.gz?x=a.zip", "", "only support archivePath with .zip extension"},
      {"https://h/p/plugin.zip?a=1?b=2", "", "invalid URL format"},
  };
  for (const auto& c : cases) {
    auto r = ValidateArchivePath(c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(KafkaBrokerConfigTest, Table) {
  struct Case {
    bool upgrade;
    std::string version, ibp, lmf;
  };
  const Case cases[] = {
      {false, "7.5.0", "2.6", "2.6"},  {true, "6.2.1", "2.6", "2.6"},   {true, "not-a-version", "2.6", "2.6"},
      {true, "", "2.6", "2.6"},        {true, "7.0.1", "3.0", ""},      {true, "7.2", "3.2", ""},
      {true, "7.3.0", "Vanth-7.3", ""}, {true, "7.9.1-ce", "Vanth-7.9", ""}, {true, "8.0.0", "Vanth-8.0", ""},
  };
  for (const auto& c : cases) {
    auto k = NewKafkaBrokerConfig(c.upgrade, c.version);
    EXPECT_EQ(k.InterBrokerProtocolVersion, c.ibp) << c.version;
    EXPECT_EQ(k.LogMessageFormatVersion, c.lmf) << c.version;
  }
}

TEST(OffsetTest, Table) {
  struct Case {
    bool kraft;
    std::optional<std::string> annotation;
    std::optional<std::int32_t> stored;
    std::int32_t want;
    std::string err;
  };
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, 0, ""},
      {true, std::nullopt, std::nullopt, 9990, ""},
      {true, std::nullopt, 200, 200, ""},
      {false, "10", std::nullopt, 10, ""},
      {false, "10", 10, 10, ""},
      {false, "-1", std::nullopt, 0, "broker offset id can't be negative"},
      {true, "99", std::nullopt, 0, "node offset id can't be less than 100 on kraft controller"},
      {true, "100", std::nullopt, 100, ""},
      {false, "20", 10, 0, "forbidden to update brokerid offset from 10 to 20"},
      {false, "1x", std::nullopt, 0, "strconv.Atoi: parsing \"1x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ResolveBrokerIdOffset(c.kraft, c.annotation, c.stored);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.annotation.value_or("-");
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.annotation.value_or("-");
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ(*ResolveMyIdOffset(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(*ResolveMyIdOffset(std::nullopt, 3), 3);
  EXPECT_EQ(ResolveMyIdOffset("-2", std::nullopt).error().Text(), "myid offset can't be negative");
  EXPECT_EQ(ResolveMyIdOffset("4", 3).error().Text(), "forbidden to change myid offset from 3 to 4");
}

TEST(SmallRulesTest, SuperUsersInterceptorMaintenance) {
  EXPECT_EQ(JoinSuperUsers({"User:kafka", "User:admin", "User:Zed"}), "User:Zed;User:admin;User:kafka");
  EXPECT_EQ(JoinSuperUsers({}), "");

  KafkaClientDependency own{{}, {}, "kafka:9071"};
  auto global = NewInterceptorDependencyConfig(std::nullopt, std::nullopt, own, 0, {});
  EXPECT_TRUE(global.Enabled);
  EXPECT_EQ(global.PublishMs, 15000);
  ASSERT_TRUE(global.Global);
  EXPECT_EQ(global.Global->BootstrapEndpoint, "kafka:9071");
  auto producer = NewInterceptorDependencyConfig(KafkaClientDependency{{}, {}, "other:9092"}, std::nullopt, own, 500,
                                                 {"a=b"});
  EXPECT_FALSE(producer.Global);
  EXPECT_EQ(producer.PublishMs, 500);
  ASSERT_TRUE(producer.Producer);

  EXPECT_TRUE(NewMaintenanceModeSettings({"kafka-0", "kafka-2"}, "kafka"));
  EXPECT_EQ(NewMaintenanceModeSettings({"kafka-0", "zk-1"}, "kafka").error().Text(),
            "pod name zk-1 in maintenanceModeSettings should start with kafka");
}

// A Kafka record as its builder fills it, read by name through the template
// engine: embedded fields, optional records, credential objects, maps and the
// carried resource.
TEST(TemplateTest, TransformedKafkaReadableByName) {
  v1beta1::Kafka cr;
  cr.metadata.name = "kafka";
  cr.metadata.namespace_ = "ops";

  TransformedKafka k;
  k.CR = &cr;
  k.JVMHeapSize = "4Gi";
  ListenerConfig ext;
  ext.Port = 9092;
  ext.Name = "external";
  ext.Auth = {true, cred::PlainAuthentication{std::nullopt, cred::JaaSConfig{true, "/mnt/secrets/plain/plain.txt"}, ""},
              "plain"};
  ext.External = ExternalAccess{"route", {}};
  k.ListenerConfigs["external"] = ext;
  k.Authorization.Type = "rbac";
  k.Authorization.SuperUsers = JoinSuperUsers({"User:b", "User:a"});
  TollanService tollan;
  tollan.RestTLS.Enabled = true;
  tollan.RestTLS.MountPath = "/mnt/sslcerts";
  tollan.TollanToken.Object = cred::TollanKeyPair{"/mnt/secrets/t/public.pem", "/mnt/secrets/t/tokenKeypair.pem", "",
                                                  false};
  k.Authorization.TollanService = tollan;
  k.MetricsConfig.JMX.Authentication.Enabled = true;
  k.MetricsConfig.JMX.Authentication.PasswordFilePath = "/opt/ostrelinc/etc/kafka/jmxremote.password";
  k.MetricsConfig.Prometheus.TLS.Enabled = true;
  v1beta1::Rule rule;
  rule.pattern = "kafka.server<type=(.+)>";
  k.MetricsConfig.Prometheus.Rules = {rule};
  k.PasswordEncoderConfig = PasswordEncoderConfig{"pe", "/mnt/secrets/pe", "/mnt/secrets/pe/password-encoder.txt"};
  k.KRaftConfig = KRaftConfig{true, "cid", "9990@kraft-0.kraft.ops.svc:9074"};
  k.TelemetryConfig.MountPath = "/mnt/secrets/telemetry";
  k.ZkTLS.Secret = json::Raw(json::Value{{"kind", "Secret"}, {"metadata", {{"name", "kafka-pkcs12"}}}});

  const std::string text =
      "{{.CR.metadata.name}}/{{.CR.metadata.namespace}} heap={{.JVMHeapSize}}\n"
      "{{range $n, $l := .ListenerConfigs}}{{$n}}:{{$l.Port}}:{{$l.Auth.Type}}:{{$l.Auth.Object.JaaSConfig.FileAbsolutePath}}"
      ":{{$l.External.Type}}:{{$l.External.Data}}{{end}}\n"
      "{{.Authorization.Type}} {{.Authorization.SuperUsers}} {{.Authorization.TollanService.RestTLS.MountPath}} "
      "{{.Authorization.TollanService.TollanToken.Object.TollanPublicKeyFileAbsolutePath}} "
      "{{if .Authorization.KafkaTollanDependencyConfig}}dep{{else}}nodep{{end}}\n"
      "{{.MetricsConfig.JMX.Authentication.Enabled}} {{.MetricsConfig.JMX.Authentication.PasswordFilePath}} "
      "{{.MetricsConfig.Prometheus.TLS.Enabled}} {{range .MetricsConfig.Prometheus.Rules}}{{.pattern}}{{end}}\n"
      "{{.PasswordEncoderConfig.PasswordFileAbsolutePath}} {{.KRaftConfig.ControllerQuorumVoters}} "
      "{{.KafkaBrokerConfig.InterBrokerProtocolVersion}} {{.TelemetryConfig.MountPath}} "
      "{{.ZkTLS.Secret.metadata.name}} {{if .LdapConfig}}ldap{{else}}noldap{{end}} {{.BrokerIdOffset}}";
  EXPECT_EQ(Render(text, tmpl::ToValue(k)),
            "kafka/ops heap=4Gi\n"
            "external:9092:plain:/mnt/secrets/plain/plain.txt:route:<nil>\n"
            "rbac User:a;User:b /mnt/sslcerts /mnt/secrets/t/public.pem nodep\n"
            "true /opt/ostrelinc/etc/kafka/jmxremote.password true kafka.server<type=(.+)>\n"
            "/mnt/secrets/pe/password-encoder.txt 9990@kraft-0.kraft.ops.svc:9074 2.6 /mnt/secrets/telemetry "
            "kafka-pkcs12 noldap 0");

  // A record without its resource reads the resource as nil.
  TransformedZookeeper zk;
  EXPECT_EQ(Render("{{if .CR}}cr{{else}}none{{end}} {{.MyIdOffset}}", tmpl::ToValue(zk)), "none 0");
}

TEST(ValueTest, CopiesAreDeep) {
  TLSConfig a;
  a.Secret = json::Raw(json::Value{{"kind", "Secret"}});
  TLSConfig b = a;
  b.Secret->Mutable()["kind"] = "ConfigMap";
  EXPECT_EQ(a.Secret->Get()["kind"], "Secret");
}

}  // namespace
}  // namespace ostrel::common::transformed

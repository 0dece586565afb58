#include "pkg/common/transformed/transformed.h"

#include <gtest/gtest.h>

#include <span>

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
      // A fragment is not fetched: the archive is what comes before it.
      {"https://h/p.zip#x", "https://h/p.zip#x", ""},
      {"https://h/a#b.zip", "", "only support archivePath with .zip extension"},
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
      {true, "7.3.0", "Vanth-7.3", ""}, {true, "7.9.1-ce", "Vanth-7.9", ""}, {true, "8.0.0", "Vanth-8.0", ""}, {true, "v7.4.1", "Vanth-7.4", ""},
      // Missing segments count as zero.
      {true, "7", "3.0", ""}, {true, "8", "Vanth-8.0", ""}, {true, "7.4", "Vanth-7.4", ""}, {true, "7.4.1", "Vanth-7.4", ""},
      {true, "2.8", "2.6", "2.6"}, {true, "6", "2.6", "2.6"}, {true, "7.x", "2.6", "2.6"}, {true, "7.", "2.6", "2.6"},
      {true, ".7", "2.6", "2.6"},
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
    std::int32_t stored;  // 0: none yet
    std::int32_t want;
    std::string err;
  };
  const Case cases[] = {
      {false, std::nullopt, 0, 0, ""},
      {true, std::nullopt, 0, 9990, ""},
      {true, std::nullopt, 200, 200, ""},
      {false, std::nullopt, 7, 7, ""},
      {false, "10", 0, 10, ""},
      {false, "10", 10, 10, ""},
      {false, "5", 0, 5, ""},
      {true, "5", 0, 0, "node offset id can't be less than 100 on kraft controller"},
      {false, "-1", 0, 0, "broker offset id can't be negative"},
      {true, "99", 0, 0, "node offset id can't be less than 100 on kraft controller"},
      {true, "100", 0, 100, ""},
      {false, "20", 10, 0, "forbidden to update brokerid offset from 10 to 20"},
      {false, "1x", 0, 0, "strconv.Atoi: parsing \"1x\": invalid syntax"},
      {false, "2147483648", 0, 0, "broker offset id 2147483648 is out of range"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> annotations;
    if (c.annotation) annotations[BrokerIdOffsetAnnotation] = *c.annotation;
    auto r = BrokerIdOffsetIfAny(annotations, c.stored, c.kraft);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.annotation.value_or("-");
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.annotation.value_or("-");
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError) << c.err;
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

TEST(ConnectPluginsBuildTest, Table) {
  using v1beta1::Build;
  auto hub = [] {
    v1beta1::OstrelHubPlugin p;
    p.owner = "ostrel";
    p.name = "kafka-connect-s3";
    p.version = "10.0.0";
    return p;
  };
  auto url = [](std::string path) {
    v1beta1::URLPlugin p;
    p.name = "s3";
    p.archivePath = std::move(path);
    p.checksum = "abc";
    return p;
  };
  auto build = [](std::string type, std::optional<v1beta1::ConnectorPlugins> plugins, bool onDemand = true) {
    Build b;
    b.type = std::move(type);
    if (onDemand) {
      b.onDemand.emplace();
      b.onDemand->plugins = std::move(plugins);
    }
    return b;
  };
  const std::map<std::string, std::string> none;
  EXPECT_FALSE(*NewConnectPluginsBuildConfig(std::nullopt, none));

  struct Case {
    Build build;
    std::string err;
  };
  v1beta1::ConnectorPlugins empty;
  v1beta1::ConnectorPlugins badURL;
  badURL.url = {url("https://h/p.tar.gz")};
  const Case failures[] = {
      {build("prebuilt", std::nullopt), "only support onDemand build type for .spec.build.type"},
      {build("onDemand", std::nullopt, false), "please provide .spec.build.onDemand for build type onDemand"},
      {build("onDemand", empty),
       "either spec.build.onDemand.plugins.ostrelHub or spec.build.onDemand.plugins.url must be provided"},
      {build("onDemand", badURL), "only support archivePath with .zip extension"},
  };
  auto badLimit = build("onDemand", std::nullopt);
  badLimit.onDemand->storageLimit = json::Raw(json::Value("4 GB"));
  const Case more[] = {
      {badLimit, "spec.build.onDemand.storageLimit: invalid quantity \"4 GB\": quantities must match the regular "
                 "expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
  };
  for (const auto& list : {std::span<const Case>(failures), std::span<const Case>(more)})
    for (const auto& c : list) {
      auto r = NewConnectPluginsBuildConfig(c.build, none);
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError) << c.err;
    }
  // Without a plug-in list: two empty lists and the default size.
  auto bare = NewConnectPluginsBuildConfig(build("onDemand", std::nullopt), none);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->SizeLimit, "4G");
  EXPECT_TRUE((*bare)->ConnectPluginsConfig.OstrelHubPlugins.empty());
  EXPECT_TRUE((*bare)->ConnectPluginsConfig.RemoteURLPlugins.empty());
  // Extra arguments are one line each.
  v1beta1::ConnectorPlugins hubOnly;
  hubOnly.ostrelHub = {hub()};
  for (const char* key : {"platform.ostrel.example/ostrel-hub-install-extra-args",
                          "platform.ostrel.example/connector-wget-extra-args"}) {
    auto r = NewConnectPluginsBuildConfig(build("onDemand", hubOnly), {{key, "--x\n--y"}});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().Text(), "annotation " + std::string(key) + " holds a control character");
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
  }

  v1beta1::ConnectorPlugins both;
  both.ostrelHub = {hub()};
  both.url = {url(" https://h/p.zip?sig=1 ")};
  const std::map<std::string, std::string> annotations{
      {"platform.ostrel.example/ostrel-hub-install-extra-args", "--worker-configs x"},
      {"platform.ostrel.example/connector-wget-extra-args", "--no-check-certificate"}};
  auto r = NewConnectPluginsBuildConfig(build("onDemand", both), annotations);
  ASSERT_TRUE(r && *r);
  const auto& c = **r;
  EXPECT_EQ(c.Type, "onDemand");
  EXPECT_EQ(c.SizeLimit, "4G");
  ASSERT_EQ(c.ConnectPluginsConfig.OstrelHubPlugins.size(), 1u);
  EXPECT_EQ(c.ConnectPluginsConfig.OstrelHubPlugins[0].Name, "ostrel/kafka-connect-s3:10.0.0");
  EXPECT_EQ(c.ConnectPluginsConfig.OstrelHubPlugins[0].ExtraArgs, "--worker-configs x");
  ASSERT_EQ(c.ConnectPluginsConfig.RemoteURLPlugins.size(), 1u);
  const auto& u = c.ConnectPluginsConfig.RemoteURLPlugins[0];
  EXPECT_EQ(u.ArchivePath, "https://h/p.zip?sig=1");
  EXPECT_EQ(u.ExtraArgs, "--worker-configs x");
  EXPECT_EQ(u.Checksum, "abc");
  EXPECT_EQ(u.WgetExtraArgs, "--no-check-certificate");

  auto limited = build("onDemand", both);
  limited.onDemand->storageLimit = json::Raw(json::Value("10Gi"));
  EXPECT_EQ((*NewConnectPluginsBuildConfig(limited, none))->SizeLimit, "10Gi");
}

TEST(AdvertisedURLTest, Table) {
  v1beta1::AdvertisedURL on;
  on.enabled = true;
  v1beta1::AdvertisedURL onPrefixed = on;
  onPrefixed.prefix = "tollan";

  v1beta1::VanthExternalAccess off;
  off.type = "loadBalancer";
  off.loadBalancer.emplace();
  off.loadBalancer->domain = "example.com";
  EXPECT_FALSE(NewAdvertisedURL(off, "kafka", true));

  v1beta1::VanthExternalAccess np;
  np.type = "nodePort";
  np.nodePort.emplace();
  np.nodePort->host = "node.example.com";
  np.nodePort->nodePortOffset = 30000;
  np.nodePort->advertisedURL = on;
  auto n = NewAdvertisedURL(np, "kafka", true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->BootstrapAdvertisedURL, "node.example.com:30000");
  EXPECT_EQ(n->Host, "node.example.com");
  EXPECT_EQ(n->NodePortOffset, 30000);

  v1beta1::VanthExternalAccess lb = off;
  lb.loadBalancer->advertisedURL = on;
  EXPECT_EQ(NewAdvertisedURL(lb, "kafka", true)->BootstrapAdvertisedURL, "kafka.example.com:443");
  auto plain = NewAdvertisedURL(lb, "kafka", false);
  EXPECT_EQ(plain->BootstrapAdvertisedURL, "kafka.example.com:80");
  EXPECT_EQ(plain->BrokerPrefix, "b");
  EXPECT_EQ(plain->Port, 80);
  lb.loadBalancer->prefix = "md";
  lb.loadBalancer->port = 8443;
  lb.loadBalancer->advertisedURL = onPrefixed;
  auto custom = NewAdvertisedURL(lb, "kafka", true);
  EXPECT_EQ(custom->BootstrapAdvertisedURL, "md.example.com:8443");
  EXPECT_EQ(custom->BrokerPrefix, "tollan");
  EXPECT_EQ(custom->Domain, "example.com");

  v1beta1::VanthExternalAccess route;
  route.type = "route";
  route.route.emplace();
  route.route->domain = "apps.example.com";
  route.route->advertisedURL = on;
  auto r = NewAdvertisedURL(route, "kafka", false);
  EXPECT_EQ(r->BootstrapAdvertisedURL, "kafka-tollan.apps.example.com:443");
  EXPECT_EQ(r->Port, 443);
  route.route->prefix = "md";
  EXPECT_EQ(NewAdvertisedURL(route, "kafka", false)->BootstrapAdvertisedURL, "md.apps.example.com:443");
}

TEST(CopiedSettingsTest, OAuthAndOidc) {
  v1beta1::OAuthSettings o;
  o.scope = "kafka";
  o.tokenEndpointUri = "https://idp/token";
  o.loginRetryMaxBackoffMs = 9000;
  auto s = NewOAuthSettings(o);
  EXPECT_EQ(s.Scope, "kafka");
  EXPECT_EQ(s.TokenEndpointUri, "https://idp/token");
  EXPECT_EQ(s.LoginRetryMaxBackoffMs, 9000);

  v1beta1::OidcSettings oidc;
  oidc.audience = "ignored";
  oidc.issuer = "https://idp";
  oidc.refreshToken = true;
  oidc.sessionMaxTimeout = 60;
  auto t = NewOidcSettings(oidc, "/mnt/secrets/sso/oidcClientSecret.txt");
  EXPECT_EQ(t.Issuer, "https://idp");
  EXPECT_TRUE(t.RefreshToken);
  EXPECT_EQ(t.SessionMaxTimeout, 60);
  EXPECT_EQ(t.OIDCFileAbsolutePath, "/mnt/secrets/sso/oidcClientSecret.txt");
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

#include "pkg/config/common/common.h"

#include <gtest/gtest.h>

#include "pkg/common/settings.h"
#include "pkg/config/overrides/overrides.h"
#include "platform/json/json.h"

namespace ostrel::config::common {
namespace {

std::string Unbase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

tf::TLSConfig Tls(bool ca) {
  tf::TLSConfig t;
  t.Enabled = true;
  t.CA = ca;
  t.JksPasswordPath = "/mnt/sslcerts/jksPassword.txt";
  t.KeyStorePath = "/mnt/sslcerts/keystore.jks";
  t.TrustStorePath = "/mnt/sslcerts/truststore.jks";
  return t;
}

TEST(JVMSettingsTest, HeapJmxAndMerge) {
  tf::MetricsConfig m;
  auto with_heap = JVMSettings("kafka", "4G", m);
  ASSERT_TRUE(with_heap) << with_heap.error().Text();
  EXPECT_TRUE(with_heap->starts_with("\n-Xmx4G\n-Xms4G\n-server\n")) << *with_heap;
  EXPECT_NE(with_heap->find("-Djava.rmi.server.hostname=127.0.0.1\n"), std::string::npos);
  EXPECT_NE(with_heap->find("-Dcom.sun.management.jmxremote.ssl=false"), std::string::npos);

  auto merged = overrides::Apply(*with_heap, {}, overrides::JVMConfigBlackList);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->find('#'), std::string::npos) << "comment lines must not reach jvm.config";

  auto no_heap = JVMSettings("kafka", "", m);
  ASSERT_TRUE(no_heap);
  EXPECT_TRUE(no_heap->starts_with("\n-server\n"));

  m.JMX.Authentication.Enabled = true;
  m.JMX.Authentication.PasswordFilePath = "/opt/ostrelinc/etc/kafka/jmxremote.password";
  m.JMX.AccessControl.Enabled = true;
  m.JMX.AccessControl.FileAbsolutePath = "/opt/ostrelinc/etc/kafka/jmxremote.access";
  auto auth = JVMSettings("kafka", "", m);
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->find("-Dcom.sun.management.jmxremote.authenticate=true\n"
                       "-Dcom.sun.management.jmxremote.password.file=/opt/ostrelinc/etc/kafka/jmxremote.password\n"
                       "-Dcom.sun.management.jmxremote.local.only=false\n"
                       "-Dcom.sun.management.jmxremote.rmi.port=7203\n"
                       "-Dcom.sun.management.jmxremote.port=7203\n"
                       "-Dcom.sun.management.jmxremote.access.file=/opt/ostrelinc/etc/kafka/jmxremote.access\n"),
            std::string::npos)
      << *auth;
  EXPECT_EQ(auth->find("jmxremote.host"), std::string::npos);
}

TEST(JMXSettingsTest, Tls) {
  tf::JMXConfig jmx;
  jmx.TLS = Tls(false);
  jmx.MTLS = true;
  EXPECT_EQ(*JMXSettings(jmx),
            "\n-Dcom.sun.management.jmxremote.ssl=true\n-Dcom.sun.management.jmxremote.registry.ssl=true\n"
            "-Djavax.net.ssl.keyStore=/mnt/sslcerts/keystore.jks\n"
            "-Djavax.net.ssl.keyStorePassword=${file:/mnt/sslcerts/jksPassword.txt:jksPassword}\n"
            "-Dcom.sun.management.jmxremote.ssl.need.client.auth=true\n");
  jmx.TLS.CA = true;
  EXPECT_NE(JMXSettings(jmx)->find("-Djavax.net.ssl.trustStorePassword=${file:/mnt/sslcerts/jksPassword.txt:jksPassword}\n"),
            std::string::npos);
}

TEST(HeapSizeTest, Table) {
  struct {
    std::vector<std::string> o;
    bool want;
  } cases[] = {
      {{}, false}, {{"---Xmx"}, true}, {{"-Xmx2G"}, true}, {{"-XX:Foo=-Xms1G"}, true}, {{"x---Xmx2G"}, false}, {{"-Dfoo"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldNotSetHeapSize(c.o), c.want) << ::testing::PrintToString(c.o);
}

TEST(JolokiaTest, Lines) {
  tf::JolokiaConfig j;
  EXPECT_EQ(*JolokiaConfig(j), "");
  j.AccessControl.Enabled = true;
  j.AccessControl.FileAbsolutePath = "/mnt/secrets/jolokia-access-control.xml";
  EXPECT_EQ(*JolokiaConfig(j), "policyLocation=file:///mnt/secrets/jolokia-access-control.xml");
  j.TLS = Tls(true);
  EXPECT_EQ(*JolokiaConfig(j),
            "protocol=https,useSslClientAuthentication=false,keystore=/mnt/sslcerts/keystore.jks,"
            "keystorePassword=${file:/mnt/sslcerts/jksPassword.txt:jksPassword},sslProtocol=TLSv1.2\n"
            "policyLocation=file:///mnt/secrets/jolokia-access-control.xml");
}

TEST(ExporterTest, Yaml) {
  tf::PrometheusConfig p;
  EXPECT_EQ(*JmxPrometheusExporterYaml(p), "lowercaseOutputLabelNames: false\nlowercaseOutputName: true\nssl: false\n");
  p.Whitelist = {"kafka.server:*", "a<b>&"};
  v1beta1::Rule rule;
  rule.pattern = "x";
  rule.valueFactor = json::Raw(json::Value("0"));
  p.Rules = {rule};
  p.TLS.Enabled = true;
  EXPECT_EQ(*JmxPrometheusExporterYaml(p),
            "lowercaseOutputLabelNames: false\nlowercaseOutputName: true\n"
            "whitelistObjectNames: [\"kafka.server:*\",\"a\\u003cb\\u003e\\u0026\"]\n"
            "rules: [{\"pattern\":\"x\",\"valueFactor\":\"0\"}]\nssl: true\n");
}

TEST(AccessControlTest, FilesNeverFail) {
  EXPECT_EQ(JMXAccessControlConfig(JMXAccessControlDefaultFile).substr(JMXAccessControlConfig(JMXAccessControlDefaultFile).find("monitorRole")),
            "monitorRole readonly\ncontrolRole readonly");
  EXPECT_EQ(JMXAccessControlConfig("nope.tmpl"), "");
  EXPECT_EQ(JolokiaAccessControlConfig("nope.tmpl"), "");
}

TEST(TelemetryTest, Lines) {
  tf::OstrelTelemetryConfig t;
  t.ProxyEnabled = true;
  EXPECT_EQ(*CreateOstrelTelemetryProperty(false, t), "");
  t.Enabled = true;
  t.FileAbsolutePath = "/mnt/secrets/telemetry/telemetry.txt";
  auto kafka = CreateOstrelTelemetryProperty(true, t);
  ASSERT_TRUE(kafka);
  EXPECT_EQ(*kafka,
            "\nostrel.telemetry.enabled=true\n"
            "ostrel.telemetry.api.key=${file:/mnt/secrets/telemetry/telemetry.txt:api.key}\n"
            "ostrel.telemetry.api.secret=${file:/mnt/secrets/telemetry/telemetry.txt:api.secret}\n"
            "ostrel.telemetry.labels.ostrel.operator.version=${file:/mnt/config/init/operator.config:version}\n"
            "ostrel.telemetry.proxy.url=${file:/mnt/secrets/telemetry/telemetry.txt:proxy.url}\n");
  EXPECT_TRUE(CreateOstrelTelemetryProperty(false, t)->starts_with(
      "\nmetric.reporters=example.ostrel.telemetry.reporter.TelemetryReporter\n"));
}

TEST(SmallFragmentsTest, DiskPasswordEncoderLog4j) {
  EXPECT_EQ(*DiskAgentSetting("kafka", "/mnt/data/data0"), "disk.data=/mnt/data/data0\nservice.name=kafka\n");
  tf::PasswordEncoderConfig pe;
  pe.PasswordFileAbsolutePath = "/mnt/secrets/pe/password-encoder.txt";
  EXPECT_EQ(*PasswordEncoderSetting(&pe),
            "password.encoder.secret=${file:/mnt/secrets/pe/password-encoder.txt:password}\n"
            "password.encoder.old.secret=${file:/mnt/secrets/pe/password-encoder.txt:oldPassword}\n");
  // Any template serves as a log4j file for the merge rules.
  EXPECT_EQ(*ParseLog4jTemplate("common/templates/config-file-provider.tmpl", {"log4j.rootLogger=INFO, stdout"}),
            "config.providers=file\nconfig.providers.file.class=org.apache.kafka.common.config.provider.FileConfigProvider\n"
            "log4j.rootLogger=INFO, stdout\n");
  EXPECT_EQ(ParseLog4jTemplate("common/templates/config-file-provider.tmpl", {"TODO=1"}).error().Text(),
            "config blacklist hit: (desired key=TODO), (blacklisted key=TODO)");
}

TEST(JaaSTest, MountPathAndZk) {
  cred::JaaSConfig secret{true, "/mnt/secrets/a/plain-jaas.conf"};
  cred::JaaSPassThrough pt{true, "/mnt/jaas", std::nullopt};
  EXPECT_EQ(getJaaSMountPath(std::nullopt, std::nullopt), "");
  EXPECT_EQ(getJaaSMountPath(std::nullopt, secret), "/mnt/secrets/a/plain-jaas.conf");
  EXPECT_EQ(getJaaSMountPath(pt, secret), "/mnt/jaas");
  pt.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/pt/jaas.conf"};
  EXPECT_EQ(getJaaSMountPath(pt, secret), "/mnt/secrets/pt/jaas.conf");

  tf::AuthenticationConfig zk{true, cred::DigestAuthentication{std::nullopt, secret, "", ""}, "digest"};
  EXPECT_EQ(*ZkJvmJaaSSetting(zk), "-Djava.security.auth.login.config=/mnt/secrets/a/plain-jaas.conf\n");
  zk.Type = "mtls";
  EXPECT_EQ(*ZkJvmJaaSSetting(zk), "");
  zk = {true, cred::DigestAuthentication{}, "digest"};
  EXPECT_EQ(*ZkJvmJaaSSetting(zk), "");

  tf::AuthenticationConfig basic{true, cred::BasicAuthentication{}, "basic"};
  EXPECT_EQ(JvmAuthLoginJaaSSetting(basic, BasicAuthJaaSFilePath),
            "-Djava.security.auth.login.config=/mnt/config/shared/jaas-config.file\n");
  basic.Object = cred::MutualTLS{};
  EXPECT_EQ(JvmAuthLoginJaaSSetting(basic, BasicAuthJaaSFilePath), "");
}

TEST(MaintenanceModeTest, Text) {
  EXPECT_EQ(*GetMaintenanceModeSettings({{}, "kafka"}), "{\n}\n");
  EXPECT_EQ(*GetMaintenanceModeSettings({{"kafka-0", "kafka-east-1"}, "kafka"}),
            "{\n  \"kafka-0\": {\n    \"mode\": \"MAINTENANCE\"\n  },\n  \"kafka-east-1\": {\n    \"mode\": \"MAINTENANCE\"\n  }\n}\n");
  EXPECT_EQ(GetMaintenanceModeSettings({{"kafka-0", "zk-0"}, "kafka"}).error().Text(),
            "pod name zk-0 in maintenanceModeSettings should start with kafka");
  auto odd = GetMaintenanceModeSettings({{"kafka\"x"}, "kafka"});
  ASSERT_TRUE(odd);
  EXPECT_TRUE(json::Parse(*odd).has_value()) << *odd;
  EXPECT_NE(odd->find("\"kafka\\\"x\""), std::string::npos);
}

TEST(PodPackageTest, FourEntries) {
  ostrel::common::SetOperatorVersion("3.0.0");
  ostrel::common::SetKubernetesVersion("v1.29.1");
  json::Value data = json::Value::object();
  data["name"] = "kafka";
  data["empty"] = "";
  data["html"] = "<b>";
  auto files = ParseJsonnetTemplate("common/templates/jmx-access-control.tmpl", json::Raw(data), {{"kafka-1"}, "kafka"});
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ(Unbase64(files->at("template.jsonnet")), JMXAccessControlConfig(JMXAccessControlDefaultFile) + "\n");
  EXPECT_EQ(Unbase64(files->at("data.json")), "{\"name\":\"kafka\",\"empty\":\"\",\"html\":\"\\u003cb\\u003e\"}");
  EXPECT_EQ(files->at("operator.config"), "version=3.0.0\nk8sVersion=v1.29.1");
  EXPECT_TRUE(files->at("maintenance_mode.config").starts_with("{\n  \"kafka-1\""));
  EXPECT_FALSE(ParseJsonnetTemplate("common/templates/nope.jsonnet", json::Raw(data), {}));
}

}  // namespace
}  // namespace ostrel::config::common

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ostrel::config::common {
namespace {

// The init container evaluates the program with "podName" and the text of
// "data.json"; check that the package's data reads back in such a program.
TEST(PodPackageTest, DataEvaluatesInJsonnet) {
  if (std::system("command -v jsonnet >/dev/null 2>&1") != 0) GTEST_SKIP() << "jsonnet not installed";
  json::Value data = json::Value::object();
  data["name"] = "kafka";
  data["namespace"] = "ops";
  data["clusterDomain"] = "cluster.local";
  auto files = ParseJsonnetTemplate("common/templates/jmx-access-control.tmpl", json::Raw(data), {{}, "kafka"});
  ASSERT_TRUE(files);
  std::string json_text = Unbase64(files->at("data.json"));

  char dir_template[] = "/tmp/podpkg-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path dir(dir_template);
  {
    std::ofstream(dir / "pod.jsonnet") << R"(local podName = std.extVar('podName');
local data = std.parseJson(std.extVar('data'));
local parts = std.split(podName, '-');
local ordinal = parts[std.length(parts) - 1];
{
  'jvm.config': { '-Djava.rmi.server.hostname': std.join('.', [podName, data.name, data.namespace, 'svc', data.clusterDomain]) },
  'log4j.properties': { 'log4j.appender.stdout.layout.fields': 'app:%s,clusterId:%s,server:%s' % [data.name, data.namespace, ordinal] },
}
)";
    std::ofstream(dir / "data.json") << json_text;
  }
  std::string cmd = "jsonnet --ext-str podName=kafka-2 --ext-str-file data=" + (dir / "data.json").string() + " " +
                    (dir / "pod.jsonnet").string() + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  auto result = json::Parse(out);
  ASSERT_TRUE(result) << out;
  EXPECT_EQ((*result)["jvm.config"]["-Djava.rmi.server.hostname"], "kafka-2.kafka.ops.svc.cluster.local");
  EXPECT_EQ((*result)["log4j.properties"]["log4j.appender.stdout.layout.fields"], "app:kafka,clusterId:ops,server:2");
}

}  // namespace
}  // namespace ostrel::config::common

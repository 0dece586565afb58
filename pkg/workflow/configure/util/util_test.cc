#include "pkg/workflow/configure/util/util.h"

#include <gtest/gtest.h>

#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::workflow::configure::util {
namespace {

namespace fx = operator_runtime::roll::testing;
const log::Logger kLog;

json::Value Shared(const std::string& dynamic) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "kafka-shared-config"}, {"namespace", "ns"}}},
          {"data", {{"kafka-dynamic.properties", dynamic}}}};
}

TEST(DynamicConfigs, SecretsOfTheSettings) {
  struct Case {
    const char* value;
    bool generated;
    std::vector<std::string> want;
  } cases[] = {
      {"/mnt/sslcerts/keystore.p12", true, {"kafka-generated-jks"}},
      {"/mnt/sslcerts/keystore.p12", false, {"kafka-pkcs12"}},
      {"/mnt/sslcerts/broker-tls/keystore.p12", false, {"kafka-broker-tls-pkcs12"}},
      {"/mnt/sslcerts/a/b/keystore.p12", false, {"kafka-b-pkcs12"}},
      {"${file:/mnt/sslcerts/creds/client.properties:entry}", false, {"kafka-creds-pkcs12"}},
      {"PKCS12", false, {}},
      {"/opt/keystore.p12", false, {}},
  };
  for (const auto& c : cases) {
    auto s = GetSecretsForDynamicConfigs({{"ssl.keystore.location", c.value}}, c.generated, "kafka");
    ASSERT_TRUE(s) << c.value;
    EXPECT_EQ(*s, c.want) << c.value;
  }
  auto broken = GetSecretsForDynamicConfigs({{"x", "${file:broken}"}}, false, "kafka");
  ASSERT_FALSE(broken);
  EXPECT_EQ(errors::GetKind(broken.error()), errors::KindConfigureIssue);
  EXPECT_EQ(broken.error().Text(), "invalid config value found : ${file:broken}");
  auto twice = GetSecretsForDynamicConfigs(
      {{"a", "/mnt/sslcerts/t/keystore.p12"}, {"b", "/mnt/sslcerts/t/truststore.p12"}}, false, "kafka");
  EXPECT_EQ(*twice, (std::vector<std::string>{"kafka-t-pkcs12"}));

  auto cm = Shared("ssl.keystore.location=/mnt/sslcerts/t/keystore.p12\n\n  ssl.keystore.type = PKCS12 \n");
  auto configs = GetDynamicConfigs(&cm);
  ASSERT_TRUE(configs);
  EXPECT_EQ(*configs, (ConfigMap{{"ssl.keystore.location", "/mnt/sslcerts/t/keystore.p12"}, {"ssl.keystore.type", "PKCS12"}}));
  EXPECT_TRUE(GetDynamicConfigs(nullptr)->empty());
  auto bad = Shared("a=");
  EXPECT_EQ(errors::GetKind(GetDynamicConfigs(&bad).error()), errors::KindInputValidationError);
}

TEST(DynamicConfigs, Annotations) {
  auto cm = Shared("a=/mnt/sslcerts/t/keystore.p12\nb=/mnt/sslcerts/keystore.p12");
  json::Value off = fx::KafkaResource("ns", "kafka");
  ASSERT_TRUE(SetAnnotationForDynamicConfigsSecrets(&cm, false, off, kLog));
  EXPECT_FALSE(off["metadata"].contains("annotations"));
  json::Value on = fx::KafkaResource("ns", "kafka", {{"platform.ostrel.example/enable-dynamic-configs", "TRUE"}});
  ASSERT_TRUE(SetAnnotationForDynamicConfigsSecrets(&cm, false, on, kLog));
  EXPECT_EQ(on["metadata"]["annotations"][DynamicConfigsSecretsAnnotation], "kafka-pkcs12,kafka-t-pkcs12");
  EXPECT_TRUE(IsDynamicConfigSecret(on, "kafka-t-pkcs12"));
  EXPECT_FALSE(IsDynamicConfigSecret(on, "kafka-pkcs12"));  // the global key store never
  EXPECT_FALSE(IsDynamicConfigSecret(on, "kafka-t"));
  EXPECT_FALSE(IsDynamicConfigSecret(off, "kafka-t-pkcs12"));

  EXPECT_FALSE(DynamicConfigAlreadyApplied(on, {}));
  SetLastAppliedDynamicConfigs(on, {});
  EXPECT_TRUE(DynamicConfigAlreadyApplied(on, {}));
  SetLastAppliedDynamicConfigs(on, {"a", "b"});
  EXPECT_EQ(on["metadata"]["annotations"][DynamicConfigsLastAppliedAnnotation], "a,b");
  EXPECT_TRUE(DynamicConfigAlreadyApplied(on, {"a", "b"}));
  EXPECT_FALSE(DynamicConfigAlreadyApplied(on, {"b", "a"}));

  struct Delay {
    const char* value;
    std::int64_t want;
  } delays[] = {{"-5", 60}, {"abc", 60}, {"0", 0}, {"7", 7}};
  for (const auto& d : delays)
    EXPECT_EQ(GetBrokerValidationDelay(fx::KafkaResource("ns", "k", {{BrokerPostCheckDelayAnnotation, d.value}})), d.want);
  EXPECT_EQ(GetBrokerValidationDelay(fx::KafkaResource("ns", "k")), 60);
  EXPECT_FALSE(ShouldValidateBrokers(fx::KafkaResource("ns", "k", {{BrokerPostCheckAnnotation, "DISABLE"}})));
  EXPECT_TRUE(ShouldValidateBrokers(fx::KafkaResource("ns", "k")));
}

TEST(DynamicConfigs, SecretsRead) {
  kube::FakeClient c(&fx::Kinds());
  auto secret = [](const char* name, std::map<std::string, std::string> data) {
    json::Value d = json::Value::object();
    for (const auto& [k, v] : data) d[k] = base64::Encode(v);
    return json::Value{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", "ns"}}},
                       {"data", d}};
  };
  c.Put(secret("tls", {{"secretHash.json", R"({"secretHash":"h1","secretName":"tls"})"}}));
  c.Put(secret("empty", {}));
  c.Put(secret("in-kafka-kafka-properties",
               {{"kafka-go.json", R"({"listenerConfigs":{"bootstrap.servers":"kafka:9071","security.protocol":"SSL"}})"}}));
  EXPECT_EQ(*GetSecretHashForSecret(c, "ns", "tls"), "h1");
  EXPECT_FALSE(GetSecretHashForSecret(c, "ns", "empty"));
  auto missing = GetSecretHashForSecret(c, "ns", "gone");
  EXPECT_EQ(errors::GetKind(missing.error()), errors::KindK8sSecretIssue);
  EXPECT_EQ(*GetListenerConfigDataFromSecret(c, "ns", "in-kafka-kafka-properties"),
            (ConfigMap{{"bootstrap.servers", "kafka:9071"}, {"security.protocol", "SSL"}}));
}

}  // namespace
}  // namespace ostrel::workflow::configure::util

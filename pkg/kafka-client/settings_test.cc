#include "pkg/kafka-client/settings.h"

#include <gtest/gtest.h>

#include "pkg/kafka-client/consumer.h"
#include "pkg/kafka-client/producer.h"
#include "pkg/log/testing/capture.h"

namespace ostrel::kafka_client {
namespace {

TEST(Settings, RefusedKeysAndMasking) {
  for (const char* k : {"plugin.library.paths", "ssl.engine.location", "ssl.providers", "test.mock.num.brokers"}) {
    auto st = CheckSettings({{"bootstrap.servers", "x:1"}, {k, "v"}});
    ASSERT_FALSE(st) << k;
    EXPECT_NE(st.error().Text().find(k), std::string::npos);
    for (const char* fragment : {"Connection refused", "brokers are down", "timeout", "network", "connect", "bootstrap"})
      EXPECT_EQ(st.error().Text().find(fragment), std::string::npos) << st.error().Text();
  }
  EXPECT_TRUE(CheckSettings({{"bootstrap.servers", "x:1"}, {"security.protocol", "SSL"}}));
  Settings s{{"sasl.password", "p"}, {"ssl.key.pem", "K"}, {"ssl.key.password", "kp"},
             {"oauth.client.secret", "s"}, {"sasl.username", "u"}, {"ssl.certificate.pem", "C"}};
  auto m = MaskSettings(s);
  EXPECT_EQ(m["sasl.password"], "[redacted]");
  EXPECT_EQ(m["ssl.key.pem"], "[redacted]");
  EXPECT_EQ(m["ssl.key.password"], "[redacted]");
  EXPECT_EQ(m["oauth.client.secret"], "[redacted]");
  EXPECT_EQ(m["sasl.username"], "u");
  EXPECT_EQ(m["ssl.certificate.pem"], "C");
  std::string text = MaskedText(s);
  EXPECT_EQ(text.find("kp"), std::string::npos);
  EXPECT_NE(text.find("sasl.username:u"), std::string::npos);
}

TEST(Settings, FactoryLogsCreationFailures) {
  auto lines = std::make_shared<log::testing::CapturedLines>();
  log::Logger lg(log::PlatformLogger(std::make_shared<log::testing::CaptureSink>(lines)));
  auto bad = NewKafkaProducer({{"no.such.property", "1"}}, lg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(lines->Has("ERROR error while creating producer"));
  auto refused = NewKafkaProducer({{"test.mock.num.brokers", "1"}}, lg);
  ASSERT_FALSE(refused);
  auto ok = NewKafkaProducer({{"bootstrap.servers", "127.0.0.1:1"}}, lg);
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Close();
  (*ok)->Close();
}

TEST(Settings, ConsumerFactoryLogsCreationFailures) {
  auto lines = std::make_shared<log::testing::CapturedLines>();
  log::Logger lg(log::PlatformLogger(std::make_shared<log::testing::CaptureSink>(lines)));
  const Settings noGroup{{"bootstrap.servers", "127.0.0.1:1"}};
  auto bad = NewKafkaConsumer(noGroup, lg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Required property group.id not set");
  const auto* k = bad.error().As<KafkaError>();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->err.Code(), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_TRUE(lines->Has("ERROR error while creating consumer"));
  auto refused = NewKafkaConsumer({{"group.id", "g"}, {"plugin.library.paths", "/tmp/x.so"}}, lg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<KafkaError>(), nullptr);
}

}  // namespace
}  // namespace ostrel::kafka_client

// The watcher's send against a broker of the test's own (Apache Kafka,
// test/peers/kafka/start.sh): a broker that is down at the first attempt and
// back before the next one gets the record, and the hash is cached; a
// delivery that fails during the flush (a broker that does not answer, a
// short message.timeout.ms) leaves the hash out of the cache, so the next
// handling of the file sends it again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pkg/log/testing/capture.h"
#include "pkg/vardle/secrets/vardle.h"
#include "ravlin/tests/integration/kafka_instance.h"
#include "ravlinpp/kafka/consumer.h"
#include "ravlinpp/testing/kafka_tools.h"

namespace ostrel::vardle::secrets {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = ravlin::cpp::testing;

class VardleKafka : public ::testing::Test {
 protected:
  // One instance for the suite; the tests stop and reconfigure it.
  static inline std::unique_ptr<ravlin_test::KafkaInstance> broker;
  static inline bool started = false;

  static void SetUpTestSuite() {
    if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !ravlin_test::KafkaRequired()) return;
    broker = std::make_unique<ravlin_test::KafkaInstance>("vardle");
    started = broker->Start(true) && kt::CreateTopic(broker->Bootstrap(), kSyncTopic);
  }
  static void TearDownTestSuite() { broker.reset(); }

  fs::path dir = fs::temp_directory_path() / ("vardle-kafka-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<log::testing::CapturedLines> lines = std::make_shared<log::testing::CapturedLines>();
  log::Logger lg{log::PlatformLogger(std::make_shared<log::testing::CaptureSink>(lines))};
  std::shared_ptr<SecretsVardle> v;
  std::vector<std::chrono::nanoseconds> waits;
  std::function<void()> onWait;  // runs in place of each retry wait
  bool paused = false;           // the broker's process is stopped

  void SetUp() override {
    if (!broker) GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";
    ASSERT_TRUE(started) << "test/peers/kafka/start.sh --instance failed";
    fs::create_directories(dir);
    Write("kafka.properties", "broker.id.generation.enable=true\nbroker.id=2\n");
    v = std::make_shared<SecretsVardle>(dir.string(), lg, ErrorChan(0), kafka_client::NewKafkaProducer);
    v->SetKafkaPropertiesFile((dir / "kafka.properties").string());
    v->SetListenerConfigFile((dir / "kafka-go.json").string());
    v->sleep = [this](std::chrono::nanoseconds d, Context&) {
      waits.push_back(d);
      if (onWait) onWait();
      return true;
    };
  }
  void TearDown() override {
    if (paused) broker->Resume();
    if (HasFailure())
      for (const auto& l : lines->Take())
        if (l.find("RESOURCE") == std::string::npos) std::fprintf(stderr, "%s\n", l.c_str());
    fs::remove_all(dir);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  void Listener(const std::string& extra = "") {
    Write("kafka-go.json", R"({"listenerConfigs":{"bootstrap.servers":")" + broker->Bootstrap() + "\"" + extra + "}}");
  }
  std::string HashFile(const std::string& hash) {
    Write("secretHash.json", R"({"secretName":"kafka-tls","secretHash":")" + hash + "\"}");
    return (dir / "secretHash.json").string();
  }
  // The records of the sync topic equal to "text" (key and value), and
  // whether every record of the topic has key and value alike: read from
  // the start up to the end the broker reports.
  std::pair<int, bool> Records(const std::string& text) {
    using namespace ravlin::cpp;
    auto c = Consumer::New(ConfigMap{{"bootstrap.servers", broker->Bootstrap()}, {"group.id", "vardle-reader"}});
    EXPECT_TRUE(c);
    if (!c) return {0, false};
    auto wm = (*c)->QueryWatermarkOffsets(kSyncTopic, 0, 10000);
    EXPECT_TRUE(wm);
    TopicPartition tp;
    tp.Topic = kSyncTopic;
    tp.Offset_ = OffsetBeginning;
    EXPECT_TRUE((*c)->Assign({tp}));
    int n = 0;
    bool alike = true;
    std::int64_t next = 0;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (wm && next < wm->second && std::chrono::steady_clock::now() < until) {
      auto r = (*c)->ReadMessage(1s);
      if (!r) continue;
      next = r.Message->TopicPartition_.Offset_.value + 1;
      alike = alike && r.Message->Key == r.Message->Value;
      if (r.Message->Value == text) ++n;
    }
    EXPECT_TRUE(wm && next == wm->second) << "the topic was not read to its end";
    (void)(*c)->Close();
    return {n, alike};
  }
  static std::string Hash(const std::string& what) { return what + "-" + std::to_string(getpid()); }
};

TEST_F(VardleKafka, BrokerDownAtFirstAttemptThenBack) {
  const std::string hash = Hash("down");
  Listener();
  ASSERT_TRUE(broker->Stop());
  v->limits.delivery = 2s;
  v->limits.flushTimeoutMs = 2000;
  onWait = [this] {
    if (waits.size() == 1) { ASSERT_TRUE(broker->Start(false)) << "the instance did not come back on its port"; }
  };
  Context ctx;
  auto st = v->HandleSecretHashFile(ctx, HashFile(hash));
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(waits.size(), 1u);  // one failed attempt, then delivered
  EXPECT_EQ(waits[0], 10s);
  EXPECT_TRUE(lines->Has("message production attempt failed attempt=1"));
  EXPECT_FALSE(lines->Has("non-retryable error encountered"));
  EXPECT_TRUE(lines->Has("message production successful attempt=2"));
  EXPECT_EQ(v->secretHashCache().at("kafka-tls"), hash);
  auto [n, alike] = Records("ostrel.operator.kafka-tls-2." + hash);
  EXPECT_GE(n, 1);
  EXPECT_TRUE(alike);
}

TEST_F(VardleKafka, DeliveryFailedDuringFlushIsNotCached) {
  const std::string hash = Hash("flush");
  // The broker takes the connection but answers nothing (its process is
  // stopped): the record times out after message.timeout.ms, while the send
  // flushes, after the delivery wait ended.
  Listener(R"(,"message.timeout.ms":"3000")");
  v->limits.delivery = 1s;
  v->limits.flushTimeoutMs = 10000;
  broker->Pause();
  paused = true;
  Context ctx;
  const std::string file = HashFile(hash);
  auto failed = v->HandleSecretHashFile(ctx, file);
  broker->Resume();
  paused = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Local: Message timed out");
  EXPECT_TRUE(lines->Has("message delivery confirmation timeout, attempting flush"));
  EXPECT_TRUE(lines->Has("ERROR message delivery failed for secret sync"));
  EXPECT_TRUE(waits.empty());  // a timed-out record is not tried again
  EXPECT_EQ(v->secretHashCache().count("kafka-tls"), 0u);

  // The next handling (the next poll) sends the same hash again.
  auto again = v->HandleSecretHashFile(ctx, file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(lines->Has("no change in secret hash, skipping message production"));
  EXPECT_EQ(v->secretHashCache().at("kafka-tls"), hash);
  auto [n, alike] = Records("ostrel.operator.kafka-tls-2." + hash);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(alike);
}

}  // namespace
}  // namespace ostrel::vardle::secrets

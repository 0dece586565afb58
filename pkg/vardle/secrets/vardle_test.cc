#include "pkg/vardle/secrets/vardle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "pkg/log/testing/capture.h"

namespace ostrel::vardle::secrets {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ravlin::cpp::EventChannel;
using ravlin::cpp::Message;

// A producer whose delivery report the test scripts.
struct FakeProducer final : kafka_client::KafkaProducer {
  enum class Report { Ok, Fail, None, ClientErrorThenNone };
  Report report = Report::Ok;
  EventChannel events{10};
  std::vector<std::string> produced;
  std::atomic<int> closed{0};
  void Close() override {
    ++closed;
    events.Close();
  }
  EventChannel Events() override { return events; }
  int Flush(int) override { return 0; }
  errors::Status Produce(const Message& m, std::optional<EventChannel>) override {
    produced.push_back(*m.Value);
    auto rep = std::make_shared<Message>(m);
    if (report == Report::Fail) rep->TopicPartition_.Error_ = ravlin::cpp::Error(RAVLIN_RESP_ERR__MSG_TIMED_OUT);
    if (report == Report::ClientErrorThenNone)
      events.TrySend(ravlin::cpp::Error(RAVLIN_RESP_ERR__ALL_BROKERS_DOWN, "1/1 brokers are down"));
    if (report == Report::Ok || report == Report::Fail) events.TrySend(rep);
    return {};
  }
};

struct Fixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("vardle-test-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<log::testing::CapturedLines> lines = std::make_shared<log::testing::CapturedLines>();
  log::Logger lg{log::PlatformLogger(std::make_shared<log::testing::CaptureSink>(lines))};
  std::vector<std::shared_ptr<FakeProducer>> made;
  FakeProducer::Report report = FakeProducer::Report::Ok;
  std::string buildError;  // builder fails with this text when set
  std::shared_ptr<SecretsVardle> v;
  std::vector<std::chrono::nanoseconds> waits;

  void SetUp() override {
    fs::create_directories(dir / "mount");
    Write("kafka.properties", "broker.id=2\n");
    Write("kafka-go.json", R"({"listenerConfigs":{"bootstrap.servers":"x:1","sasl.password":"pw"}})");
    v = std::make_shared<SecretsVardle>((dir / "mount").string(), lg, ErrorChan(0),
                                        [this](const kafka_client::Settings&, const log::Logger&)
                                            -> errors::Result<std::shared_ptr<kafka_client::KafkaProducer>> {
                                          if (!buildError.empty()) return errors::Fail(buildError);
                                          auto p = std::make_shared<FakeProducer>();
                                          p->report = report;
                                          made.push_back(p);
                                          return p;
                                        });
    v->SetKafkaPropertiesFile((dir / "kafka.properties").string());
    v->SetListenerConfigFile((dir / "kafka-go.json").string());
    v->sleep = [this](std::chrono::nanoseconds d, Context&) {
      waits.push_back(d);
      return true;
    };
    v->limits.delivery = 200ms;
    v->limits.flushTimeoutMs = 100;
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : lines->Take())
        if (l.find("RESOURCE") == std::string::npos) std::fprintf(stderr, "%s\n", l.c_str());
    fs::remove_all(dir);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
};

TEST(Retry, ScheduleAndFragments) {
  auto d = RetryDelays();
  ASSERT_EQ(d.size(), 11u);
  std::vector<double> want = {10, 15, 22.5, 33.75, 50.625, 75.9375, 113.90625, 120, 120, 120, 120};
  std::chrono::nanoseconds total{0};
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(d[i]).count(), want[i]);
    total += d[i];
  }
  EXPECT_EQ(total, std::chrono::nanoseconds(801718750000));
  struct Case {
    const char* text;
    bool retryable;
  };
  for (auto c : std::vector<Case>{{"Local: Message timed out", false},
                                  {"1/1 brokers are down", true},
                                  {"connect: Connection refused", true},
                                  {"timeout creating kafka producer after 15 seconds", true},
                                  {"Local: Broker transport failure", true},
                                  {"setting \"test.x\" is not allowed: it changes where records go", false},
                                  {"Broker: Topic authorization failed", false}})
    EXPECT_EQ(isRetryableError(errors::New(c.text)), c.retryable) << c.text;
  EXPECT_FALSE(isRetryableError(errors::ErrorValue()));
}

TEST(BrokerId, FromGrepOutput) {
  struct Case {
    const char* out;
    std::int64_t id;  // -1: fails
  };
  for (auto c : std::vector<Case>{{"broker.id=3\n", 3},
                                  {"#broker.id=4\n", 4},
                                  {"broker.id.generation.enable=true\nbroker.id=5\n", 5},
                                  {"broker.id=3 \n", -1},
                                  {"broker.id.generation.enable=true\n", -1},
                                  {"broker.id\n", -1},
                                  {"broker.id=-7\n", -7}}) {
    auto r = BrokerIdFromGrepOutput(c.out);
    if (c.id == -1)
      EXPECT_FALSE(r) << c.out;
    else
      EXPECT_EQ(r.value_or(-99), c.id) << c.out;
  }
  EXPECT_EQ(SyncRecordText({"abc", "kafka-tls"}, 2), "ostrel.operator.kafka-tls-2.abc");
  EXPECT_EQ(SyncRecordText({"h", "s"}, 0), "ostrel.operator.s-0.h");
  EXPECT_EQ(SyncRecordText({"h", ""}, 1), "ostrel.operator.-1.h");
}

TEST_F(Fixture, NewHashSendsOnceAndIsCached) {
  Write("mount/secretHash.json", R"({"secretName":"kafka-tls","secretHash":"abc"})");
  Context ctx;
  auto file = (dir / "mount/secretHash.json").string();
  ASSERT_TRUE(v->HandleSecretHashFile(ctx, file));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->produced, std::vector<std::string>{"ostrel.operator.kafka-tls-2.abc"});
  EXPECT_EQ(v->secretHashCache().at("kafka-tls"), "abc");
  ASSERT_TRUE(v->HandleSecretHashFile(ctx, file));
  EXPECT_EQ(made.size(), 1u);
  EXPECT_TRUE(lines->Has("no change in secret hash, skipping message production"));
  EXPECT_FALSE(lines->Has("pw"));  // the password is masked in every line
  EXPECT_TRUE(lines->Has("[redacted]"));
  // The last stage task to let go closes the producer, after the call returned.
  for (int i = 0; i < 3000 && made[0]->closed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(made[0]->closed, 1);
}

TEST_F(Fixture, FailuresLeaveTheCacheAlone) {
  Context ctx;
  auto file = (dir / "mount/secretHash.json").string();
  EXPECT_FALSE(v->HandleSecretHashFile(ctx, file));  // missing
  Write("mount/secretHash.json", "{not json");
  EXPECT_FALSE(v->HandleSecretHashFile(ctx, file));
  Write("mount/secretHash.json", R"({"secretName":"s","secretHash":"h"})");
  Write("kafka-go.json", "[1]");
  EXPECT_FALSE(v->HandleSecretHashFile(ctx, file));
  EXPECT_TRUE(lines->Has("error while unmarshalling listener config file"));
  Write("kafka-go.json", R"({"listenerConfigs":{}})");
  Write("kafka.properties", "broker.id=x\n");
  EXPECT_FALSE(v->HandleSecretHashFile(ctx, file));
  EXPECT_TRUE(lines->Has("error extracting broker id"));
  Write("kafka.properties", "other=1\n");
  EXPECT_FALSE(v->HandleSecretHashFile(ctx, file));
  EXPECT_TRUE(lines->Has("error reading kafka properties file"));
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(v->secretHashCache().empty());
}

TEST_F(Fixture, DeliveryOutcomes) {
  Context ctx;
  common::SecretHashData d{"h", "s"};
  std::map<std::string, std::string> l;
  report = FakeProducer::Report::Fail;
  auto failed = v->ProduceMessageForSyncSecret(ctx, d, l, 1, "t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), ravlin::cpp::ErrorCodeString(RAVLIN_RESP_ERR__MSG_TIMED_OUT));
  report = FakeProducer::Report::None;
  auto none = v->ProduceMessageForSyncSecret(ctx, d, l, 1, "t");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "delivery not confirmed after flush timeout");
  EXPECT_TRUE(isRetryableError(none.error()));
  report = FakeProducer::Report::ClientErrorThenNone;
  auto down = v->ProduceMessageForSyncSecret(ctx, d, l, 1, "t");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "1/1 brokers are down");
  report = FakeProducer::Report::Ok;
  EXPECT_TRUE(v->ProduceMessageForSyncSecret(ctx, d, l, 1, "t"));
}

// With every broker unreachable the client's error event fails the attempt
// as soon as it arrives, with that error, not after the delivery wait and
// the flush (20 s with the program's limits).
TEST_F(Fixture, UnreachableBrokersFailTheAttemptWithTheClientError) {
  // A local port that refuses connections: bound, never listening.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  auto real = std::make_shared<SecretsVardle>((dir / "mount").string(), lg, ErrorChan(0),
                                              kafka_client::NewKafkaProducer);
  std::map<std::string, std::string> l{{"bootstrap.servers", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}};
  Context ctx;
  auto send = std::async(std::launch::async, [&] {
    return real->ProduceMessageForSyncSecret(ctx, {"h", "s"}, l, 1, kSyncTopic);
  });
  // A bound for a hang alone: the error's cause tells the client's error
  // event from the limits, which end the attempt with an error of its own.
  ASSERT_EQ(send.wait_for(60s), std::future_status::ready) << "the attempt did not end";
  auto st = send.get();
  close(fd);
  ASSERT_FALSE(st);
  const auto* e = st.error().As<kafka_client::KafkaError>();
  ASSERT_NE(e, nullptr) << st.error().Text();
  EXPECT_FALSE(e->err.IsFatal());
  EXPECT_TRUE(isRetryableError(st.error())) << st.error().Text();
  EXPECT_TRUE(lines->Has("ERROR message delivery failed for secret sync"));
}

TEST_F(Fixture, BrokerIdParsedFromTheFirstBrokerIdLine) {
  struct Case {
    const char* properties;
    const char* idText;  // the parsed text, logged as brokerIdStr
    bool ok;
  };
  for (auto c : std::vector<Case>{{"broker.id=2\n", "2", true},
                                  {"broker.id.generation.enable=true\nbroker.id=5\n", "5", true},
                                  {"broker.id.generation.enable=true\nbroker.id=x\n", "x", false}}) {
    Write("kafka.properties", c.properties);
    lines->Take();
    EXPECT_EQ(v->GetKafkaBrokerId().has_value(), c.ok) << c.properties;
    EXPECT_TRUE(lines->Has(std::string("DEBUG parsing broker ID brokerIdStr=") + c.idText)) << c.properties;
    if (!c.ok) {
      EXPECT_TRUE(lines->Has(std::string("error extracting broker id brokerIdStr=") + c.idText + " "));
    }
  }
}

TEST_F(Fixture, RetriesRetryableFailuresTwelveTimesAndStopsOnOthers) {
  Context ctx;
  common::SecretHashData d{"h", "s"};
  buildError = "connect: Connection refused";
  auto r = v->produceMessageWithRetry(ctx, d, {}, 1, "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect: Connection refused");
  EXPECT_EQ(waits, RetryDelays());
  waits.clear();
  buildError = "setting \"test.x\" is not allowed: it changes where records go";
  EXPECT_FALSE(v->produceMessageWithRetry(ctx, d, {}, 1, "t"));
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(lines->Has("non-retryable error encountered, stopping retries"));
  // A cancelled context ends the wait.
  buildError = "Connection refused";
  v->sleep = [](std::chrono::nanoseconds, Context&) { return false; };
  auto cancelled = v->produceMessageWithRetry(ctx, d, {}, 1, "t");
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

TEST_F(Fixture, WalkPollAndFilter) {
  fs::create_directories(dir / "mount/a");
  fs::create_directories(dir / "mount/b");
  Write("mount/a/secretHash.json", R"({"secretName":"a","secretHash":"1"})");
  Write("mount/b/SecretHash.json", R"({"secretName":"b","secretHash":"1"})");
  Write("mount/b/secretHash.json.tmp", R"({"secretName":"b","secretHash":"1"})");
  fs::create_directory_symlink(dir / "mount/a", dir / "mount/link");
  v->pollInterval = 100ms;
  Context ctx;
  std::thread run([&] { v->Run(ctx); });
  for (int i = 0; i < 3000 && !lines->Has("polling_timer_expired"); ++i)
    std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  run.join();
  EXPECT_EQ(v->pollingPathList(), (std::vector<std::string>{(dir / "mount").string(), (dir / "mount/a").string(),
                                                            (dir / "mount/b").string()}));
  ASSERT_EQ(made.size(), 1u);  // only a's file, at start-up; polls find it unchanged
  EXPECT_EQ(v->secretHashCache().size(), 1u);
  EXPECT_TRUE(lines->Has("CONTEXT CANCELLED: exiting secrets vardle"));
}

TEST_F(Fixture, MissingMountFailsTheStart) {
  ErrorChan errs(0);
  auto w = std::make_shared<SecretsVardle>((dir / "nope").string(), lg, errs, nullptr);
  Context ctx;
  std::thread run([&] { w->Run(ctx); });
  auto e = errs.Receive();
  run.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(lines->Has("error traversing ssl certs path"));
}

}  // namespace
}  // namespace ostrel::vardle::secrets

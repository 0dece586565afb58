#include "pkg/workflow/configure/consumer/consumer.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::workflow::configure::consumer {
namespace {

using namespace std::chrono_literals;
const log::Logger kLog;

// A consumer that hands out scripted reads: a record value, "" for a time-out.
struct Script {
  std::deque<std::string> reads;
  errors::ErrorValue subscribeErr, readErr;
  int made = 0, closed = 0, readsDone = 0;
  ConfigMap settings;
  std::chrono::milliseconds delay{0};  // each record takes this long to arrive
};

class ScriptedConsumer final : public KafkaConsumer {
 public:
  explicit ScriptedConsumer(Script& s) : s_(s) {}
  errors::Status SubscribeTopics(const std::vector<std::string>&) override {
    if (s_.subscribeErr) return std::unexpected(s_.subscribeErr);
    return {};
  }
  errors::Result<Message> ReadMessage(std::chrono::milliseconds) override {
    ++s_.readsDone;
    std::this_thread::sleep_for(s_.delay);
    if (s_.readErr) return std::unexpected(s_.readErr);
    if (s_.reads.empty() || s_.reads.front().empty()) {
      if (!s_.reads.empty()) s_.reads.pop_front();
      return std::unexpected(errors::ErrorValue(std::make_shared<KafkaError>(kErrTimedOut, "Local: Timed out")));
    }
    Message m;
    m.Value = s_.reads.front();
    s_.reads.pop_front();
    return m;
  }
  errors::Status CommitMessage(const Message&) override { return {}; }
  errors::Status Close() override {
    ++s_.closed;
    return {};
  }

 private:
  Script& s_;
};

ConfigureConsumer Consumer(Script& s) {
  ConfigureConsumer c;
  c.log = kLog;
  c.configTopic = "_ostrel-operator";
  c.consumerConfigs = defaultConsumerConfig();
  c.builder = [&s](const ConfigMap& settings, const log::Logger&) -> errors::Result<std::unique_ptr<KafkaConsumer>> {
    ++s.made;
    s.settings = settings;
    return std::unique_ptr<KafkaConsumer>(std::make_unique<ScriptedConsumer>(s));
  };
  c.readTimeout = 1ms;
  return c;
}

TEST(SyncRecords, ExpectedSet) {
  kube::FakeClient c;
  for (auto [name, hash] : {std::pair{"s1", "h1"}, {"s2", "h2"}})
    c.Put({{"apiVersion", "v1"},
           {"kind", "Secret"},
           {"metadata", {{"name", name}, {"namespace", "ns"}}},
           {"data", {{"secretHash.json", base64::Encode(std::string(R"({"secretHash":")") + hash + R"("})")}}}});
  auto r = GetSecretSyncTopicMessages(c, "ns", {"s2", "s1"}, 3, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, (std::vector<std::string>{"ostrel.operator.s1-0.h1", "ostrel.operator.s1-1.h1",
                                                 "ostrel.operator.s1-2.h1", "ostrel.operator.s2-0.h2",
                                                 "ostrel.operator.s2-1.h2", "ostrel.operator.s2-2.h2"}));
  EXPECT_EQ(r->first.size(), 6u);
  EXPECT_EQ(GetSecretSyncTopicMessages(c, "ns", {"s1"}, 2, 100)->second,
            (std::vector<std::string>{"ostrel.operator.s1-100.h1", "ostrel.operator.s1-101.h1"}));
  EXPECT_EQ(GetSecretSyncTopicMessages(c, "ns", {"s1"}, 2, -3)->second,
            (std::vector<std::string>{"ostrel.operator.s1-0.h1", "ostrel.operator.s1-1.h1"}));
  auto missing = GetSecretSyncTopicMessages(c, "ns", {"gone"}, 1, 0);
  EXPECT_EQ(errors::GetKind(missing.error()), errors::KindConfigureIssue);
}

TEST(SyncRecords, Waiting) {
  const std::set<std::string> expected = {"a", "b"};
  struct Case {
    const char* name;
    std::deque<std::string> reads;
    bool synced;
    int reads_done;
  } cases[] = {
      {"all present, with others between", {"x", "a", "y", "b", "z"}, true, 4},
      {"time-outs between records", {"", "a", "", "", "b"}, true, 5},
      {"one missing: the eleventh time-out ends it", {"a", "", "", "", "", "", "", "", "", "", "", ""}, false, 12},
      {"records do not reset the count", {"", "", "", "", "", "x", "", "", "", "", "", "a", "", "b"}, false, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.reads = c.reads;
    auto r = Consumer(s).ConsumeMessagesForSyncSecret(expected);
    EXPECT_EQ(r.has_value(), c.synced);
    if (c.synced) {
      EXPECT_EQ(r->value().Value, "b");
    } else {
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindConfigureRequeue);
      EXPECT_EQ(r.error().Text(), "secrets for dynamic configs not synced in pods");
    }
    EXPECT_EQ(s.readsDone, c.reads_done);
    EXPECT_EQ(s.closed, 1);
    EXPECT_EQ(s.settings.at("group.id"), "ostrel_operator_config");
  }
  Script none;
  EXPECT_FALSE(*Consumer(none).ConsumeMessagesForSyncSecret({}));
  EXPECT_EQ(none.made, 0);  // no consumer for nothing to wait for
}

TEST(SyncRecords, ConsumerFailures) {
  Script sub;
  sub.subscribeErr = errors::New("no such topic");
  auto r = Consumer(sub).ConsumeMessagesForSyncSecret({"a"});
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindConfigureIssue);
  EXPECT_EQ(sub.closed, 1);
  Script read;
  read.readErr = errors::ErrorValue(std::make_shared<KafkaError>(-195, "Local: Broker transport failure"));
  r = Consumer(read).ConsumeMessagesForSyncSecret({"a"});
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindConfigureIssue);
  EXPECT_EQ(r.error().Text(), "Local: Broker transport failure");
  auto c = Consumer(read);
  c.builder = [](const ConfigMap&, const log::Logger&) -> errors::Result<std::unique_ptr<KafkaConsumer>> {
    return errors::Fail("bad settings");
  };
  EXPECT_EQ(errors::GetKind(c.ConsumeMessagesForSyncSecret({"a"}).error()), errors::KindConfigureIssue);

  // A steady stream of other records is bounded by the same total.
  Script stream;
  for (int i = 0; i < 1000; ++i) stream.reads.push_back("other");
  stream.delay = 5ms;
  auto slow = Consumer(stream);
  slow.readTimeout = 20ms;
  slow.maxTimeouts = 2;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errors::GetKind(slow.ConsumeMessagesForSyncSecret({"a"}).error()), errors::KindConfigureRequeue);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_LT(stream.readsDone, 1000);  // ended by its 60 ms, not by the stream's end
}

}  // namespace
}  // namespace ostrel::workflow::configure::consumer

// The operator's consumer wrapper against Apache Kafka, used as the dynamic
// configuration workflow uses it: a fresh consumer per read, one topic, reads
// of 5 s, no commits, so every new consumer of the group reads from the
// earliest record again.
#include <gtest/gtest.h>

#include "pkg/kafka-client/consumer.h"
#include "pkg/kafka-client/producer.h"
#include "ravlinpp/testing/kafka_tools.h"

namespace ostrel::kafka_client {
namespace {

using namespace std::chrono_literals;
namespace kt = ravlin::cpp::testing;

#define SHARED_KAFKA_OR_SKIP(var)                                                       \
  std::string var = kt::SharedBootstrap();                                              \
  if (var.empty()) {                                                                    \
    if (kt::KafkaRequired()) FAIL() << "no broker: OSTREL_KAFKA_BOOTSTRAP unset";       \
    GTEST_SKIP() << "no broker (eval \"$(bash test/peers/kafka/start.sh --env)\")";     \
  }

// Reads values until a read times out.
std::vector<std::string> ReadAll(KafkaConsumer& c) {
  std::vector<std::string> out;
  for (int timeouts = 0; timeouts < 3;) {
    auto r = c.ReadMessage(5s);
    if (!r) {
      EXPECT_TRUE(r.Err->IsTimeout()) << r.Err->String();
      if (!r.Err->IsTimeout()) break;
      if (!out.empty()) break;  // exhausted
      ++timeouts;
      continue;
    }
    out.push_back(r.Message->Value.value_or("<none>"));
  }
  return out;
}

TEST(KafkaConsumerWrapper, EveryNewConsumerRereadsFromEarliest) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = kt::UniqueTopic("wrapper");
  std::string out;
  ASSERT_TRUE(kt::CreateTopic(bootstrap, topic, "", &out)) << out;
  auto p = NewKafkaProducer({{"bootstrap.servers", bootstrap}}, {});
  ASSERT_TRUE(p) << p.error().Text();
  for (const char* v : {"ostrel.operator.a-0.h", "ostrel.operator.a-1.h"}) {
    Message m;
    m.TopicPartition_.Topic = topic;
    m.TopicPartition_.Partition = RAVLIN_PARTITION_UA;
    m.Key = m.Value = std::string(v);
    ASSERT_TRUE((*p)->Produce(m, std::nullopt));
  }
  // Both delivered (their reports come on the producer's events queue).
  for (int i = 0; i < 2; ++i) {
    auto [st, ev] = (*p)->Events().ReceiveFor(30s);
    ASSERT_EQ(st, ravlin::cpp::RecvStatus::Ok);
    auto* m = std::get_if<ravlin::cpp::MessagePtr>(&*ev);
    ASSERT_TRUE(m);
    ASSERT_FALSE((*m)->TopicPartition_.Error_) << (*m)->TopicPartition_.Error_->String();
  }
  (*p)->Close();

  const Settings settings{{"bootstrap.servers", bootstrap},
                          {"group.id", kt::UniqueTopic("ostrel_operator_config")},
                          {"auto.offset.reset", "earliest"},
                          {"enable.auto.commit", "false"}};
  const Settings copy = settings;
  for (int round = 0; round < 2; ++round) {
    auto c = NewKafkaConsumer(settings, {});
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->SubscribeTopics({topic}, nullptr));
    EXPECT_EQ(ReadAll(**c), (std::vector<std::string>{"ostrel.operator.a-0.h", "ostrel.operator.a-1.h"}))
        << "round " << round;
    // The topic is exhausted: the next read waits for its whole time-out.
    auto start = std::chrono::steady_clock::now();
    auto r = (*c)->ReadMessage(5s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);  // whole milliseconds
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.Message);
    EXPECT_EQ(r.Err->Code(), RAVLIN_RESP_ERR__TIMED_OUT);
    ASSERT_TRUE((*c)->Close());
    auto again = (*c)->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().String(), "Operation not allowed on closed client");
  }
  EXPECT_EQ(settings, copy);
}

}  // namespace
}  // namespace ostrel::kafka_client

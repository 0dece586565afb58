// The producer against Apache Kafka: reports on the events queue and on an
// own delivery queue with the message's opaque value, Flush, double Close,
// metadata of one topic, and a delivery that fails.
#include <gtest/gtest.h>

#include "ravlinpp/kafka/producer.h"
#include "ravlinpp/testing/kafka_tools.h"

namespace ravlin::cpp {
namespace {

#define SHARED_KAFKA_OR_SKIP(var)                                                  \
  std::string var = testing::SharedBootstrap();                                   \
  if (var.empty()) {                                                              \
    if (testing::KafkaRequired()) FAIL() << "no broker: OSTREL_KAFKA_BOOTSTRAP unset"; \
    GTEST_SKIP() << "no broker (eval \"$(bash test/peers/kafka/start.sh --env)\")"; \
  }

Message Msg(const std::string& topic, std::optional<std::string> key, std::optional<std::string> value) {
  Message m;
  m.TopicPartition_.Topic = topic;
  m.TopicPartition_.Partition = RAVLIN_PARTITION_UA;
  m.Key = std::move(key);
  m.Value = std::move(value);
  return m;
}

MessagePtr NextReport(EventChannel ch) {
  for (;;) {
    auto [st, ev] = ch.ReceiveFor(std::chrono::seconds(30));
    if (st != RecvStatus::Ok) return nullptr;
    if (auto* m = std::get_if<MessagePtr>(&*ev)) return *m;
  }
}

TEST(ProducerIntegration, ReportsFlushAndClose) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = testing::UniqueTopic("produce");
  std::string out;
  ASSERT_TRUE(testing::CreateTopic(bootstrap, topic, "", &out)) << out;
  auto p = Producer::New(ConfigMap{{"bootstrap.servers", bootstrap}, {"linger.ms", std::int64_t{5}}});
  ASSERT_TRUE(p) << p.error().String();
  Producer& pr = **p;

  ASSERT_TRUE(pr.Produce(Msg(topic, "k1", "v1")));
  MessagePtr r = NextReport(pr.Events());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->TopicPartition_.Error_) << r->TopicPartition_.Error_->String();
  EXPECT_EQ(r->TopicPartition_.Topic, topic);
  EXPECT_EQ(r->TopicPartition_.Offset_.value, 0);
  EXPECT_EQ(r->Key, "k1");
  EXPECT_EQ(r->Value, "v1");

  EventChannel own(1);
  Message withOpaque = Msg(topic, std::nullopt, std::string());
  withOpaque.Opaque = 42;
  withOpaque.Headers = {{"h", std::nullopt}, {"e", std::string()}, {"x", std::string("y")}};
  ASSERT_TRUE(pr.Produce(withOpaque, own));
  MessagePtr r2 = NextReport(own);
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::any_cast<int>(r2->Opaque), 42);
  EXPECT_EQ(r2->TopicPartition_.Offset_.value, 1);
  EXPECT_EQ(pr.Events().Len(), 0u);  // not on the events queue

  // The produce queue: reports of both come through Events; Flush waits for them to be read.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(pr.ProduceChannel().Send(std::make_shared<Message>(Msg(topic, "q", std::to_string(i)))),
              SendResult::Sent);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextReport(pr.Events()));
  EXPECT_EQ(pr.Flush(10000), 0);

  auto md = pr.GetMetadata(&topic, false, 10000);
  ASSERT_TRUE(md) << md.error().String();
  ASSERT_EQ(md->Topics.count(topic), 1u);
  EXPECT_EQ(md->Topics[topic].Error_.Code(), 0);
  EXPECT_EQ(md->Topics[topic].Partitions.size(), 1u);
  EXPECT_EQ(md->OriginatingBroker.Port, 0);
  EXPECT_FALSE(md->Brokers.empty());

  auto wm = pr.QueryWatermarkOffsets(topic, 0, 10000);
  ASSERT_TRUE(wm) << wm.error().String();
  EXPECT_EQ(*wm, (std::pair<std::int64_t, std::int64_t>{0, 5}));
  TopicPartition at;
  at.Topic = topic;
  at.Offset_ = 0;  // the first record at or after the epoch
  auto ft = pr.OffsetsForTimes({at}, 10000);
  ASSERT_TRUE(ft) << ft.error().String();
  ASSERT_EQ(ft->size(), 1u);
  EXPECT_EQ((*ft)[0].Offset_.value, 0);

  pr.Close();
  pr.Close();
  EXPECT_EQ(pr.QueryWatermarkOffsets(topic, 0, 100).error().Code(), RAVLIN_RESP_ERR__STATE);
  EXPECT_EQ(pr.Produce(Msg(topic, "k", "v")).error().Code(), RAVLIN_RESP_ERR__STATE);

  auto recs = testing::ReadRecords(bootstrap, topic, 5);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0], "k1\tv1");
}

TEST(ProducerIntegration, UnreadReportsKeepFlushWaitingAndFailedDeliveries) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = testing::UniqueTopic("unread");
  ASSERT_TRUE(testing::CreateTopic(bootstrap, topic));
  auto p = Producer::New(ConfigMap{{"bootstrap.servers", bootstrap}});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Produce(Msg(topic, "k", "v")));
  // Delivered, but its report is still unread: Flush gives 1 after its time-out.
  auto t0 = std::chrono::steady_clock::now();
  while ((*p)->Events().Len() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*p)->Flush(300), 1);
  ASSERT_TRUE(NextReport((*p)->Events()));
  EXPECT_EQ((*p)->Flush(1000), 0);

  // A topic that does not exist (auto-create is off): the report carries the error.
  auto q = Producer::New(ConfigMap{{"bootstrap.servers", bootstrap}, {"message.timeout.ms", std::int64_t{2000}}});
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Produce(Msg(testing::UniqueTopic("missing"), "k", "v")));
  MessagePtr r = NextReport((*q)->Events());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->TopicPartition_.Error_);
}

}  // namespace
}  // namespace ravlin::cpp

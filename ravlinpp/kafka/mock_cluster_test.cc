// The binding against the library's own mock cluster, where no broker is
// needed: what the library hands back is released (the sanitizer's leak check
// at exit is the judge) and carries the right values.
#include <gtest/gtest.h>

#include <map>

#include "ravlinpp/kafka/consumer.h"
#include "ravlinpp/kafka/producer.h"

namespace ravlin::cpp {
namespace {

using namespace std::chrono_literals;

Message Msg(const std::string& topic, std::optional<std::string> key, std::optional<std::string> value) {
  Message m;
  m.TopicPartition_.Topic = topic;
  m.TopicPartition_.Partition = 0;
  m.Key = std::move(key);
  m.Value = std::move(value);
  return m;
}

MessagePtr NextReport(const EventChannel& ch) {
  for (;;) {
    auto [st, ev] = ch.ReceiveFor(30s);
    if (st != RecvStatus::Ok) return nullptr;
    if (auto* m = std::get_if<MessagePtr>(&*ev)) return *m;
  }
}

// The batch path copies key and value into one buffer; the library frees only
// a payload, so the buffer of a message without a value stays the binding's.
// A consumer reading the partition to its end gets an end event whose offset
// is where the next record will be.
TEST(MockCluster, BatchKeysWithoutValuesAndTheEndOfAPartition) {
  const std::string topic = "mock-batch";
  auto p = Producer::New(ConfigMap{{"test.mock.num.brokers", std::int64_t{1}}, {"binding.batch.producer", true}});
  ASSERT_TRUE(p) << p.error().String();
  Producer& pr = **p;
  struct Case {
    std::optional<std::string> key, value;
  };
  const std::vector<Case> cases = {
      {"key-only", std::nullopt}, {"key-empty-value", std::string()}, {"key", "value"}, {std::nullopt, "value-only"}};
  for (const auto& c : cases)
    ASSERT_EQ(pr.ProduceChannel().Send(std::make_shared<Message>(Msg(topic, c.key, c.value))), SendResult::Sent);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MessagePtr r = NextReport(pr.Events());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->TopicPartition_.Error_) << r->TopicPartition_.Error_->String();
  }

  auto md = pr.GetMetadata(&topic, false, 10000);
  ASSERT_TRUE(md) << md.error().String();
  ASSERT_FALSE(md->Brokers.empty());
  const std::string bootstrap = md->Brokers[0].Host + ":" + std::to_string(md->Brokers[0].Port);
  auto c = Consumer::New(ConfigMap{{"bootstrap.servers", bootstrap},
                                   {"group.id", "mock-eof"},
                                   {"enable.partition.eof", true},
                                   {"enable.auto.commit", false}});
  ASSERT_TRUE(c) << c.error().String();
  // The batch path lets the partitioner choose: read every partition to its end.
  std::vector<TopicPartition> all;
  for (const auto& pm : md->Topics[topic].Partitions) {
    TopicPartition tp;
    tp.Topic = topic;
    tp.Partition = pm.ID;
    tp.Offset_ = RAVLIN_OFFSET_BEGINNING;
    all.push_back(tp);
  }
  ASSERT_FALSE(all.empty());
  ASSERT_TRUE((*c)->Assign(all));
  std::map<std::int32_t, std::int64_t> read, ends;
  std::size_t total = 0;
  for (int polls = 0; polls < 300 && ends.size() < all.size(); ++polls) {
    auto ev = (*c)->Poll(100);
    if (!ev) continue;
    if (auto* m = std::get_if<MessagePtr>(&*ev)) {
      ++read[(*m)->TopicPartition_.Partition];
      ++total;
    }
    if (auto* e = std::get_if<PartitionEOF>(&*ev)) {
      EXPECT_EQ(e->tp.Topic, topic);
      ends[e->tp.Partition] = e->tp.Offset_.value;
    }
  }
  ASSERT_EQ(ends.size(), all.size());
  EXPECT_EQ(total, cases.size());
  for (const auto& [partition, end] : ends) EXPECT_EQ(end, read[partition]) << "partition " << partition;
  EXPECT_TRUE((*c)->Close());
  pr.Close();
}

// Unsubscribing an open consumer does not fail: one without a group has no
// subscription to end.
TEST(MockCluster, UnsubscribeWithoutAGroup) {
  auto c = Consumer::New(ConfigMap{{"test.mock.num.brokers", std::int64_t{1}}, {"group.id", ""}});
  ASSERT_TRUE(c) << c.error().String();
  auto st = (*c)->Unsubscribe();
  EXPECT_TRUE(st) << st.error().String();
  EXPECT_TRUE((*c)->Close());
  auto closed = (*c)->Unsubscribe();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Code(), RAVLIN_RESP_ERR__STATE);
}

}  // namespace
}  // namespace ravlin::cpp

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

// The committed offsets of no partitions are none, once the group's
// coordinator is known as well as before.
TEST(MockCluster, CommittedOfNoPartitions) {
  auto c = Consumer::New(ConfigMap{{"test.mock.num.brokers", std::int64_t{1}}, {"group.id", "mock-committed"}});
  ASSERT_TRUE(c) << c.error().String();
  TopicPartition tp;
  tp.Topic = "mock-committed";
  tp.Partition = 0;
  auto one = (*c)->Committed({tp}, 10000);
  ASSERT_TRUE(one) << one.error().String();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Offset_.value, OffsetInvalid.value);
  auto none = (*c)->Committed({}, 10000);
  ASSERT_TRUE(none) << none.error().String();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE((*c)->Close());
}

// A batch the library refuses: every message comes back itself with the
// library's error, and no buffer is leaked or freed twice. The library frees
// the value buffer of a message it made and then refused (a topic the
// cluster does not have); the binding frees one the library refused before
// it made a message (too large), and a buffer that holds only a key.
TEST(MockCluster, BatchRefusals) {
  const std::string topic = "mock-batch-missing";
  auto p = Producer::New(ConfigMap{{"test.mock.num.brokers", std::int64_t{1}},
                                   {"binding.batch.producer", true},
                                   {"allow.auto.create.topics", false},
                                   {"topic.metadata.propagation.max.ms", std::int64_t{0}},
                                   {"message.max.bytes", std::int64_t{1000}}});
  ASSERT_TRUE(p) << p.error().String();
  Producer& pr = **p;
  auto md = pr.GetMetadata(&topic, false, 10000);
  ASSERT_TRUE(md) << md.error().String();
  ASSERT_EQ(md->Topics[topic].Error_.Code(), RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  struct Case {
    std::optional<std::string> key, value;
    ErrorCode refusal;
  };
  const std::vector<Case> cases = {{"key", "value", RAVLIN_RESP_ERR__UNKNOWN_TOPIC},
                                   {std::nullopt, "value-only", RAVLIN_RESP_ERR__UNKNOWN_TOPIC},
                                   {"key-only", std::nullopt, RAVLIN_RESP_ERR__UNKNOWN_TOPIC},
                                   {"key", std::string(2000, 'x'), RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE}};
  std::vector<MessagePtr> sent;
  for (const auto& c : cases) {
    sent.push_back(std::make_shared<Message>(Msg(topic, c.key, c.value)));
    ASSERT_EQ(pr.ProduceChannel().Send(sent.back()), SendResult::Sent);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MessagePtr r = NextReport(pr.Events());
    ASSERT_TRUE(r);
    EXPECT_EQ(r, sent[i]) << "the refusal, not a later delivery report";
    ASSERT_TRUE(r->TopicPartition_.Error_);
    EXPECT_EQ(r->TopicPartition_.Error_->Code(), cases[i].refusal);
  }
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

// The consumer against Apache Kafka: subscribe, read, commit and close; the
// assignment events on the events queue with application rebalancing; a
// rebalance callback that assigns itself; the final revocation of Close
// reaching the callback, which commits; a read of an exhausted topic that
// times out; the refusals before any client exists and after Close.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ravlinpp/kafka/consumer.h"
#include "ravlinpp/testing/kafka_tools.h"

namespace ravlin::cpp {
namespace {

using namespace std::chrono_literals;

// Declares the variable in the test's own scope, which is why it is not wrapped in a block. FAIL
// and GTEST_SKIP both return from the calling function, so it belongs directly in a test body,
// before any work that needs the broker.
#define SHARED_KAFKA_OR_SKIP(var)                                                  \
  std::string var = testing::SharedBootstrap();                                   \
  if (var.empty()) {                                                              \
    if (testing::KafkaRequired()) FAIL() << "no broker: OSTREL_KAFKA_BOOTSTRAP unset"; \
    GTEST_SKIP() << "no broker (eval \"$(bash test/peers/kafka/start.sh --env)\")"; \
  }

TopicPartition TP(const std::string& topic, std::int32_t partition) {
  TopicPartition tp;
  tp.Topic = topic;
  tp.Partition = partition;
  return tp;
}

// A fresh name means that the group has no committed offsets, so its first member starts where
// "auto.offset.reset" says.
std::string UniqueGroup(const std::string& what) { return testing::UniqueTopic("group-" + what); }

// A topic with `count` records "k<i>" / "v<i>", record i on partition
// i % partitions, delivered.
void MakeTopic(const std::string& bootstrap, const std::string& topic, int count, int partitions = 1) {
  std::string out;
  ASSERT_TRUE(testing::CreateTopic(bootstrap, topic, "", &out, partitions)) << out;
  auto p = Producer::New(ConfigMap{{"bootstrap.servers", bootstrap}});
  ASSERT_TRUE(p) << p.error().String();
  for (int i = 0; i < count; ++i) {
    Message m;
    m.TopicPartition_.Topic = topic;
    // With 4 records on 2 partitions, partition 0 gets k0 and k2 and partition 1 gets k1 and k3,
    // each at offsets 0 and 1. Later offset checks rely on this.
    m.TopicPartition_.Partition = i % partitions;
    m.Key = "k" + std::to_string(i);
    m.Value = "v" + std::to_string(i);
    ASSERT_TRUE((*p)->Produce(m));
  }
  // One delivery report is awaited per record, so the topic is complete before a consumer starts.
  // The ASSERT macros leave only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  for (int i = 0; i < count; ++i) {
    auto [st, ev] = (*p)->Events().ReceiveFor(30s);
    ASSERT_EQ(st, RecvStatus::Ok);
    auto* m = std::get_if<MessagePtr>(&*ev);
    ASSERT_TRUE(m);
    ASSERT_FALSE((*m)->TopicPartition_.Error_) << (*m)->TopicPartition_.Error_->String();
  }
  (*p)->Close();
}

// Automatic commits are off so that only the commits a test makes move the group's offsets;
// "earliest" lets a new group see records produced before it joined.
ConfigMap GroupConf(const std::string& bootstrap, const std::string& group) {
  return ConfigMap{{"bootstrap.servers", bootstrap},
                   {"group.id", group},
                   {"auto.offset.reset", "earliest"},
                   {"enable.auto.commit", false}};
}

// Reads until `count` messages came; fails on any error but a time-out.
std::vector<MessagePtr> ReadN(Consumer& c, int count) {
  std::vector<MessagePtr> out;
  // An overall limit across many one-second reads: joining the group can take several of them.
  // When it expires the result is short, so callers check its size.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (static_cast<int>(out.size()) < count && std::chrono::steady_clock::now() < until) {
    auto r = c.ReadMessage(1s);
    if (!r) {
      EXPECT_TRUE(r.Err->IsTimeout()) << r.Err->String();
      // A time-out only means nothing has come yet. Other errors have failed the test already, and
      // reading on would just repeat them.
      if (!r.Err->IsTimeout()) break;
      continue;
    }
    out.push_back(r.Message);
  }
  return out;
}

TEST(ConsumerIntegration, SubscribeReadCommitAndClose) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("consume");
  ASSERT_NO_FATAL_FAILURE(MakeTopic(bootstrap, topic, 3));
  const std::string group = UniqueGroup("read");
  auto c = Consumer::New(GroupConf(bootstrap, group));
  ASSERT_TRUE(c) << c.error().String();
  Consumer& con = **c;
  ASSERT_TRUE(con.Subscribe(topic));
  auto sub = con.Subscription();
  ASSERT_TRUE(sub) << sub.error().String();
  EXPECT_EQ(*sub, std::vector<std::string>{topic});

  auto msgs = ReadN(con, 3);
  ASSERT_EQ(msgs.size(), 3u);
  // The topic has one partition, so Kafka keeps the order and record i is at offset i.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i]->TopicPartition_.Topic, topic);
    EXPECT_EQ(msgs[i]->TopicPartition_.Offset_.value, i);
    EXPECT_EQ(msgs[i]->Key, "k" + std::to_string(i));
    EXPECT_EQ(msgs[i]->Value, "v" + std::to_string(i));
    EXPECT_NE(msgs[i]->Timestamp, std::chrono::system_clock::time_point{});
  }
  auto assignment = con.Assignment();
  ASSERT_TRUE(assignment) << assignment.error().String();
  ASSERT_EQ(assignment->size(), 1u);
  EXPECT_EQ((*assignment)[0].Topic, topic);
  EXPECT_EQ(con.GetRebalanceProtocol(), "EAGER");

  // The message at offset 1 commits offset 2.
  auto committed = con.CommitMessage(*msgs[1]);
  ASSERT_TRUE(committed) << committed.error().String();
  ASSERT_EQ(committed->size(), 1u);
  EXPECT_EQ((*committed)[0].Offset_.value, 2);
  EXPECT_FALSE((*committed)[0].Error_);

  auto pos = con.Position({TP(topic, 0)});
  ASSERT_TRUE(pos) << pos.error().String();
  // The position follows what was read, not what was committed: all three records were returned,
  // so it is 3 while the group's committed offset is 2.
  EXPECT_EQ((*pos)[0].Offset_.value, 3);

  // An errored message is refused before the library is asked.
  Message bad = *msgs[0];
  bad.TopicPartition_.Error_ = Error(RAVLIN_RESP_ERR__BAD_MSG);
  auto refused = con.CommitMessage(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().String(), "Can't commit errored message");

  auto md = con.GetConsumerGroupMetadata();
  ASSERT_TRUE(md) << md.error().String();
  EXPECT_TRUE(md->serialized.starts_with("CGMDv2:"));

  auto wm = con.QueryWatermarkOffsets(topic, 0, 10000);
  ASSERT_TRUE(wm) << wm.error().String();
  // The high watermark is the offset the next record will get, so three records give 0 and 3.
  EXPECT_EQ(*wm, (std::pair<std::int64_t, std::int64_t>{0, 3}));

  ASSERT_TRUE(con.Close());
  EXPECT_TRUE(con.IsClosed());
  auto again = con.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().String(), "Operation not allowed on closed client");
  // After Close, calls that can carry an error return it, while Poll, GetRebalanceProtocol and
  // AssignmentLost answer with nothing, an empty string and false.
  EXPECT_EQ(con.ReadMessage(0ms).Err->String(), "Operation not allowed on closed client");
  EXPECT_EQ(con.Subscribe(topic).error().Code(), RAVLIN_RESP_ERR__STATE);
  EXPECT_EQ(con.Commit().error().Code(), RAVLIN_RESP_ERR__STATE);
  EXPECT_FALSE(con.Poll(0));
  EXPECT_EQ(con.GetRebalanceProtocol(), "");
  EXPECT_FALSE(con.AssignmentLost());

  // The next member of the group starts at the committed offset.
  auto next = Consumer::New(GroupConf(bootstrap, group));
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Subscribe(topic));
  // The committed offset takes precedence over "earliest", so this member gets the record at
  // offset 2 and not the first one.
  auto rest = ReadN(**next, 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->TopicPartition_.Offset_.value, 2);
  EXPECT_TRUE((*next)->Close());
}

TEST(ConsumerIntegration, ExhaustedTopicTimesOut) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("exhausted");
  ASSERT_NO_FATAL_FAILURE(MakeTopic(bootstrap, topic, 1));
  auto c = Consumer::New(GroupConf(bootstrap, UniqueGroup("timeout")));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Subscribe(topic));
  // Reading the only record first also gets the group join out of the way, so the wait measured
  // below is for an assigned partition with nothing left.
  ASSERT_EQ(ReadN(**c, 1).size(), 1u);
  auto start = std::chrono::steady_clock::now();
  auto r = (*c)->ReadMessage(2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.Message);
  EXPECT_EQ(r.Err->Code(), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_TRUE(r.Err->IsTimeout());
  EXPECT_GE(took, 1900ms);  // it waited for the time-out (whole milliseconds)
  auto now = (*c)->ReadMessage(0ms);
  EXPECT_EQ(now.Err->Code(), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_TRUE((*c)->Close());
}

TEST(ConsumerIntegration, AssignmentEventsOnTheEventsQueue) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("events");
  ASSERT_NO_FATAL_FAILURE(MakeTopic(bootstrap, topic, 2, 2));
  ConfigMap conf = GroupConf(bootstrap, UniqueGroup("events"));
  (void)conf.SetKey("binding.events.channel.enable", true);
  (void)conf.SetKey("binding.application.rebalance.enable", true);
  auto c = Consumer::New(conf);
  ASSERT_TRUE(c) << c.error().String();
  Consumer& con = **c;
  ASSERT_TRUE(con.Events());
  ASSERT_TRUE(con.Subscribe(topic));

  // Nothing is assigned until the application assigns what the event offers.
  std::optional<AssignedPartitions> assigned;
  auto until = std::chrono::steady_clock::now() + 60s;
  // Other events may come before the assignment and are dropped. No record can be lost this way,
  // since nothing is fetched until the Assign call further down.
  while (!assigned && std::chrono::steady_clock::now() < until) {
    auto [st, ev] = con.Events()->ReceiveFor(1s);
    if (st != RecvStatus::Ok) continue;
    if (auto* a = std::get_if<AssignedPartitions>(&*ev)) assigned = *a;
  }
  ASSERT_TRUE(assigned);
  std::set<std::int32_t> parts;
  for (const auto& tp : assigned->Partitions) {
    EXPECT_EQ(tp.Topic, topic);
    parts.insert(tp.Partition);
  }
  EXPECT_EQ(parts, (std::set<std::int32_t>{0, 1}));
  auto before = con.Assignment();
  ASSERT_TRUE(before);
  // The binding passed the event on without applying it, because application rebalancing is on and
  // no callback was given.
  EXPECT_TRUE(before->empty());
  ASSERT_TRUE(con.Assign(assigned->Partitions));
  auto after = con.Assignment();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u);

  // The records arrive on the events queue too.
  int messages = 0;
  until = std::chrono::steady_clock::now() + 60s;
  while (messages < 2 && std::chrono::steady_clock::now() < until) {
    auto [st, ev] = con.Events()->ReceiveFor(1s);
    if (st != RecvStatus::Ok) continue;
    if (auto* m = std::get_if<MessagePtr>(&*ev)) {
      EXPECT_FALSE((*m)->TopicPartition_.Error_);
      ++messages;
    }
  }
  EXPECT_EQ(messages, 2);
  EXPECT_TRUE(con.Close());
  // Close closed the events queue.
  auto [st, ev] = con.Events()->ReceiveFor(10s);
  while (st == RecvStatus::Ok) std::tie(st, ev) = con.Events()->ReceiveFor(10s);
  // Close leaves events already queued in the channel, so the loop above drains them before the
  // closed status shows.
  EXPECT_EQ(st, RecvStatus::Closed);
}

TEST(ConsumerIntegration, RebalanceCallbackTakesOverTheAssignment) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("callback");
  ASSERT_NO_FATAL_FAILURE(MakeTopic(bootstrap, topic, 2, 2));
  // Declared before the consumer: a failed assertion returns early, and the
  // consumer's destructor then closes it through the callback, which must
  // still find what it writes to.
  std::vector<std::string> seen;
  auto c = Consumer::New(GroupConf(bootstrap, UniqueGroup("callback")));
  ASSERT_TRUE(c);
  Consumer& con = **c;
  // The callback assigns only partition 1: the default assignment of both does not happen.
  ASSERT_TRUE(con.Subscribe(topic, [&](Consumer& self, const Event& e) -> Status {
    seen.push_back(TypeName(e));
    // Assigning from inside the callback marks the rebalance as handled. The consumer takes its
    // client lock only once per thread, so this nested call does not block.
    if (std::holds_alternative<AssignedPartitions>(e)) return self.Assign({TP(topic, 1)});
    return self.Unassign();
  }));
  auto msgs = ReadN(con, 1);
  ASSERT_EQ(msgs.size(), 1u);
  // Each partition holds one record, so a default assignment would have let record 0 through as
  // well, either here or in the read below.
  EXPECT_EQ(msgs[0]->TopicPartition_.Partition, 1);
  auto assignment = con.Assignment();
  ASSERT_TRUE(assignment);
  ASSERT_EQ(assignment->size(), 1u);
  EXPECT_EQ((*assignment)[0].Partition, 1);
  auto none = con.ReadMessage(1s);  // partition 0 is not read
  ASSERT_FALSE(none) << none.Message->String();
  EXPECT_TRUE(none.Err->IsTimeout());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "kafka.AssignedPartitions");
  EXPECT_TRUE(con.Close());
}

// Close hands the final revocation to the rebalance callback, on the task
// that closes, also when a reader task fills the events queue: an
// application that commits when its partitions are revoked leaves its
// progress with the group.
TEST(ConsumerIntegration, CloseRevokesThroughTheCallbackWhichCommits) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  // The two rounds differ in which thread runs the callback for the first assignment: the reader
  // task with the events queue, otherwise the thread in ReadMessage.
  for (bool eventsQueue : {false, true}) {
    SCOPED_TRACE(eventsQueue ? "events queue" : "ReadMessage");
    const std::string topic = testing::UniqueTopic("close-revoke");
    ASSERT_NO_FATAL_FAILURE(MakeTopic(bootstrap, topic, 4, 2));
    const std::string group = UniqueGroup("close-revoke");
    ConfigMap conf = GroupConf(bootstrap, group);
    if (eventsQueue) (void)conf.SetKey("binding.events.channel.enable", true);
    std::mutex mu;  // before the consumer, which outlives none of them
    std::vector<std::string> seen;
    std::optional<Error> commitErr;
    bool committed = false;
    auto c = Consumer::New(conf);
    ASSERT_TRUE(c) << c.error().String();
    Consumer& con = **c;
    ASSERT_TRUE(con.Subscribe(topic, [&](Consumer& self, const Event& e) -> Status {
      // The reader task may run this callback while the test's thread is in its own code, so what
      // both use is guarded.
      std::lock_guard g(mu);
      seen.push_back(TypeName(e));
      if (std::holds_alternative<RevokedPartitions>(e)) {
        // Commits the current assignment without naming offsets. It works here because the
        // callback runs before the revocation is applied.
        auto r = self.Commit();
        committed = r.has_value();
        if (!r) commitErr = r.error();
      }
      // Neither Assign nor Unassign was called, so the consumer still applies the default step
      // after the callback.
      return {};
    }));
    int read = 0;
    if (eventsQueue) {
      auto until = std::chrono::steady_clock::now() + 60s;
      while (read < 4 && std::chrono::steady_clock::now() < until) {
        auto [st, ev] = con.Events()->ReceiveFor(1s);
        if (st == RecvStatus::Ok && std::holds_alternative<MessagePtr>(*ev)) ++read;
      }
    } else {
      read = static_cast<int>(ReadN(con, 4).size());
    }
    // The offsets checked at the end hold only if every record was read: two per partition, hence
    // a committed offset of 2 for each.
    ASSERT_EQ(read, 4);
    ASSERT_TRUE(con.Close());
    {
      std::lock_guard g(mu);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), "kafka.RevokedPartitions");
      EXPECT_TRUE(committed) << (commitErr ? commitErr->String() : "no revocation");
    }
    auto next = Consumer::New(GroupConf(bootstrap, group));
    ASSERT_TRUE(next);
    // Asked through a new member, so the answer comes from the group's coordinator and not from
    // state kept in the closed consumer.
    auto got = (*next)->Committed({TP(topic, 0), TP(topic, 1)}, 30000);
    ASSERT_TRUE(got) << got.error().String();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Offset_.value, 2);
    EXPECT_EQ((*got)[1].Offset_.value, 2);
    EXPECT_TRUE((*next)->Close());
  }
}

TEST(ConsumerIntegration, CommittedOffsetsOfTheGroup) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("committed");
  ASSERT_NO_FATAL_FAILURE(MakeTopic(bootstrap, topic, 4, 2));
  const std::string group = UniqueGroup("committed");
  auto c = Consumer::New(GroupConf(bootstrap, group));
  ASSERT_TRUE(c) << c.error().String();
  Consumer& con = **c;
  ASSERT_TRUE(con.Subscribe(topic));
  ASSERT_EQ(ReadN(con, 4).size(), 4u);

  // Nothing committed yet: no offset for either partition.
  auto none = con.Committed({TP(topic, 0), TP(topic, 1)}, 10000);
  ASSERT_TRUE(none) << none.error().String();
  ASSERT_EQ(none->size(), 2u);
  for (const auto& tp : *none) {
    // A partition without a commit is not an error: its entry has the invalid offset and no error
    // of its own.
    EXPECT_EQ(tp.Offset_.value, OffsetInvalid.value) << tp.String();
    EXPECT_FALSE(tp.Error_);
  }
  TopicPartition p0 = TP(topic, 0), p1 = TP(topic, 1);
  p0.Offset_.value = 2;
  p1.Offset_.value = 1;
  // Only partition 1 gets metadata, so the checks below can also show that the field stays absent
  // for partition 0.
  p1.Metadata = "mark";
  ASSERT_TRUE(con.CommitOffsets({p0, p1}));

  // The committed offsets, also for a member that has not joined (it waits
  // for the coordinator) and in the order asked.
  auto other = Consumer::New(GroupConf(bootstrap, group));
  ASSERT_TRUE(other);
  for (Consumer* who : {&con, other->get()}) {
    // The partitions are asked for in reverse order, so a result sorted by partition would fail
    // the checks.
    auto got = who->Committed({TP(topic, 1), TP(topic, 0)}, 30000);
    ASSERT_TRUE(got) << got.error().String();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Partition, 1);
    EXPECT_EQ((*got)[0].Offset_.value, 1);
    EXPECT_EQ((*got)[0].Metadata, "mark");
    EXPECT_EQ((*got)[1].Partition, 0);
    EXPECT_EQ((*got)[1].Offset_.value, 2);
    EXPECT_FALSE((*got)[1].Metadata);
  }
  EXPECT_TRUE((*other)->Close());
  EXPECT_TRUE(con.Close());
  EXPECT_EQ(con.Committed({TP(topic, 0)}, 1000).error().String(), "Operation not allowed on closed client");

  // No broker answers: the time-out.
  auto lone = Consumer::New(ConfigMap{{"bootstrap.servers", "127.0.0.1:1"}, {"group.id", group}});
  ASSERT_TRUE(lone);
  // Nothing answers at this address, so the 300 ms limit ends the call. The Close that follows
  // must also finish without a broker.
  auto late = (*lone)->Committed({TP(topic, 0)}, 300);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_TRUE((*lone)->Close());
}

// Appends one record "extra<p>" to each partition and waits for the reports.
void ProduceOnePerPartition(const std::string& bootstrap, const std::string& topic, int partitions) {
  auto p = Producer::New(ConfigMap{{"bootstrap.servers", bootstrap}});
  ASSERT_TRUE(p);
  for (int i = 0; i < partitions; ++i) {
    Message m;
    m.TopicPartition_.Topic = topic;
    m.TopicPartition_.Partition = i;
    m.Value = "extra" + std::to_string(i);
    ASSERT_TRUE((*p)->Produce(m));
  }
  // As in MakeTopic, the reports are awaited so that the records are in the log before the caller
  // starts to read.
  for (int i = 0; i < partitions; ++i) {
    auto [st, ev] = (*p)->Events().ReceiveFor(30s);
    ASSERT_EQ(st, RecvStatus::Ok);
    auto* m = std::get_if<MessagePtr>(&*ev);
    ASSERT_TRUE(m);
    ASSERT_FALSE((*m)->TopicPartition_.Error_) << (*m)->TopicPartition_.Error_->String();
  }
  (*p)->Close();
}

TEST(ConsumerIntegration, PausedPartitionIsNotReadUntilResumed) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("pause");
  ASSERT_NO_FATAL_FAILURE(MakeTopic(bootstrap, topic, 2, 2));
  auto c = Consumer::New(GroupConf(bootstrap, UniqueGroup("pause")));
  ASSERT_TRUE(c) << c.error().String();
  Consumer& con = **c;
  ASSERT_TRUE(con.Subscribe(topic));
  // Both partitions are read to their end first, so each continues at offset 1 and neither has an
  // old record left to confuse the checks below.
  ASSERT_EQ(ReadN(con, 2).size(), 2u);

  // Paused before the new records exist; otherwise the record of partition 0 could already have
  // been fetched.
  ASSERT_TRUE(con.Pause({TP(topic, 0)}));
  ASSERT_NO_FATAL_FAILURE(ProduceOnePerPartition(bootstrap, topic, 2));
  auto got = ReadN(con, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->TopicPartition_.Partition, 1);
  EXPECT_EQ(got[0]->Value, "extra1");
  auto nothing = con.ReadMessage(3s);  // partition 0 holds a record but is paused
  ASSERT_FALSE(nothing) << nothing.Message->String();
  EXPECT_TRUE(nothing.Err->IsTimeout());

  ASSERT_TRUE(con.Resume({TP(topic, 0)}));
  got = ReadN(con, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->TopicPartition_.Partition, 0);
  EXPECT_EQ(got[0]->Value, "extra0");
  // The pause kept the position: reading goes on at offset 1, straight after the record read
  // before it.
  EXPECT_EQ(got[0]->TopicPartition_.Offset_.value, 1);

  EXPECT_TRUE(con.Close());
  EXPECT_EQ(con.Pause({TP(topic, 0)}).error().Code(), RAVLIN_RESP_ERR__STATE);
  EXPECT_EQ(con.Resume({TP(topic, 0)}).error().Code(), RAVLIN_RESP_ERR__STATE);
}

TEST(ConsumerIntegration, RefusedBeforeAnyClient) {
  struct Case {
    ConfigMap conf;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ConfigMap{{"bootstrap.servers", "localhost:1"}}, "Required property group.id not set"},
      {ConfigMap{{"group.id", "g"}, {"binding.events.channel.enable", "yes"}},
       "binding.events.channel.enable expects type bool, not string"},
      {ConfigMap{{"group.id", "g"}, {"binding.events.channel.size", 1.5}},
       "binding.events.channel.size expects type int, not float64"},
      {ConfigMap{{"group.id", "g"}, {"no.such.property", "x"}}, ""},
  };
  // Each case has to fail with the invalid-argument code. An empty text means the message is left
  // unchecked, as for the unknown property that the library itself refuses.
  for (const auto& tc : cases) {
    auto c = Consumer::New(tc.conf);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
    if (!tc.text.empty()) {
      EXPECT_EQ(c.error().String(), tc.text);
    }
  }
  // An empty group id passes the check; the caller's map is not changed.
  ConfigMap conf{{"group.id", ""}, {"binding.events.channel.enable", false}};
  auto c = Consumer::New(conf);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_TRUE(conf.Has("binding.events.channel.enable"));
  // Without a group there is no leave to wait for: the library refuses the group close, and Close
  // goes straight on to destroy the client and succeeds.
  EXPECT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace ravlin::cpp

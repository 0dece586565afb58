// A group consumer's fetched messages by the way the application takes them,
// against a mock cluster: the consume callback under ravlin_poll, the
// consumer queue's callback poll and event poll, the message poll (which
// returns them and leaves the callback alone); and a partition's own queue,
// taken out of the consumer queue, that carries only its partition.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

// Feeds a fixed set of messages from a mock cluster to a consumer and checks by which route they
// reach the application. ConsumerWithMessages builds the consumer and fills the topic,
// AssignFromStart starts the fetching, and a WaitUntil loop polls until enough messages are
// recorded in a Seen. ExpectAllInOrder and ExpectPositions then check the content and the
// consumer's positions. The consume callback goes in through the configuration, so it is chosen
// before the handle exists and each serving mode gets a new handle.
constexpr int kPartitions = 2;
// Also the position expected at the end: offsets 0 to 9 are consumed, so the next one is 10.
constexpr int kPerPartition = 10;
constexpr int kTotal = kPartitions * kPerPartition;

/* A message as the application saw it. */
struct Got {
  int32_t partition;
  int64_t offset;
  std::string value;
};

// Collects copies, so the record outlives the message or event it came from. The lock covers Add
// and Size; the final checks read msgs directly, once polling is over.
struct Seen {
  std::mutex mu;
  std::vector<Got> msgs;
  void Add(const ravlin_message_t *m) {
    std::lock_guard lk(mu);
    msgs.push_back({m->partition, m->offset, std::string(static_cast<const char *>(m->payload), m->len)});
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return msgs.size();
  }
};

// The opaque is the Seen that ConsumerWithMessages put in the configuration. The message is not
// destroyed here, unlike one returned by ravlin_consumer_poll.
void ConsumeCb(ravlin_message_t *m, void *opaque) {
  EXPECT_EQ(m->err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_message_errstr(m);
  static_cast<Seen *>(opaque)->Add(m);
}

/* A consumer of group "g" on a mock cluster of its own, with topic "t" of
 * two partitions holding "p<partition>-<i>" at offsets 0 to 9 each. */
ravlin_t *ConsumerWithMessages(bool consume_cb, Seen *cb_seen) {
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"group.id", "g"},
                                  {"enable.auto.commit", "false"},
                                  {"auto.offset.reset", "earliest"}});
  // Without the callback cb_seen is not used, which is why the partition queue test can pass
  // nullptr.
  if (consume_cb) {
    ravlin_conf_set_consume_cb(conf, ConsumeCb);
    ravlin_conf_set_opaque(conf, cb_seen);
  }
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  // EXPECT and an explicit return, since gtest's ASSERT macros need a function returning void.
  EXPECT_NE(rk, nullptr) << errstr;
  if (!rk) return nullptr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  EXPECT_EQ(ravlin_mock_topic_create(mc, "t", kPartitions, 1), 0);
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(mc)}}),
                           errstr, sizeof errstr);
  EXPECT_NE(p, nullptr) << errstr;
  if (!p) return rk;
  for (int32_t part = 0; part < kPartitions; part++)
    for (int i = 0; i < kPerPartition; i++) {
      std::string v = "p" + std::to_string(part) + "-" + std::to_string(i);
      // v ends with this iteration, before the flush below, so the payload has to be copied.
      EXPECT_EQ(ravlin_producev(p, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_PARTITION, part, RAVLIN_VTYPE_MSGFLAGS,
                                RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(), RAVLIN_VTYPE_END),
                RAVLIN_RESP_ERR_NO_ERROR);
    }
  // Producing only queues the messages; the flush has them delivered before the producer goes.
  EXPECT_EQ(ravlin_flush(p, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(p);
  return rk;
}

void AssignFromStart(ravlin_t *rk) {
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(kPartitions);
  for (int32_t part = 0; part < kPartitions; part++)
    ravlin_topic_partition_list_add(parts, "t", part)->offset = RAVLIN_OFFSET_BEGINNING;
  EXPECT_EQ(ravlin_assign(rk, parts), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(parts);
}

/* Every partition's messages once, in offset order, with their values. */
void ExpectAllInOrder(const std::vector<Got> &msgs, const std::vector<int32_t> &partitions) {
  for (int32_t part : partitions) {
    std::vector<Got> of;
    // Partitions may interleave in any way, so order is checked within one partition at a time.
    for (const auto &g : msgs)
      if (g.partition == part) of.push_back(g);
    // Stops here on a wrong count, since the loop below indexes ten elements. A duplicate shows up
    // as a count of 11.
    ASSERT_EQ(of.size(), static_cast<size_t>(kPerPartition)) << "partition " << part;
    for (int i = 0; i < kPerPartition; i++) {
      EXPECT_EQ(of[static_cast<size_t>(i)].offset, i) << "partition " << part;
      EXPECT_EQ(of[static_cast<size_t>(i)].value, "p" + std::to_string(part) + "-" + std::to_string(i));
    }
  }
  size_t others = 0;
  // Each comparison adds 0 or 1. With {0} expected, a single message of partition 1 makes this 1
  // and fails the check.
  for (const auto &g : msgs) others += std::find(partitions.begin(), partitions.end(), g.partition) == partitions.end();
  EXPECT_EQ(others, 0u);
}

/* The application's positions: past the last message handed over. */
void ExpectPositions(ravlin_t *rk, int64_t want) {
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(kPartitions);
  for (int32_t part = 0; part < kPartitions; part++) ravlin_topic_partition_list_add(parts, "t", part);
  ASSERT_EQ(ravlin_position(rk, parts), RAVLIN_RESP_ERR_NO_ERROR);
  for (int i = 0; i < parts->cnt; i++) EXPECT_EQ(parts->elems[i].offset, want) << "partition " << i;
  ravlin_topic_partition_list_destroy(parts);
}

enum class Serve { Poll, QueuePollCallback, QueuePoll, ConsumerPoll };

struct ServeCase {
  const char *what;
  // Whether a callback is registered, which differs from to_callback in the message poll case: it
  // is set there but must not be called.
  bool consume_cb;
  Serve serve;
  bool to_callback; /* the messages reach the consume callback, else the caller */
};

TEST(ConsumerQueues, FetchedMessagesByServingMode) {
  const ServeCase cases[] = {
      {"ravlin_poll after ravlin_poll_set_consumer", true, Serve::Poll, true},
      {"callback poll of the consumer queue", true, Serve::QueuePollCallback, true},
      {"event poll of the consumer queue", true, Serve::QueuePoll, true},
      {"event poll of the consumer queue without callback", false, Serve::QueuePoll, false},
      {"ravlin_consumer_poll with a callback set", true, Serve::ConsumerPoll, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the handle's lifetime: cb_seen is the callback's opaque and must last until
    // ravlin_destroy.
    Seen cb_seen, returned;
    ravlin_t *rk = ConsumerWithMessages(c.consume_cb, &cb_seen);
    ASSERT_NE(rk, nullptr);
    ravlin_queue_t *cq = ravlin_queue_get_consumer(rk);
    ASSERT_NE(cq, nullptr);
    if (c.serve == Serve::Poll) {
      ASSERT_EQ(ravlin_poll_set_consumer(rk), RAVLIN_RESP_ERR_NO_ERROR);
    }
    AssignFromStart(rk);
    bool done = WaitUntil(
        [&] {
          switch (c.serve) {
            case Serve::Poll:
              ravlin_poll(rk, 100);
              break;
            case Serve::QueuePollCallback:
              ravlin_queue_poll_callback(cq, 100);
              break;
            case Serve::QueuePoll:
              // An event carries a batch of messages. They are all copied before the event is
              // destroyed, as they are read through it.
              if (ravlin_event_t *ev = ravlin_queue_poll(cq, 100)) {
                EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_FETCH) << ravlin_event_name(ev);
                while (const ravlin_message_t *m = ravlin_event_message_next(ev)) returned.Add(m);
                ravlin_event_destroy(ev);
              }
              break;
            case Serve::ConsumerPoll:
              if (ravlin_message_t *m = ravlin_consumer_poll(rk, 100)) {
                EXPECT_EQ(m->err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_message_errstr(m);
                returned.Add(m);
                ravlin_message_destroy(m);
              }
              break;
          }
          // Counts both sides, so messages that take the wrong route still end the wait, and the
          // checks below name the mistake instead of a time-out.
          return cb_seen.Size() + returned.Size() >= static_cast<size_t>(kTotal);
        },
        15000);
    EXPECT_TRUE(done) << LogCapture::Get().Dump();
    // Nothing more arrives later, on either side.
    if (c.serve == Serve::ConsumerPoll) {
      if (ravlin_message_t *m = ravlin_consumer_poll(rk, 200)) {
        ADD_FAILURE() << "one more message, partition " << m->partition << " offset " << m->offset;
        ravlin_message_destroy(m);
      }
    } else {
      // A late message served to the callback lands in cb_seen, where the checks below see it as
      // one too many or on the wrong side.
      ravlin_queue_poll_callback(cq, 200);
    }
    ExpectAllInOrder(c.to_callback ? cb_seen.msgs : returned.msgs, {0, 1});
    EXPECT_EQ((c.to_callback ? returned : cb_seen).Size(), 0u);
    // The positions must advance in the same way whichever route handed the messages over.
    ExpectPositions(rk, kPerPartition);
    ravlin_queue_destroy(cq);
    EXPECT_EQ(ravlin_consumer_close(rk), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_destroy(rk);
  }
}

TEST(ConsumerQueues, PartitionQueueTakenOutOfTheConsumerQueue) {
  ravlin_t *rk = ConsumerWithMessages(false, nullptr);
  ASSERT_NE(rk, nullptr);
  ravlin_queue_t *pq = ravlin_queue_get_partition(rk, "t", 0);
  ASSERT_NE(pq, nullptr);
  // Its own queue now: the assignment does not forward it to the consumer queue.
  ravlin_queue_forward(pq, nullptr);
  AssignFromStart(rk);
  Seen own, rest;
  bool done = WaitUntil(
      [&] {
        // Each round serves both queues, since neither poll is expected to deliver the other's
        // partition.
        if (ravlin_event_t *ev = ravlin_queue_poll(pq, 50)) {
          EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_FETCH) << ravlin_event_name(ev);
          while (const ravlin_message_t *m = ravlin_event_message_next(ev)) own.Add(m);
          ravlin_event_destroy(ev);
        }
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) {
          EXPECT_EQ(m->err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_message_errstr(m);
          rest.Add(m);
          ravlin_message_destroy(m);
        }
        // Both halves must be complete; 20 messages on one queue would not end the wait.
        return own.Size() >= static_cast<size_t>(kPerPartition) && rest.Size() >= static_cast<size_t>(kPerPartition);
      },
      15000);
  EXPECT_TRUE(done) << LogCapture::Get().Dump();
  // Passing only partition 0 also proves that nothing from partition 1 came through this queue.
  ExpectAllInOrder(own.msgs, {0});
  ExpectAllInOrder(rest.msgs, {1});
  ExpectPositions(rk, kPerPartition);

  // A partition the client does not know yet is made for the handle; a second
  // handle is on the same queue.
  ravlin_queue_t *unknown = ravlin_queue_get_partition(rk, "t", 7);
  // The topic has partitions 0 and 1 only, so 7 gets a handle with an empty queue instead of
  // nullptr.
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(ravlin_queue_length(unknown), 0u);
  ravlin_queue_t *again = ravlin_queue_get_partition(rk, "t", 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ravlin_queue_length(again), ravlin_queue_length(pq));
  // Each get is paired with its own destroy, even for two handles on one queue; pq is released
  // separately below.
  ravlin_queue_destroy(again);
  ravlin_queue_destroy(unknown);
  ravlin_queue_destroy(pq);
  EXPECT_EQ(ravlin_consumer_close(rk), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(rk);
}

}  // namespace

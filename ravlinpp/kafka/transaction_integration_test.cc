// The producer's transactional calls against Apache Kafka: a committed and an
// aborted transaction read back by a read_committed consumer; misuse giving
// the library's error with its flags; consumer offsets sent with a
// transaction, committed only when it commits. Also the calls' time-out from
// a context and their refusal after Close.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "ravlinpp/kafka/consumer.h"
#include "ravlinpp/kafka/producer.h"
#include "ravlinpp/testing/kafka_tools.h"

namespace ravlin::cpp {
namespace {

using namespace std::chrono_literals;

// Expands to a declaration and an if, not to one statement, so that var stays visible to the rest
// of the test. FAIL and GTEST_SKIP return from the enclosing function, which must therefore return
// void.
#define SHARED_KAFKA_OR_SKIP(var)                                                  \
  std::string var = testing::SharedBootstrap();                                   \
  if (var.empty()) {                                                              \
    if (testing::KafkaRequired()) FAIL() << "no broker: OSTREL_KAFKA_BOOTSTRAP unset"; \
    GTEST_SKIP() << "no broker (eval \"$(bash test/peers/kafka/start.sh --env)\")"; \
  }

// The default offset means none is given, which suits a query whose answer is the offset.
TopicPartition TopicPartitionAt(const std::string& topic, std::int32_t partition, std::int64_t offset = RAVLIN_OFFSET_INVALID) {
  TopicPartition tp;
  tp.Topic = topic;
  tp.Partition = partition;
  tp.Offset_ = offset;
  return tp;
}

// Fixing partition 0 puts the records of a topic in one log, so their order and offsets can be
// foretold.
Message ValueMessage(const std::string& topic, const std::string& value) {
  Message m;
  m.TopicPartition_.Topic = topic;
  m.TopicPartition_.Partition = 0;
  m.Value = value;
  return m;
}

// The unique transactional.id keeps producers of other tests and runs from fencing this one.
// Reports are off because nobody here reads Events, and unread reports would keep Flush from
// reaching 0. A non-void function cannot use ASSERT, so failure gives null and the caller must
// check it.
std::unique_ptr<Producer> TxnProducer(const std::string& bootstrap, const std::string& what) {
  auto p = Producer::New(ConfigMap{{"bootstrap.servers", bootstrap},
                                   {"transactional.id", testing::UniqueTopic("txn-" + what)},
                                   {"binding.delivery.reports", false}});
  EXPECT_TRUE(p) << p.error().String();
  return p ? std::move(*p) : nullptr;
}

// A new group has no committed offset, so "earliest" starts it at the first record. Automatic
// commits are off so that a stored offset can only come from a transaction.
ConfigMap ReadCommittedGroupConf(const std::string& bootstrap, const std::string& group) {
  return ConfigMap{{"bootstrap.servers", bootstrap},
                   {"group.id", group},
                   {"auto.offset.reset", "earliest"},
                   {"enable.auto.commit", false},
                   {"isolation.level", "read_committed"}};
}

// The values read until nothing came for `quiet`, at most a minute.
std::vector<std::string> ReadValues(Consumer& c, std::chrono::milliseconds quiet, std::size_t atLeast) {
  // Works in two phases. Until atLeast values are in, a time-out only means asking again, as
  // joining the group takes time; after that the first wait of `quiet` without a record ends the
  // reading. Another error fails the test and ends it at once.
  std::vector<std::string> out;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = c.ReadMessage(out.size() >= atLeast ? quiet : 1000ms);
    if (!r) {
      EXPECT_TRUE(r.Err->IsTimeout()) << r.Err->String();
      if (!r.Err->IsTimeout() || out.size() >= atLeast) break;
      continue;
    }
    // A null value gets its own text, so it is not mistaken for an empty one.
    out.push_back(r.Message->Value.value_or("<null>"));
  }
  return out;
}

// Closes the consumer within a minute; a close still waiting then (its
// client's destroy waiting on a broker thread) fails the test instead of
// hanging it, and the consumer is left to the waiting thread.
void CloseWithin(std::unique_ptr<Consumer>& c) {
  // Shared with the thread, which may set the result after this function has given up and
  // returned.
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<bool> done = ended->get_future();
  Consumer* con = c.get();
  // The thread gets the plain pointer and c stays the owner, so a Close that ends in time leaves
  // the consumer to be destroyed by its owner as usual.
  std::thread([con, ended] { ended->set_value(static_cast<bool>(con->Close())); }).detach();
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the consumer's Close is still waiting after a minute";
    (void)c.release();
    // Ownership has been given up without deleting: the detached thread is still inside Close, and
    // destroying the consumer would pull it away under that call.
    return;
  }
  EXPECT_TRUE(done.get());
}

TEST(TransactionTimeout, FromContext) {
  Context none, passed, soon, far;
  passed.deadline = std::chrono::steady_clock::now() - 1s;
  soon = Context::WithTimeout(5s);
  far = Context::WithTimeout(std::chrono::hours(24 * 30));  // 2.6e9 ms: beyond 32 bits
  // A null context and one without a deadline are treated alike: -1, no limit.
  EXPECT_EQ(libTimeoutFromContext(nullptr), -1);
  EXPECT_EQ(libTimeoutFromContext(&none), -1);
  // A deadline one second past would come to -1000 ms; it must be cut to 0, as a negative number
  // would read as no limit.
  EXPECT_EQ(libTimeoutFromContext(&passed), 0);
  // Time has run since the context was made, so only a range can be checked.
  int ms = libTimeoutFromContext(&soon);
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 5000);
  // 30 days are 2,592,000,000 ms, above the int maximum of 2,147,483,647. The result is no limit,
  // not a wrapped number.
  EXPECT_EQ(libTimeoutFromContext(&far), -1);
  // The second part of the pair tells whether there is a deadline; the first is the time left.
  EXPECT_FALSE(timeout(&none).second);
  EXPECT_TRUE(timeout(&soon).second);
  EXPECT_LE(timeout(&soon).first, std::chrono::nanoseconds(5s));
}

TEST(TransactionTimeout, ClosedProducerRefusesEveryCall) {
  // Creating the client needs no broker connection, so this test runs without Kafka.
  auto p = Producer::New(ConfigMap{{"bootstrap.servers", "127.0.0.1:1"}, {"transactional.id", "closed"}});
  ASSERT_TRUE(p) << p.error().String();
  Producer& pr = **p;
  pr.Close();
  Context ctx = Context::WithTimeout(1s);
  std::vector<TopicPartition> offsets{TopicPartitionAt("t", 0, 1)};
  // InitTransactions never succeeded, so an open client would refuse most of these calls for its
  // state. Comparing with the closed-client error shows that the closed check comes first.
  for (const Status& st : {pr.InitTransactions(&ctx), pr.BeginTransaction(),
                           pr.SendOffsetsToTransaction(&ctx, &offsets, ConsumerGroupMetadata{}),
                           pr.CommitTransaction(&ctx), pr.AbortTransaction(&ctx)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ClosedClientError());
  }
}

TEST(TransactionIntegration, OnlyCommittedRecordsAreRead) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("txn");
  std::string out;
  ASSERT_TRUE(testing::CreateTopic(bootstrap, topic, "", &out)) << out;
  auto pr = TxnProducer(bootstrap, "commit");
  ASSERT_TRUE(pr);
  // The deadline is fixed here, so initialization and the three transactions share one budget of
  // 60 seconds.
  Context ctx = Context::WithTimeout(60s);
  Status init = pr->InitTransactions(&ctx);
  ASSERT_TRUE(init) << init.error().String();

  // A failed ASSERT in here leaves only the lambda; the test itself goes on with the next
  // transaction.
  auto transaction = [&](const std::vector<std::string>& values, bool commit) {
    ASSERT_TRUE(pr->BeginTransaction());
    for (const auto& v : values) ASSERT_TRUE(pr->Produce(ValueMessage(topic, v)));
    // The offset count below relies on this: a record still queued at the abort might not be
    // written at all.
    if (!commit) {
      ASSERT_EQ(pr->Flush(30000), 0);  // the aborted records reach the log
    }
    Status st = commit ? pr->CommitTransaction(&ctx) : pr->AbortTransaction(&ctx);
    ASSERT_TRUE(st) << st.error().String();
  };
  transaction({"c0", "c1"}, true);
  transaction({"a0", "a1", "a2"}, false);
  transaction({"c2"}, true);
  pr->Close();

  // The aborted records are in the log (the high watermark counts them and
  // the transaction markers) but a read_committed consumer skips them.
  auto c = Consumer::New(ReadCommittedGroupConf(bootstrap, testing::UniqueTopic("group-txn")));
  ASSERT_TRUE(c) << c.error().String();
  auto wm = (*c)->QueryWatermarkOffsets(topic, 0, 10000);
  ASSERT_TRUE(wm) << wm.error().String();
  // By offset: c0 and c1 at 0 and 1, marker 2, a0 to a2 at 3 to 5, marker 6, c2 at 7, marker 8.
  // The high watermark is the next offset, 9.
  EXPECT_EQ(wm->second, 9);  // 6 records + 3 markers
  ASSERT_TRUE((*c)->Subscribe(topic));
  // After the third value the consumer listens 3 more seconds, so a wrongly delivered extra record
  // would show up. The comparison also checks the order.
  EXPECT_EQ(ReadValues(**c, 3s, 3), (std::vector<std::string>{"c0", "c1", "c2"}));
  CloseWithin(*c);
}

TEST(TransactionIntegration, MisuseGivesTheLibraryError) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  auto pr = TxnProducer(bootstrap, "misuse");
  ASSERT_TRUE(pr);

  // A deadline already passed: the library gets 0 and times out, retriable;
  // another call conflicts with the unfinished one; calling again resumes.
  Context passed;
  passed.deadline = std::chrono::steady_clock::now();
  Status first = pr->InitTransactions(&passed);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Code(), RAVLIN_RESP_ERR__TIMED_OUT) << first.error().String();
  EXPECT_TRUE(first.error().IsRetriable());
  EXPECT_FALSE(first.error().IsFatal());
  // Must come before the second InitTransactions, while the first is still unfinished.
  Status conflict = pr->BeginTransaction();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Code(), RAVLIN_RESP_ERR__CONFLICT) << conflict.error().String();
  EXPECT_TRUE(conflict.error().IsRetriable());
  Context ctx = Context::WithTimeout(60s);
  // Leaves the producer in state Ready, which the table below starts from.
  Status init = pr->InitTransactions(&ctx);
  ASSERT_TRUE(init) << init.error().String();

  // Group metadata the library made, in its serialized form.
  ConsumerGroupMetadata md;
  // Real metadata is needed so that the "offsets without begin" case gets past the parsing and
  // fails on the state.
  ravlin_consumer_group_metadata_t* lib = ravlin_consumer_group_metadata_new("g");
  void* buf = nullptr;
  std::size_t size = 0;
  // A null return means success. The buffer is separate from the metadata object, which can be
  // destroyed first, and is the caller's to free.
  ASSERT_EQ(ravlin_consumer_group_metadata_write(lib, &buf, &size), nullptr);
  ravlin_consumer_group_metadata_destroy(lib);
  // Copied by length, as the serialized bytes may contain zeros.
  md.serialized.assign(static_cast<const char*>(buf), size);
  std::free(buf);
  std::vector<TopicPartition> offsets{TopicPartitionAt("t", 0, 1)};

  struct Case {
    const char* what;
    std::function<Status()> call;
    ErrorCode code;
    std::string text;
  };
  // The order matters: the first four cases expect state Ready, while the last opens a transaction
  // and leaves it open. The two cases with bad arguments get an argument error although no
  // transaction has begun, so arguments are checked before the state.
  Case cases[] = {
      {"commit without begin", [&] { return pr->CommitTransaction(&ctx); }, RAVLIN_RESP_ERR__STATE,
       "Operation not valid in state Ready"},
      {"offsets without begin", [&] { return pr->SendOffsetsToTransaction(&ctx, &offsets, md); },
       RAVLIN_RESP_ERR__STATE, "Operation not valid in state Ready"},
      {"offsets without a list", [&] { return pr->SendOffsetsToTransaction(&ctx, nullptr, md); },
       RAVLIN_RESP_ERR__INVALID_ARG, "cgmetadata and offsets are required parameters"},
      {"metadata that is not the library's",
       [&] { return pr->SendOffsetsToTransaction(&ctx, &offsets, ConsumerGroupMetadata{"not metadata"}); },
       RAVLIN_RESP_ERR__BAD_MSG, "Input buffer is too short"},
      {"begin twice",
       [&] {
         // If the first begin fails, its error is returned and does not match the expected text,
         // so the case fails.
         if (Status st = pr->BeginTransaction(); !st) return st;
         return pr->BeginTransaction();
       },
       RAVLIN_RESP_ERR__STATE, "Operation not valid in state InTransaction"},
  };
  for (const auto& c : cases) {
    Status st = c.call();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Code(), c.code) << c.what << ": " << st.error().String();
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().String(), c.text) << c.what;
    }
    // No flag may be set: misuse leaves the producer usable, which lets one producer serve the
    // whole table.
    EXPECT_FALSE(st.error().IsRetriable()) << c.what;
    EXPECT_FALSE(st.error().TxnRequiresAbort()) << c.what;
    EXPECT_FALSE(st.error().IsFatal()) << c.what;
  }
  // Ends the transaction opened by the last case.
  EXPECT_TRUE(pr->AbortTransaction(&ctx));

  // No transactional.id: the library's own refusal.
  auto plain = Producer::New(ConfigMap{{"bootstrap.servers", bootstrap}});
  ASSERT_TRUE(plain);
  Status st = (*plain)->InitTransactions(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), RAVLIN_RESP_ERR__NOT_CONFIGURED);
  EXPECT_EQ(st.error().String(), "The Transactional API requires transactional.id to be configured");
}

TEST(TransactionIntegration, OffsetsCommitOnlyWithTheTransaction) {
  SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = testing::UniqueTopic("txn-offsets");
  std::string out;
  ASSERT_TRUE(testing::CreateTopic(bootstrap, topic, "", &out)) << out;
  auto pr = TxnProducer(bootstrap, "offsets");
  ASSERT_TRUE(pr);
  Context ctx = Context::WithTimeout(60s);
  Status init = pr->InitTransactions(&ctx);
  ASSERT_TRUE(init) << init.error().String();
  ASSERT_TRUE(pr->BeginTransaction());
  // Committed first, because the read_committed consumer below would not be given records of an
  // open transaction.
  for (const char* v : {"r0", "r1", "r2"}) ASSERT_TRUE(pr->Produce(ValueMessage(topic, v)));
  ASSERT_TRUE(pr->CommitTransaction(&ctx));

  // A member of the group reads the records; its position goes with the
  // producer's transactions.
  const std::string group = testing::UniqueTopic("group-txn-offsets");
  auto c = Consumer::New(ReadCommittedGroupConf(bootstrap, group));
  ASSERT_TRUE(c) << c.error().String();
  Consumer& con = **c;
  ASSERT_TRUE(con.Subscribe(topic));
  // With a quiet time of 0 the reading stops at the first empty poll after three records. It comes
  // before the metadata is taken, so that the consumer has joined the group by then.
  ASSERT_EQ(ReadValues(con, 0ms, 3).size(), 3u);
  auto md = con.GetConsumerGroupMetadata();
  ASSERT_TRUE(md) << md.error().String();

  // Asks the broker for the group's stored offset. A failed ask gives -2, which cannot be taken
  // for the 3 expected after the commit.
  auto committed = [&] {
    auto got = con.Committed({TopicPartitionAt(topic, 0)}, 30000);
    EXPECT_TRUE(got) << got.error().String();
    return got && got->size() == 1 ? (*got)[0].Offset_.value : std::int64_t{-2};
  };
  // Different offsets tell the two transactions apart: a stored 2 would come from the aborted one.
  // 3 is the position after reading offsets 0 to 2.
  std::vector<TopicPartition> two{TopicPartitionAt(topic, 0, 2)}, three{TopicPartitionAt(topic, 0, 3)};
  ASSERT_TRUE(pr->BeginTransaction());
  Status sent = pr->SendOffsetsToTransaction(&ctx, &two, *md);
  ASSERT_TRUE(sent) << sent.error().String();
  ASSERT_TRUE(pr->AbortTransaction(&ctx));
  // Nothing else has committed for this new group, so the answer must be that no offset is stored.
  EXPECT_EQ(committed(), RAVLIN_OFFSET_INVALID);

  ASSERT_TRUE(pr->BeginTransaction());
  sent = pr->SendOffsetsToTransaction(&ctx, &three, *md);
  ASSERT_TRUE(sent) << sent.error().String();
  ASSERT_TRUE(pr->CommitTransaction(&ctx));
  // A committed-offset ask made while the transaction's offsets are still
  // pending is answered "unstable" and sent again; the consumer still closes.
  EXPECT_EQ(committed(), 3);
  CloseWithin(*c);
}

}  // namespace
}  // namespace ravlin::cpp

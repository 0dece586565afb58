// Transactions against the shared Apache Kafka 4.3.1 broker: committed
// records are read and aborted ones are not by Kafka's own read_committed
// console consumer; offsets sent to a transaction reach the consumer group
// (ConsumerGroupCommand) only when it commits; a second producer with the
// same transactional.id makes the first one fatal.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin.h"
#include "ravlin_test_util.h"

using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;

namespace {

std::string ErrorDescription(ravlin_error_t *error, bool *fatal = nullptr) {
  if (fatal) *fatal = ravlin_error_is_fatal(error);
  if (!error) return "ok";
  std::string s = std::string(ravlin_err2name(ravlin_error_code(error))) + ": " + ravlin_error_string(error);
  ravlin_error_destroy(error);
  return s;
}

ravlin_t *TxnProducer(const std::string &bootstrap, const std::string &txn_id) {
  char errstr[512];
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()},
                                  {"transactional.id", txn_id.c_str()},
                                  {"transaction.timeout.ms", "30000"},
                                  {"linger.ms", "5"}});
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  return rk;
}

void ProduceInTxn(ravlin_t *rk, const std::string &topic, int partition, const std::string &value) {
  ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, partition,
                            RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, value.data(), value.size(),
                            RAVLIN_VTYPE_END),
            RAVLIN_RESP_ERR_NO_ERROR);
}

/* The values Kafka's console consumer reads from the beginning, at most max
 * of them, until it has read max or nothing came for a while. */
std::multiset<std::string> ConsoleConsume(const std::string &bootstrap, const std::string &topic,
                                          const std::string &isolation, int max) {
  std::multiset<std::string> values;
  for (int attempt = 0; attempt < 2 && values.empty(); attempt++) {
    std::istringstream out(Java("org.apache.kafka.tools.consumer.ConsoleConsumer --bootstrap-server " + bootstrap +
                                " --topic " + topic + " --from-beginning --isolation-level " + isolation +
                                " --max-messages " + std::to_string(max) + " --timeout-ms 20000"));
    for (std::string line; std::getline(out, line);)
      if (line.rfind("v-", 0) == 0) values.insert(line);
  }
  return values;
}

/* The group's committed offset of topic partition 0 as ConsumerGroupCommand shows it ("-" or none: ""). */
std::string GroupOffset(const std::string &bootstrap, const std::string &group, const std::string &topic) {
  std::istringstream out(Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " +
                              bootstrap + " --describe --group " + group));
  for (std::string line; std::getline(out, line);) {
    std::istringstream l(line);
    std::vector<std::string> f;
    for (std::string w; l >> w;) f.push_back(w);
    if (f.size() >= 4 && f[0] == group && f[1] == topic && f[2] == "0") return f[3];
  }
  return "";
}

TEST(TxnIntegration, CommittedRecordsAreReadAndAbortedOnesAreNot) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("txn");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  ravlin_t *rk = TxnProducer(bootstrap, topic + "-producer");
  ASSERT_NE(rk, nullptr);
  ASSERT_EQ(ErrorDescription(ravlin_init_transactions(rk, 60000)), "ok");

  std::multiset<std::string> committed, all;
  auto run = [&](const std::string &tag, int n, bool commit) {
    ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(rk)), "ok");
    for (int i = 0; i < n; i++) {
      std::string v = "v-" + tag + "-" + std::to_string(i);
      ProduceInTxn(rk, topic, i % 2, v);
      all.insert(v);
      if (commit) committed.insert(v);
    }
    if (commit)
      ASSERT_EQ(ErrorDescription(ravlin_commit_transaction(rk, 60000)), "ok");
    else
      ASSERT_EQ(ErrorDescription(ravlin_abort_transaction(rk, 60000)), "ok");
  };
  run("first", 10, true);
  // Aborted after its records reached the broker.
  ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(rk)), "ok");
  for (int i = 0; i < 6; i++) {
    std::string v = "v-aborted-" + std::to_string(i);
    ProduceInTxn(rk, topic, i % 2, v);
    all.insert(v);
  }
  ASSERT_EQ(ravlin_flush(rk, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ErrorDescription(ravlin_abort_transaction(rk, 60000)), "ok");
  run("second", 4, true);
  ravlin_destroy(rk);

  // Within each partition the aborted records lie between the two committed
  // transactions: reading all committed ones means reading past them.
  EXPECT_EQ(ConsoleConsume(bootstrap, topic, "read_committed", static_cast<int>(committed.size())), committed);
  // The aborted records are in the log: a read_uncommitted consumer sees them.
  EXPECT_EQ(ConsoleConsume(bootstrap, topic, "read_uncommitted", static_cast<int>(all.size())), all);
}

/* A record the broker refuses fails its transaction; after the abort the
 * next transaction commits (the failed record left no gap that the broker
 * holds against the producer). */
TEST(TxnIntegration, ARefusedRecordFailsOnlyItsTransaction) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("txn-refused");
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1 --config max.message.bytes=2000");
  ravlin_t *rk = TxnProducer(bootstrap, topic + "-producer");
  ASSERT_NE(rk, nullptr);
  ASSERT_EQ(ErrorDescription(ravlin_init_transactions(rk, 60000)), "ok");
  ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(rk)), "ok");
  ProduceInTxn(rk, topic, 0, "v-" + std::string(5000, 'x'));
  ravlin_error_t *error = ravlin_commit_transaction(rk, 60000);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(ravlin_error_txn_requires_abort(error)) << ravlin_error_string(error);
  EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE) << ravlin_error_string(error);
  ravlin_error_destroy(error);
  ASSERT_EQ(ErrorDescription(ravlin_abort_transaction(rk, 60000)), "ok");
  ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(rk)), "ok");
  ProduceInTxn(rk, topic, 0, "v-after");
  ASSERT_EQ(ErrorDescription(ravlin_commit_transaction(rk, 60000)), "ok");
  ravlin_destroy(rk);
  EXPECT_EQ(ConsoleConsume(bootstrap, topic, "read_committed", 1), std::multiset<std::string>{"v-after"});
}

TEST(TxnIntegration, SentOffsetsReachTheGroupOnlyOnCommit) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("txn-offsets"), group = topic + "-group";
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  ravlin_t *rk = TxnProducer(bootstrap, topic + "-producer");
  ASSERT_NE(rk, nullptr);
  ASSERT_EQ(ErrorDescription(ravlin_init_transactions(rk, 60000)), "ok");
  ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata_new(group.c_str());
  auto send = [&](int64_t offset) {
    ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(offsets, topic.c_str(), 0)->offset = offset;
    std::string r = ErrorDescription(ravlin_send_offsets_to_transaction(rk, offsets, cgmd, 30000));
    ravlin_topic_partition_list_destroy(offsets);
    return r;
  };

  ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(rk)), "ok");
  ProduceInTxn(rk, topic, 0, "v-a");
  ASSERT_EQ(send(5), "ok");
  ASSERT_EQ(ErrorDescription(ravlin_abort_transaction(rk, 60000)), "ok");
  std::string after_abort = GroupOffset(bootstrap, group, topic);
  EXPECT_TRUE(after_abort == "" || after_abort == "-") << after_abort;

  ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(rk)), "ok");
  ProduceInTxn(rk, topic, 0, "v-b");
  ASSERT_EQ(send(7), "ok");
  ASSERT_EQ(ErrorDescription(ravlin_commit_transaction(rk, 60000)), "ok");
  EXPECT_EQ(GroupOffset(bootstrap, group, topic), "7");

  ravlin_consumer_group_metadata_destroy(cgmd);
  ravlin_destroy(rk);
}

TEST(TxnIntegration, ASecondProducerWithTheSameIdFencesTheFirst) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string topic = UniqueTopic("txn-fence"), txn_id = topic + "-producer";
  CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  ravlin_t *first = TxnProducer(bootstrap, txn_id);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ErrorDescription(ravlin_init_transactions(first, 60000)), "ok");
  ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(first)), "ok");
  ProduceInTxn(first, topic, 0, "v-fenced");
  ASSERT_EQ(ravlin_flush(first, 30000), RAVLIN_RESP_ERR_NO_ERROR);

  ravlin_t *second = TxnProducer(bootstrap, txn_id);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(ErrorDescription(ravlin_init_transactions(second, 60000)), "ok");

  bool fatal = false;
  std::string r = ErrorDescription(ravlin_commit_transaction(first, 60000), &fatal);
  EXPECT_TRUE(fatal) << r;
  EXPECT_EQ(r.rfind("_FENCED: ", 0), 0u) << r;
  char errstr[512];
  EXPECT_EQ(ravlin_fatal_error(first, errstr, sizeof errstr), RAVLIN_RESP_ERR__FENCED) << errstr;
  r = ErrorDescription(ravlin_begin_transaction(first), &fatal);
  EXPECT_TRUE(fatal) << r;

  // The newer producer goes on; the fenced record never becomes visible.
  ASSERT_EQ(ErrorDescription(ravlin_begin_transaction(second)), "ok");
  ProduceInTxn(second, topic, 0, "v-newer");
  ASSERT_EQ(ErrorDescription(ravlin_commit_transaction(second, 60000)), "ok");
  ravlin_destroy(second);
  ravlin_destroy(first);
  // The fenced record comes first in the log: the first one read is the newer.
  EXPECT_EQ(ConsoleConsume(bootstrap, topic, "read_committed", 1), std::multiset<std::string>{"v-newer"});
}

}  // namespace

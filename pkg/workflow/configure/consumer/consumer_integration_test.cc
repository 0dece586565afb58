// The secret-sync wait on the real "_ostrel-operator" topic of the
// three-node Kafka cluster, read through the operator's Kafka client.

#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/workflow/configure/consumer/consumer.h"
#include "pkg/workflow/configure/consumer/kafka_client.h"
#include "test/peers/kafka_cluster.h"

namespace ostrel::workflow::configure::consumer {
namespace {

using namespace std::chrono_literals;

TEST(SyncRecordsOnKafka, AllPresentReturnAtOnceOneMissingIsNotSynced) {
  peers::KafkaCluster cluster;
  OSTREL_KAFKA_CLUSTER_OR_SKIP(cluster);
  // Records of this run only; a group of its own reads them from the start.
  const std::string run = std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  std::vector<std::string> lines;
  std::set<std::string> expected;
  for (int b = 100; b < 103; ++b) {
    const std::string r = "ostrel.operator.kafka-tls-" + std::to_string(b) + "." + run;
    lines.push_back(r + "|" + r);
    expected.insert(r);
  }
  ASSERT_TRUE(peers::ProduceRecords(cluster, "_ostrel-operator", lines));

  ConfigureConsumer c;
  c.configTopic = "_ostrel-operator";
  c.consumerConfigs = defaultConsumerConfig();
  c.consumerConfigs["group.id"] = "ostrel_operator_config-" + run;
  c.consumerConfigs["bootstrap.servers"] = cluster.bootstrap;
  c.builder = NewKafkaConsumerBuilder();
  c.readTimeout = 2s;
  c.maxTimeouts = 3;

  auto start = std::chrono::steady_clock::now();
  auto r = c.ConsumeMessagesForSyncSecret(expected);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(expected.contains((*r)->Value));
  // It returned on the last record, long before the time-outs ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s + 20s /* group join */);
  auto committed = c.CommitMessage(**r);
  EXPECT_TRUE(committed) << committed.error().Text();

  expected.insert("ostrel.operator.kafka-tls-103." + run);
  c.consumerConfigs["group.id"] = "ostrel_operator_config-" + run + "-missing";
  r = c.ConsumeMessagesForSyncSecret(expected);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "secrets for dynamic configs not synced in pods");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindConfigureRequeue);
}

}  // namespace
}  // namespace ostrel::workflow::configure::consumer

// A stopped node, on a three-node cluster of this test's own: the others
// report under-replicated partitions and the cluster check holds the roll
// without an error.

#include <signal.h>

#include <thread>

#include "pkg/operator-runtime/roll/kafka/testing_nodes.h"

namespace ostrel::operator_runtime::roll::kafka {
namespace {

using namespace std::chrono_literals;
using namespace nodes;

TEST(KafkaNodesOwn, AStoppedNodeHoldsTheRoll) {
  if (!peers::ClusterFromEnv() && !peers::KafkaRequired()) GTEST_SKIP() << "no Kafka peers (scripts/test.sh)";
  peers::OwnCluster own(OSTREL_SOURCE_DIR, "roll-urp");
  auto c = own.Start();
  ASSERT_TRUE(c) << "test/peers/kafka/start.sh --profile cluster3 failed";
  // This program maps the pods to its own cluster.
  MapPods(*c, FreePort());
  Context ctx;
  auto r = NewRoll(Sts(2), {0, 1});
  ASSERT_TRUE(r->roll);
  // Node 3 is the pod being rolled: stopped, its partitions lose a replica.
  ASSERT_EQ(kill(c->nodes[2].pid, SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  roll_utils::ClusterRollableStatus status = roll_utils::ClusterRollable;
  errors::ErrorValue err;
  while (std::chrono::steady_clock::now() < deadline) {
    std::tie(status, err) = r->roll->ClusterRollableURP(ctx);
    if (err || status != roll_utils::ClusterRollable) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(status, roll_utils::ClusterNotRollable);
  // The partitions that lost node 3 are counted by their leaders, which the
  // stopped node's failure may have left on either of the running two.
  std::int64_t urps = 0;
  for (const auto& b : r->roll->Brokers())
    if (auto n = b.QueryURPs(ctx)) urps += *n;
  EXPECT_GT(urps, 0);
}

}  // namespace
}  // namespace ostrel::operator_runtime::roll::kafka

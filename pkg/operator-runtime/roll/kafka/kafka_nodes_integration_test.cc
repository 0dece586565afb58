// The roll client and cluster check against three Apache Kafka nodes with
// Jolokia agents (test/peers/kafka/start.sh --profile cluster3). The pods
// "kafka-<N-1>" of namespace "ostrel-kafka" reach node N's agent through
// OSTREL_TEST_CONNECT_TO, which is set before the first request.

#include <filesystem>
#include <fstream>

#include "pkg/operator-runtime/roll/kafka/testing_nodes.h"
#include "platform/base64/base64.h"

namespace ostrel::operator_runtime::roll::kafka {
namespace {

using namespace std::chrono_literals;
using namespace nodes;

class KafkaNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_KAFKA_CLUSTER_OR_SKIP(cluster_);
    MapPods(cluster_, FreePort());
  }
  peers::KafkaCluster cluster_;
};

TEST_F(KafkaNodes, ReadsAndTheClusterCheck) {
  // Plain HTTP agents of nodes 1 and 2: no under-replicated partitions, the
  // cluster may roll; brokers run; the metadata log has an end offset.
  auto r = NewRoll(Sts(2), {0, 1});
  ASSERT_TRUE(r->roll);
  Context ctx;
  auto [status, err] = r->roll->ClusterRollableURP(ctx);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(status, roll_utils::ClusterRollable);
  for (const auto& b : r->roll->Brokers()) {
    auto running = b.IsBrokerRunning(ctx);
    ASSERT_TRUE(running) << running.error().Text();
    EXPECT_TRUE(*running);
    auto leo = b.QueryLogEndOffset(ctx);
    ASSERT_TRUE(leo) << leo.error().Text();
    EXPECT_GT(*leo, 0);
  }
  auto [kraftStatus, kraftErr] = r->roll->ClusterRollableLogEndOffset(ctx);
  EXPECT_FALSE(kraftErr) << kraftErr.Text();
  EXPECT_EQ(kraftStatus, roll_utils::ClusterRollable);

  // A refused connection is a fatal "Unsupported".
  auto gone = NewRoll(Sts(1), {9});
  auto [s2, refused] = gone->roll->ClusterRollableURP(ctx);
  EXPECT_EQ(s2, roll_utils::ClusterNotRollable);
  EXPECT_EQ(re::ReasonOf(refused), re::Unsupported) << refused.Text();
}

TEST_F(KafkaNodes, TLSMaterial) {
  Context ctx;
  // Node 3 wants HTTPS with a client certificate, under the cluster name.
  const auto dir = cluster_.tls;
  auto ask = [&](const Env& env, const kube::Reader& reader) -> errors::Result<std::int64_t> {
    auto client = NewHttpClient(Sts(3, env), reader, 20s);
    if (!client) return std::unexpected(client.error());
    ClientV1 wire(kLog, *client);
    KafkaBrokerClient b(kLog, wire, Pod(2, env), "", false);
    return b.QueryURPs(ctx);
  };
  kube::FakeClient none(&fx::Kinds());
  auto urps = ask({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_DPIC", dir}}, none);
  ASSERT_TRUE(urps) << urps.error().Text();
  EXPECT_EQ(*urps, 0);
  // A ".." that climbs above "/" is refused; the path is cleaned.
  EXPECT_FALSE(ask({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_DPIC", "/.." + dir}}, none));
  EXPECT_TRUE(ask({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_DPIC", dir + "//"}}, none));
  const std::string again = dir + "/../" + std::filesystem::path(dir).filename().string();
  EXPECT_TRUE(ask({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_DPIC", again}}, none));

  // The same material from a Secret.
  kube::FakeClient secrets(&fx::Kinds());
  json::Value data = json::Value::object();
  for (const char* f : {"ca.crt", "tls.crt", "tls.key"}) {
    std::ifstream in(dir + "/" + f);
    data[f] = base64::Encode(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  secrets.Put({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata", {{"name", "jolokia-tls"}, {"namespace", kNs}}},
               {"data", data}});
  urps = ask({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_SECRET_NAME", "jolokia-tls"}}, secrets);
  ASSERT_TRUE(urps) << urps.error().Text();

  // Without the client certificate the agent refuses; without the CA the
  // server is not trusted; plain HTTP gets no answer that reads.
  EXPECT_FALSE(ask({{"JOLOKIA_SECURITY_TYPE", "tls"}, {"JOLOKIA_TLS_DPIC", dir}}, none));
  EXPECT_FALSE(ask({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_SECRET_NAME", "missing"}}, secrets));
  EXPECT_FALSE(ask({}, none));
}

}  // namespace
}  // namespace ostrel::operator_runtime::roll::kafka

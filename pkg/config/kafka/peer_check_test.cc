// Checks every golden case of the broker-side builders against the real
// peers: Kafka's own configuration classes (4.x, and the 3.9 line for
// ZooKeeper-mode and migrating brokers) and ZooKeeper's QuorumPeerConfig, on
// the shared files completed with the pod program's keys for pod 0.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/config/testing/broker_golden.h"
#include "test/peers/peers.h"

namespace ostrel::config {
namespace {

using namespace config::testing;

struct Case {
  std::string component, name, set;
  // Settings the fixture adds: what the workload or a later step writes.
  std::vector<std::string> extra = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.component << "/" << c.name << " on " << c.set; }

class PeerCheckTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_;
};

TEST_P(PeerCheckTest, PeerAcceptsFiles) {
  const Case& c = GetParam();
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, c.set);
  ASSERT_FALSE(dir_.empty());
  const std::string caseDir = CaseDir(c.component, c.name);
  auto expected = ReadExpected(caseDir);
  ASSERT_TRUE(expected) << expected.error().Text();
  auto resource = ReadFile(caseDir + "/resource.json");
  ASSERT_TRUE(resource) << resource.error().Text();
  std::string pod = json::Value::parse(*resource)["metadata"]["name"].get<std::string>() + "-0";
  auto program = EvalPod(*expected, pod, {{"rackLabels", "[]"}, {"nodeLabels", "{}"}});
  ASSERT_TRUE(program.ok) << program.output;

  std::vector<std::string> argv = {peers::Java(), "-Xmx256m"};
  for (std::string& o : peers::LightJvmOptions()) argv.push_back(std::move(o));
  if (c.component == "zookeeper") {
    // Pod names resolve to this machine, as inside the ensemble.
    std::ofstream hosts(dir_ + "/hosts");
    std::istringstream members(expected->at("peers.dynamic"));
    for (std::string l; std::getline(members, l);) {
      auto eq = l.find('='), colon = l.find(':');
      if (eq != std::string::npos && colon != std::string::npos)
        hosts << "127.0.0.1 " << l.substr(eq + 1, colon - eq - 1) << "\n";
    }
    hosts.close();
    std::ofstream(dir_ + "/zookeeper.properties") << expected->at("zookeeper.properties");
    std::ofstream(dir_ + "/peers.dynamic") << expected->at("peers.dynamic");
    argv.insert(argv.end(), {"-Djdk.net.hosts.file=" + dir_ + "/hosts", "-cp", cp, "ZkConfigCheck",
                             dir_ + "/zookeeper.properties", dir_ + "/peers.dynamic",
                             program.value["myid"].begin().key(), dir_ + "/root"});
  } else {
    // The shared file, the dynamic file the brokers apply, then the pod's keys.
    std::string props = expected->at("kafka.properties");
    if (auto d = expected->find("kafka-dynamic.properties"); d != expected->end()) props += d->second;
    for (const auto& [k, v] : program.value["kafka.properties"].items())
      props += k + "=" + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
    std::ofstream(dir_ + "/server.properties") << props;
    argv.insert(argv.end(), {"-cp", cp, "ConfigCheck", dir_ + "/server.properties"});
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
  }
  auto r = RunCommand(argv);
  EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Golden, PeerCheckTest,
    ::testing::Values(Case{"kafka", "zk-mode", "kafka39"}, Case{"kafka", "tls-sasl", "kafka"},
                      Case{"kafka", "rbac-tollan", "kafka"}, Case{"kafka", "rbac-dependency", "kafka39"},
                      Case{"kafka", "kraft", "kafka"},
                      // Migrating brokers also need the switch that the
                      // migration workflow sets.
                      Case{"kafka", "migration", "kafka39", {"zookeeper.metadata.migration.enable=true"}},
                      Case{"kraftcontroller", "kraft-ops", "kafka"}, Case{"zookeeper", "zk-data", "zookeeper"},
                      Case{"zookeeper", "twelve", "zookeeper"}),
    [](const auto& info) {
      std::string n = info.param.component + "_" + info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
}  // namespace ostrel::config

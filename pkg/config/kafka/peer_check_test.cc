// Checks every golden case of the broker-side builders against the real
// peers: Kafka's own configuration classes (4.x, and the 3.9 line for
// ZooKeeper-mode and migrating brokers) and ZooKeeper's QuorumPeerConfig, on
// the shared files completed with the pod program's keys for pod 0.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "pkg/config/testing/golden.h"
#include "pkg/config/testing/jsonnet.h"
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

// Runs command, returns its exit status and output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = p ? pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class PeerCheckTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-peer-check-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_P(PeerCheckTest, PeerAcceptsFiles) {
  const Case& c = GetParam();
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, c.set);
  auto asset = AssetDir(c.component, c.name);
  auto expected = asset / "expected";
  auto resource = json::Value::parse(ReadFile(asset / "resource.json"));
  std::string pod = resource["metadata"]["name"].get<std::string>() + "-0";
  auto program = EvalPodProgram(ReadFile(expected / "template.jsonnet"),
                                {{"podName", pod}, {"data", ReadFile(expected / "data.json")},
                                 {"rackLabels", "[]"}, {"nodeLabels", "{}"}});
  ASSERT_TRUE(program.ok) << program.output;

  std::string java = peers::Java() + " -Xmx256m -cp " + Quoted(cp);
  std::string command;
  if (c.component == "zookeeper") {
    std::string myid = program.value["myid"].begin().key();
    std::ofstream hosts(dir_ / "hosts");
    std::istringstream peersLines(ReadFile(expected / "peers.dynamic"));
    for (std::string l; std::getline(peersLines, l);) {
      auto eq = l.find('='), colon = l.find(':');
      if (eq != std::string::npos && colon != std::string::npos) hosts << "127.0.0.1 " << l.substr(eq + 1, colon - eq - 1) << "\n";
    }
    hosts.close();
    command = peers::Java() + " -Xmx256m -Djdk.net.hosts.file=" + Quoted((dir_ / "hosts").string()) + " -cp " +
              Quoted(cp) + " ZkConfigCheck " + Quoted((expected / "zookeeper.properties").string()) + " " +
              Quoted((expected / "peers.dynamic").string()) + " " + myid + " " + Quoted((dir_ / "root").string());
  } else {
    // The shared files, the dynamic file the brokers apply, then the pod's keys.
    std::string props = ReadFile(expected / "kafka.properties");
    if (std::filesystem::exists(expected / "kafka-dynamic.properties"))
      props += ReadFile(expected / "kafka-dynamic.properties");
    for (const auto& [k, v] : program.value["kafka.properties"].items())
      props += k + "=" + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
    std::ofstream(dir_ / "server.properties") << props;
    command = java + " ConfigCheck " + Quoted((dir_ / "server.properties").string());
    for (const auto& e : c.extra) command += " " + Quoted(e);
  }
  auto [status, output] = RunCommand(command);
  EXPECT_EQ(status, 0) << c.component << "/" << c.name << " on " << c.set << ":\n" << output;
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

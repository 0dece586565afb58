// The three-node Apache Kafka cluster with Jolokia agents for C++ tests
// (test/peers/kafka/start.sh --profile cluster3, see docs/kafka.md).
//
// scripts/test.sh starts the shared instance "cluster3" and exports its
// OSTREL_KAFKA_CLUSTER_* and OSTREL_KAFKA_NODE<N>_* variables. Without them a
// test skips, unless OSTREL_REQUIRE_KAFKA=1, when it fails. Tests that stop a
// node start a cluster of their own (StartCluster) and stop it at the end.
//
// Pods of a test reach node N's agent under the cluster name
// "<pod>.<service>.<namespace>.svc.cluster.local:7777" through
// OSTREL_TEST_CONNECT_TO, which pkg/http reads once per process: call
// SetConnectTo before the first request.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test/peers/peers.h"

namespace ostrel::peers {

struct KafkaNode {
  std::string bootstrap;  // "127.0.0.1:port"
  std::string jolokia;    // "127.0.0.1:port"; node 3 speaks HTTPS with client certificates
  int pid = 0;
};

struct KafkaCluster {
  std::string bootstrap;  // the three brokers
  std::string state;      // the instance directory
  std::string tls;        // ca.crt, tls.crt, tls.key, cacerts.pem, fullchain.pem, privkey.pem
  std::string classpath;  // Apache Kafka's jars
  std::array<KafkaNode, 3> nodes;
};

inline bool KafkaRequired() {
  const char* v = std::getenv("OSTREL_REQUIRE_KAFKA");
  return v != nullptr && std::string(v) == "1";
}

namespace detail {
template <class Lookup>
std::optional<KafkaCluster> ReadCluster(Lookup get) {
  KafkaCluster c;
  c.bootstrap = get("OSTREL_KAFKA_CLUSTER_BOOTSTRAP");
  c.state = get("OSTREL_KAFKA_CLUSTER_STATE");
  c.tls = get("OSTREL_KAFKA_CLUSTER_TLS");
  c.classpath = get("OSTREL_KAFKA_CLASSPATH");
  for (int n = 0; n < 3; ++n) {
    const std::string p = "OSTREL_KAFKA_NODE" + std::to_string(n + 1) + "_";
    c.nodes[n].bootstrap = get(p + "BOOTSTRAP");
    c.nodes[n].jolokia = get(p + "JOLOKIA");
    c.nodes[n].pid = std::atoi(get(p + "PID").c_str());
    if (c.nodes[n].jolokia.empty()) return std::nullopt;
  }
  if (c.bootstrap.empty() || c.tls.empty()) return std::nullopt;
  return c;
}

inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int rc = pclose(p);
    if (status != nullptr) *status = rc;
  } else if (status != nullptr) {
    *status = -1;
  }
  return out;
}
}  // namespace detail

// The shared cluster of the environment, if exported.
inline std::optional<KafkaCluster> ClusterFromEnv() {
  return detail::ReadCluster([](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return std::string(v != nullptr ? v : "");
  });
}

// A cluster of the test's own, on fresh storage; stopped and removed by the
// destructor.
class OwnCluster {
 public:
  OwnCluster(std::string sourceDir, const std::string& name)
      : source_(std::move(sourceDir)), name_(name + "-" + std::to_string(getpid())) {}
  ~OwnCluster() {
    if (started_) Script("stop.sh", "--fresh");
  }
  std::optional<KafkaCluster> Start() {
    int rc = 0;
    // Its messages (and a failed node's log tail) go to the test's output.
    const std::string out = Script("start.sh", "--env --profile cluster3 --fresh", &rc, false);
    started_ = true;
    if (rc != 0) return std::nullopt;
    return detail::ReadCluster([&](const std::string& k) {
      const std::string key = "export " + k + "=";
      auto at = out.find(key);
      if (at == std::string::npos) return std::string();
      auto end = out.find('\n', at);
      std::string v = out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      return v;
    });
  }

 private:
  std::string Script(const char* script, const std::string& args, int* rc = nullptr, bool quiet = true) {
    return detail::Run("bash " + source_ + "/test/peers/kafka/" + script + " --instance " + name_ + " " + args +
                           (quiet ? " 2>/dev/null" : ""),
                       rc);
  }
  std::string source_, name_;
  bool started_ = false;
};

// Sets OSTREL_TEST_CONNECT_TO from "name:port=target" entries (appended to
// what the environment already holds).
inline void SetConnectTo(const std::vector<std::string>& entries) {
  std::string v;
  if (const char* old = std::getenv("OSTREL_TEST_CONNECT_TO"); old != nullptr) v = old;
  for (const auto& e : entries) v += (v.empty() ? "" : ",") + e;
  setenv("OSTREL_TEST_CONNECT_TO", v.c_str(), 1);
}

// Writes records "key|value" (one a line) to the topic with Apache Kafka's
// console producer; true on success.
inline bool ProduceRecords(const KafkaCluster& c, const std::string& topic, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  char path[] = "/tmp/ostrel-records-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool ok = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  int rc = -1;
  if (ok)
    detail::Run("java -Xmx128m" + KafkaToolJvmFlags() + " -cp '" + c.classpath +
                    "' org.apache.kafka.tools.ConsoleProducer --bootstrap-server " + c.bootstrap + " --topic " + topic +
                    " --property parse.key=true --property key.separator='|' <" + path + " >/dev/null 2>&1",
                &rc);
  unlink(path);
  return ok && rc == 0;
}

}  // namespace ostrel::peers

// Sets `var` to the shared cluster, or skips (fails under OSTREL_REQUIRE_KAFKA=1).
#define OSTREL_KAFKA_CLUSTER_OR_SKIP(var)                                                              \
  do {                                                                                                \
    auto ostrel_cluster_ = ::ostrel::peers::ClusterFromEnv();                                         \
    if (!ostrel_cluster_) {                                                                           \
      if (::ostrel::peers::KafkaRequired()) FAIL() << "no three-node Kafka cluster (OSTREL_KAFKA_CLUSTER_*)"; \
      GTEST_SKIP() << "no three-node Kafka cluster (start.sh --env --profile cluster3 --instance cluster3)"; \
    }                                                                                                 \
    var = *ostrel_cluster_;                                                                           \
  } while (0)

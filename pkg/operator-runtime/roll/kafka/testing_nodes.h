#pragma once
// What the roll client's tests on the three Kafka nodes share: the pods
// "kafka-<N-1>" of namespace "ostrel-kafka" that reach node N's Jolokia agent
// through OSTREL_TEST_CONNECT_TO (set before the first request), and the
// StatefulSet and roll driver over them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/operator-runtime/roll/kafka/kafka_roll.h"
#include "pkg/operator-runtime/roll/rollerror/rollerror.h"
#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"
#include "test/peers/kafka_cluster.h"

namespace ostrel::operator_runtime::roll::kafka::nodes {

using namespace std::chrono_literals;
namespace fx = testing;
namespace re = rollerror;
inline const log::Logger kLog;
inline constexpr char kNs[] = "ostrel-kafka";

inline std::string PodHost(int ordinal) {
  return "kafka-" + std::to_string(ordinal) + ".kafka." + std::string(kNs) + ".svc.cluster.local:7777";
}

// Node N answers as pod kafka-<N-1>; "refused" names a port nothing listens on.
inline void MapPods(const peers::KafkaCluster& c, const std::string& refused) {
  static bool done = false;
  if (done) return;
  done = true;
  peers::SetConnectTo({PodHost(0) + "=" + c.nodes[0].jolokia, PodHost(1) + "=" + c.nodes[1].jolokia,
                       PodHost(2) + "=" + c.nodes[2].jolokia,
                       "kafka-9.kafka." + std::string(kNs) + ".svc.cluster.local:7777=" + refused});
}

inline std::string FreePort() {
  // A port that was free a moment ago and is bound by nobody now.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

using Env = std::vector<std::pair<std::string, std::string>>;
inline json::Value EnvList(const Env& env) {
  json::Value e = json::Value::array();
  for (const auto& [k, v] : env) e.push_back({{"name", k}, {"value", v}});
  return e;
}

// A broker pod; its environment decides the Jolokia protocol.
inline json::Value Pod(int ordinal, const Env& env = {}) {
  auto p = fx::Pod(kNs, "kafka-" + std::to_string(ordinal), {});
  p["spec"] = {{"containers",
                {{{"name", "kafka"},
                  {"env", EnvList(env)},
                  {"ports", {{{"name", "jolokia"}, {"containerPort", 7777}}}}}}}};
  return p;
}

// A StatefulSet whose template carries the Jolokia settings.
inline json::Value Sts(int replicas, const Env& env = {}) {
  auto sts = fx::StatefulSet(kNs, "kafka", replicas, "OnDelete", std::nullopt, {});
  sts["spec"]["template"] = {{"spec", {{"containers", {{{"name", "kafka"}, {"env", EnvList(env)}}}}}}};
  return sts;
}

struct Roll {
  kube::FakeClient client{&fx::Kinds()};
  std::unique_ptr<KafkaRoll> roll;
};
inline std::unique_ptr<Roll> NewRoll(json::Value sts, std::vector<int> ordinals) {
  auto r = std::make_unique<Roll>();
  std::vector<json::Value> pods;
  for (int o : ordinals) pods.push_back(Pod(o));
  auto made = NewKafkaRollWithKRaft(kLog, r->client, std::move(sts), std::move(pods), "", false, false);
  EXPECT_TRUE(made) << made.error().Text();
  if (made) r->roll = std::move(*made);
  return r;
}

}  // namespace ostrel::operator_runtime::roll::kafka::nodes

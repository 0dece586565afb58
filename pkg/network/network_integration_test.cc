// Every Service the external-access builders make goes to the local API
// server as a server-side dry-run create: names, port names, node ports and
// selectors must pass its validation; nothing is allocated, so the tests never
// collide on node ports.
#include <gtest/gtest.h>

#include <random>

#include "pkg/network/network.h"
#include "pkg/network/testing/examples.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::network {
namespace {

using testing::Port;

class NetworkOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = kube::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = "network-" + std::to_string(std::random_device()() % 100000000);
    auto r = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    ASSERT_TRUE(r) << r.error().Text();
    kube::testing::DeleteNamespaceAtEnd(ns_);
  }

  // A server-side dry run of each object; the server's error, if any.
  std::vector<std::string> DryRun(const Objects& objs) {
    std::vector<std::string> errs;
    kube::CreateOptions dry;
    dry.dryRun = true;
    dry.fieldValidation = "Strict";
    for (const auto& o : objs) {
      auto r = client_->Create(kube::Services, ns_, o, dry);
      if (!r) errs.push_back(o["metadata"]["name"].get<std::string>() + ": " + r.error().Text());
    }
    return errs;
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
};

TEST_F(NetworkOnServer, ServicesPassTheServer) {
  if (!client_) return;
  Objects all;
  auto add = [&](errors::Result<Objects> r) {
    ASSERT_TRUE(r) << r.error().Text();
    all.insert(all.end(), r->begin(), r->end());
  };
  {
    auto n = NewKafkaNetwork("kafka", ns_, testing::KafkaLB("example.com"), false);
    add(n->KafkaLBServices("kafka", 3, Port("external", 9092), nullptr, false));
    auto token = NewKafkaNetwork("kafka", ns_, testing::KafkaLB("example.com"), false);
    auto repl = NewKafkaNetwork("kafka", ns_, testing::KafkaLB("example.com"), false);
    repl->SetAdditionalPorts({Port("token", 9073)});
    add(repl->KafkaLBServices("kafka-replication", 3, Port("replication", 9072), &*token, false));
  }
  {
    auto ea = testing::KafkaNP("h.example.com", 30000);
    ea.nodePort->sessionAffinity = "ClientIP";
    ea.nodePort->sessionAffinityConfig = json::Value{{"clientIP", {{"timeoutSeconds", 60}}}};
    ea.nodePort->servicePorts = {json::Value{{"name", "user"}, {"port", 8000}, {"nodePort", 32100}}};
    auto n = NewKafkaNetwork("kafka", ns_, ea, false);
    n->SetAdditionalPorts({Port("token", 9073)});
    auto token = NewKafkaNetwork("kafka", ns_, ea, false);
    add(n->KafkaNodePortServices("kafka", 3, Port("replication", 9072), &*token));
  }
  {
    auto n = NewVanthNetwork("zookeeper", ns_, testing::VanthNP("h", 32000), true);
    add(n->ReplicaNodePortServices("zookeeper", 3, Port("tls-client", 2182),
                                   {Port("peer", 2888), Port("leader-election", 3888)}, false));
    auto lb = NewVanthNetwork("zookeeper", ns_, testing::VanthLB("d"), true);
    add(lb->ReplicaLBServices("zookeeper", "zookeeper", 3, Port("tls-client", 2182),
                              {Port("peer", 2888), Port("leader-election", 3888)}, false));
  }
  {
    auto n = NewVanthNetwork("connect", ns_, testing::VanthLB("d"), true);
    auto one = n->HTTPLBService("connect-bootstrap-lb", testing::TargetPort("external", 8083));
    ASSERT_TRUE(one);
    all.push_back(*one);
    auto np = NewVanthNetwork("connect", ns_, testing::VanthNP("h", 31000), false);
    auto single = np->VanthNodePortService("", testing::TargetPort("external", 8083));
    ASSERT_TRUE(single);
    all.push_back(*single);
  }
  ASSERT_EQ(all.size(), 8u + 4u + 8u + 2u);
  EXPECT_EQ(DryRun(all), std::vector<std::string>{});
}

TEST_F(NetworkOnServer, TheServerRefusesWhatOurChecksLeaveToIt) {
  if (!client_) return;
  // One node port twice in one Service: a user port on the generated one.
  auto ea = testing::VanthNP("h", 31000);
  ea.nodePort->servicePorts = {json::Value{{"name", "user"}, {"port", 8000}, {"nodePort", 31000}}};
  auto n = NewVanthNetwork("connect", ns_, ea, false);
  auto svc = n->VanthNodePortService("", testing::TargetPort("external", 8083));
  ASSERT_TRUE(svc);
  auto errs = DryRun({*svc});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("provided port is already allocated"), std::string::npos) << errs[0];
  // What cannot be a port at all never reaches the server.
  n = NewVanthNetwork("connect", ns_, testing::VanthNP("h", 70000), false);
  EXPECT_FALSE(n->VanthNodePortService("", testing::TargetPort("external", 8083)));
}

}  // namespace
}  // namespace ostrel::network

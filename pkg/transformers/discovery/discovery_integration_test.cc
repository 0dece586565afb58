// Discovery over real custom resources of the local API server (status
// written through the subresource), each failure carried through the
// reconcile framework's error mapping to its event and requeue delay.
#include <gtest/gtest.h>

#include "pkg/controller_pkg/error_types.h"
#include "pkg/controller_pkg/testing/fixtures.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/discovery/discovery.h"
#include "pkg/transformers/testing/fakes.h"

namespace ostrel::transformers::discovery {
namespace {

using namespace std::chrono_literals;
using controller_pkg::testing::RecordedEvent;

// Runs discovery against a real API server and checks each failure as the event and requeue delay
// the reconcile framework makes of it. SetUp gives a test its own namespace, Create stores a
// resource there and writes its status in a second call, D builds a discovery object on the same
// client, and Outcome turns the resulting error into one comparable line. The single test builds
// up state step by step in that namespace, so the order of its steps matters. A null client means
// there is no server to use, and the test then returns without checking anything.
class DiscoveryOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = controller_pkg::testing::ControlPlaneClient();
    // Returning here ends only SetUp, not the test, so a test body must check client_ again before
    // it uses it or ns_.
    if (!client_) return;
    ns_ = controller_pkg::testing::CreateNamespace(*client_, "discovery");
    cr_ = controller_pkg::testing::TestResource(ns_, "connect");
  }

  template <class T>
  T Create(T obj, std::function<void(T&)> status = {}) {
    obj.metadata.namespace_ = ns_;
    auto stored = k8s::CreateResource(*client_, obj);
    EXPECT_TRUE(stored) << stored.error().Text();
    // EXPECT_TRUE does not stop the test, so a failed create falls back to the local object
    // instead of dereferencing an error. Without a status callback the stored object is returned
    // as it is.
    if (!stored || !status) return stored.value_or(obj);
    status(*stored);
    // The status goes onto the object the server returned, not onto obj, so the update carries the
    // metadata the server assigned.
    auto updated = k8s::UpdateResourceStatus(*client_, *stored);
    EXPECT_TRUE(updated) << updated.error().Text();
    return updated.value_or(*stored);
  }

  serviceDiscoveryConfig D() {
    return serviceDiscoveryConfig(*client_, *client_, log::Logger(), testing::FakeAuthenticationFactory(),
                                  testing::FakeTLSFactory());
  }

  // The event and delay the framework makes of the error, or "handed back".
  std::string Outcome(const errors::ErrorValue& err) {
    // Each call shares recorder_, so the check for exactly one event relies on Take leaving
    // nothing behind from an earlier call.
    auto out = controller_pkg::ErrorTypes(recorder_, "connect", ns_, cr_, err);
    if (out.err) return "handed back";
    auto events = recorder_.Take();
    if (events.size() != 1) return "no event";
    // A typical result is "Warning FailedToDiscover 20s: " followed by the message, where 20 is
    // the count of requeueAfter.
    return events[0].type + " " + events[0].reason + " " + std::to_string(out.result.requeueAfter.count()) + "s: " +
           events[0].message;
  }

  std::unique_ptr<kube::Client> client_;
  controller_pkg::testing::RecordingRecorder recorder_;
  std::string ns_;
  json::Value cr_;
};

TEST_F(DiscoveryOnServer, EachKindsEventAndDelay) {
  if (!client_) return;
  EXPECT_EQ(Outcome(D().KafkaCluster("", ns_).err),
            "Warning FailedToDiscover 20s: kafka cluster not found in namespace " + ns_);

  v1beta1::Kafka kafka;
  kafka.metadata.name = "kafka";
  kafka.spec.replicas = 3;
  Create(kafka);
  auto found = D().KafkaCluster("kafka", ns_);
  // The Kafka asks for 3 replicas but has no status yet, so the lookup gives both the resource and
  // an error.
  EXPECT_TRUE(found.resource);
  EXPECT_EQ(Outcome(found.err), "Warning Warning 15s: waiting for at-least one kafka pod availability");

  auto stored = k8s::GetResource<v1beta1::Kafka>(*client_, ns_, "kafka");
  ASSERT_TRUE(stored);
  stored->status.readyReplicas = 3;
  stored->status.listeners["internal"].internalEndpoint = "kafka." + ns_ + ".svc.cluster.local:9071";
  stored->status.listeners["internal"].authenticationType = "plain";
  ASSERT_TRUE(k8s::UpdateResourceStatus(*client_, *stored));
  v1beta1::Discovery section;
  section.name = "kafka";
  section.namespace_ = ns_;
  auto dep = D().KafkaDependencyDiscovery(section);
  // The listener reports "plain" and the section names no Secret, so discovery must fail before it
  // can return an endpoint.
  ASSERT_FALSE(dep);
  EXPECT_EQ(Outcome(dep.error()),
            "Warning SecretRefIssue 15s: no secretRef specified in service discovery for auth type plain");
  section.secretRef = "creds";
  dep = D().KafkaDependencyDiscovery(section);
  ASSERT_TRUE(dep) << dep.error().Text();
  EXPECT_EQ(dep->Endpoint, "kafka." + ns_ + ".svc.cluster.local:9071");

  v1beta1::Kafka second;
  second.metadata.name = "kafka-b";
  second.spec.replicas = 1;
  Create(second);
  // The new Kafka has no ready pods, yet the answer is about multiple clusters: the lookup without
  // a name counts the candidates before it looks at readiness.
  EXPECT_EQ(Outcome(D().KafkaCluster("", ns_).err),
            "Warning FailedToDiscover 20s: multiple kafka cluster found in cluster to connect in namespace " + ns_);

  EXPECT_EQ(Outcome(D().KafkaRestClass("", ns_).err), "Warning InputError 30s: missing kafkarestclass name");
  EXPECT_EQ(Outcome(D().KafkaRestClass("krc", ns_).err), "handed back");  // kind 23
  v1beta1::KafkaRestClass krc;
  krc.metadata.name = "krc";
  Create(krc);
  // The resource now exists but its status has no endpoint, which gives a retry after 20 seconds
  // instead of the error handed back above.
  EXPECT_EQ(Outcome(D().KafkaRestClass("krc", ns_).err),
            "Warning FailedToDiscover 20s: kafkarestclass [krc] failed to discovery the kafka cluster endpoint");

  v1beta1::Lexicor lexicor;
  lexicor.metadata.name = "sr";
  lexicor.spec.replicas = 1;
  Create(lexicor, std::function<void(v1beta1::Lexicor&)>([](v1beta1::Lexicor& l) {
           l.status.readyReplicas = 1;
           l.status.phase = "PROVISIONING";
         }));
  // One ready replica is not enough for a lookup by name, as the phase must be the running one
  // too.
  EXPECT_EQ(Outcome(D().LexicorCluster("sr", ns_).err),
            "Warning FailedToDiscover 20s: lexicor cluster [sr] not in running state");
  // The same resource passes when it is looked up as the only one in the namespace, since that
  // path does not check the phase.
  EXPECT_FALSE(D().LexicorCluster("", ns_).err);

  v1beta1::KRaftController kc;
  kc.metadata.name = "kraft";
  kc.spec.replicas = 3;
  Create(kc);
  EXPECT_EQ(Outcome(D().KRaftControllerCluster("kraft", ns_, false).err),
            "Warning Warning 15s: waiting for at-least one kRaft controller pod availability");
  // The controller still has no ready pods, so success here comes only from passing true for
  // skipReplicaCheck.
  EXPECT_FALSE(D().KRaftControllerCluster("kraft", ns_, true).err);
}

}  // namespace
}  // namespace ostrel::transformers::discovery

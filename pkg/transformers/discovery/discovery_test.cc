/*
 * Checks the discovery lookups and the connection settings built from them against an in-memory
 * client. A test puts a resource, calls discovery, then changes the local copy and puts it again
 * to reach the next case, so later expectations depend on the earlier steps. Errors are compared
 * by text and also by kind, because the kind decides how a reconcile reacts. The dependency tests
 * go one step further and follow status and spec fields into the endpoint, TLS and authentication
 * settings.
 */
#include "pkg/transformers/discovery/discovery.h"

#include <gtest/gtest.h>

#include "api/v1beta1/scheme.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/testing/fakes.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::discovery {
namespace {

// Holds the fake client that a test fills through Put and reads through D. Each test gets a new
// fixture and so starts with an empty store.
class DiscoveryTest : public ::testing::Test {
 protected:
  // The default registry is shared by the process, so registering once for the suite is enough. It
  // has to happen before the tests convert objects and read them back.
  static void SetUpTestSuite() { v1beta1::RegisterKinds(kube::KindRegistry::Default()); }

  // Forces the namespace to "ns", whatever the object held. Putting the same name again replaces
  // the stored object, which is how the tests move a resource from one state to the next.
  template <class T>
  void Put(T obj) {
    obj.metadata.namespace_ = "ns";
    client_.Put(k8s::ToObject(obj));
  }
  // Sets only the name and the ready pod count. Put fills in the namespace, and a test adds
  // listeners itself where it needs them.
  v1beta1::Kafka Kafka(const std::string& name, int ready) {
    v1beta1::Kafka k;
    k.metadata.name = name;
    k.status.readyReplicas = ready;
    return k;
  }

  // Builds a new discovery object for each call over the same client_, so nothing but the stored
  // resources carries over between calls. The one fake client serves as both reader and client.
  serviceDiscoveryConfig D() {
    return serviceDiscoveryConfig(client_, client_, log::Logger(),
                                  ostrel::transformers::testing::FakeAuthenticationFactory(),
                                  ostrel::transformers::testing::FakeTLSFactory());
  }

  kube::FakeClient client_;
};

TEST_F(DiscoveryTest, FindingAKafka) {
  // An empty name asks for the only Kafka in the namespace, and here there is none.
  auto none = D().KafkaCluster("", "ns");
  EXPECT_FALSE(none.resource);
  EXPECT_EQ(none.err.Text(), "kafka cluster not found in namespace ns");
  EXPECT_EQ(errors::GetKind(none.err), errors::KindDiscoveryIssue);

  Put(Kafka("a", 0));
  auto notReady = D().KafkaCluster("a", "ns");
  ASSERT_TRUE(notReady.resource);  // returned with its error
  EXPECT_EQ(notReady.err.Text(), "waiting for at-least one kafka pod availability");
  EXPECT_EQ(errors::GetKind(notReady.err), errors::KindClusterProvisioning);
  // Going from 0 to 1 ready pods clears the error, so a single ready pod is enough.
  Put(Kafka("a", 1));
  EXPECT_FALSE(D().KafkaCluster("a", "ns").err);
  EXPECT_FALSE(D().KafkaCluster("", "ns").err);  // the only one

  Put(Kafka("b", 1));
  // With "a" and "b" both ready, a lookup without a name has no single answer and fails instead of
  // picking one.
  auto several = D().KafkaCluster("", "ns");
  EXPECT_EQ(several.err.Text(), "multiple kafka cluster found in cluster to connect in namespace ns");
  EXPECT_EQ(errors::GetKind(several.err), errors::KindDiscoveryIssue);
  EXPECT_TRUE(k8s::IsNotFound(D().KafkaCluster("c", "ns").err));  // a read error as it is
}

TEST_F(DiscoveryTest, OtherKinds) {
  v1beta1::KRaftController kc;
  kc.metadata.name = "kc";
  Put(kc);
  // The status is left at its default, so no controller pod counts as ready. The next call passes
  // on the same object because it skips that check.
  EXPECT_EQ(D().KRaftControllerCluster("kc", "ns", false).err.Text(),
            "waiting for at-least one kRaft controller pod availability");
  EXPECT_FALSE(D().KRaftControllerCluster("kc", "ns", true).err);
  EXPECT_EQ(D().ConnectCluster("", "ns").err.Text(), "connect cluster not found in namespace ns");
  EXPECT_EQ(D().ZookeeperCluster("", "ns").err.Text(), ZookeeperNotFoundError("ns").Text());
  v1beta1::Connect c;
  c.metadata.name = "c";
  Put(c);
  EXPECT_EQ(errors::GetKind(D().ConnectCluster("c", "ns").err), errors::KindClusterProvisioning);

  v1beta1::Lexicor l;
  l.metadata.name = "sr";
  l.status.readyReplicas = 1;
  l.status.phase = "PROVISIONING";
  Put(l);
  auto byName = D().LexicorCluster("sr", "ns");
  EXPECT_EQ(byName.err.Text(), "lexicor cluster [sr] not in running state");
  EXPECT_EQ(errors::GetKind(byName.err), errors::KindDiscoveryIssue);
  // Unlike a Kafka without ready pods, a Lexicor that fails its check is not returned with the
  // error.
  EXPECT_FALSE(byName.resource);
  EXPECT_FALSE(D().LexicorCluster("", "ns").err);  // the only one: no phase check
  l.status.readyReplicas = 0;
  Put(l);
  auto down = D().LexicorCluster("", "ns");
  EXPECT_EQ(down.err.Text(), "waiting for at-least one lexicor pod availability");
  // A Lexicor without ready pods gives the discovery kind, where a Kafka in the same state gives
  // the provisioning kind. The two kinds lead to different requeue delays.
  EXPECT_EQ(errors::GetKind(down.err), errors::KindDiscoveryIssue);
}

TEST_F(DiscoveryTest, KafkaRestClass) {
  // An empty name is an input error here, not a request for the only one of its kind.
  EXPECT_EQ(errors::GetKind(D().KafkaRestClass("", "ns").err), errors::KindInputValidationError);
  auto missing = D().KafkaRestClass("krc", "ns");
  EXPECT_EQ(missing.err.Text(), "kafkarestclass krc not found");
  // A missing class has a kind of its own, where a missing Kafka passes the read error on
  // unchanged.
  EXPECT_EQ(errors::GetKind(missing.err), errors::KindKafkaRestClassNotFound);
  v1beta1::KafkaRestClass krc;
  krc.metadata.name = "krc";
  Put(krc);
  auto noEndpoint = D().KafkaRestClass("krc", "ns");
  // The class itself was found, so it comes back beside the error about its endpoint.
  ASSERT_TRUE(noEndpoint.resource);
  EXPECT_EQ(noEndpoint.err.Text(), "kafkarestclass [krc] failed to discovery the kafka cluster endpoint");
  EXPECT_EQ(errors::GetKind(noEndpoint.err), errors::KindDiscoveryIssue);
  krc.status.endpoint = "https://kafka.ns:8090";
  Put(krc);
  EXPECT_FALSE(D().KafkaRestClass("krc", "ns").err);
}

TEST_F(DiscoveryTest, KafkaDependency) {
  auto k = Kafka("kafka", 3);
  k.status.listeners["internal"].internalEndpoint = "kafka.ns.svc.cluster.local:9071";
  k.status.listeners["internal"].tls = true;
  // The internal listener has no authentication type, so "plain" is taken from the external one
  // while the endpoint and TLS come from the internal one.
  k.status.listeners["external"].authenticationType = "plain";
  Put(k);
  v1beta1::Discovery section;
  section.name = "kafka";
  section.namespace_ = "ns";
  auto r = D().KafkaDependencyDiscovery(section);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no secretRef specified in service discovery for auth type plain");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindK8sSecretIssue);
  // Comparing the whole list shows that the operation is recorded exactly once on the error.
  EXPECT_EQ(errors::GetOps(r.error()), std::vector<errors::Op>{errors::Op("discovery.KafkaDependencyDiscovery")});
  section.secretRef = "client-creds";
  r = D().KafkaDependencyDiscovery(section);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Endpoint, "kafka.ns.svc.cluster.local:9071");
  EXPECT_TRUE(r->TLS);
  ASSERT_TRUE(r->Auth);
  EXPECT_EQ(r->Auth->type, "plain");
  // For a Kafka the Secret of the section lands in jaasConfigPassThrough.
  EXPECT_EQ(r->Auth->jaasConfigPassThrough->secretRef, "client-creds");

  k.status.listeners["external"].authenticationType = "mtls";
  k.status.listeners["internal"].authenticationType = "oauth";
  Put(k);
  r = D().KafkaDependencyDiscovery(section);
  EXPECT_EQ(r->Auth->type, "oauth");  // the internal listener's type first
  // Without an internal listener and without an authentication type, discovery still succeeds but
  // has no endpoint to give. An empty Secret reference is then no error, as no credentials are
  // needed.
  k.status.listeners.clear();
  k.status.listeners["external"] = {};
  Put(k);
  section.secretRef.clear();
  r = D().KafkaDependencyDiscovery(section);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Auth);
  EXPECT_EQ(r->Endpoint, "");
}

TEST_F(DiscoveryTest, ZookeeperDependency) {
  v1beta1::Zookeeper zk;
  zk.metadata.name = "zk";
  zk.status.readyReplicas = 3;
  zk.status.restConfig.internalEndpoint = "zk.ns:2182";
  zk.status.restConfig.tls = true;
  zk.status.restConfig.authenticationType = "digest";
  zk.spec.authentication.emplace();
  // Whether the ZooKeeper's own spec has a jaasConfig decides which field of the result receives
  // the Secret, so the test varies it while the status type stays "digest".
  zk.spec.authentication->jaasConfig.emplace();
  Put(zk);
  v1beta1::Discovery section;
  section.name = "zk";
  section.namespace_ = "ns";
  // The "digest" type needs credentials, so the empty Secret reference fails as it does for a
  // Kafka.
  EXPECT_EQ(errors::GetOps(D().ZookeeperDiscovery(section).error()),
            std::vector<errors::Op>{errors::Op("discovery.ZookeeperDiscovery")});
  section.secretRef = "digest-creds";
  auto r = D().ZookeeperDiscovery(section);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Endpoint, "zk.ns:2182");
  EXPECT_EQ(r->Auth->jaasConfig->secretRef, "digest-creds");
  EXPECT_FALSE(r->Auth->jaasConfigPassThrough);
  zk.spec.authentication->jaasConfig.reset();
  Put(zk);
  // With an authentication section but no jaasConfig, the Secret goes to the pass-through field
  // instead.
  EXPECT_EQ(D().ZookeeperDiscovery(section)->Auth->jaasConfigPassThrough->secretRef, "digest-creds");
  zk.spec.authentication.reset();
  Put(zk);
  r = D().ZookeeperDiscovery(section);
  // Without an authentication section in the spec, the type still comes from the status, but the
  // Secret is placed in neither field.
  EXPECT_EQ(r->Auth->type, "digest");
  EXPECT_FALSE(r->Auth->jaasConfig);
  EXPECT_FALSE(r->Auth->jaasConfigPassThrough);
}

TEST_F(DiscoveryTest, LexicorRest) {
  v1beta1::Lexicor l;
  l.metadata.name = "sr";
  l.status.readyReplicas = 1;
  l.status.phase = "RUNNING";
  l.status.restConfig.internalEndpoint = "http://sr.ns:8081";
  l.status.restConfig.externalEndpoint = "https://sr.example.com";
  l.spec.tls.emplace();
  l.spec.k8sClusterDomain = "corp.local";
  l.spec.authentication.emplace();
  l.spec.authentication->type = "basic";
  // A directory inside the Lexicor's container cannot supply credentials to another component, so
  // discovery refuses it.
  l.spec.authentication->basic.emplace().directoryPathInContainer = "/users";
  Put(l);
  auto r = D().LexicorClusterRest("sr", "ns");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "lexicor auto discovery does not support directoryPathInContainer for lexicor with authentication/tls "
            "deploymment");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindUnexpected);

  l.spec.authentication->basic->directoryPathInContainer.clear();
  l.spec.authentication->basic->secretRef = "users";
  Put(l);
  r = D().LexicorClusterRest("sr", "ns");
  ASSERT_TRUE(r) << r.error().Text();
  // Both endpoints are set, and the internal one is used while no external access type is given.
  EXPECT_EQ(r->URL, "http://sr.ns:8081");
  EXPECT_EQ(r->RestAuth.Type, "RestServer");
  EXPECT_EQ(r->RestTLS.SecretName, "sr-generated-jks");
  EXPECT_EQ(r->CR.metadata.name, "sr");
  // Setting the access type is what switches the URL to the external endpoint, as the endpoint
  // itself was there before.
  l.status.restConfig.externalAccessType = "loadBalancer";
  l.spec.dependencies.emplace();
  l.spec.dependencies->tollan.emplace();
  Put(l);
  r = D().LexicorClusterRest("sr", "ns");
  EXPECT_EQ(r->URL, "https://sr.example.com");
  // The tollan dependency takes precedence: basic authentication is still in the spec, yet the
  // type changes from "RestServer" to "TollanClient".
  EXPECT_EQ(r->RestAuth.Type, "TollanClient");
  l.spec.dependencies.reset();
  l.spec.authentication.reset();
  Put(l);
  // With both the dependency and the authentication section gone, the lookup succeeds with
  // authentication off.
  EXPECT_FALSE(D().LexicorClusterRest("sr", "ns")->RestAuth.Enabled);
}

}  // namespace
}  // namespace ostrel::transformers::discovery

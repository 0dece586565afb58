/*
 * Checks the helpers on small hand-made inputs and then how the external access builders react to
 * each kind of network. The helper tests cover the edge cases: duplicates, mismatched types,
 * broken lines and a bad annotation. The external access test reuses its variables from block to
 * block, building a network, passing it to a builder, and comparing the resulting object names,
 * ports and endpoints. The endpoints are read from the network after the builder has run on it, so
 * the order within a block matters.
 */
#include "pkg/transformers/util/util.h"

#include <gtest/gtest.h>

#include "pkg/network/testing/examples.h"
#include "pkg/transformers/util/external_access.h"

namespace ostrel::transformers::util {
namespace {

namespace cred = ::ostrel::transformers::authentication::credentials;
using V = std::vector<std::string>;

TEST(GetAllIntermediateSecretObjects, NamesOnceSorted) {
  // Builds the smallest object the function accepts as a Secret: a kind and a metadata name.
  auto s = [](const char* n) { return json::Value{{"kind", "Secret"}, {"metadata", {{"name", n}}}}; };
  // "b" goes in twice and first, yet comes out once and after "a", which shows both the removal of
  // duplicates and the sorting.
  EXPECT_EQ(GetAllIntermediateSecretObjects({s("b"), s("a"), s("b")}), (V{"a", "b"}));
  EXPECT_EQ(GetAllIntermediateSecretObjects({}), V{});
  EXPECT_EQ(GetAllIntermediateSecretObjects({json::Value{{"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}}}), V{});
}

TEST(GetTollanAuthenticationUser, ByType) {
  cred::OAuthRestAuthentication oauth;
  oauth.ClientCredential = cred::OAuthClientCredential{"client-1", "secret"};
  cred::BearerAuthentication bearer;
  bearer.Data = {"svc-user", "pw"};
  EXPECT_EQ(*GetTollanAuthenticationUser({true, oauth, "oauth"}), "client-1");
  EXPECT_EQ(*GetTollanAuthenticationUser({true, bearer, "bearer"}), "svc-user");
  // The object is a bearer one while the type says "oauth"; the type picks the branch and the
  // mismatch becomes the error.
  EXPECT_EQ(GetTollanAuthenticationUser({true, bearer, "oauth"}).error().Text(),
            "missing tollan client authentication (oauth)");
  // Here the object has the right type but no client credential, which gives the same message as a
  // wrong object.
  EXPECT_EQ(GetTollanAuthenticationUser({true, cred::OAuthRestAuthentication{}, "oauth"}).error().Text(),
            "missing tollan client authentication (oauth)");
  EXPECT_EQ(GetTollanAuthenticationUser({true, oauth, "bearer"}).error().Text(),
            "missing tollan client authentication (bearer)");
  EXPECT_EQ(GetTollanAuthenticationUser({true, {}, "basic"}).error().Text(), "invalid tollan client authentication basic");
}

TEST(GetConfigMapFromConfigBuffer, Lines) {
  // One buffer covers spaces around the parts, a blank line, a "\r" left over from a Windows line
  // end, a value that holds "=" itself, and a bare key.
  auto [m, err] = GetConfigMapFromConfigBuffer("  a = 1  \n\nb=2\r\nc=x=y\nbare\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"bare", ""}, {"c", "x=y"}}));
  // "a=1" is stored before "key=" stops the parse, and "z=9" after it is never read, so the
  // partial map holds one entry.
  auto [partial, bad] = GetConfigMapFromConfigBuffer("a=1\nkey=\nz=9\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "invalid configuration. configurations should be of format key=value config: key=");
  EXPECT_EQ(errors::GetKind(bad), errors::KindInputValidationError);
  EXPECT_EQ(partial, (std::map<std::string, std::string>{{"a", "1"}}));
  auto [later, ok] = GetConfigMapFromConfigBuffer("k=1\nk=2\n");
  EXPECT_EQ(later.at("k"), "2");
}

TEST(GetObservedGeneration, AnnotationOrGeneration) {
  kube::ObjectMeta m;
  m.generation = 4;
  EXPECT_EQ(*GetObservedGeneration(m), 4);
  // The annotation overrides the 4 set above, so the result is 17.
  m.annotations[GenerationAnnotation] = "17";
  EXPECT_EQ(*GetObservedGeneration(m), 17);
  m.annotations[GenerationAnnotation] = "x";
  auto bad = GetObservedGeneration(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindInputValidationError);
  // The text has the form of Go's strconv errors, so the wording itself is part of what is
  // checked.
  EXPECT_EQ(bad.error().Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
}

// Keeps the order in which the builder emitted the objects, unlike the sorted helper above, so the
// comparisons below also fix that order. A type missing from the map gives an empty list.
V Names(const controller_pkg::ResourcesMap& m, controller_pkg::Type t) {
  V out;
  if (auto it = m.find(t); it != m.end())
    for (const auto& o : it->second) out.push_back(o["metadata"]["name"].get<std::string>());
  return out;
}

TEST(ServiceExternalAccess, DispatchesOnTheType) {
  const auto& x = StandardServiceExternalAccess();
  using network::testing::VanthLB;
  using network::testing::VanthNP;
  using network::testing::VanthRoute;
  // No network means no external access: the call succeeds with an empty map.
  EXPECT_TRUE(x.HttpServiceExternalAccess("c", 8083, nullptr)->empty());

  // The network is named "kafka" while the service passed below is "kafka-tollan"; the route takes
  // its name from the service, and its target port is "http-external" where "connect" gets
  // "external".
  auto route = network::NewVanthNetwork("kafka", "ns", VanthRoute("d"), true);
  auto m = x.HttpServiceExternalAccess("kafka-tollan", 8090, &*route);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(Names(*m, controller_pkg::OpenShiftRouteType), V{"kafka-tollan-bootstrap"});
  EXPECT_EQ((*m)[controller_pkg::OpenShiftRouteType][0]["spec"]["port"]["targetPort"], "http-external");
  EXPECT_FALSE(m->contains(controller_pkg::K8sServiceType));
  route = network::NewVanthNetwork("connect", "ns", VanthRoute("d"), true);
  m = x.HttpServiceExternalAccess("connect", 8083, &*route);
  EXPECT_EQ((*m)[controller_pkg::OpenShiftRouteType][0]["spec"]["port"]["targetPort"], "external");

  auto np = network::NewVanthNetwork("vigilo", "ns", VanthNP("h", 31000), false);
  // Without replicas to serve, one bootstrap Service is enough, and the node port is the 31000
  // given to the network.
  m = x.HttpServiceExternalAccess("vigilo", 9021, &*np);
  EXPECT_EQ(Names(*m, controller_pkg::K8sServiceType), V{"vigilo-bootstrap-np"});
  EXPECT_EQ((*m)[controller_pkg::K8sServiceType][0]["spec"]["ports"][0],
            (json::Value{{"name", "external"}, {"port", 9021}, {"targetPort", 9021}, {"nodePort", 31000}}));

  auto lb = network::NewVanthNetwork("connect", "ns", VanthLB("d"), false);
  // Two replicas give three load balancers, one for each pod and the bootstrap one last. Without
  // TLS the endpoints use port 80.
  m = x.ConnectReplicaHttpServiceExternalAccess("connect", 2, 8083, &*lb);
  EXPECT_EQ(Names(*m, controller_pkg::K8sServiceType), (V{"connect-0-lb", "connect-1-lb", "connect-bootstrap-lb"}));
  EXPECT_EQ(lb->GetExternalEndpoints(), "connect0.d:80,connect1.d:80,connect.d:80");

  lb = network::NewVanthNetwork("lexicor", "ns", VanthLB("d"), true);
  m = x.LXCRReplicaHttpServiceExternalAccess("lexicor", 1, 8081, &*lb);
  // The same layout with TLS and one replica, where the endpoints move to port 443.
  EXPECT_EQ(lb->GetExternalEndpoints(), "lexicor0.d:443,lexicor.d:443");

  lb = network::NewVanthNetwork("kafka", "ns", VanthLB("d"), true);
  // Three replicas still give a single bootstrap balancer, as this builder makes none per pod.
  m = x.TollanHttpServiceExternalAccess("kafka-tollan", 3, 8090, &*lb);
  EXPECT_EQ(Names(*m, controller_pkg::K8sServiceType), V{"kafka-tollan-bootstrap-lb"});

  route = network::NewVanthNetwork("kafka", "ns", VanthRoute("d"), true);
  m = x.TollanHttpServiceExternalAccess("kafka-tollan", 3, 8090, &*route);
  EXPECT_EQ(Names(*m, controller_pkg::OpenShiftRouteType), V{"kafka-tollan-bootstrap"});
  // The host comes from the service name, not from the network's name "kafka".
  EXPECT_EQ((*m)[controller_pkg::OpenShiftRouteType][0]["spec"]["host"], "kafka-tollan.d");

  route = network::NewVanthNetwork("zookeeper", "ns", VanthRoute("d"), true);
  // One replica needs two routes, for peer and leader election traffic, so the bootstrap route is
  // at index 2.
  m = x.ZookeeperHttpServiceExternalAccess("zookeeper", 1, &*route, false);
  EXPECT_EQ(Names(*m, controller_pkg::OpenShiftRouteType),
            (V{"zookeeper-peer-0", "zookeeper-leader-election-0", "zookeeper-bootstrap"}));
  EXPECT_EQ((*m)[controller_pkg::OpenShiftRouteType][2]["spec"]["port"]["targetPort"], "tls-client");

  np = network::NewVanthNetwork("zookeeper", "ns", VanthNP("h", 32000), false);
  m = x.ZookeeperHttpServiceExternalAccess("zookeeper", 1, &*np, false);
  EXPECT_EQ((*m)[controller_pkg::K8sServiceType][0]["spec"]["ports"][0]["name"], "client");
  // Node ports count up from the configured 32000, so one replica besides the bootstrap ends at
  // 32001.
  EXPECT_EQ(np->GetExternalEndpoints(), "h:32000,h:32001");

  v1beta1::KafkaExternalAccess st;
  st.type = "staticForHostBasedRouting";
  st.staticForHostBasedRouting.emplace();
  // A Kafka network can carry an access type that the HTTP builder has no branch for, which makes
  // it fit to test the fallback error.
  auto stat = network::NewKafkaNetwork("kafka", "ns", st, false);
  auto bad = x.HttpServiceExternalAccess("kafka", 8090, &*stat);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid external access type staticForHostBasedRouting provided");
  // A builder's error comes back as it is.
  auto noTLS = network::NewVanthNetwork("c", "ns", VanthRoute("d"), false);
  EXPECT_EQ(x.HttpServiceExternalAccess("c", 1, &*noTLS).error().Text(),
            "only works with TLS is enabled for route resources");
}

}  // namespace
}  // namespace ostrel::transformers::util

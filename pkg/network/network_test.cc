#include "pkg/network/network.h"

#include <gtest/gtest.h>

#include "pkg/network/testing/examples.h"

namespace ostrel::network {
namespace {

using testing::Port;
using V = std::vector<std::string>;

V Names(const Objects& objs) {
  V out;
  for (const auto& o : objs) out.push_back(o["metadata"]["name"].get<std::string>());
  return out;
}

V Hosts(const Objects& objs) {
  V out;
  for (const auto& o : objs)
    out.push_back(o["kind"] == "Route" ? o["spec"]["host"].get<std::string>()
                                       : o["metadata"]["annotations"][HostnameAnnotation].get<std::string>());
  return out;
}

// "name=nodePort" of every port, Service by Service.
std::vector<V> NodePorts(const Objects& objs) {
  std::vector<V> out;
  for (const auto& o : objs) {
    V ports;
    for (const auto& p : o["spec"]["ports"])
      ports.push_back(p["name"].get<std::string>() + "=" + std::to_string(p["nodePort"].get<int>()));
    out.push_back(ports);
  }
  return out;
}

V Endpoints(const Network& n) { return n.ExternalEndpoints(); }

std::string Text(const errors::ErrorValue& e) { return e.Text(); }

// ---------------------------------------------------------------------------
// The model

TEST(NewKafkaNetwork, ValidatesTheSection) {
  struct Case {
    std::string type;
    std::vector<std::string> present;
    std::string err;
  } cases[] = {
      {"LoadBalancer", {"loadBalancer"}, "invalid external access type provided LoadBalancer"},
      {"ingress", {}, "invalid external access type provided ingress"},
      {"", {}, "invalid external access type provided "},
      {"route", {"route", "staticForHostBasedRouting"},
       "loadBalancer, nodeport, ingress, and static should not be set for external access with route type"},
      {"route", {}, "externalAccess.route not provided for external access with route type"},
      {"nodePort", {"nodePort", "loadBalancer"},
       "loadbalancer, ingress, route, and static should not be set for external access with nodePort type"},
      {"loadBalancer", {"nodePort"},
       "externalAccess.loadBalancer not provided for external access with loadBalancer type"},
      {"staticForHostBasedRouting", {"staticForHostBasedRouting", "staticForPortBasedRouting"},
       "loadBalancer, nodeport, ingress, route, and staticForPortBasedRouting should not be set for external access "
       "with staticForHostBasedRouting type"},
      {"staticForPortBasedRouting", {"staticForPortBasedRouting", "staticForHostBasedRouting"},
       "loadBalancer, nodeport, ingress, route, and staticForHostBasedRouting should not be set for external access "
       "with staticForPortBasedRouting type"},
      {"staticForPortBasedRouting", {},
       "externalAccess.staticForPortBasedRouting not provided for external access with staticForPortBasedRouting "
       "type"},
      {"nodePort", {"nodePort"}, ""},
  };
  for (const auto& c : cases) {
    v1beta1::KafkaExternalAccess ea;
    ea.type = c.type;
    for (const auto& p : c.present) {
      if (p == "loadBalancer") ea.loadBalancer.emplace();
      if (p == "nodePort") ea.nodePort.emplace();
      if (p == "route") ea.route.emplace();
      if (p == "staticForHostBasedRouting") ea.staticForHostBasedRouting.emplace();
      if (p == "staticForPortBasedRouting") ea.staticForPortBasedRouting.emplace();
    }
    auto n = NewKafkaNetwork("kafka", "ns", ea, false);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(n->Type(), c.type);
      EXPECT_TRUE(std::holds_alternative<v1beta1::NodePort>(n->Policy()));
      continue;
    }
    ASSERT_FALSE(n) << c.type;
    EXPECT_EQ(Text(n.error()), c.err);
    EXPECT_EQ(errors::GetOps(n.error()), std::vector<errors::Op>{errors::Op("transformer.validateAndConvertToExternal")});
    EXPECT_EQ(errors::GetKind(n.error()), errors::KindUnexpected);
  }
}

TEST(NewVanthNetwork, ValidatesTheSection) {
  struct Case {
    std::string type;
    std::vector<std::string> present;
    std::string err;
  } cases[] = {
      {"route", {"loadBalancer", "nodePort"}, "externalAccess.route not provided for external access with route type"},
      {"route", {"route", "nodePort"}, "loadBalancer or nodeport should not be set for external access with route type"},
      {"nodePort", {"nodePort", "route"}, "loadbalancer or route should not be set for external access with nodePort type"},
      {"loadBalancer", {"loadBalancer", "route"},
       "nodeport or route should not be set for external access with loadBalancer type"},
      {"staticForHostBasedRouting", {}, "invalid external access type provided staticForHostBasedRouting"},
  };
  for (const auto& c : cases) {
    v1beta1::VanthExternalAccess ea;
    ea.type = c.type;
    for (const auto& p : c.present) {
      if (p == "loadBalancer") ea.loadBalancer.emplace();
      if (p == "nodePort") ea.nodePort.emplace();
      if (p == "route") ea.route.emplace();
    }
    auto n = NewVanthNetwork("c", "ns", ea, false);
    ASSERT_FALSE(n) << c.type;
    EXPECT_EQ(Text(n.error()), c.err);
  }
}

TEST(MergeServicePorts, RefusesClashes) {
  struct Case {
    ServicePorts provided, internal;
    std::string err;
    V names;
  } cases[] = {
      {{Port("external", 9092)}, {Port("external", 1)}, "forbidden to use servicePort name 'external'", {}},
      {{Port("a", 9092)}, {Port("b", 9092)}, "forbidden to use servicePort port number '9092'", {}},
      {{Port("a", 1), Port("b", 1)}, {}, "duplicate servicePort port number '1' found", {}},
      {{Port("a", 1), Port("a", 2)}, {}, "duplicate servicePort name 'a' found", {}},
      {{}, {Port("x", 1), Port("x", 1)}, "", {"x", "x"}},  // operator ports are not compared
      {{}, {Port("only", 1)}, "", {"only"}},
      {{Port("b", 1)}, {Port("a", 2)}, "", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto r = MergeServicePorts(c.provided, c.internal);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Text(r.error()), c.err);
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    V names;
    for (const auto& p : *r) names.push_back(p["name"].get<std::string>());
    EXPECT_EQ(names, c.names);
  }
}

TEST(ValidateAnnotationKeys, QuotesTheBadKey) {
  auto s = validateAnnotationKeys({{"good/key", "v"}, {"bad key", "v"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("invalid label key \"bad key\": name part must consist of alphanumeric", 0), 0u)
      << s.error().Text();
  EXPECT_TRUE(validateAnnotationKeys({{"external-dns.alpha.kubernetes.io/hostname", "h"}}));
}

// ---------------------------------------------------------------------------
// Load balancers

struct KafkaLBCase {
  const char* name;
  std::string listener;
  bool kraft = false;
  bool tokenPort = false;
  V services, hosts, endpoints, tokenEndpoints;
};

TEST(KafkaLBServices, BrokersAndBootstrap) {
  const KafkaLBCase cases[] = {
      {"external listener",
       "external",
       false,
       false,
       {"kafka-0-lb", "kafka-1-lb", "kafka-2-lb", "kafka-bootstrap-lb"},
       {"b0.example.com", "b1.example.com", "b2.example.com", "kafka.example.com"},
       {"b0.example.com:9092", "b1.example.com:9092", "b2.example.com:9092", "kafka.example.com:9092"},
       {}},
      {"KRaft controller listener",
       "controller",
       true,
       false,
       {"kafka-0-lb", "kafka-1-lb", "kafka-2-lb"},
       {"kc0.example.com", "kc1.example.com", "kc2.example.com"},
       {"kc0.example.com:9092", "kc1.example.com:9092", "kc2.example.com:9092"},
       {}},
      {"replication without token port",
       "replication",
       false,
       false,
       {"kafka-0-lb", "kafka-1-lb", "kafka-2-lb"},
       {"b0.example.com", "b1.example.com", "b2.example.com"},
       {"b0.example.com:9092", "b1.example.com:9092", "b2.example.com:9092"},
       {}},
      {"replication with the token port",
       "replication",
       false,
       true,
       {"kafka-0-lb", "kafka-1-lb", "kafka-2-lb", "kafka-bootstrap-lb"},
       {"b0.example.com", "b1.example.com", "b2.example.com", "kafka.example.com"},
       {"b0.example.com:9092", "b1.example.com:9092", "b2.example.com:9092", "kafka.example.com:9092"},
       {"b0.example.com:9073", "b1.example.com:9073", "b2.example.com:9073", "kafka.example.com:9073"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NewKafkaNetwork("kafka", "ns", testing::KafkaLB("example.com"), false);
    ASSERT_TRUE(n);
    auto token = NewKafkaNetwork("kafka", "ns", testing::KafkaLB("example.com"), false);
    if (c.tokenPort) n->SetAdditionalPorts({Port("token", 9073)});
    auto svcs = n->KafkaLBServices("kafka", 3, Port(c.listener, 9092), c.tokenPort ? &*token : nullptr, c.kraft);
    ASSERT_TRUE(svcs) << svcs.error().Text();
    EXPECT_EQ(Names(*svcs), c.services);
    EXPECT_EQ(Hosts(*svcs), c.hosts);
    EXPECT_EQ(Endpoints(*n), c.endpoints);
    EXPECT_EQ(Endpoints(*token), c.tokenEndpoints);
    for (std::size_t i = 0; i < svcs->size(); ++i) {
      const json::Value& s = (*svcs)[i];
      bool bootstrap = c.services[i] == "kafka-bootstrap-lb";
      EXPECT_EQ(s["spec"]["type"], "LoadBalancer");
      EXPECT_EQ(s["spec"]["externalTrafficPolicy"], bootstrap ? "Cluster" : "Local");
      EXPECT_EQ(s["spec"]["publishNotReadyAddresses"], !bootstrap && c.listener == "replication");
      EXPECT_EQ(s["spec"]["selector"].contains(PodNameLabel), !bootstrap);
      if (!bootstrap) {
        EXPECT_EQ(s["spec"]["selector"][PodNameLabel], "kafka-" + std::to_string(i));
      }
      EXPECT_EQ(s["metadata"]["annotations"][TTLAnnotation], "300");
      EXPECT_EQ(s["spec"]["ports"].size(), c.tokenPort ? 2u : 1u);
    }
  }
}

TEST(KafkaLBServices, NameLimitAndUserMetadata) {
  auto ea = testing::KafkaLB("d");
  // {prefix}-9-lb with a 58-character prefix is exactly 63 characters.
  {
    auto n = NewKafkaNetwork("kafka", "ns", ea, false);
    EXPECT_TRUE(n->KafkaLBServices(std::string(58, 'p'), 10, Port("controller", 1), nullptr, true));
    auto too = n->KafkaLBServices(std::string(59, 'p'), 1, Port("controller", 1), nullptr, true);
    ASSERT_FALSE(too);
    EXPECT_EQ(Text(too.error()), "service name " + std::string(59, 'p') + "-0-lb exceeds the 63 character Kubernetes limit");
  }
  {
    // A 51-character prefix passes for the brokers but not for the bootstrap.
    auto n = NewKafkaNetwork("kafka", "ns", ea, false);
    auto r = n->KafkaLBServices(std::string(51, 'p'), 10, Port("external", 1), nullptr, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "service name " + std::string(51, 'p') + "-bootstrap-lb exceeds the 63 character Kubernetes limit");
    EXPECT_EQ(n->ExternalEndpoints().size(), 10u);  // the brokers' endpoints stay recorded
    EXPECT_TRUE(n->KafkaLBServices(std::string(51, 'p'), 10, Port("controller", 1), nullptr, true));
  }
  ea.loadBalancer->annotations = {{HostnameAnnotation, "mine"}, {"team", "a"}};
  ea.loadBalancer->labels = {{"l", "v"}};
  ea.loadBalancer->sessionAffinity = "ClientIP";
  ea.loadBalancer->sessionAffinityConfig = json::Value{{"clientIP", {{"timeoutSeconds", 60}}}};
  auto n = NewKafkaNetwork("kafka", "ns", ea, false);
  auto svcs = n->KafkaLBServices("kafka", 2, Port("external", 9092), nullptr, false);
  ASSERT_TRUE(svcs);
  for (const auto& s : *svcs) {
    EXPECT_EQ(s["metadata"]["annotations"][HostnameAnnotation], "mine");
    EXPECT_EQ(s["metadata"]["annotations"]["team"], "a");
    EXPECT_EQ(s["metadata"]["labels"], (json::Value{{"l", "v"}}));
    EXPECT_EQ(s["spec"]["sessionAffinity"], "ClientIP");
    EXPECT_EQ(s["spec"]["sessionAffinityConfig"]["clientIP"]["timeoutSeconds"], 60);
  }
  EXPECT_EQ(Endpoints(*n), (V{"b0.d:9092", "b1.d:9092", "kafka.d:9092"}));  // the generated hosts
  ea.loadBalancer->sessionAffinity = "None";
  ea.loadBalancer->annotations = {{"bad key", "v"}};
  n = NewKafkaNetwork("kafka", "ns", ea, false);
  auto bad = n->KafkaLBServices("kafka", 1, Port("external", 9092), nullptr, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Text(bad.error()).rfind("invalid label key \"bad key\"", 0), 0u);
}

TEST(KafkaLBServices, ZeroReplicasAndMismatch) {
  auto n = NewKafkaNetwork("kafka", "ns", testing::KafkaLB("d"), false);
  auto svcs = n->KafkaLBServices("", 0, Port("external", 9092), nullptr, false);
  ASSERT_TRUE(svcs);
  EXPECT_EQ(Names(*svcs), V{"kafka-bootstrap-lb"});
  EXPECT_EQ(n->KafkaLBServices("", 0, Port("replication", 9092), nullptr, false)->size(), 0u);

  auto np = NewKafkaNetwork("kafka", "ns", testing::KafkaNP("h", 30000), false);
  auto r = np->KafkaLBServices("", 1, Port("external", 9092), nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(Text(r.error()), "mismatching policy types. found [nodePort] but calling [kafka loadBalancer]");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
  EXPECT_TRUE(np->ExternalEndpoints().empty());
}

TEST(ComponentLoadBalancers, PortsAndPrefixes) {
  struct Case {
    const char* name;
    int recordPort;
    bool tls;
    int spPort;
    int want;
  } ports[] = {
      {"no port, no TLS", 0, false, 8083, 80}, {"no port, TLS", 0, true, 8083, 443},
      {"given port", 8443, true, 8083, 8443},  {"ZooKeeper client port", 0, true, 2182, 2182},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.name);
    auto n = NewVanthNetwork("connect", "ns", testing::VanthLB("d", c.recordPort), c.tls);
    auto svcs = n->ReplicaLBServices("connect", "connect", 1, testing::TargetPort("external", c.spPort), {}, false);
    ASSERT_TRUE(svcs) << svcs.error().Text();
    EXPECT_EQ((*svcs)[0]["spec"]["ports"][0]["port"], c.want);
    EXPECT_EQ(Endpoints(*n), (V{"connect0.d:" + std::to_string(c.want), "connect.d:" + std::to_string(c.want)}));
    // The bootstrap, recorded after the replicas, follows them.
    EXPECT_EQ(n->GetReplicaEndpoints(), "connect0.d:" + std::to_string(c.want) + ",connect.d:" + std::to_string(c.want));
  }
  // HTTPLBService has no ZooKeeper exception.
  auto n = NewVanthNetwork("zk", "ns", testing::VanthLB("d"), true);
  auto one = n->HTTPLBService("", testing::TargetPort("external", 2182));
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["metadata"]["name"], "zk-bootstrap-lb");
  EXPECT_EQ((*one)["spec"]["ports"][0]["port"], 443);
  EXPECT_EQ(Endpoints(*n), V{"zk.d:443"});

  // Tollan: the bootstrap alone unless advertised URLs are enabled.
  auto ea = testing::VanthLB("d");
  n = NewVanthNetwork("kafka", "ns", ea, true);
  auto svcs = n->ReplicaLBServices("kafka-tollan", "b", 3, testing::TargetPort("external", 8090), {}, true);
  EXPECT_EQ(Names(*svcs), V{"kafka-tollan-bootstrap-lb"});
  ea.loadBalancer->advertisedURL = v1beta1::AdvertisedURL{true, "p"};
  n = NewVanthNetwork("kafka", "ns", ea, true);
  svcs = n->ReplicaLBServices("kafka-tollan", "b", 2, testing::TargetPort("external", 8090), {}, true);
  EXPECT_EQ(Hosts(*svcs), (V{"p0.d", "p1.d", "kafka.d"}));

  auto route = NewVanthNetwork("c", "ns", testing::VanthRoute("d"), true);
  auto mismatch = route->HTTPLBService("", testing::TargetPort("external", 1));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(Text(mismatch.error()), "mismatching policy types. found [route] but calling [component lbs]");
  EXPECT_EQ(errors::GetKind(mismatch.error()), errors::KindUnexpected);
}

// ---------------------------------------------------------------------------
// Node ports

TEST(KafkaNodePortServices, NodePortBlocks) {
  struct Case {
    const char* name;
    std::string listener;
    bool tokenPort;
    V services;
    std::vector<V> nodePorts;
    V endpoints, tokenEndpoints;
  } cases[] = {
      {"external listener",
       "external",
       false,
       {"kafka-bootstrap-np", "kafka-0-np", "kafka-1-np", "kafka-2-np"},
       {{"external=30000"}, {"external=30001"}, {"external=30002"}, {"external=30003"}},
       {"h:30000", "h:30001", "h:30002", "h:30003"},
       {}},
      {"replication without token port",
       "replication",
       false,
       {"kafka-0-np", "kafka-1-np", "kafka-2-np"},
       {{"replication=30001"}, {"replication=30002"}, {"replication=30003"}},
       {"h:30001", "h:30002", "h:30003"},
       {}},
      {"replication with the token port",
       "replication",
       true,
       {"kafka-bootstrap-np", "kafka-0-np", "kafka-1-np", "kafka-2-np"},
       {{"replication=30000", "token=30001"},
        {"replication=30002", "token=30003"},
        {"replication=30004", "token=30005"},
        {"replication=30006", "token=30007"}},
       {"h:30000", "h:30002", "h:30004", "h:30006"},
       {"h:30001", "h:30003", "h:30005", "h:30007"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NewKafkaNetwork("kafka", "ns", testing::KafkaNP("h", 30000), false);
    auto token = NewKafkaNetwork("kafka", "ns", testing::KafkaNP("h", 30000), false);
    if (c.tokenPort) n->SetAdditionalPorts({Port("token", 9073)});
    auto svcs = n->KafkaNodePortServices("kafka", 3, Port(c.listener, 9072), c.tokenPort ? &*token : nullptr);
    ASSERT_TRUE(svcs) << svcs.error().Text();
    EXPECT_EQ(Names(*svcs), c.services);
    EXPECT_EQ(NodePorts(*svcs), c.nodePorts);
    EXPECT_EQ(Endpoints(*n), c.endpoints);
    EXPECT_EQ(Endpoints(*token), c.tokenEndpoints);
    for (const auto& s : *svcs) {
      bool bootstrap = s["metadata"]["name"] == "kafka-bootstrap-np";
      EXPECT_EQ(s["spec"]["type"], "NodePort");
      EXPECT_EQ(s["spec"]["externalTrafficPolicy"], "Cluster");
      EXPECT_EQ(s["spec"]["publishNotReadyAddresses"], !bootstrap && c.listener == "replication");
      EXPECT_EQ(s["metadata"].contains("annotations"), bootstrap);
    }
  }
}

TEST(ReplicaNodePortServices, ZooKeeperFrom32000) {
  // Plain client port: ports assigned in name order (client, leader-election,
  // peer); every Service records its client port's node port.
  auto n = NewVanthNetwork("zookeeper", "ns", testing::VanthNP("h", 32000), false);
  ServicePorts extra = {Port("peer", 2888), Port("leader-election", 3888)};
  auto svcs = n->ReplicaNodePortServices("zookeeper", 3, Port("client", 2181), extra, false);
  ASSERT_TRUE(svcs) << svcs.error().Text();
  EXPECT_EQ(NodePorts(*svcs), (std::vector<V>{{"client=32000"},
                                              {"client=32001", "leader-election=32002", "peer=32003"},
                                              {"client=32004", "leader-election=32005", "peer=32006"},
                                              {"client=32007", "leader-election=32008", "peer=32009"}}));
  EXPECT_EQ(Endpoints(*n), (V{"h:32000", "h:32001", "h:32004", "h:32007"}));
  // Entry i of the replicas' list is pod i's: the bootstrap, recorded first, is not.
  EXPECT_EQ(n->GetReplicaEndpoints(), "h:32001,h:32004,h:32007");
  // With TLS the client port sorts last; the endpoint still names its node port.
  n = NewVanthNetwork("zookeeper", "ns", testing::VanthNP("h", 32000), true);
  svcs = n->ReplicaNodePortServices("zookeeper", 1, Port("tls-client", 2182), extra, false);
  ASSERT_TRUE(svcs);
  EXPECT_EQ(NodePorts(*svcs)[1], (V{"leader-election=32001", "peer=32002", "tls-client=32003"}));
  EXPECT_EQ(Endpoints(*n), (V{"h:32000", "h:32003"}));

  // Tollan with an advertised URL that is not enabled: the bootstrap alone.
  auto ea = testing::VanthNP("h", 31000);
  ea.nodePort->advertisedURL = v1beta1::AdvertisedURL{false, ""};
  n = NewVanthNetwork("kafka", "ns", ea, false);
  EXPECT_EQ(Names(*n->ReplicaNodePortServices("kafka-tollan", 3, Port("external", 8090), {}, true)),
            V{"kafka-tollan-bootstrap-np"});
}

TEST(VanthNodePortService, OneServiceAndChecks) {
  auto n = NewVanthNetwork("vigilo", "ns", testing::VanthNP("h", 31000), false);
  auto s = n->VanthNodePortService("", testing::TargetPort("external", 9021));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["metadata"]["name"], "vigilo-bootstrap-np");
  EXPECT_EQ((*s)["spec"]["ports"][0]["nodePort"], 31000);
  EXPECT_EQ((*s)["metadata"]["annotations"][HostnameAnnotation], "h");
  EXPECT_EQ(Endpoints(*n), V{"h:31000"});

  // Node ports beyond 65535 and long names fail before the API server sees them.
  n = NewVanthNetwork("vigilo", "ns", testing::VanthNP("h", 65535), false);
  auto out = n->ReplicaNodePortServices("", 1, Port("external", 1), {}, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(Text(out.error()), "nodePort 65536 of servicePort 'external' is out of range 1-65535");
  EXPECT_EQ(errors::GetKind(out.error()), errors::KindInputValidationError);
  n = NewVanthNetwork("vigilo", "ns", testing::VanthNP("h", 0), false);
  EXPECT_FALSE(n->VanthNodePortService("", Port("external", 1)));
  n = NewVanthNetwork(std::string(60, 'v'), "ns", testing::VanthNP("h", 31000), false);
  auto longName = n->VanthNodePortService("", Port("external", 1));
  ASSERT_FALSE(longName);
  EXPECT_EQ(Text(longName.error()),
            "service name " + std::string(60, 'v') + "-bootstrap-np exceeds the 63 character Kubernetes limit");

  auto lb = NewVanthNetwork("vigilo", "ns", testing::VanthLB("d"), false);
  auto mismatch = lb->VanthNodePortService("", Port("external", 1));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(Text(mismatch.error()), "some validation error");
  mismatch = lb->ReplicaNodePortServices("", 1, Port("external", 1), {}, false);
  EXPECT_EQ(Text(mismatch.error()), "mismatching policy types. found [loadBalancer] but calling [replica nodePort]");
  EXPECT_EQ(errors::GetKind(mismatch.error()), errors::KindInputValidationError);
}

// ---------------------------------------------------------------------------
// Routes and static routing

TEST(KafkaRoutes, BrokersAndBootstrap) {
  struct Case {
    const char* name;
    std::string port, brokerPrefix;
    bool kraft;
    V hosts;
  } cases[] = {
      {"external", "external", "", false, {"b0.d", "b1.d", "b2.d", "kafka.d"}},
      {"token", "token", "", false, {"b-token0.d", "b-token1.d", "b-token2.d", "kafka-token.d"}},
      {"token with prefix", "token", "broker", false, {"broker-token0.d", "broker-token1.d", "broker-token2.d", "kafka-token.d"}},
      {"KRaft controller", "controller", "", true, {"kc0.d", "kc1.d", "kc2.d", "kafka.d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ea = testing::KafkaRoute("d");
    ea.route->brokerPrefix = c.brokerPrefix;
    auto n = NewKafkaNetwork("kafka", "ns", ea, true);
    auto routes = n->KafkaRoutes("kafka", 3, c.port, c.kraft);
    ASSERT_TRUE(routes) << routes.error().Text();
    EXPECT_EQ(Names(*routes), (V{"kafka-0", "kafka-1", "kafka-2", "kafka-bootstrap"}));
    EXPECT_EQ(Hosts(*routes), c.hosts);
    V targets, endpoints;
    for (const auto& r : *routes) {
      targets.push_back(r["spec"]["to"]["name"].get<std::string>());
      EXPECT_EQ(r["spec"]["port"]["targetPort"], c.port);
      EXPECT_EQ(r["spec"]["tls"]["termination"], "passthrough");
      EXPECT_EQ(r["spec"]["wildcardPolicy"], "None");
    }
    for (const auto& h : c.hosts) endpoints.push_back(h + ":443");
    EXPECT_EQ(targets, (V{"kafka-0-internal", "kafka-1-internal", "kafka-2-internal", "kafka"}));
    EXPECT_EQ(Endpoints(*n), endpoints);
  }
  auto ea = testing::KafkaRoute("d");
  ea.route->wildcardPolicy = "Anything";
  auto n = NewKafkaNetwork("kafka", "ns", ea, true);
  auto routes = n->KafkaRoutes("kafka", 0, "external", false);
  EXPECT_EQ(Names(*routes), V{"kafka-bootstrap"});
  EXPECT_EQ((*routes)[0]["spec"]["wildcardPolicy"], "Subdomain");

  n = NewKafkaNetwork("kafka", "ns", ea, false);
  auto noTLS = n->KafkaRoutes("kafka", 1, "external", false);
  ASSERT_FALSE(noTLS);
  EXPECT_EQ(Text(noTLS.error()), "only works with TLS is enabled for route resources");
  EXPECT_EQ(errors::GetKind(noTLS.error()), errors::KindInputValidationError);
}

TEST(VanthRouteServices, ReplicasPortsAndMessages) {
  auto n = NewVanthNetwork("lexicor", "ns", testing::VanthRoute("d"), true);
  auto routes = n->VanthRouteServices("", "lx", "c", 2, {"a", "b"}, "external", false);
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_EQ(Names(*routes), (V{"lx-a-0", "lx-b-0", "lx-a-1", "lx-b-1", "lx-bootstrap"}));
  EXPECT_EQ(Hosts(*routes), (V{"c-a0.d", "c-b0.d", "c-a1.d", "c-b1.d", "lexicor.d"}));
  EXPECT_EQ((*routes)[1]["spec"]["to"]["name"], "lexicor-0-internal");
  EXPECT_EQ((*routes)[1]["spec"]["port"]["targetPort"], "b");

  auto one = n->VanthRouteService("", "http-external");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["metadata"]["name"], "lexicor-bootstrap");

  auto lb = NewVanthNetwork("lexicor", "ns", testing::VanthLB("d"), true);
  EXPECT_EQ(Text(lb->VanthRouteService("", "x").error()),
            "mismatcing policy types. found [loadBalancer] but calling [component routes]");
  EXPECT_EQ(Text(lb->VanthRouteServices("", "", "", 1, {}, "x", false).error()),
            "mismatching policy types. found [loadBalancer] but calling [routes]");
}

TEST(StaticRouting, EndpointsOnly) {
  v1beta1::KafkaExternalAccess host;
  host.type = "staticForHostBasedRouting";
  host.staticForHostBasedRouting = v1beta1::StaticForHostBasedRouting{"", 9092, "d"};
  auto n = NewKafkaNetwork("kafka", "ns", host, false);
  ASSERT_TRUE(n->KafkaStaticHostBasedRouting(3, "external"));
  EXPECT_EQ(Endpoints(*n), (V{"b0.d:9092", "b1.d:9092", "b2.d:9092"}));
  n = NewKafkaNetwork("kafka", "ns", host, false);
  ASSERT_TRUE(n->KafkaStaticHostBasedRouting(1, "token"));
  EXPECT_EQ(Endpoints(*n), V{"b-token0.d:9092"});
  host.staticForHostBasedRouting->port = 0;
  n = NewKafkaNetwork("kafka", "ns", host, false);
  ASSERT_TRUE(n->KafkaStaticHostBasedRouting(1, "external"));
  EXPECT_EQ(Endpoints(*n), V{"b0.d:443"});

  v1beta1::KafkaExternalAccess port;
  port.type = "staticForPortBasedRouting";
  port.staticForPortBasedRouting = v1beta1::StaticForPortBasedRouting{0, "h"};
  n = NewKafkaNetwork("kafka", "ns", port, false);
  auto token = NewKafkaNetwork("kafka", "ns", port, false);
  ASSERT_TRUE(n->KafkaStaticPortBasedRouting(3, &*token));
  EXPECT_EQ(Endpoints(*n), (V{"h:9093", "h:9095", "h:9097"}));
  EXPECT_EQ(Endpoints(*token), (V{"h:9094", "h:9096", "h:9098"}));
  EXPECT_EQ(n->GetExternalEndpoints(), "h:9093,h:9095,h:9097");
  n = NewKafkaNetwork("kafka", "ns", port, false);
  ASSERT_TRUE(n->KafkaStaticPortBasedRouting(3, nullptr));
  EXPECT_EQ(Endpoints(*n), (V{"h:9093", "h:9094", "h:9095"}));
  EXPECT_EQ(Text(n->KafkaStaticHostBasedRouting(1, "x").error()),
            "mismatching policy types. found [staticForPortBasedRouting] but calling [kafka staticForHostBasedRouting]");

  auto empty = NewKafkaNetwork("kafka", "ns", testing::KafkaLB("d"), false);
  EXPECT_EQ(empty->GetExternalEndpoints(), "");
}

}  // namespace
}  // namespace ostrel::network

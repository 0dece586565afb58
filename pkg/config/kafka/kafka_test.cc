/*
 * Checks the broker configuration builder from the outside: a resource and a fill function make a
 * transformed record, the builder renders it, and the results are compared. Whole outputs are held
 * against golden directories, while smaller tests read single keys out of the rendered properties
 * text. Per-pod values need one step more, since Pod() gives a jsonnet program with its data that
 * has to be evaluated for a pod name before there is anything to compare. Build expects success
 * and Shared hands errors back, so the tests of bad input go through Shared. The last test
 * compares stored template texts and builds no record at all.
 */
#include "pkg/config/kafka/kafka.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <tuple>

#include "api/v1beta1/codec.h"
#include "pkg/common/hash.h"
#include "pkg/config/kafka/fixtures.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"
#include "pkg/config/kafka/server.h"
#include "pkg/config/testing/broker_golden.h"
#include "pkg/config/testing/records.h"

namespace ostrel::config::kafka {
namespace {

using namespace config::testing;
using namespace fixtures;

// The record keeps a pointer to cr, so cr must outlive the returned configuration. CR is set
// before fill runs, which lets a fill function read the resource. A failed build is recorded as a
// test failure and gives null.
std::unique_ptr<config::Configuration> Build(const v1beta1::Kafka& cr, const Fill& fill) {
  auto kt = std::make_unique<tf::TransformedKafka>();
  kt->CR = &cr;
  fill(*kt);
  auto c = NewKafkaConfigs(std::move(kt));
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

// The parameter is a case name that serves twice: as the directory holding the resource and golden
// files, and as the key of the fill function in Cases().
class GoldenTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs before each parameterised test, so the test versions are in place before anything is
  // loaded or rendered.
  void SetUp() override { SetTestVersions(); }
};

// CompareGolden answers with text, and the empty text means that all is equal; on a mismatch the
// assertion prints that text.
TEST_P(GoldenTest, SharedAndPodFiles) {
  auto dir = CaseDir("kafka", GetParam());
  auto cr = LoadResource<v1beta1::Kafka>(dir);
  ASSERT_TRUE(cr) << cr.error().Text();
  // at() throws for a name that has no fixture, so a case needs both its directory and its entry
  // in Cases().
  auto c = Build(*cr, Cases().at(GetParam()));
  ASSERT_TRUE(c);
  EXPECT_EQ(CompareGolden(dir, SharedAndPod(*c)), "");
}

// A new golden case has to be named in this list to run; adding its directory and fixture alone
// does not start it.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest,
                         ::testing::Values("zk-mode", "tls-sasl", "rbac-tollan", "rbac-dependency", "kraft",
                                           "migration"),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in parameter
                           // names, so "zk-mode" becomes "zk_mode". GetParam() still gives the
                           // form with the hyphen, which the directory lookup needs.
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });


// The fixed namespace "ns" comes back in the expected host names, as in
// "kafka-1.kafka.ns.svc.cluster.local".
v1beta1::Kafka Resource(std::string name, std::int32_t replicas) {
  v1beta1::Kafka cr;
  cr.metadata.name = std::move(name);
  cr.metadata.namespace_ = "ns";
  cr.spec.replicas = replicas;
  return cr;
}

// The per-pod settings of podName: Pod()'s own program and data through jsonnet.
PodResult EvalPod(const v1beta1::Kafka& cr, const Fill& fill, const std::string& podName,
                  std::string rackLabels = "[]", std::string nodeLabels = "{}") {
  // rackLabels and nodeLabels are JSON texts that stand for what the pod learns about its node at
  // run time. The defaults, an empty list and an empty object, mean that no rack label is asked
  // for.
  auto c = Build(cr, fill);
  auto pod = c->Pod();
  EXPECT_TRUE(pod) << pod.error().Text();
  if (!pod) return {};
  // The qualified name reaches the helper in config::testing, which the local function of the same
  // name hides.
  return testing::EvalPod(*pod, podName, {{"rackLabels", std::move(rackLabels)}, {"nodeLabels", std::move(nodeLabels)}});
}

// The ordinal is what follows the last hyphen, so "my-kafka-2" splits into "my-kafka" and 2
// although the name has a hyphen itself. Only the broker id takes the offset: 10 + 2 = 12, while
// the log field keeps server:2.
TEST(PodProgramTest, HyphenatedNamesAndIds) {
  auto cr = Resource("my-kafka", 3);
  auto r = EvalPod(cr, [](tf::TransformedKafka& kt) {
    kt.BrokerIdOffset = 10;
    kt.ListenerConfigs["internal"] = Listener("internal", 9071);
  }, "my-kafka-2");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["jvm.config"]["-Djava.rmi.server.hostname"], "my-kafka-2.my-kafka.ns.svc.cluster.local");
  EXPECT_EQ(r.value["log4j.properties"]["log4j.appender.stdout.layout.fields"], "app:my-kafka,clusterId:ns,server:2");
  EXPECT_EQ(r.value["kafka.properties"]["broker.id"], "12");
  EXPECT_EQ(r.value["kafka.properties"]["advertised.listeners"],
            "INTERNAL://my-kafka-2.my-kafka.ns.svc.cluster.local:9071");
  // The record has no Tollan service, so its advertised address must be missing altogether and not
  // merely empty.
  EXPECT_FALSE(r.value["kafka.properties"].contains("ostrel.metadata.server.advertised.listeners"));
}

// Three sources of the rack are tried on pod 4: the count of racks in the resource, no rack
// assignment at all, and a label of the node.
TEST(PodProgramTest, Racks) {
  auto zones = Resource("kafka", 6);
  zones.spec.rackAssignment = v1beta1::RackAssignment{{}, 3};
  auto fill = [](tf::TransformedKafka& kt) { kt.ListenerConfigs["internal"] = Listener("internal", 9071); };
  // With 3 racks the ordinal wraps around: 4 mod 3 = 1. The value is the string "1".
  auto r = EvalPod(zones, fill, "kafka-4");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["broker.rack"], "1");
  // Without a rack assignment the rack is the ordinal itself, and here it is the JSON number 4,
  // not a string; the comparison would tell the two apart.
  r = EvalPod(Resource("kafka", 6), fill, "kafka-4");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["broker.rack"], 4);
  // The same resource still asks for 3 racks, yet the node's label value wins over the computed
  // "1".
  r = EvalPod(zones, fill, "kafka-4", R"(["topology.kubernetes.io/zone"])",
              R"({"topology.kubernetes.io/zone": "eu-west-1b"})");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["broker.rack"], "eu-west-1b");
  // A node without the label fails the pod, naming the label: a guessed rack
  // would misplace replicas.
  r = EvalPod(zones, fill, "kafka-4", R"(["topology.kubernetes.io/zone"])", R"({"other": "x"})");
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.output.find("has no rack label \"topology.kubernetes.io/zone\""), std::string::npos) << r.output;
}

// Each external access type of a listener, for pod 2.
TEST(PodProgramTest, Routing) {
  // The data has to hold the struct that belongs to the type string, because the builder rejects a
  // pair that does not match.
  struct Case {
    std::string type;
    std::any data;
    std::string want;
  };
  v1beta1::KafkaRoute route;
  route.domain = "apps.example.com";
  v1beta1::KafkaLoadBalancer lb;
  lb.domain = "lb.example.com";
  lb.brokerPrefix = "kafka";
  v1beta1::NodePort np;
  np.host = "nodes.example.com";
  np.nodePortOffset = 30000;
  v1beta1::StaticForHostBasedRouting host;
  host.domain = "static.example.com";
  v1beta1::StaticForPortBasedRouting port;
  port.host = "proxy.example.com";
  // For pod 2, the host-based forms put the ordinal after a prefix, "b" when none is set, and use
  // port 443. The load balancer form keeps the listener's port 9092. The port-based forms keep one
  // host and shift the port by the ordinal plus one: 30000 + 2 + 1 = 30003 and 9092 + 2 + 1 =
  // 9095.
  for (const auto& c : std::vector<Case>{
           {"route", route, "EXTERNAL://b2.apps.example.com:443"},
           {"loadBalancer", lb, "EXTERNAL://kafka2.lb.example.com:9092"},
           {"nodePort", np, "EXTERNAL://nodes.example.com:30003"},
           {"staticForHostBasedRouting", host, "EXTERNAL://b2.static.example.com:443"},
           {"staticForPortBasedRouting", port, "EXTERNAL://proxy.example.com:9095"},
       }) {
    auto r = EvalPod(Resource("kafka", 3), [&](tf::TransformedKafka& kt) {
      auto l = Listener("external", 9092);
      // The access is set on a copy of the listener before it goes into the record, so every case
      // starts from a fresh listener on port 9092.
      l.External = tf::ExternalAccess{c.type, c.data};
      kt.ListenerConfigs["external"] = l;
    }, "kafka-2");
    ASSERT_TRUE(r.ok) << c.type << ": " << r.output;
    EXPECT_EQ(r.value["kafka.properties"]["advertised.listeners"], c.want) << c.type;
  }
}

// A token listener with external access shares the node ports with the
// replication listener: two ports a pod.
TEST(PodProgramTest, NodePortPiggyback) {
  // With two ports a pod the step doubles: for pod 1 the replication listener gets 30000 + 2 * (1
  // + 1) = 30004 and the token listener the next port, 30005. A step of one would make the ranges
  // of neighbouring pods overlap.
  v1beta1::NodePort np;
  np.host = "nodes.example.com";
  np.nodePortOffset = 30000;
  auto r = EvalPod(Resource("kafka", 3), [&](tf::TransformedKafka& kt) {
    for (auto [name, p] : std::vector<std::pair<std::string, int>>{{"replication", 9072}, {"token", 9073}}) {
      auto l = Listener(name, p);
      l.External = tf::ExternalAccess{"nodePort", np};
      kt.ListenerConfigs[name] = l;
    }
  }, "kafka-1");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.value["kafka.properties"]["advertised.listeners"],
            "REPLICATION://nodes.example.com:30004,TOKEN://nodes.example.com:30005");
}

// The Tollan service's advertised address in each external access form.
TEST(PodProgramTest, TollanAdvertisedListener) {
  // An access without a value leaves the service without external access, and then the url of the
  // case is not used.
  struct Case {
    std::string name;
    std::optional<std::string> access;
    tf::AdvertisedURL url;
    bool internalListener;
    std::string want;
  };
  // One value carries the fields of all access forms, so the cases also show which fields a form
  // ignores.
  tf::AdvertisedURL url;
  url.Domain = "apps.example.com";
  url.BrokerPrefix = "tollan";
  url.Port = 443;
  url.Host = "nodes.example.com";
  url.NodePortOffset = 31000;
  // For pod 1, route uses the fixed prefix "tollan-http-external" and ignores BrokerPrefix, while
  // loadBalancer uses it and gives "tollan1". The node port is 31000 + 1 + 1 = 31002, and the Port
  // of 443 plays no part there. Without access the address is the pod's own cluster name on 8090.
  for (const auto& c : std::vector<Case>{
           {"none", std::nullopt, url, false, "https://kafka-1.kafka.ns.svc.cluster.local:8090"},
           {"internal listener", std::nullopt, url, true, "http://kafka-1.kafka.ns.svc.cluster.local:8095"},
           {"route", "route", url, false, "https://tollan-http-external1.apps.example.com:443"},
           {"loadBalancer", "loadBalancer", url, false, "https://tollan1.apps.example.com:443"},
           {"nodePort", "nodePort", url, false, "https://nodes.example.com:31002"},
       }) {
    auto r = EvalPod(Resource("kafka", 3), [&](tf::TransformedKafka& kt) {
      kt.ListenerConfigs["internal"] = Listener("internal", 9071);
      tf::TollanService tollan;
      tollan.RestTLS = TLS("tollan");
      // The token is needed even though this test does not look at it: an RBAC record without the
      // key pair is refused, as BadInput shows.
      tollan.TollanToken = Token();
      if (c.access) {
        // The access data stays empty here, unlike for a Kafka listener, because the address is
        // made from AdvertisedURL.
        tollan.ExternalAccess = tf::ExternalAccess{*c.access, {}};
        tollan.AdvertisedURL = c.url;
      }
      // The internal listener replaces the default address: its port 8095 is advertised, with
      // http, although RestTLS is set on the service.
      if (c.internalListener) tollan.ListenerConfigs["internal"] = tf::VanthListenerConfig{{}, 8095, "internal"};
      kt.Authorization.Type = "rbac";
      kt.Authorization.TollanService = tollan;
    }, "kafka-1");
    ASSERT_TRUE(r.ok) << c.name << ": " << r.output;
    EXPECT_EQ(r.value["kafka.properties"]["ostrel.metadata.server.advertised.listeners"], c.want) << c.name;
  }
}


// The key's value in a properties text; "<absent>" when the key is missing.
std::string Key(const std::string& text, const std::string& key) {
  // The "=" belongs to the match, so asking for "ldap.group.member.attribute" does not hit the
  // longer "ldap.group.member.attribute.pattern". The first matching line wins, and further "="
  // signs stay in the value.
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with(key + "=")) return l.substr(key.size() + 1);
  return "<absent>";
}

// Errors of the builder and of rendering come back through the same result, so a caller need not
// know at which of the two stages an input is refused. The builder is gone on return, so cr only
// has to live through the call.
errors::Result<Files> Shared(const v1beta1::Kafka& cr, const Fill& fill) {
  auto kt = std::make_unique<tf::TransformedKafka>();
  kt->CR = &cr;
  fill(*kt);
  auto c = NewKafkaConfigs(std::move(kt));
  if (!c) return std::unexpected(c.error());
  return (*c)->Shared();
}

// Replication starts at three brokers: below that, two brokers included, all factors are 1, and
// from three on they stay at 3 however many brokers there are. The in-sync minimum is one less
// than the factor but at least 1, so 3 gives 2.
TEST(KafkaConfigsTest, ReplicationFactors) {
  for (auto [replicas, factor, isr] :
       std::vector<std::tuple<int, std::string, std::string>>{{0, "1", "1"}, {1, "1", "1"}, {2, "1", "1"},
                                                                {3, "3", "2"}, {5, "3", "2"}}) {
    auto files = Shared(Resource("kafka", replicas), Brokers);
    ASSERT_TRUE(files) << files.error().Text();
    const auto& props = files->at(KafkaPropertiesKey);
    for (const char* k : {"default.replication.factor", "offsets.topic.replication.factor",
                          "transaction.state.log.replication.factor"})
      EXPECT_EQ(Key(props, k), factor) << replicas << " " << k;
    EXPECT_EQ(Key(props, "min.insync.replicas"), isr) << replicas;
    EXPECT_EQ(Key(props, "transaction.state.log.min.isr"), isr) << replicas;
  }
}

// KRaft alone writes process.roles and no protocol version. With the annotation that allows both
// dependencies the same record gives the opposite: the version is written and the role is left
// out.
TEST(KafkaConfigsTest, ProtocolVersionAndMigration) {
  auto kraft = [](tf::TransformedKafka& kt) {
    Brokers(kt);
    KRaft(kt, "ns");
    kt.KRaftConfig->ClusterID = "";
  };
  auto files = Shared(Resource("kafka", 3), kraft);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(Key(files->at(KafkaPropertiesKey), "inter.broker.protocol.version"), "<absent>");
  EXPECT_EQ(Key(files->at(KafkaPropertiesKey), "process.roles"), "broker");
  EXPECT_EQ(files->at(ClusterIDKey), "");
  auto migrating = Resource("kafka", 3);
  migrating.metadata.annotations["platform.ostrel.example/allow-both-kraft-and-zk-dependency"] = "";
  files = Shared(migrating, kraft);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(Key(files->at(KafkaPropertiesKey), "inter.broker.protocol.version"), "2.6");
  EXPECT_EQ(Key(files->at(KafkaPropertiesKey), "process.roles"), "<absent>");
  // An empty protocol version in ZooKeeper mode leaves a key without value.
  files = Shared(Resource("kafka", 3), [](tf::TransformedKafka& kt) {
    Brokers(kt);
    kt.KafkaBrokerConfig.InterBrokerProtocolVersion = "";
  });
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Text(), "failed config validation: missing value for key inter.broker.protocol.version");
}

// The annotation decides which file holds the listener's store settings: without it they are in
// kafka.properties and the dynamic file does not exist.
TEST(KafkaConfigsTest, DynamicConfigs) {
  auto tls = [](tf::TransformedKafka& kt) { kt.ListenerConfigs["internal"] = Listener("internal", 9071, {}, TLS("t")); };
  auto off = Shared(Resource("kafka", 1), tls);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->contains(KafkaDynamicPropertiesKey));
  EXPECT_EQ(Key(off->at(KafkaPropertiesKey), "listener.name.internal.ssl.keystore.location"), "/mnt/sslcerts/t/keystore.jks");
  auto cr = Resource("kafka", 1);
  // The upper-case value shows that the flag is read without regard to case.
  cr.metadata.annotations["platform.ostrel.example/enable-dynamic-configs"] = "TRUE";
  // The override names a key that the builder also renders, so the two files end up with different
  // values and show which of them the override reached.
  cr.spec.configOverrides = v1beta1::ConfigurationOverrides{{}, {}, {"listener.name.internal.ssl.keystore.location=/x"}};
  auto on = Shared(cr, tls);
  ASSERT_TRUE(on);
  EXPECT_EQ(Key(on->at(KafkaDynamicPropertiesKey), "listener.name.internal.ssl.keystore.location"),
            "/mnt/sslcerts/t/keystore.jks");
  // Overrides reach the static file only.
  EXPECT_EQ(Key(on->at(KafkaPropertiesKey), "listener.name.internal.ssl.keystore.location"), "/x");
}

// Kafka reads per-listener keys under the lower-cased listener name: every
// key of a custom listener "External2" lies under "listener.name.external2.",
// whatever its authentication, TLS and LDAPS settings.
TEST(KafkaConfigsTest, ListenerPrefixIsLowerCase) {
  // The listener is put into the record under its mixed-case name; fips and ldap change settings
  // outside the listener that still add keys under its prefix.
  struct Case {
    std::string name;
    tf::ListenerConfig listener;
    bool fips = false;
    std::optional<tf::LdapConfig> ldap = std::nullopt;
    std::vector<std::string> keys;  // after the prefix, sorted
  };
  auto mtls = Listener("External2", 9093, MTLS(), TLS("t"));
  mtls.PrincipalMappingRules = "RULE:^CN=(.*)$/$1/,DEFAULT";
  cred::PlainAuthentication ldapUsers;
  ldapUsers.JaaSConfig = cred::JaaSConfig{true, "/mnt/secrets/ext2/plain.txt"};
  // The five store keys come with TLS on a listener whatever its authentication, so the TLS cases
  // add only what is special to them.
  const std::vector<std::string> stores = {"ssl.key.password", "ssl.keystore.location", "ssl.keystore.password",
                                           "ssl.truststore.location", "ssl.truststore.password"};
  // Sorting is needed because the keys are compared in the order of the file, which is sorted by
  // key.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  // FIPS adds the store types and the manager algorithms to the mTLS case. The LDAPS listener has
  // no TLS of its own, so its store keys appear only under "ldap.ssl.", taken from the LDAP
  // connection.
  const Case cases[] = {
      {"plain over tls", Listener("External2", 9093, PlainUsers("ext2"), TLS("t")), false, std::nullopt,
       with({"plain.sasl.jaas.config", "sasl.enabled.mechanisms", "sasl.mechanism"}, stores)},
      {"mtls under fips", mtls, true, std::nullopt,
       with({"ssl.client.auth", "ssl.keymanager.algorithm", "ssl.keystore.type", "ssl.principal.mapping.rules",
             "ssl.trustmanager.algorithm", "ssl.truststore.type"},
            stores)},
      {"oauth", Listener("External2", 9093, OAuthKafka("ext2-oauth")), false, std::nullopt,
       {"oauthbearer.sasl.jaas.config", "oauthbearer.sasl.server.callback.handler.class", "principal.builder.class",
        "sasl.enabled.mechanisms", "sasl.mechanism", "sasl.oauthbearer.expected.audience",
        "sasl.oauthbearer.jwks.endpoint.url", "sasl.oauthbearer.sub.claim.name"}},
      {"ldap over ldaps", Listener("External2", 9093, Auth("ldap", ldapUsers)), false,
       tf::LdapConfig{MTLS(), TLS("ldap"), "ldaps://ldap.example.com:636"},
       {"ldap.java.naming.security.protocol", "ldap.ssl.key.password", "ldap.ssl.keystore.location",
        "ldap.ssl.keystore.password", "ldap.ssl.truststore.location", "ldap.ssl.truststore.password",
        "plain.sasl.jaas.config", "plain.sasl.server.callback.handler.class", "sasl.enabled.mechanisms",
        "sasl.mechanism"}},
  };
  const std::string prefix = "listener.name.external2.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cr = Resource("kafka", 1);
    if (c.fips) cr.spec.fips = v1beta1::FIPS{true};
    // The LDAP settings are left at their defaults but have to exist, or the LDAP case would fail
    // with the missing configurations error.
    cr.spec.identityProvider = v1beta1::IdentityProvider{};
    cr.spec.identityProvider->ldap = v1beta1::LdapService{};
    auto files = Shared(cr, [&](tf::TransformedKafka& kt) {
      kt.ListenerConfigs["External2"] = c.listener;
      kt.LdapConfig = c.ldap;
    });
    ASSERT_TRUE(files) << files.error().Text();
    const auto& props = files->at(KafkaPropertiesKey);
    // The name in "listeners" is upper-cased, while the keys below use the lower-cased form of the
    // same name.
    EXPECT_EQ(Key(props, "listeners"), "EXTERNAL2://:9093");
    std::vector<std::string> keys;
    std::istringstream lines(props);
    for (std::string l; std::getline(lines, l);) {
      const std::string key = l.substr(0, l.find('='));
      // The filter ignores case on purpose: a key under "listener.name.External2." is then caught
      // by the next check instead of being skipped unseen.
      if (!AsciiLower(key).starts_with(prefix)) continue;
      EXPECT_TRUE(key.starts_with(prefix)) << key;
      keys.push_back(key.substr(prefix.size()));
    }
    EXPECT_EQ(keys, c.keys) << props;
  }
}

// A group member attribute without its pattern writes no pattern key: a key
// without value would fail the merge, and the authorizer takes an absent
// pattern as the empty one.
TEST(KafkaConfigsTest, LdapGroupMemberAttributePattern) {
  for (const std::string pattern : {"", "uid=(.*),ou=users,dc=example,dc=com"}) {
    SCOPED_TRACE(pattern);
    auto cr = Resource("kafka", 1);
    cr.spec.identityProvider = v1beta1::IdentityProvider{};
    cr.spec.identityProvider->ldap = v1beta1::LdapService{};
    cr.spec.identityProvider->ldap->configurations.groupMemberAttribute = "member";
    cr.spec.identityProvider->ldap->configurations.groupMemberAttributePattern = pattern;
    auto files = Shared(cr, [](tf::TransformedKafka& kt) {
      Brokers(kt);
      // No authentication is set, so LdapSetting sees an empty type and asks for no TLS.
      kt.LdapConfig = tf::LdapConfig{{}, {}, "ldap://ldap.example.com:389"};
    });
    ASSERT_TRUE(files) << files.error().Text();
    const auto& props = files->at(KafkaPropertiesKey);
    EXPECT_EQ(Key(props, "ldap.group.member.attribute"), "member");
    // The pattern has "=" signs of its own; Key cuts only after the key, so the value compares
    // whole.
    EXPECT_EQ(Key(props, "ldap.group.member.attribute.pattern"), pattern.empty() ? "<absent>" : pattern);
  }
}

// Text and kind are both compared exactly. Errors made without an explicit kind are expected as
// KindUnexpected, so giving such an error a kind changes the result here.
TEST(KafkaConfigsTest, BadInput) {
  struct Case {
    std::string name;
    Fill fill;
    std::string want;
    errors::Kind kind;
  };
  // The credential is there but its JaaSConfig is not set, which is the state the replication case
  // needs.
  auto oauthNoJaas = Auth("oauth", cred::OAuthKafkaAuthentication{});
  // The smallest RBAC setup that gets past the token check, so that the SSO cases fail on SSO and
  // not before.
  auto tollanService = [](tf::TransformedKafka& kt) {
    kt.Authorization.Type = "rbac";
    kt.Authorization.TollanService = tf::TollanService{};
    kt.Authorization.TollanService->TollanToken = Token();
  };
  std::vector<Case> cases = {
      {"listener name", [](tf::TransformedKafka& kt) { kt.ListenerConfigs["a,b"] = Listener("a,b", 1); },
       "listener name \"a,b\" is not allowed", errors::KindInputValidationError},
      {"listener names equal ignoring case",
       [](tf::TransformedKafka& kt) {
         // In byte order "EXT" sorts before "ext", so the error names "ext", the second of the
         // pair, although it is inserted first.
         kt.ListenerConfigs["ext"] = Listener("ext", 1);
         kt.ListenerConfigs["EXT"] = Listener("EXT", 2);
       },
       "listener name \"ext\" is not allowed", errors::KindInputValidationError},
      {"external access data",
       [](tf::TransformedKafka& kt) {
         auto l = Listener("external", 9092);
         // The type says route while the data is a NodePort.
         l.External = tf::ExternalAccess{"route", v1beta1::NodePort{}};
         kt.ListenerConfigs["external"] = l;
       },
       "listener \"external\": external access data does not match \"route\"", errors::KindUnexpected},
      {"oauth replication without jaas",
       [&](tf::TransformedKafka& kt) { kt.ListenerConfigs["replication"] = Listener("replication", 9072, oauthNoJaas); },
       "JaaSConfig cannot be nil for OAuthKafkaAuthentication", errors::KindUnexpected},
      {"zookeeper client mtls without tls",
       [](tf::TransformedKafka& kt) {
         kt.DependencyConfig.Endpoint = "zk:2181";
         kt.ZkAuth = MTLS();
       },
       "zookeeper client: missing tls configuration for mtls authentication", errors::KindInputValidationError},
      {"reporter mtls without tls", [](tf::TransformedKafka& kt) { kt.MetricReporterAuth = MTLS(); },
       "metric-reporter tls configuration required for mtls authentication", errors::KindUnexpected},
      {"ldap mtls without tls",
       [](tf::TransformedKafka& kt) { kt.LdapConfig = tf::LdapConfig{MTLS(), {}, "ldap://ldap:389"}; },
       "ldap mutual authentication: tls configuration is required", errors::KindUnexpected},
      {"ldap without search settings",
       [](tf::TransformedKafka& kt) { kt.LdapConfig = tf::LdapConfig{{}, {}, "ldap://ldap:389"}; },
       "missing identityProvider.ldap.configurations", errors::KindInputValidationError},
      {"sso without settings",
       [&](tf::TransformedKafka& kt) {
         tollanService(kt);
         kt.Authorization.TollanService->Sso = tf::OidcConfig{};
       },
       "missing sso.configurations or oidc.configuration struct", errors::KindInputValidationError},
      {"tollan without key pair",
       [](tf::TransformedKafka& kt) {
         kt.Authorization.Type = "rbac";
         kt.Authorization.TollanService = tf::TollanService{};
       },
       "tollan token key pair is missing", errors::KindInputValidationError},
  };
  for (const auto& c : cases) {
    auto files = Shared(Resource("kafka", 1), c.fill);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().Text(), c.want) << c.name;
    EXPECT_EQ(errors::GetKind(files.error()), c.kind) << c.name;
  }
  // SSO whose client credential is not an OIDC one.
  auto cr = Resource("kafka", 1);
  // The OIDC settings are present this time, so the check for missing settings passes and the
  // bearer credential is refused by OidcSetting.
  cr.spec.services = v1beta1::KafkaServices{};
  cr.spec.services->tollan = v1beta1::MetaDataServer{};
  cr.spec.services->tollan->provider.oidc = v1beta1::OidcService{};
  auto files = Shared(cr, [&](tf::TransformedKafka& kt) {
    tollanService(kt);
    kt.Authorization.TollanService->Sso = tf::OidcConfig{Bearer("/mnt/secrets/x/bearer.txt")};
  });
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Text(), "sso authentication requires an oidc client credential");
}

// Equal records give equal bytes, whatever order their maps were filled in;
// the configuration hash leaves the dynamic file out.
TEST(KafkaConfigsTest, StableOutputAndHash) {
  auto loaded = LoadResource<v1beta1::Kafka>(CaseDir("kafka", "tls-sasl"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const auto& cr = *loaded;
  auto forward = SharedAndPod(*Build(cr, Cases().at("tls-sasl")));
  auto reversed = SharedAndPod(*Build(cr, [](tf::TransformedKafka& kt) {
    tf::TransformedKafka tmp;
    // The record is later replaced as a whole by tmp, pointer to the resource included, so tmp
    // needs CR as well.
    tmp.CR = kt.CR;
    Cases().at("tls-sasl")(tmp);
    // Walking backwards inserts the largest name first. Each further name is smaller than those
    // already there, so begin() is the right hint.
    for (auto it = tmp.ListenerConfigs.rbegin(); it != tmp.ListenerConfigs.rend(); ++it)
      kt.ListenerConfigs.emplace_hint(kt.ListenerConfigs.begin(), *it);
    tmp.ListenerConfigs.clear();
    // The listeners are set aside before the assignment overwrites kt and put back after it;
    // otherwise the map filled in reverse would be lost.
    auto listeners = std::move(kt.ListenerConfigs);
    kt = std::move(tmp);
    kt.ListenerConfigs = std::move(listeners);
  }));
  EXPECT_EQ(forward, reversed);
  // The hash is taken over a whole ConfigMap, so the files are wrapped in one first.
  auto hash = [](const Files& f) {
    nlohmann::ordered_json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"data", nlohmann::ordered_json::object()}};
    for (const auto& [k, v] : f) cm["data"][k] = v;
    return ostrel::common::GetConfigMapHash(cm);
  };
  auto changed = forward;
  // One more line in the dynamic file must not move the hash, since such a change does not call
  // for a restart.
  changed[KafkaDynamicPropertiesKey] += "listener.name.internal.ssl.key.password=other\n";
  EXPECT_EQ(hash(changed), hash(forward));
  // With dynamic configuration off the same settings are in kafka.properties.
  auto off = cr;
  // Clearing the annotations turns dynamic configuration off; the copy keeps cr as it was for the
  // earlier results.
  off.metadata.annotations.clear();
  auto folded = SharedAndPod(*Build(off, Cases().at("tls-sasl")));
  EXPECT_FALSE(folded.contains(KafkaDynamicPropertiesKey));
  EXPECT_NE(hash(folded), hash(forward));
}

// Texts the store holds twice must stay identical.
TEST(TemplatesTest, IdenticalTexts) {
  // A path that cannot be opened or read gives no value, which lets the loop below pass over
  // components without such a template.
  auto stored = [](const std::string& path) -> std::optional<std::string> {
    auto f = Assets().Open(path);
    if (!f) return std::nullopt;
    auto text = f->ReadAll();
    if (!text) return std::nullopt;
    return *text;
  };
  EXPECT_EQ(stored("kafka/templates/authorization/tollan-client-dynamic.tmpl"),
            stored("kraftcontroller/templates/authorization/tollan-client-dynamic.tmpl"));
  auto zk = stored("zookeeper/templates/jolokia-access-control.tmpl");
  ASSERT_TRUE(zk);
  // The byte count pins the text itself: an edit made to all copies alike still fails here if it
  // changes the length.
  EXPECT_EQ(zk->size(), 215u);
  // The application components' policies (built elsewhere) are the same text.
  for (const char* c : {"connect", "vigilo", "kafkaportico", "quarndb", "lexicor"})
    if (auto other = stored(std::string(c) + "/templates/jolokia-access-control.tmpl")) {
      EXPECT_EQ(*other, *zk) << c;
    }
  EXPECT_EQ(stored("kafka/templates/diskUsageAgentConfig.tmpl"), stored("common/templates/disk-usage.tmpl"));
  EXPECT_EQ(stored("zookeeper/templates/diskUsageAgent.tmpl"), stored("common/templates/disk-usage.tmpl"));
}

}  // namespace
}  // namespace ostrel::config::kafka

/*
 * Exercises class and endpoint resolution against fakes, with no Kubernetes client involved. World
 * holds the resources and the log of lookups; FakeDiscovery answers from it, and
 * FakeAuthentication notes on whose behalf it was made. ResolutionTest wires both into the
 * Collaborators that each test passes in. A test fills world, calls the function under test and
 * compares the result, the error kind or the recorded lookups and owners; since the discovery fake
 * refers to world, it can be changed between calls.
 */
#include "pkg/transformers/day2/kafkarest/kafkarest.h"

#include <gtest/gtest.h>

#include "pkg/transformers/authentication/testing/unused.h"
#include "pkg/transformers/discovery/testing/unused.h"

namespace ostrel::transformers::day2::kafkarest {
namespace {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// A discovery collaborator over resources held in memory, with the lookup
// rules its implementation gives (the workload kit builds that one).
struct World {
  std::vector<v1beta1::KafkaRestClass> classes;
  std::vector<v1beta1::Kafka> kafkas;
  std::vector<std::pair<std::string, std::string>> lookups;  // what was asked: "class"/"kafka", "ns/name"
};

// Reads the World it was given by reference, so a new instance for each call still sees the same
// resources and adds to the same log.
class FakeDiscovery final : public discovery::testing::Unused {
 public:
  explicit FakeDiscovery(World& w) : w_(w) {}
  discovery::Found<v1beta1::KafkaRestClass> KafkaRestClass(std::string_view name, std::string_view ns) override {
    w_.lookups.push_back({"class", std::string(ns) + "/" + std::string(name)});
    if (name.empty()) return {std::nullopt, errors::E(errors::KindInputValidationError, "missing kafkarestclass name")};
    for (const auto& c : w_.classes) {
      if (c.metadata.name != name || c.metadata.namespace_ != ns) continue;
      // A class without an endpoint is returned together with its error, which gives the code
      // under test a resource it has to ignore.
      if (c.status.endpoint.empty())
        return {c, errors::E(errors::KindDiscoveryIssue,
                             "kafkarestclass [" + std::string(name) + "] failed to discovery the kafka cluster endpoint")};
      return {c, {}};
    }
    return {std::nullopt,
            errors::E(errors::KindKafkaRestClassNotFound, "kafkarestclass " + std::string(name) + " not found")};
  }
  KafkaLookup KafkaCluster(std::string_view name, std::string_view ns) override {
    w_.lookups.push_back({"kafka", std::string(ns) + "/" + std::string(name)});
    std::vector<const v1beta1::Kafka*> found;
    // An empty name matches each Kafka in the namespace, so it finds a cluster only if there is
    // exactly one there.
    for (const auto& k : w_.kafkas)
      if (k.metadata.namespace_ == ns && (name.empty() || k.metadata.name == name)) found.push_back(&k);
    if (found.empty())
      return {std::nullopt, errors::E(errors::KindDiscoveryIssue, "kafka cluster not found in namespace " + std::string(ns))};
    if (found.size() > 1)
      return {std::nullopt, errors::E(errors::KindDiscoveryIssue,
                                      "multiple kafka cluster found in cluster to connect in namespace " + std::string(ns))};
    // Zero ready replicas fails the lookup but still returns the Kafka. The phase isn't read here;
    // that check belongs to KafkaRestEndpoint.
    if (found[0]->status.readyReplicas == 0)
      return {*found[0], errors::E(errors::KindClusterProvisioning, "waiting for at-least one kafka pod availability")};
    return {*found[0], {}};
  }

 private:
  World& w_;
};

// Records its owner in the constructor, so an entry in owners means that a reader was asked for,
// whether or not credentials were then read.
class FakeAuthentication final : public authentication::testing::Unused {
 public:
  explicit FakeAuthentication(std::vector<std::string>* owners, std::string owner) {
    owners->push_back(std::move(owner));
  }
  errors::Result<tf::AuthenticationConfig> Day2RestClientAuthentication(
      const std::optional<v1beta1::Day2RestClientAuthentication>& s) override {
    cred::BasicAuthentication b;
    b.Data = {"user", "pw"};
    return tf::AuthenticationConfig{true, b, s ? s->type : ""};
  }
};

// The cluster id is fixed, while spec stays empty: a class from here has no explicit endpoint,
// credentials or cluster reference until a test adds them.
v1beta1::KafkaRestClass Class(std::string ns, std::string name, std::string endpoint) {
  v1beta1::KafkaRestClass c;
  c.apiVersion = "platform.ostrel.example/v1beta1";
  c.kind = "KafkaRestClass";
  c.metadata.namespace_ = std::move(ns);
  c.metadata.name = std::move(name);
  c.status.endpoint = std::move(endpoint);
  c.status.kafkaClusterID = "cluster-id";
  return c;
}

// The defaults describe a cluster that passes both the lookup and the phase check: three ready
// replicas in phase "RUNNING", with a kafka-rest endpoint made from its name.
v1beta1::Kafka Kafka(std::string ns, std::string name, std::string phase = "RUNNING", int ready = 3) {
  v1beta1::Kafka k;
  k.metadata.namespace_ = std::move(ns);
  k.metadata.name = std::move(name);
  k.status.phase = std::move(phase);
  k.status.readyReplicas = ready;
  k.status.services["kafka-rest"].internalEndpoint = "http://" + k.metadata.name + ".svc:8090";
  return k;
}

class ResolutionTest : public ::testing::Test {
 protected:
  ResolutionTest() {
    // Both lambdas capture the fixture, whose world and owners are declared before c and so
    // outlive it.
    c.Discovery = [this] { return std::make_unique<FakeDiscovery>(world); };
    c.Readers.Authentication = [this](const secrets::Resource& r) {
      return std::make_unique<FakeAuthentication>(&owners, r.kind + " " + r.metadata.namespace_ + "/" + r.metadata.name);
    };
  }
  World world;
  std::vector<std::string> owners;  // on whose behalf credentials were read
  Collaborators c;
};

TEST_F(ResolutionTest, ClassReferences) {
  // Two classes share the name "named", so a reference that loses its namespace would pick the
  // wrong one.
  world.classes = {Class("apps", "default", "https://a:8090"), Class("apps", "named", "https://n:8090"),
                   Class("shared", "named", "https://s:8090")};
  // One Kafka in each namespace keeps the unnamed cluster lookup from being ambiguous. Both carry
  // the same name, so only the namespace tells them apart.
  world.kafkas = {Kafka("apps", "kafka"), Kafka("shared", "kafka")};
  struct Case {
    std::string name;
    std::optional<v1beta1::KafkaRestClassRef> ref;
    std::string want;  // "namespace/name"
  } cases[] = {
      {"no reference: default in the own namespace", std::nullopt, "apps/default"},
      {"an empty name", v1beta1::KafkaRestClassRef{"", ""}, "apps/default"},
      {"a name", v1beta1::KafkaRestClassRef{"named", ""}, "apps/named"},
      {"another namespace", v1beta1::KafkaRestClassRef{"named", "shared"}, "shared/named"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The calling namespace is "apps" in each case. For the last one the class is found in
    // "shared", and with no cluster reference the Kafka is looked up as "shared/": an empty name
    // in the class's namespace.
    auto info = GetKafkaRestClassInfo(c, {}, cs.ref ? &*cs.ref : nullptr, "apps", 180);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->KafkaRestClass, cs.want);
    ASSERT_TRUE(info->KafkaCluster);
    // The cluster behind a class lives in the class's namespace.
    EXPECT_EQ(info->KafkaCluster->metadata.namespace_, cs.want.substr(0, cs.want.find('/')));
    EXPECT_EQ(info->KafkaClusterId, "cluster-id");
    EXPECT_TRUE(info->HttpClientConfig->TLSEnabled);
    EXPECT_EQ(info->HttpClientConfig->TimeoutInSecond, 180);
    EXPECT_FALSE(info->Auth);
  }
  // Lookup failures come back with their kinds.
  v1beta1::KafkaRestClassRef missing{"missing", ""};
  auto r = GetKafkaRestClassInfo(c, {}, &missing, "apps", 180);
  EXPECT_EQ(r.error().Text(), "kafkarestclass missing not found");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindKafkaRestClassNotFound);
  // This class exists but has no endpoint, so the kind is a discovery issue rather than not found.
  world.classes.push_back(Class("apps", "pending", ""));
  v1beta1::KafkaRestClassRef pending{"pending", ""};
  r = GetKafkaRestClassInfo(c, {}, &pending, "apps", 180);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindDiscoveryIssue);
}

TEST_F(ResolutionTest, ClassesWithAnEndpointOrAClusterReference) {
  auto explicitClass = Class("apps", "default", "https://status:8090");
  explicitClass.spec.kafkaRest.emplace();
  explicitClass.spec.kafkaRest->endpoint = "https://spec:8090";
  explicitClass.spec.kafkaRest->authentication.emplace();
  explicitClass.spec.kafkaRest->authentication->type = "basic";
  world.classes = {explicitClass};
  auto info = GetKafkaRestClassInfo(c, {}, nullptr, "apps", 30);
  ASSERT_TRUE(info) << info.error().Text();
  // An explicit endpoint in spec.kafkaRest skips the cluster lookup; world holds no Kafka, so a
  // lookup would have failed.
  EXPECT_FALSE(info->KafkaCluster);
  EXPECT_EQ(info->Endpoint, "https://status:8090");  // the status's, not the spec's
  ASSERT_TRUE(info->Auth);
  EXPECT_EQ(info->Auth->Type, "basicCredentials");
  // One entry, naming the class: credentials are read on its behalf, not for the resource that
  // refers to it.
  EXPECT_EQ(owners, std::vector<std::string>{"KafkaRestClass apps/default"});

  // Without an endpoint: the Kafka of the cluster reference, or the only one.
  auto refClass = Class("apps", "default", "http://status:8090");
  // The reference names both parts, so the lookup is for other/second although the class lives in
  // "apps".
  refClass.spec.kafkaClusterRef = v1beta1::Day1ClusterRef{"second", "other"};
  world.classes = {refClass};
  world.kafkas = {Kafka("apps", "first"), Kafka("other", "second")};
  info = GetKafkaRestClassInfo(c, {}, nullptr, "apps", 30);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->KafkaCluster->metadata.name, "second");
  EXPECT_FALSE(info->HttpClientConfig->TLSEnabled);
  world.classes = {Class("apps", "default", "http://status:8090")};
  // With no cluster reference the name is empty and both match, which the lookup refuses to settle
  // by picking one.
  world.kafkas = {Kafka("apps", "one"), Kafka("apps", "two")};
  auto two = GetKafkaRestClassInfo(c, {}, nullptr, "apps", 30);
  EXPECT_EQ(two.error().Text(), "multiple kafka cluster found in cluster to connect in namespace apps");
  // The kind comes from the zero ready replicas, not from the phase: GetKafkaRestClassInfo doesn't
  // look at the phase.
  world.kafkas = {Kafka("apps", "one", "PROVISIONING", 0)};
  auto notReady = GetKafkaRestClassInfo(c, {}, nullptr, "apps", 30);
  EXPECT_EQ(errors::GetKind(notReady.error()), errors::KindClusterProvisioning);
}

TEST_F(ResolutionTest, Endpoints) {
  // An explicit endpoint wins, and nothing is read.
  v1beta1::Day2HttpRestRef rest;
  rest.endpoint = "https://explicit:8090";
  v1beta1::Day1ClusterRef cluster{"kafka", ""};
  auto e = KafkaRestEndpoint(c, &rest, &cluster, "apps", {});
  EXPECT_EQ(e.endpoint, "https://explicit:8090");
  EXPECT_FALSE(e.kafka || e.err);
  EXPECT_TRUE(world.lookups.empty());

  auto rbac = Kafka("apps", "kafka");
  rbac.status.authorizationType = "rbac";
  auto noService = Kafka("apps", "kafka");
  noService.status.services.clear();
  auto noEndpoint = Kafka("apps", "kafka");
  noEndpoint.status.services["kafka-rest"].internalEndpoint.clear();
  v1beta1::Day2HttpRestRef withAuth;
  withAuth.authentication.emplace();
  v1beta1::Day2HttpRestRef withoutAuth;
  // For a success the expected error is empty: its text is "" and its kind reads as
  // KindUnexpected. The provisioning case keeps three ready replicas, so it gets past the lookup
  // and fails on the phase check.
  struct Case {
    std::string name;
    v1beta1::Kafka kafka;
    const v1beta1::Day2HttpRestRef* rest;
    std::string endpoint;
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"running", Kafka("apps", "kafka"), nullptr, "http://kafka.svc:8090", errors::KindUnexpected, ""},
      {"provisioning", Kafka("apps", "kafka", "PROVISIONING"), nullptr, "", errors::KindClusterProvisioning,
       "kafka cluster [kafka] in not in running state"},
      {"no kafka-rest service", noService, nullptr, "", errors::KindDiscoveryIssue,
       "kafka tollan/restApi service not available in kafka cluster [kafka] status API"},
      {"no endpoint", noEndpoint, nullptr, "", errors::KindDiscoveryIssue,
       "restApi endpoint in kafka cluster [kafka] status API not found"},
      {"rbac without a reference", rbac, nullptr, "http://kafka.svc:8090", errors::KindInputValidationError,
       "authentication is enabled for kafka rest api for a cluster [kafka]"},
      {"rbac with a reference lacking authentication", rbac, &withoutAuth, "http://kafka.svc:8090",
       errors::KindInputValidationError, "authentication is enabled for kafka rest api for a cluster [kafka]"},
      {"rbac with authentication", rbac, &withAuth, "http://kafka.svc:8090", errors::KindUnexpected, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    world.kafkas = {cs.kafka};
    auto r = KafkaRestEndpoint(c, cs.rest, &cluster, "apps", {});
    EXPECT_EQ(r.endpoint, cs.endpoint);
    ASSERT_TRUE(r.kafka);  // the resource comes back with its errors
    EXPECT_EQ(r.err.Text(), cs.text);
    EXPECT_EQ(errors::GetKind(r.err), cs.kind);
  }
  // The lookup's own failure comes back unchanged.
  world.kafkas.clear();
  // With no cluster reference the lookup gets an empty name and "apps", which is logged as
  // "apps/".
  auto r = KafkaRestEndpoint(c, nullptr, nullptr, "apps", {});
  EXPECT_EQ(r.err.Text(), "kafka cluster not found in namespace apps");
  EXPECT_EQ(world.lookups.back().second, "apps/");
}

}  // namespace
}  // namespace ostrel::transformers::day2::kafkarest

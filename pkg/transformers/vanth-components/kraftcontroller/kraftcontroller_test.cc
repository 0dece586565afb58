#include "pkg/transformers/vanth-components/kraftcontroller/kraftcontroller.h"

#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "pkg/k8s/typed.h"
#include "pkg/network/network.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "pkg/transformers/vanth-components/application/testing/golden.h"

namespace ostrel::transformers::vanth_components::kraftcontroller {
namespace {

namespace fake = application::testing;
namespace km = ::ostrel::workflow::kraftmigration;
namespace tf = ::ostrel::common::transformed;
using controller_pkg::Type;
// The metadata names of a list of objects.
std::vector<std::string> Names(const controller_pkg::Objects& list) {
  // Keeps the order of the list, so a comparison with the result also pins the order in which the
  // builder emits its objects.
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o["metadata"]["name"]);
  return out;
}

// Each golden case is a directory below this one with resource.json, objects.json and status.json.
const std::string kTestdata = OSTREL_KRAFT_TESTDATA;
// A lower-case version-4 UUID of 36 characters. Its first 16, "0a1b2c3d-4e5f-4a", are what the
// derived cluster id encodes.
constexpr char kUid[] = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// The running quorum's cluster id as Jolokia would report it.
class FakeFetcher final : public km::MetricsFetcher {
 public:
  errors::Result<std::string> FetchKafkaClusterId(const http::RequestContext&, std::string_view,
                                                  std::string_view) override {
    // Counted before the error check, so a failed request counts as asked too.
    ++asked;
    // A set err wins over id. With neither set, the answer is a successful but empty id.
    if (err) return std::unexpected(err);
    return id;
  }
  errors::Result<std::int64_t> fetchKRaftControllerMigrationState(const http::RequestContext&, std::string_view,
                                                                  std::string_view) override {
    // Fails instead of inventing a value, so a builder that came to depend on this call would get
    // no usable answer.
    return errors::Fail("not used");
  }
  errors::Result<std::string> fetchVersion(const http::RequestContext&, std::string_view, std::string_view) override {
    return errors::Fail("not used");
  }
  std::string id;
  errors::ErrorValue err;
  int asked = 0;
};

// Cases patch this spec, so whatever they leave alone comes from here. Expectations that depend on
// three replicas rest on this value.
json::Value BaseSpec() {
  return {{"replicas", 3},
          {"image", {{"application", "ostrel/server:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
          {"dataVolumeCapacity", "10Gi"}};
}

// Builds the typed resource from BaseSpec() and the patch. The uid is set because the cluster id
// is derived from it when neither status nor spec has one. A null status leaves the field out
// altogether, as on a resource that was never reconciled.
v1beta1::KRaftController Resource(const json::Value& patch, json::Value annotations = json::Value::object(),
                                  const json::Value& status = json::Value()) {
  json::Value obj = fake::MakeObject("KRaftController", BaseSpec(), patch, std::move(annotations));
  obj["metadata"]["uid"] = kUid;
  if (!status.is_null()) obj["status"] = status;
  auto cr = k8s::FromObject<v1beta1::KRaftController>(obj);
  // The streamed part is evaluated only when the check fails, so error() is read only when there
  // is an error.
  EXPECT_TRUE(cr) << cr.error().Text();
  // EXPECT does not leave the function, so a failed decode still has to return something; the
  // empty resource lets the calling test go on after the recorded failure.
  return cr ? *cr : v1beta1::KRaftController{};
}

// The harness takes a plain function, which cannot carry a fixture's state. The static pointer
// current bridges that: the constructor sets it, New() reads the fetcher through it, and the
// destructor clears it. This works for one live fixture at a time.
class KRaftBuild : public ::testing::Test {
 protected:
  KRaftBuild() : h(&New) { current = this; }
  ~KRaftBuild() override { current = nullptr; }
  // Has the parameters the harness calls with and adds the fetcher as the last argument. Builder
  // and test then share one fetcher, so the test can set its answer and read its count.
  static errors::Result<std::unique_ptr<Transformer>> New(const v1beta1::KRaftController& cr,
                                                          const kube::Writer& client, const kube::Reader& reader,
                                                          log::Logger log, transformers::Options o,
                                                          const transformers::Collaborators& make) {
    return NewKRaftControllerTransformer(cr, client, reader, std::move(log), std::move(o), make, current->fetcher);
  }
  static inline KRaftBuild* current = nullptr;
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  // Must stay declared before w: members are initialised in order of declaration, and w refers
  // into this object.
  fake::Harness<Transformer, v1beta1::KRaftController> h;
  fake::World& w = h.w;
};

TEST_F(KRaftBuild, GoldenObjects) {
  w.owner = "kraftcontroller";
  for (const char* name : {"plain", "tls_sasl", "rbac"}) {
    auto doc = fake::ReadJSON(kTestdata + "/" + name + "/resource.json");
    ASSERT_TRUE(doc) << doc.error().Text();
    auto cr = k8s::FromObject<v1beta1::KRaftController>(*doc);
    ASSERT_TRUE(cr) << cr.error().Text();
    // Taken before the render, so that a change made to cr by the builder would show against this
    // copy.
    const v1beta1::KRaftController before = *cr;
    std::unique_ptr<Transformer> b;
    auto m = h.Render(*cr, &b);
    ASSERT_TRUE(b) << name;
    EXPECT_EQ(fake::CompareGolden(kTestdata + "/" + name + "/objects.json", fake::ObjectsDocument(m)), "") << name;
    // Every credential and store file the configuration names is mounted.
    EXPECT_EQ(fake::UnmountedFiles(m), std::vector<std::string>{}) << name;
    // The builder never changes the resource it was given.
    EXPECT_EQ(k8s::ToObject(*cr), k8s::ToObject(before)) << name;
    // A copy of the rendered StatefulSet, so the status added below does not alter the objects in
    // m.
    json::Value sts = m[Type::K8sStatefulSetType].at(0);
    // Stands for a finished rollout: all three replicas are ready, which is what gives the RUNNING
    // phase checked below.
    sts["status"] = {{"readyReplicas", 3}, {"currentReplicas", 3}, {"replicas", 3}};
    v1beta1::KRaftControllerStatus st;
    b->Status(sts, st);
    json::Value stDoc = json::Encode(st);
    // Conditions carry times; the rest is compared.
    stDoc.erase("conditions");
    EXPECT_EQ(fake::CompareGolden(kTestdata + "/" + name + "/status.json", stDoc), "") << name;
    EXPECT_EQ(st.phase, "RUNNING");
  }
}

TEST_F(KRaftBuild, InputErrors) {
  struct Case {
    const char* name;
    json::Value patch;
    json::Value annotations;
    // Compared exactly, leading space included. An empty text accepts any refusal that has a
    // message, as in the case whose annotation is not JSON.
    std::string text;
    errors::Kind kind;
  } cases[] = {
      {"unknown authorization", {{"authorization", {{"type", "RBAC"}}}}, json::Value::object(),
       "authorization type RBAC not implemented yet", errors::KindInputValidationError},
      {"tollan without rbac",
       {{"authorization", {{"type", "simple"}}},
        {"dependencies", {{"tollanKafkaCluster", {{"bootstrapEndpoint", "kafka:9071"}}}}}},
       json::Value::object(), "spec.dependencies.tollanKafkaCluster requires spec.authorization.type: rbac",
       errors::KindInputValidationError},
      {"tollan without authorization", {{"dependencies", {{"tollanKafkaCluster", {{"bootstrapEndpoint", "kafka:9071"}}}}}},
       json::Value::object(), "spec.dependencies.tollanKafkaCluster requires spec.authorization.type: rbac",
       errors::KindInputValidationError},
      {"rbac tollan without endpoint",
       {{"authorization", {{"type", "rbac"}}}, {"dependencies", {{"tollanKafkaCluster", json::Value::object()}}}},
       json::Value::object(), " spec.dependencies.tollanKafkaCluster.bootstrapEndpoint must be configured",
       errors::KindInputValidationError},
      {"identity provider type", {{"identityProvider", {{"type", "oauth"}}}}, json::Value::object(),
       "only support ldap type for spec.identityProvider.type", errors::KindInputValidationError},
      {"identity provider without ldap", {{"identityProvider", {{"type", "ldap"}}}}, json::Value::object(),
       "missing spec.identityProvider.ldap struct", errors::KindInputValidationError},
      {"reporter without endpoint", {{"metricReporter", {{"enabled", true}}}}, json::Value::object(),
       "metrics reporter requires bootstrapEndpoint", errors::KindInputValidationError},
      {"ldap listener without provider",
       {{"listeners", {{"controller", {{"authentication", {{"type", "ldap"}}}}}}}}, json::Value::object(),
       "listener type ldap requires ldap identity provider", errors::KindInputValidationError},
      {"ldap listener without jaas",
       {{"listeners", {{"controller", {{"authentication", {{"type", "ldap"}}}}}}},
        {"identityProvider", {{"type", "ldap"}, {"ldap", {{"address", "ldap://ldap:389"}}}}}},
       json::Value::object(),
       "controller listener requires authentication.jaasConfig or authentication.jaasConfigPassThrough",
       errors::KindInputValidationError},
      {"uuid-like spec cluster id", {{"clusterID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3"}}, json::Value::object(),
       "clusterId must be base64 encoded", errors::KindInputValidationError},
      {"offset below 100", json::Value::object(), {{BrokerIdOffsetAnnotation, "99"}},
       "node offset id can't be less than 100 on kraft controller", errors::KindInputValidationError},
      {"negative offset", json::Value::object(), {{BrokerIdOffsetAnnotation, "-1"}},
       "broker offset id can't be negative", errors::KindInputValidationError},
      {"dependency annotation no json", json::Value::object(),
       {{"platform.ostrel.example/kraft-migration-kraft-controller-dependency-spec", "{not json"}}, "",
       errors::KindInputValidationError},
  };
  // The UUID-like cluster id has 35 characters, three more than a multiple of four. Its last
  // character, "3", has the value 55 (binary 110111), and the two lowest bits fit into no whole
  // byte. Encoding writes them as zero, so the text cannot come back unchanged and is refused.
  for (const auto& c : cases) {
    // Reset for each case, so a kind left over from the case before cannot satisfy the check.
    errors::Kind kind{};
    const std::string text = h.Refusal(Resource(c.patch, c.annotations), &kind);
    if (c.text.empty())
      EXPECT_FALSE(text.empty()) << c.name;
    else
      EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  // An offset other than the stored one.
  errors::Kind kind{};
  // Both 200 and 300 are above the minimum of 100, so only the change against the stored offset
  // can cause this refusal.
  EXPECT_EQ(h.Refusal(Resource({}, {{BrokerIdOffsetAnnotation, "300"}}, {{"brokerIdOffset", 200}}), &kind),
            "forbidden to update brokerid offset from 200 to 300");
  EXPECT_EQ(kind, errors::KindInputValidationError);
  // Together with the refused 99 this fixes the limit: 100 is the lowest offset accepted. An empty
  // text means that nothing was refused.
  EXPECT_EQ(h.Refusal(Resource({}, {{BrokerIdOffsetAnnotation, "100"}})), "");

  // Render-time refusals.
  struct RenderCase {
    const char* name;
    json::Value patch;
    std::string text;
  } renders[] = {
      {"publishNotReadyAddresses false", {{"headlessService", {{"publishNotReadyAddresses", false}}}},
       "kraft controller must have spec.headlessService.publishNotReadyAddresses set to true"},
      {"route without tls",
       {{"listeners",
         {{"controller", {{"externalAccess", {{"type", "route"}, {"route", {{"domain", "example.com"}}}}}}}}}},
       "only works with TLS is enabled for route resources"},
  };
  // Building accepts these resources and Transform() refuses them, so a caller has to check both
  // results.
  for (const auto& c : renders) {
    auto b = h.Build(Resource(c.patch));
    ASSERT_TRUE(b) << c.name << ": " << b.error().Text();
    auto m = (*b)->Transform();
    // Has to be an ASSERT: error() may be read only when the result holds no value.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), c.text) << c.name;
    EXPECT_EQ(errors::GetKind(m.error()), errors::KindInputValidationError) << c.name;
  }
}

TEST_F(KRaftBuild, ClusterIdRules) {
  const std::string fromUid = Base64EncodedUid(kUid);
  // 16 characters are 128 bits. At 6 bits per base64 character that takes 22 characters, where
  // padding would make it 24.
  EXPECT_EQ(fromUid.size(), 22u);
  EXPECT_EQ(fromUid, "MGExYjJjM2QtNGU1Zi00YQ");
  // At 22 characters it is not too short, so it counts as a non-UUID by its start: "MGEx" is not
  // lower-case hex.
  EXPECT_TRUE(IsNonK8sUuid(fromUid));
  EXPECT_FALSE(IsNonK8sUuid(kUid));
  EXPECT_TRUE(IsNonK8sUuid("short"));
  EXPECT_TRUE(*IsBase64EncodedUid(fromUid));
  // Not dereferenced, unlike the line above: the space and the "!" are outside the alphabet, so
  // the result itself is an error rather than a false answer.
  EXPECT_FALSE(IsBase64EncodedUid("not base64!"));

  struct Case {
    const char* name;
    // The three sources of an id: the status, the spec and the running quorum. The stored id used
    // in the last cases has 33 characters, one more than a multiple of four, a length that
    // unpadded base64 cannot have. The full uid has 36 characters, all in the URL-safe alphabet,
    // so it decodes and is kept.
    std::string stored, given, jolokia;
    std::string want;
    int asked;
  } cases[] = {
      {"from the uid", "", "", "", fromUid, 0},
      {"spec id while the status has none", "", "Pd4pDRYWT7O4yvd3OTkCnQ", "", "Pd4pDRYWT7O4yvd3OTkCnQ", 0},
      {"a 36-character uuid survives the round trip", "", kUid, "", kUid, 0},
      {"status wins over spec", fromUid, "Pd4pDRYWT7O4yvd3OTkCnQ", "", fromUid, 0},
      // A UUID-like stored id that is no base64: the quorum is asked.
      {"running quorum's id taken", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2", "", "Pd4pDRYWT7O4yvd3OTkCnQ",
       "Pd4pDRYWT7O4yvd3OTkCnQ", 1},
      {"running quorum's odd id refused", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2", "", "not/base64=",
       "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2", 1},
      {"no answer keeps the status", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2", "", "",
       "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2", 1},
  };
  for (const auto& c : cases) {
    // The fetcher lives as long as the fixture, so its count would otherwise add up over the
    // cases.
    fetcher->asked = 0;
    fetcher->id = c.jolokia;
    json::Value patch = json::Value::object();
    // An empty string in the table means that the field is absent, not that it is present and
    // empty.
    if (!c.given.empty()) patch["clusterID"] = c.given;
    json::Value status = json::Value::object();
    if (!c.stored.empty()) status["clusterID"] = c.stored;
    std::unique_ptr<Transformer> b;
    auto m = h.Render(Resource(patch, json::Value::object(), status), &b);
    ASSERT_TRUE(b) << c.name;
    v1beta1::KRaftControllerStatus st;
    b->Status(m[Type::K8sStatefulSetType].at(0), st);
    EXPECT_EQ(st.clusterID, c.want) << c.name;
    // The offset stored when there is neither an annotation nor an earlier offset in the status.
    EXPECT_EQ(st.brokerIdOffset, 9990) << c.name;
    EXPECT_EQ(fetcher->asked, c.asked) << c.name;
    // The StatefulSet comes straight from the render with no ready counts added, unlike in
    // GoldenObjects, where the phase is RUNNING.
    EXPECT_EQ(st.phase, "PROVISIONING") << c.name;
  }
}

TEST_F(KRaftBuild, ListenersPortsAndBudget) {
  auto m = h.Render(Resource({{"replicas", 1}}));
  const auto& services = m[Type::K8sServiceType];
  // The headless Service comes first, followed by one Service for the single pod.
  ASSERT_EQ(Names(services), (std::vector<std::string>{"c1", "c1-0-internal"}));
  std::vector<std::string> ports;
  for (const auto& p : services[0]["spec"]["ports"]) ports.push_back(p["name"]);
  EXPECT_EQ(ports, (std::vector<std::string>{"controller", "jmx", "jolokia", "prometheus", "replication"}));
  const json::Value& main = m[Type::K8sStatefulSetType][0]["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(main["ports"].size(), 4u);
  EXPECT_EQ(main["readinessProbe"]["tcpSocket"]["port"], 9074);
  EXPECT_FALSE(main.contains("livenessProbe"));
  EXPECT_EQ(main["args"][0], "/mnt/config/kafka/bin/run false true");
  // A budget of 0 blocks voluntary eviction of the only controller.
  EXPECT_EQ(m[Type::K8sPDBType][0]["spec"]["maxUnavailable"], 0);
  // Follows the StatefulSet naming of claims, template, set name and ordinal, by which a pod finds
  // an existing claim.
  EXPECT_EQ(Names(m[Type::K8sPVCType]), (std::vector<std::string>{"data0-c1-0"}));

  // pdb present and enabled without a count: 0, not (R-1)/2.
  auto pdb = h.Render(Resource({{"pdb", {{"enabled", true}}}}));
  // BaseSpec() gives three replicas here, so (R-1)/2 would be 1 and the check can tell the two
  // rules apart.
  EXPECT_EQ(pdb[Type::K8sPDBType][0]["spec"]["maxUnavailable"], 0);
}

TEST_F(KRaftBuild, ExternalEndpointsInTheStatus) {
  struct Case {
    const char* type;
    json::Value section;
    bool first;     // the external endpoint is the network's first (else its last)
    bool external;  // an external endpoint at all (static routing: none)
  } cases[] = {
      {"nodePort", {{"host", "example.com"}, {"nodePortOffset", 30000}}, true, true},
      {"loadBalancer", {{"domain", "example.com"}}, false, true},
      {"staticForHostBasedRouting", {{"domain", "example.com"}, {"port", 443}}, false, false},
  };
  for (const auto& c : cases) {
    // The settings sit under a key named like the type, so c.type serves as both value and key.
    json::Value access = {{"type", c.type}, {c.type, c.section}};
    v1beta1::KafkaExternalAccess section;
    ASSERT_TRUE(json::Decode(access, section));
    // Checks that the network code accepts the section by itself, so a bad case fails here and not
    // in the render.
    auto net = network::NewKafkaNetwork("c1", "ns", section, false);
    ASSERT_TRUE(net) << c.type;
    std::unique_ptr<Transformer> b;
    auto m = h.Render(Resource({{"listeners", {{"controller", {{"externalAccess", access}}}}}}), &b);
    ASSERT_TRUE(b) << c.type;
    v1beta1::KRaftControllerStatus st;
    b->Status(m[Type::K8sStatefulSetType].at(0), st);
    const auto& l = st.listeners.at("controller");
    EXPECT_EQ(l.externalAccessType, c.type);
    std::vector<std::string> all = l.advertisedExternalEndpoints;
    if (c.external) {
      ASSERT_FALSE(l.externalEndpoint.empty()) << c.type;
      if (c.first)
        all.insert(all.begin(), l.externalEndpoint);
      else
        all.push_back(l.externalEndpoint);
    } else {
      EXPECT_TRUE(l.externalEndpoint.empty()) << c.type;
    }
    // The external endpoint counts towards the minimum of three, the replica count of BaseSpec().
    // With static routing the advertised endpoints have to reach it alone.
    EXPECT_GE(all.size(), 3u) << c.type;
    // Converted to a string because comparing two char pointers would compare addresses.
    if (std::string(c.type) == "nodePort") {
      EXPECT_NE(l.externalEndpoint.find("example.com:"), std::string::npos) << l.externalEndpoint;
    }
    // The replication listener keeps its in-cluster address and port 9072, whichever external
    // access the controller listener has.
    EXPECT_EQ(st.listeners.at("replication").internalEndpoint, "c1.ns.svc.cluster.local:9072");
  }
}

TEST_F(KRaftBuild, SuperUsersSortedInACopy) {
  v1beta1::Authorization a;
  a.superUsers = {"User:b", "User:a"};
  EXPECT_EQ(GetSuperUsers(a), "User:a;User:b");
  // The first entry is still the one given first, so the caller's list was not reordered.
  EXPECT_EQ(a.superUsers[0], "User:b");
  EXPECT_EQ(GetSuperUsers(std::nullopt), "");
}

TEST_F(KRaftBuild, MigrationDependencies) {
  v1beta1::Kafka kafka;
  kafka.metadata.name = "kafka";
  kafka.metadata.namespace_ = "ns";
  // Each optional level has to be created before its fields can be set through the arrow.
  kafka.spec.tls.emplace();
  kafka.spec.tls->secretRef = "kafka-tls";
  kafka.spec.listeners.emplace();
  kafka.spec.listeners->internal.emplace();
  kafka.spec.listeners->internal->tls.emplace();
  kafka.spec.listeners->internal->tls->enabled = true;
  w.kafkaCluster = kafka;
  // Gives host and port only. The node below them comes from ZkNode in the annotation.
  w.zookeeper = tf::DependencyConfig{"zookeeper.ns.svc.cluster.local:2182", std::nullopt, true};
  const json::Value spec = {{"KafkaClusterRef", {{"name", "kafka"}, {"namespace", "ns"}}},
                            {"ZkNode", "kafka-ns"},
                            {"ZookeeperDependency", {{"discovery", {{"name", "zookeeper"}}}}}};
  std::unique_ptr<Transformer> b;
  // The controller's own secret is kraft-tls, so a volume for kafka-tls can only come from the
  // migrating Kafka cluster.
  auto m = h.Render(Resource({{"tls", {{"secretRef", "kraft-tls"}}}},
                             {{"platform.ostrel.example/kraft-migration-kraft-controller-dependency-spec",
                                   json::Marshal(spec)}}),
                    &b);
  ASSERT_TRUE(b);
  // Stops the test if nothing was looked up, since back() on an empty vector is undefined.
  ASSERT_FALSE(w.discoveries.empty());
  // The discovery block names no namespace, so "ns" had to be filled in before the lookup was
  // recorded.
  EXPECT_EQ(w.discoveries.back().namespace_, "ns");
  v1beta1::KRaftControllerStatus st;
  b->Status(m[Type::K8sStatefulSetType].at(0), st);
  // The replication listener takes the Kafka internal listener, with the
  // Kafka server's key store.
  EXPECT_TRUE(st.listeners.at("replication").tls);
  const auto& secrets = m[Type::K8sStatefulSetType][0]["spec"]["template"]["spec"]["volumes"];
  EXPECT_TRUE(fake::HasName(secrets, "ref-kafka-tls")) << json::Marshal(secrets);
  // The shared configuration names the ZooKeeper node.
  const std::string shared = json::Marshal(m[Type::K8sConfigMapType][0]);
  // The ZooKeeper endpoint and ZkNode are joined with a slash. The search runs over the whole
  // marshalled ConfigMap, so it does not depend on the key that holds the setting.
  EXPECT_NE(shared.find("zookeeper.ns.svc.cluster.local:2182/kafka-ns"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components::kraftcontroller

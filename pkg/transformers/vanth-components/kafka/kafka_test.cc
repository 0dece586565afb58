/*
 * Builds Kafka resources against fake collaborators and checks what comes out: the rendered
 * objects, the status, or the refusal with its message and error kind. Each test patches a small
 * base resource with MakeKafka and hands it to the harness, which either renders it or returns the
 * refusal's text, empty when the build succeeds. Status checks take a second step: the rendered
 * StatefulSet gets a made-up server status and goes back to the same builder. The fakes live in
 * the fixture, so a change to them lasts until the end of that test and its later steps build on
 * it.
 */
#include "pkg/transformers/vanth-components/kafka/kafka.h"

#include <gtest/gtest.h>

#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/vanth-components/application/testing/golden.h"
#include "pkg/transformers/vanth-components/kafka/testing/fakes.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"

namespace ostrel::transformers::vanth_components::kafka {
namespace {

namespace kt = ::ostrel::transformers::vanth_components::kafka::testing;
namespace golden = ::ostrel::transformers::vanth_components::application::testing;
using controller_pkg::Type;

const std::string kTestdata = OSTREL_KAFKA_TESTDATA;

// The objects of a rendered map by kind name, each list in map order.
json::Value ObjectsByKind(const controller_pkg::ResourcesMap& m) {
  // Starts as an explicit object and the lists below as explicit arrays, so an empty map or an
  // empty list compares as {} or [] and not as null.
  json::Value out = json::Value::object();
  for (const auto& [type, objects] : m) {
    json::Value list = json::Value::array();
    for (const auto& o : objects) list.push_back(o);
    // Keyed by kind name and not by the enum value, so the golden files stay readable and do not
    // depend on the order of the enum.
    out[std::string(controller_pkg::KindName(type))] = std::move(list);
  }
  return out;
}

// The StatefulSet as the API server would hand it back with three ready pods.
json::Value Stored(const controller_pkg::ResourcesMap& m) {
  // Works on a copy, so the rendered map stays as it was for later checks. The at() calls throw
  // when the build made no StatefulSet, so call this only on a successful render.
  json::Value sts = m.at(Type::K8sStatefulSetType).at(0);
  // All three counts agree, which describes a finished rollout. StatusVersionsAndClients relies on
  // this when it expects the phase RUNNING.
  sts["status"] = {{"replicas", 3}, {"readyReplicas", 3}, {"currentReplicas", 3}};
  return sts;
}

// Fixture with one harness per test. GoogleTest makes a new fixture object for each TEST_F, so
// changed credentials, errors or controllers do not leak from one test into the next.
class KafkaBuild : public ::testing::Test {
 protected:
  // KRaft is the starting point, with a controller that is ready in namespace ns. A test that
  // wants ZooKeeper has to reset kraft first.
  void SetUp() override { h.kw.kraft = kt::ReadyKRaftController("ns"); }
  kt::Harness h;
};

// Every object of four resources and their status, as golden files.
TEST_F(KafkaBuild, GoldenObjectsAndStatus) {
  // "zookeeper" has to stay last: its turn resets the shared harness's KRaft controller and
  // nothing puts it back, so a KRaft resource listed after it would build without one.
  for (const char* name : {"plain-kraft", "tls-sasl-lb", "rbac-tollan", "zookeeper"}) {
    SCOPED_TRACE(name);
    const std::string dir = kTestdata + "/" + name;
    auto input = golden::ReadJSON(dir + "/resource.json");
    ASSERT_TRUE(input) << input.error().Text();
    if (std::string(name) == "zookeeper") h.kw.kraft.reset();
    v1beta1::Kafka cr = kt::MakeKafka((*input)["spec"], (*input)["annotations"]);
    std::unique_ptr<Transformer> b;
    // The builder is kept as well as the map, because Status below has to run on the builder that
    // rendered these objects.
    auto m = h.Render(cr, &b);
    ASSERT_TRUE(b);
    // CompareGolden gives an empty string for a match and otherwise text that lands in the failure
    // message, hence the comparison with "".
    EXPECT_EQ(golden::CompareGolden(dir + "/objects.json", ObjectsByKind(m)), "");
    // Every credential and store file the configuration names is mounted.
    EXPECT_EQ(golden::UnmountedFiles(m), std::vector<std::string>{});
    // Status fills a record it is given, so it starts from the resource's own status and leaves cr
    // itself unchanged.
    v1beta1::KafkaStatus st = cr.status;
    b->Status(Stored(m), st);
    // The status is converted as part of an otherwise empty resource, so that ToObject gives it
    // the same JSON field names it has on the server.
    v1beta1::Kafka withStatus;
    withStatus.status = st;
    json::Value status = k8s::ToObject(withStatus)["status"];
    // The operator version changes with the build and the condition times with the run. Left in,
    // they would make the golden file differ each time.
    status.erase("operatorVersion");
    for (auto& c : status["conditions"]) {
      c.erase("lastTransitionTime");
      c.erase("lastProbeTime");
    }
    EXPECT_EQ(golden::CompareGolden(dir + "/status.json", status), "");
  }
}

// The broker's probes: readiness always, liveness only when the pod template
// asks for it, on the readiness record as the readiness block changed it.
TEST_F(KafkaBuild, LivenessProbeOnlyWhenAskedFor) {
  // 9071 is the internal listener's port, which the builder probes over TCP.
  const json::Value tcp = {{"port", 9071}};
  struct Case {
    // Names the case in the failure trace.
    const char* name;
    json::Value probe;  // spec.podTemplate.probe; null: no pod template
    // What the first container must carry. The "both" case shows the layering: the default delay
    // 30 and timeout 10 gain periodSeconds 5 from the readiness block, and liveness starts from
    // that result and adds failureThreshold 3. It therefore also has periodSeconds 5, which its
    // own block never mentions.
    json::Value readiness, liveness;  // null: no probe
  } cases[] = {
      {"no pod template", nullptr,
       {{"tcpSocket", tcp}, {"initialDelaySeconds", 30}, {"timeoutSeconds", 10}}, nullptr},
      {"readiness only", {{"readiness", {{"periodSeconds", 5}}}},
       {{"tcpSocket", tcp}, {"initialDelaySeconds", 30}, {"timeoutSeconds", 10}, {"periodSeconds", 5}}, nullptr},
      {"both", {{"readiness", {{"periodSeconds", 5}}}, {"liveness", {{"failureThreshold", 3}}}},
       {{"tcpSocket", tcp}, {"initialDelaySeconds", 30}, {"timeoutSeconds", 10}, {"periodSeconds", 5}},
       {{"tcpSocket", tcp}, {"initialDelaySeconds", 30}, {"timeoutSeconds", 10}, {"periodSeconds", 5},
        {"failureThreshold", 3}}},
      {"an empty liveness block", {{"liveness", json::Value::object()}},
       {{"tcpSocket", tcp}, {"initialDelaySeconds", 30}, {"timeoutSeconds", 10}},
       {{"tcpSocket", tcp}, {"initialDelaySeconds", 30}, {"timeoutSeconds", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value patch = json::Value::object();
    // A null probe leaves podTemplate out altogether. That is a different input from an empty
    // liveness block, which does count as asking for the probe.
    if (!c.probe.is_null()) patch["podTemplate"] = {{"probe", c.probe}};
    auto m = h.Render(kt::MakeKafka(patch));
    // The size is checked before the first element is taken, since indexing an empty list would be
    // undefined.
    ASSERT_EQ(m[Type::K8sStatefulSetType].size(), 1u);
    const json::Value& broker = m[Type::K8sStatefulSetType][0]["spec"]["template"]["spec"]["containers"][0];
    // A missing key reads as null here, so a null expectation asserts that the container has no
    // such probe at all.
    EXPECT_EQ(broker.value("readinessProbe", json::Value()), c.readiness);
    EXPECT_EQ(broker.value("livenessProbe", json::Value()), c.liveness);
  }
}

// Each row is one mistake in a resource that otherwise builds, with the message and the error kind
// the user gets for it. The rows are independent of one another, since no row changes the fakes.
TEST_F(KafkaBuild, RefusesBadResources) {
  // An LDAP listener with neither jaasConfig nor jaasConfigPassThrough, which is what its row is
  // refused for.
  const json::Value plainLDAP = {{"internal", {{"authentication", {{"type", "ldap"}}}}}};
  struct Case {
    const char* name;
    // Laid over the base resource by MakeKafka. Null leaves the spec as it is, for the rows whose
    // mistake is in the annotations.
    json::Value patch;
    // Null stands for no annotations and is turned into an empty object before the call.
    json::Value annotations;
    errors::Kind kind;
    // The start of the expected message, not all of it.
    std::string text;
  } cases[] = {
      // One case a row or two, as written.
      // clang-format off
      {"negative offset", nullptr, {{"platform.ostrel.example/broker-id-offset", "-1"}},
       errors::KindInputValidationError, "broker offset id can't be negative"},
      {"offset not a number", nullptr, {{"platform.ostrel.example/broker-id-offset", "x"}},
       errors::KindInputValidationError, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"both dependencies",
       {{"dependencies", {{"zookeeper", {{"endpoint", "zk:2181"}}}, {"kRaftController", json::Value::object()}}}},
       nullptr, errors::KindInputValidationError, "cannot configure kRaftController dependency and zookeeper dependency"},
      {"unknown authorization", {{"authorization", {{"type", "acl"}}}}, nullptr, errors::KindInputValidationError,
       "authorization type acl not implemented yet"},
      {"rbac without tollan", {{"authorization", {{"type", "rbac"}}}}, nullptr, errors::KindInputValidationError,
       ".spec.service.tollan struct must be configured"},
      {"tollan server and client",
       {{"authorization", {{"type", "rbac"}}},
        {"services", {{"tollan", {{"tokenKeyPair", {{"secretRef", "t"}}}, {"provider", json::Value::object()}}}}},
        {"dependencies",
         {{"tollan",
           {{"endpoint", "https://tollan.other.svc:8090"},
            {"tokenKeyPair", {{"secretRef", "t"}}},
            {"kafka", {{"bootstrapEndpoint", "kafka.other.svc:9071"}}}}}}}},
       nullptr, errors::KindInputValidationError, "cannot run Tollan in both server and client mode"},
      {"tollan without rbac",
       {{"services", {{"tollan", {{"tokenKeyPair", {{"secretRef", "t"}}}, {"provider", json::Value::object()}}}}}},
       nullptr, errors::KindInputValidationError,
       "Tollan service without RBAC is not supported(spec.authorization.type: rbac"},
      {"identity provider oauth", {{"identityProvider", {{"type", "oauth"}}}}, nullptr,
       errors::KindInputValidationError, "only support ldap type for spec.identityProvider.type"},
      {"identity provider without ldap", {{"identityProvider", {{"type", "ldap"}}}}, nullptr,
       errors::KindInputValidationError, "missing spec.identityProvider.ldap struct"},
      {"custom listener named External",
       {{"listeners", {{"custom", json::Value::array({{{"name", "External"}, {"port", 9000}}})}}}}, nullptr,
       errors::KindInputValidationError, "listener name external already used"},
      {"custom listener named token",
       {{"listeners", {{"custom", json::Value::array({{{"name", "token"}, {"port", 9000}}})}}}}, nullptr,
       errors::KindInputValidationError, "listener name token already used"},
      {"custom listener on 9092",
       {{"listeners", {{"custom", json::Value::array({{{"name", "client"}, {"port", 9092}}})}}}}, nullptr,
       errors::KindInputValidationError, "listener port 9092 already used"},
      {"ldap internal without jaas", {{"listeners", plainLDAP}}, nullptr, errors::KindInputValidationError,
       "missing jaas configuration in internal listener: either authentication.jaasConfig or "
       "authentication.jaasConfigPassThrough required"},
      {"reporter without tls",
       {{"listeners", {{"internal", {{"tls", {{"enabled", true}}}}}}},
        {"tls", {{"secretRef", "kafka-tls"}}},
        {"metricReporter", {{"enabled", true}}}},
       nullptr, errors::KindInputValidationError,
       "spec.metricReporter.tls should be set when TLS is enabled on internal listener"},
      {"route without tls",
       {{"listeners",
         {{"external", {{"externalAccess", {{"type", "route"}, {"route", {{"domain", "apps.example.com"}}}}}}}}}},
       nullptr, errors::KindInputValidationError, "only works with TLS is enabled for route resources"},
      {"publishNotReadyAddresses false", {{"headlessService", {{"publishNotReadyAddresses", false}}}}, nullptr,
       errors::KindInputValidationError, "kafka must have spec.headlessService.publishNotReadyAddresses set to true"},
      {"bad capacity", {{"dataVolumeCapacity", "ten"}}, nullptr, errors::KindInputValidationError,
       "spec.dataVolumeCapacity: invalid quantity \"ten\""},
      {"duplicate user volume",
       {{"mountedVolumes",
         {{"volumes", json::Value::array({{{"name", "v"}, {"emptyDir", json::Value::object()}},
                                          {{"name", "v"}, {"emptyDir", json::Value::object()}}})}}}},
       nullptr, errors::KindInputValidationError,
       "spec.mountedVolumes.volumes or podoverlay feature has duplicate volume name v"},
      {"internal volume name",
       {{"mountedVolumes",
         {{"volumes", json::Value::array({{{"name", "pod-shared-workdir"}, {"emptyDir", json::Value::object()}}})}}}},
       nullptr, errors::KindInputValidationError,
       "forbidden to use internal volume name pod-shared-workdir when spec.mountedVolumes.volumes or pod-overlay "
       "feature is configured"},
      {"unknown external access type",
       {{"listeners", {{"external", {{"externalAccess", {{"type", "ingress"}}}}}}}}, nullptr,
       errors::KindInputValidationError, "invalid external access type provided ingress"},
      {"tollan service without provider",
       {{"authorization", {{"type", "rbac"}}}, {"services", {{"tollan", {{"tokenKeyPair", {{"secretRef", "t"}}}}}}}},
       nullptr, errors::KindInputValidationError, "spec.services.tollan.provider must be configured"},
      {"tollan dependency without kafka",
       {{"authorization", {{"type", "rbac"}}},
        {"dependencies",
         {{"tollan", {{"endpoint", "https://tollan.ns.svc.cluster.local:8090"}, {"tokenKeyPair", {{"secretRef", "t"}}}}}}}},
       nullptr, errors::KindInputValidationError,
       "spec.dependencies.tollan.endpoint and spec.dependencies.tollan.kafka.bootstrapEndpoint must be configured"},
      {"rest dependency bearer without rbac",
       {{"dependencies", {{"kafkaRest", {{"authentication", {{"type", "bearer"}}}}}}}}, nullptr,
       errors::KindInputValidationError, "kafka rest dependency authentication type [bearer] not supported when rbac is not enabled"},
      {"rest dependency type mismatch",
       {{"dependencies", {{"kafkaRest", {{"authentication", {{"type", "plain"}}}}}}}}, nullptr,
       errors::KindInputValidationError,
       "kafka rest dependency authentication type [plain] doesn't match the configuration for the default endpoint, "
       "please configure bootstrap endpoint with the right port"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to a kind that no row expects, so a build that succeeds, or a refusal that leaves the
    // kind untouched, fails the check below.
    errors::Kind kind = errors::KindUnexpected;
    const std::string text =
        h.Refusal(kt::MakeKafka(c.patch, c.annotations.is_null() ? json::Value::object() : c.annotations), &kind);
    // Only the beginning is compared, so details that follow may change. A resource that is
    // wrongly accepted gives an empty text and fails here, because no row expects an empty prefix.
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_EQ(kind, c.kind) << text;
  }
}

// A credential that would end its properties line or JAAS text early is
// refused, in the properties text and in "kafka-go.json" alike, without the
// value in the message.
TEST_F(KafkaBuild, RefusesCredentialsThatBreakTheirLines) {
  // The user name and password come from the fake credentials for "internal" set in the loop. The
  // secretRef only has to be present for the listener to be valid.
  const json::Value plain = {
      {"listeners", {{"internal", {{"authentication", {{"type", "plain"}, {"jaasConfig", {{"secretRef", "u"}}}}}}}}}};
  // An LDAP listener's JAAS line comes ready-made: only "kafka-go.json"
  // takes its user name and password apart.
  const json::Value ldap = {
      {"listeners", {{"internal", {{"authentication", {{"type", "ldap"}, {"jaasConfig", {{"secretRef", "u"}}}}}}}}},
      {"identityProvider",
       {{"type", "ldap"},
        {"ldap", {{"address", "ldap://ldap:389"}, {"authentication", {{"type", "simple"}, {"simple", {{"secretRef", "b"}}}}}}}}}};
  // Turns on the listener properties Secret, which carries "kafka-go.json". The LDAP row needs it,
  // because without that file nothing would take its password apart.
  const json::Value dynamic = {{"platform.ostrel.example/enable-dynamic-configs", "true"}};
  struct Case {
    const char* name;
    json::Value spec, annotations;
    // These are std::string and the NUL rows pass the length 7, because a plain C string would end
    // at the NUL and "se\0cret" would arrive as the harmless "se".
    std::string user, password;
    std::string text;
  } cases[] = {
      {"carriage return in the password", plain, json::Value::object(), "kafka", "se\rcret",
       "the internal listener's password holds a line break or NUL character"},
      {"NUL in the password", plain, dynamic, "kafka", std::string("se\0cret", 7),
       "the internal listener's password holds a line break or NUL character"},
      {"carriage return in the user name", plain, json::Value::object(), "ka\rfka", "secret",
       "the internal listener's user name holds a line break or NUL character"},
      {"NUL in an LDAP password", ldap, dynamic, "kafka", std::string("se\0cret", 7),
       "the internal listener's password holds a line break or NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the harness's stored credentials in each turn, so the row before has no effect on
    // this one.
    h.auth->plainCredentials["internal"] = "username=" + c.user + "\npassword=" + c.password + "\n";
    errors::Kind kind{};
    const std::string text = h.Refusal(kt::MakeKafka(c.spec, c.annotations), &kind);
    // The whole message is compared, not just its start. That is what proves the credential itself
    // is not quoted in it.
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(kind, errors::KindInputValidationError);
  }
  // Clean credentials build.
  h.auth->plainCredentials["internal"] = "username=kafka\npassword=se cret=\n";
  // A space and a trailing equals sign in the password are no reason to refuse it, with dynamic
  // settings on as well.
  EXPECT_EQ(h.Refusal(kt::MakeKafka(plain, dynamic)), "");
}

// The builder fills its defaults into its own copy: the caller's resource
// keeps its super users' order, its empty discovery namespace and its
// annotations; the disable-pdb switch shows only on the copy the applier
// reads.
TEST_F(KafkaBuild, LeavesTheResourceAlone) {
  // The resource below depends on ZooKeeper, so the fixture's KRaft controller has to go and a
  // discovered endpoint takes its place.
  h.kw.kraft.reset();
  h.kw.zookeeper = common::transformed::DependencyConfig{"zookeeper.ns.svc.cluster.local:2181", std::nullopt, false};
  // Three inputs that tempt a builder to write back: super users out of order, a discovery without
  // a namespace, and a disabled budget that becomes an annotation.
  const v1beta1::Kafka cr = kt::MakeKafka({{"authorization", {{"type", "simple"}, {"superUsers", json::Value::array({"User:b", "User:a"})}}},
                                           {"pdb", {{"enabled", false}}},
                                           {"dependencies", {{"zookeeper", {{"discovery", {{"name", "zookeeper"}}}}}}}});
  // A full copy to compare with, so a change to a field that the checks below do not name is
  // caught too.
  const v1beta1::Kafka before = cr;
  std::unique_ptr<Transformer> b;
  auto m = h.Render(cr, &b);
  ASSERT_TRUE(b);
  EXPECT_TRUE(cr == before);
  EXPECT_EQ(cr.spec.authorization->superUsers, (std::vector<std::string>{"User:b", "User:a"}));
  EXPECT_EQ(cr.spec.dependencies->zookeeper->discovery->namespace_, "");
  EXPECT_FALSE(cr.metadata.annotations.contains("platform.ostrel.example/disable-pdb"));
  // The copy: the switch for the applier, the discovery in the resource's
  // namespace, the super users sorted only in the settings.
  const v1beta1::Kafka& copy = b->Resource();
  // The disruption budget switched off in the spec travels to the applier as this annotation on
  // the builder's own copy.
  EXPECT_EQ(copy.metadata.annotations.at("platform.ostrel.example/disable-pdb"), "true");
  // The discovery named no namespace, so it got that of the resource, ns.
  EXPECT_EQ(copy.spec.dependencies->zookeeper->discovery->namespace_, "ns");
  EXPECT_EQ(copy.spec.authorization->superUsers, (std::vector<std::string>{"User:b", "User:a"}));
  // The configuration holds the list sorted and joined with semicolons: User:b, User:a becomes
  // User:a;User:b. The rendered objects then do not change when a user only reorders the list.
  EXPECT_NE(json::Marshal(ObjectsByKind(m)).find("User:a;User:b"), std::string::npos);
}

// The steps share one harness and build on each other: first a KRaft controller that is not
// usable, then a failing discovery, then ZooKeeper. Moving a step means setting up its fakes
// again.
TEST_F(KafkaBuild, DependenciesAndOffsets) {
  // A KRaft controller without a cluster id: kind 15 naming it.
  h.kw.kraft->status.clusterID.clear();
  errors::Kind kind{};
  EXPECT_EQ(h.Refusal(kt::MakeKafka(nullptr), &kind), "kRaft controller cluster kraft is missing clusterID in status");
  EXPECT_EQ(kind, errors::KindDiscoveryIssue);
  // A controller with no ready pod yet: the discovery's wait (kind 19) comes through.
  h.kw.kraftErr = errors::E(errors::KindClusterProvisioning, "waiting for at-least one kRaft controller pod availability");
  // The controller still has no cluster id at this point, so the check also shows that the
  // discovery's own error is reported ahead of the missing id.
  EXPECT_EQ(h.Refusal(kt::MakeKafka(nullptr), &kind), "waiting for at-least one kRaft controller pod availability");
  EXPECT_EQ(kind, errors::KindClusterProvisioning);
  // Both the error and the controller are cleared, since the builds from here on use ZooKeeper.
  h.kw.kraftErr = {};
  h.kw.kraft.reset();
  // Discovered ZooKeeper: the chroot of the resource follows the endpoint.
  h.kw.zookeeper = common::transformed::DependencyConfig{"zookeeper.ns.svc.cluster.local:2181", std::nullopt, false};
  std::unique_ptr<Transformer> b;
  auto m = h.Render(kt::MakeKafka(nullptr), &b);
  v1beta1::KafkaStatus st;
  b->Status(Stored(m), st);
  // The path is made of the resource's name and namespace, kafka and ns, so that clusters sharing
  // one ZooKeeper ensemble keep their data apart.
  EXPECT_EQ(st.zookeeperConnect, "zookeeper.ns.svc.cluster.local:2181/kafka-ns");
  // Two hosts are taken as written.
  h.Render(kt::MakeKafka({{"dependencies", {{"zookeeper", {{"endpoint", "a:2181,b:2181"}}}}}}), &b);
  b->Status(Stored(m), st);
  // The fake discovery is still set and st still holds the first address. The check therefore
  // shows that an endpoint in the spec wins, that Status overwrites the old value, and that no
  // path is added.
  EXPECT_EQ(st.zookeeperConnect, "a:2181,b:2181");

  // The broker rules of the shared offset rule: 5 is a broker's to take.
  EXPECT_EQ(h.Refusal(kt::MakeKafka(nullptr, {{"platform.ostrel.example/broker-id-offset", "5"}})), "");
  // The sign is what matters: 5 above builds, -1 is refused as the user's mistake.
  EXPECT_EQ(h.Refusal(kt::MakeKafka(nullptr, {{"platform.ostrel.example/broker-id-offset", "-1"}}), &kind),
            "broker offset id can't be negative");
  EXPECT_EQ(kind, errors::KindInputValidationError);
}

// Checks what Status derives from the image tag, the controller and the listeners, and how it
// moves the old version along.
TEST_F(KafkaBuild, StatusVersionsAndClients) {
  std::unique_ptr<Transformer> b;
  v1beta1::Kafka cr = kt::MakeKafka({{"image", {{"application", "ostrelinc/vanth-server:7.6.1"}}}});
  // Both versions are set so that the shift can be seen: tag 7.6.1 is reported as 7.6, the old
  // current version 7.5 becomes the previous one, and 6.2 drops out.
  cr.status.currentClusterVersion = "7.5";
  cr.status.previousClusterVersion = "6.2";
  auto m = h.Render(cr, &b);
  b->Status(Stored(m), cr.status);
  EXPECT_EQ(cr.status.previousClusterVersion, "7.5");
  EXPECT_EQ(cr.status.currentClusterVersion, "7.6");
  EXPECT_EQ(cr.status.clusterID, "a2Fma2EtY2x1c3Rlci0x");
  EXPECT_EQ(cr.status.phase, "RUNNING");
  EXPECT_EQ(cr.status.minISR, 2);
  EXPECT_EQ(cr.status.services.at("kafka-rest").internalEndpoint, "http://kafka.ns.svc.cluster.local:8090");
  // The internal listener has neither authentication nor TLS here, so its client settings are just
  // the bootstrap address and PLAINTEXT.
  EXPECT_EQ(cr.status.listeners.at("internal").client,
            "bootstrap.servers=kafka.ns.svc.cluster.local:9071\nsecurity.protocol=PLAINTEXT");
  // The replication listener has an entry in the status, but no client settings are published for
  // it.
  EXPECT_EQ(cr.status.listeners.at("replication").client, "");
  // Another registry's image is not a platform release.
  cr = kt::MakeKafka({{"image", {{"application", "registry:5000/ostrelinc/vanth-server:7.6.1"}}}});
  m = h.Render(cr, &b);
  b->Status(Stored(m), cr.status);
  // MakeKafka was given no status here, so 6.2 is not the previousClusterVersion set at the top.
  // It is the version reported when the image tells none, even though the tag reads 7.6.1 again.
  EXPECT_EQ(cr.status.currentClusterVersion, "6.2");
}

TEST_F(KafkaBuild, InternalClientSettingsAreEscaped) {
  // The PLAIN password of the fakes holds a double quote: escaped in the
  // JAAS line, plain in "kafka-go.json"; the status keeps the placeholders.
  v1beta1::Kafka cr = kt::MakeKafka(
      {{"listeners", {{"internal", {{"authentication", {{"type", "plain"}, {"jaasConfig", {{"secretRef", "u"}}}}}}}}}},
      {{"platform.ostrel.example/enable-dynamic-configs", "TRUE"}});
  std::unique_ptr<Transformer> b;
  auto m = h.Render(cr, &b);
  // Points into m, which must stay alive and unchanged while props is in use.
  const json::Value* props = nullptr;
  for (const auto& s : m[Type::K8sSecretType])
    if (controller_pkg::NameOf(s) == "in-kafka-kafka-properties") props = &s;
  // An assertion and not an expectation, since the lines below would follow a null pointer.
  ASSERT_NE(props, nullptr);
  // The password pass"internal is escaped twice on its way into this file: JAAS makes it
  // pass\"internal, and the properties format doubles that backslash to pass\\"internal. A reader
  // undoes the two steps in reverse order.
  auto text = base64::Decode((*props)["data"]["kafka.properties"].get<std::string>());
  ASSERT_TRUE(text);
  // JAAS escapes the quote, the properties file the JAAS backslash.
  EXPECT_NE(text->find(R"(username="kafka-internal" password="pass\\"internal";)"), std::string::npos) << *text;
  // JSON needs a single escape, so the same password has one backslash here. Reusing the JAAS text
  // would hand clients a password with a backslash in it.
  auto go = base64::Decode((*props)["data"]["kafka-go.json"].get<std::string>());
  ASSERT_TRUE(go);
  EXPECT_NE(go->find(R"("sasl.password":"pass\"internal")"), std::string::npos) << *go;
  b->Status(Stored(m), cr.status);
  // Status is readable by far more people than a Secret, so it shows a placeholder where the
  // password goes, and the check below makes sure no part of the real one got in.
  EXPECT_NE(cr.status.listeners.at("internal").client.find("password=<<sasl_password>>"), std::string::npos);
  EXPECT_EQ(cr.status.listeners.at("internal").client.find("pass\""), std::string::npos);
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components::kafka

/*
 * Builds Connect resources from a base spec plus a JSON patch and checks what the workload builder
 * makes of them: refusals with their text and kind, filled defaults, rendered objects and status.
 * Resource makes the input, Build stops after construction, and Render and StatefulSet go on to
 * the finished objects. What is set on w before a build decides what discovery answers, and
 * w.discoveries records what it was asked. Such a setting stays in force for later builds of the
 * same test until it is set again.
 */
#include "pkg/transformers/vanth-components/connect/connect.h"

#include <gtest/gtest.h>

#include "pkg/common/settings.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/vanth-components/application/testing/build_test.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::vanth_components::connect {
namespace {

namespace fake = application::testing;
using controller_pkg::Type;

// The macro has to expand to something a std::string can be made from; the golden cases at the end
// are looked up under this path.
const std::string kTestdata = OSTREL_CONNECT_TESTDATA;

// Binds the shared build fixture to the Connect builder. The base spec has three replicas, and the
// tests count on it: they expect pods c1-0 to c1-2 without patching replicas, so another number
// here breaks the service, budget and status expectations.
class ConnectBuild : public fake::BuildTest<Transformer, v1beta1::Connect> {
 protected:
  ConnectBuild() : BuildTest(NewConnectTransformer, "Connect", fake::BaseSpec(3, "ostrel/connect:7.9.0")) {}
};

using fake::Names;

// Each row is one patch on an otherwise valid base spec, so the expected error can come only from
// that patch. The refusals happen while the builder is constructed; Transform is not reached.
TEST_F(ConnectBuild, ConstructorRefusesBadResources) {
  // A complete Tollan dependency, with endpoint, credentials and token key pair, so that the row
  // using it fails for the missing authorization and not for a gap in the dependency itself.
  json::Value tollan = {{"endpoint", "https://tollan:8090"},
                        {"authentication", {{"type", "bearer"}, {"bearer", {{"secretRef", "tollan-bearer"}}}}},
                        {"tokenKeyPair", {{"secretRef", "token"}}}};
  // A null in a patch removes the member from the base spec. The build type row shows that the
  // type is compared by case, since onDemand is accepted elsewhere and OnDemand is not. The
  // archive row puts the bad .tar.gz behind a valid .zip, so a check of the first plug-in alone
  // would not pass.
  struct Case {
    const char* name;
    json::Value patch;
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"rbac without tollan", {{"authorization", {{"type", "rbac"}}}}, errors::KindInputValidationError,
       "Vanth RBAC is enabled, please configure spec.dependencies.tollan"},
      {"kafka without endpoint", {{"dependencies", {{"kafka", {{"bootstrapEndpoint", nullptr}}}}}},
       errors::KindInputValidationError, "missing bootstrap endpoint configuration for kafka"},
      {"tollan without authorization", {{"dependencies", {{"tollan", tollan}}}}, errors::KindInputValidationError,
       "authorization.type must be enabled for RBAC configuration"},
      {"build type", {{"build", {{"type", "OnDemand"}}}}, errors::KindInputValidationError,
       "only support onDemand build type for .spec.build.type"},
      {"plug-in archive", {{"build", {{"type", "onDemand"}, {"onDemand", {{"plugins", {{"url", {{{"name", "a"}, {"archivePath", "https://h/a.zip"}, {"checksum", "x"}}, {{"name", "b"}, {"archivePath", "https://h/b.tar.gz"}, {"checksum", "y"}}}}}}}}}}},
       errors::KindInputValidationError, "only support archivePath with .zip extension"},
      {"connector certificate without source", {{"connectorTLSCerts", {{{"jksPassword", {{"secretRef", "p"}}}}}}},
       errors::KindInputValidationError,
       "missing reference: either .secretRef or .directoryPathInContainer for connectorTLSCert"},
      {"unsupported REST authentication", {{"authentication", {{"type", "ldap"}}}}, errors::KindUnexpected,
       "rest authentication type [ldap] not supported"},
  };
  // Text and kind are both compared because callers may tell errors apart by kind: the unsupported
  // REST authentication type is KindUnexpected, while the other rows are input validation errors.
  for (const auto& c : cases) {
    auto b = Build(Resource(c.patch));
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().Text(), c.text) << c.name;
    EXPECT_EQ(errors::GetKind(b.error()), c.kind) << c.name;
  }

  // Without a kafka section: the discovery's failure, and TLS the cluster
  // asks for while the component has none of its own.
  v1beta1::Connect discovered = Resource({{"dependencies", nullptr}});
  // Discovery runs here because the whole dependencies section was removed. The error must reach
  // the caller with its own kind, not as an input validation error.
  w.discoveryErr = errors::E(errors::KindDiscoveryIssue, "kafka cluster not found in namespace ns");
  auto notFound = Build(discovered);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(errors::GetKind(notFound.error()), errors::KindDiscoveryIssue);
  // The failure has to be cleared first, or the next build would stop at discovery again and never
  // get to the TLS check.
  w.discoveryErr = {};
  w.kafka.TLS = true;
  auto noTLS = Build(discovered);
  ASSERT_FALSE(noTLS);
  EXPECT_EQ(noTLS.error().Text(), "missing .spec.tls. in spec");

  // A generation annotation that is no integer.
  auto gen = Build(Resource({}, {{"zephon.platform.ostrel.example/generation", "x"}}));
  ASSERT_FALSE(gen);
  EXPECT_EQ(errors::GetKind(gen.error()), errors::KindInputValidationError);
}

// The builder completes the resource it was given, yet works on its own copy. Both sides are
// checked each time: the value is present in the builder's resource and still missing in the
// caller's.
TEST_F(ConnectBuild, DefaultsFilledInTheBuildersCopyOnly) {
  v1beta1::Connect cr = Resource({{"dependencies", nullptr}, {"tls", {{"secretRef", "c1-tls"}}}});
  // Discovery reports a cluster under TLS, and the resource brings a certificate of its own, so
  // this build passes where the same discovery without spec.tls was refused above.
  w.kafka.TLS = true;
  auto b = Build(cr);
  ASSERT_TRUE(b) << b.error().Text();
  const auto& built = (*b)->Resource();
  // Asserted link by link before the next line follows the chain, because the patch removed
  // dependencies altogether and every part of this path was made by the builder.
  ASSERT_TRUE(built.spec.dependencies && built.spec.dependencies->kafka && built.spec.dependencies->kafka->tls);
  EXPECT_TRUE(built.spec.dependencies->kafka->tls->enabled);
  EXPECT_FALSE(cr.spec.dependencies);
  // Exactly one lookup, in the resource's own namespace; a second entry would mean that the
  // builder repeats discovery.
  ASSERT_EQ(w.discoveries.size(), 1u);
  EXPECT_EQ(w.discoveries[0].namespace_, "ns");
  EXPECT_EQ(w.discoveries[0].name, "");

  // A further client with its own discovery is found in the resource's
  // namespace, also when the main dependency names an endpoint.
  w.discoveries.clear();
  // The patch leaves the base spec's kafka endpoint in place, so the main dependency needs no
  // lookup and the single recorded discovery must be the producer's.
  v1beta1::Connect producer = Resource({{"dependencies", {{"producer", {{"discovery", {{"name", "k2"}}}}}}}});
  auto p = Build(producer);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(w.discoveries.size(), 1u);
  EXPECT_EQ(w.discoveries[0].name, "k2");
  EXPECT_EQ(w.discoveries[0].namespace_, "ns");
  // The namespace is written into the builder's copy of the discovery section, while the next line
  // shows the caller's section unchanged.
  EXPECT_EQ((*p)->Resource().spec.dependencies->producer->discovery->namespace_, "ns");
  EXPECT_EQ(producer.spec.dependencies->producer->discovery->namespace_, "");
}

// Pins what a plain resource renders to without TLS, authentication, plug-ins or a pod template. A
// changed default shows up here first.
TEST_F(ConnectBuild, StatefulSetDefaults) {
  const json::Value sts = StatefulSet(Resource({}));
  ASSERT_TRUE(sts.is_object());
  const json::Value& pod = sts["spec"]["template"]["spec"];
  // The order of the list is compared as well as its content: volumes, mounts and ports come out
  // sorted by name, which keeps the rendered pod template stable.
  EXPECT_EQ(Names(pod["volumes"]), (std::vector<std::string>{"init-config-volume", "pod-shared-workdir",
                                                               "shared-config-volume", "vanth-operator-scripts"}));
  const json::Value& main = pod["containers"][0];
  EXPECT_EQ(main["name"], "c1");
  EXPECT_EQ(main["args"], json::Value::array({"/mnt/config/connect/bin/run"}));
  EXPECT_EQ(main["imagePullPolicy"], "IfNotPresent");
  EXPECT_EQ(Names(main["volumeMounts"]), (std::vector<std::string>{"init-config-volume", "pod-shared-workdir",
                                                                     "shared-config-volume", "vanth-operator-scripts"}));
  EXPECT_EQ(Names(main["ports"]), (std::vector<std::string>{"external", "jmx", "jolokia", "prometheus"}));
  EXPECT_EQ(main["ports"][0]["containerPort"], 8083);
  // Without TLS and authentication the readiness probe can ask the REST API over plain HTTP. The
  // variants below fall back to a TCP probe.
  EXPECT_EQ(main["readinessProbe"]["httpGet"], (json::Value{{"path", "/v1/metadata/id"}, {"port", 8083}, {"scheme", "HTTP"}}));
  EXPECT_EQ(main["readinessProbe"]["initialDelaySeconds"], 60);
  EXPECT_EQ(main["readinessProbe"]["timeoutSeconds"], 10);
  EXPECT_EQ(main["livenessProbe"]["initialDelaySeconds"], 120);
  EXPECT_EQ(main["livenessProbe"]["timeoutSeconds"], 30);
  EXPECT_EQ(main["livenessProbe"]["failureThreshold"], 20);
  const json::Value& init = pod["initContainers"][0];
  EXPECT_EQ(init["name"], "config-init-container");
  // The init container gets the same volumes as the main one except vanth-operator-scripts.
  EXPECT_EQ(Names(init["volumeMounts"]),
            (std::vector<std::string>{"init-config-volume", "pod-shared-workdir", "shared-config-volume"}));
  // The type variable is expected as the last entry, so appending another variable after it would
  // fail this line.
  EXPECT_EQ(init["env"].back(), (json::Value{{"name", "OPERATOR_VANTH_TYPE"}, {"value", "connect"}}));
  EXPECT_EQ(pod["securityContext"], (json::Value{{"runAsUser", 1001}, {"runAsNonRoot", true}, {"fsGroup", 1001}}));
  EXPECT_EQ(pod["terminationGracePeriodSeconds"], 30);
  // An unset affinity is rendered as an empty object, whereas unset pull secrets, tolerations and
  // claim templates are left out entirely.
  EXPECT_EQ(pod["affinity"], json::Value::object());
  EXPECT_FALSE(pod.contains("imagePullSecrets"));
  EXPECT_FALSE(pod.contains("tolerations"));
  EXPECT_FALSE(sts["spec"].contains("volumeClaimTemplates"));
  // clusterId carries the namespace, and app and type both carry the resource name. The status
  // reports these same labels as its selector.
  EXPECT_EQ(sts["spec"]["selector"]["matchLabels"],
            (json::Value{{"app", "c1"}, {"clusterId", "ns"}, {"ostrel-platform", "true"}, {"type", "c1"}}));
}

TEST_F(ConnectBuild, StatefulSetVariants) {
  // REST under TLS: an internal port and TCP probes on 8083.
  json::Value tls = StatefulSet(Resource({{"tls", {{"secretRef", "c1-tls"}}}}))["spec"]["template"]["spec"];
  // TLS adds the internal port in second place, after external, which is why the next line reads
  // it at index 1.
  EXPECT_EQ(Names(tls["containers"][0]["ports"]),
            (std::vector<std::string>{"external", "internal", "jmx", "jolokia", "prometheus"}));
  EXPECT_EQ(tls["containers"][0]["ports"][1]["containerPort"], 9083);
  EXPECT_EQ(tls["containers"][0]["readinessProbe"]["tcpSocket"]["port"], 8083);
  EXPECT_EQ(tls["containers"][0]["livenessProbe"]["tcpSocket"]["port"], 8083);

  // Basic authentication: TCP on 8083 whatever port the user asks, timings kept.
  json::Value basic = StatefulSet(Resource({{"authentication", {{"type", "basic"}, {"basic", {{"secretRef", "users"}}}}},
                                            {"podTemplate", {{"probe", {{"readiness", {{"port", 9999}, {"periodSeconds", 7}}}}}}}}));
  // The user's probe is merged into the default one, not put in its place. Port 9999 gives way to
  // 8083 and period 7 is taken over, while the delay of 60 and the timeout of 10 stay as in the
  // plain resource.
  const json::Value& probe = basic["spec"]["template"]["spec"]["containers"][0]["readinessProbe"];
  EXPECT_FALSE(probe.contains("httpGet"));
  EXPECT_EQ(probe["tcpSocket"], (json::Value{{"port", 8083}}));
  EXPECT_EQ(probe["initialDelaySeconds"], 60);
  EXPECT_EQ(probe["periodSeconds"], 7);
  EXPECT_EQ(probe["timeoutSeconds"], 10);

  // On-demand plug-ins: a work volume of the build's size in both containers.
  json::Value plugins = StatefulSet(Resource(
      {{"build", {{"type", "onDemand"}, {"onDemand", {{"storageLimit", "10Gi"}, {"plugins", {{"ostrelHub", {{{"name", "s3"}, {"owner", "ostrel"}, {"version", "1.0"}}}}}}}}}}}));
  const json::Value& pod = plugins["spec"]["template"]["spec"];
  // This loop checks the size only if the volume is there and would pass on an empty list; the
  // HasName check after it is what makes a missing volume fail.
  for (const auto& v : pod["volumes"])
    if (v["name"] == "plugins-workdir") { EXPECT_EQ(v["emptyDir"], (json::Value{{"sizeLimit", "10Gi"}})); }
  EXPECT_TRUE(fake::HasName(pod["volumes"], "plugins-workdir"));
  EXPECT_TRUE(fake::HasName(pod["containers"][0]["volumeMounts"], "plugins-workdir"));
  EXPECT_TRUE(fake::HasName(pod["initContainers"][0]["volumeMounts"], "plugins-workdir"));

  // User volumes may not take generated names or paths.
  auto clash = Build(Resource({{"mountedVolumes", {{"volumes", {{{"name", "pod-shared-workdir"}, {"emptyDir", json::Value::object()}}}}, {"volumeMounts", json::Value::array()}}}}));
  // A clash of volume names does not stop construction. It is found when the objects are rendered,
  // so the error is expected from Transform.
  ASSERT_TRUE(clash);
  auto m = (*clash)->Transform();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            "forbidden to use internal volume name pod-shared-workdir when spec.mountedVolumes.volumes or pod-overlay "
            "feature is configured");
}

// Covers the group Service, one internal Service for each replica, the two ConfigMaps and the
// limits of the disruption budget.
TEST_F(ConnectBuild, ServicesAndBudget) {
  auto m = Render(Resource({}));
  const auto& services = m[Type::K8sServiceType];
  // One Service for the group plus one for each of the three replicas.
  ASSERT_EQ(services.size(), 4u);
  EXPECT_EQ(controller_pkg::NameOf(services[0]), "c1");
  EXPECT_EQ(Names(services[0]["spec"]["ports"]), (std::vector<std::string>{"external", "jmx", "jolokia", "prometheus"}));
  // The group Service publishes pods that are not ready yet, while the ones for single pods below
  // do not.
  EXPECT_EQ(services[0]["spec"]["publishNotReadyAddresses"], true);
  for (int i = 0; i < 3; ++i) {
    const json::Value& s = services[i + 1];
    EXPECT_EQ(controller_pkg::NameOf(s), "c1-" + std::to_string(i) + "-internal");
    // Kubernetes puts this label on every pod of a StatefulSet, so each Service selects exactly
    // one pod, for example c1-1 for c1-1-internal.
    EXPECT_EQ(s["spec"]["selector"], (json::Value{{"statefulset.kubernetes.io/pod-name", "c1-" + std::to_string(i)}}));
    EXPECT_EQ(s["spec"]["publishNotReadyAddresses"], false);
  }
  EXPECT_FALSE(m.contains(Type::OpenShiftRouteType));
  ASSERT_EQ(m[Type::K8sConfigMapType].size(), 2u);
  EXPECT_EQ(controller_pkg::NameOf(m[Type::K8sConfigMapType][0]), "c1-shared-config");
  EXPECT_EQ(controller_pkg::NameOf(m[Type::K8sConfigMapType][1]), "c1-init-config");

  // Without a pdb section the limit follows the replicas: 0 and 1 allow no disruption, 3 allow one
  // and 5 allow two. With a section, its count is used as given, even when the budget is disabled.
  struct Case {
    int replicas;
    json::Value pdb;
    int maxUnavailable;
    bool disabled;
  } cases[] = {
      {0, nullptr, 0, false},
      {1, nullptr, 0, false},
      {3, nullptr, 1, false},
      {5, nullptr, 2, false},
      {5, {{"enabled", true}}, 0, false},  // a section without a count allows none
      {5, {{"enabled", true}, {"maxUnavailable", 0}}, 0, false},
      {3, {{"enabled", false}, {"maxUnavailable", 2}}, 2, true},
  };
  for (const auto& c : cases) {
    json::Value patch = {{"replicas", c.replicas}};
    // A null row leaves the pdb section out, which is a different case from a section that has no
    // count.
    if (!c.pdb.is_null()) patch["pdb"] = c.pdb;
    v1beta1::Connect cr = Resource(patch);
    std::unique_ptr<Transformer> kept;
    auto rendered = Render(cr, &kept);
    // A disabled budget is still rendered. Disabling shows only as the annotation on the builder's
    // resource, checked below.
    ASSERT_EQ(rendered[Type::K8sPDBType].size(), 1u);
    const json::Value& pdb = rendered[Type::K8sPDBType][0];
    EXPECT_EQ(pdb["spec"]["maxUnavailable"], c.maxUnavailable) << c.replicas << " " << c.pdb.dump();
    // Compared with the Service of the first, unpatched render: the pod labels depend neither on
    // the replica count nor on the budget.
    EXPECT_EQ(pdb["spec"]["selector"]["matchLabels"], services[0]["spec"]["selector"]);
    EXPECT_EQ(kept->Resource().metadata.annotations.contains("platform.ostrel.example/disable-pdb"), c.disabled);
    EXPECT_FALSE(cr.metadata.annotations.contains("platform.ostrel.example/disable-pdb"));
    EXPECT_EQ(rendered[Type::K8sServiceType].size(), 1u + c.replicas);
  }
}

// Patch for a resource under RBAC. The REST authentication is basic whatever type is asked for
// Tollan, so that a test can tell which of the two a result was taken from. A type other than
// bearer or oauth gets no credentials member.
json::Value RBACPatch(const std::string& type) {
  json::Value auth = {{"type", type}};
  if (type == "bearer") auth["bearer"] = {{"secretRef", "tollan-bearer"}};
  if (type == "oauth") auth["oauth"] = {{"secretRef", "tollan-oauth"}};
  return {{"authorization", {{"type", "rbac"}, {"kafkaRestClassRef", {{"name", "default"}}}}},
          {"authentication", {{"type", "basic"}, {"basic", {{"secretRef", "users"}}}}},
          {"dependencies",
           {{"tollan", {{"endpoint", "https://tollan:8090"}, {"authentication", auth}, {"tokenKeyPair", {{"secretRef", "token"}}}}}}}};
}

// The three bindings differ in role or scope and are not one per replica, although the base spec
// also has three replicas.
TEST_F(ConnectBuild, InternalRolebindings) {
  auto m = Render(Resource(RBACPatch("bearer")));
  const auto& rbs = m[Type::OstrelRolebindingType];
  ASSERT_EQ(rbs.size(), 3u);
  std::vector<std::string> names;
  for (const auto& r : rbs) names.push_back(controller_pkg::NameOf(r));
  EXPECT_EQ(names, (std::vector<std::string>{"internal-c1-0", "internal-c1-1", "internal-c1-2"}));
  // The name stands nowhere in the patch, which holds only a secret reference; it comes from the
  // resolved Tollan credentials.
  EXPECT_EQ(rbs[0]["spec"]["principal"], (json::Value{{"type", "user"}, {"name", "tollan-user"}}));
  EXPECT_EQ(rbs[0]["spec"]["role"], "SecurityAdmin");
  EXPECT_EQ(rbs[0]["spec"]["clustersScopeByIds"], (json::Value{{"connectClusterId", "ns.c1"}}));
  // The group is matched exactly and topics by prefix. The prefix ns.c1- covers the internal
  // topics the status lists: ns.c1-offsets, ns.c1-configs and ns.c1-status.
  EXPECT_EQ(rbs[1]["spec"]["resourcePatterns"],
            json::Value::array({{{"name", "ns.c1"}, {"resourceType", "Group"}, {"patternType", "LITERAL"}},
                                {{"name", "ns.c1-"}, {"resourceType", "Topic"}, {"patternType", "PREFIXED"}}}));
  EXPECT_EQ(rbs[2]["spec"]["role"], "DeveloperWrite");
  EXPECT_EQ(rbs[2]["spec"]["kafkaRestClassRef"], (json::Value{{"name", "default"}}));
  EXPECT_FALSE(rbs[0]["spec"].contains("resourcePatterns"));

  // OAuth gives the client id; another type is refused with the kind's text.
  EXPECT_EQ(Render(Resource(RBACPatch("oauth")))[Type::OstrelRolebindingType][0]["spec"]["principal"]["name"],
            "tollan-client");
  // Upper-case "RBAC" is not RBAC; the disable annotation skips the step.
  json::Value upper = RBACPatch("bearer");
  // The Tollan dependency stays in the patch, so only the spelling of the type changes; the build
  // still succeeds but renders no bindings.
  upper["authorization"]["type"] = "RBAC";
  EXPECT_FALSE(Render(Resource(upper)).contains(Type::OstrelRolebindingType));
  EXPECT_FALSE(Render(Resource(RBACPatch("bearer"),
                               {{"platform.ostrel.example/disable-internal-rolebindings-creation", "True"}}))
                   .contains(Type::OstrelRolebindingType));
}

// Feeds the builder a StatefulSet as the cluster would return it and follows the status from
// provisioning to running. Status reads the readiness from that object and the rest from the
// resource and the builder's settings.
TEST_F(ConnectBuild, Status) {
  common::SetOperatorVersion("v0.0.0-test");
  v1beta1::Connect cr = Resource(RBACPatch("bearer"));
  std::unique_ptr<Transformer> b;
  auto m = Render(cr, &b);
  ASSERT_TRUE(b);
  json::Value sts = m[Type::K8sStatefulSetType][0];
  // Two of three replicas ready is not enough for RUNNING, so the phase stays PROVISIONING and the
  // condition gives ReplicasNotReady.
  sts["status"] = {{"readyReplicas", 2}, {"currentReplicas", 3}};
  v1beta1::ConnectStatus st;
  b->Status(sts, st);
  EXPECT_EQ(st.phase, "PROVISIONING");
  EXPECT_EQ(st.replicas, 3);
  EXPECT_EQ(st.readyReplicas, 2);
  EXPECT_EQ(st.groupID, "ns.c1");
  EXPECT_EQ(st.internalTopicNames, (std::vector<std::string>{"ns.c1-offsets", "ns.c1-configs", "ns.c1-status"}));
  EXPECT_EQ(st.restConfig.internalEndpoint, "http://c1.ns.svc.cluster.local:8083");
  EXPECT_EQ(st.restConfig.authenticationType, "bearer");  // the Tollan dependency's under RBAC
  ASSERT_TRUE(st.rbac);
  EXPECT_EQ(st.rbac->clusterID, "ns.c1");
  EXPECT_EQ(st.rbac->internalRolebindings,
            (std::vector<std::string>{"internal-c1-0", "internal-c1-1", "internal-c1-2"}));
  EXPECT_EQ(st.authorizationType, "rbac");
  ASSERT_TRUE(st.kafka);
  EXPECT_EQ(st.kafka->bootstrapEndpoint, "kafka.ns.svc.cluster.local:9071");
  EXPECT_EQ(st.operatorVersion, "v0.0.0-test");
  EXPECT_EQ(st.observedGeneration, 3);
  // The matchLabels of the StatefulSet joined as key=value in key order.
  EXPECT_EQ(st.selector, "app=c1,clusterId=ns,ostrel-platform=true,type=c1");
  const status::Condition* ready = status::FindStatusCondition(st.conditions, status::ClusterReadyCondition);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->reason, "ReplicasNotReady");

  // The same status record is passed in again, so the existing condition must be updated to the
  // new reason. It is looked up anew because the earlier pointer led into a list that Status may
  // have changed.
  sts["status"]["readyReplicas"] = 3;
  b->Status(sts, st);
  EXPECT_EQ(st.phase, "RUNNING");
  EXPECT_EQ(status::FindStatusCondition(st.conditions, status::ClusterReadyCondition)->reason, "ClusterIsReady");

  // The scheme follows spec.tls; a cluster domain of the spec is used.
  auto tls = Render(Resource({{"tls", {{"secretRef", "c1-tls"}}}, {"k8sClusterDomain", "example.org"}}), &b);
  // A fresh record, so that the missing rbac section is a result of this build and not something
  // left from the first.
  v1beta1::ConnectStatus st2;
  b->Status(tls[Type::K8sStatefulSetType][0], st2);
  EXPECT_EQ(st2.restConfig.internalEndpoint, "https://c1.ns.svc.example.org:8083");
  EXPECT_TRUE(st2.restConfig.tls);
  EXPECT_FALSE(st2.rbac);
  // The rendered StatefulSet has no status yet, which counts as not ready.
  EXPECT_EQ(st2.phase, "PROVISIONING");
}

// A missing checksum does not stop the build. The archive is reported by its path, not by the
// plug-in's name, and the one with a checksum is left out.
TEST_F(ConnectBuild, UnverifiedArchivesAreNamed) {
  auto b = Build(Resource({{"build",
                            {{"type", "onDemand"},
                             {"onDemand",
                              {{"plugins",
                                {{"url", {{{"name", "a"}, {"archivePath", "https://h/a.zip"}, {"checksum", ""}},
                                          {{"name", "b"}, {"archivePath", "https://h/b.zip"}, {"checksum", "sha"}}}}}}}}}}}));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->UnverifiedArchives(), std::vector<std::string>{"https://h/a.zip"});
}

// A fully featured resource (every section the builder reads, telemetry
// from a Secret); RBAC with node ports per replica, the consumer found by
// discovery and the interceptor's own producer.
TEST_F(ConnectBuild, GoldenCases) {
  // The callback prepares the environment by case name. Only full gets telemetry settings;
  // rbac_nodeport runs with the defaults.
  ExpectGoldenCases(kTestdata, {"full", "rbac_nodeport"}, [](std::string_view name, fake::World& w) {
    if (name == "full")
      w.telemetry = {true,  true, "secret", "telemetry.txt", "/mnt/secrets/telemetry",
                     "/mnt/secrets/telemetry/telemetry.txt", "ostrel-telemetry"};
  });
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components::connect

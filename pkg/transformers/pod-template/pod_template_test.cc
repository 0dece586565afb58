/*
 * Exercises the pod template helpers directly on small hand-built JSON values, with no server
 * involved. A test either passes std::nullopt, for a resource without a pod template, or starts
 * from an empty template, sets the fields it needs and hands it to the helper. Results are
 * compared as JSON values, or as marshalled text where the exact field order should be pinned too.
 * Tests share no mutable state and can run in any order, but steps inside one test often build on
 * the template left by the step before.
 */
#include "pkg/transformers/pod-template/pod_template.h"

#include <gtest/gtest.h>

namespace ostrel::transformers::pod_template {
namespace {

using V = std::vector<std::string>;

// Keeps the list's order, so a comparison with the result checks sorting as well as content. Every
// object must hold a string under the key.
V Names(const Objects& objs, const char* key = "name") {
  V out;
  for (const auto& o : objs) out.push_back(o[key].get<std::string>());
  return out;
}

// A template that is present but has nothing set, which is a different input from std::nullopt.
v1beta1::K8sPodTemplate Template() { return v1beta1::K8sPodTemplate{}; }

TEST(Ports, MonitoringPortsSortedIn) {
  // Two component ports and three monitoring ports give five entries. The component's own "jmx" on
  // port 1 is neither dropped nor merged, so the name appears twice.
  auto c = ContainerPort({{{"name", "external"}, {"containerPort", 9092}}, {{"name", "jmx"}, {"containerPort", 1}}});
  EXPECT_EQ(Names(c), (V{"external", "jmx", "jmx", "jolokia", "prometheus"}));
  EXPECT_EQ(c[1], (json::Value{{"name", "jmx"}, {"containerPort", 7203}}));  // the monitoring port first
  // An empty component list still yields the three monitoring ports, here under "port" where
  // container ports use "containerPort".
  auto s = ServicePort({});
  EXPECT_EQ(s, (Objects{{{"name", "jmx"}, {"port", 7203}}, {{"name", "jolokia"}, {"port", 7777}},
                        {{"name", "prometheus"}, {"port", 7778}}}));
}

TEST(Probes, OverridesOverTheDefault) {
  // In field order: TCP, no path, port 9071, initial delay 30, timeout 10, and 0 for period,
  // failure and success thresholds. The three zeros must not appear in the probe.
  DefaultProbe tcp{ProbeType::TCP, "", 9071, 30, 10, 0, 0, 0};
  auto none = ReadinessProbe(tcp, std::nullopt);
  ASSERT_TRUE(none);
  // Unset timings are left out, for the server's defaults.
  EXPECT_EQ(*none, (json::Value{{"tcpSocket", {{"port", 9071}}}, {"initialDelaySeconds", 30}, {"timeoutSeconds", 10}}));
  // With neither a builder default nor a user entry there is no probe at all; the made-up HTTP
  // default needs a user entry.
  EXPECT_FALSE(ReadinessProbe(std::nullopt, std::nullopt));

  auto pt = Template();
  pt.probe.emplace();
  // These values are positional: the assertions below show the third as initial delay, the fourth
  // as timeout, the fifth as period and the sixth as failure threshold. Reordering the struct's
  // fields would silently change what these tests set.
  pt.probe->readiness = v1beta1::Readiness{0, "", 0, 0, 0, 0, 0};
  EXPECT_EQ(ReadinessProbe(tcp, pt), none);  // an override that sets nothing
  pt.probe->readiness = v1beta1::Readiness{0, "/ready", 0, 0, 5, 7, 0};
  // The user's path replaces "/", while the port of 0 counts as unset and leaves 80 in place.
  auto http = ReadinessProbe(std::nullopt, pt);  // no builder default: HTTP "/" on 80
  ASSERT_TRUE(http);
  EXPECT_EQ((*http)["httpGet"], (json::Value{{"path", "/ready"}, {"port", 80}, {"scheme", "HTTP"}}));
  EXPECT_EQ((*http)["periodSeconds"], 5);
  EXPECT_EQ((*http)["failureThreshold"], 7);

  // The default is not changed: liveness does not inherit readiness's overrides.
  pt.probe->readiness = v1beta1::Readiness{0, "", 99, 0, 0, 0, 0};
  // Liveness sets only a timeout of 3, so its delay must come from the builder's 30 and not from
  // the 99 given to readiness.
  pt.probe->liveness = v1beta1::Readiness{0, "", 0, 3, 0, 0, 0};
  auto ready = ReadinessProbe(tcp, pt), live = LivenessProbe(tcp, pt);
  EXPECT_EQ((*ready)["initialDelaySeconds"], 99);
  EXPECT_EQ((*live)["initialDelaySeconds"], 30);
  EXPECT_EQ((*live)["timeoutSeconds"], 3);
  EXPECT_EQ(tcp.InitialDelaySeconds, 30);
}

TEST(Affinity, OnePerNodeAndUserTerms) {
  EXPECT_EQ(Affinity(false, "kafka", "ns", std::nullopt), json::Value::object());
  auto own = Affinity(true, "kafka", "ns", std::nullopt);
  // The name ends up as the value matched against the "app" label and the namespace limits which
  // pods count. Comparing text also fixes the order of the fields.
  EXPECT_EQ(json::Marshal(own),
            R"({"podAntiAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":[{"labelSelector":{"matchExpressions":)"
            R"([{"key":"app","operator":"In","values":["kafka"]}]},"namespaces":["ns"],"topologyKey":"kubernetes.io/hostname"}]}})");
  auto pt = Template();
  // One term of the kind the builder also generates and one of a kind it does not, so the merge
  // has to append in the first case and carry over in the second. The extra braces make each term
  // list an array holding one object.
  pt.affinity = json::Value{
      {"podAntiAffinity", {{"requiredDuringSchedulingIgnoredDuringExecution", {{{"topologyKey", "zone"}}}}}},
      {"nodeAffinity", {{"preferredDuringSchedulingIgnoredDuringExecution", {{{"weight", 1}}}}}}};
  auto merged = Affinity(true, "kafka", "ns", pt);
  const auto& req = merged["podAntiAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"];
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0]["topologyKey"], "zone");  // the user's first
  EXPECT_EQ(req[1]["topologyKey"], "kubernetes.io/hostname");
  EXPECT_EQ(merged["nodeAffinity"], pt.affinity->Get()["nodeAffinity"]);
  // MergeAffinity of node affinities: selector terms and preferred terms appended.
  json::Value a = {{"nodeAffinity",
                    {{"requiredDuringSchedulingIgnoredDuringExecution", {{"nodeSelectorTerms", {{{"a", 1}}}}}}}}};
  json::Value b = {{"nodeAffinity",
                    {{"requiredDuringSchedulingIgnoredDuringExecution", {{"nodeSelectorTerms", {{{"b", 1}}}}}},
                     {"preferredDuringSchedulingIgnoredDuringExecution", {{{"weight", 2}}}}}}};
  auto m = MergeAffinity(a, b);
  EXPECT_EQ(m["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"].size(), 2u);
  EXPECT_EQ(m["nodeAffinity"]["preferredDuringSchedulingIgnoredDuringExecution"].size(), 1u);
  // The merge works on a copy: the first input still has its single term.
  EXPECT_EQ(a["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"].size(), 1u);
  // 100 is the highest weight Kubernetes accepts for a preferred term.
  EXPECT_EQ(PodAntiAffinityPreferred("kafka", "ns")["preferredDuringSchedulingIgnoredDuringExecution"][0]["weight"], 100);
}

TEST(PodSettings, DefaultsWithoutATemplate) {
  EXPECT_FALSE(Tolerations(std::nullopt));
  // The star unwraps the Result, so the check is on the optional inside: success with nothing
  // configured, not an error.
  EXPECT_FALSE(*PodLabels(std::nullopt));
  EXPECT_FALSE(*PodAnnotations(std::nullopt));
  EXPECT_FALSE(TopologySpreadConstraints(std::nullopt));
  EXPECT_EQ(PodSecurityContext(std::nullopt), (json::Value{{"runAsUser", 1001}, {"runAsNonRoot", true}, {"fsGroup", 1001}}));
  EXPECT_EQ(TerminationGracePeriod(std::nullopt), 30);
  EXPECT_EQ(RetrieveMemoryFromPodResources(std::nullopt), "");
  EXPECT_EQ(ApplicationContainerResources(std::nullopt), json::Value::object());
  EXPECT_FALSE(SecurityContext(std::nullopt));
  EXPECT_EQ(ImagePullPolicy(""), "IfNotPresent");
  EXPECT_EQ(ImagePullPolicy("Always"), "Always");
  // No names give an absent list rather than an empty one.
  EXPECT_FALSE(ImagePullSecret({}));
  EXPECT_EQ(*ImagePullSecret({"b", "a"}), (Objects{{{"name", "a"}}, {{"name", "b"}}}));
  EXPECT_EQ(DummyPtr(), "dummy");
  auto pt = Template();
  pt.terminationGracePeriodSeconds = 0;
  EXPECT_EQ(TerminationGracePeriod(pt), 0);  // an explicit 0 is kept
}

TEST(PodSettings, TolerationsLabelsAnnotations) {
  auto pt = Template();
  // Two tolerations share key "b" with different values, so the expected text shows that the sort
  // is stable: value "1" stays ahead of "2".
  pt.tolerations = {json::Value{{"key", "b"}, {"value", "1"}}, json::Value{{"key", "a"}},
                    json::Value{{"key", "b"}, {"value", "2"}}};
  auto t = Tolerations(pt);
  EXPECT_EQ(json::Marshal(json::Value(*t)), R"([{"key":"a"},{"key":"b","value":"1"},{"key":"b","value":"2"}])");
  pt.labels = {{"team", "x"}};
  // Two stars: the first opens the Result, the second the optional map.
  EXPECT_EQ(**PodLabels(pt), (StringMap{{"team", "x"}}));
  // "app" is the label the one-per-node affinity selects pods by, and a user value for it is
  // refused as an input error.
  pt.labels = {{"app", "mine"}};
  auto bad = PodLabels(pt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::GetKind(bad.error()), errors::KindInputValidationError);
  pt.annotations = {{"platform.ostrel.example/x", "1"}};
  EXPECT_FALSE(PodAnnotations(pt));
}

TEST(Memory, CanonicalTextWithoutTheLastI) {
  // The text is made canonical before the last "i" is cut: "1024Mi" becomes "1Gi" and then "1G".
  // "2G" has no "i" to lose, and a bare number such as 2048 comes back as its digits. A memory
  // request wins over a limit, so 512Mi beside 1Gi gives "512M".
  struct Case {
    const char* resources;
    const char* memory;
  } cases[] = {
      {R"({"requests":{"memory":"4Gi"}})", "4G"},
      {R"({"requests":{"memory":"512Mi"},"limits":{"memory":"1Gi"}})", "512M"},
      {R"({"requests":{"memory":"2G"}})", "2G"},
      {R"({"requests":{"memory":"1024Mi"}})", "1G"},
      {R"({"requests":{"cpu":"1"},"limits":{"memory":"3Gi"}})", "3G"},  // no memory request: the limit
      {R"({"requests":{"cpu":"1"}})", ""},
      {R"({"limits":{"memory":2048}})", "2048"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto pt = Template();
    // The parse result is unwrapped unchecked, so every case must be valid JSON.
    pt.resources = *json::Parse(c.resources);
    EXPECT_EQ(RetrieveMemoryFromPodResources(pt), c.memory) << c.resources;
  }
}

TEST(UserVolumes, NamesAndPathsAreChecked) {
  // One object carries both a name and a mount path, so the same list serves the volume check and
  // the mount check.
  Objects generated = {{{"name", "shared-config"}, {"mountPath", "/mnt/config/shared"}}};
  EXPECT_TRUE(ValidateCustomVolumes(generated, {{{"name", "data2"}}}));
  // Neither "x" is generated; the clash is within the user's own list and has its own message.
  EXPECT_EQ(ValidateCustomVolumes(generated, {{{"name", "x"}}, {{"name", "x"}}}).error().Text(),
            "spec.mountedVolumes.volumes or podoverlay feature has duplicate volume name x");
  EXPECT_EQ(ValidateCustomVolumes(generated, {{{"name", "shared-config"}, {"emptyDir", json::Value::object()}}})
                .error()
                .Text(),
            "forbidden to use internal volume name shared-config when spec.mountedVolumes.volumes or pod-overlay feature "
            "is configured");
  // The volume name "a" is new and only the path collides, which shows that mounts are judged by
  // path.
  EXPECT_EQ(ValidateCustomVolumeMounts(generated, {{{"name", "a"}, {"mountPath", "/mnt/config/shared"}}}).error().Text(),
            "forbidden to use internal volume mount path /mnt/config/shared when spec.mountedVolumes.volumeMounts or "
            "pod-overlay feature is configured");
  EXPECT_EQ(ValidateCustomVolumeMounts({}, {{{"mountPath", "/p"}}, {{"mountPath", "/p"}}}).error().Text(),
            "spec.mountedVolumes.volumeMounts or podoverlay feature has duplicate volume mount path /p");
}

TEST(ArbitraryMountedSecretList, PassThroughVolumes) {
  util::SecretVolumeMap mapped;
  // The key pairs the Secret's name with its mount path; "certs" therefore counts as already
  // mounted by the builder.
  mapped[{"certs", "/mnt/sslcerts"}] = {"ref-certs", "/mnt/sslcerts", std::nullopt};
  std::vector<v1beta1::MountedSecrets> secrets(2);
  secrets[0].secretRef = "creds";
  secrets[1].secretRef = "files";
  // Given out of order to show the sort. The entry without key items gets no "items" field in its
  // volume.
  secrets[1].keyItems = {json::Value{{"key", "z"}, {"path", "z.txt"}}, json::Value{{"key", "a"}, {"path", "a.txt"}}};
  auto r = ArbitraryMountedSecretList(mapped, secrets);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(json::Marshal(json::Value(r.volumes)),
            R"([{"name":"ref-passthrough-creds","secret":{"secretName":"creds"}},)"
            R"({"name":"ref-passthrough-files","secret":{"secretName":"files","items":[{"key":"a","path":"a.txt"},{"key":"z","path":"z.txt"}]}}])");
  EXPECT_EQ(json::Marshal(json::Value(r.volumeMounts)),
            R"([{"name":"ref-passthrough-creds","mountPath":"/mnt/secrets/creds"},)"
            R"({"name":"ref-passthrough-files","mountPath":"/mnt/secrets/files"}])");
  EXPECT_EQ(secrets[1].keyItems[0].Get()["key"], "a");  // sorted in place

  // Placed between the two good entries so that the stop is visible: "creds" is built, "certs" is
  // refused and "files" is never reached. The refusal goes by Secret name, since the pass-through
  // path would be /mnt/secrets/certs and not /mnt/sslcerts.
  secrets.insert(secrets.begin() + 1, v1beta1::MountedSecrets{"certs", {}});
  r = ArbitraryMountedSecretList(mapped, secrets);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(errors::GetKind(r.err), errors::KindK8sSecretIssue);
  EXPECT_EQ(r.err.Text(), "spec.mountedSecrets cannot use already referenced secret certs");
  EXPECT_EQ(r.volumes.size(), 1u);  // what was built before the refused one
}

TEST(Lists, EnvAndSorting) {
  auto pt = Template();
  // The name repeats a built-in variable. Both entries stay and the user's comes last, which is
  // the one Kubernetes lets take effect.
  pt.envVars = {json::Value{{"name", "POD_NAME"}, {"value", "mine"}}};
  EXPECT_EQ(Names(EnvVars(pt)), (V{"TARSEL_POD_ID", "HOST_IP", "POD_IP", "POD_NAME", "POD_NAMESPACE", "POD_NAME"}));
  auto init = InitContainerEnvVars("kafka");
  EXPECT_EQ(init.back(), (json::Value{{"name", "OPERATOR_VANTH_TYPE"}, {"value", "kafka"}}));
  EXPECT_EQ(init[1], (json::Value{{"name", "HOST_IP"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "status.hostIP"}}}}}}));
  EXPECT_EQ(Names(Volumes({{{"name", "b"}}, {{"name", "a"}}})), (V{"a", "b"}));
  // Names and paths sort in opposite directions here: by path the result would be "b", "a".
  EXPECT_EQ(Names(VolumeMounts({{{"name", "b"}, {"mountPath", "/a"}}, {{"name", "a"}, {"mountPath", "/b"}}})),
            (V{"a", "b"}));
  // Passed in reverse, so claims[0] being data0 proves the sort.
  auto claims = VolumeClaimTemplate({"data1", "data0"});
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(json::Marshal(claims[0]),
            R"({"metadata":{"name":"data0"},"spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1"}},)"
            R"("storageClassName":"dummy"}})");
}

}  // namespace
}  // namespace ostrel::transformers::pod_template

/*
 * Builds a sample Kafka record and turns such a record into a StatefulSet as JSON, together with
 * the Secrets its pods mount. SampleKafka supplies the input and BuildSampleKafka does the
 * conversion. The conversion first gathers each secret mount into one shared mapping, then derives
 * volumes and mounts from it, adds those the record itself asks for, and last fills in containers,
 * pod settings and pod metadata. The mapping must be complete before volumes are derived from it,
 * and the first error ends the build with no partial result.
 */
#include "pkg/transformers/pod-template/testing/sample.h"

#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/k8s/objects.h"
#include "pkg/transformers/pod-template/pod_template.h"

namespace ostrel::transformers::pod_template::testing {
namespace {

namespace cred = ::ostrel::transformers::authentication::credentials;
namespace tf = ::ostrel::common::transformed;

// The first path names the file and MountPath its directory: secret "kafka-users" with key
// "plain-users.json" gives "/mnt/secrets/kafka-users/plain-users.json" under
// "/mnt/secrets/kafka-users".
cred::JaaSConfig Jaas(const std::string& secret, const std::string& key) {
  cred::JaaSConfig j{true, "/mnt/secrets/" + secret + "/" + key};
  j.ExpectedKeyName = key;
  j.SecretName = secret;
  j.MountPath = "/mnt/secrets/" + secret;
  return j;
}

// Starts from an explicit array, so an empty list becomes [] and not null.
json::Value Array(const Objects& list) {
  json::Value a = json::Value::array();
  for (const auto& o : list) a.push_back(o);
  return a;
}

}  // namespace

v1beta1::Kafka SampleKafka(const std::string& ns, const std::string& name) {
  v1beta1::Kafka k;
  k.apiVersion = "platform.ostrel.example/v1beta1";
  k.metadata.name = name;
  k.metadata.namespace_ = ns;
  k.spec.replicas = 3;
  k.spec.oneReplicaPerNode = true;
  k.spec.image.application = "ostrel/kafka:7.9.0";
  k.spec.image.init = "ostrel/init:2.9.0";
  // The names are out of alphabetical order, so it shows in the result whether their order is
  // kept.
  k.spec.image.pullSecretRef = {"registry-b", "registry-a"};
  v1beta1::K8sPodTemplate pt;
  pt.labels = {{"team", "streaming"}};
  pt.annotations = {{"example.com/owner", "ops"}};
  pt.envVars = {json::Value{{"name", "KAFKA_HEAP_OPTS"}, {"value", "-Xmx2g"}}};
  pt.resources = json::Value{{"requests", {{"cpu", "500m"}, {"memory", "4Gi"}}}, {"limits", {{"memory", "6Gi"}}}};
  pt.tolerations = {json::Value{{"key", "dedicated"}, {"operator", "Equal"}, {"value", "kafka"}, {"effect", "NoSchedule"}},
                    json::Value{{"key", "disk"}, {"operator", "Exists"}}};
  // The optional probe must hold a value before the next line can assign through it.
  pt.probe.emplace();
  // The fields are positional: just the fifth is set, to 15, and the rest stay zero or empty.
  pt.probe->readiness = v1beta1::Readiness{0, "", 0, 0, 15, 0, 0};
  pt.priorityClassName = "streaming";
  k.spec.podTemplate = pt;
  v1beta1::MountedSecrets extra;
  extra.secretRef = "client-truststore";
  extra.keyItems = {json::Value{{"key", "truststore.p12"}, {"path", "truststore.p12"}},
                    json::Value{{"key", "password.txt"}, {"path", "password.txt"}}};
  k.spec.mountedSecrets = {extra};
  // The volume and its mount are joined by the name "scratch"; Kubernetes rejects a pod whose
  // mount names no volume, so change both together.
  k.spec.mountedVolumes = v1beta1::MountedVolumes{
      std::vector<json::Raw>{json::Value{{"name", "scratch"}, {"emptyDir", json::Value::object()}}},
      std::vector<json::Raw>{json::Value{{"name", "scratch"}, {"mountPath", "/mnt/scratch"}}}};
  return k;
}

// Takes the record by value, so the caller's copy is untouched. Errors can come from the secret
// volumes, the mounted secrets, the custom volumes and mounts, the labels or the annotations.
errors::Result<SampleBuild> BuildSampleKafka(v1beta1::Kafka kafka) {
  const std::string name = kafka.metadata.name, ns = kafka.metadata.namespace_;
  const auto& mapper = util::StandardSecretMapper();
  SampleBuild out;
  util::UsedMountPaths used;
  // Folds one mapper result into the output: the paths go into the shared mapping, checked against
  // the same used set as the other merges, and the Secret is moved out when there is one.
  auto merge = [&](util::Mapped m) {
    util::MergeSecretVolumeMap(out.mapping, m.mapping, used);
    if (m.secret) out.secrets.push_back(std::move(*m.secret));
  };

  tf::TLSConfig tls;
  tls.Enabled = true;
  tls.MappingRequired = true;
  tls.SecretName = name + "-tls";
  tls.MountPath = "/mnt/sslcerts";
  merge(mapper.ForTLS(tls));
  cred::PlainAuthentication plain{std::nullopt, Jaas(name + "-users", "plain-users.json"), "operator"};
  plain.ServerApiKeys = R"({"keys":{}})";
  plain.FormattedUserPasswordString = "username=operator\npassword=generated\n";
  merge(mapper.ForListenerAuth(name, ns, "internal", {true, plain, "plain"}, true));
  tf::JMXConfig jmx;
  jmx.AccessControl = {true, "default", "/mnt/secrets/jmx-access-" + name, "jmx-access-" + name, {},
                       "/opt/ostrelinc/etc/kafka/jmxremote.access"};
  // This call is handed the shared mapping and used paths directly instead of going through merge,
  // so just the Secrets it returns are left to append.
  auto jmxSecrets = util::ProcessJMXSecrets(jmx, ns, mapper, out.mapping, used);
  out.secrets.insert(out.secrets.end(), jmxSecrets.begin(), jmxSecrets.end());
  tf::AccessControlConfig jolokia{true, "default", "/mnt/secrets/jolokia-access-control-" + name,
                                  "jolokia-access-control-" + name, {}, ""};
  // Derived from MountPath, so it is set after construction, and before the mapper is given a
  // pointer to the struct.
  jolokia.FileAbsolutePath = jolokia.MountPath + "/jolokia-access-control.xml";
  merge(mapper.ForJolokiaAccessControl("kafka/templates/jolokia-access-control.tmpl", ns, &jolokia));
  tf::OstrelTelemetryConfig telemetry;
  telemetry.Enabled = true;
  telemetry.LoadType = "secret";
  telemetry.SecretName = "ostrel-telemetry";
  telemetry.MountPath = "/mnt/secrets/telemetry";
  // The telemetry result is a bare mapping with no Secret beside it, so it bypasses merge and adds
  // nothing to out.secrets.
  util::MergeSecretVolumeMap(out.mapping, mapper.ForTelemetry(telemetry), used);
  merge(mapper.ForKafkaProperties(name, ns, {"bootstrap.servers=" + name + ":9071\n", tf::Bytes{'{', '}'}}));

  auto secretVolumes = util::SecretVolumesFromMapping(out.mapping);
  if (!secretVolumes) return std::unexpected(secretVolumes.error());
  const PodTemplate& pt = kafka.spec.podTemplate;

  Objects volumes = {
      {{"name", "shared-config"}, {"configMap", {{"name", name + "-shared-config"}}}},
      {{"name", "init-config"}, {"configMap", {{"name", name + "-init-config"}}}},
      {{"name", "pod-shared-workspace"}, {"emptyDir", json::Value::object()}},
  };
  // "data0" has no entry in volumes: its volume comes from the claim template of the same name set
  // near the end. Renaming one without the other leaves the mount without a volume.
  Objects mounts = {
      {{"name", "shared-config"}, {"mountPath", "/mnt/config/shared"}},
      {{"name", "init-config"}, {"mountPath", "/mnt/config/init"}},
      {{"name", "pod-shared-workspace"}, {"mountPath", "/mnt/config"}},
      {{"name", "data0"}, {"mountPath", "/mnt/data/data0"}},
  };
  for (const auto& v : secretVolumes->volumes) volumes.push_back(v);
  for (const auto& m : secretVolumes->volumeMounts) mounts.push_back(m);
  auto mounted = ArbitraryMountedSecretList(out.mapping, kafka.spec.mountedSecrets);
  if (mounted.err) return std::unexpected(mounted.err);
  volumes.insert(volumes.end(), mounted.volumes.begin(), mounted.volumes.end());
  mounts.insert(mounts.end(), mounted.volumeMounts.begin(), mounted.volumeMounts.end());
  // Either list may be absent and then counts as empty. User entries are collected apart and
  // validated against what has been gathered so far before they are appended; appending first
  // would compare them with themselves.
  if (kafka.spec.mountedVolumes) {
    Objects userVolumes, userMounts;
    for (const auto& v : kafka.spec.mountedVolumes->volumes.value_or(std::vector<json::Raw>{})) userVolumes.push_back(v.Get());
    for (const auto& m : kafka.spec.mountedVolumes->volumeMounts.value_or(std::vector<json::Raw>{}))
      userMounts.push_back(m.Get());
    if (!userVolumes.empty())
      if (auto s = ValidateCustomVolumes(volumes, userVolumes); !s) return std::unexpected(s.error());
    if (!userMounts.empty())
      if (auto s = ValidateCustomVolumeMounts(mounts, userMounts); !s) return std::unexpected(s.error());
    volumes.insert(volumes.end(), userVolumes.begin(), userVolumes.end());
    mounts.insert(mounts.end(), userMounts.begin(), userMounts.end());
  }

  // Port 9071 is the container port named "internal" below, so the two must change together. Both
  // probes start from this default and the pod template, and a probe that yields no value leaves
  // its key out.
  const std::optional<DefaultProbe> probe = DefaultProbe{ProbeType::TCP, "", 9071, 30, 10, 0, 0, 0};
  json::Value main = json::Value::object();
  main["name"] = name;
  main["image"] = kafka.spec.image.application;
  main["imagePullPolicy"] = ImagePullPolicy(kafka.spec.image.pullPolicy);
  // The path lies under /mnt/config, the emptyDir workspace that the init container mounts too.
  main["command"] = json::Value::array({"/mnt/config/kafka/bin/run"});
  main["ports"] = Array(ContainerPort({{{"name", "external"}, {"containerPort", 9092}},
                                       {{"name", "internal"}, {"containerPort", 9071}},
                                       {{"name", "replication"}, {"containerPort", 9072}}}));
  if (auto r = ReadinessProbe(probe, pt)) main["readinessProbe"] = *r;
  if (auto l = LivenessProbe(probe, pt)) main["livenessProbe"] = *l;
  main["env"] = Array(EnvVars(pt));
  main["resources"] = ApplicationContainerResources(pt);
  if (auto sc = SecurityContext(pt)) main["securityContext"] = *sc;
  main["volumeMounts"] = Array(VolumeMounts(mounts));

  // The init container is passed just the init config and the workspace, none of the secret or
  // data mounts.
  Objects initMounts = {{{"name", "init-config"}, {"mountPath", "/mnt/config/init"}},
                        {{"name", "pod-shared-workspace"}, {"mountPath", "/mnt/config"}}};
  json::Value init = k8s::DefaultInitContainer(kafka.spec.image.init, ImagePullPolicy(kafka.spec.image.pullPolicy),
                                               Array(VolumeMounts(initMounts)), Array(InitContainerEnvVars("kafka")),
                                               SecurityContext(pt).value_or(json::Value()));

  json::Value sts = k8s::StatefulSet(name, ns, ServiceAccountName(pt), kafka.spec.replicas, json::Value::array({main}),
                                     Array(Volumes(volumes)));
  // A reference into sts, as is meta below: writes land in the StatefulSet directly, so sts may be
  // moved out only after the last of them.
  json::Value& pod = sts["spec"]["template"]["spec"];
  pod["initContainers"] = json::Value::array({init});
  pod["affinity"] = Affinity(kafka.spec.oneReplicaPerNode, name, ns, pt);
  if (auto t = Tolerations(pt)) pod["tolerations"] = Array(*t);
  if (auto t = TopologySpreadConstraints(pt)) pod["topologySpreadConstraints"] = Array(*t);
  if (auto s = ImagePullSecret(kafka.spec.image.pullSecretRef)) pod["imagePullSecrets"] = Array(*s);
  pod["securityContext"] = PodSecurityContext(pt);
  pod["terminationGracePeriodSeconds"] = TerminationGracePeriod(pt);
  if (auto p = PriorityClassName(pt); !p.empty()) pod["priorityClassName"] = p;

  json::Value& meta = sts["spec"]["template"]["metadata"];
  // Two layers are unwrapped: the outer one tells failure, the inner one tells that the template
  // has no labels.
  auto labels = PodLabels(pt);
  if (!labels) return std::unexpected(labels.error());
  if (*labels)
    for (const auto& [k, v] : **labels) meta["labels"][k] = v;
  // Written after the template's labels, so a template label with the same key is overridden.
  meta["labels"][controller_pkg::labels::PodTypeLabel] = "kafka";
  auto annotations = PodAnnotations(pt);
  if (!annotations) return std::unexpected(annotations.error());
  // Replaces the annotations object whole, whereas labels are set key by key and so keep those
  // already there.
  if (*annotations) meta["annotations"] = **annotations;
  sts["spec"]["volumeClaimTemplates"] = Array(VolumeClaimTemplate({"data0"}));
  out.statefulSet = std::move(sts);
  return out;
}

}  // namespace ostrel::transformers::pod_template::testing

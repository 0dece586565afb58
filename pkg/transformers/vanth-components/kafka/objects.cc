// The objects of a Kafka build: Secrets and their mounts, Services,
// ConfigMaps, claims, the disruption budget and the StatefulSet.
#include <set>

#include "pkg/common/settings.h"
#include "pkg/config/kafka/kafka.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/objects.h"
#include "pkg/transformers/vanth-components/kafka/state.h"

namespace ostrel::transformers::vanth_components::kafka {
namespace {

namespace ann = ::ostrel::controller_pkg::annotations;
namespace pt = ::ostrel::transformers::pod_template;
using controller_pkg::Type;

json::Value Env(std::string name, std::string value) { return {{"name", std::move(name)}, {"value", std::move(value)}}; }

}  // namespace

// Runs the build steps in a fixed order and stops at the first error, so Handover is reached only
// when every step succeeded. secrets() comes first because it fills the volume mapping that
// statefulSet() mounts. services() works on the networks held in the state by reference, and
// configMaps() then builds its record from that same state.
errors::Result<controller_pkg::ResourcesMap> kafkaTransformer::Transform() {
  secrets(util::StandardSecretMapper());
  if (auto st = services(util::StandardServiceExternalAccess()); !st) return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());
  if (auto st = pvcs(); !st) return std::unexpected(st.error());
  pdb();
  if (auto st = statefulSet(); !st) return std::unexpected(st.error());
  return Handover();
}

// ---- secrets

void kafkaTransformer::secrets(const util::SecretMapper& mapper) {
  // Emptied first, so that a second run of the build does not keep mounts from the one before.
  s.secretVolumeMapping.clear();
  app::SecretsStep step(s.secretVolumeMapping, cr.metadata.name, cr.metadata.namespace_, log);
  const std::string& name = cr.metadata.name;
  const std::string& ns = cr.metadata.namespace_;
  step.Add(mapper.ForTLS(s.serverTLS));
  // True when the spec configures no replication listener. The loop below then skips that
  // listener, and the mapper is told so for the others.
  const bool piggyback = !cr.spec.listeners || !cr.spec.listeners->replication;
  std::set<std::string> listenerTLSSecrets;
  for (const auto& [key, l] : s.listenerConfigs) {
    if (key == "token" || (key == "replication" && piggyback)) continue;
    step.Add(mapper.ForListenerAuth(name, ns, key, l.Auth, piggyback));
    // The mapper may answer with mounts alone or with a newly made Secret too. Without a Secret
    // the mounts are added as they are; with one, the steps below replace the mounts.
    util::Mapped t = mapper.ForTLS(l.TLS);
    if (!t.secret) {
      step.Add(std::move(t));
      continue;
    }
    const std::string secretName = controller_pkg::NameOf(*t.secret);
    // Listeners can share one generated Secret. The first to bring it adds the Secret and its
    // mount, and a later one with the same name is skipped, so neither is added twice.
    if (!listenerTLSSecrets.insert(secretName).second) continue;
    // The generated Secret takes the place of the one the listener names. Mounts of the named one
    // that were already added, for instance for the server-wide TLS settings, are dropped before
    // the generated one is mounted at the listener's path.
    std::erase_if(s.secretVolumeMapping, [&](const auto& e) { return e.first.SecretName == l.TLS.SecretName; });
    util::SecretVolumeMap own;
    own[{secretName, l.TLS.MountPath}] = util::SecretVolumeMapping{std::string(util::VolumeNamePrefixInternalTLS) + secretName, l.TLS.MountPath, {}};
    step.Add(own);
    step.AddSecret(std::move(*t.secret));
  }
  if (ann::DynamicConfigEnabled(cr.metadata.annotations) && s.kafkaListenerPropertiesConfig)
    step.Add(mapper.ForKafkaProperties(name, ns, *s.kafkaListenerPropertiesConfig));
  if (s.telemetryConfig.Enabled) step.Add(mapper.ForTelemetry(s.telemetryConfig));
  if (s.zookeeperAuth.Enabled)
    if (const auto* d = std::get_if<cred::DigestAuthentication>(&s.zookeeperAuth.Object)) {
      // The pass-through form wins when both are set: the user's own Secret is mounted as it is,
      // and nothing is generated.
      if (d->JaaSPassThrough && d->JaaSPassThrough->JaaSConfig && d->JaaSPassThrough->JaaSConfig->SecretNameRefEnabled) {
        const auto& j = *d->JaaSPassThrough->JaaSConfig;
        s.secretVolumeMapping[{j.SecretName, j.MountPath}] =
            util::SecretVolumeMapping{std::string(util::VolumeNamePrefixRefAuth) + j.SecretName, j.MountPath, {}};
      } else if (d->JaaSConfig && d->JaaSConfig->SecretNameRefEnabled) {
        // Here the login text was put together by the builder, so it goes into a Secret of its own
        // under the key the reader expects. A resource named kafka gets kafka-digest-jaas.
        const std::string secretName = name + "-digest-jaas";
        json::Value secret = util::GeneratedSecret(secretName, ns, {{d->JaaSConfig->ExpectedKeyName, d->ClientJaaSString}});
        s.secretVolumeMapping[{secretName, "/mnt/secrets"}] =
            util::SecretVolumeMapping{std::string(util::VolumeNamePrefixInternalAuth) + secretName, "/mnt/secrets", {}};
        step.AddSecret(std::move(secret));
      }
    }
  step.Add(mapper.ForTLS(s.zookeeperTLS));
  if (cr.spec.metricReporter && cr.spec.metricReporter->enabled)
    step.Add(mapper.ForKafkaDependency(name, ns, s.metricReporterAuth, s.metricReporterTLS));
  const auto& authz = s.authorizationSetting;
  // Either this cluster runs the Tollan service itself or it may depend on another one. As the
  // server it takes LDAP from the service's settings; otherwise s.ldap is used, with or without a
  // dependency.
  if (authz.TollanService) {
    const auto& t = *authz.TollanService;
    step.Add(mapper.ForTollanDependency(name, ns, t.TollanToken, authz.TollanAuthForRestApi, t.RestTLS));
    if (t.Ldap) step.Add(mapper.ForLDAP(*t.Ldap));
    if (t.Sso) step.Add(mapper.ForOIDC(*t.Sso));
    for (const auto& [_, l] : t.ListenerConfigs) step.Add(mapper.ForTLS(l.TLS));
  } else {
    if (authz.KafkaTollanDependencyConfig) {
      const auto& d = *authz.KafkaTollanDependencyConfig;
      step.Add(mapper.ForTollanDependency(name, ns, d.TollanToken, authz.TollanAuthForRestApi, d.RestTLS));
      step.Add(mapper.ForKafkaDependency(name, ns, d.KafkaDepAuth, d.KafkaDepTLS));
    }
    if (s.ldap) step.Add(mapper.ForLDAP(*s.ldap));
  }
  if (s.lexicor) step.Add(mapper.ForRestServer(name, ns, s.lexicor->RestAuth, s.lexicor->RestTLS));
  // Left out when a Tollan service or dependency is configured; only without both does the REST
  // dependency bring its own credentials and certificates.
  if (s.restApiDep && !authz.TollanService && !authz.KafkaTollanDependencyConfig)
    step.Add(mapper.ForKafkaDependency(name, ns, s.restApiDep->KafkaDepAuth, s.restApiDep->KafkaDepTLS));
  if (s.restApi) {
    step.Add(mapper.ForRestServer(name, ns, s.restApi->RestAuth, s.restApi->RestTLS));
    for (const auto& [_, l] : s.restApi->ListenerConfigs) step.Add(mapper.ForTLS(l.TLS));
  }
  auto& jolokia = s.metricsConfig.Jolokia.AccessControl;
  // Taken by reference on purpose: the name of a generated Secret is written back into the state,
  // where later steps find it. An empty answer means none was generated and the configured name
  // stays.
  if (jolokia.Enabled)
    if (std::string generated = step.Jolokia(JolokiaTemplate, jolokia); !generated.empty()) jolokia.SecretName = generated;
  step.JMX(s.metricsConfig.JMX);
  if (s.passwordEncoderConfig) step.Add(mapper.ForPasswordEncoderSecret(*s.passwordEncoderConfig));
  // Must follow the last Add and AddSecret, since this is where the collected Secrets are handed
  // to the build's resources.
  step.Finish(resources());
}

// ---- services

errors::Status kafkaTransformer::services(const util::ServiceExternalAccess& access) {
  const std::string& name = cr.metadata.name;
  const std::string& ns = cr.metadata.namespace_;
  const auto& spec = cr.spec;
  // Only an explicit false is refused. Brokers have to find each other by DNS before they are
  // ready, and Kubernetes publishes names of pods that are not ready only with this setting. When
  // it is unset, it is filled in as true below.
  if (spec.headlessService && spec.headlessService->publishNotReadyAddresses &&
      !*spec.headlessService->publishNotReadyAddresses)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     "kafka must have spec.headlessService.publishNotReadyAddresses set to true"));
  pt::Objects ports;
  // Every listener gets a port on the headless and the pod Services, whether or not it has
  // external access, and the embedded HTTP server is added as one more.
  for (const auto& [key, l] : s.listenerConfigs) ports.push_back({{"name", key}, {"port", l.Port}});
  ports.push_back({{"name", "http-external"}, {"port", HTTPExternalPort}});
  const json::Value servicePorts = pt::ToArray(pt::ServicePort(ports));
  // A copy, so that the default filled in next does not show up in the resource.
  v1beta1::HeadlessService headlessSettings = spec.headlessService.value_or(v1beta1::HeadlessService{});
  if (!headlessSettings.publishNotReadyAddresses) headlessSettings.publishNotReadyAddresses = true;
  auto headless = k8s::HeadlessService(name, ns, &headlessSettings, servicePorts);
  if (!headless) return std::unexpected(headless.error());
  controller_pkg::Objects list{std::move(*headless)};
  const bool replicationRoute = spec.listeners && spec.listeners->replication &&
                                spec.listeners->replication->externalAccess &&
                                spec.listeners->replication->externalAccess->type == "route";
  for (auto& svc : app::PodServices(name, ns, spec.replicas, servicePorts, replicationRoute)) list.push_back(std::move(svc));

  // The advertised port is what clients dial, the listener's port is where the broker listens.
  // Port 9092 advertised as 443 gives port 443 with targetPort 9092. Without an advertised port
  // targetPort is left out, and Kubernetes then takes it to be the same as port.
  auto listenerPort = [](const tf::ListenerConfig& l) {
    json::Value p = {{"name", l.Name}};
    if (l.AdvertisedPort > 0) {
      p["port"] = l.AdvertisedPort;
      p["targetPort"] = l.Port;
    } else {
      p["port"] = l.Port;
    }
    return p;
  };
  controller_pkg::Objects routes;
  for (const auto& [key, l] : s.listenerConfigs) {
    if (!l.External) continue;
    const std::string& type = l.External->Type;
    // For these types the token listener gets no Services of its own. The replication listener's
    // turn below passes the token network along instead.
    if (key == "token" && (type == "loadBalancer" || type == "nodePort" || type == "staticForPortBasedRouting")) continue;
    const json::Value port = listenerPort(l);
    // The networks are prepared before this step, so a missing one is reported as the operator's
    // problem and not as bad user input.
    auto it = s.networkMapping.find(key);
    if (it == s.networkMapping.end())
      return std::unexpected(errors::E(errors::KindOperatorIssue, "network obj missing for listener: " + key));
    network::Network& net = it->second;
    // The external listener uses the bare resource name and the others carry their key, so that
    // the Services of two listeners do not collide: kafka for external, kafka-listener-internal
    // for internal.
    const std::string prefix = key == "external" ? name : name + "-listener-" + key;
    // Stays null for every listener but replication, and there too when no token network exists.
    network::Network* token = nullptr;
    if (key == "replication" && (type == "nodePort" || type == "loadBalancer" || type == "staticForPortBasedRouting")) {
      if (auto t = s.networkMapping.find("token"); t != s.networkMapping.end()) token = &t->second;
      // Static port routing creates no Services, so there is nothing to add the token port to. For
      // the other two types the port is added only if the token listener has external access
      // itself.
      if (type != "staticForPortBasedRouting")
        if (auto tl = s.listenerConfigs.find("token"); tl != s.listenerConfigs.end() && tl->second.External)
          net.SetAdditionalPorts({listenerPort(tl->second)});
    }
    // A route carries Kafka traffic by the host name in the TLS handshake, which is why a listener
    // without TLS is refused here.
    if (type == "route") {
      if (!l.TLS.Enabled)
        return std::unexpected(
            errors::E(errors::KindInputValidationError, "only works with TLS is enabled for route resources"));
      auto made = net.KafkaRoutes(prefix, spec.replicas, l.Name, false);
      if (!made) return std::unexpected(made.error());
      for (auto& r : *made) routes.push_back(std::move(r));
    } else if (type == "nodePort") {
      log.Info("creating node port services");
      auto made = net.KafkaNodePortServices(prefix, spec.replicas, port, token);
      if (!made) return std::unexpected(made.error());
      for (auto& svc : *made) list.push_back(std::move(svc));
    } else if (type == "loadBalancer") {
      log.Info("creating external load balancer services");
      auto made = net.KafkaLBServices(prefix, spec.replicas, port, token, false);
      if (!made) return std::unexpected(made.error());
      for (auto& svc : *made) list.push_back(std::move(svc));
    } else if (type == "staticForHostBasedRouting") {
      log.Info("static host based routing enabled. no services will be created");
      // No object is made, but the network still has to work out the static routing, and its error
      // ends the build.
      if (auto st = net.KafkaStaticHostBasedRouting(spec.replicas, l.Name); !st) return st;
    } else if (type == "staticForPortBasedRouting") {
      log.Info("static port based routing enabled. no services will be created");
      if (auto st = net.KafkaStaticPortBasedRouting(spec.replicas, token); !st) return st;
    } else {
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "invalid external access type " + type + " provided for listener: " + key));
    }
  }
  // This assignment replaces the whole list. The embedded HTTP server's Services are appended
  // further down, so it has to come before them.
  resources()[Type::K8sServiceType] = std::move(list);
  // Indexing the map would create an entry, so without routes the map is left without that kind.
  if (!routes.empty()) {
    auto& r = resources()[Type::OpenShiftRouteType];
    for (auto& x : routes) r.push_back(std::move(x));
  }

  // The embedded HTTP service's external access.
  network::Network* n = nullptr;
  // The entry named "external" wins over the single service. With neither, n stays null and is
  // passed on that way.
  if (auto it = s.externalHttpServices.find("external"); it != s.externalHttpServices.end())
    n = &it->second;
  else if (s.externalHttpService)
    n = &*s.externalHttpService;
  // Starts as an empty map, so that a build with neither Tollan nor the REST API falls through and
  // adds nothing.
  errors::Result<controller_pkg::ResourcesMap> built = controller_pkg::ResourcesMap{};
  const bool rbacTollan = spec.authorization && spec.authorization->type == app::RBACType && spec.services &&
                          spec.services->tollan;
  // Decided by the spec, not by the state: once RBAC and a Tollan service are in the spec, the
  // REST branch is not tried, even if the state holds no Tollan service. The Service prefix is
  // kafka-tollan in one case and kafka-kafka-rest in the other, for a resource named kafka.
  if (rbacTollan) {
    if (s.authorizationSetting.TollanService)
      built = access.TollanHttpServiceExternalAccess(name + "-tollan", spec.replicas, HTTPExternalPort, n);
  } else if (s.restApi) {
    built = access.HttpServiceExternalAccess(name + "-kafka-rest", HTTPExternalPort, n);
  }
  if (!built) return std::unexpected(built.error());
  for (auto& [type, objects] : *built)
    for (auto& obj : objects) resources()[type].push_back(std::move(obj));
  return {};
}

// ---- ConfigMaps

errors::Status kafkaTransformer::configMaps() {
  // The shared part of the record comes from the state and the fields only Kafka has are filled in
  // after it. All must be set before the record is moved into the configuration below.
  auto r = BrokerConfigRecord<tf::TransformedKafka>(s);
  if (!r) return std::unexpected(r.error());
  (*r)->ZkAuth = s.zookeeperAuth;
  (*r)->ZkTLS = s.zookeeperTLS;
  (*r)->DependencyConfig = s.dependencyConfig;
  (*r)->LexicorAuthorization = s.lexicorAuthorization;
  (*r)->LexicorCluster = s.lexicor;
  (*r)->RestApiService = s.restApi;
  (*r)->RestApiDep = s.restApiDep;
  (*r)->PasswordEncoderConfig = s.passwordEncoderConfig;
  (*r)->KRaftConfig = s.kRaftConfig;
  (*r)->KafkaBrokerConfig = s.kafkaBrokerConfig;
  return ConfigMapsOf(config::kafka::NewKafkaConfigs(std::move(*r)));
}

// ---- claims and budget

errors::Status kafkaTransformer::pvcs() {
  // "data0" has to match the data volume that statefulSet() names, or the pod would look for a
  // claim that does not exist.
  return app::VolumeClaims(resources(), cr.metadata, cr.spec, "data0", cr.spec.dataVolumeCapacity, cr.spec.storageClass,
                           log);
}

// One broker down at a time unless spec.pdb says otherwise.
void kafkaTransformer::pdb() {
  app::PodDisruptionBudget(resources(), cr.metadata, cr.spec, {.absent = 1});
}

// ---- StatefulSet

errors::Status kafkaTransformer::statefulSet() {
  const auto& annotations = cr.metadata.annotations;
  const bool dynamic = ann::DynamicConfigEnabled(annotations);
  const bool kraft = s.kRaftConfig && s.kRaftConfig->Enabled;
  // The start script's flags: dynamic settings, KRaft, formatting.
  std::string flags;
  auto word = [](bool b) { return b ? std::string("true") : std::string("false"); };
  // The words are read by position, so a later one forces the earlier ones to be written out.
  // KRaft without dynamic settings gives " false true", formatting on top gives " false true
  // true", and with all three off nothing is added. The leading space separates them from the
  // arguments they are appended to.
  if (ann::FormatClusterMetadataEnabled(annotations))
    flags = " " + word(dynamic) + " " + word(kraft) + " true";
  else if (dynamic || kraft)
    flags = " " + word(dynamic) + " " + word(kraft);

  app::StatefulSetSpec kind;
  kind.directoryWord = "kafka";
  // Custom listeners are not listed. Kubernetes treats container ports as information only, so
  // those listeners can still be reached.
  kind.ports = {{{"name", "external"}, {"containerPort", ExternalPort}},
                {{"name", "internal"}, {"containerPort", InternalPort}},
                {{"name", "replication"}, {"containerPort", ReplicationPort}}};
  // First checked after 30 seconds with a timeout of 10. The zeros leave the remaining settings
  // out of the rendered probe, so the Kubernetes defaults apply.
  kind.readiness = pt::DefaultProbe{pt::ProbeType::TCP, "", InternalPort, 30, 10, 0, 0, 0};
  // A liveness probe the user did not ask for would let the kubelet restart
  // a broker in the middle of a long log recovery.
  kind.livenessOnlyWhenGiven = true;
  kind.dataVolume = "data0";
  kind.argsSuffix = std::move(flags);
  kind.rollingUpdate = true;
  const auto& jolokia = s.metricsConfig.Jolokia;
  if (jolokia.TLS.Enabled) {
    kind.extraEnv.push_back(Env("JOLOKIA_SECURITY_TYPE", jolokia.MTLS ? "mtls" : "tls"));
    kind.extraEnv.push_back(Env("JOLOKIA_TLS_SECRET_NAME", jolokia.TLS.SecretName));
    const std::string& dir = jolokia.TLS.DirectoryPathInContainer;
    // An empty directory gives an empty value, not an error, and the variable is still set. Only a
    // given directory is resolved against the resource, and that can fail.
    auto dpic = dir.empty() ? errors::Result<std::string>() : ann::GetDay2DPICPath(dir, cr.metadata);
    if (!dpic) return std::unexpected(dpic.error());
    kind.extraEnv.push_back(Env("JOLOKIA_TLS_DPIC", *dpic));
  }
  const std::string& name = cr.metadata.name;
  const std::string& ns = cr.metadata.namespace_;
  const auto& spec = cr.spec;
  // Changes the StatefulSet in place. It captures locals of this function by reference, so kind
  // must not be used after the function returns.
  kind.finish = [&](json::Value& sts) -> errors::Status {
    json::Value& pod = sts["spec"]["template"]["spec"];
    if (spec.rackAssignment && !spec.rackAssignment->nodeLabels.empty()) {
      // Reading node labels takes a call to the API server, so the pod needs its service account
      // token.
      pod["automountServiceAccountToken"] = true;
      json::Value labels = json::Value::array();
      for (const auto& l : spec.rackAssignment->nodeLabels) labels.push_back(l);
      // Written as one JSON array in a string, so two labels a and b arrive as ["a","b"]. The
      // variable goes to the first init container, which has to exist by now.
      pod["initContainers"][0]["env"].push_back(Env("RACK_NODE_LABELS", json::Marshal(labels)));
      // Spreading the brokers over nodes is only a preference here, so they can still be scheduled
      // when nodes are few. It is skipped when oneReplicaPerNode is set, and merged so that
      // affinity already on the pod is taken into account.
      if (!spec.oneReplicaPerNode) {
        json::Value rack = {{"podAntiAffinity", pt::PodAntiAffinityPreferred(name, ns)}};
        pod["affinity"] = pt::MergeAffinity(rack, pod["affinity"]);
      }
    }
    return {};
  };
  // Uses the volume mapping as secrets() left it, so a Secret added after this call would not be
  // mounted.
  auto st = app::StatefulSet(resources(), cr.metadata, spec, s.secretVolumeMapping, kind);
  // What the pod settings refuse (labels, annotations, user volumes and
  // mounts) is the user's input.
  if (!st && errors::GetKind(st.error()) == errors::KindUnexpected)
    return std::unexpected(errors::E(errors::KindInputValidationError, st.error()));
  // Success, or an error that already carries a more exact kind, goes back unchanged.
  return st;
}

}  // namespace ostrel::transformers::vanth_components::kafka

/*
 * Turns a KRaftController resource into the Kubernetes objects of a controller quorum and reports
 * its status. Construction fills one state record: server TLS first, then authorization, the
 * migration annotation, the two listeners, the cluster id, LDAP and the metric reporter; a refusal
 * there means no builder is returned. Transform writes the objects from that record, secrets first
 * because later steps read the volume mapping it fills. Status works from the same record and
 * saves the cluster id and the broker id offset, which the next construction reads back from
 * cr.status.
 */
#include "pkg/transformers/vanth-components/kraftcontroller/kraftcontroller.h"

#include <algorithm>

#include "api/v1beta1/codec.h"
#include "pkg/common/settings.h"
#include "pkg/common/transformed/components.h"
#include "pkg/config/kraftcontroller/kraftcontroller.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/status/status.h"
#include "platform/base64/base64.h"

namespace ostrel::transformers::vanth_components::kraftcontroller {
namespace {

namespace app = ::ostrel::transformers::vanth_components::application;
namespace ann = ::ostrel::controller_pkg::annotations;
namespace pt = ::ostrel::transformers::pod_template;
namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;
using controller_pkg::Type;

// The two refusal texts are empty; this builder words its refusals itself.
const app::KindValues kKind{"KRaftController", "kraftcontroller", "", ""};
constexpr char kListenersOp[] = "transformer.transformListeners";

// Mistakes in the resource carry this kind, whereas a ZooKeeper or Kafka cluster that cannot be
// found is reported as KindDiscoveryIssue.
errors::ErrorValue Input(std::string text) { return errors::E(errors::KindInputValidationError, std::move(text)); }
std::unexpected<errors::ErrorValue> InputFail(std::string text) { return std::unexpected(Input(std::move(text))); }

// Filled by setupState and read by Transform and Status; the secrets step still adds the volume
// mapping and the Jolokia secret name. After a successful setup listenerConfigs holds both
// "controller" and "replication", while networkMapping has an entry just for a listener with
// external access.
struct kRaftControllerState : app::CommonState {
  tf::TLSConfig serverTLS;
  tf::AuthenticationConfig metricReporterAuth;
  tf::TLSConfig metricReporterTLS;
  std::map<std::string, tf::ListenerConfig> listenerConfigs;
  tf::AuthorizationConfig authorizationSetting;
  app::NetworkMapping networkMapping;
  std::optional<tf::LdapConfig> ldap;
  std::int32_t brokerIdOffset = 0;
  std::string clusterId;
  tf::ZookeeperDependency zookeeperDependency;
  // The Kafka under migration, set when the annotation refers to one; the replication listener
  // takes its security from it.
  std::optional<v1beta1::Kafka> kafkaCr;
};

class kRaftControllerTransformer final : public app::Builder<v1beta1::KRaftController> {
 public:
  kRaftControllerTransformer(const v1beta1::KRaftController& resource, const kube::Reader&, log::Logger logger,
                             transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), kKind) {}

  // Must be called before setupState, whose clusterIdIfAny may ask the fetcher for the running id.
  // With a null fetcher the question is skipped and the stored id kept.
  void SetFetcher(std::shared_ptr<workflow::kraftmigration::MetricsFetcher> f) { mf = std::move(f); }
  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  void Status(const json::Value& statefulSet, v1beta1::KRaftControllerStatus& status) override;

 private:
  errors::Status brokerIdOffsetIfAny();
  errors::Status transformAuthorization();
  errors::Status kraftMigrationDependencies();
  errors::Status transformListeners();
  errors::Status controllerListener(tf::ListenerConfig& l);
  errors::Status replicationListener(tf::ListenerConfig& l);
  errors::Status clusterIdIfAny();
  errors::Status ldapCluster();
  errors::Status transformMetricsReporter();

  void secrets();
  errors::Status services();
  errors::Status configMaps();
  errors::Status statefulSet();
  pt::Objects servicePorts() const;

  std::shared_ptr<workflow::kraftmigration::MetricsFetcher> mf;
  kRaftControllerState s;
};

// ---- state

errors::Status kRaftControllerTransformer::setupState() {
  // Starting from a fresh record keeps a repeated call from mixing in leftovers, such as an old
  // networkMapping entry.
  s = kRaftControllerState{};
  if (auto st = brokerIdOffsetIfAny(); !st) return st;
  auto gen = util::GetObservedGeneration(cr.metadata);
  if (!gen) return std::unexpected(gen.error());
  s.oberservedGeneration = *gen;
  // Has to be resolved before the steps below, which hand serverTLS to ClientSide along with the
  // TLS section of a listener or dependency.
  auto tls = o.TLSInterface->ServerSide(app::ClusterDomain(cr.spec.k8sClusterDomain), cr.spec.tls);
  if (!tls) return std::unexpected(tls.error());
  s.serverTLS = std::move(*tls);
  // The order matters: kraftMigrationDependencies loads the Kafka that transformListeners then
  // reads. The first failing step ends setup with its error.
  for (auto step : {&kRaftControllerTransformer::transformAuthorization,
                    &kRaftControllerTransformer::kraftMigrationDependencies,
                    &kRaftControllerTransformer::transformListeners, &kRaftControllerTransformer::clusterIdIfAny,
                    &kRaftControllerTransformer::ldapCluster, &kRaftControllerTransformer::transformMetricsReporter})
    if (auto st = (this->*step)(); !st) return st;
  return resolver.MetricsAndTelemetry(cr.spec.metrics, cr.spec.telemetry, cr.metadata.annotations, s.serverTLS, s);
}

errors::Status kRaftControllerTransformer::brokerIdOffsetIfAny() {
  // Takes the annotations as well as the offset saved in the status. Status saves a positive
  // result again, which carries the offset from one build to the next.
  auto offset = tf::BrokerIdOffsetIfAny(cr.metadata.annotations, cr.status.brokerIdOffset, true);
  if (!offset) return std::unexpected(offset.error());
  s.brokerIdOffset = *offset;
  return {};
}

// Accepts no authorization, simple or rbac. The tollanKafkaCluster dependency belongs to rbac
// alone, so with the other two it is refused instead of being silently ignored.
errors::Status kRaftControllerTransformer::transformAuthorization() {
  const auto& deps = cr.spec.dependencies;
  const bool tollan = deps && deps->tollanKafkaCluster;
  if (!cr.spec.authorization) {
    if (tollan)
      return InputFail("spec.dependencies.tollanKafkaCluster requires spec.authorization.type: rbac");
    return {};
  }
  const std::string& type = cr.spec.authorization->type;
  if (type == "simple") {
    if (tollan)
      return InputFail("spec.dependencies.tollanKafkaCluster requires spec.authorization.type: rbac");
    s.authorizationSetting = tf::AuthorizationConfig{};
    s.authorizationSetting.Type = type;
    s.authorizationSetting.SuperUsers = GetSuperUsers(cr.spec.authorization);
    return {};
  }
  if (type != "rbac") return InputFail("authorization type " + type + " not implemented yet");
  if (!tollan) return {};
  const auto& dep = *deps->tollanKafkaCluster;
  // Collected in a local and stored at the end, so a refusal halfway leaves authorizationSetting
  // untouched.
  tf::KafkaTollanDependencyConfig c;
  auto auth = o.AuthInterface->KafkaClient(dep.authentication, "kraftcontroller");
  if (!auth) return std::unexpected(auth.error());
  c.KafkaDepAuth = std::move(*auth);
  auto tls = o.TLSInterface->ClientSide(dep.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  c.KafkaDepTLS = std::move(*tls);
  if (std::string(dep.bootstrapEndpoint).empty())
    return InputFail(" spec.dependencies.tollanKafkaCluster.bootstrapEndpoint must be configured");
  c.BootstrapEndpoint = dep.bootstrapEndpoint;
  s.authorizationSetting.Type = "rbac";
  s.authorizationSetting.SuperUsers = GetSuperUsers(cr.spec.authorization);
  s.authorizationSetting.KafkaTollanDependencyConfig = std::move(c);
  return {};
}

// Reads the migration annotation, a JSON text with an optional ZooKeeper dependency and an
// optional Kafka reference. Without the annotation neither is set, and the replication listener
// keeps just its name and port.
errors::Status kRaftControllerTransformer::kraftMigrationDependencies() {
  s.kafkaCr.reset();
  auto it = cr.metadata.annotations.find(ann::KRaftMigrationKRaftControllerDependencySpec);
  if (it == cr.metadata.annotations.end()) return {};
  auto spec = json::FromString<v1beta1::KRaftMigrationKRaftControllerDependencies>(it->second);
  if (!spec)
    return InputFail(std::string("annotation ") + ann::KRaftMigrationKRaftControllerDependencySpec +
                     " is not valid: " + spec.error());
  auto& disco = *o.DiscoveryInterface;
  if (spec->ZookeeperDependency) {
    auto& zk = *spec->ZookeeperDependency;
    std::string endpoint;
    // There are three ways to an endpoint. With a discovery section, the cluster found supplies
    // endpoint, authentication and TLS. Otherwise authentication and TLS come from the annotation,
    // and so does the endpoint; if that is empty, a lookup in this resource's own namespace
    // supplies the endpoint alone.
    if (zk.discovery) {
      v1beta1::Discovery d = *zk.discovery;  // defaulted in a copy
      if (d.namespace_.empty()) d.namespace_ = cr.metadata.namespace_;
      auto found = disco.ZookeeperDiscovery(d);
      if (!found) return std::unexpected(found.error());
      endpoint = found->Endpoint;
      auto auth = o.AuthInterface->ZookeeperClient(found->Auth);
      if (!auth) return std::unexpected(auth.error());
      s.zookeeperDependency.Auth = std::move(*auth);
      // The discovered TLS section counts as a yes or no: its details are not copied, the client
      // side is just switched on and resolved with serverTLS.
      if (found->TLS) {
        v1beta1::ClientTLSConfig on;
        on.enabled = true;
        auto tls = o.TLSInterface->ClientSide(on, s.serverTLS);
        if (!tls) return std::unexpected(tls.error());
        s.zookeeperDependency.TLS = std::move(*tls);
      }
    } else {
      auto auth = o.AuthInterface->ZookeeperClient(zk.authentication);
      if (!auth) return std::unexpected(auth.error());
      s.zookeeperDependency.Auth = std::move(*auth);
      endpoint = zk.endpoint;
      if (endpoint.empty()) {
        v1beta1::Discovery d;
        d.namespace_ = cr.metadata.namespace_;
        auto found = disco.ZookeeperDiscovery(d);
        // Here the lookup's own error gives way to a text naming the namespace, unlike the
        // explicit discovery above, which passes the error on.
        if (!found)
          return std::unexpected(errors::E(errors::KindDiscoveryIssue,
                                           "zookeeper cluster not found in namespace " + cr.metadata.namespace_));
        endpoint = found->Endpoint;
      }
      auto tls = o.TLSInterface->ClientSide(zk.tls, s.serverTLS);
      if (!tls) return std::unexpected(tls.error());
      s.zookeeperDependency.TLS = std::move(*tls);
    }
    // The node becomes the ZooKeeper root path of the connection string: endpoint zk:2181 with
    // ZkNode kafka-ns gives zk:2181/kafka-ns. The slash is added here, so ZkNode is expected
    // without one.
    s.zookeeperDependency.Endpoint = endpoint + "/" + spec->ZkNode;
  }
  if (spec->KafkaClusterRef) {
    auto found = disco.KafkaCluster(spec->KafkaClusterRef->name, spec->KafkaClusterRef->namespace_);
    // A failed lookup keeps its own error; a lookup that succeeds with no resource becomes a
    // discovery issue.
    if (found.err) return std::unexpected(found.err);
    if (!found.resource)
      return std::unexpected(errors::E(errors::KindDiscoveryIssue, "kafka cluster " + spec->KafkaClusterRef->name +
                                                                       " not found in namespace " +
                                                                       spec->KafkaClusterRef->namespace_));
    s.kafkaCr = std::move(*found.resource);
  }
  return {};
}

// Enters both listeners whether or not the spec configures them, because secrets fetches them with
// at(), which throws on a missing key. Both are completed in locals first, so a refusal adds
// neither.
errors::Status kRaftControllerTransformer::transformListeners() {
  tf::ListenerConfig controller;
  controller.Name = "controller";
  controller.Port = ControllerPort;
  if (auto st = controllerListener(controller); !st) return st;
  tf::ListenerConfig replication;
  replication.Name = "replication";
  replication.Port = ReplicationPort;
  if (auto st = replicationListener(replication); !st) return st;
  s.listenerConfigs["controller"] = std::move(controller);
  s.listenerConfigs["replication"] = std::move(replication);
  return {};
}

// Without a controller section the listener keeps its name and port, with TLS and authentication
// at their defaults.
errors::Status kRaftControllerTransformer::controllerListener(tf::ListenerConfig& l) {
  if (!cr.spec.listeners || !cr.spec.listeners->controller) return {};
  const auto& section = *cr.spec.listeners->controller;
  auto tls = o.TLSInterface->ClientSide(section.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  l.TLS = std::move(*tls);
  auto auth = o.AuthInterface->KafkaServer(section.authentication, "controller", "controller", true, o.IsBrownfieldDeployment);
  if (!auth) return std::unexpected(auth.error());
  l.Auth = std::move(*auth);
  // LDAP on the listener depends on two more settings: an ldap identity provider, and a JAAS
  // configuration that is either given or passed through.
  if (section.authentication && section.authentication->type == "ldap") {
    if (!cr.spec.identityProvider || !cr.spec.identityProvider->ldap)
      return InputFail("listener type ldap requires ldap identity provider");
    if (!section.authentication->jaasConfig && !section.authentication->jaasConfigPassThrough)
      return InputFail("controller listener requires authentication.jaasConfig or authentication.jaasConfigPassThrough");
  }
  // Mapping rules are taken for mutual TLS alone. get_if leaves them empty if the credentials
  // object holds another alternative.
  if (section.authentication && section.authentication->type == "mtls")
    if (const auto* m = std::get_if<cred::MutualTLS>(&l.Auth.Object)) l.PrincipalMappingRules = m->PrincipalMappingRules;
  if (section.externalAccess) {
    // Needs l.TLS resolved above, since the network is built with its Enabled flag. The result is
    // used twice: its type and policy go into the listener's configuration, and the object itself
    // into networkMapping for services and Status.
    auto net = network::NewKafkaNetwork(cr.metadata.name, cr.metadata.namespace_, *section.externalAccess, l.TLS.Enabled);
    if (!net) return std::unexpected(errors::E(errors::Op(kListenersOp), net.error()));
    l.External = tf::ExternalAccess{net->Type(), net->Policy()};
    // An advertised port of zero or less counts as not given; services then exposes the listener's
    // own port.
    if (section.externalAccess->loadBalancer && section.externalAccess->loadBalancer->advertisedPort > 0)
      l.AdvertisedPort = section.externalAccess->loadBalancer->advertisedPort;
    s.networkMapping.insert_or_assign("controller", std::move(*net));
  }
  return {};
}

// Mirrors a listener of the Kafka under migration, so it depends on kafkaCr. Kafka's replication
// section comes first; failing that, its internal listener is taken and piggyback is set; with
// neither, the listener keeps its defaults.
errors::Status kRaftControllerTransformer::replicationListener(tf::ListenerConfig& l) {
  if (!s.kafkaCr || !s.kafkaCr->spec.listeners) return {};
  const v1beta1::Kafka& kafka = *s.kafkaCr;
  // A copy, so that completing the TLS details below leaves kafkaCr as it was read.
  v1beta1::Listener source;
  bool piggyback = false;
  if (kafka.spec.listeners->replication) {
    source.tls = kafka.spec.listeners->replication->tls;
    source.authentication = kafka.spec.listeners->replication->authentication;
  } else if (kafka.spec.listeners->internal) {
    source = *kafka.spec.listeners->internal;
    piggyback = true;
  } else {
    return {};
  }
  // With TLS on, details the listener lacks are borrowed from Kafka's top-level spec.tls one field
  // at a time. A listener with its own jksPassword but no secretRef takes the server's secretRef
  // and keeps its password.
  if (source.tls && source.tls->enabled && kafka.spec.tls) {
    const v1beta1::TLS& server = *kafka.spec.tls;
    if (std::string(source.tls->secretRef).empty()) source.tls->secretRef = server.secretRef;
    if (source.tls->directoryPathInContainer.empty())
      source.tls->directoryPathInContainer = server.directoryPathInContainer;
    if (!source.tls->jksPassword) source.tls->jksPassword = server.jksPassword;
    if (source.tls->ignoreTrustStoreConfig) source.tls->ignoreTrustStoreConfig = server.ignoreTrustStoreConfig;
  }
  auto tls = o.TLSInterface->ClientSide(source.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  l.TLS = std::move(*tls);
  auto auth = o.AuthInterface->KafkaServer(source.authentication, "replication", "replication", piggyback,
                                           o.IsBrownfieldDeployment);
  if (!auth) return std::unexpected(auth.error());
  l.Auth = std::move(*auth);
  return {};
}

// Picks the id in the order stored, given, derived. The stored one wins because Kafka writes the
// cluster id into its formatted storage and refuses to start under another. Once the status holds
// an id, a change of spec.clusterID therefore has no effect.
errors::Status kRaftControllerTransformer::clusterIdIfAny() {
  const std::string& stored = cr.status.clusterID;
  const std::string& given = cr.spec.clusterID;
  std::string id;
  // Folds a decoding error and a plain no into one false.
  auto base64Uid = [](std::string_view v) {
    auto r = IsBase64EncodedUid(v);
    return r && *r;
  };
  if (!stored.empty()) {
    id = stored;
    // For example, 123e4567-e89b-42d3-a45, the first 22 characters of a UUID, fits the UUID
    // pattern but is not canonical base64, so the fetcher is asked. An id such as my-cluster does
    // not fit the pattern and is kept without asking.
    if (!IsNonK8sUuid(stored) && !base64Uid(stored) && mf) {
      // A UUID-like id: ask the running quorum which id it carries, and take
      // its answer only when it is one this builder would accept.
      http::RequestContext ctx;
      auto running = mf->FetchKafkaClusterId(ctx, cr.metadata.name, cr.metadata.namespace_);
      // An unreachable quorum or an empty answer is not fatal: the build goes on with the stored
      // id.
      if (!running || running->empty()) {
        log.Warn("Unable to fetch Kafka clusterId", "clusterID", stored);
      } else if (*running != stored) {
        if (base64Uid(*running))
          id = *running;
        else
          log.Warn("the running quorum's cluster id is not base64 encoded; the stored one is kept", "clusterID",
                   stored);
      }
    }
  } else if (!given.empty()) {
    // Refuses an id that looks like a UUID and is not canonical base64. One that does not look
    // like a UUID, such as my-cluster, passes without the base64 test.
    if (!IsNonK8sUuid(given) && !base64Uid(given)) return InputFail("clusterId must be base64 encoded");
    id = given;
  } else {
    // Depends on the uid alone, so builds that run before the status is saved arrive at the same
    // id.
    id = Base64EncodedUid(cr.metadata.uid);
  }
  s.clusterId = id;
  log.Info("setting kraft cluster id", "clusterID", id);
  return {};
}

// Checks the identity provider whenever the spec has one, even if no listener uses ldap. Without
// one s.ldap stays empty and secrets skips the LDAP mounts.
errors::Status kRaftControllerTransformer::ldapCluster() {
  if (!cr.spec.identityProvider) return {};
  const auto& idp = *cr.spec.identityProvider;
  if (idp.type != "ldap") return InputFail("only support ldap type for spec.identityProvider.type");
  if (!idp.ldap) return InputFail("missing spec.identityProvider.ldap struct");
  tf::LdapConfig l;
  auto auth = o.AuthInterface->Ldap(idp.ldap->authentication);
  if (!auth) return std::unexpected(auth.error());
  l.LdapAuth = std::move(*auth);
  auto tls = o.TLSInterface->ClientSide(idp.ldap->tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  l.LdapTLS = std::move(*tls);
  l.LdapAddress = idp.ldap->address;
  s.ldap = std::move(l);
  return {};
}

// An absent or disabled reporter leaves its credentials and TLS at their defaults. The secrets
// step repeats this condition before mounting them, so the two have to change together.
errors::Status kRaftControllerTransformer::transformMetricsReporter() {
  if (!cr.spec.metricReporter || !cr.spec.metricReporter->enabled) return {};
  const auto& r = *cr.spec.metricReporter;
  if (r.bootstrapEndpoint.empty()) return InputFail("metrics reporter requires bootstrapEndpoint");
  return app::KafkaClientSecurity(o, r.authentication, "kafka", r.tls, s.serverTLS, s.metricReporterAuth,
                                  s.metricReporterTLS);
}

// ---- build steps

errors::Result<controller_pkg::ResourcesMap> kRaftControllerTransformer::Transform() {
  // Has to come first: statefulSet mounts what this step enters into s.secretVolumeMapping, and
  // the Jolokia secret name is written to the record here too.
  secrets();
  if (auto st = services(); !st) return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());
  if (auto st = app::VolumeClaims(resources(), cr.metadata, cr.spec, "data0", cr.spec.dataVolumeCapacity,
                                  cr.spec.storageClass, log);
      !st)
    return std::unexpected(st.error());
  app::PodDisruptionBudget(resources(), cr.metadata, cr.spec);
  if (auto st = statefulSet(); !st) return std::unexpected(st.error());
  return Handover();
}

void kRaftControllerTransformer::secrets() {
  const std::string& name = cr.metadata.name;
  const std::string& ns = cr.metadata.namespace_;
  app::SecretsStep step(s.secretVolumeMapping, name, ns, log);
  step.TLS(s.serverTLS);
  const tf::ListenerConfig& controller = s.listenerConfigs.at("controller");
  const tf::ListenerConfig& replication = s.listenerConfigs.at("replication");
  step.Add(step.mapper().ForListenerAuth(name, ns, "controller", controller.Auth, true));
  step.TLS(controller.TLS);
  step.Add(step.mapper().ForListenerAuth(name, ns, "replication", replication.Auth, false));
  step.TLS(replication.TLS);
  // Metrics returns a secret name or an empty string; a name is put back into metricsConfig for
  // the steps that follow.
  if (std::string jolokia = step.Metrics(JolokiaTemplate, s.metricsConfig, s.telemetryConfig); !jolokia.empty())
    s.metricsConfig.Jolokia.AccessControl.SecretName = jolokia;
  // The ZooKeeper digest of a migration: entered without the mount-path check.
  const tf::AuthenticationConfig& zkAuth = s.zookeeperDependency.Auth;
  if (zkAuth.Enabled)
    if (const auto* d = std::get_if<cred::DigestAuthentication>(&zkAuth.Object)) {
      // A passed-through JAAS secret takes precedence and is mounted at the path its reference
      // gives. Otherwise the client's JAAS text goes into a generated secret under the expected
      // key; for a resource named kraft that is kraft-digest-jaas, mounted at /mnt/secrets.
      if (d->JaaSPassThrough && cred::IsJaaSConfigSecretRef(d->JaaSPassThrough->JaaSConfig)) {
        const auto& j = *d->JaaSPassThrough->JaaSConfig;
        s.secretVolumeMapping[util::SecretMount{j.SecretName, j.MountPath}] =
            util::SecretVolumeMapping{util::VolumeNamePrefixRefAuth + j.SecretName, j.MountPath, std::nullopt};
      } else if (cred::IsJaaSConfigSecretRef(d->JaaSConfig)) {
        const std::string digest = name + "-digest-jaas";
        s.secretVolumeMapping[util::SecretMount{digest, "/mnt/secrets"}] =
            util::SecretVolumeMapping{util::VolumeNamePrefixInternalAuth + digest, "/mnt/secrets", std::nullopt};
        step.AddSecret(util::GeneratedSecret(digest, ns, {{d->JaaSConfig->ExpectedKeyName, d->ClientJaaSString}}));
      }
    }
  step.TLS(s.zookeeperDependency.TLS);
  if (cr.spec.metricReporter && cr.spec.metricReporter->enabled) step.KafkaClient(s.metricReporterAuth, s.metricReporterTLS);
  // Both conditions are needed: the dependency must be in the spec, and transformAuthorization
  // must have resolved it.
  if (cr.spec.dependencies && cr.spec.dependencies->tollanKafkaCluster &&
      s.authorizationSetting.KafkaTollanDependencyConfig)
    step.KafkaClient(s.authorizationSetting.KafkaTollanDependencyConfig->KafkaDepAuth,
                     s.authorizationSetting.KafkaTollanDependencyConfig->KafkaDepTLS);
  if (s.ldap) step.Add(step.mapper().ForLDAP(*s.ldap));
  step.Finish(resources());
}

// The map is ordered by key, so the ports come out as controller, then replication in each build,
// and the Service does not change merely through reordering.
pt::Objects kRaftControllerTransformer::servicePorts() const {
  pt::Objects ports;
  for (const auto& [key, l] : s.listenerConfigs) ports.push_back({{"name", key}, {"port", l.Port}});
  return ports;
}

errors::Status kRaftControllerTransformer::services() {
  const auto& hs = cr.spec.headlessService;
  // Leaving the field unset is accepted, an explicit false is not. Controllers find each other by
  // DNS to form the quorum; if unready pods were left out of DNS, they would wait for each other
  // without becoming ready.
  if (hs && hs->publishNotReadyAddresses && !*hs->publishNotReadyAddresses)
    return InputFail("kraft controller must have spec.headlessService.publishNotReadyAddresses set to true");
  const std::string& name = cr.metadata.name;
  const std::int32_t replicas = cr.spec.replicas;
  controller_pkg::ResourcesMap external;
  for (const auto& [key, l] : s.listenerConfigs) {
    auto it = s.networkMapping.find(key);
    if (it == s.networkMapping.end()) continue;
    // A reference, not a copy: Status later asks this same object in networkMapping for its
    // external endpoints.
    network::Network& net = it->second;
    const std::string prefix = name + "-listener-" + key;
    // An advertised port of 9999 gives port 9999 with targetPort set to the listener's port.
    // Without one, targetPort is left out and Kubernetes takes it to equal port.
    json::Value sp = l.AdvertisedPort > 0
                         ? json::Value{{"name", l.Name}, {"port", l.AdvertisedPort}, {"targetPort", l.Port}}
                         : json::Value{{"name", l.Name}, {"port", l.Port}};
    const std::string& kind = net.Type();
    // Starts as an empty success, because the static routing kinds create no objects and leave it
    // as it is.
    errors::Result<network::Objects> made = network::Objects{};
    Type into = Type::K8sServiceType;
    if (kind == "route") {
      // OpenShift routes non-HTTP traffic such as Kafka's by the server name in the TLS handshake,
      // so a plain listener cannot be reached through a route.
      if (!l.TLS.Enabled) return InputFail("only works with TLS is enabled for route resources");
      made = net.KafkaRoutes(prefix, replicas, l.Name, true);
      into = Type::OpenShiftRouteType;
    } else if (kind == "nodePort") {
      log.Info("creating node port services");
      made = net.KafkaNodePortServices(prefix, replicas, sp, nullptr);
    } else if (kind == "loadBalancer") {
      log.Info("creating external load balancer services");
      made = net.KafkaLBServices(prefix, replicas, sp, nullptr, true);
    } else if (kind == "staticForHostBasedRouting") {
      log.Info("static host based routing enabled. no services will be created");
      if (auto st = net.KafkaStaticHostBasedRouting(replicas, l.Name); !st) return st;
    } else if (kind == "staticForPortBasedRouting") {
      log.Info("static port based routing enabled. no services will be created");
      if (auto st = net.KafkaStaticPortBasedRouting(replicas, nullptr); !st) return st;
    }
    if (!made) return std::unexpected(made.error());
    for (auto& o : *made) external[into].push_back(std::move(o));
  }
  return app::Services(resources(), cr.metadata, cr.spec, servicePorts(), std::move(external));
}

// The shared broker record is completed with the two fields special to this component before it is
// moved into the configuration builder. Outside a migration the ZooKeeper dependency copied here
// is still at its default.
errors::Status kRaftControllerTransformer::configMaps() {
  auto r = BrokerConfigRecord<tf::TransformedKRaftController>(s);
  if (!r) return std::unexpected(r.error());
  (*r)->ClusterId = s.clusterId;
  (*r)->ZookeeperDependency = s.zookeeperDependency;
  return ConfigMapsOf(config::kraftcontroller::NewKRaftControllerConfigs(std::move(*r)));
}

errors::Status kRaftControllerTransformer::statefulSet() {
  app::StatefulSetSpec k;
  k.directoryWord = "kafka";
  k.argsSuffix = " false true";
  k.ports = {{{"name", "controller"}, {"containerPort", ControllerPort}}};
  // An open controller port counts as ready; the probe asks nothing about the state of the quorum.
  k.readiness = {pt::ProbeType::TCP, "", ControllerPort, 30, 10, 0, 0, 0};
  // Must match the name given to VolumeClaims in Transform, or the pod would refer to a volume
  // that no claim provides.
  k.dataVolume = "data0";
  k.livenessOnlyWhenGiven = true;
  k.rollingUpdate = true;
  const tf::JolokiaConfig& jolokia = s.metricsConfig.Jolokia;
  if (jolokia.TLS.Enabled) {
    // An empty directory stays empty and is no error. A given one goes through GetDay2DPICPath,
    // and a failure there stops the build before the StatefulSet is made.
    const auto dpic = jolokia.TLS.DirectoryPathInContainer.empty()
                          ? errors::Result<std::string>()
                          : ann::GetDay2DPICPath(jolokia.TLS.DirectoryPathInContainer, cr.metadata);
    if (!dpic) return std::unexpected(dpic.error());
    k.extraEnv = {{{"name", "JOLOKIA_SECURITY_TYPE"}, {"value", jolokia.MTLS ? "mtls" : "tls"}},
                  {{"name", "JOLOKIA_TLS_SECRET_NAME"}, {"value", jolokia.TLS.SecretName}},
                  {{"name", "JOLOKIA_TLS_DPIC"}, {"value", *dpic}}};
  }
  return app::StatefulSet(resources(), cr.metadata, cr.spec, s.secretVolumeMapping, k);
}

// ---- status

std::string ListenerAuthenticationType(const std::string& type) { return type == "ldap" ? "plain" : type; }

// Combines the record from setup with the StatefulSet handed in. It returns no error: a voter list
// that cannot be computed is logged and cleared, and the other fields are still filled.
void kRaftControllerTransformer::Status(const json::Value& sts, v1beta1::KRaftControllerStatus& st) {
  log.Debug("kRaftController CR kRaftControllerStatus");
  static const std::optional<v1beta1::ClientAuthorization> kNone;
  const app::StatusInput in{cr.metadata, cr.spec, kNone, s, internalSecrets};
  app::CommonStatusFields(in, sts, st);
  // Falls back to the resource's own namespace when the StatefulSet carries none.
  st.clusterNamespace = controller_pkg::NamespaceOf(sts).empty() ? cr.metadata.namespace_
                                                                  : controller_pkg::NamespaceOf(sts);
  // More ready pods than wanted also counts as running, as with 5 ready while scaling down to 3.
  st.phase = st.readyReplicas >= cr.spec.replicas ? "RUNNING" : "PROVISIONING";
  // Written just when there is a value, so a zero offset or an empty id does not erase what st
  // already holds.
  if (s.brokerIdOffset > 0) st.brokerIdOffset = s.brokerIdOffset;
  if (!s.clusterId.empty()) st.clusterID = s.clusterId;
  auto voters = config::kraftcontroller::ControllerQuorumVoters(cr, s.brokerIdOffset);
  if (voters) {
    st.controllerQuorumVoters = std::move(*voters);
  } else {
    log.Error(voters.error(), "error getting controller quorum voters for kraft controller status");
    st.controllerQuorumVoters.clear();
  }
  const std::string domain = app::ClusterDomain(cr.spec.k8sClusterDomain);
  std::map<std::string, v1beta1::ListenerStatus> listeners;
  for (const auto& [key, l] : s.listenerConfigs) {
    v1beta1::ListenerStatus ls;
    // An ldap listener is reported as plain, because its clients log in with SASL PLAIN while LDAP
    // is used behind the listener.
    ls.authenticationType = ListenerAuthenticationType(l.Auth.Type);
    ls.tls = l.TLS.Enabled;
    ls.internalEndpoint = cr.metadata.name + "." + cr.metadata.namespace_ + ".svc." + domain + ":" + std::to_string(l.Port);
    if (auto it = s.networkMapping.find(key); it != s.networkMapping.end()) {
      const network::Network& net = it->second;
      ls.externalAccessType = net.Type();
      std::vector<std::string> eps = net.ExternalEndpoints();
      if (!eps.empty()) {
        // With endpoints a, b, c the static kinds advertise all three and set no external
        // endpoint. A nodePort takes the first, a, and advertises b and c. Other kinds take the
        // last, c, and advertise a and b. The test for an empty list above keeps front() and
        // back() valid.
        if (net.Type() == "staticForPortBasedRouting" || net.Type() == "staticForHostBasedRouting") {
          ls.advertisedExternalEndpoints = eps;
        } else if (net.Type() == "nodePort") {
          ls.externalEndpoint = eps.front();
          ls.advertisedExternalEndpoints.assign(eps.begin() + 1, eps.end());
        } else {
          ls.externalEndpoint = eps.back();
          ls.advertisedExternalEndpoints.assign(eps.begin(), eps.end() - 1);
        }
      }
    }
    listeners[key] = std::move(ls);
  }
  st.listeners = std::move(listeners);
  app::Conditions(in, sts, st);
}

}  // namespace

// True for an id that does not begin like a version 4 UUID in lowercase, the form Kubernetes uses
// for metadata.uid. Anything shorter than 22 characters is true at once, which also keeps the
// indexing below in range. An uppercase hex letter among the characters tested makes it true as
// well.
bool IsNonK8sUuid(std::string_view id) {
  if (id.size() < 22) return true;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // "^[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab]" over the first 22 characters.
  for (std::size_t i = 0; i < 20; ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18) {
      if (c != '-') return true;
    } else if (i == 14) {
      if (c != '4') return true;
    } else if (!hex(c)) {
      return true;
    }
  }
  // The first digit of the fourth group holds the UUID variant, which for version 4 is 8, 9, a or
  // b.
  const char v = id[19];
  return !(v == '8' || v == '9' || v == 'a' || v == 'b');
}

namespace {
// Turns standard base64 into the URL-safe form without padding. Sixteen bytes encode to 24
// characters ending in two equals signs, which leaves 22.
std::string RawURLEncode(std::string_view bytes) {
  std::string s = base64::Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}
}  // namespace

// An error means the text cannot be unpadded URL-safe base64; false means it decodes but encodes
// back to something else. That round trip catches stray bits at the end: the last character of a
// 22-character id carries just two data bits, so it has to be A, Q, g or w.
errors::Result<bool> IsBase64EncodedUid(std::string_view id) {
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return errors::Fail("illegal base64 data in cluster id");
  // Four characters stand for three bytes. A single one left over holds 6 bits, less than a byte,
  // so no encoding has such a length.
  if (id.size() % 4 == 1) return errors::Fail("illegal base64 data in cluster id");
  std::string std(id);
  // Back to the standard alphabet, which Decode is given.
  for (char& c : std) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto bytes = base64::Decode(std);
  if (!bytes) return errors::Fail("illegal base64 data in cluster id");
  return RawURLEncode(*bytes) == id;
}

// Encodes the first 16 characters of the uid's text, hyphens included, not the 16 bytes the UUID
// stands for. A full uid gives 22 characters, which pass IsBase64EncodedUid.
std::string Base64EncodedUid(std::string_view uid) { return RawURLEncode(uid.substr(0, 16)); }

// A missing section and an empty list both give an empty string, so callers need no check of their
// own.
std::string GetSuperUsers(const std::optional<v1beta1::Authorization>& authorization) {
  if (!authorization || authorization->superUsers.empty()) return "";
  return tf::JoinSuperUsers(authorization->superUsers);
}

// Defaults are filled in first because setupState calls the collaborators held in options. If
// setup refuses the resource, the half-built transformer is destroyed and the caller gets the
// error, so a returned builder has its state complete.
errors::Result<std::unique_ptr<Transformer>> NewKRaftControllerTransformer(
    const v1beta1::KRaftController& cr, const kube::Writer& client, const kube::Reader& reader, log::Logger log,
    transformers::Options options, const transformers::Collaborators& make,
    std::shared_ptr<workflow::kraftmigration::MetricsFetcher> fetcher) {
  options = transformers::SetDefaultOptions(secrets::Resource(cr), client, reader, log, std::move(options), make);
  auto b = std::make_unique<kRaftControllerTransformer>(cr, reader, log, std::move(options));
  b->SetFetcher(std::move(fetcher));
  if (auto st = b->setupState(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Transformer>(std::move(b));
}

}  // namespace ostrel::transformers::vanth_components::kraftcontroller

// Construction of the Kafka builder: the broker id offset, TLS,
// dependencies, listeners, the REST client dependency, the identity
// provider, the metrics reporter, metrics, telemetry, the password encoder
// and the inter-broker protocol.
#include <set>

#include "pkg/common/settings.h"
#include "pkg/common/text.h"
#include "pkg/config/kraftcontroller/kraftcontroller.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/transformers/util/util.h"
#include "pkg/transformers/vanth-components/kafka/state.h"
#include "platform/gotext/gotext.h"

namespace ostrel::transformers::vanth_components::kafka {
namespace {

// Its presence alone counts: the code tests whether the key exists and ignores its value, so even
// "false" lets a resource name both dependencies.
constexpr char kAllowBothAnnotation[] = "platform.ostrel.example/allow-both-kraft-and-zk-dependency";
constexpr char kAutomaticIBPUpgradeAnnotation[] = "platform.ostrel.example/automatic-ibp-upgrade";
constexpr char kListenersOp[] = "transformer.transformListeners";

// Marks a fault in the user's spec. Errors raised while a listener is being added are built
// separately because they also carry the listeners operation name.
errors::ErrorValue InputError(std::string text) { return errors::E(errors::KindInputValidationError, std::move(text)); }

// Used for the names of custom listeners, so that names differing only in letter case collide.
std::string Lower(std::string_view s) { return gotext::ToLower(s); }

}  // namespace

const app::KindValues& kafkaTransformer::Kind() {
  // Built once and kept for the life of the program, which is what makes returning a reference
  // valid.
  static const app::KindValues k{"Kafka", "kafka", "", ""};
  return k;
}

// The value is compared as a whole word: "Disable" turns the upgrade off, while "disabled",
// "false", an empty value or a missing annotation leaves it on.
bool ShouldDoAutomaticIBPUpgrade(const v1beta1::Kafka& cr) {
  auto it = cr.metadata.annotations.find(kAutomaticIBPUpgradeAnnotation);
  return it == cr.metadata.annotations.end() || !gotext::EqualFold(it->second, "disable");
}

pod_template::Objects ContainerPorts() {
  // The list is fixed and does not depend on the resource, so the token, controller and custom
  // listener ports are not among the entries passed here.
  return pod_template::ContainerPort({{{"name", "external"}, {"containerPort", ExternalPort}},
                                      {{"name", "internal"}, {"containerPort", InternalPort}},
                                      {{"name", "replication"}, {"containerPort", ReplicationPort}}});
}

std::string kafkaTransformer::clusterDomain() const { return app::ClusterDomain(cr.spec.k8sClusterDomain); }

errors::Result<std::unique_ptr<Transformer>> NewKafkaTransformer(const v1beta1::Kafka& cr, const kube::Writer& client,
                                                                 const kube::Reader& reader, log::Logger log,
                                                                 transformers::Options options,
                                                                 const transformers::Collaborators& make) {
  return app::Construct<Transformer, kafkaTransformer>(cr, client, reader, log, std::move(options), make);
}

// Fills s step by step and stops at the first error. The order matters: the server TLS feeds the
// client TLS lookups, the dependencies decide whether a controller listener exists, and the REST
// client and metrics reporter steps read the finished listeners.
errors::Status kafkaTransformer::setupState() {
  // Starts from an empty state, so optional parts that are skipped below keep their defaults and
  // nothing is left over from an earlier call.
  s = kafkaState{};
  auto& spec = cr.spec;
  auto offset = tf::BrokerIdOffsetIfAny(cr.metadata.annotations, cr.status.brokerIdOffset, false);
  if (!offset) return std::unexpected(offset.error());
  s.brokerIdOffset = *offset;
  auto gen = util::GetObservedGeneration(cr.metadata);
  if (!gen) return std::unexpected(gen.error());
  s.oberservedGeneration = *gen;
  // Has to come before the dependency and listener steps, because each ClientSide call in them
  // takes s.serverTLS as an input.
  auto tls = o.TLSInterface->ServerSide(clusterDomain(), spec.tls);
  if (!tls) return std::unexpected(tls.error());
  s.serverTLS = std::move(*tls);
  if (auto st = transformAuthorization(); !st) return st;
  // Sets s.kRaftConfig, which transformListeners tests next to decide on the controller listener.
  if (auto st = kafkaDependencies(); !st) return st;
  if (auto st = transformListeners(); !st) return st;
  // Runs only when no authorization section is present. It must follow transformListeners, since
  // its default endpoint is checked against the authentication of the replication listener.
  if (!spec.authorization && spec.dependencies && spec.dependencies->kafkaRest &&
      spec.dependencies->kafkaRest->authentication)
    if (auto st = restApiKafkaClientConfig(); !st) return st;
  if (spec.identityProvider) {
    // LDAP is the only accepted provider, and its settings struct must be there too. A type of
    // "ldap" with no ldap section is refused rather than treated as empty.
    if (spec.identityProvider->type != "ldap")
      return std::unexpected(InputError("only support ldap type for spec.identityProvider.type"));
    if (!spec.identityProvider->ldap) return std::unexpected(InputError("missing spec.identityProvider.ldap struct"));
    auto l = ldapCluster(*spec.identityProvider->ldap);
    if (!l) return std::unexpected(l.error());
    s.ldap = std::move(*l);
  }
  // Follows the listeners because, without a metricReporter section, it copies the security
  // settings of the internal listener.
  if (auto st = transformMetricsReporter(); !st) return st;
  // Without RBAC there are two consequences: a Tollan service is refused, and the embedded REST
  // service is resolved here. A missing authorization section counts as not RBAC.
  if (!(spec.authorization && spec.authorization->type == app::RBACType)) {
    if (spec.services && spec.services->tollan)
      return std::unexpected(
          InputError("Tollan service without RBAC is not supported(spec.authorization.type: rbac"));
    auto rest = embeddedRestApiService();
    if (!rest) return std::unexpected(rest.error());
    s.restApi = std::move(*rest);
  }
  auto m = o.MetricsInterface->ConfigureMetrics(spec.metrics, s.serverTLS);
  if (!m) return std::unexpected(m.error());
  s.metricsConfig = std::move(*m);
  auto t = o.TelemetryInterface->LoadTelemetry(spec.telemetry, cr.metadata.annotations);
  if (!t) return std::unexpected(t.error());
  s.telemetryConfig = std::move(*t);
  // The encoder is an optional collaborator. When it is null, passwordEncoderConfig keeps its
  // default and spec.passwordEncoder is not looked at.
  if (o.PasswordEncoderInterface) {
    auto p = o.PasswordEncoderInterface->ConfigurePasswordEncoder(spec.passwordEncoder);
    if (!p) return std::unexpected(p.error());
    s.passwordEncoderConfig = std::move(*p);
  }
  s.kafkaBrokerConfig = tf::NewKafkaBrokerConfig(ShouldDoAutomaticIBPUpgrade(cr), cr.status.previousClusterVersion);
  // Comes last, after all the other inputs in s have been resolved.
  return transformKafkaProperties();
}

// ---- dependencies

errors::Status kafkaTransformer::kafkaDependencies() {
  s.dependencyConfig = {};
  const bool both = cr.metadata.annotations.contains(kAllowBothAnnotation);
  auto& deps = cr.spec.dependencies;
  // A discovered ZooKeeper that reports TLS is reached with TLS on.
  auto discoveredZookeeperTLS = [&]() -> errors::Status {
    // Reads dependencyConfig, so it may be called only after a discovery result has been stored
    // there. For a plain connection s.zookeeperTLS is left untouched.
    if (!s.dependencyConfig.TLS) return {};
    v1beta1::ClientTLSConfig on;
    on.enabled = true;
    auto t = o.TLSInterface->ClientSide(on, s.serverTLS);
    if (!t) return std::unexpected(t.error());
    s.zookeeperTLS = std::move(*t);
    return {};
  };
  if (deps) {
    if (deps->zookeeper) {
      auto& zk = *deps->zookeeper;
      if (!both && deps->kRaftController)
        return std::unexpected(InputError("cannot configure kRaftController dependency and zookeeper dependency"));
      if (zk.discovery) {
        // An omitted namespace means the namespace of the Kafka resource itself.
        if (zk.discovery->namespace_.empty()) zk.discovery->namespace_ = cr.metadata.namespace_;
        auto found = o.DiscoveryInterface->ZookeeperDiscovery(*zk.discovery);
        if (!found) return std::unexpected(found.error());
        s.dependencyConfig = std::move(*found);
        // With discovery, authentication comes from what the found cluster reports, so
        // zk.authentication and zk.tls from the spec are not consulted on this path.
        auto auth = o.AuthInterface->ZookeeperClient(s.dependencyConfig.Auth);
        if (!auth) return std::unexpected(auth.error());
        s.zookeeperAuth = std::move(*auth);
        if (auto st = discoveredZookeeperTLS(); !st) return st;
      } else {
        // Without discovery nothing can be learned from the cluster, so authentication and TLS
        // come from the user's section. The endpoint is read further down.
        auto auth = o.AuthInterface->ZookeeperClient(zk.authentication);
        if (!auth) return std::unexpected(auth.error());
        s.zookeeperAuth = std::move(*auth);
        auto t = o.TLSInterface->ClientSide(zk.tls, s.serverTLS);
        if (!t) return std::unexpected(t.error());
        s.zookeeperTLS = std::move(*t);
      }
    }
    if (auto st = transformedTollanDependency(); !st) return st;
    if (deps->lexicor) {
      auto l = resolver.RestCluster(*deps->lexicor, s.serverTLS);
      if (!l) return std::unexpected(l.error());
      s.lexicor = std::move(*l);
    }
    if (deps->kRaftController) {
      // Without a clusterRef the name stays empty and the lookup is made by namespace alone.
      std::string name, ns;
      if (deps->kRaftController->clusterRef) {
        name = deps->kRaftController->clusterRef->name;
        ns = deps->kRaftController->clusterRef->namespace_;
      }
      // Also covers a clusterRef that gives a name but no namespace.
      if (ns.empty()) ns = cr.metadata.namespace_;
      if (auto st = kRaftControllerCluster(name, ns); !st) return st;
    }
    // This only warns and construction goes on. It fires when TLS is enabled but neither source of
    // the client's TLS material is given.
    if (deps->kafkaRest && deps->kafkaRest->tls && deps->kafkaRest->tls->enabled &&
        deps->kafkaRest->tls->secretRef.empty() && deps->kafkaRest->tls->directoryPathInContainer.empty())
      log.Warn("tls client secretRef or directoryPathInContainer must be set in KafkaRest dependency in Kafka spec "
               "for Kafka CR " + cr.metadata.name);
  }
  // Neither kind of controller was named, so look for ZooKeeper in the resource's own namespace
  // first and for a KRaft controller second.
  if (!deps || (!deps->zookeeper && !deps->kRaftController)) {
    v1beta1::Discovery d;
    d.namespace_ = cr.metadata.namespace_;
    auto found = o.DiscoveryInterface->ZookeeperDiscovery(d);
    if (!found) {
      // The fallback depends on the exact error text. If the discovery code words this message
      // differently, a namespace holding only a KRaft controller fails here instead of being
      // found. Other discovery errors are passed on, so a failed lookup is not mistaken for an
      // absent ZooKeeper.
      if (found.error().Text() == "zookeeper cluster not found in namespace " + cr.metadata.namespace_)
        return kRaftControllerCluster("", cr.metadata.namespace_);
      return std::unexpected(found.error());
    }
    s.dependencyConfig = std::move(*found);
    if (auto st = discoveredZookeeperTLS(); !st) return st;
  }
  // Brokers that use only KRaft need no connect string. With the annotation set the code carries
  // on, and a ZooKeeper endpoint is then required as well.
  if (!both && s.kRaftConfig) return {};
  // The ZooKeeper connect string, with the resource's own chroot unless the
  // user listed several hosts.
  const std::string chroot = "/" + cr.metadata.name + "-" + cr.metadata.namespace_;
  // A discovered endpoint takes precedence and gets the chroot in all cases. For a resource
  // "kafka" in namespace "prod", "zk:2181" becomes "zk:2181/kafka-prod", which keeps clusters
  // sharing one ZooKeeper apart.
  if (!s.dependencyConfig.Endpoint.empty()) {
    s.dependencyConfig.Endpoint += chroot;
  } else if (deps && deps->zookeeper && !deps->zookeeper->endpoint.empty()) {
    // A single host such as "zk:2181" gets the chroot appended, while "zk1:2181,zk2:2181" is used
    // exactly as written, so a user who lists several hosts must include any chroot in the list.
    const std::string& e = deps->zookeeper->endpoint;
    s.dependencyConfig.Endpoint = e.find(',') != std::string::npos ? e : e + chroot;
  } else {
    return errors::Fail("no zk endpoint or service discovery configuration found for dependency");
  }
  return {};
}

errors::Status kafkaTransformer::kRaftControllerCluster(const std::string& name, const std::string& ns) {
  // The result carries an error and a resource separately. Both are checked, because a lookup can
  // succeed without finding a cluster.
  auto found = o.DiscoveryInterface->KRaftControllerCluster(name, ns, false);
  if (found.err) return std::unexpected(found.err);
  if (!found.resource) return errors::Fail("kRaft controller cluster not found in namespace " + ns);
  const auto& k = *found.resource;
  // The cluster id and the quorum voters are read from the controller's status, not its spec. A
  // controller that has not filled them yet fails this construction with a discovery issue, so
  // brokers are not configured with half of the settings.
  if (k.status.clusterID.empty())
    return std::unexpected(errors::E(errors::KindDiscoveryIssue,
                                     "kRaft controller cluster " + k.metadata.name + " is missing clusterID in status"));
  if (k.status.controllerQuorumVoters.empty())
    return std::unexpected(errors::E(errors::KindDiscoveryIssue, "kRaft controller cluster " + k.metadata.name +
                                                                     " is missing controllerQuorumVoters in status"));
  // Storing this value makes transformListeners add the controller listener and lets
  // kafkaDependencies finish without a ZooKeeper endpoint.
  s.kRaftConfig = tf::KRaftConfig{true, k.status.clusterID,
                                  config::kraftcontroller::ControllerQuorumVotersString(k.status.controllerQuorumVoters)};
  return {};
}

// The caller must have checked that dependencies, kafkaRest and its authentication are all set,
// because they are dereferenced here without a test.
errors::Status kafkaTransformer::restApiKafkaClientConfig() {
  const auto& dep = *cr.spec.dependencies->kafkaRest;
  const auto& a = *dep.authentication;
  if (a.type == "oauthbearer" || a.type == "bearer")
    return std::unexpected(
        InputError("kafka rest dependency authentication type [" + a.type + "] not supported when rbac is not enabled"));
  std::string endpoint = dep.bootstrapEndpoint;
  // An empty endpoint falls back to the replication port, which works only if the client
  // authenticates the way that listener expects. If the dependency says "plain" and the
  // replication listener uses "mtls", the user is asked to name an endpoint. A listener without
  // authentication has an empty type, so it does not match "plain" either.
  if (endpoint.empty()) {
    log.Debug("defaulting Spec.Dependencies.KafkaRest.BootstrapEndpoint to replication listener endpoint");
    auto it = s.listenerConfigs.find("replication");
    const std::string type = it == s.listenerConfigs.end() ? std::string() : it->second.Auth.Type;
    if (a.type != type)
      return std::unexpected(InputError("kafka rest dependency authentication type [" + a.type +
                                   "] doesn't match the configuration for the default endpoint, please configure "
                                   "bootstrap endpoint with the right port"));
    endpoint = KafkaInternalDNSEndpoint(cr.metadata.name, cr.metadata.namespace_, cr.spec.k8sClusterDomain,
                                        ReplicationPort);
  }
  // The dependency has its own authentication type, so the shared fields are copied into the
  // general Kafka client type that AuthInterface accepts.
  v1beta1::KafkaClientAuthentication client;
  client.type = a.type;
  client.jaasConfig = a.jaasConfig;
  client.jaasConfigPassThrough = a.jaasConfigPassThrough;
  client.oauthSettings = a.oauthSettings;
  tf::RestApiClientDepConfig out;
  auto auth = o.AuthInterface->KafkaClient(client, "kafka");
  if (!auth) return std::unexpected(auth.error());
  out.KafkaDepAuth = std::move(*auth);
  auto tls = o.TLSInterface->ClientSide(dep.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  out.KafkaDepTLS = std::move(*tls);
  out.BootstrapEndpoint = std::move(endpoint);
  // Assigned only after authentication and TLS have both resolved, so s never holds a partly
  // filled client configuration.
  s.restApiDep = std::move(out);
  return {};
}

// Needs s.serverTLS to be set already. The result is returned rather than stored, which leaves it
// to the caller where to keep it. The address is copied as given, without a check.
errors::Result<tf::LdapConfig> kafkaTransformer::ldapCluster(const v1beta1::LdapService& section) {
  tf::LdapConfig out;
  auto auth = o.AuthInterface->Ldap(section.authentication);
  if (!auth) return std::unexpected(auth.error());
  out.LdapAuth = std::move(*auth);
  auto tls = o.TLSInterface->ClientSide(section.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  out.LdapTLS = std::move(*tls);
  out.LdapAddress = section.address;
  return out;
}

// Resolves only the TLS and the server settings. Client credentials are handled separately, by
// oidcCluster.
errors::Result<tf::OAuthServerConfig> kafkaTransformer::oauthSettings(const v1beta1::OAuthService& section) {
  tf::OAuthServerConfig out;
  auto tls = o.TLSInterface->ClientSide(section.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  out.OAuthTLS = std::move(*tls);
  out.OAuthServerSettings = tf::NewOAuthSettings(section.configurations);
  return out;
}

errors::Result<tf::OidcConfig> kafkaTransformer::oidcCluster(const v1beta1::OidcService& section) {
  auto auth = o.AuthInterface->Oidc(section.clientCredentials);
  if (!auth) return std::unexpected(auth.error());
  return tf::OidcConfig{std::move(*auth)};
}

// Tells three cases apart: no section inherits from the internal listener, a disabled section
// leaves the reporter's security empty, and an enabled one is checked and resolved by itself.
errors::Status kafkaTransformer::transformMetricsReporter() {
  const auto& spec = cr.spec;
  if (!spec.metricReporter) {
    if (auto it = s.listenerConfigs.find("internal"); it != s.listenerConfigs.end()) {
      // Copies the resolved settings, so a reporter that was not configured connects the way the
      // internal listener expects.
      s.metricReporterAuth = it->second.Auth;
      s.metricReporterTLS = it->second.TLS;
    }
    return {};
  }
  const auto& r = *spec.metricReporter;
  if (!r.enabled) return {};
  // Null when the user gave no internal section. The two checks below are then skipped, since that
  // listener has neither TLS nor authentication to match.
  const v1beta1::Listener* internal = spec.listeners && spec.listeners->internal ? &*spec.listeners->internal : nullptr;
  if (internal != nullptr && internal->tls && internal->tls->enabled && !r.tls)
    return std::unexpected(InputError("spec.metricReporter.tls should be set when TLS is enabled on internal listener"));
  if (internal != nullptr && internal->authentication && !r.authentication)
    return std::unexpected(InputError(
        "spec.metricReporter.authentication should be set when authentication is configured on internal listener"));
  // Writes through its last two arguments, so the reporter's authentication and TLS land directly
  // in s.
  return app::KafkaClientSecurity(o, r.authentication, "kafka", r.tls, s.serverTLS, s.metricReporterAuth,
                                  s.metricReporterTLS);
}

// ---- listeners

errors::Status kafkaTransformer::transformListeners() {
  s.listenerConfigs.clear();
  s.networkMapping.clear();
  std::set<std::string> names;
  std::set<std::int32_t> ports;
  const auto& spec = cr.spec;
  // A named object rather than a temporary, because ls is a reference and may stay bound to it for
  // the rest of the method.
  const v1beta1::Listeners none;
  const v1beta1::Listeners& ls = spec.listeners ? *spec.listeners : none;
  // True when there is no replication section, in which case replication reuses the internal
  // listener's TLS and authentication. It is also passed to the authentication lookup of the other
  // listeners, and it makes a JAAS configuration mandatory for an internal listener of type ldap.
  const bool piggyback = !ls.replication;
  const bool rbac = spec.authorization && spec.authorization->type == app::RBACType;

  // Validates one listener and stores it in s.listenerConfigs, plus s.networkMapping if it has
  // external access. The TLS and authentication arguments are taken by value so they can be moved
  // in.
  auto add = [&](const std::string& name, tf::AuthenticationConfig auth, std::int32_t port,
                 const std::optional<v1beta1::KafkaExternalAccess>& access, tf::TLSConfig tls) -> errors::Status {
    if (!names.insert(name).second)
      return std::unexpected(errors::E(errors::Op(kListenersOp), errors::KindInputValidationError, "listener name " + name + " already used"));
    // Ports are checked apart from names. A custom listener "extra" on 9092 fails here, because
    // the external listener already holds that port.
    if (!ports.insert(port).second)
      return std::unexpected(
          errors::E(errors::Op(kListenersOp), errors::KindInputValidationError,
                    "listener port " + std::to_string(port) + " already used"));
    tf::ListenerConfig l;
    if (access) {
      // Must run before tls is moved into the listener below, as it reads tls.Enabled.
      auto net = network::NewKafkaNetwork(cr.metadata.name, cr.metadata.namespace_, *access, tls.Enabled);
      if (!net)
        return std::unexpected(errors::E(errors::Op(kListenersOp), errors::KindInputValidationError, net.error()));
      // The policy is a variant over the access kinds. The visit unwraps it, so the std::any holds
      // the concrete policy type and must be cast back to that type, not to the variant.
      l.External = tf::ExternalAccess{net->Type(), std::visit([](const auto& p) { return std::any(p); }, net->Policy())};
      // Zero or a negative port counts as not set and leaves AdvertisedPort at its default.
      if (access->loadBalancer && access->loadBalancer->advertisedPort > 0)
        l.AdvertisedPort = access->loadBalancer->advertisedPort;
      s.networkMapping.insert_or_assign(name, std::move(*net));
    }
    if (auth.Type == "ldap" && !(spec.identityProvider && spec.identityProvider->ldap) &&
        !(spec.services && spec.services->tollan))
      return std::unexpected(
          errors::E(errors::Op(kListenersOp), "listener type ldap requires ldap identity provider or tollan service"));
    l.Name = name;
    l.Port = port;
    l.TLS = std::move(tls);
    // The mapping rules are copied out while auth is still intact; the next step moves auth away.
    if (auth.Type == "mtls")
      if (const auto* m = std::get_if<cred::MutualTLS>(&auth.Object)) l.PrincipalMappingRules = m->PrincipalMappingRules;
    l.Auth = std::move(auth);
    // The name cannot be present yet, since the map was cleared at the start and the names set has
    // already refused duplicates.
    s.listenerConfigs.emplace(name, std::move(l));
    return {};
  };
  struct Resolved {
    tf::TLSConfig tls;
    tf::AuthenticationConfig auth;
  };
  // Turns a user's listener section into resolved TLS and authentication. For built-in listeners
  // type and name are the same word; custom ones pass "custom" with their own name.
  auto resolve = [&](const v1beta1::Listener* section, const std::string& type, const std::string& name,
                     bool flag) -> errors::Result<Resolved> {
    // An absent section is not an error: the listener is still added, with default TLS and
    // authentication settings.
    if (section == nullptr) return Resolved{};
    Resolved r;
    auto tls = o.TLSInterface->ClientSide(section->tls, s.serverTLS);
    if (!tls) return std::unexpected(tls.error());
    r.tls = std::move(*tls);
    auto auth = o.AuthInterface->KafkaServer(section->authentication, type, name, flag, isBrownfield);
    if (!auth) return std::unexpected(auth.error());
    r.auth = std::move(*auth);
    return r;
  };

  // external
  {
    auto r = resolve(ls.external ? &*ls.external : nullptr, "external", "external", piggyback);
    if (!r) return std::unexpected(r.error());
    // Copied into an optional, so a missing external section and a section without externalAccess
    // both reach add as no access.
    std::optional<v1beta1::KafkaExternalAccess> access = ls.external ? ls.external->externalAccess : std::nullopt;
    if (auto st = add("external", std::move(r->auth), ExternalPort, access, std::move(r->tls)); !st) return st;
  }
  // controller
  if (s.kRaftConfig && s.kRaftConfig->Enabled) {
    // The controller listener's settings live under the KRaft dependency, not under
    // spec.listeners. When the controller was found by fallback discovery there may be no such
    // section, and the listener gets defaults.
    const auto& deps = spec.dependencies;
    const v1beta1::Listener* section = deps && deps->kRaftController && deps->kRaftController->controllerListener
                                           ? &*deps->kRaftController->controllerListener
                                           : nullptr;
    auto r = resolve(section, "controller", "controller", piggyback);
    if (!r) return std::unexpected(r.error());
    if (auto st = add("controller", std::move(r->auth), ControllerPort, std::nullopt, std::move(r->tls)); !st)
      return st;
  }
  // internal
  if (ls.internal && ls.internal->authentication && ls.internal->authentication->type == "ldap" &&
      !ls.internal->authentication->jaasConfig && !ls.internal->authentication->jaasConfigPassThrough && piggyback)
    return std::unexpected(InputError(
        "missing jaas configuration in internal listener: either authentication.jaasConfig or "
        "authentication.jaasConfigPassThrough required"));
  {
    auto r = resolve(ls.internal ? &*ls.internal : nullptr, "internal", "internal", piggyback);
    if (!r) return std::unexpected(r.error());
    if (auto st = add("internal", std::move(r->auth), InternalPort, std::nullopt, std::move(r->tls)); !st) return st;
  }
  // The entry exists because add has just succeeded, so at cannot throw. Replication and token
  // both take settings from this copy.
  const tf::ListenerConfig internal = s.listenerConfigs.at("internal");
  // replication
  if (ls.replication) {
    // The flag is false because this listener has its own section and borrows nothing from the
    // internal one.
    auto r = resolve(&*ls.replication, "replication", "replication", false);
    if (!r) return std::unexpected(r.error());
    if (auto st = add("replication", std::move(r->auth), ReplicationPort, ls.replication->externalAccess,
                      std::move(r->tls));
        !st)
      return st;
  } else if (auto st = add("replication", internal.Auth, ReplicationPort, std::nullopt, internal.TLS); !st) {
    return st;
  }
  // token
  if (rbac) {
    // The token listener shares the external access of replication, if there is one, and the TLS
    // of the internal listener. Its authentication is left empty at this point.
    std::optional<v1beta1::KafkaExternalAccess> access = ls.replication ? ls.replication->externalAccess : std::nullopt;
    if (auto st = add("token", {}, TokenPort, access, internal.TLS); !st) return st;
  } else {
    // Without RBAC there is no token listener, but its name stays reserved, so a custom listener
    // cannot be called "token" in either mode. The port is not reserved.
    names.insert("token");
  }
  // custom
  for (const auto& c : ls.custom) {
    // Lower-casing happens before the duplicate check, so a custom listener named "External" is
    // refused as a second "external".
    const std::string name = Lower(c.name);
    auto r = resolve(&c, "custom", name, piggyback);
    if (!r) return std::unexpected(r.error());
    if (auto st = add(name, std::move(r->auth), c.port, c.externalAccess, std::move(r->tls)); !st) return st;
  }
  return {};
}

}  // namespace ostrel::transformers::vanth_components::kafka

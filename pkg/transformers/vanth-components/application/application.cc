/*
 * Turns a component's spec into resolved settings, Kubernetes objects and status fields. Resolver
 * goes first and fills the CommonState; the Kafka client settings must be in it before the
 * interceptor, which may borrow them. SecretsStep then collects generated Secrets and merges their
 * volumes into a mapping that StatefulSet later mounts, so that mapping has to be complete by
 * then. The builders store their objects by type in one resources map handed along by the caller.
 * The status functions come last, reading the resolved state and the StatefulSet. Failures travel
 * back as returned errors, and a caller should drop partly filled outputs.
 */
#include "pkg/transformers/vanth-components/application/application.h"

#include <algorithm>
#include <set>

#include "pkg/common/names.h"
#include "pkg/common/settings.h"
#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/objects.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/util/util.h"
#include "platform/quantity/quantity.h"

namespace ostrel::transformers::vanth_components::application {
namespace {

namespace ann = ::ostrel::controller_pkg::annotations;
namespace pt = ::ostrel::transformers::pod_template;
using controller_pkg::Type;

json::Value Meta(std::string_view name, std::string_view ns) { return {{"name", name}, {"namespace", ns}}; }

// The labels come from MatchLabelSelector, so a selector built here matches the same pods as other
// users of that function with the same name and namespace.
json::Value SelectorLabels(std::string_view name, std::string_view ns) {
  json::Value l = json::Value::object();
  for (const auto& [k, v] : controller_pkg::labels::MatchLabelSelector(name, ns)) l[k] = v;
  return l;
}

json::Value EmptyDir(std::string_view name, std::optional<std::string> medium, std::optional<std::string> sizeLimit) {
  // Starts as an explicit empty object, so that a volume with neither medium nor limit is written
  // as "emptyDir": {} and not as null.
  json::Value dir = json::Value::object();
  if (medium) dir["medium"] = *medium;
  if (sizeLimit) dir["sizeLimit"] = *sizeLimit;
  return {{"name", name}, {"emptyDir", dir}};
}

json::Value ConfigMapVolume(std::string_view name, std::string configMap) {
  return {{"name", name}, {"configMap", {{"name", std::move(configMap)}}}};
}

// The text a quantity was written as; numbers keep their JSON form.
std::string QuantityText(const json::Raw& q) {
  // A null quantity becomes empty text and goes through the same check as written text, so the
  // caller needs no case of its own.
  if (q.IsNull()) return "";
  const json::Value& v = q.Get();
  return v.is_string() ? v.get<std::string>() : json::Marshal(v);
}

// Only validates: the parsed quantity is dropped and callers go on using the original text, so
// "1Gi" stays "1Gi" in the built objects. The field path is put in front of the message to tell
// the user which setting to correct.
errors::Status CheckQuantity(std::string_view field, const std::string& text) {
  auto q = quantity::ParseQuantity(text);
  if (q) return {};
  return std::unexpected(
      errors::E(errors::KindInputValidationError, std::string(field) + ": invalid quantity " +
                                                      common::Quote(text) + ": " + q.error()));
}

// The probe of a record with its HTTP action replaced by a TCP socket one.
void TCPAction(json::Value& probe, std::int32_t port) {
  // Kubernetes accepts a single handler per probe, so the HTTP one has to go before the socket is
  // set. Timings and thresholds of the probe stay as they are.
  probe.erase("httpGet");
  probe.erase("tcpSocket");
  probe["tcpSocket"] = {{"port", port}};
}

}  // namespace

bool IsRBAC(const std::optional<v1beta1::ClientAuthorization>& a) { return a && a->type == RBACType; }

std::string ClusterDomain(std::string_view d) { return d.empty() ? std::string(DefaultClusterDomain) : std::string(d); }

// The value is compared without regard to case, so "True" counts as well. An absent key and any
// other value, such as "1", mean false.
bool AnnotationTrue(const std::map<std::string, std::string>& annotations, std::string_view key) {
  auto it = annotations.find(std::string(key));
  return it != annotations.end() && common::EqualFold(it->second, "true");
}

errors::Status KafkaClientSecurity(const transformers::Options& o,
                                   const std::optional<v1beta1::KafkaClientAuthentication>& authentication,
                                   std::string_view component, const std::optional<v1beta1::ClientTLSConfig>& tls,
                                   const tf::TLSConfig& defaultTLS, tf::AuthenticationConfig& auth,
                                   tf::TLSConfig& tlsOut) {
  // Authentication is resolved and stored before TLS. When TLS then fails, auth already holds the
  // new value while tlsOut is unchanged, so neither output should be used after an error.
  auto a = o.AuthInterface->KafkaClient(authentication, component);
  if (!a) return std::unexpected(a.error());
  auth = std::move(*a);
  auto t = o.TLSInterface->ClientSide(tls, defaultTLS);
  if (!t) return std::unexpected(t.error());
  tlsOut = std::move(*t);
  return {};
}

// ---------------------------------------------------------------------------
// Resolver

errors::Status Resolver::RestServerOrRBAC(bool rbac, bool hasTollan) {
  // Only the combination of RBAC without a Tollan section is refused. The message comes from the
  // kind, which lets every component word it for its own spec.
  if (rbac && !hasTollan) return std::unexpected(errors::E(errors::KindInputValidationError, kind_.rbacMessage));
  return {};
}

errors::Result<tf::DependencyConfig> Resolver::DiscoverKafka(v1beta1::Discovery discovery) {
  return o_.DiscoveryInterface->KafkaDependencyDiscovery(discovery);
}

// Takes the authentication from s.dependencyConfig, so the caller must have filled that first. The
// results land in KafkaDepAuth and KafkaDepTLS, where Interceptor and KafkaStatus read them.
errors::Status Resolver::KafkaClientAndTLS(const std::optional<v1beta1::ClientTLSConfig>& tls, CommonState& s,
                                           const tf::TLSConfig& defaultTLS) {
  return KafkaClientSecurity(o_, s.dependencyConfig.Auth, kind_.component, tls, defaultTLS, s.KafkaDepAuth,
                             s.KafkaDepTLS);
}

errors::Result<std::optional<tf::KafkaClientDependency>> Resolver::KafkaClientDependency(
    std::optional<v1beta1::KafkaClientDependency>& section, const tf::TLSConfig& defaultTLS) {
  // An absent section is a success with an empty optional, not an error; callers must tell the two
  // apart.
  if (!section) return std::nullopt;
  std::string endpoint;
  std::optional<v1beta1::KafkaClientAuthentication> authSection;
  if (section->discovery) {
    // An empty namespace means the component's own. It is written back into the section, which is
    // why the section is taken by non-const reference and differs after the call.
    if (section->discovery->namespace_.empty()) section->discovery->namespace_ = ns_;
    auto found = DiscoverKafka(*section->discovery);
    if (!found) return std::unexpected(found.error());
    endpoint = found->Endpoint;
    // With discovery, endpoint and authentication both come from the discovered cluster, and the
    // ones written in the section are ignored. TLS is still taken from the section.
    authSection = found->Auth;
  } else {
    endpoint = section->bootstrapEndpoint;
    authSection = section->authentication;
  }
  tf::KafkaClientDependency out;
  if (auto st = KafkaClientSecurity(o_, authSection, kind_.component, section->tls, defaultTLS, out.Auth, out.TLS); !st)
    return std::unexpected(st.error());
  out.BootstrapEndpoint = std::move(endpoint);
  return out;
}

errors::Result<tf::InterceptorDependencyConfig> Resolver::Interceptor(
    std::optional<v1beta1::InterceptorDependency>& section, const CommonState& s, const tf::TLSConfig& defaultTLS) {
  tf::InterceptorDependencyConfig out;
  // A missing or disabled section gives the default config with Enabled false, which
  // SecretsStep::Interceptor uses to skip it.
  if (!section || !section->enabled) return out;
  out.Enabled = true;
  out.PublishMs = section->publishMs == 0 ? tf::DefaultInterceptorPublishMs : section->publishMs;
  out.Configs = section->configs;
  // With neither producer nor consumer given, the interceptor reuses the component's own Kafka
  // connection from the state. This is why KafkaClientAndTLS has to run earlier. One given side is
  // enough to leave Global unset, and the other side then stays empty too.
  if (!section->producer && !section->consumer)
    out.Global = tf::KafkaClientDependency{s.KafkaDepAuth, s.KafkaDepTLS, s.dependencyConfig.Endpoint};
  if (section->producer) {
    auto p = KafkaClientDependency(section->producer, defaultTLS);
    if (!p) return std::unexpected(p.error());
    out.Producer = std::move(*p);
  }
  if (section->consumer) {
    auto c = KafkaClientDependency(section->consumer, defaultTLS);
    if (!c) return std::unexpected(c.error());
    out.Consumer = std::move(*c);
  }
  return out;
}

errors::Result<tf::TollanVanthDependencyConfig> Resolver::Authorization(
    const std::optional<v1beta1::ClientAuthorization>& authorization, const v1beta1::TollanDependencies& tollan,
    const tf::TLSConfig& defaultTLS, bool withSso) {
  // The Tollan settings make sense only together with an authorization section, so a spec that has
  // the first without the second is rejected before any credentials are resolved.
  if (!authorization)
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "authorization.type must be enabled for RBAC configuration"));
  tf::TollanVanthDependencyConfig out;
  out.Enabled = true;
  // Key pair, client authentication and TLS are resolved in this order and the first failure ends
  // the work. The config is local until then, so the caller never receives half of it.
  auto keys = o_.AuthorizerInterface->TollanKeyPair(false, tollan.tokenKeyPair);
  if (!keys) return std::unexpected(keys.error());
  out.TollanToken.Object = std::move(*keys);
  auto auth = o_.AuthInterface->TollanClient(tollan.authentication);
  if (!auth) return std::unexpected(auth.error());
  out.TollanAuth = std::move(*auth);
  auto tls = o_.TLSInterface->ClientSide(tollan.tls, defaultTLS);
  if (!tls) return std::unexpected(tls.error());
  out.TollanTLS = std::move(*tls);
  out.TollanEndpoint = tollan.endpoint;
  // Only components that ask for it get the SSO protocol; for the others the field keeps its
  // default.
  if (withSso) out.SsoProtocol = tollan.ssoProtocol;
  return out;
}

errors::Status Resolver::TollanInto(const std::optional<v1beta1::TollanDependencies>& tollan,
                                    const std::optional<v1beta1::ClientAuthorization>& authorization,
                                    const tf::TLSConfig& defaultTLS, bool withSso, CommonState& s) {
  // No Tollan section leaves s.authorization untouched and is no error. The state is written only
  // after the whole section has been resolved.
  if (!tollan) return {};
  auto a = Authorization(authorization, *tollan, defaultTLS, withSso);
  if (!a) return std::unexpected(a.error());
  s.authorization = std::move(*a);
  return {};
}

errors::Status Resolver::InterceptorInto(std::optional<v1beta1::InterceptorDependency>& section, const CommonState& s,
                                         const tf::TLSConfig& defaultTLS, tf::InterceptorDependencyConfig& out) {
  // An absent section returns early, so out keeps what the caller put there; a present but
  // disabled one overwrites it with a disabled config.
  if (!section) return {};
  auto i = Interceptor(section, s, defaultTLS);
  if (!i) return std::unexpected(i.error());
  out = std::move(*i);
  return {};
}

errors::Status Resolver::MetricsAndTelemetry(const std::optional<v1beta1::Metrics>& metrics,
                                             const std::optional<v1beta1::OstrelTelemetry>& telemetry,
                                             const std::map<std::string, std::string>& annotations,
                                             const tf::TLSConfig& defaultTLS, CommonState& s) {
  // Metrics are stored before telemetry is loaded, so a telemetry error leaves s with new metrics
  // and the old telemetry settings.
  auto m = o_.MetricsInterface->ConfigureMetrics(metrics, defaultTLS);
  if (!m) return std::unexpected(m.error());
  s.metricsConfig = std::move(*m);
  auto t = o_.TelemetryInterface->LoadTelemetry(telemetry, annotations);
  if (!t) return std::unexpected(t.error());
  s.telemetryConfig = std::move(*t);
  return {};
}

errors::Result<network::Network> Resolver::Network(std::string_view name, const v1beta1::VanthExternalAccess& section,
                                                   bool tls) const {
  return network::NewVanthNetwork(std::string(name), ns_, section, tls);
}

// ---------------------------------------------------------------------------
// Listeners

namespace {

constexpr char kListenersOp[] = "transformer.transformListeners";

errors::Status AddListener(Resolver& r, std::string_view name, const std::string& listener, std::int32_t port,
                           const std::optional<v1beta1::VanthExternalAccess>& access, tf::TLSConfig tls,
                           ListenerConfigs& configs, NetworkMapping& networks) {
  if (access) {
    // The network needs to know whether TLS is on, and this has to be read before tls is moved
    // into the config below.
    auto net = r.Network(name, *access, tls.Enabled);
    if (!net)
      return std::unexpected(errors::E(errors::Op(kListenersOp),
                                       errors::E(errors::Op(kListenersOp), "failed to setup externalAccess for listener",
                                                 net.error())));
    // Networks are keyed by listener name, not by the component's name; ExternalNetwork and
    // ListenersStatus look them up by that key.
    networks.insert_or_assign(listener, std::move(*net));
  }
  configs[listener] = tf::VanthListenerConfig{std::move(tls), port, listener};
  return {};
}

}  // namespace

errors::Status TransformListeners(Resolver& r, std::string_view name, const v1beta1::VanthListeners& listeners,
                                  const std::optional<v1beta1::VanthExternalAccess>& specExternalAccess,
                                  const tf::TLSConfig& defaultTLS, const ListenerPorts& ports, ListenerConfigs& configs,
                                  NetworkMapping& networks) {
  // Both maps are emptied so that a listener dropped from the spec does not survive from an
  // earlier call with the same state. After an error they may hold only the listeners added up to
  // then.
  configs.clear();
  networks.clear();
  auto& tls = *r.options().TLSInterface;
  if (listeners.external) {
    auto t = tls.ClientSide(listeners.external->tls, defaultTLS);
    if (!t)
      return std::unexpected(errors::E(errors::Op(kListenersOp), "failed to setup external listener tls", t.error()));
    // The listener's own external access wins; the one at spec level is the fallback. The two are
    // not merged.
    const auto& access = listeners.external->externalAccess ? listeners.external->externalAccess : specExternalAccess;
    if (auto st = AddListener(r, name, "external", ports.external, access, std::move(*t), configs, networks); !st)
      return st;
  } else {
    // Without an external section the listener still exists, with the default TLS and the spec
    // level access. The copy is needed because IsGlobal may be set on it and defaultTLS is used
    // again for the internal listener.
    tf::TLSConfig t = defaultTLS;
    if (ports.globalExternal) t.IsGlobal = true;
    if (auto st = AddListener(r, name, "external", ports.external, specExternalAccess, std::move(t), configs, networks);
        !st)
      return st;
  }
  if (listeners.internal) {
    auto t = tls.ClientSide(listeners.internal->tls, defaultTLS);
    if (!t)
      return std::unexpected(errors::E(errors::Op(kListenersOp), "failed to setup internal listener tls", t.error()));
    // A port of zero or below counts as not set. With a default of 9443, a port of 0 gives 9443
    // and a port of 8443 stays.
    const std::int32_t port = listeners.internal->port > 0 ? listeners.internal->port : ports.internalDefault;
    // The internal listener is added without external access, so it never gets an entry in
    // networks.
    if (auto st = AddListener(r, name, "internal", port, std::nullopt, std::move(*t), configs, networks); !st) return st;
  }
  return {};
}

errors::Status CheckMTLSListeners(const std::optional<v1beta1::RestServerAuthentication>& authentication,
                                  const ListenerConfigs& configs) {
  if (!authentication || authentication->type != "mtls") return {};
  // Both listeners must exist and have TLS on, as a client certificate can only be asked for over
  // TLS. A listener missing from configs fails in the same way as one without TLS.
  for (const char* l : {"internal", "external"}) {
    auto it = configs.find(l);
    if (it == configs.end() || !it->second.TLS.Enabled)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "tls is not enabled on all listeners, configure .spec.authentication of type: "
                                       "mtls is not allowed"));
  }
  return {};
}

// Prefers the "external" listener's network to the component's own. The pointer refers into the
// map or the optional, so it is valid only while that entry stays in place, and null means there
// is no external access.
network::Network* ExternalNetwork(NetworkMapping* networks, std::optional<network::Network>& own) {
  if (networks != nullptr)
    if (auto it = networks->find("external"); it != networks->end()) return &it->second;
  return own ? &*own : nullptr;
}

// ---------------------------------------------------------------------------
// Secrets

SecretsStep::SecretsStep(util::SecretVolumeMap& mapping, std::string name, std::string ns, log::Logger log)
    : mapping_(mapping),
      name_(std::move(name)),
      ns_(std::move(ns)),
      log_(std::move(log)),
      mapper_(util::StandardSecretMapper()) {}

// Mapping and used paths are shared by all steps, so the merge sees what earlier steps have
// mounted. The volumes are merged even when no Secret was generated, since a mapping can also
// refer to Secrets the user made.
void SecretsStep::Add(util::Mapped m) {
  util::MergeSecretVolumeMap(mapping_, m.mapping, used_, log_);
  if (m.secret) secrets_.push_back(std::move(*m.secret));
}

void SecretsStep::Add(const util::SecretVolumeMap& m) { util::MergeSecretVolumeMap(mapping_, m, used_, log_); }

void SecretsStep::RestServer(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls) {
  Add(mapper_.ForRestServer(name_, ns_, auth, tls));
}

void SecretsStep::KafkaClient(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls) {
  Add(mapper_.ForKafkaDependency(name_, ns_, auth, tls));
}

// A Global interceptor config adds nothing here: it reuses the component's Kafka connection, whose
// Secrets are mapped by calling KafkaClient for the component itself.
void SecretsStep::Interceptor(const tf::InterceptorDependencyConfig& interceptor) {
  if (!interceptor.Enabled) return;
  if (interceptor.Producer) KafkaClient(interceptor.Producer->Auth, interceptor.Producer->TLS);
  if (interceptor.Consumer) KafkaClient(interceptor.Consumer->Auth, interceptor.Consumer->TLS);
}

void SecretsStep::Tollan(const tf::TollanVanthDependencyConfig& a) {
  if (!a.Enabled) return;
  Add(mapper_.ForTollanDependency(name_, ns_, a.TollanToken, a.TollanAuth, a.TollanTLS));
}

std::string SecretsStep::Metrics(std::string_view jolokiaTemplate, const tf::MetricsConfig& metrics,
                                 const tf::OstrelTelemetryConfig& telemetry) {
  // The steps run in a fixed order, Jolokia, JMX, then telemetry, and all merge into the same
  // mapping. Only the Jolokia Secret's name is returned, empty when none was generated.
  std::string jolokiaSecret = Jolokia(jolokiaTemplate, metrics.Jolokia.AccessControl);
  JMX(metrics.JMX);
  if (telemetry.Enabled) Add(mapper_.ForTelemetry(telemetry));
  return jolokiaSecret;
}

std::string SecretsStep::Jolokia(std::string_view jolokiaTemplate, const tf::AccessControlConfig& accessControl) {
  util::Mapped m = mapper_.ForJolokiaAccessControl(jolokiaTemplate, ns_, &accessControl);
  // The name must be read before m is moved into Add, which takes the Secret out of it.
  std::string name = m.secret ? controller_pkg::NameOf(*m.secret) : std::string();
  Add(std::move(m));
  return name;
}

void SecretsStep::JMX(const tf::JMXConfig& jmx) {
  // Unlike the other steps this one does not go through Add, as ProcessJMXSecrets gets the mapping
  // and the used paths and can return several Secrets at once.
  auto generated = util::ProcessJMXSecrets(jmx, ns_, mapper_, mapping_, used_, log_);
  for (auto& s : generated) secrets_.push_back(std::move(s));
}

void SecretsStep::Finish(controller_pkg::ResourcesMap& resources) {
  // Replaces the Secret entry as a whole, so this belongs after the last step. An empty list is
  // stored as well, which leaves the key present. The clear puts the moved-from vector back into a
  // known empty state.
  resources[Type::K8sSecretType] = std::move(secrets_);
  secrets_.clear();
}

// ---------------------------------------------------------------------------
// Services, ConfigMaps, budget, claims

errors::Status Services(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                        const v1beta1::CommonSpec& spec, const pt::Objects& ports, std::int32_t backendPort,
                        const ExternalAccessChoice& external, const util::ServiceExternalAccess& access) {
  const std::string& name = meta.name;
  // Starts as an empty success, so that a component without an external network goes through the
  // same path and ends up with its internal Services only.
  errors::Result<controller_pkg::ResourcesMap> built = controller_pkg::ResourcesMap{};
  if (external.network != nullptr) {
    if (!external.perReplica)
      built = access.HttpServiceExternalAccess(name, backendPort, external.network);
    else if (external.lexicor)
      built = access.LXCRReplicaHttpServiceExternalAccess(name, spec.replicas, backendPort, external.network);
    else
      built = access.ConnectReplicaHttpServiceExternalAccess(name, spec.replicas, backendPort, external.network);
  }
  if (!built) return std::unexpected(built.error());
  return Services(resources, meta, spec, ports, std::move(*built));
}

errors::Status Services(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                        const v1beta1::CommonSpec& spec, const pt::Objects& ports,
                        controller_pkg::ResourcesMap external) {
  const std::string& name = meta.name;
  const std::string& ns = meta.namespace_;
  // One port list serves the headless Service and the Services of all pods, so they expose the
  // same ports.
  const json::Value servicePorts = pt::ToArray(pt::ServicePort(ports));
  auto headless = k8s::HeadlessService(name, ns, spec.headlessService ? &*spec.headlessService : nullptr, servicePorts);
  if (!headless) return std::unexpected(headless.error());
  controller_pkg::Objects services{std::move(*headless)};
  for (auto& s : PodServices(name, ns, spec.replicas, servicePorts, false)) services.push_back(std::move(s));
  // The external Services are appended to the internal ones because the map has one entry per
  // type; storing them separately would overwrite the first list.
  if (auto it = external.find(Type::K8sServiceType); it != external.end())
    for (auto& s : it->second) services.push_back(std::move(s));
  resources[Type::K8sServiceType] = std::move(services);
  // The route entry is written only when there are routes, so a component without any does not
  // bring the OpenShift type into the map.
  if (auto it = external.find(Type::OpenShiftRouteType); it != external.end() && !it->second.empty())
    resources[Type::OpenShiftRouteType] = std::move(it->second);
  return {};
}

controller_pkg::Objects PodServices(std::string_view name, std::string_view ns, std::int32_t replicas,
                                    const json::Value& servicePorts, bool publishNotReadyAddresses) {
  controller_pkg::Objects services;
  for (std::int32_t i = 0; i < replicas; ++i) {
    // Each Service selects one pod through its name label. For "connect" with two replicas this
    // gives "connect-0-internal" and "connect-1-internal", selecting the pods "connect-0" and
    // "connect-1", the names a StatefulSet called "connect" gives its pods. Zero replicas give an
    // empty list.
    const std::string pod = std::string(name) + "-" + std::to_string(i);
    services.push_back({{"apiVersion", "v1"},
                        {"kind", "Service"},
                        {"metadata", Meta(pod + "-internal", ns)},
                        {"spec",
                         {{"ports", servicePorts},
                          {"selector", {{network::PodNameLabel, pod}}},
                          {"publishNotReadyAddresses", publishNotReadyAddresses}}}});
  }
  return services;
}

errors::Status ConfigMaps(controller_pkg::ResourcesMap& resources, config::Configuration& configuration,
                          const kube::ObjectMeta& meta) {
  // The maps are built in full before the entry is replaced, so an error leaves resources as it
  // was.
  auto maps = config::BuildConfigMaps(configuration, meta.name, meta.namespace_);
  if (!maps) return std::unexpected(maps.error());
  controller_pkg::Objects out;
  for (auto& m : *maps) out.push_back(m.Get());
  resources[Type::K8sConfigMapType] = std::move(out);
  return {};
}

errors::Result<std::string> JVMHeapSize(const v1beta1::CommonSpec& spec) {
  if (spec.podTemplate && spec.podTemplate->resources && spec.podTemplate->resources->Get().is_object()) {
    const json::Value& r = spec.podTemplate->resources->Get();
    // Requests and limits are both checked before the heap size is worked out, so a bad value is
    // reported with its path, such as spec.podTemplate.resources.limits.memory. Absent or null
    // memory is skipped.
    for (const char* part : {"requests", "limits"}) {
      const json::Value* memory = controller_pkg::At(r, {part, "memory"});
      if (memory == nullptr || memory->is_null()) continue;
      const std::string text = memory->is_string() ? memory->get<std::string>() : json::Marshal(*memory);
      if (auto st = CheckQuantity(std::string("spec.podTemplate.resources.") + part + ".memory", text); !st)
        return std::unexpected(st.error());
    }
  }
  return pt::RetrieveMemoryFromPodResources(spec.podTemplate);
}

void PodDisruptionBudget(controller_pkg::ResourcesMap& resources, kube::ObjectMeta& meta,
                         const v1beta1::CommonSpec& spec, const BudgetDefaults& defaults) {
  // Without a fixed default, fewer than half of the replicas may be out, so a majority stays up: 5
  // replicas allow 2, 4 allow 1, and 1 allows 0. Integer division also turns 0 replicas into 0.
  std::int32_t maxUnavailable = defaults.absent.value_or((spec.replicas - 1) / 2);
  if (spec.pdb) {
    // Switching the budget off only marks the caller's meta with the annotation; the budget object
    // is still built below. This is why meta is not const here.
    if (!spec.pdb->enabled) meta.annotations[ann::DisablePDBAnnotation] = "true";
    // A section without a count asks for no voluntary disruption at all.
    maxUnavailable = spec.pdb->maxUnavailable.value_or(0);
  }
  resources[Type::K8sPDBType] = {
      {{"apiVersion", "policy/v1"},
       {"kind", "PodDisruptionBudget"},
       {"metadata", Meta(meta.name, meta.namespace_)},
       {"spec",
        {{"maxUnavailable", maxUnavailable}, {"selector", {{"matchLabels", SelectorLabels(meta.name, meta.namespace_)}}}}}}};
}

errors::Status VolumeClaims(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                            const v1beta1::CommonSpec& spec, std::string_view templateName, const json::Raw& capacity,
                            const std::optional<v1beta1::StorageClass>& storageClass, const log::Logger& log,
                            std::string_view capacityField) {
  // The size is checked once before the loop, and the user's text is then used unchanged in every
  // claim.
  const std::string size = QuantityText(capacity);
  if (auto st = CheckQuantity(capacityField, size); !st) return st;
  const std::string className = storageClass ? std::string(storageClass->name) : std::string();
  // Read once from the annotations; when it is not set the field is left out of the claims and
  // Kubernetes applies its own default.
  const std::optional<std::string> mode = k8s::PVCVolumeMode(meta.annotations, log);
  controller_pkg::Objects claims;
  for (std::int32_t i = 0; i < spec.replicas; ++i) {
    json::Value claimSpec = {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", size}}}}}};
    // Leaving the field out lets the cluster choose its default storage class, whereas an empty
    // name in Kubernetes asks for no class at all.
    if (!className.empty()) claimSpec["storageClassName"] = className;
    if (mode) claimSpec["volumeMode"] = *mode;
    // The name follows the StatefulSet rule of template, set and ordinal. With a template "data"
    // and a set "kafka" the first claim is "data-kafka-0", so the pod "kafka-0" finds this claim
    // and uses it. Any change to this pattern would make the pods start on new volumes.
    claims.push_back({{"apiVersion", "v1"},
                      {"kind", "PersistentVolumeClaim"},
                      {"metadata", Meta(std::string(templateName) + "-" + meta.name + "-" + std::to_string(i),
                                        meta.namespace_)},
                      {"spec", std::move(claimSpec)}});
  }
  resources[Type::K8sPVCType] = std::move(claims);
  return {};
}

// ---------------------------------------------------------------------------
// StatefulSet

errors::Status StatefulSet(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                           const v1beta1::CommonSpec& spec, const util::SecretVolumeMap& mapping,
                           const StatefulSetSpec& kind) {
  const std::string& name = meta.name;
  const std::string& ns = meta.namespace_;
  const pt::PodTemplate& podTemplate = spec.podTemplate;

  // Everything that can fail is checked while the pieces are still local; resources is written
  // only at the very end, so an error leaves no half-built StatefulSet behind.
  auto annotations = pt::PodAnnotations(podTemplate);
  if (!annotations) return std::unexpected(annotations.error());
  auto labels = pt::PodLabels(podTemplate);
  if (!labels) return std::unexpected(labels.error());

  // The two ConfigMap volumes point at names derived from the component, "-init-config" and
  // "-shared-config", so ConfigMaps with exactly these names must exist or the pods will not
  // start.
  pt::Objects volumes = {EmptyDir("pod-shared-workdir", "Memory", std::nullopt),
                         ConfigMapVolume("init-config-volume", name + "-init-config"),
                         ConfigMapVolume("shared-config-volume", name + "-shared-config"),
                         EmptyDir("vanth-operator-scripts", "Memory", std::nullopt)};
  const pt::Objects configMounts = {k8s::VolumeMount("pod-shared-workdir", "/mnt/config"),
                                    k8s::VolumeMount("init-config-volume", "/mnt/config/init"),
                                    k8s::VolumeMount("shared-config-volume", "/mnt/config/shared")};
  // Init and main container start from the same config mounts and then diverge: scripts, secrets
  // and the user's volumes are added to the main container only.
  pt::Objects initMounts = configMounts;
  pt::Objects mainMounts = configMounts;
  std::vector<std::string> claims;
  // The main data volume goes first and the extra ones follow. The same list later names the claim
  // templates, so mounts and templates cannot drift apart. A claim "data" is mounted at
  // /mnt/data/data.
  if (kind.dataVolume) claims.push_back(*kind.dataVolume);
  claims.insert(claims.end(), kind.moreDataVolumes.begin(), kind.moreDataVolumes.end());
  for (const auto& claim : claims) {
    const json::Value data = k8s::VolumeMount(claim, "/mnt/data/" + claim);
    initMounts.push_back(data);
    mainMounts.push_back(data);
  }
  mainMounts.push_back(k8s::VolumeMount("vanth-operator-scripts", "/opt/ostrelinc"));
  // The limit doubles as a switch: a kind without one gets no plugins volume. Both containers
  // mount it, so what the init container puts there is visible to the main one.
  if (kind.pluginsSizeLimit) {
    volumes.push_back(EmptyDir("plugins-workdir", std::nullopt, kind.pluginsSizeLimit));
    initMounts.push_back(k8s::VolumeMount("plugins-workdir", "/mnt/plugins"));
    mainMounts.push_back(k8s::VolumeMount("plugins-workdir", "/mnt/plugins"));
  }
  // Needs the mapping with all Secret steps merged in, because anything added to it later would
  // not be mounted.
  auto secretVolumes = util::SecretVolumesFromMapping(mapping);
  if (!secretVolumes) return std::unexpected(secretVolumes.error());
  for (const auto& v : secretVolumes->volumes) volumes.push_back(v);
  for (const auto& m : secretVolumes->volumeMounts) mainMounts.push_back(m);
  std::vector<v1beta1::MountedSecrets> mountedSecrets = spec.mountedSecrets;
  // The mapping is passed along with the user's list, which is a copy, so spec stays as it was
  // given.
  auto mounted = pt::ArbitraryMountedSecretList(mapping, mountedSecrets);
  if (mounted.err) return std::unexpected(mounted.err);
  volumes.insert(volumes.end(), mounted.volumes.begin(), mounted.volumes.end());
  mainMounts.insert(mainMounts.end(), mounted.volumeMounts.begin(), mounted.volumeMounts.end());

  if (spec.mountedVolumes) {
    pt::Objects userVolumes, userMounts;
    for (const auto& v : spec.mountedVolumes->volumes.value_or(std::vector<json::Raw>{})) userVolumes.push_back(v.Get());
    for (const auto& m : spec.mountedVolumes->volumeMounts.value_or(std::vector<json::Raw>{}))
      userMounts.push_back(m.Get());
    if (!userVolumes.empty()) {
      // The user's volumes are checked against all volumes gathered so far, so they have to come
      // after the built-in and secret ones. The mounts below follow the same rule, against the
      // main container's list.
      if (auto st = pt::ValidateCustomVolumes(volumes, userVolumes); !st) return st;
      volumes.insert(volumes.end(), userVolumes.begin(), userVolumes.end());
    }
    if (!userMounts.empty()) {
      if (auto st = pt::ValidateCustomVolumeMounts(mainMounts, userMounts); !st) return st;
      mainMounts.insert(mainMounts.end(), userMounts.begin(), userMounts.end());
    }
  }

  std::optional<json::Value> readiness = pt::ReadinessProbe(kind.readiness, podTemplate);
  // Without a liveness record of its own, the kind uses the readiness one with the user's
  // readiness settings applied, so one setting steers both probes. The user's liveness settings
  // are applied on top of it below.
  const pt::DefaultProbe livenessRecord =
      kind.liveness ? *kind.liveness : pt::WithReadinessSettings(kind.readiness, podTemplate);
  std::optional<json::Value> liveness;
  // Some kinds have no liveness probe by default and get one only when the pod template asks for
  // it.
  if (!kind.livenessOnlyWhenGiven || (podTemplate && podTemplate->probe && podTemplate->probe->liveness))
    liveness = pt::LivenessProbe(livenessRecord, podTemplate);
  // Done after the user's settings were applied, so the socket check replaces an HTTP action from
  // the template too, while its timings are kept.
  if (kind.tcpProbePort) {
    if (readiness) TCPAction(*readiness, *kind.tcpProbePort);
    if (liveness) TCPAction(*liveness, *kind.tcpProbePort);
  }

  const std::string pullPolicy = pt::ImagePullPolicy(spec.image.pullPolicy);
  const std::optional<json::Value> securityContext = pt::SecurityContext(podTemplate);
  json::Value main = json::Value::object();
  main["name"] = name;
  main["image"] = spec.image.application;
  main["imagePullPolicy"] = pullPolicy;
  main["command"] = json::Value::array({"/bin/sh", "-xc"});
  // The script path is built from the kind's directory word: the word "connect" with an empty
  // suffix gives /mnt/config/connect/bin/run. It sits under the shared work directory mounted
  // above.
  main["args"] = json::Value::array({"/mnt/config/" + std::string(kind.directoryWord) + "/bin/run" + kind.argsSuffix});
  main["ports"] = pt::ToArray(pt::ContainerPort(kind.ports));
  pt::Objects env = pt::EnvVars(podTemplate);
  // The kind's own variables follow the user's. Kubernetes lets the last of two equal names win,
  // so the order decides which value the process sees.
  env.insert(env.end(), kind.extraEnv.begin(), kind.extraEnv.end());
  main["env"] = pt::ToArray(env);
  if (json::Value r = pt::ApplicationContainerResources(podTemplate); !r.empty()) main["resources"] = std::move(r);
  main["volumeMounts"] = pt::ToArray(pt::VolumeMounts(std::move(mainMounts)));
  if (readiness) main["readinessProbe"] = std::move(*readiness);
  if (liveness) main["livenessProbe"] = std::move(*liveness);
  if (securityContext) main["securityContext"] = *securityContext;

  json::Value sts = k8s::StatefulSet(name, ns, pt::ServiceAccountName(podTemplate), spec.replicas,
                                     json::Value::array({std::move(main)}), pt::ToArray(pt::Volumes(std::move(volumes))));
  json::Value& tmpl = sts["spec"]["template"];
  // The annotations replace the whole member, while the labels are set one by one. This keeps the
  // labels already in the template, which the set's selector has to match.
  if (*annotations) tmpl["metadata"]["annotations"] = **annotations;
  if (*labels)
    for (const auto& [k, v] : **labels) tmpl["metadata"]["labels"][k] = v;
  // This reference is taken after the metadata writes above, since a member newly added to the
  // template could move its spec.
  json::Value& pod = tmpl["spec"];
  pod["initContainers"] = json::Value::array(
      {k8s::DefaultInitContainer(spec.image.init, pullPolicy, pt::ToArray(pt::VolumeMounts(std::move(initMounts))),
                                 pt::ToArray(pt::InitContainerEnvVars(kind.directoryWord)),
                                 securityContext.value_or(json::Value()))});
  pod["affinity"] = pt::Affinity(spec.oneReplicaPerNode, name, ns, podTemplate);
  // Here and below, a setting the pod template leaves out is not written at all, so Kubernetes
  // applies its own default.
  if (auto s = pt::ImagePullSecret(spec.image.pullSecretRef)) pod["imagePullSecrets"] = pt::ToArray(*s);
  pod["securityContext"] = pt::PodSecurityContext(podTemplate);
  if (auto t = pt::Tolerations(podTemplate)) pod["tolerations"] = pt::ToArray(*t);
  pod["terminationGracePeriodSeconds"] = pt::TerminationGracePeriod(podTemplate);
  if (auto t = pt::TopologySpreadConstraints(podTemplate)) pod["topologySpreadConstraints"] = pt::ToArray(*t);
  if (auto p = pt::PriorityClassName(podTemplate); !p.empty()) pod["priorityClassName"] = p;
  // Last: a new member of the spec moves its members (tmpl and pod refer into it).
  if (kind.rollingUpdate) sts["spec"]["updateStrategy"] = {{"type", "RollingUpdate"}};
  // Claim templates are set only when there are data volumes. Their names must equal the template
  // names given to VolumeClaims, or the pods would not pick up the claims built there.
  if (!claims.empty()) sts["spec"]["volumeClaimTemplates"] = pt::ToArray(pt::VolumeClaimTemplate(claims));
  // The kind's hook sees the complete object and may still change it. If it fails, the StatefulSet
  // is not stored.
  if (kind.finish)
    if (auto st = kind.finish(sts); !st) return st;
  resources[Type::K8sStatefulSetType] = {std::move(sts)};
  return {};
}

// ---------------------------------------------------------------------------
// Internal role bindings

errors::Status RenderRolebindings(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                                  const std::optional<v1beta1::ClientAuthorization>& authorization,
                                  const std::optional<v1beta1::TollanDependencies>& tollan,
                                  authentication::Authentication& auth, const RolebindingsSpec& kind) {
  // Without RBAC, or with the annotation that turns internal bindings off, this is a success that
  // leaves resources alone.
  if (!IsRBAC(authorization)) return {};
  if (AnnotationTrue(meta.annotations, ann::DisableInternalRoleBindingAnnotation)) return {};
  // A missing Tollan section gives the empty type. acceptedTypes must not list that, because the
  // code after the check reads tollan without testing it again.
  const std::string type = tollan ? tollan->authentication.type : std::string();
  if (std::find(kind.acceptedTypes.begin(), kind.acceptedTypes.end(), type) == kind.acceptedTypes.end())
    return errors::Fail(kind.typeError);
  v1beta1::Day2RestClientAuthentication section;
  section.type = type;
  section.bearer = tollan->authentication.bearer;
  // Kinds limited to bearer never pass on an oauth section, even when the spec has one.
  if (!kind.bearerOnly) section.oauth = tollan->authentication.oauth;
  auto loaded = auth.Day2RestClientAuthentication(section);
  if (!loaded) return std::unexpected(loaded.error());
  // The bindings are granted to the user the component itself logs in with: the client id for
  // oauth, the user name for bearer.
  auto user = util::GetTollanAuthenticationUser(*loaded);
  if (!user) return std::unexpected(user.error());

  controller_pkg::Objects out;
  for (std::size_t i = 0; i < kind.rows.size(); ++i) {
    const RolebindingRow& row = kind.rows[i];
    v1beta1::OstrelRolebinding rb;
    // The row's position is part of the name: two rows for "connect" give "internal-connect-0" and
    // "internal-connect-1". Reordering or removing rows therefore changes which role an existing
    // binding name stands for.
    rb.metadata.name = "internal-" + meta.name + "-" + std::to_string(i);
    rb.metadata.namespace_ = meta.namespace_;
    rb.spec.principal = v1beta1::RolebindingPrincipal{"user", *user};
    rb.spec.role = row.role;
    rb.spec.clustersScopeByIds = row.scope;
    for (const auto& p : row.patterns)
      rb.spec.resourcePatterns.push_back(v1beta1::ResourcePattern{p.name, p.resourceType, p.patternType});
    if (authorization->kafkaRestClassRef) rb.spec.kafkaRestClassRef = authorization->kafkaRestClassRef;
    json::Value obj = k8s::ToObject(rb);
    // The typed object serializes with a status member; it is removed so that the built object
    // holds only the desired state.
    obj.erase("status");
    out.push_back(std::move(obj));
  }
  resources[Type::OstrelRolebindingType] = std::move(out);
  return {};
}

// ---------------------------------------------------------------------------
// Status

std::vector<std::string> NamesOf(const controller_pkg::ResourcesMap& resources, Type type) {
  // The set sorts the names and drops duplicates, so the list does not depend on the order in
  // which the objects were built. An absent type gives an empty list.
  std::set<std::string> names;
  if (auto it = resources.find(type); it != resources.end())
    for (const auto& o : it->second) names.insert(controller_pkg::NameOf(o));
  return {names.begin(), names.end()};
}

void CommonStatusFields(const StatusInput& in, const json::Value& sts, v1beta1::CommonStatus& st) {
  st.replicas = in.spec.replicas;
  // The ready and current counts come from the StatefulSet's own status, while the wanted count
  // comes from the spec.
  st.readyReplicas = static_cast<std::int32_t>(controller_pkg::IntAt(sts, {"status", "readyReplicas"}));
  st.currentReplicas = static_cast<std::int32_t>(controller_pkg::IntAt(sts, {"status", "currentReplicas"}));
  st.clusterName = in.meta.name;
  st.clusterNamespace = in.meta.namespace_;
  // The phase follows the ready count alone: with 3 replicas wanted, 2 ready gives PROVISIONING
  // and 3 gives RUNNING. Because it is an equality test, 4 ready pods during a scale-down to 3
  // also read as PROVISIONING.
  st.phase = st.readyReplicas == in.spec.replicas ? "RUNNING" : "PROVISIONING";
  st.selector = controller_pkg::labels::GetLabelSelector(sts);
  st.operatorVersion = common::OperatorVersion();
  if (in.authorization) st.authorizationType = in.authorization->type;
  st.internalSecrets = in.internalSecrets;
  st.observedGeneration = in.state.oberservedGeneration;
}

// Reports the resolved values from the state, so a discovered Kafka cluster shows its real
// endpoint and not the discovery section.
v1beta1::KafkaClientInfoStatus KafkaStatus(const CommonState& s) {
  v1beta1::KafkaClientInfoStatus k;
  k.bootstrapEndpoint = s.dependencyConfig.Endpoint;
  k.authenticationType = s.KafkaDepAuth.Type;
  k.tls = s.KafkaDepTLS.Enabled;
  return k;
}

std::string InternalEndpoint(bool tls, std::string_view name, std::string_view ns, std::string_view domain,
                             std::int32_t port) {
  // Uses the in-cluster DNS name of the Service. The name "connect" in "ns" with domain "d" and
  // port 8083 gives connect.ns.svc.d:8083 behind the scheme; an empty domain falls back to the
  // default one.
  return common::GetHttpSchema(tls) + "://" + std::string(name) + "." + std::string(ns) + ".svc." +
         ClusterDomain(domain) + ":" + std::to_string(port);
}

v1beta1::ListenerStatus RestConfig(std::string authenticationType, bool tls, bool scheme, std::string internalEndpoint,
                                   const network::Network* external) {
  v1beta1::ListenerStatus l;
  l.authenticationType = std::move(authenticationType);
  l.tls = tls;
  l.internalEndpoint = std::move(internalEndpoint);
  // The external fields are filled only when there is a network. The scheme flag is separate from
  // tls, so a caller can report one value and build the URL with the other.
  if (external != nullptr) {
    l.externalAccessType = external->Type();
    l.externalEndpoint = common::GetHttpSchema(scheme) + "://" + external->GetExternalEndpoints();
  }
  return l;
}

std::map<std::string, v1beta1::ListenerStatus> ListenersStatus(const std::string& authenticationType,
                                                               const ListenerConfigs& configs,
                                                               const NetworkMapping* networks,
                                                               const kube::ObjectMeta& meta, std::string_view domain) {
  std::map<std::string, v1beta1::ListenerStatus> out;
  for (const auto& [name, l] : configs) {
    const network::Network* net = nullptr;
    if (networks != nullptr)
      if (auto it = networks->find(name); it != networks->end()) net = &it->second;
    // A listener with a network reports its external endpoint and leaves the internal one empty;
    // one without a network reports only the internal address. The same authentication type is
    // written for every listener.
    out[name] = RestConfig(authenticationType, l.TLS.Enabled, l.TLS.Enabled,
                           net != nullptr ? std::string()
                                          : InternalEndpoint(l.TLS.Enabled, meta.name, meta.namespace_, domain, l.Port),
                           net);
  }
  return out;
}

bool RolebindingsListed(const kube::ObjectMeta& meta) {
  // Tests the same annotation as RenderRolebindings, so the status lists bindings under the same
  // switch that builds them. The authorization type is not looked at here.
  return !AnnotationTrue(meta.annotations, ann::DisableInternalRoleBindingAnnotation);
}

void Conditions(const StatusInput& in, const json::Value& sts, v1beta1::CommonStatus& st) {
  // The handlers add to the same list of conditions. The cluster ready one runs last and is given
  // the whole status, so the conditions from the StatefulSet, the annotations and telemetry are
  // already in place for it.
  status::HandleStatefulSetConditions(sts, in.spec, st.conditions);
  status::HandleCRConditions(in.meta.annotations, st.conditions);
  status::HandleOstrelTelemetryConditions(in.state.telemetryConfig.Enabled, in.state.telemetryConfig.LocalEnabled,
                                          st.conditions);
  status::HandleClusterReadyCondition(st.conditions, st);
}

}  // namespace ostrel::transformers::vanth_components::application

#pragma once
// What the five application workload builders (Connect, Vigilo, KafkaPortico,
// QuarnDB, Lexicor) share: the common part of their resolved state, the
// resolution steps every kind runs in its constructor (REST server security,
// the main Kafka dependency, further Kafka clients, REST cluster
// dependencies, the interceptor, the Tollan authorization), and the build
// steps whose shape is the same for all five (secret mounts, Services,
// disruption budget, claims, the StatefulSet, internal role bindings and the
// common part of the status). Each kind's package states what differs.
//
// A builder works on its own copy of the resource: defaults it fills in
// memory (the discovered Kafka dependency, a discovery namespace, the
// disable-pdb switch) never reach the resource the reconcile stores.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/config/config.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/network/network.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/pod-template/pod_template.h"
#include "pkg/transformers/util/external_access.h"
#include "pkg/transformers/util/secret_volume_mapping.h"
#include "pkg/transformers/util/util.h"
#include "platform/json/json.h"

namespace ostrel::transformers::vanth_components::application {

namespace tf = ::ostrel::common::transformed;

inline constexpr char DefaultClusterDomain[] = "cluster.local";
inline constexpr char RBACType[] = "rbac";

// The values of the common steps that differ by kind.
struct KindValues {
  const char* kind;              // "Connect"
  const char* component;         // "connect": credential file names, directory word, metrics name
  const char* rbacMessage;       // RBAC without a Tollan dependency
  const char* bootstrapMessage;  // a Kafka section without discovery and endpoint
};

// The part of the state every kind resolves.
struct CommonState {
  tf::AuthenticationConfig restAuth;  // empty under RBAC
  tf::TLSConfig restTLS;
  tf::AuthenticationConfig KafkaDepAuth;
  tf::TLSConfig KafkaDepTLS;
  tf::DependencyConfig dependencyConfig;
  util::SecretVolumeMap secretVolumeMapping;
  tf::TollanVanthDependencyConfig authorization;
  tf::MetricsConfig metricsConfig;
  tf::OstrelTelemetryConfig telemetryConfig;
  std::int64_t oberservedGeneration = 0;
};

// "rbac" exactly (lower case).
bool IsRBAC(const std::optional<v1beta1::ClientAuthorization>& authorization);
// The spec's cluster domain, "cluster.local" when empty.
std::string ClusterDomain(std::string_view specDomain);
// The annotation's value is "true" in any letter case.
bool AnnotationTrue(const std::map<std::string, std::string>& annotations, std::string_view key);

// A Kafka client's credentials and TLS from its sections; component names
// the credential files. auth is set before the TLS is resolved.
errors::Status KafkaClientSecurity(const transformers::Options& o,
                                   const std::optional<v1beta1::KafkaClientAuthentication>& authentication,
                                   std::string_view component, const std::optional<v1beta1::ClientTLSConfig>& tls,
                                   const tf::TLSConfig& defaultTLS, tf::AuthenticationConfig& auth,
                                   tf::TLSConfig& tlsOut);

// The resolution steps of one build, over the completed collaborators.
class Resolver {
 public:
  Resolver(const transformers::Options& options, const KindValues& kind, std::string ns, log::Logger log)
      : o_(options), kind_(kind), ns_(std::move(ns)), log_(std::move(log)) {}

  const transformers::Options& options() const { return o_; }
  const KindValues& kind() const { return kind_; }

  // Steps 2 and 3: the generation, and RBAC or the REST server's
  // authentication (resolved by restServer when not under RBAC).
  template <class Spec, class RestServerFn>
  errors::Status Start(const kube::ObjectMeta& meta, const Spec& spec, CommonState& s, RestServerFn restServer);

  // Steps 5 to 7: the main Kafka dependency. `deps` is spec.dependencies; when
  // the cluster is found without a kafka section one is inserted (with TLS
  // enabled when the cluster reports it).
  template <class Deps>
  errors::Status MainKafka(std::optional<Deps>& deps, CommonState& s, const tf::TLSConfig& defaultTLS);

  // A further Kafka client of the component; none without a section.
  errors::Result<std::optional<tf::KafkaClientDependency>> KafkaClientDependency(
      std::optional<v1beta1::KafkaClientDependency>& section, const tf::TLSConfig& defaultTLS);

  // A REST service the component calls (Lexicor, Connect, QuarnDB clusters).
  template <class Dep>
  errors::Result<tf::LexicorClusterDependencyConfig> RestCluster(const Dep& section, const tf::TLSConfig& defaultTLS);

  // The monitoring interceptor; empty when disabled.
  errors::Result<tf::InterceptorDependencyConfig> Interceptor(std::optional<v1beta1::InterceptorDependency>& section,
                                                               const CommonState& s, const tf::TLSConfig& defaultTLS);

  // The Tollan authorization; withSso carries the SSO protocol (Vigilo).
  errors::Result<tf::TollanVanthDependencyConfig> Authorization(
      const std::optional<v1beta1::ClientAuthorization>& authorization, const v1beta1::TollanDependencies& tollan,
      const tf::TLSConfig& defaultTLS, bool withSso);

  // The optional dependency steps, each a no-op without its section.
  template <class Dep, class Out>
  errors::Status RestClusterInto(const std::optional<Dep>& section, const tf::TLSConfig& defaultTLS,
                                 std::optional<Out>& out);
  errors::Status TollanInto(const std::optional<v1beta1::TollanDependencies>& tollan,
                            const std::optional<v1beta1::ClientAuthorization>& authorization,
                            const tf::TLSConfig& defaultTLS, bool withSso, CommonState& s);
  errors::Status InterceptorInto(std::optional<v1beta1::InterceptorDependency>& section, const CommonState& s,
                                 const tf::TLSConfig& defaultTLS, tf::InterceptorDependencyConfig& out);

  // Metrics and telemetry of the tail.
  errors::Status MetricsAndTelemetry(const std::optional<v1beta1::Metrics>& metrics,
                                     const std::optional<v1beta1::OstrelTelemetry>& telemetry,
                                     const std::map<std::string, std::string>& annotations,
                                     const tf::TLSConfig& defaultTLS, CommonState& s);

  // A component network of the resource's external access section.
  errors::Result<network::Network> Network(std::string_view name, const v1beta1::VanthExternalAccess& section,
                                           bool tls) const;

 private:
  errors::Status RestServerOrRBAC(bool rbac, bool hasTollan);
  errors::Result<tf::DependencyConfig> DiscoverKafka(v1beta1::Discovery discovery);
  errors::Status KafkaClientAndTLS(const std::optional<v1beta1::ClientTLSConfig>& tls, CommonState& s,
                                   const tf::TLSConfig& defaultTLS);

  const transformers::Options& o_;
  const KindValues& kind_;
  std::string ns_;
  log::Logger log_;
};

// ---- listeners of QuarnDB and Lexicor
using ListenerConfigs = std::map<std::string, tf::VanthListenerConfig>;
using NetworkMapping = std::map<std::string, network::Network>;
struct ListenerPorts {
  std::int32_t external;
  std::int32_t internalDefault;  // when spec.listeners.internal.port is not above 0
  bool globalExternal;           // an absent external listener takes the default TLS marked IsGlobal
};
// The "external" listener always, the "internal" one when the section has
// it; networks for listeners with external access.
errors::Status TransformListeners(Resolver& r, std::string_view name, const v1beta1::VanthListeners& listeners,
                                  const std::optional<v1beta1::VanthExternalAccess>& specExternalAccess,
                                  const tf::TLSConfig& defaultTLS, const ListenerPorts& ports,
                                  ListenerConfigs& configs, NetworkMapping& networks);
// "tls is not enabled on all listeners, ..." when the REST server asks for
// mutual TLS and a listener is missing or without TLS.
errors::Status CheckMTLSListeners(const std::optional<v1beta1::RestServerAuthentication>& authentication,
                                  const ListenerConfigs& configs);
// A listener's network, else the component's.
network::Network* ExternalNetwork(NetworkMapping* networks, std::optional<network::Network>& own);

// ---------------------------------------------------------------------------
// Build steps.

// The secret mounts of one build: every source's partial mapping merged into
// the state's mapping (the first claimant of a mount path keeps it) and the
// Secrets the operator writes collected in order.
class SecretsStep {
 public:
  SecretsStep(util::SecretVolumeMap& mapping, std::string name, std::string ns, log::Logger log);
  const util::SecretMapper& mapper() const { return mapper_; }
  void Add(util::Mapped m);
  void Add(const util::SecretVolumeMap& m);
  void RestServer(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls);
  void KafkaClient(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls);
  void Interceptor(const tf::InterceptorDependencyConfig& interceptor);
  void Tollan(const tf::TollanVanthDependencyConfig& authorization);
  // Jolokia (default policy template of the kind), JMX and telemetry, in this
  // order; the name of the generated Jolokia policy Secret, if any.
  std::string Metrics(std::string_view jolokiaTemplate, const tf::MetricsConfig& metrics,
               const tf::OstrelTelemetryConfig& telemetry);
  void TLS(const tf::TLSConfig& tls) { Add(mapper_.ForTLS(tls)); }
  // The parts of Metrics, for kinds that map them in another order. Jolokia
  // gives the name of the Secret it generated ("" for none).
  std::string Jolokia(std::string_view jolokiaTemplate, const tf::AccessControlConfig& accessControl);
  void JMX(const tf::JMXConfig& jmx);
  // A generated Secret mapped by the caller.
  void AddSecret(json::Value secret) { secrets_.push_back(std::move(secret)); }
  // The Secret entry of the resources map.
  void Finish(controller_pkg::ResourcesMap& resources);

 private:
  util::SecretVolumeMap& mapping_;
  std::string name_, ns_;
  log::Logger log_;
  const util::SecretMapper& mapper_;
  util::UsedMountPaths used_;
  std::vector<json::Value> secrets_;
};

// How a kind reaches its REST endpoint from outside: none, one endpoint for
// the component, or one per replica.
struct ExternalAccessChoice {
  network::Network* network = nullptr;
  bool perReplica = false;
  bool lexicor = false;  // the per-replica builder of Lexicor rather than Connect's
};

// The headless Service, one Service per pod and the external access objects;
// ports are the kind's own (the monitoring ports are added).
errors::Status Services(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                        const v1beta1::CommonSpec& spec, const pod_template::Objects& ports,
                        std::int32_t backendPort, const ExternalAccessChoice& external,
                        const util::ServiceExternalAccess& access = util::StandardServiceExternalAccess());
// The same with the external access objects already built (Services and
// Routes by kind); the broker-side kinds build their own.
errors::Status Services(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                        const v1beta1::CommonSpec& spec, const pod_template::Objects& ports,
                        controller_pkg::ResourcesMap external);

// One Service per pod ("<name>-<i>-internal") selecting it by pod name.
controller_pkg::Objects PodServices(std::string_view name, std::string_view ns, std::int32_t replicas,
                                    const json::Value& servicePorts, bool publishNotReadyAddresses);

// The ConfigMaps of the kind's configuration.
errors::Status ConfigMaps(controller_pkg::ResourcesMap& resources, config::Configuration& configuration,
                          const kube::ObjectMeta& meta);

// The memory figure of the configuration builders; a memory quantity that
// does not parse is an input error naming its field.
errors::Result<std::string> JVMHeapSize(const v1beta1::CommonSpec& spec);

// The unavailable count of a budget whose spec has no pdb section: the
// kind's `absent`, unset for (replicas-1)/2. A pdb section always gives its
// own count, 0 when it names none, for every kind alike.
struct BudgetDefaults {
  std::optional<std::int32_t> absent;
};

// The disruption budget over the standard labels: spec.pdb's count, else
// the kind's default; a disabled budget adds "disable-pdb" to the in-memory
// annotations.
void PodDisruptionBudget(controller_pkg::ResourcesMap& resources, kube::ObjectMeta& meta,
                         const v1beta1::CommonSpec& spec, const BudgetDefaults& defaults = {});

// One claim per replica named <template>-<name>-<i>; the capacity must be a
// quantity (input error naming its field).
errors::Status VolumeClaims(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                            const v1beta1::CommonSpec& spec, std::string_view templateName,
                            const json::Raw& capacity, const std::optional<v1beta1::StorageClass>& storageClass,
                            const log::Logger& log, std::string_view capacityField = "spec.dataVolumeCapacity");

// What differs by kind in the StatefulSet.
struct StatefulSetSpec {
  const char* directoryWord;
  pod_template::Objects ports;  // the kind's own container ports
  pod_template::DefaultProbe readiness;
  // Liveness: its own record, or (none) the readiness record as changed by
  // the readiness settings.
  std::optional<pod_template::DefaultProbe> liveness;
  std::optional<std::string> dataVolume;         // "data0" or "data": claim template and mount
  std::optional<std::string> pluginsSizeLimit;  // Connect's on-demand plug-ins volume
  std::optional<std::int32_t> tcpProbePort;     // both probes become TCP on this port
  // Further claim templates after dataVolume, mounted at /mnt/data/<name>
  // in both containers (ZooKeeper's "txnlog").
  std::vector<std::string> moreDataVolumes;
  std::string argsSuffix;               // after the start script's path (" false true")
  pod_template::Objects extraEnv;       // after the pod template's variables
  bool livenessOnlyWhenGiven = false;   // no liveness probe without the pod template's block
  bool rollingUpdate = false;           // update strategy "RollingUpdate" without parameters
  // Changes the finished StatefulSet before it is stored (Kafka's rack
  // assignment).
  std::function<errors::Status(json::Value& statefulSet)> finish;
};
errors::Status StatefulSet(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                           const v1beta1::CommonSpec& spec, const util::SecretVolumeMap& mapping,
                           const StatefulSetSpec& kind);

// ---- internal role bindings
struct RolebindingPattern {
  std::string name, resourceType, patternType;
};
struct RolebindingRow {
  std::string role;
  std::optional<v1beta1::ClustersScope> scope;
  std::vector<RolebindingPattern> patterns;
};
struct RolebindingsSpec {
  std::vector<std::string> acceptedTypes;  // of the Tollan client authentication
  std::string typeError;
  bool bearerOnly = false;  // only the bearer section is handed to the loader
  std::vector<RolebindingRow> rows;
};
// The step: nothing unless under RBAC and not disabled; the bindings are
// "internal-<name>-<i>" for user the component acts as in Tollan.
template <class Dep, class Out>
errors::Status Resolver::RestClusterInto(const std::optional<Dep>& section, const tf::TLSConfig& defaultTLS,
                                         std::optional<Out>& out) {
  if (!section) return {};
  auto r = RestCluster(*section, defaultTLS);
  if (!r) return std::unexpected(r.error());
  out = Out{std::move(r->URL), std::move(r->RestAuth), std::move(r->RestTLS)};
  return {};
}

template <class Spec>
errors::Status InternalRolebindings(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                                    const Spec& spec, authentication::Authentication& auth,
                                    const RolebindingsSpec& kind);
errors::Status RenderRolebindings(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                                  const std::optional<v1beta1::ClientAuthorization>& authorization,
                                  const std::optional<v1beta1::TollanDependencies>& tollan,
                                  authentication::Authentication& auth, const RolebindingsSpec& kind);

// ---- status
// The names, sorted, of the objects of one type in the map.
std::vector<std::string> NamesOf(const controller_pkg::ResourcesMap& resources, controller_pkg::Type type);

// What every kind writes the same way.
struct StatusInput {
  const kube::ObjectMeta& meta;
  const v1beta1::CommonSpec& spec;
  const std::optional<v1beta1::ClientAuthorization>& authorization;
  const CommonState& state;
  const std::vector<std::string>& internalSecrets;
};
// Steps 1, 3 to 5, 9, 13 and 14 on the common status (identifiers and
// internal topics are the kind's).
void CommonStatusFields(const StatusInput& in, const json::Value& statefulSet, v1beta1::CommonStatus& status);
// Step 8.
v1beta1::KafkaClientInfoStatus KafkaStatus(const CommonState& s);
// "%s://%s.%s.svc.%s:%d".
std::string InternalEndpoint(bool tls, std::string_view name, std::string_view ns, std::string_view domain,
                             std::int32_t port);
// The REST endpoint record of step 10; with a network, its type and endpoints.
v1beta1::ListenerStatus RestConfig(std::string authenticationType, bool tls, bool scheme, std::string internalEndpoint,
                                   const network::Network* external);
// Whether the role-binding list of step 7 is built (the disable annotation is
// not "true").
bool RolebindingsListed(const kube::ObjectMeta& meta);
// Step 11: one entry per listener, external ones without an internal endpoint.
std::map<std::string, v1beta1::ListenerStatus> ListenersStatus(const std::string& authenticationType,
                                                               const ListenerConfigs& configs,
                                                               const NetworkMapping* networks,
                                                               const kube::ObjectMeta& meta, std::string_view domain);
// Step 15.
void Conditions(const StatusInput& in, const json::Value& statefulSet, v1beta1::CommonStatus& status);

// ---------------------------------------------------------------------------
// Template definitions.

template <class Spec, class RestServerFn>
errors::Status Resolver::Start(const kube::ObjectMeta& meta, const Spec& spec, CommonState& s,
                               RestServerFn restServer) {
  s = CommonState{};
  auto gen = util::GetObservedGeneration(meta);
  if (!gen) return std::unexpected(gen.error());
  s.oberservedGeneration = *gen;
  const bool rbac = IsRBAC(spec.authorization);
  if (auto st = RestServerOrRBAC(rbac, spec.dependencies && spec.dependencies->tollan); !st) return st;
  if (rbac) return {};
  auto auth = restServer();
  if (!auth) return std::unexpected(auth.error());
  s.restAuth = std::move(*auth);
  return {};
}

template <class Deps>
errors::Status Resolver::MainKafka(std::optional<Deps>& deps, CommonState& s, const tf::TLSConfig& defaultTLS) {
  if (deps && deps->kafka) {
    auto& kafka = *deps->kafka;
    if (kafka.discovery) {
      if (kafka.discovery->namespace_.empty()) kafka.discovery->namespace_ = ns_;
      auto found = DiscoverKafka(*kafka.discovery);
      if (!found) return std::unexpected(found.error());
      s.dependencyConfig = std::move(*found);
    } else {
      if (kafka.bootstrapEndpoint.empty())
        return std::unexpected(errors::E(errors::KindInputValidationError, kind_.bootstrapMessage));
      s.dependencyConfig = tf::DependencyConfig{kafka.bootstrapEndpoint, kafka.authentication, false};
    }
  } else {
    v1beta1::Discovery d;
    d.namespace_ = ns_;
    auto found = DiscoverKafka(d);
    if (!found) return std::unexpected(found.error());
    s.dependencyConfig = std::move(*found);
    if (!deps) deps.emplace();
    deps->kafka.emplace();
    if (s.dependencyConfig.TLS) {
      deps->kafka->tls.emplace();
      deps->kafka->tls->enabled = true;
    }
  }
  return KafkaClientAndTLS(deps->kafka->tls, s, defaultTLS);
}

template <class Dep>
errors::Result<tf::LexicorClusterDependencyConfig> Resolver::RestCluster(const Dep& section,
                                                                        const tf::TLSConfig& defaultTLS) {
  tf::LexicorClusterDependencyConfig out;
  auto auth = o_.AuthInterface->RestClient(section.authentication);
  if (!auth) return std::unexpected(auth.error());
  out.RestAuth = std::move(*auth);
  auto tls = o_.TLSInterface->ClientSide(section.tls, defaultTLS);
  if (!tls) return std::unexpected(tls.error());
  out.RestTLS = std::move(*tls);
  out.URL = section.url;
  return out;
}

template <class Spec>
errors::Status InternalRolebindings(controller_pkg::ResourcesMap& resources, const kube::ObjectMeta& meta,
                                    const Spec& spec, authentication::Authentication& auth,
                                    const RolebindingsSpec& kind) {
  std::optional<v1beta1::TollanDependencies> tollan;
  if (spec.dependencies && spec.dependencies->tollan) tollan = spec.dependencies->tollan;
  return RenderRolebindings(resources, meta, spec.authorization, tollan, auth, kind);
}

}  // namespace ostrel::transformers::vanth_components::application

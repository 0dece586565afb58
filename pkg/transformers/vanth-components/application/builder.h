#pragma once
// The interface of an application workload builder and the base its five
// implementations share: the builder's own copy of the resource, the
// completed collaborators, the resources map and the resolver of the common
// steps.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/controller_pkg/resource.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/application.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::application {

// A builder lives for one reconcile: its constructor resolved everything,
// Transform renders the objects, Status reads the same state.
template <class CR>
class Transformer {
 public:
  using StatusType = decltype(CR::status);
  virtual ~Transformer() = default;
  // The objects to apply, keyed by kind; no map on the first failing step.
  virtual errors::Result<controller_pkg::ResourcesMap> Transform() = 0;
  // Fills the status from the StatefulSet as stored and the resolved state.
  virtual void Status(const json::Value& statefulSet, StatusType& status) = 0;
  // The resource as the build sees it: with the defaults it filled in memory
  // (the applier reads its disable-pdb switch); never stored.
  virtual const CR& Resource() const = 0;
};

template <class CR, class Iface = Transformer<CR>>
class Builder : public Iface {
 public:
  const CR& Resource() const override { return cr; }

 protected:
  Builder(const CR& resource, log::Logger logger, transformers::Options options, const KindValues& kind)
      : cr(resource),
        log(std::move(logger)),
        o(std::move(options)),
        resolver(o, kind, cr.metadata.namespace_, log) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  controller_pkg::ResourcesMap& resources() { return *o.ResourcesMap; }
  // The map Transform hands over; the names Status needs are kept.
  controller_pkg::ResourcesMap Handover() {
    internalSecrets = NamesOf(resources(), controller_pkg::K8sSecretType);
    rolebindings = NamesOf(resources(), controller_pkg::OstrelRolebindingType);
    return std::move(resources());
  }
  StatusInput Input(const CommonState& s) const {
    return StatusInput{cr.metadata, cr.spec, cr.spec.authorization, s, internalSecrets};
  }

  // ---- resolution steps every kind runs in the same way

  // Steps 2 and 3 and the server TLS: the generation, RBAC or the REST
  // server's authentication (restServer, when not under RBAC), and spec.tls
  // resolved for the server into `tls`.
  template <class RestServerFn>
  errors::Status StartServer(CommonState& s, tf::TLSConfig& tls, RestServerFn restServer) {
    if (auto st = resolver.Start(cr.metadata, cr.spec, s, restServer); !st) return st;
    auto server = o.TLSInterface->ServerSide(ClusterDomain(cr.spec.k8sClusterDomain), cr.spec.tls);
    if (!server) return std::unexpected(server.error());
    tls = std::move(*server);
    return {};
  }
  errors::Status StartServer(CommonState& s, tf::TLSConfig& tls) {
    return StartServer(s, tls, [&] { return o.AuthInterface->RestServer(cr.spec.authentication); });
  }
  // The same into the state's REST TLS, then the main Kafka dependency
  // (steps 5 to 7), whose TLS defaults to the server's.
  template <class RestServerFn>
  errors::Status StartServerAndKafka(CommonState& s, RestServerFn restServer) {
    if (auto st = StartServer(s, s.restTLS, restServer); !st) return st;
    return resolver.MainKafka(cr.spec.dependencies, s, s.restTLS);
  }
  errors::Status StartServerAndKafka(CommonState& s) {
    return StartServerAndKafka(s, [&] { return o.AuthInterface->RestServer(cr.spec.authentication); });
  }
  // The component network of spec.externalAccess into `out`; none without
  // the section.
  errors::Status ExternalAccess(bool tls, std::optional<network::Network>& out) {
    if (!cr.spec.externalAccess) return {};
    auto net = resolver.Network(cr.metadata.name, *cr.spec.externalAccess, tls);
    if (!net) return std::unexpected(net.error());
    out = std::move(*net);
    return {};
  }
  errors::Status MetricsAndTelemetry(CommonState& s, const tf::TLSConfig& defaultTLS) {
    return resolver.MetricsAndTelemetry(cr.spec.metrics, cr.spec.telemetry, cr.metadata.annotations, defaultTLS, s);
  }

  // ---- build steps

  // A configuration record with the resource and its heap size; a memory
  // quantity that does not parse is refused.
  template <class Record>
  errors::Result<std::unique_ptr<Record>> RecordWithHeap() {
    auto heap = JVMHeapSize(cr.spec);
    if (!heap) return std::unexpected(heap.error());
    auto r = std::make_unique<Record>();
    r->CR = &cr;
    r->JVMHeapSize = std::move(*heap);
    return r;
  }
  // The kind's configuration record with what every kind hands over (the
  // resource, REST server, main Kafka dependency, authorization, metrics,
  // telemetry and the heap size).
  template <class Record>
  errors::Result<std::unique_ptr<Record>> ConfigRecord(const CommonState& s) {
    auto made = RecordWithHeap<Record>();
    if (!made) return made;
    auto& r = *made;
    r->RestAuth = s.restAuth;
    r->RestTLS = s.restTLS;
    r->DependencyConfig = s.dependencyConfig;
    r->KafkaDepAuth = s.KafkaDepAuth;
    r->KafkaDepTLS = s.KafkaDepTLS;
    r->Authorization = s.authorization;
    r->MetricsConfig = s.metricsConfig;
    r->TelemetryConfig = s.telemetryConfig;
    return made;
  }
  // The configuration record of a broker kind (Kafka, KRaft controllers)
  // with what both hand over: the resource, the metric reporter's
  // credentials and TLS, the listeners, the authorization, the LDAP
  // settings, metrics, telemetry, the broker ID offset and the heap size.
  template <class Record, class BrokerState>
  errors::Result<std::unique_ptr<Record>> BrokerConfigRecord(const BrokerState& s) {
    auto made = RecordWithHeap<Record>();
    if (!made) return made;
    auto& r = *made;
    r->MetricReporterAuth = s.metricReporterAuth;
    r->MetricReporterTLS = s.metricReporterTLS;
    r->ListenerConfigs = s.listenerConfigs;
    r->Authorization = s.authorizationSetting;
    r->LdapConfig = s.ldap;
    r->MetricsConfig = s.metricsConfig;
    r->TelemetryConfig = s.telemetryConfig;
    r->BrokerIdOffset = s.brokerIdOffset;
    return made;
  }
  errors::Status ConfigMapsOf(const std::unique_ptr<config::Configuration>& configuration) {
    return ConfigMaps(resources(), *configuration, cr.metadata);
  }
  // The same for a configuration that may have failed: its error.
  errors::Status ConfigMapsOf(const errors::Result<std::unique_ptr<config::Configuration>>& configuration) {
    if (!configuration) return std::unexpected(configuration.error());
    return ConfigMapsOf(*configuration);
  }

  // The last steps of Transform: the StatefulSet, the internal role
  // bindings, the hand-over of the map.
  errors::Result<controller_pkg::ResourcesMap> Finish(const CommonState& s, const StatefulSetSpec& statefulSet,
                                                      const RolebindingsSpec& rolebindingRows) {
    if (auto st = StatefulSet(resources(), cr.metadata, cr.spec, s.secretVolumeMapping, statefulSet); !st)
      return std::unexpected(st.error());
    if (auto st = InternalRolebindings(resources(), cr.metadata, cr.spec, *o.AuthInterface, rolebindingRows); !st)
      return std::unexpected(st.error());
    return Handover();
  }

  // ---- status

  // The frame of Status: the common fields first, then the kind's own
  // (kindFields), the Kafka record, the conditions last.
  template <class StatusRecord, class Fill>
  void StatusFrame(const CommonState& s, const json::Value& statefulSet, StatusRecord& status, Fill kindFields) {
    const StatusInput in = Input(s);
    CommonStatusFields(in, statefulSet, status);
    kindFields();
    status.kafka = KafkaStatus(s);
    Conditions(in, statefulSet, status);
  }
  // Step 7 under RBAC: the record with the cluster ID (none when empty) and
  // the internal bindings, unless the disable annotation; then keepStored
  // keeps the ones the status holds.
  void RBACStatus(std::optional<v1beta1::RBACInfoStatus>& stored, std::string clusterID, bool keepStored) const {
    v1beta1::RBACInfoStatus rbac;
    rbac.clusterID = std::move(clusterID);
    if (RolebindingsListed(cr.metadata))
      rbac.internalRolebindings = rolebindings;
    else if (keepStored && stored)
      rbac.internalRolebindings = stored->internalRolebindings;
    stored = std::move(rbac);
  }
  // The REST authentication type of kinds whose RBAC clients use bearer
  // tokens: the server's, or under RBAC "bearer" with the RBAC record.
  std::string BearerUnderRBAC(const CommonState& s, std::optional<v1beta1::RBACInfoStatus>& stored,
                              std::string clusterID, bool keepStored) const {
    if (!IsRBAC(cr.spec.authorization)) return s.restAuth.Type;
    RBACStatus(stored, std::move(clusterID), keepStored);
    return "bearer";
  }
  // Step 10: the REST endpoint, internally on `port` of the headless Service.
  v1beta1::ListenerStatus RestEndpoint(const std::string& authenticationType, bool tls, bool scheme,
                                       std::int32_t port, const network::Network* external) const {
    return RestConfig(
        authenticationType, tls, scheme,
        InternalEndpoint(scheme, cr.metadata.name, cr.metadata.namespace_, cr.spec.k8sClusterDomain, port), external);
  }

  CR cr;
  log::Logger log;
  transformers::Options o;
  Resolver resolver;
  std::vector<std::string> internalSecrets;
  std::vector<std::string> rolebindings;
};

// The constructor frame: the collaborators completed, the builder made and
// its state resolved; no builder when that fails.
template <class Iface, class Impl, class CR>
errors::Result<std::unique_ptr<Iface>> Construct(const CR& cr, const kube::Writer& client,
                                                           const kube::Reader& reader, const log::Logger& log,
                                                           transformers::Options options,
                                                           const transformers::Collaborators& make) {
  options = transformers::SetDefaultOptions(secrets::Resource(cr), client, reader, log, std::move(options), make);
  auto b = std::unique_ptr<Impl>(new Impl(cr, client, log, std::move(options)));
  if (auto st = b->setupState(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Iface>(std::move(b));
}

}  // namespace ostrel::transformers::vanth_components::application

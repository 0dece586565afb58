/*
 * Turns a QuarnDB resource into its Kubernetes objects and reports its status. setupState resolves
 * the spec, listeners and dependencies into one record, s, and settles on a single TLS
 * configuration for the server, merging the certificates of two listeners where needed. Transform
 * then builds the objects from s, including volume claims, and Status derives ids, topics and
 * endpoints from it, so setupState must have succeeded first. Two TLS values run through the code
 * and must be kept apart: globalTLS is what spec.tls says, restTLS is what the server itself uses.
 */
#include "pkg/transformers/vanth-components/quarndb/quarndb.h"

#include "pkg/common/names.h"
#include "pkg/common/settings.h"
#include "pkg/config/quarndb/quarndb.h"

namespace ostrel::transformers::vanth_components::quarndb {
namespace {

namespace app = ::ostrel::transformers::vanth_components::application;
namespace pt = ::ostrel::transformers::pod_template;

const app::KindValues kKind{"QuarnDB", "quarndb", "Vanth RBAC is enabled, please configure spec.dependencies.tollan",
                            "missing bootstrap endpoint configuration for kafka"};
const app::ListenerPorts kPorts{common::QUARNExternalPort, common::QUARNInternalPort, false};

// Here the namespace comes first: c1 in ns gives the id ns.c1, the cluster id ns.c1_, the command
// topic _ostrel-quarn-ns.c1__command_topic and the log topic ns.c1_quarn_processing_log.
app::RolebindingsSpec Rolebindings(const std::string& name, const std::string& ns) {
  const std::string id = ns + "." + name;
  v1beta1::ClustersScope scope;
  scope.quarnClusterId = id + "_";
  // PREFIXED entries cover every name that starts with the given text. The closing underscore
  // marks where the cluster name ends: ns.c1_ does not match names of a cluster c10, which start
  // with ns.c10_.
  return {{"bearer"},
          "quarndb cluster must configure tollan authentication with bearer type for internal rolebinding creation",
          true,
          {{"ResourceOwner", scope, {{"quarn-cluster", "QuarnCluster", "LITERAL"}}},
           {"ResourceOwner",
            std::nullopt,
            {{"_ostrel-quarn-" + id + "__command_topic", "Topic", "LITERAL"},
             {id + "_quarn_processing_log", "Topic", "LITERAL"},
             {"_ostrel-quarn-" + id + "_", "Group", "PREFIXED"}}},
           {"DeveloperWrite",
            std::nullopt,
            {{"kafka-cluster", "Cluster", "LITERAL"}, {id + "_", "TransactionalId", "PREFIXED"}}}}};
}

// The listener records are plain members here, so a spec without listeners shows as an empty
// listenerConfigs and not as an absent one. lexicor and connect are optional, and secrets() skips
// them when unset.
struct quarnDBState : app::CommonState {
  tf::TLSConfig globalTLS;  // spec.tls, before the listeners are considered
  std::optional<network::Network> externalAccess;
  app::ListenerConfigs listenerConfigs;
  app::NetworkMapping networkMapping;
  std::optional<tf::LexicorClusterDependencyConfig> lexicor;
  std::optional<tf::ConnectClusterDependencyConfig> connect;
  tf::InterceptorDependencyConfig interceptor;
};

class quarnDBTransformer final : public app::Builder<v1beta1::QuarnDB> {
 public:
  quarnDBTransformer(const v1beta1::QuarnDB& resource, const kube::Reader& client, log::Logger logger,
                     transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), kKind), client_(client) {}

  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  void Status(const json::Value& statefulSet, v1beta1::QuarnDBStatus& status) override;

 private:
  errors::Result<tf::TLSConfig> transformServerTLS();
  void secrets();
  errors::Status configMaps();
  pt::Objects Ports(const char* key) const;

  // Held by reference, so the reader must outlive this object. transformServerTLS uses it to fetch
  // the merged key store Secret.
  const kube::Reader& client_;
  quarnDBState s;
};

// The order follows the data. Listeners need globalTLS, the server's TLS needs the finished
// listeners, and the main Kafka client needs the server's TLS.
errors::Status quarnDBTransformer::setupState() {
  s = quarnDBState{};
  auto& spec = cr.spec;
  // spec.tls is stored in globalTLS, because restTLS can only be decided once the listeners are
  // known.
  if (auto st = StartServer(s, s.globalTLS); !st) return st;
  if (auto st = ExternalAccess(s.globalTLS.Enabled, s.externalAccess); !st) return st;
  if (spec.listeners)
    if (auto st = app::TransformListeners(resolver, cr.metadata.name, *spec.listeners, spec.externalAccess, s.globalTLS,
                                          kPorts, s.listenerConfigs, s.networkMapping);
        !st)
      return st;
  auto server = transformServerTLS();
  if (!server) return std::unexpected(server.error());
  s.restTLS = std::move(*server);
  // The main Kafka dependency defaults to the REST endpoint's TLS, every
  // other client to spec.tls.
  if (auto st = resolver.MainKafka(spec.dependencies, s, s.restTLS); !st) return st;
  // spec.dependencies is dereferenced only after MainKafka has succeeded with it.
  auto& deps = *spec.dependencies;
  if (auto st = resolver.RestClusterInto(deps.lexicor, s.globalTLS, s.lexicor); !st) return st;
  if (auto st = resolver.RestClusterInto(deps.connect, s.globalTLS, s.connect); !st) return st;
  if (auto st = resolver.TollanInto(deps.tollan, spec.authorization, s.globalTLS, false, s); !st) return st;
  if (auto st = resolver.InterceptorInto(deps.interceptor, s, s.globalTLS, s.interceptor); !st) return st;
  return MetricsAndTelemetry(s, s.globalTLS);
}

// Chooses the one TLS configuration the server runs with. Without listeners it is spec.tls. If
// both listeners use TLS, it is their shared directory or a merged key store. If only one does,
// that one's TLS is used, unless mutual TLS is asked for, which is refused because it would not
// hold on both listeners.
errors::Result<tf::TLSConfig> quarnDBTransformer::transformServerTLS() {
  if (s.listenerConfigs.empty()) return s.globalTLS;
  // A listener that is not configured yields a default TLSConfig, so the code below can look at
  // both without checking which exist.
  auto tlsOf = [&](const char* name) {
    auto it = s.listenerConfigs.find(name);
    return it == s.listenerConfigs.end() ? tf::TLSConfig{} : it->second.TLS;
  };
  const tf::TLSConfig internal = tlsOf("internal"), external = tlsOf("external");
  if (internal.Enabled && external.Enabled) {
    // Certificates in a container directory are used in place and not merged, so both listeners
    // must point to the same one. A directory on one listener only, say /certs and an empty path,
    // counts as different and is refused.
    if (!internal.DirectoryPathInContainer.empty() || !external.DirectoryPathInContainer.empty()) {
      if (internal.DirectoryPathInContainer == external.DirectoryPathInContainer) return internal;
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "DirectoryPathInContainer is used for listeners, please provide same "
                                       "DirectoryPathInContainer configuration"));
    }
    log.Debug("quarndb dual listener setup enabled, merging internal and external tls config");
    // Must match the name MergeTLSConfigs gives its Secret, c1-server-pkcs12 for c1. If the two
    // drifted apart, the stored key store would not be found and would be encoded anew on each
    // reconcile.
    const std::string secret = cr.metadata.name + "-server-pkcs12";
    json::Value stored;
    // A read that yields nothing is not an error: stored stays a null value and the merge goes
    // ahead without it.
    if (auto got = client_.Get(kube::Secrets, cr.metadata.namespace_, secret)) stored = std::move(*got);
    return MergeTLSConfigs(cr.metadata.name, cr.metadata.namespace_, internal, external, stored);
  }
  if (cr.spec.authentication && cr.spec.authentication->type == "mtls")
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     "tls is not enabled on all listeners, configure .spec.authentication of type: mtls "
                                     "is not allowed"));
  // At most one listener uses TLS at this point. If neither does, the external listener's
  // configuration, with TLS off, is returned.
  return internal.Enabled ? internal : external;
}

// Serves both the Service and the container, which name the number differently: key is "port" for
// the one and "containerPort" for the other. Sharing the list keeps the two in step when an
// internal listener sets its own port.
pt::Objects quarnDBTransformer::Ports(const char* key) const {
  pt::Objects ports{{{"name", "external"}, {key, common::QUARNExternalPort}}};
  if (auto it = s.listenerConfigs.find("internal"); it != s.listenerConfigs.end())
    ports.push_back({{"name", "internal"}, {key, it->second.Port}});
  return ports;
}

// secrets() runs first so that s.secretVolumeMapping is filled by the time Finish receives s. Any
// failing step returns its error before the StatefulSet is made.
errors::Result<controller_pkg::ResourcesMap> quarnDBTransformer::Transform() {
  secrets();
  app::ExternalAccessChoice external{app::ExternalNetwork(&s.networkMapping, s.externalAccess), false, false};
  if (auto st = app::Services(resources(), cr.metadata, cr.spec, Ports("port"), common::QUARNExternalPort, external);
      !st)
    return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());
  if (auto st = app::VolumeClaims(resources(), cr.metadata, cr.spec, "data", cr.spec.dataVolumeCapacity,
                                  cr.spec.storageClass, log);
      !st)
    return std::unexpected(st.error());
  app::PodDisruptionBudget(resources(), cr.metadata, cr.spec);

  app::StatefulSetSpec k;
  k.directoryWord = "quarndb";
  k.ports = Ports("containerPort");
  // Follows restTLS and not globalTLS, because the probes reach the server's own port, whose TLS
  // may come from a listener. Both probes share the type, TCP under TLS and HTTP otherwise.
  const pt::ProbeType type = s.restTLS.Enabled ? pt::ProbeType::TCP : pt::ProbeType::HTTP;
  k.readiness = {type, "/chc/ready", common::QUARNExternalPort, 60, 10};
  k.liveness = pt::DefaultProbe{type, "/chc/live", common::QUARNExternalPort, 60, 10};
  // Has to agree with the name given to VolumeClaims above.
  k.dataVolume = "data";
  return Finish(s, k, Rolebindings(cr.metadata.name, cr.metadata.namespace_));
}

// globalTLS and restTLS are both handed over because they can name different Secrets: with merged
// listeners the server uses the merged store while clients such as Lexicor and Connect default to
// spec.tls. step.Finish must stay last, as it passes on what was collected.
void quarnDBTransformer::secrets() {
  app::SecretsStep step(s.secretVolumeMapping, cr.metadata.name, cr.metadata.namespace_, log);
  step.TLS(s.globalTLS);
  step.RestServer(s.restAuth, s.restTLS);
  step.KafkaClient(s.KafkaDepAuth, s.KafkaDepTLS);
  step.Interceptor(s.interceptor);
  if (s.lexicor) step.RestServer(s.lexicor->RestAuth, s.lexicor->RestTLS);
  if (s.connect) step.RestServer(s.connect->RestAuth, s.connect->RestTLS);
  step.Tollan(s.authorization);
  step.Metrics(JolokiaTemplate, s.metricsConfig, s.telemetryConfig);
  step.Finish(resources());
}

// The listener and dependency records are copied out of s and not moved, since Status still reads
// the listeners afterwards.
errors::Status quarnDBTransformer::configMaps() {
  auto r = ConfigRecord<tf::TransformedQuarnDB>(s);
  if (!r) return std::unexpected(r.error());
  (*r)->ListenerConfigs = s.listenerConfigs;
  (*r)->LexicorCluster = s.lexicor;
  (*r)->ConnectCluster = s.connect;
  (*r)->Interceptor = s.interceptor;
  return ConfigMapsOf(config::quarndb::NewQUARNConfigs(std::move(*r)));
}

void quarnDBTransformer::Status(const json::Value& sts, v1beta1::QuarnDBStatus& status) {
  StatusFrame(s, sts, status, [&] {
    const std::string& name = cr.metadata.name;
    const std::string& ns = cr.metadata.namespace_;
    // For c1 in ns this is ns.c1_, the same value Rolebindings uses as the cluster id.
    // BearerUnderRBAC below takes it as an argument, so it must be set before that call.
    status.serviceID = ns + "." + name + "_";
    const auto topics = common::QuarnDBInternalTopicNames(name, ns);
    status.internalTopicNames.assign(topics.begin(), topics.end());
    const std::string restAuthType = BearerUnderRBAC(s, status.rbac, status.serviceID, true);
    const bool tls = s.restTLS.Enabled;
    status.restConfig = RestEndpoint(restAuthType, tls, tls, common::QUARNExternalPort,
                                     s.externalAccess ? &*s.externalAccess : nullptr);
    // Assigned on every call, so listeners that have left the spec do not linger in the status.
    status.listeners = app::ListenersStatus(restAuthType, s.listenerConfigs, &s.networkMapping, cr.metadata,
                                            cr.spec.k8sClusterDomain);
  });
}

}  // namespace

errors::Result<std::unique_ptr<Transformer>> NewQuarnDBTransformer(const v1beta1::QuarnDB& cr,
                                                                   const kube::Writer& client,
                                                                   const kube::Reader& reader, log::Logger log,
                                                                   transformers::Options options,
                                                                   const transformers::Collaborators& make) {
  return app::Construct<Transformer, quarnDBTransformer>(cr, client, reader, log, std::move(options), make);
}

}  // namespace ostrel::transformers::vanth_components::quarndb

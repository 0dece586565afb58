/*
 * Builds the Kubernetes objects of one Zookeeper resource and later reports the StatefulSet's
 * state back into the resource's status. setupState resolves the offset, authentication, TLS,
 * external access and metrics into the shared state s, which Transform and Status then read, so it
 * has to succeed before either is useful. Transform collects the objects through the common
 * application helpers and stops at the first step that returns an error. Its order matters:
 * secrets fills the volume mapping that the StatefulSet takes, and may name the Jolokia secret
 * that configMaps copies.
 */
#include "pkg/transformers/vanth-components/zookeeper/zookeeper.h"

#include "pkg/common/transformed/components.h"
#include "pkg/config/zookeeper/zookeeper.h"
#include "pkg/status/status.h"

namespace ostrel::transformers::vanth_components::zookeeper {
namespace {

namespace app = ::ostrel::transformers::vanth_components::application;
namespace pt = ::ostrel::transformers::pod_template;
namespace tf = ::ostrel::common::transformed;
using controller_pkg::Type;

const app::KindValues kKind{"Zookeeper", "zookeeper", "", ""};

// Values resolved once from the resource and shared by the build steps. The inherited part holds
// the observed generation, the metrics configuration and the secret volume mapping, which the
// methods below also write.
struct zkState : app::CommonState {
  tf::AuthenticationConfig serverAuth;
  tf::TLSConfig serverTLS;
  // Empty when the spec asks for no external access; services and Status then pass a null network
  // on.
  std::optional<network::Network> externalAccess;
  // Zero means that no offset is in force, and Status then leaves the resource's field alone.
  std::int32_t myIdOffset = 0;
};

// The base class supplies the resource, the collaborators and the map of objects being built; this
// class adds what differs for ZooKeeper.
class zkTransformer final : public app::Builder<v1beta1::Zookeeper> {
 public:
  zkTransformer(const v1beta1::Zookeeper& resource, const kube::Reader&, log::Logger logger,
                transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), kKind) {}

  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  void Status(const json::Value& statefulSet, v1beta1::ZookeeperStatus& status) override;

 private:
  errors::Status myIdOffsetIfAny();
  pt::Objects ports(const char* numberKey) const;
  void secrets();
  errors::Status services();
  errors::Status configMaps();
  errors::Status pvcs();

  zkState s;
};

errors::Status zkTransformer::setupState() {
  // Starting from an empty state keeps secret mappings or a network of an earlier call out of this
  // one.
  s = zkState{};
  if (auto st = myIdOffsetIfAny(); !st) return st;
  auto gen = util::GetObservedGeneration(cr.metadata);
  if (!gen) return std::unexpected(gen.error());
  s.oberservedGeneration = *gen;
  auto auth = o.AuthInterface->ZookeeperServer(cr.spec.authentication);
  if (!auth) return std::unexpected(auth.error());
  s.serverAuth = std::move(*auth);
  // TLS comes before external access and metrics because both take its result: the network needs
  // the Enabled flag, the metrics the whole configuration.
  auto tls = o.TLSInterface->ServerSide(app::ClusterDomain(cr.spec.k8sClusterDomain), cr.spec.tls);
  if (!tls) return std::unexpected(tls.error());
  s.serverTLS = std::move(*tls);
  if (cr.spec.externalAccess) {
    auto net = resolver.Network(cr.metadata.name, *cr.spec.externalAccess, s.serverTLS.Enabled);
    if (!net) return std::unexpected(net.error());
    s.externalAccess = std::move(*net);
  }
  auto m = o.MetricsInterface->ConfigureMetrics(cr.spec.metrics, s.serverTLS);
  if (!m) return std::unexpected(m.error());
  s.metricsConfig = std::move(*m);
  return {};
}

errors::Status zkTransformer::myIdOffsetIfAny() {
  std::optional<std::string> annotation;
  if (auto it = cr.metadata.annotations.find(MyIdOffsetAnnotation); it != cr.metadata.annotations.end())
    annotation = it->second;
  std::optional<std::int32_t> stored;
  // A status of 0 counts as nothing stored. With 5 stored and the annotation "6" the resolver
  // refuses the change, while with 0 stored there is no earlier value to compare with.
  if (cr.status.myIdOffset != 0) stored = cr.status.myIdOffset;
  auto offset = tf::ResolveMyIdOffset(annotation, stored);
  // The resolver's error becomes an input validation error, so that callers can tell a bad
  // annotation from other failures by its kind.
  if (!offset) return std::unexpected(errors::E(errors::KindInputValidationError, offset.error()));
  s.myIdOffset = *offset;
  return {};
}

// The ensemble's ports; numberKey "port" for Services, "containerPort" for the container.
pt::Objects zkTransformer::ports(const char* numberKey) const {
  // With "port" the first entry becomes {"name": "client", "port": 2181}. TLS adds 2182 beside the
  // plain client port and does not replace it.
  pt::Objects p = {{{"name", "client"}, {numberKey, ClientPort}},
                   {{"name", "peer"}, {numberKey, PeerPort}},
                   {{"name", "leader-election"}, {numberKey, LeaderElectionPort}}};
  if (s.serverTLS.Enabled) p.push_back({{"name", "tls-client"}, {numberKey, TLSClientPort}});
  return p;
}

errors::Result<controller_pkg::ResourcesMap> zkTransformer::Transform() {
  // Has to run before configMaps and the StatefulSet, which read the metrics configuration and the
  // volume mapping that it updates.
  secrets();
  if (auto st = services(); !st) return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());
  if (auto st = pvcs(); !st) return std::unexpected(st.error());
  app::StatefulSetSpec k;
  k.directoryWord = "zookeeper";
  k.ports = ports("containerPort");
  // The probe can target the plain client port with TLS on as well, because ports() lists that
  // port in both cases.
  k.readiness = {pt::ProbeType::TCP, "", ClientPort, 30, 10, 0, 0, 0};
  k.dataVolume = "data";
  // "data" and "txnlog" are also the names that pvcs gives its claims, so the two places have to
  // change together.
  k.moreDataVolumes = {"txnlog"};
  // Without a liveness block in the pod template the container gets no liveness probe at all.
  k.livenessOnlyWhenGiven = true;
  if (auto st = app::StatefulSet(resources(), cr.metadata, cr.spec, s.secretVolumeMapping, k); !st)
    return std::unexpected(st.error());
  app::PodDisruptionBudget(resources(), cr.metadata, cr.spec);
  return Handover();
}

void zkTransformer::secrets() {
  app::SecretsStep step(s.secretVolumeMapping, cr.metadata.name, cr.metadata.namespace_, log);
  util::MappedList zk =
      step.mapper().ForZookeeperDependency(cr.metadata.name, cr.metadata.namespace_, s.serverAuth, s.serverTLS);
  step.Add(zk.mapping);
  for (auto& secret : zk.secrets) step.AddSecret(std::move(secret));
  // An empty name means that the metrics step made no Jolokia secret, and the configuration keeps
  // the name it had.
  if (std::string jolokia = step.Metrics(JolokiaTemplate, s.metricsConfig, tf::OstrelTelemetryConfig{});
      !jolokia.empty())
    s.metricsConfig.Jolokia.AccessControl.SecretName = jolokia;
  step.Finish(resources());
}

errors::Status zkTransformer::services() {
  // Points into s rather than at a copy, so anything the callee writes to the network is there
  // when Status reads it.
  network::Network* net = s.externalAccess ? &*s.externalAccess : nullptr;
  auto external = util::StandardServiceExternalAccess().ZookeeperHttpServiceExternalAccess(
      cr.metadata.name, cr.spec.replicas, net, s.serverTLS.Enabled);
  if (!external) return std::unexpected(external.error());
  return app::Services(resources(), cr.metadata, cr.spec, ports("port"), std::move(*external));
}

errors::Status zkTransformer::configMaps() {
  auto heap = app::JVMHeapSize(cr.spec);
  if (!heap) return std::unexpected(heap.error());
  auto r = std::make_unique<tf::TransformedZookeeper>();
  // A plain pointer without ownership: the resource has to stay alive for as long as the
  // configuration uses it, which here ends with this method.
  r->CR = &cr;
  r->ServerAuth = s.serverAuth;
  r->ServerTLS = s.serverTLS;
  r->MetricsConfig = s.metricsConfig;
  r->JVMHeapSize = std::move(*heap);
  r->MyIdOffset = s.myIdOffset;
  auto configuration = config::zookeeper::NewZooKeeperConfigs(std::move(r));
  return app::ConfigMaps(resources(), *configuration, cr.metadata);
}

// data-N-i and txnlog-N-i, member by member.
errors::Status zkTransformer::pvcs() {
  // Both calls file their claims under the same type key, so each gets a map of its own and the
  // lists are merged afterwards. For c1 the result runs data-c1-0, txnlog-c1-0, data-c1-1,
  // txnlog-c1-1 and so on.
  controller_pkg::ResourcesMap data, txnlog;
  if (auto st = app::VolumeClaims(data, cr.metadata, cr.spec, "data", cr.spec.dataVolumeCapacity, cr.spec.storageClass,
                                  log);
      !st)
    return st;
  // The last argument is the field path that appears in the error when the log capacity cannot be
  // parsed.
  if (auto st = app::VolumeClaims(txnlog, cr.metadata, cr.spec, "txnlog", cr.spec.logVolumeCapacity,
                                  cr.spec.storageClass, log, "spec.logVolumeCapacity");
      !st)
    return st;
  controller_pkg::Objects claims;
  auto& d = data[Type::K8sPVCType];
  auto& t = txnlog[Type::K8sPVCType];
  // Indexing t by the size of d relies on both lists having one claim per member, as both are
  // built from the same metadata and spec.
  for (std::size_t i = 0; i < d.size(); ++i) {
    claims.push_back(std::move(d[i]));
    claims.push_back(std::move(t[i]));
  }
  resources()[Type::K8sPVCType] = std::move(claims);
  return {};
}

void zkTransformer::Status(const json::Value& sts, v1beta1::ZookeeperStatus& st) {
  // The shared status input needs a client authorization, and this resource passes an empty one.
  // Being static, it outlives any reference that the input keeps.
  static const std::optional<v1beta1::ClientAuthorization> kNone;
  const app::StatusInput in{cr.metadata, cr.spec, kNone, s, internalSecrets};
  app::CommonStatusFields(in, sts, st);
  const bool tls = s.serverTLS.Enabled;
  // For c1 in namespace ns with the domain cluster.local this gives c1.ns.svc.cluster.local:2181,
  // or port 2182 with TLS.
  const std::string internal = cr.metadata.name + "." + cr.metadata.namespace_ + ".svc." +
                               app::ClusterDomain(cr.spec.k8sClusterDomain) + ":" +
                               std::to_string(tls ? TLSClientPort : ClientPort);
  st.restConfig = app::RestConfig(cr.spec.authentication ? cr.spec.authentication->type : std::string(), tls, tls,
                                  internal, s.externalAccess ? &*s.externalAccess : nullptr);
  // The value written here is what myIdOffsetIfAny reads as the stored offset on a later run,
  // which is how a changed annotation is noticed.
  if (s.myIdOffset > 0) st.myIdOffset = s.myIdOffset;
  status::HandleStatefulSetConditions(sts, cr.spec, st.conditions);
  status::HandleCRConditions(cr.metadata.annotations, st.conditions);
  // Comes last because it is handed the whole status, with the fields and conditions that the
  // steps above have filled in.
  status::HandleClusterReadyCondition(st.conditions, st);
}

}  // namespace

errors::Result<std::unique_ptr<Transformer>> NewZkTransformer(const v1beta1::Zookeeper& cr, const kube::Writer& client,
                                                              const kube::Reader& reader, log::Logger log,
                                                              transformers::Options options,
                                                              const transformers::Collaborators& make) {
  return app::Construct<Transformer, zkTransformer>(cr, client, reader, log, std::move(options), make);
}

}  // namespace ostrel::transformers::vanth_components::zookeeper

/*
 * Turns a Connect resource into the Kubernetes objects that run it, and fills in its status. The
 * work has two phases around one shared state record: setupState resolves the spec and its
 * dependencies into that record, and Transform, Status and UnverifiedArchives then read from it.
 * They therefore need a setupState that succeeded. Steps common to several workload kinds come
 * from the application Builder base and its free functions, while the code here adds the Connect
 * parts: client dependencies, plugins, connector certificates and role bindings.
 */
#include "pkg/transformers/vanth-components/connect/connect.h"

#include "pkg/common/names.h"
#include "pkg/common/settings.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/config/connect/connect.h"
#include "pkg/network/network.h"

namespace ostrel::transformers::vanth_components::connect {
namespace {

namespace app = ::ostrel::transformers::vanth_components::application;
namespace pt = ::ostrel::transformers::pod_template;
namespace tf = ::ostrel::common::transformed;

const app::KindValues kKind{"Connect", "connect", "Vanth RBAC is enabled, please configure spec.dependencies.tollan",
                            "missing bootstrap endpoint configuration for kafka"};

// Fills the caller's out and returns a reference to it, so out has to outlive the use of the
// result. For a resource c1 in namespace ns the id is "ns.c1": the literal name of the consumer
// group, and with a dash added, "ns.c1-", the prefix of the topics it owns. Status builds its
// groupID in the same form, so the two have to change together.
const app::RolebindingsSpec& Rolebindings(std::string_view name, std::string_view ns, app::RolebindingsSpec& out) {
  const std::string id = std::string(ns) + "." + std::string(name);
  v1beta1::ClustersScope scope;
  scope.connectClusterId = id;
  out = {{"bearer", "oauth"},
         "connect cluster must configure tollan authentication with bearer type for internal rolebinding creation",
         false,
         {{"SecurityAdmin", scope, {}},
          {"ResourceOwner", std::nullopt, {{id, "Group", "LITERAL"}, {id + "-", "Topic", "PREFIXED"}}},
          {"DeveloperWrite", std::nullopt, {{"_ostrel-monitoring", "Topic", "PREFIXED"}}}}};
  return out;
}

// What setupState resolves beyond the common state. An empty optional means that the feature is
// not configured, and later steps test for that. The producer, consumer and admin records are not
// optional: without a section of their own they take the worker's Kafka settings.
struct connectState : app::CommonState {
  std::optional<network::Network> externalAccess;
  std::optional<tf::LexicorClusterDependencyConfig> lexicor;
  tf::KafkaClientDependency producer, consumer, admin;
  tf::InterceptorDependencyConfig interceptor;
  std::optional<tf::ConnectPluginsBuildConfig> pluginsBuildConfig;
  std::vector<tf::TLSConfig> connectorTLSConfigList;
};

// The key tells the two uses apart: "port" makes a Service port entry, "containerPort" one for the
// container.
json::Value Port(const char* key, const char* name, int port) { return {{"name", name}, {key, port}}; }

class connectTransformer final : public app::Builder<v1beta1::Connect, Transformer> {
 public:
  // The reader is accepted but not kept; this builder works from the resource and the
  // collaborators in options.
  connectTransformer(const v1beta1::Connect& resource, const kube::Reader&, log::Logger logger,
                     transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), kKind) {}

  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  void Status(const json::Value& statefulSet, v1beta1::ConnectStatus& status) override;
  std::vector<std::string> UnverifiedArchives() const override;

 private:
  errors::Status connectDependencies();
  errors::Status clientDependency(std::optional<v1beta1::KafkaClientDependency>& section, const char* what,
                                  tf::KafkaClientDependency& out);
  errors::Status getConnectorTLSConfigList();
  void secrets();
  errors::Status configMaps();
  app::StatefulSetSpec statefulSet() const;

  connectState s;
};

// The order matters, since later steps take s.restTLS and the Kafka dependency from the state that
// StartServerAndKafka is given first. The first failure ends the setup and is returned unchanged.
errors::Status connectTransformer::setupState() {
  // Starts from an empty record, so that a repeated call does not append to the connector TLS list
  // of an earlier one.
  s = connectState{};
  auto& spec = cr.spec;
  if (auto st = StartServerAndKafka(s); !st) return st;
  if (auto st = connectDependencies(); !st) return st;
  if (auto st = ExternalAccess(s.restTLS.Enabled, s.externalAccess); !st) return st;
  if (auto st = MetricsAndTelemetry(s, s.restTLS); !st) return st;
  if (spec.build) {
    auto build = tf::NewConnectPluginsBuildConfig(spec.build, cr.metadata.annotations);
    if (!build) return std::unexpected(build.error());
    s.pluginsBuildConfig = std::move(*build);
  }
  if (!spec.connectorTLSCerts.empty()) return getConnectorTLSConfigList();
  return {};
}

// Requires spec.dependencies to be set, as it is dereferenced without a test. Tollan is resolved
// into s ahead of the producer, consumer and admin sections because their default endpoint depends
// on s.authorization.Enabled.
errors::Status connectTransformer::connectDependencies() {
  auto& deps = *cr.spec.dependencies;
  if (auto st = resolver.RestClusterInto(deps.lexicor, s.restTLS, s.lexicor); !st) return st;
  if (auto st = resolver.TollanInto(deps.tollan, cr.spec.authorization, s.restTLS, false, s); !st) return st;
  if (auto st = resolver.InterceptorInto(deps.interceptor, s, s.restTLS, s.interceptor); !st) return st;
  if (auto st = clientDependency(deps.producer, "Producer", s.producer); !st) return st;
  if (auto st = clientDependency(deps.consumer, "Consumer", s.consumer); !st) return st;
  return clientDependency(deps.admin, "Admin", s.admin);
}

errors::Status connectTransformer::clientDependency(std::optional<v1beta1::KafkaClientDependency>& section,
                                                    const char* what, tf::KafkaClientDependency& out) {
  // Without a section the client connects as the worker does, with the same authentication and
  // TLS, and with a bootstrap endpoint derived from the discovered one and from whether
  // authorization is enabled.
  if (!section) {
    out = tf::KafkaClientDependency{
        s.KafkaDepAuth, s.KafkaDepTLS,
        config::common::KafkaBootstrapEndpoint(s.authorization.Enabled, s.dependencyConfig.Endpoint)};
    return {};
  }
  if (app::IsRBAC(cr.spec.authorization))
    log.Warn("Rbac is enabled for connect, Dependencies." + std::string(what) + " configuration will be ignored");
  auto dep = resolver.KafkaClientDependency(section, s.restTLS);
  if (!dep) return std::unexpected(dep.error());
  out = std::move(**dep);
  return {};
}

// Resolves the certificates in spec order, which is also the order in which Status lists their
// paths. One invalid entry fails the whole setup.
errors::Status connectTransformer::getConnectorTLSConfigList() {
  for (const auto& cert : cr.spec.connectorTLSCerts) {
    // Either source is enough, and an entry with both passes this test; only one with neither is
    // refused.
    if (cert.secretRef.empty() && cert.directoryPathInContainer.empty())
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "missing reference: either .secretRef or .directoryPathInContainer for "
                                       "connectorTLSCert"));
    v1beta1::ClientTLSConfig section;
    section.enabled = true;
    section.secretRef = cert.secretRef;
    section.directoryPathInContainer = cert.directoryPathInContainer;
    section.jksPassword = cert.jksPassword;
    // The global TLS argument is deliberately empty: s.restTLS is not handed over, so each entry
    // is resolved from its own section.
    auto tls = o.TLSInterface->ClientSide(section, tf::TLSConfig{});
    if (!tls) return std::unexpected(tls.error());
    s.connectorTLSConfigList.push_back(std::move(*tls));
  }
  return {};
}

// Lists the archive paths of remote plugins that have no checksum. The result is empty when the
// resource has no build section or when each remote plugin has a checksum.
std::vector<std::string> connectTransformer::UnverifiedArchives() const {
  std::vector<std::string> out;
  if (!s.pluginsBuildConfig) return out;
  for (const auto& p : s.pluginsBuildConfig->ConnectPluginsConfig.RemoteURLPlugins)
    if (p.Checksum.empty()) out.push_back(p.ArchivePath);
  return out;
}

// ---- build steps

errors::Result<controller_pkg::ResourcesMap> connectTransformer::Transform() {
  // The steps add to the shared resources() map, and Finish comes last to return the result. A
  // step that fails returns its error in place of the map, so a caller never receives a partly
  // built one.
  secrets();
  // Holds a pointer into s, or null without external access, so s.externalAccess must not be
  // reassigned while external is in use.
  app::ExternalAccessChoice external{s.externalAccess ? &*s.externalAccess : nullptr,
                                     cr.spec.enableExternalInterInstance, false};
  if (auto st = app::Services(resources(), cr.metadata, cr.spec, {Port("port", "external", common::ConnectExternalPort)},
                              common::ConnectExternalPort, external);
      !st)
    return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());
  app::PodDisruptionBudget(resources(), cr.metadata, cr.spec);
  // Declared here so that the reference returned by Rolebindings stays valid throughout Finish.
  app::RolebindingsSpec rows;
  return Finish(s, statefulSet(), Rolebindings(cr.metadata.name, cr.metadata.namespace_, rows));
}

void connectTransformer::secrets() {
  app::SecretsStep step(s.secretVolumeMapping, cr.metadata.name, cr.metadata.namespace_, log);
  step.RestServer(s.restAuth, s.restTLS);
  step.KafkaClient(s.KafkaDepAuth, s.KafkaDepTLS);
  // With none of the three sections set, each record is a copy of the worker's, so the step sees
  // the same Kafka credentials four times in total. KafkaClient therefore has to go on accepting
  // repeats.
  for (const auto* c : {&s.producer, &s.consumer, &s.admin}) step.KafkaClient(c->Auth, c->TLS);
  step.Interceptor(s.interceptor);
  if (s.lexicor) step.RestServer(s.lexicor->RestAuth, s.lexicor->RestTLS);
  step.Tollan(s.authorization);
  step.Metrics(JolokiaTemplate, s.metricsConfig, s.telemetryConfig);
  for (const auto& tls : s.connectorTLSConfigList) step.TLS(tls);
  // Called after the last credential is registered, and the point where the step is given the
  // resources map.
  step.Finish(resources());
}

errors::Status connectTransformer::configMaps() {
  // The record starts from the common state, and the Connect fields are added below. They are
  // copied rather than moved out of s because statefulSet and Status still read s afterwards.
  auto r = ConfigRecord<tf::TransformedConnect>(s);
  if (!r) return std::unexpected(r.error());
  // Each pod advertises its own endpoint.
  (*r)->ExternalEndpoints = s.externalAccess ? s.externalAccess->GetReplicaEndpoints() : "";
  (*r)->Producer = s.producer;
  (*r)->Consumer = s.consumer;
  (*r)->AdminClient = s.admin;
  (*r)->LexicorCluster = s.lexicor;
  (*r)->Interceptor = s.interceptor;
  (*r)->ConnectPluginsBuildConfig = s.pluginsBuildConfig;
  return ConfigMapsOf(config::connect::NewConnectConfigs(std::move(*r)));
}

// The external port is present in both modes; the internal one is added only with TLS. With TLS
// off the list therefore has one entry, with TLS on two.
pt::Objects ContainerPorts(bool tls) {
  pt::Objects ports{Port("containerPort", "external", common::ConnectExternalPort)};
  if (tls) ports.push_back(Port("containerPort", "internal", common::ConnectInternalPort));
  return ports;
}

app::StatefulSetSpec connectTransformer::statefulSet() const {
  app::StatefulSetSpec k;
  k.directoryWord = "connect";
  k.ports = ContainerPorts(s.restTLS.Enabled);
  // With TLS the probe merely opens a TCP connection; without it, it requests the path over HTTP.
  k.readiness = {s.restTLS.Enabled ? pt::ProbeType::TCP : pt::ProbeType::HTTP,
                 "/v1/metadata/id",
                 common::ConnectExternalPort,
                 60,
                 10};
  // Starts as a copy of readiness, so a change to the probe type, path or port above applies to
  // both. Only the limits below differ: the first check waits 120 seconds, and a restart takes 20
  // failures in a row, which leaves a slow start more room.
  pt::DefaultProbe liveness = k.readiness;
  liveness.InitialDelaySeconds = 120;
  liveness.TimeOutSeconds = 30;
  liveness.FailureThreshold = 20;
  k.liveness = liveness;
  // The size limit is set only for plugins fetched on demand, with the default standing in when
  // the spec names none. Other build types leave the field as it was.
  if (s.pluginsBuildConfig && s.pluginsBuildConfig->Type == tf::ConnectPluginsBuildTypeOnDemand)
    k.pluginsSizeLimit = s.pluginsBuildConfig->SizeLimit.value_or(tf::DefaultConnectPluginsSizeLimit);
  // Depends on the authentication type alone, so the port is set for basic authentication with TLS
  // on or off.
  if (cr.spec.authentication && cr.spec.authentication->type == "basic") k.tcpProbePort = common::ConnectExternalPort;
  return k;
}

// ---- status

void connectTransformer::Status(const json::Value& sts, v1beta1::ConnectStatus& status) {
  // The frame is given the Connect part as a callback. The lambda captures by reference, so it is
  // valid only during this call.
  StatusFrame(s, sts, status, [&] {
    const std::string& name = cr.metadata.name;
    const std::string& ns = cr.metadata.namespace_;
    // Set before the RBAC branch, which passes it on as the cluster's id. For c1 in namespace ns
    // it is "ns.c1".
    status.groupID = ns + "." + name;
    const auto topics = common::ConnectInternalTopicNames(name, ns);
    status.internalTopicNames.assign(topics.begin(), topics.end());
    std::string restAuthType = s.restAuth.Type;
    if (app::IsRBAC(cr.spec.authorization)) {
      // Without a Tollan dependency or its authentication no REST
      // authentication type is reported.
      const auto& deps = cr.spec.dependencies;
      // Under RBAC the type comes from the Tollan dependency and replaces the one resolved for the
      // REST server.
      restAuthType = deps && deps->tollan ? deps->tollan->authentication.type : std::string();
      RBACStatus(status.rbac, status.groupID, true);
    }
    status.restConfig = RestEndpoint(restAuthType, s.restTLS.Enabled, cr.spec.tls.has_value(),
                                     common::ConnectExternalPort, s.externalAccess ? &*s.externalAccess : nullptr);
    if (!s.connectorTLSConfigList.empty()) {
      // The status passed in may already hold paths from an earlier round, so it is cleared first
      // to keep entries from piling up.
      status.connectorTLSFilePaths.clear();
      for (const auto& t : s.connectorTLSConfigList)
        status.connectorTLSFilePaths.push_back({t.KeyStorePath, t.TrustStorePath, t.JksPasswordPath});
    }
  });
}

}  // namespace

// The file's only entry point for callers, who get the Transformer interface and never see the
// concrete class. A failure comes back as an error in place of a builder.
errors::Result<std::unique_ptr<Transformer>> NewConnectTransformer(const v1beta1::Connect& cr, const kube::Writer& client,
                                                                   const kube::Reader& reader, log::Logger log,
                                                                   transformers::Options options,
                                                                   const transformers::Collaborators& make) {
  return app::Construct<Transformer, connectTransformer>(cr, client, reader, log, std::move(options), make);
}

}  // namespace ostrel::transformers::vanth_components::connect

/*
 * Turns a Lexicor resource into the Kubernetes objects that run it, and fills in its status from
 * an observed StatefulSet. setupState resolves dependencies, listeners and credentials into one
 * record, s. Transform reads that record to build the Secrets, Services, ConfigMaps, disruption
 * budget and StatefulSet, and Status reads it to report ids and endpoints. Both therefore need a
 * setupState that has succeeded. The first error ends a step and is passed up to the caller.
 */
#include "pkg/transformers/vanth-components/lexicor/lexicor.h"

#include "pkg/common/settings.h"
#include "pkg/config/common/rest_server.h"
#include "pkg/config/lexicor/lexicor.h"

namespace ostrel::transformers::vanth_components::lexicor {
namespace {

namespace app = ::ostrel::transformers::vanth_components::application;
namespace pt = ::ostrel::transformers::pod_template;
namespace tf = ::ostrel::common::transformed;

const app::KindValues kKind{"Lexicor", "lexicor",
                            "Authorization type RBAC is enabled, please configure spec.dependencies.tollan",
                            "missing bootstrap endpoint configuration for kafka"};
const app::ListenerPorts kPorts{common::LexicorDefaultExternalListenerPort, common::LexicorInternalListenerPort, true};

// The id and the schema topic carry both name and namespace: c1 in ns gives id_c1_ns and
// _schemas_c1_ns. Status builds the same strings separately, so a change here has to be made there
// too.
app::RolebindingsSpec Rolebindings(const std::string& name, const std::string& ns) {
  const std::string id = "id_" + name + "_" + ns;
  v1beta1::ClustersScope scope;
  scope.lexicorClusterId = id;
  // The first role is tied to the Lexicor cluster's own scope and lists no resources. The second
  // has no scope and lists exact topic names plus the group, whose name is the id.
  return {{"bearer", "oauth"},
          "lexicor cluster must configure tollan authentication with bearer type for internal rolebinding creation",
          false,
          {{"SecurityAdmin", scope, {}},
           {"ResourceOwner",
            std::nullopt,
            {{"_exporter_configs", "Topic", "LITERAL"},
             {"_exporter_states", "Topic", "LITERAL"},
             {"_schemas_" + name + "_" + ns, "Topic", "LITERAL"},
             {id, "Group", "LITERAL"}}}}};
}

struct lxcrState : app::CommonState {
  std::optional<network::Network> externalAccess;
  // Absent without spec.listeners.
  std::optional<app::ListenerConfigs> listenerConfigs;
  // Created together with listenerConfigs in transformListeners, so the two are either both
  // present or both absent.
  std::optional<app::NetworkMapping> networkMapping;
  std::optional<tf::PasswordEncoderConfig> passwordEncoderConfig;
};

class lxcrTransformer final : public app::Builder<v1beta1::Lexicor> {
 public:
  lxcrTransformer(const v1beta1::Lexicor& resource, const kube::Reader&, log::Logger logger,
                  transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), kKind) {}

  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  void Status(const json::Value& statefulSet, v1beta1::LexicorStatus& status) override;

 private:
  errors::Status transformListeners();
  void secrets();
  errors::Status configMaps();
  // Transform and configMaps both go through here, so that the Services step and the config record
  // work on the same network. A null mapping stands for a spec without listeners.
  network::Network* externalNetwork() {
    return app::ExternalNetwork(s.networkMapping ? &*s.networkMapping : nullptr, s.externalAccess);
  }
  pt::Objects ServicePorts() const;

  lxcrState s;
};

// StartServerAndKafka has to come first, because the Tollan, external access, listener and metrics
// steps all take s.restTLS as input.
errors::Status lxcrTransformer::setupState() {
  // Starting from an empty record keeps a repeated call from carrying over listeners or
  // credentials of the previous one.
  s = lxcrState{};
  auto& spec = cr.spec;
  if (auto st = StartServerAndKafka(s); !st) return st;
  if (auto st = resolver.TollanInto(spec.dependencies->tollan, spec.authorization, s.restTLS, false, s); !st) return st;
  if (auto st = ExternalAccess(s.restTLS.Enabled, s.externalAccess); !st) return st;
  if (spec.listeners)
    if (auto st = transformListeners(); !st) return st;
  if (auto st = MetricsAndTelemetry(s, s.restTLS); !st) return st;
  // This collaborator is optional. Without it passwordEncoderConfig stays empty and secrets() adds
  // no encoder Secret.
  if (o.PasswordEncoderInterface) {
    auto pe = o.PasswordEncoderInterface->ConfigurePasswordEncoder(spec.passwordEncoder);
    if (!pe) return std::unexpected(pe.error());
    s.passwordEncoderConfig = std::move(*pe);
  }
  return {};
}

// Both records are created empty first because TransformListeners fills them through references.
// The mutual TLS check needs the finished listeners, so it runs last: mtls with a single internal
// listener on 9090 and no TLS is refused.
errors::Status lxcrTransformer::transformListeners() {
  log.Debug("spec.listeners is configured, transforming listeners");
  if (cr.spec.listeners->internal)
    log.Debug("spec.listeners.internal is configured, internal listener will be exposed");
  auto& configs = s.listenerConfigs.emplace();
  auto& networks = s.networkMapping.emplace();
  if (auto st = app::TransformListeners(resolver, cr.metadata.name, *cr.spec.listeners, cr.spec.externalAccess,
                                        s.restTLS, kPorts, configs, networks);
      !st)
    return st;
  return app::CheckMTLSListeners(cr.spec.authentication, configs);
}

// The external port comes first and is there even without listeners. An internal listener adds its
// own configured port, so internal at 9090 gives external at the default port and internal at
// 9090.
pt::Objects lxcrTransformer::ServicePorts() const {
  pt::Objects ports{{{"name", "external"}, {"port", common::LexicorDefaultExternalListenerPort}}};
  if (s.listenerConfigs)
    if (auto it = s.listenerConfigs->find("internal"); it != s.listenerConfigs->end())
      ports.push_back({{"name", "internal"}, {"port", it->second.Port}});
  return ports;
}

// The order of steps matters. secrets() fills s.secretVolumeMapping before Finish receives s, and
// the Services step records the external endpoints that configMaps then writes out.
errors::Result<controller_pkg::ResourcesMap> lxcrTransformer::Transform() {
  secrets();
  const auto& overrides = cr.spec.configOverrides;
  app::ExternalAccessChoice external{
      externalNetwork(),
      config::common::CheckIfInterInstanceListenerIsExternal(
          cr.spec.enableExternalInterInstance,
          overrides ? std::optional<std::vector<std::string>>(overrides->server) : std::nullopt),
      true};
  if (auto st = app::Services(resources(), cr.metadata, cr.spec, ServicePorts(),
                              common::LexicorDefaultExternalListenerPort, external);
      !st)
    return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());
  app::PodDisruptionBudget(resources(), cr.metadata, cr.spec);

  app::StatefulSetSpec k;
  k.directoryWord = "lexicor";
  k.ports = {{{"name", "external"}, {"containerPort", common::LexicorDefaultExternalListenerPort}}};
  // This depends on spec.tls, not on spec.listeners, and uses the fixed internal port rather than
  // a listener's own.
  if (cr.spec.tls) k.ports.push_back({{"name", "internal"}, {"containerPort", common::LexicorInternalListenerPort}});
  // With TLS on, readiness uses a TCP probe; the metadata path is used for the HTTP probe of a
  // plain endpoint.
  k.readiness = {s.restTLS.Enabled ? pt::ProbeType::TCP : pt::ProbeType::HTTP, "/v1/metadata/id",
                 common::LexicorDefaultExternalListenerPort, 60, 10};
  return Finish(s, k, Rolebindings(cr.metadata.name, cr.metadata.namespace_));
}

// Collects what the pod must mount, one source at a time. step.Finish has to stay last, since it
// hands the collected result to resources().
void lxcrTransformer::secrets() {
  app::SecretsStep step(s.secretVolumeMapping, cr.metadata.name, cr.metadata.namespace_, log);
  step.RestServer(s.restAuth, s.restTLS);
  // Listeners flagged IsGlobal are skipped: s.restTLS was already handed over by RestServer above,
  // so only TLS that belongs to a single listener is left to add.
  if (s.listenerConfigs)
    for (const auto& [name, l] : *s.listenerConfigs)
      if (!l.TLS.IsGlobal) step.TLS(l.TLS);
  step.KafkaClient(s.KafkaDepAuth, s.KafkaDepTLS);
  step.Tollan(s.authorization);
  step.Metrics(JolokiaTemplate, s.metricsConfig, s.telemetryConfig);
  if (s.passwordEncoderConfig && !s.passwordEncoderConfig->PasswordEncoderSecretRefName.empty())
    step.Add(step.mapper().ForPasswordEncoderSecret(*s.passwordEncoderConfig));
  step.Finish(resources());
}

// Extends the common record with the fields particular to Lexicor. Absent listeners become an
// empty map, and a missing external network becomes an empty endpoint string.
errors::Status lxcrTransformer::configMaps() {
  auto r = ConfigRecord<tf::TransformedLXCRrConfigs>(s);
  if (!r) return std::unexpected(r.error());
  (*r)->ListenerConfigs = s.listenerConfigs.value_or(app::ListenerConfigs{});
  // The network the services step recorded the endpoints in; each pod
  // advertises its own.
  const network::Network* net = externalNetwork();
  (*r)->ExternalEndpoints = net != nullptr ? net->GetReplicaEndpoints() : "";
  (*r)->PasswordEncoderConfig = s.passwordEncoderConfig;
  return ConfigMapsOf(config::lexicor::NewLXCRConfigs(std::move(*r)));
}

// The lambda sets only the Lexicor fields. The phase comes from StatusFrame: with three replicas
// wanted, the tests see RUNNING once three are ready and PROVISIONING while the StatefulSet has no
// status.
void lxcrTransformer::Status(const json::Value& sts, v1beta1::LexicorStatus& status) {
  StatusFrame(s, sts, status, [&] {
    const std::string& name = cr.metadata.name;
    const std::string& ns = cr.metadata.namespace_;
    status.groupId = "id_" + name + "_" + ns;
    status.metricPrefix = name + "_" + ns;
    status.internalTopicNames = {"_schemas_" + name + "_" + ns};
    // Takes status.groupId as an argument, so groupId must be assigned before this call.
    const std::string restAuthType = BearerUnderRBAC(s, status.rbac, status.groupId, true);
    const bool tls = s.restTLS.Enabled;
    status.restConfig = RestEndpoint(restAuthType, tls, tls, common::LexicorDefaultExternalListenerPort,
                                     s.externalAccess ? &*s.externalAccess : nullptr);
    // With listeners, the external listener's entry replaces the restConfig built above, so that
    // the two places in the status agree. With only an internal listener the earlier value stays.
    if (s.listenerConfigs) {
      status.listeners = app::ListenersStatus(restAuthType, *s.listenerConfigs,
                                              s.networkMapping ? &*s.networkMapping : nullptr, cr.metadata,
                                              cr.spec.k8sClusterDomain);
      if (auto it = status.listeners.find("external"); it != status.listeners.end()) status.restConfig = it->second;
    } else {
      // The status passed in may still hold listeners from an earlier call, made before they were
      // removed from the spec.
      status.listeners.clear();
    }
  });
}

}  // namespace

errors::Result<std::unique_ptr<Transformer>> NewLXCRTransformer(const v1beta1::Lexicor& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options,
                                                                const transformers::Collaborators& make) {
  return app::Construct<Transformer, lxcrTransformer>(cr, client, reader, log, std::move(options), make);
}

}  // namespace ostrel::transformers::vanth_components::lexicor

/*
 * Builds the Kubernetes objects of a KafkaPortico and fills in its status. Setup resolves the
 * server, the Kafka dependency and the optional Lexicor, Tollan and interceptor sections into one
 * state record, which Transform and Status both read. Transform runs the secrets step first,
 * because it fills the volume mapping in that record, then Services and ConfigMaps, and leaves the
 * StatefulSet and role bindings to the shared Finish. An error in a step ends the build and is
 * passed to the caller.
 */
#include "pkg/transformers/vanth-components/kafkaportico/kafkaportico.h"

#include <any>
#include <variant>

#include "pkg/common/settings.h"
#include "pkg/config/kafkaportico/kafkaportico.h"

namespace ostrel::transformers::vanth_components::kafkaportico {
namespace {

namespace app = ::ostrel::transformers::vanth_components::application;
namespace pt = ::ostrel::transformers::pod_template;
namespace tf = ::ostrel::common::transformed;

// The last two texts are refusals handed to the shared Builder: one for RBAC without Tollan, one
// for a Kafka dependency without a bootstrap endpoint.
const app::KindValues kKind{"KafkaPortico", "kafkaportico",
                            "Authorization type RBAC is enabled, please configure spec.dependencies.tollan",
                            "missing bootstrap endpoint configuration for kafka"};

// Written by setupState; network and externalAccess are set together or not at all, the first for
// Services and status, the second for the configuration.
struct kptcState : app::CommonState {
  std::optional<network::Network> network;
  std::optional<tf::ExternalAccess> externalAccess;
  std::optional<tf::LexicorClusterDependencyConfig> lexicor;
  tf::InterceptorDependencyConfig interceptor;
};

class kptcTransformer final : public app::Builder<v1beta1::KafkaPortico> {
 public:
  kptcTransformer(const v1beta1::KafkaPortico& resource, const kube::Reader&, log::Logger logger,
                  transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), kKind) {}

  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  void Status(const json::Value& statefulSet, v1beta1::KafkaPorticoStatus& status) override;

 private:
  void secrets();
  errors::Status configMaps();

  kptcState s;
};

errors::Status kptcTransformer::setupState() {
  // A fresh record, so that a repeated call cannot keep an old network or Lexicor section.
  s = kptcState{};
  auto& spec = cr.spec;
  // Comes first because the steps below take s.restTLS as input.
  if (auto st = StartServerAndKafka(s); !st) return st;
  // Precondition from here on: spec.dependencies is set.
  auto& deps = *spec.dependencies;
  if (auto st = resolver.RestClusterInto(deps.lexicor, s.restTLS, s.lexicor); !st) return st;
  if (auto st = resolver.TollanInto(deps.tollan, spec.authorization, s.restTLS, false, s); !st) return st;
  if (auto st = resolver.InterceptorInto(deps.interceptor, s, s.restTLS, s.interceptor); !st) return st;
  if (auto st = ExternalAccess(s.restTLS.Enabled, s.network); !st) return st;
  if (s.network) {
    // The configuration builder reads the chosen sub-section of the policy.
    tf::ExternalAccess ea;
    ea.Type = s.network->Type();
    // Unwraps the variant, so Data receives the chosen policy itself and not the variant around
    // it.
    std::visit([&](const auto& policy) { ea.Data = policy; }, s.network->Policy());
    s.externalAccess = std::move(ea);
  }
  return MetricsAndTelemetry(s, s.restTLS);
}

errors::Result<controller_pkg::ResourcesMap> kptcTransformer::Transform() {
  secrets();
  // Points into s, or is null without external access, so s must not be reset while external is in
  // use.
  app::ExternalAccessChoice external{s.network ? &*s.network : nullptr, false, false};
  if (auto st = app::Services(resources(), cr.metadata, cr.spec,
                              {{{"name", "external"}, {"port", common::KafkaPorticoExternalPort}}},
                              common::KafkaPorticoExternalPort, external);
      !st)
    return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());

  app::StatefulSetSpec k;
  k.directoryWord = "kafkaportico";
  k.ports = {{{"name", "external"}, {"containerPort", common::KafkaPorticoExternalPort}}};
  // A TCP check on the external port, which needs no credentials even when REST authentication is
  // on.
  k.readiness = {pt::ProbeType::TCP, "", common::KafkaPorticoExternalPort, 60, 10};
  // Under RBAC with bearer or oauth credentials this single row becomes one role binding:
  // DeveloperWrite on topics whose names start with _ostrel-monitoring.
  const app::RolebindingsSpec rows{{"bearer", "oauth"},
                                   "kafkaportico cluster must configure tollan authentication with bearer/oauth type "
                                   "for internal rolebinding creation",
                                   false,
                                   {{"DeveloperWrite", std::nullopt, {{"_ostrel-monitoring", "Topic", "PREFIXED"}}}}};
  return Finish(s, k, rows);
}

void kptcTransformer::secrets() {
  app::SecretsStep step(s.secretVolumeMapping, cr.metadata.name, cr.metadata.namespace_, log);
  step.RestServer(s.restAuth, s.restTLS);
  step.KafkaClient(s.KafkaDepAuth, s.KafkaDepTLS);
  step.Tollan(s.authorization);
  step.Interceptor(s.interceptor);
  // The Lexicor credentials and certificates are mounted beside the server's own, and just when
  // the dependency was resolved.
  if (s.lexicor) step.RestServer(s.lexicor->RestAuth, s.lexicor->RestTLS);
  step.Metrics(JolokiaTemplate, s.metricsConfig, s.telemetryConfig);
  step.Finish(resources());
}

// The shared record covers the common settings; the three fields set here are specific to this
// component and must be in place before the record is moved away.
errors::Status kptcTransformer::configMaps() {
  auto r = ConfigRecord<tf::TransformedKafkaPortico>(s);
  if (!r) return std::unexpected(r.error());
  (*r)->ExternalAccess = s.externalAccess;
  (*r)->LexicorCluster = s.lexicor;
  (*r)->Interceptor = s.interceptor;
  return ConfigMapsOf(config::kafkaportico::NewKPTCConfigs(std::move(*r)));
}

// StatusFrame receives the component's own part as a callback. For a resource c1 in namespace ns
// the metric prefix becomes c1_ns.
void kptcTransformer::Status(const json::Value& sts, v1beta1::KafkaPorticoStatus& status) {
  StatusFrame(s, sts, status, [&] {
    status.metricPrefix = cr.metadata.name + "_" + cr.metadata.namespace_;
    // Also receives status.rbac, so it runs inside the frame and before the REST endpoint, which
    // needs the authentication type it returns.
    const std::string restAuthType = BearerUnderRBAC(s, status.rbac, "", false);
    status.restConfig = RestEndpoint(restAuthType, s.restTLS.Enabled, cr.spec.tls.has_value(),
                                     common::KafkaPorticoExternalPort, s.network ? &*s.network : nullptr);
  });
}

}  // namespace

// The overload that takes its collaborators from the caller; the tests use it to build over fakes.
errors::Result<std::unique_ptr<Transformer>> NewKPTCTransformer(const v1beta1::KafkaPortico& cr,
                                                                const kube::Writer& client, const kube::Reader& reader,
                                                                log::Logger log, transformers::Options options,
                                                                const transformers::Collaborators& make) {
  return app::Construct<Transformer, kptcTransformer>(cr, client, reader, log, std::move(options), make);
}

}  // namespace ostrel::transformers::vanth_components::kafkaportico

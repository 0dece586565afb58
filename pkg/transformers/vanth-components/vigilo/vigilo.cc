/*
 * Turns a Vigilo resource into the Kubernetes objects that run it and reports its status. Work
 * runs in two phases around the shared state s: setupState resolves credentials, TLS records and
 * dependency clusters into it and refuses bad input, then Transform renders Secrets, Services,
 * ConfigMaps, claims and the StatefulSet from it. Status reads the same state, so both need a
 * setupState that succeeded. Steps common to the components come from the application builder;
 * what is added here are monitored Kafka clusters, named QuarnDB, Connect and Lexicor clusters,
 * and mail.
 */
#include "pkg/transformers/vanth-components/vigilo/vigilo.h"

#include "pkg/common/settings.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/config/vigilo/vigilo.h"

namespace ostrel::transformers::vanth_components::vigilo {
namespace {

namespace app = ::ostrel::transformers::vanth_components::application;
namespace pt = ::ostrel::transformers::pod_template;
namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

const app::KindValues kKind{"Vigilo", "vigilo", "Vanth RBAC is enabled, please configure .spec.dependencies.tollan",
                            "missing dependencies.kafka.bootstrapEndpoint field"};

// What setupState resolves, kept for rendering and status. An optional map without a value means
// that the spec asked for no such cluster; configMaps turns that into an empty map. The maps are
// keyed by the entry's name in the spec.
struct vgilState : app::CommonState {
  std::optional<network::Network> externalAccess;
  std::optional<std::map<std::string, tf::VigiloMonitoringKafkaCluster>> monitoringKafkaCluster;
  std::optional<std::map<std::string, tf::QuarnClusterDependencyConfig>> quarnCluster;
  std::optional<std::map<std::string, tf::ConnectClusterDependencyConfig>> connectCluster;
  std::optional<std::map<std::string, tf::LexicorClusterDependencyConfig>> lexicor;
  // Stays default-constructed when the spec has no mail section; secrets() looks at its Enabled
  // flag before mounting anything for it.
  tf::AuthenticationConfig smtpAuth;
  tf::TLSConfig smtpTLS;  // the mail section has no TLS settings
};

// "name %s, %s": a named entry's failure, without a kind.
errors::ErrorValue Named(const std::string& name, const errors::ErrorValue& err) {
  // Only the text of err is carried over. For a cluster "west" the result reads "name west, RBAC
  // must be enabled for authentication type oauthbearer".
  return errors::New("name " + name + ", " + err.Text());
}

// Returns by value on purpose: a range-for over the call keeps the returned map alive for the
// whole loop, whereas a reference to the M{} made here would dangle.
template <class M>
M ValueOr(const std::optional<M>& m) {
  return m ? *m : M{};
}

class vgilTransformer final : public app::Builder<v1beta1::Vigilo> {
 public:
  vgilTransformer(const v1beta1::Vigilo& resource, const kube::Reader&, log::Logger logger,
                  transformers::Options options)
      : Builder(resource, std::move(logger), std::move(options), kKind) {}

  // Has to succeed before Transform or Status is called, since both work from s.
  errors::Status setupState();
  errors::Result<controller_pkg::ResourcesMap> Transform() override;
  void Status(const json::Value& statefulSet, v1beta1::VigiloStatus& status) override;

 private:
  errors::Status monitorKafkaClusters(bool rbac);
  errors::Status vgilDependencies();
  template <class Entry, class Out, class Fill>
  errors::Status namedClusters(const std::vector<std::optional<Entry>>& list, std::optional<std::map<std::string, Out>>& out,
                               Fill fill);
  void secrets();
  errors::Status configMaps();

  vgilState s;
};

errors::Status vgilTransformer::setupState() {
  // Starting from a blank state keeps a second call from inheriting clusters or credentials of the
  // first.
  s = vgilState{};
  auto& spec = cr.spec;
  // Must come first: the steps below pass s.restTLS on when they resolve clusters, external access
  // and metrics. The REST credentials are given as a callback, so StartServerAndKafka decides when
  // they are resolved.
  if (auto st = StartServerAndKafka(s, [&] { return o.AuthInterface->VGILRestServer(spec.authentication); }); !st)
    return st;
  if (!spec.monitoringKafkaClusters.empty())
    if (auto st = monitorKafkaClusters(app::IsRBAC(spec.authorization)); !st) return st;
  if (auto st = vgilDependencies(); !st) return st;
  if (auto st = ExternalAccess(s.restTLS.Enabled, s.externalAccess); !st) return st;
  if (auto st = MetricsAndTelemetry(s, s.restTLS); !st) return st;
  if (spec.mail) {
    auto auth = o.AuthInterface->RestClient(spec.mail->authentication);
    if (!auth) return std::unexpected(auth.error());
    s.smtpAuth = std::move(*auth);
  }
  return {};
}

// Resolves the extra Kafka clusters into one record per name. The first bad entry ends the loop
// and leaves the map partly filled, which does no harm as the error ends setupState too.
errors::Status vgilTransformer::monitorKafkaClusters(bool rbac) {
  auto& out = s.monitoringKafkaCluster.emplace();
  for (const auto& entry : cr.spec.monitoringKafkaClusters) {
    // List elements are optional, and one without a value is skipped, not refused.
    if (!entry) continue;
    const std::string& name = entry->name;
    // Returned with its own kind and not through Named, so the caller still sees an input
    // validation error.
    if (entry->bootstrapEndpoint.empty())
      return std::unexpected(
          errors::E(errors::KindInputValidationError, "missing kafka.bootstrapEndpoint field for cluster " + name));
    // Assigning a blank record means that when a name occurs twice, the later entry replaces the
    // earlier one whole and no field of the two is mixed.
    tf::VigiloMonitoringKafkaCluster& c = out[name] = {};
    // Checked before the credentials are resolved, so the user reads about the missing RBAC
    // setting and not about a later consequence of it.
    if (entry->authentication && entry->authentication->type == "oauthbearer" && !rbac)
      return std::unexpected(Named(name, errors::New("RBAC must be enabled for authentication type oauthbearer")));
    auto auth = o.AuthInterface->KafkaClient(entry->authentication, kKind.component);
    if (!auth) return std::unexpected(Named(name, auth.error()));
    c.KafkaDepAuth = std::move(*auth);
    auto tls = o.TLSInterface->ClientSide(entry->tls, s.restTLS);
    if (!tls) return std::unexpected(Named(name, tls.error()));
    c.KafkaDepTLS = std::move(*tls);
    c.BootstrapEndpoint = entry->bootstrapEndpoint;
  }
  return {};
}

// Resolves a list of REST clusters into a map by name. The record types of QuarnDB, Connect and
// Lexicor differ, so the caller's fill copies what it needs from the resolved record and, where
// wanted, from the spec entry.
template <class Entry, class Out, class Fill>
errors::Status vgilTransformer::namedClusters(const std::vector<std::optional<Entry>>& list,
                                              std::optional<std::map<std::string, Out>>& out, Fill fill) {
  // The map exists from here on, even when the list is empty or an entry fails; the Lexicor branch
  // of vgilDependencies relies on that when it reads its map before looking at the status.
  auto& m = out.emplace();
  for (const auto& entry : list) {
    if (!entry) continue;
    auto r = resolver.RestCluster(*entry, s.restTLS);
    Out& c = m[entry->name] = {};
    if (!r) return std::unexpected(Named(entry->name, r.error()));
    fill(c, *entry, *r);
  }
  return {};
}

errors::Status vgilTransformer::vgilDependencies() {
  auto& deps = *cr.spec.dependencies;
  // Generic in its first parameter because it fills Connect and Lexicor records alike, and QuarnDB
  // ones as the first part of their own callback. The spec entry is ignored.
  auto copy = [](auto& c, const auto&, const tf::LexicorClusterDependencyConfig& r) {
    c.URL = r.URL;
    c.RestAuth = r.RestAuth;
    c.RestTLS = r.RestTLS;
  };
  if (!deps.quarndb.empty())
    if (auto st = namedClusters(deps.quarndb, s.quarnCluster,
                                [&](tf::QuarnClusterDependencyConfig& c, const v1beta1::VigiloQUARNDependency& e,
                                    const tf::LexicorClusterDependencyConfig& r) {
                                  copy(c, e, r);
                                  // Comes from the spec entry, as the resolver's common record is
                                  // copied only for URL, credentials and TLS.
                                  c.AdvertisedURL = e.advertisedUrl;
                                });
        !st)
      return st;
  if (!deps.connect.empty())
    if (auto st = namedClusters(deps.connect, s.connectCluster, copy); !st) return st;
  if (deps.lexicor) {
    auto primary = resolver.RestCluster(*deps.lexicor, s.restTLS);
    // The primary cluster has no name in the spec, so its error goes back unchanged, without the
    // "name ..." prefix.
    if (!primary) return std::unexpected(primary.error());
    // The primary cluster gets a fixed key and shares the map with the named clusters, so that the
    // later steps can treat them all in one loop.
    s.lexicor.emplace()[tf::VigiloFirstLexicorClusterKey] = std::move(*primary);
    std::optional<std::map<std::string, tf::LexicorClusterDependencyConfig>> more;
    // Collected in a map of its own because namedClusters replaces the map it is given; handing it
    // s.lexicor would drop the primary cluster just stored.
    auto st = namedClusters(deps.lexicor->clusters, more, copy);
    for (auto& [k, v] : *more) (*s.lexicor)[k] = std::move(v);
    if (!st) return st;
  }
  return resolver.TollanInto(deps.tollan, cr.spec.authorization, s.restTLS, true, s);
}

// ---- build steps

errors::Result<controller_pkg::ResourcesMap> vgilTransformer::Transform() {
  // Runs ahead of configMaps and Finish, which both receive s with the secretVolumeMapping that
  // this step works on.
  secrets();
  // A null pointer stands for no external access. Otherwise it points into s, which outlives the
  // call.
  app::ExternalAccessChoice external{s.externalAccess ? &*s.externalAccess : nullptr, false, false};
  if (auto st = app::Services(resources(), cr.metadata, cr.spec,
                              {{{"name", "external"}, {"port", common::VigiloDefaultListenerPort}}},
                              common::VigiloDefaultListenerPort, external);
      !st)
    return std::unexpected(st.error());
  if (auto st = configMaps(); !st) return std::unexpected(st.error());
  // The claim name must match k.dataVolume below. Kubernetes looks for "data0-c1-0" for the first
  // pod of a set "c1" with a template "data0"; with another word the pod would not use the claim
  // made here.
  if (auto st = app::VolumeClaims(resources(), cr.metadata, cr.spec, "data0", cr.spec.dataVolumeCapacity,
                                  cr.spec.storageClass, log);
      !st)
    return std::unexpected(st.error());

  app::StatefulSetSpec k;
  k.directoryWord = "vigilo";
  k.ports = {{{"name", "external"}, {"containerPort", common::VigiloDefaultListenerPort}}};
  // The second port exists only when the spec has a tls section; its name "internal" sets it apart
  // from the listener port above.
  if (cr.spec.tls) k.ports.push_back({{"name", "internal"}, {"containerPort", common::VigiloHTTPPort}});
  // A plain HTTP probe would not get a proper answer from a port that speaks TLS, so the probe
  // then only opens a TCP connection. The path matters in the HTTP case alone.
  k.readiness = {s.restTLS.Enabled ? pt::ProbeType::TCP : pt::ProbeType::HTTP,
                 ProbePath(cr.spec.configOverrides),
                 common::VigiloDefaultListenerPort,
                 60,
                 30,
                 0,
                 5};
  k.dataVolume = "data0";
  const app::RolebindingsSpec rows{
      {"bearer", "oauth"},
      "vigilo cluster must configure tollan authentication with bearer type for internal rolebinding creation",
      false,
      {{"SystemAdmin", std::nullopt, {}}}};
  return Finish(s, k, rows);
}

void vgilTransformer::secrets() {
  app::SecretsStep step(s.secretVolumeMapping, cr.metadata.name, cr.metadata.namespace_, log);
  step.RestServer(s.restAuth, s.restTLS);
  step.KafkaClient(s.KafkaDepAuth, s.KafkaDepTLS);
  for (const auto& [name, c] : ValueOr(s.monitoringKafkaCluster)) {
    // OAuth credentials of a monitored cluster take a mapping of their own, which is also given
    // this resource's name and namespace; other kinds are mounted like the main Kafka client's.
    if (std::holds_alternative<cred::BearerAuthentication>(c.KafkaDepAuth.Object))
      step.Add(step.mapper().ForMonitoringKafkaDependencyWithOAuth(cr.metadata.name, cr.metadata.namespace_,
                                                                    c.KafkaDepAuth, c.KafkaDepTLS));
    else
      step.KafkaClient(c.KafkaDepAuth, c.KafkaDepTLS);
  }
  // Covers the primary Lexicor cluster as well, since it lies in the same map.
  for (const auto& [name, c] : ValueOr(s.lexicor)) step.RestServer(c.RestAuth, c.RestTLS);
  for (const auto& [name, c] : ValueOr(s.quarnCluster)) step.RestServer(c.RestAuth, c.RestTLS);
  for (const auto& [name, c] : ValueOr(s.connectCluster)) step.RestServer(c.RestAuth, c.RestTLS);
  step.Tollan(s.authorization);
  step.Metrics(JolokiaTemplate, s.metricsConfig, s.telemetryConfig);
  if (s.smtpAuth.Enabled) step.RestServer(s.smtpAuth, s.smtpTLS);
  // Has to stay last: it hands over what the calls above collected.
  step.Finish(resources());
}

errors::Status vgilTransformer::configMaps() {
  // The base fills in the common part of the record from s. The fields set below are copies, so s
  // stays whole for Finish and Status, which run later.
  auto r = ConfigRecord<tf::TransformedVigiloConfigs>(s);
  if (!r) return std::unexpected(r.error());
  (*r)->MonitoringKafkaCluster = ValueOr(s.monitoringKafkaCluster);
  (*r)->QuarnCluster = ValueOr(s.quarnCluster);
  (*r)->ConnectCluster = ValueOr(s.connectCluster);
  (*r)->LexicorCluster = ValueOr(s.lexicor);
  (*r)->SMTPMailAuth = s.smtpAuth;
  (*r)->SMTPMailTLS = s.smtpTLS;
  return ConfigMapsOf(config::vigilo::NewVigiloConfigs(std::move(*r)));
}

// ---- status

void vgilTransformer::Status(const json::Value& sts, v1beta1::VigiloStatus& status) {
  // The callback sets just the fields particular to Vigilo; phase, conditions and the Kafka part
  // of the status come from StatusFrame.
  StatusFrame(s, sts, status, [&] {
    status.id = cr.spec.id;
    status.vigiloName = cr.spec.name.empty() ? std::string(DefaultVigiloName) : cr.spec.name;
    std::string restAuthType = s.restAuth.Type;
    if (app::IsRBAC(cr.spec.authorization)) {
      // Under RBAC clients are told to use bearer, whatever type the REST server's own credentials
      // carry.
      restAuthType = "bearer";
      // The stored list stays as it is under the disable annotation.
      if (app::RolebindingsListed(cr.metadata)) RBACStatus(status.rbac, "", false);
    }
    status.restConfig = RestEndpoint(restAuthType, s.restTLS.Enabled, cr.spec.tls.has_value(),
                                     common::VigiloDefaultListenerPort,
                                     s.externalAccess ? &*s.externalAccess : nullptr);
  });
}

}  // namespace

std::string ProbePath(const std::optional<v1beta1::ConfigurationOverrides>& overrides) {
  std::string base;
  if (overrides) {
    // Looks in the server overrides alone. A key that is absent and one set to an empty value both
    // leave base empty and give the plain path.
    auto [found, value] = config::overrides::GetOverrideValue(overrides->server, BasePathKey);
    if (found) base = value;
  }
  // One slash is dropped, so "/console/" gives "/console/2.0/status/app_info" and not a double
  // slash. The empty check must come first, as back() on an empty string is undefined.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/2.0/status/app_info";
}

// A resource that setupState refuses yields an error here and no transformer; an unusable data
// volume capacity shows up only in Transform.
errors::Result<std::unique_ptr<Transformer>> NewVGILTransformer(const v1beta1::Vigilo& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options,
                                                                const transformers::Collaborators& make) {
  return app::Construct<Transformer, vgilTransformer>(cr, client, reader, log, std::move(options), make);
}

}  // namespace ostrel::transformers::vanth_components::vigilo

/*
 * Renders the shared and per-pod configuration of a KRaft controller from its transformed record.
 * The constructor settles the overrides, heap size, FIPS flag and maintenance settings once, and
 * the rendering methods only read them. The server text grows in one buffer, from the base
 * template to the authorization blocks, before the server overrides are applied to the whole. The
 * two voter functions outside the class need just the resource and an id offset, so they also work
 * without a builder; serverConfigs uses them for the quorum line.
 */
#include "pkg/config/kraftcontroller/kraftcontroller.h"

#include <limits>

#include "pkg/config/common/common.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::config::kraftcontroller {

namespace annotations = ::ostrel::controller_pkg::annotations;
using kafka::Parts;

namespace {

constexpr char kDataMount[] = "/mnt/data/data0";
// Used both to write the quorum line and to look up a server override of it, so the two cannot
// drift apart.
constexpr char kVotersKey[] = "controller.quorum.voters";

// The base template's data. A controller names the inter-broker listener only
// when it has one: Kafka refuses a listener name missing from the protocol map.
struct ServerTemplate {
  bool ReplicationListener = false;
};
OSTREL_TEMPLATE_FIELDS(ServerTemplate, ReplicationListener)

errors::Result<std::int32_t> ParseNodeId(std::string_view text) {
  // The range is checked before the cast narrows the number: 2147483647 passes, while 2147483648,
  // -1 and text that is no number are input validation errors.
  auto n = gotext::Atoi(text);
  if (!n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(errors::E(errors::KindInputValidationError, std::string(kVotersKey) + " override: node id " +
                                                                           gotext::Quote(text) + " is not a node id"));
  return static_cast<std::int32_t>(*n);
}

// The Tollan client, its store settings and the audit-log exporter's client.
struct TollanClientParts {
  std::string Static, Dynamic, AuditLog;
};

errors::Result<TollanClientParts> tollanClientConfig(bool fips, const tf::AuthorizationConfig& authorization) {
  const auto& dependency = authorization.KafkaTollanDependencyConfig;
  if (!dependency) return std::unexpected(kafka::ErrorMissingTollanDependency());
  // One value feeds the three templates, so the client, its dynamic settings and the audit-log
  // exporter agree on the endpoint, credentials and FIPS mode.
  tmpl::Value v = tmpl::ToValue(kafka::NewTollanClient(*dependency, fips));
  auto s = Render("kraftcontroller/templates/authorization/tollan-client.tmpl", v);
  if (!s) return std::unexpected(s.error());
  auto d = Render("kraftcontroller/templates/authorization/tollan-client-dynamic.tmpl", v);
  if (!d) return std::unexpected(d.error());
  auto a = Render("kraftcontroller/templates/authorization/audit-log-client.tmpl", v);
  if (!a) return std::unexpected(a.error());
  return TollanClientParts{std::move(*s), std::move(*d), std::move(*a)};
}

class KRaftControllerConfigs final : public config::Configuration {
 public:
  explicit KRaftControllerConfigs(std::unique_ptr<tf::TransformedKRaftController> record) : kt_(std::move(record)) {
    const auto& cr = *kt_->CR;
    fips_ = kafka::FIPSEnabled(cr.spec.fips, cr.spec.tls);
    heapSize_ = kt_->JVMHeapSize;
    maintenance_.Pods = annotations::GetPodsOnMaintenanceMode(cr.metadata.annotations);
    maintenance_.CrName = cr.metadata.name;
    if (const auto& o = cr.spec.configOverrides) {
      if (!o->jvm.empty()) {
        // Only the computed size is dropped. jvmConfigs then hands JVMSettings an empty size and
        // still applies the overrides, which bring the heap options.
        if (common::ShouldNotSetHeapSize(o->jvm)) heapSize_.clear();
        jvmOverrides_ = o->jvm;
      }
      if (!o->log4j.empty()) log4jOverrides_ = o->log4j;
      if (!o->server.empty()) serverOverrides_ = o->server;
    }
  }

  errors::Result<Files> Shared() override {
    const auto& cr = *kt_->CR;
    auto jvm = jvmConfigs();
    if (!jvm) return std::unexpected(jvm.error());
    auto log4j = common::ParseLog4jTemplate("kraftcontroller/templates/log4j.tmpl", log4jOverrides_);
    if (!log4j) return std::unexpected(log4j.error());
    auto server = serverConfigs();
    if (!server) return std::unexpected(server.error());
    auto disk = common::DiskAgentSetting(cr.metadata.name, kDataMount);
    if (!disk) return std::unexpected(disk.error());
    auto exporter = common::JmxPrometheusExporterYaml(kt_->MetricsConfig.Prometheus);
    if (!exporter) return std::unexpected(exporter.error());
    auto jolokia = common::JolokiaConfig(kt_->MetricsConfig.Jolokia);
    if (!jolokia) return std::unexpected(jolokia.error());
    // Filled only after the texts have rendered, so a failure returns its error and never a
    // partial set of files.
    Files files;
    files[common::DiskUsageAgentConfigKey] = std::move(*disk);
    files[common::JMXExporterConfigKey] = std::move(*exporter);
    files[common::JVMConfigKeyName] = std::move(*jvm);
    files[common::Log4jConfigKey] = std::move(*log4j);
    files["kafka.properties"] = std::move(*server);
    // The bare identifier, with no key and no line break added.
    files["cluster.id"] = kt_->ClusterId;
    // Left out when there is no Jolokia text; the other files are written whenever Shared
    // succeeds.
    if (!jolokia->empty()) files[common::JolokiaConfigKey] = std::move(*jolokia);
    return files;
  }

  errors::Result<Files> Pod() override {
    const auto& cr = *kt_->CR;
    json::Value data = json::Value::object();
    data["namespace"] = cr.metadata.namespace_;
    // The domain "cluster.local" becomes "svc.cluster.local".
    data["k8sClusterDomain"] = "svc." + cr.spec.k8sClusterDomain.Domain();
    // The same record field numbers the generated voters in serverConfigs, so the per-pod program
    // and the quorum line start from one offset.
    data["brokerIdOffset"] = kt_->BrokerIdOffset;
    return common::ParseJsonnetTemplate("kraftcontroller/templates/pod.jsonnet", json::Raw(std::move(data)),
                                        maintenance_);
  }

 private:
  errors::Result<std::string> jvmConfigs() const {
    auto text = common::JVMSettings("kraftcontroller", heapSize_, kt_->MetricsConfig);
    if (!text) return text;
    // Added before the overrides are applied, so they work on a text that already holds this
    // option. The append relies on the text from JVMSettings ending in a line break.
    if (fips_) *text += "-Djdk.tls.namedGroups=\"secp256r1,secp384r1,ffdhe2048,ffdhe3072\"\n";
    auto merged = overrides::Apply(*text, jvmOverrides_, overrides::JVMConfigBlackList);
    if (!merged) return merged;
    return *merged + "\n";
  }

  errors::Result<std::string> serverConfigs() const {
    const auto& cr = *kt_->CR;
    const std::string& name = cr.metadata.name;
    // The second buffer is there because UpdateServerConfigBuffer takes two. Nothing reads it
    // afterwards, so a property takes effect only if it lands in buff.
    std::string buff, unused;
    // The two helpers differ in what they accept: add takes a pair of static and dynamic texts,
    // text a single one. Both pass an error on as a status and leave buff unchanged in that case.
    auto add = [&](const errors::Result<Parts>& p) -> errors::Status {
      if (!p) return std::unexpected(p.error());
      kafka::UpdateServerConfigBuffer(buff, unused, p->Static, p->Dynamic, false);
      return {};
    };
    auto text = [&](const errors::Result<std::string>& t) -> errors::Status {
      if (!t) return std::unexpected(t.error());
      kafka::AppendText(buff, *t);
      return {};
    };
    auto base = Render("kraftcontroller/templates/server.tmpl",
                       tmpl::ToValue(ServerTemplate{kt_->ListenerConfigs.contains("replication")}));
    OSTREL_TRY(text(base));
    auto voters = ControllerQuorumVoters(cr, kt_->BrokerIdOffset);
    if (!voters) return std::unexpected(voters.error());
    // A server override of this key is already reflected here, because ControllerQuorumVoters
    // parses it before it considers other sources. The override itself is applied again with the
    // rest at the end.
    buff += std::string(kVotersKey) + "=" + ControllerQuorumVotersString(*voters) + "\n";
    const auto& zk = kt_->ZookeeperDependency;
    OSTREL_TRY(text(kafka::ZkDependency(zk.Endpoint, zk.Auth, zk.TLS)));
    if (fips_)
      buff +=
          "security.providers=example.ostrel.kafka.security.fips.provider.BcFipsProviderCreator,"
          "example.ostrel.kafka.security.fips.provider.BcFipsJsseProviderCreator\n";
    if (kt_->LdapConfig) {
      const auto& ldap = *kt_->LdapConfig;
      OSTREL_TRY(add(kafka::LdapSetting(ldap.LdapAddress, ldap.LdapTLS, ldap.LdapAuth,
                                        kafka::LdapSearchSettings(cr.spec.identityProvider),
                                        "identityProvider.ldap.configurations")));
      // The per-listener LDAPS settings are needed only when the LDAP connection uses TLS; the
      // general LDAP block above is added either way.
      if (ldap.LdapTLS.Enabled)
        OSTREL_TRY(add(kafka::ListenersLdapsConfig(kt_->ListenerConfigs, ldap.LdapTLS, ldap.LdapAuth)));
    }
    OSTREL_TRY(text(common::CreateOstrelTelemetryProperty(true, kt_->TelemetryConfig)));
    OSTREL_TRY(add(kafka::MetricsReporterDependency(name, cr.metadata.namespace_, cr.spec.k8sClusterDomain.Domain(),
                                                    kt_->MetricReporterAuth, kt_->MetricReporterTLS,
                                                    cr.spec.metricReporter, cr.spec.replicas, fips_, true)));
    OSTREL_TRY(add(kafka::ListenersConfig(name, false, fips_, true, false, kt_->ListenerConfigs)));
    const auto& authz = kt_->Authorization;
    // An empty type means no authorizer at all, and then the Tollan dependency is not looked at
    // either.
    if (!authz.Type.empty()) {
      static const tf::ListenerConfig kNoListener;
      auto it = kt_->ListenerConfigs.find("controller");
      // Without a listener named "controller" the authorizer is loaded with default authentication
      // settings instead of failing.
      const auto& controller = it == kt_->ListenerConfigs.end() ? kNoListener : it->second;
      bool rbac = authz.Type == "rbac";
      auto authorizer = kafka::LoadAuthorization(controller.Auth, authz.SuperUsers, true, rbac);
      if (!authorizer) return std::unexpected(authorizer.error());
      kafka::UpdateServerConfigBuffer(buff, unused, authorizer->Text, "", false);
      // Only "rbac" needs the Tollan client, so a missing dependency is an error for this type and
      // goes unnoticed for others.
      if (rbac) {
        auto client = tollanClientConfig(fips_, authz);
        if (!client) return std::unexpected(client.error());
        kafka::UpdateServerConfigBuffer(buff, unused, client->Static, client->Dynamic, false);
        kafka::UpdateServerConfigBuffer(buff, unused, client->AuditLog, "", false);
      }
    }
    // Runs last so that the overrides meet the complete text, including the authorization blocks.
    auto merged = overrides::Apply(buff, serverOverrides_, overrides::KafkaConfigBlackList);
    if (!merged) return merged;
    return *merged + "\n";
  }

  std::unique_ptr<tf::TransformedKRaftController> kt_;
  // Computed once from the fips and tls settings of the spec. It steers the TLS groups in
  // jvmConfigs as well as the security providers in serverConfigs, so both files must follow the
  // same flag.
  bool fips_ = false;
  std::string heapSize_;
  std::vector<std::string> jvmOverrides_, log4jOverrides_, serverOverrides_;
  tf::MaintenanceModeSettings maintenance_;
};

}  // namespace

// Takes the voters from the first source present: a server override, the list in the spec, or one
// generated voter per replica. An override that is found decides alone, even when no usable entry
// is left in it and the list comes back empty.
errors::Result<std::vector<v1beta1::ControllerQuorumVoter>> ControllerQuorumVoters(
    const v1beta1::KRaftController& kRaftController, std::int32_t nodeIdOffset) {
  const auto& spec = kRaftController.spec;
  if (spec.configOverrides && !spec.configOverrides->server.empty()) {
    auto [found, value] = overrides::GetOverrideValue(spec.configOverrides->server, kVotersKey);
    if (found) {
      std::vector<v1beta1::ControllerQuorumVoter> voters;
      for (const auto& part : gotext::Split(value, ',')) {
        auto pieces = gotext::Split(part, '@');
        // The id is parsed before the pieces are counted. "x@host:9074" is therefore an error,
        // while "1", with a valid id but no endpoint, is skipped without one.
        auto id = ParseNodeId(pieces[0]);
        if (!id) return std::unexpected(id.error());
        if (pieces.size() != 2) continue;
        v1beta1::ControllerQuorumVoter v;
        v.nodeId = *id;
        v.brokerEndpoint = pieces[1];
        voters.push_back(std::move(v));
      }
      return voters;
    }
  }
  // The list is returned as written; nodeIdOffset is not added to its ids.
  if (!spec.controllerQuorumVoters.empty()) return spec.controllerQuorumVoters;
  std::vector<v1beta1::ControllerQuorumVoter> voters;
  const std::string& name = kRaftController.metadata.name;
  // With zero replicas the loop does not run, and the quorum line ends up with an empty value.
  for (std::int32_t i = 0; i < spec.replicas; ++i) {
    v1beta1::ControllerQuorumVoter v;
    // For name "kc", namespace "prod", domain "cluster.local" and offset 100, the voter with i = 1
    // gets the endpoint "kc-1.kc.prod.svc.cluster.local:9074" and the id 101.
    v.brokerEndpoint = name + "-" + std::to_string(i) + "." + name + "." + kRaftController.metadata.namespace_ +
                       ".svc." + spec.k8sClusterDomain.Domain() + ":9074";
    v.nodeId = nodeIdOffset + i;
    voters.push_back(std::move(v));
  }
  return voters;
}

// Two voters give "100@a:9074,101@b:9074". The comma is written before each voter but the first,
// so an empty list gives an empty text.
std::string ControllerQuorumVotersString(const std::vector<v1beta1::ControllerQuorumVoter>& voters) {
  std::string out;
  for (size_t i = 0; i < voters.size(); ++i)
    out += (i ? "," : "") + std::to_string(voters[i].nodeId) + "@" + voters[i].brokerEndpoint;
  return out;
}

// Construction itself reports no error here; problems in the record come to light when Shared or
// Pod is called.
errors::Result<std::unique_ptr<config::Configuration>> NewKRaftControllerConfigs(
    std::unique_ptr<tf::TransformedKRaftController> record) {
  return std::unique_ptr<config::Configuration>(std::make_unique<KRaftControllerConfigs>(std::move(record)));
}

}  // namespace ostrel::config::kraftcontroller

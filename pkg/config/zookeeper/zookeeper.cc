/*
 * Builds the ZooKeeper configuration files from a transformed record. The constructor settles heap
 * size, peers and overrides once, and the two output methods only read these afterwards. Shared
 * renders each file, applies the overrides to the JVM, server and peers text after the generated
 * part is complete, and returns the map only if nothing failed. Pod hands the same ports, replica
 * count and id offset to a jsonnet program, so that the peer list and the per-pod settings rest on
 * the same numbers.
 */
#include "pkg/config/zookeeper/zookeeper.h"

#include "pkg/config/common/common.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "platform/json/json.h"

namespace ostrel::config::zookeeper {

namespace annotations = ::ostrel::controller_pkg::annotations;
namespace cred = ::ostrel::transformers::authentication::credentials;

namespace {

constexpr char kDataMount[] = "/mnt/data/data";
// Both ports go into the server lines and into the pod settings, which have to agree.
constexpr std::int32_t kPeerPort = 2888, kLeaderElectionPort = 3888;

// Stands in for the template input where a template takes no values.
struct Empty {};
OSTREL_TEMPLATE_FIELDS(Empty)

// The server's TLS settings with the mutual-TLS switch.
struct TLSConfig : tf::TLSConfig {
  bool MTLS = false;
};
OSTREL_TEMPLATE_FIELDS(TLSConfig, Enabled, CA, JksPassword, KeyStorePath, TrustStorePath, MTLS)

errors::Result<std::string> loadTLSConfig(bool mtls, const tf::TLSConfig& tls) {
  TLSConfig t;
  // Copies only the base part, so MTLS has to be set on its own afterwards.
  static_cast<tf::TLSConfig&>(t) = tls;
  t.MTLS = mtls;
  return Render("zookeeper/templates/authentication/tls.tmpl", tmpl::ToValue(t));
}

errors::Result<std::string> loadDigestConfigs(const cred::DigestAuthentication&) {
  return Render("zookeeper/templates/authentication/sasl_digest.tmpl", tmpl::ToValue(Empty{}));
}

// Digest authentication can run with or without TLS. When TLS is on, its settings follow the
// digest lines with the mutual TLS switch off, as clients identify themselves by digest.
errors::Result<std::string> createDigestConfigs(const cred::DigestAuthentication& digest, const tf::TLSConfig& tls) {
  auto text = loadDigestConfigs(digest);
  if (!text || !tls.Enabled) return text;
  auto t = loadTLSConfig(false, tls);
  if (!t) return t;
  return *text + *t;
}

// Mutual TLS is the one case that cannot do without TLS and fails if it is off. An enabled
// credential of any other kind than mutual TLS or digest is treated like none: TLS settings if TLS
// is on, else empty text.
errors::Result<std::string> serverAuthConfigs(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls) {
  if (auth.Enabled && std::holds_alternative<cred::MutualTLS>(auth.Object)) {
    if (!tls.Enabled)
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "zookeeper server: missing tls configuration for mtls authentication"));
    return loadTLSConfig(true, tls);
  }
  if (auth.Enabled)
    if (const auto* d = std::get_if<cred::DigestAuthentication>(&auth.Object)) return createDigestConfigs(*d, tls);
  if (tls.Enabled) return loadTLSConfig(false, tls);
  return std::string();
}

// Name zk, namespace prod, domain svc.cluster.local, 2 replicas, offset 10 and the ports above
// give server.10=zk-0.zk.prod.svc.cluster.local:2888:3888 and
// server.11=zk-1.zk.prod.svc.cluster.local:2888:3888. The offset shifts the server number only;
// the pod number still starts at 0. There is no line break after the last entry, and 0 replicas
// give empty text.
std::string generateZkPeerConfigs(std::string_view name, std::string_view ns, std::string_view domain,
                                  std::int32_t replicas, std::int32_t peerPort, std::int32_t leaderElectionPort,
                                  std::int32_t offset) {
  std::string out;
  for (std::int32_t i = 0; i < replicas; ++i) {
    if (i > 0) out += '\n';
    out += "server." + std::to_string(i + offset) + "=" + std::string(name) + "-" + std::to_string(i) + "." +
           std::string(name) + "." + std::string(ns) + "." + std::string(domain) + ":" + std::to_string(peerPort) +
           ":" + std::to_string(leaderElectionPort);
  }
  return out;
}

class ZooKeeperConfigs final : public config::Configuration {
 public:
  // Reads the record through zt_, as the parameter has been moved from. Peers given in the spec
  // win over those in the overrides; the two lists are not joined.
  explicit ZooKeeperConfigs(std::unique_ptr<tf::TransformedZookeeper> record) : zt_(std::move(record)) {
    const auto& cr = *zt_->CR;
    heapSize_ = zt_->JVMHeapSize;
    maintenance_.Pods = annotations::GetPodsOnMaintenanceMode(cr.metadata.annotations);
    maintenance_.CrName = cr.metadata.name;
    const auto& o = cr.spec.configOverrides;
    if (!cr.spec.peers.empty())
      peers_ = cr.spec.peers;
    else if (o && !o->peers.empty())
      peers_ = o->peers;
    if (o) {
      if (!o->jvm.empty()) {
        // A heap size among the overrides replaces the computed one, so the latter is cleared to
        // keep both from reaching jvm.config.
        if (common::CheckIfHeapSizeIsConfiguredThroughOverrides(o->jvm)) heapSize_.clear();
        jvmOverrides_ = o->jvm;
      }
      if (!o->log4j.empty()) log4jOverrides_ = o->log4j;
      if (!o->server.empty()) serverOverrides_ = o->server;
    }
  }

  errors::Result<Files> Shared() override {
    const auto& cr = *zt_->CR;
    auto jvm = jvmConfigs();
    if (!jvm) return std::unexpected(jvm.error());
    auto log4j = common::ParseLog4jTemplate("zookeeper/templates/log4j.tmpl", log4jOverrides_);
    if (!log4j) return std::unexpected(log4j.error());
    auto disk = common::DiskAgentSetting(cr.metadata.name, kDataMount);
    if (!disk) return std::unexpected(disk.error());
    auto server = serverConfigs();
    if (!server) return std::unexpected(server.error());
    auto exporter = common::JmxPrometheusExporterYaml(zt_->MetricsConfig.Prometheus);
    if (!exporter) return std::unexpected(exporter.error());
    auto jolokia = common::JolokiaConfig(zt_->MetricsConfig.Jolokia);
    if (!jolokia) return std::unexpected(jolokia.error());
    auto peers = peersConfig();
    if (!peers) return std::unexpected(peers.error());
    Files files;
    files[common::DiskUsageAgentConfigKey] = std::move(*disk);
    files[common::Log4jConfigKey] = std::move(*log4j);
    files[common::JMXExporterConfigKey] = std::move(*exporter);
    files[common::JVMConfigKeyName] = std::move(*jvm);
    files[PeersDynamicKey] = std::move(*peers);
    files[ZookeeperPropertiesKey] = std::move(*server);
    // The Jolokia file is the only optional one; the other keys are set even if their text is
    // empty.
    if (!jolokia->empty()) files[common::JolokiaConfigKey] = std::move(*jolokia);
    return files;
  }

  errors::Result<Files> Pod() override {
    return common::ParseJsonnetTemplate("zookeeper/templates/pod.jsonnet", json::Raw(podJsonnetSettings()),
                                        maintenance_);
  }

 private:
  json::Value podJsonnetSettings() const {
    const auto& cr = *zt_->CR;
    json::Value v = json::Value::object();
    v["crName"] = cr.metadata.name;
    v["namespace"] = cr.metadata.namespace_;
    v["k8sClusterDomain"] = "svc." + cr.spec.k8sClusterDomain.Domain();
    v["replicas"] = cr.spec.replicas;
    v["peerPort"] = kPeerPort;
    v["leaderElectionPort"] = kLeaderElectionPort;
    // ZooKeeper matches a server's own id with the number in its server line, so this must be the
    // offset that peersConfig uses.
    v["myIdOffset"] = zt_->MyIdOffset;
    return v;
  }

  errors::Result<std::string> jvmConfigs() const {
    auto text = common::JVMSettings("zookeeper", heapSize_, zt_->MetricsConfig);
    if (!text) return text;
    // The JAAS setting is joined before the overrides are applied, so they act on it too.
    auto jaas = common::ZkJvmJaaSSetting(zt_->ServerAuth);
    if (!jaas) return jaas;
    *text += *jaas;
    auto merged = overrides::Apply(*text, jvmOverrides_, overrides::JVMConfigBlackList);
    if (!merged) return merged;
    return *merged + "\n";
  }

  errors::Result<std::string> serverConfigs() const {
    auto text = Render("zookeeper/templates/zookeeper.tmpl", tmpl::ToValue(Empty{}));
    if (!text) return text;
    auto auth = serverAuthConfigs(zt_->ServerAuth, zt_->ServerTLS);
    if (!auth) return auth;
    auto merged = overrides::Apply(*text + *auth, serverOverrides_, overrides::ZookeeperConfigBlackList);
    if (!merged) return merged;
    return *merged + "\n";
  }

  // Uses the same black list as the server properties. Unlike the JVM and server text, the result
  // gets no line break added here.
  errors::Result<std::string> peersConfig() const {
    const auto& cr = *zt_->CR;
    std::string text = generateZkPeerConfigs(cr.metadata.name, cr.metadata.namespace_,
                                             "svc." + cr.spec.k8sClusterDomain.Domain(), cr.spec.replicas, kPeerPort,
                                             kLeaderElectionPort, zt_->MyIdOffset);
    return overrides::Apply(text, peers_, overrides::ZookeeperConfigBlackList);
  }

  // Owns the record, while the resource behind its CR pointer is read again by Shared and Pod and
  // must still exist then.
  std::unique_ptr<tf::TransformedZookeeper> zt_;
  std::string heapSize_;
  std::vector<std::string> jvmOverrides_, log4jOverrides_, serverOverrides_, peers_;
  tf::MaintenanceModeSettings maintenance_;
};

}  // namespace

std::unique_ptr<config::Configuration> NewZooKeeperConfigs(std::unique_ptr<tf::TransformedZookeeper> record) {
  return std::make_unique<ZooKeeperConfigs>(std::move(record));
}

}  // namespace ostrel::config::zookeeper

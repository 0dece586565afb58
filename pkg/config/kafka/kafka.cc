#include "pkg/config/kafka/kafka.h"

#include <algorithm>
#include <any>

#include "pkg/common/names.h"
#include "pkg/config/common/common.h"
#include "pkg/config/common/rest_server.h"
#include "pkg/config/kafka/fragments.h"
#include "pkg/config/kafka/render.h"
#include "pkg/config/kafka/server.h"
#include "pkg/config/overrides/overrides.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::config::kafka {

namespace annotations = ::ostrel::controller_pkg::annotations;

namespace {

constexpr char kDataMount[] = "/mnt/data/data0";

struct JvmSettings {
  std::string HeapSize;
  std::vector<std::string> overrides;
  const tf::AuthenticationConfig* zkAuth = nullptr;
  const tf::MetricsConfig* metricsCfg = nullptr;
  tf::AuthenticationConfig restAuth;
  bool fipsEnabled = false;
};

}  // namespace

void UpdateServerConfigBuffer(std::string& serverBuff, std::string& dynamicServerBuff,
                              std::string_view serverConfigBytes, std::string_view dynamicServerConfigBytes,
                              bool dynamicConfigsEnabled) {
  if (!serverConfigBytes.empty()) {
    serverBuff += serverConfigBytes;
    serverBuff += '\n';
  }
  if (!dynamicServerConfigBytes.empty()) {
    std::string& target = dynamicConfigsEnabled ? dynamicServerBuff : serverBuff;
    target += dynamicServerConfigBytes;
    target += '\n';
  }
}

void AppendText(std::string& buff, std::string_view text) {
  if (text.empty()) return;
  buff += text;
  if (text.back() != '\n') buff += '\n';
}

bool FIPSEnabled(const std::optional<v1beta1::FIPS>& fips, const std::optional<v1beta1::TLS>& tls) {
  return (fips && fips->enabled) || (tls && tls->fips && tls->fips->enabled);
}

errors::Result<std::vector<ListenerSetting>> getListenerSettings(const ListenerConfigs& configs) {
  if (auto ok = ValidateListenerNames(configs); !ok) return std::unexpected(ok.error());
  std::vector<ListenerSetting> out;
  for (const auto& [key, l] : configs) {
    ListenerSetting s;
    s.Listener = l;
    if (l.External) {
      const auto& access = *l.External;
      s.ExternalAccessType = access.Type;
      auto mismatch = [&] {
        return std::unexpected(errors::E("listener " + gotext::Quote(l.Name) + ": external access data does not match " +
                                         gotext::Quote(access.Type)));
      };
      auto prefix = [&](const std::string& p, bool token) {
        std::string out = p.empty() ? "b" : p;
        return token && l.Name == "token" ? out + "-token" : out;
      };
      if (access.Type == "route") {
        const auto* r = std::any_cast<v1beta1::KafkaRoute>(&access.Data);
        if (r == nullptr) return mismatch();
        s.BrokerPrefix = prefix(r->brokerPrefix, true);
        s.DomainName = r->domain;
        s.Listener.Port = 443;
      } else if (access.Type == "nodePort") {
        const auto* n = std::any_cast<v1beta1::NodePort>(&access.Data);
        if (n == nullptr) return mismatch();
        s.DomainName = n->host;
        s.NodePortOffset = n->nodePortOffset;
      } else if (access.Type == "loadBalancer") {
        const auto* b = std::any_cast<v1beta1::KafkaLoadBalancer>(&access.Data);
        if (b == nullptr) return mismatch();
        s.BrokerPrefix = prefix(b->brokerPrefix, false);
        s.DomainName = b->domain;
      } else if (access.Type == "staticForHostBasedRouting") {
        const auto* h = std::any_cast<v1beta1::StaticForHostBasedRouting>(&access.Data);
        if (h == nullptr) return mismatch();
        s.StaticPort = h->port > 0 ? h->port : 443;
        s.StaticDomain = h->domain;
        s.BrokerPrefix = prefix(h->brokerPrefix, true);
      } else if (access.Type == "staticForPortBasedRouting") {
        const auto* p = std::any_cast<v1beta1::StaticForPortBasedRouting>(&access.Data);
        if (p == nullptr) return mismatch();
        s.StaticPortOffset = p->portOffset > 0 ? p->portOffset : 9093;
        s.StaticHost = p->host;
      }
    }
    out.push_back(std::move(s));
  }
  // The map is ordered by name already; sorting keeps the rule explicit.
  std::sort(out.begin(), out.end(),
            [](const ListenerSetting& a, const ListenerSetting& b) { return a.Listener.Name < b.Listener.Name; });
  return out;
}

json::Value ToJSON(const ListenerSetting& s) {
  json::Value v = json::Value::object();
  v["port"] = s.Listener.Port;
  if (s.Listener.AdvertisedPort != 0) v["advertisedPort"] = s.Listener.AdvertisedPort;
  v["name"] = s.Listener.Name;
  if (s.Listener.External) v["externalAccess"] = json::Value{{"type", s.Listener.External->Type}};
  v["domainName"] = s.DomainName;
  v["brokerPrefix"] = s.BrokerPrefix;
  v["nodePortOffset"] = s.NodePortOffset;
  v["staticPortOffset"] = s.StaticPortOffset;
  v["staticPort"] = s.StaticPort;
  v["staticHost"] = s.StaticHost;
  v["staticDomain"] = s.StaticDomain;
  v["externalAccessType"] = s.ExternalAccessType;
  return v;
}

json::Value ToJSON(const PodJsonnetSettings& p) {
  json::Value v = json::Value::object();
  v["namespace"] = p.Namespace;
  v["k8sClusterDomain"] = p.K8sInternalDomain;
  v["azCount"] = p.AZCount;
  v["replicas"] = p.Replicas;
  v["brokerIdOffset"] = p.BrokerIdOffset;
  json::Value listeners = json::Value::array();
  for (const auto& l : p.ListenerSettings) listeners.push_back(ToJSON(l));
  v["listenerSettings"] = std::move(listeners);
  json::Value t = json::Value::object();
  t["domainName"] = p.TollanListener.DomainName;
  t["nodePortOffset"] = p.TollanListener.NodePortOffset;
  t["port"] = p.TollanListener.Port;
  if (!p.TollanListener.ExternalAccessType.empty()) t["externalAccessType"] = p.TollanListener.ExternalAccessType;
  t["httpSchema"] = p.TollanListener.HttpSchema;
  if (!p.TollanListener.BrokerPrefix.empty()) t["brokerPrefix"] = p.TollanListener.BrokerPrefix;
  v["tollanListenerSettings"] = std::move(t);
  v["tollanEnabled"] = p.TollanEnabled;
  v["tokenPiggybackReplication"] = p.TokenPiggybackReplication;
  return v;
}

PodJsonnetSettings NewJsonnetSetup(const tf::TransformedKafka& kt) {
  const auto& cr = *kt.CR;
  PodJsonnetSettings p;
  p.Namespace = cr.metadata.namespace_;
  p.K8sInternalDomain = "svc." + cr.spec.k8sClusterDomain.Domain();
  p.AZCount = cr.spec.rackAssignment ? cr.spec.rackAssignment->availabilityZoneCount : 0;
  p.Replicas = cr.spec.replicas;
  p.BrokerIdOffset = kt.BrokerIdOffset;
  return p;
}

void PodJsonnetSettings::Config(std::vector<ListenerSetting> listeners, const tf::TransformedKafka& kt) {
  ListenerSettings = std::move(listeners);
  for (const auto& l : ListenerSettings) {
    if (l.Listener.Name == "token" && !l.ExternalAccessType.empty()) {
      TokenPiggybackReplication = true;
      break;
    }
  }
  const auto& authz = kt.Authorization;
  if (authz.Type != "rbac" || !authz.TollanService) return;
  const auto& tollan = *authz.TollanService;
  std::string schema = ostrel::common::GetHttpSchema(tollan.RestTLS.Enabled);
  std::int64_t port = 8090;
  if (tollan.ExternalAccess && tollan.AdvertisedURL) {
    const auto& url = *tollan.AdvertisedURL;
    TollanListener.ExternalAccessType = tollan.ExternalAccess->Type;
    if (tollan.ExternalAccess->Type == "route") {
      TollanListener.DomainName = url.Domain;
      TollanListener.BrokerPrefix = url.BrokerPrefix + "-" + "http-external";
      port = url.Port;
    } else if (tollan.ExternalAccess->Type == "nodePort") {
      TollanListener.DomainName = url.Host;
      TollanListener.NodePortOffset = url.NodePortOffset;
    } else if (tollan.ExternalAccess->Type == "loadBalancer") {
      TollanListener.DomainName = url.Domain;
      TollanListener.BrokerPrefix = url.BrokerPrefix;
      port = url.Port;
    }
  }
  if (auto it = tollan.ListenerConfigs.find("internal"); it != tollan.ListenerConfigs.end()) {
    schema = ostrel::common::GetHttpSchema(it->second.TLS.Enabled);
    port = it->second.Port;
  }
  TollanListener.HttpSchema = schema;
  TollanListener.Port = port;
  TollanEnabled = true;
}

namespace {

class KafkaConfigs final : public config::Configuration {
 public:
  explicit KafkaConfigs(std::unique_ptr<tf::TransformedKafka> record) : kt_(std::move(record)) {}

  errors::Status Init() {
    const auto& cr = *kt_->CR;
    fips_ = FIPSEnabled(cr.spec.fips, cr.spec.tls);
    jvm_.HeapSize = kt_->JVMHeapSize;
    jvm_.zkAuth = &kt_->ZkAuth;
    jvm_.metricsCfg = &kt_->MetricsConfig;
    if (kt_->RestApiService) jvm_.restAuth = kt_->RestApiService->RestAuth;
    jvm_.fipsEnabled = fips_;
    server_ = NewServerSettings(*kt_);
    maintenance_.Pods = annotations::GetPodsOnMaintenanceMode(cr.metadata.annotations);
    maintenance_.CrName = cr.metadata.name;
    auto listeners = getListenerSettings(kt_->ListenerConfigs);
    if (!listeners) return std::unexpected(listeners.error());
    std::erase_if(*listeners, [](const ListenerSetting& l) { return l.Listener.Name == "controller"; });
    pod_ = NewJsonnetSetup(*kt_);
    pod_.Config(std::move(*listeners), *kt_);
    if (const auto& o = cr.spec.configOverrides) {
      if (!o->jvm.empty()) {
        jvm_.overrides = o->jvm;
        if (common::ShouldNotSetHeapSize(o->jvm)) jvm_.HeapSize.clear();
      }
      if (!o->log4j.empty()) log4j_ = o->log4j;
      if (!o->server.empty()) server_.overrides = o->server;
    }
    return {};
  }

  errors::Result<Files> Shared() override {
    const auto& cr = *kt_->CR;
    auto jvm = jvmConfigs();
    if (!jvm) return std::unexpected(jvm.error());
    auto log4j = common::ParseLog4jTemplate("kafka/templates/log4j.tmpl", log4j_);
    if (!log4j) return std::unexpected(log4j.error());
    auto server = serverConfigs(server_);
    if (!server) return std::unexpected(server.error());
    auto disk = common::DiskAgentSetting(cr.metadata.name, kDataMount);
    if (!disk) return std::unexpected(disk.error());
    auto exporter = common::JmxPrometheusExporterYaml(kt_->MetricsConfig.Prometheus);
    if (!exporter) return std::unexpected(exporter.error());
    auto jolokia = common::JolokiaConfig(kt_->MetricsConfig.Jolokia);
    if (!jolokia) return std::unexpected(jolokia.error());
    Files files;
    files[common::DiskUsageAgentConfigKey] = std::move(*disk);
    files[common::JMXExporterConfigKey] = std::move(*exporter);
    files[common::JVMConfigKeyName] = std::move(*jvm);
    files[common::Log4jConfigKey] = std::move(*log4j);
    files[KafkaPropertiesKey] = std::move(server->Static);
    if (annotations::DynamicConfigEnabled(cr.metadata.annotations) && !server->Dynamic.empty())
      files[KafkaDynamicPropertiesKey] = std::move(server->Dynamic);
    if (kt_->KRaftConfig && kt_->KRaftConfig->Enabled) files[ClusterIDKey] = kt_->KRaftConfig->ClusterID;
    if (!jolokia->empty()) files[common::JolokiaConfigKey] = std::move(*jolokia);
    const auto& authz = kt_->Authorization;
    bool tollan = authz.Type == "rbac" && (authz.TollanService || authz.KafkaTollanDependencyConfig);
    if (!tollan && kt_->RestApiService) {
      auto jaas = common::RestServerPropertyJaaSSetting("kafka/templates/rest-authentication",
                                                        kt_->RestApiService->RestAuth);
      if (!jaas) return std::unexpected(jaas.error());
      if (!jaas->empty()) files[common::JaaSConfigFileKey] = std::move(*jaas);
    }
    return files;
  }

  errors::Result<Files> Pod() override {
    return common::ParseJsonnetTemplate("kafka/templates/pod.jsonnet", json::Raw(ToJSON(pod_)), maintenance_);
  }

 private:
  errors::Result<std::string> jvmConfigs() const {
    auto text = common::JVMSettings("kafka", jvm_.HeapSize, *jvm_.metricsCfg);
    if (!text) return text;
    auto zk = common::ZkJvmJaaSSetting(*jvm_.zkAuth);
    if (!zk) return zk;
    AppendText(*text, *zk);
    *text += common::JvmAuthLoginJaaSSetting(jvm_.restAuth, common::BasicAuthJaaSFilePath);
    if (jvm_.fipsEnabled) *text += "-Djdk.tls.namedGroups=\"secp256r1,secp384r1,ffdhe2048,ffdhe3072\"\n";
    auto merged = overrides::Apply(*text, jvm_.overrides, overrides::JVMConfigBlackList);
    if (!merged) return merged;
    return *merged + "\n";
  }

  std::unique_ptr<tf::TransformedKafka> kt_;
  bool fips_ = false;
  JvmSettings jvm_;
  std::vector<std::string> log4j_;
  ServerSettings server_;
  PodJsonnetSettings pod_;
  tf::MaintenanceModeSettings maintenance_;
};

}  // namespace

errors::Result<std::unique_ptr<config::Configuration>> NewKafkaConfigs(std::unique_ptr<tf::TransformedKafka> record) {
  auto configs = std::make_unique<KafkaConfigs>(std::move(record));
  if (auto ok = configs->Init(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<config::Configuration>(std::move(configs));
}

}  // namespace ostrel::config::kafka

#include "pkg/config/common/component.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/internal.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/config/common/rest_server.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::config::common {

namespace {

struct InterceptorTemplate {
  std::int64_t PublishMs = 0;
  std::vector<std::string> Configs;
};
OSTREL_TEMPLATE_FIELDS(InterceptorTemplate, PublishMs, Configs)

struct ServiceClientTemplate {
  std::string URL, MountPath, AuthenticationType;
  cred::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(ServiceClientTemplate, URL, MountPath, AuthenticationType, OAuthSettings)

const char kTokenUserLoginCallbackHandler[] =
    "sasl.login.callback.handler.class=example.ostrel.kafka.clients.plugins.auth.token.TokenUserLoginCallbackHandler\n";

}  // namespace

bool FipsEnabled(const std::optional<v1beta1::TLS>& tls) { return tls && tls->fips && tls->fips->enabled; }

std::string K8sInternalDomain(const v1beta1::ClusterDomain& domain) { return "svc." + domain.Domain(); }

std::string RestEndpoints(bool tls, int port) {
  return std::string(tls ? "https" : "http") + "://0.0.0.0:" + std::to_string(port);
}

ComponentOverrides ReadComponentOverrides(const std::optional<v1beta1::ConfigurationOverrides>& overrides,
                                          std::string heapSize, HeapTest test) {
  ComponentOverrides o;
  o.HeapSize = std::move(heapSize);
  if (!overrides) return o;
  if (!overrides->jvm.empty()) {
    const bool keepOut = test == HeapTest::kConfiguredOnly ? CheckIfHeapSizeIsConfiguredThroughOverrides(overrides->jvm)
                                                           : ShouldNotSetHeapSize(overrides->jvm);
    if (keepOut) o.HeapSize.clear();
    o.JVM = overrides->jvm;
  }
  if (!overrides->log4j.empty()) o.Log4j = overrides->log4j;
  if (!overrides->server.empty()) o.Server = overrides->server;
  return o;
}

errors::Result<std::string> ComponentJVMConfig(std::string_view componentType, const ComponentOverrides& overrides,
                                               const tf::AuthenticationConfig& restAuth,
                                               const tf::MetricsConfig& metrics) {
  auto jvm = JVMSettings(componentType, overrides.HeapSize, metrics);
  if (!jvm) return jvm;
  *jvm += JvmAuthLoginJaaSSetting(restAuth, BasicAuthJaaSFilePath);
  auto merged = overrides::Apply(*jvm, overrides.JVM, overrides::JVMConfigBlackList);
  if (!merged) return merged;
  return *merged + "\n";
}

errors::Result<std::string> MergeProperties(std::string_view text, const std::vector<std::string>& serverOverrides,
                                            const overrides::BlackList& blacklist) {
  auto merged = overrides::Apply(text, serverOverrides, blacklist);
  if (!merged) return merged;
  return *merged + "\n";
}

errors::Result<Files> ComponentSharedFiles(const ComponentFiles& files, const ComponentOverrides& overrides,
                                           const tf::AuthenticationConfig& restAuth, const tf::MetricsConfig& metrics,
                                           const std::function<errors::Result<std::string>()>& properties,
                                           const std::function<errors::Status(Files&)>& extra) {
  Files out;
  if (files.DiskAgent) {
    auto disk = DiskAgentSetting(files.DiskAgent->first, files.DiskAgent->second);
    if (!disk) return std::unexpected(disk.error());
    out[DiskUsageAgentConfigKey] = std::move(*disk);
  }
  auto jvm = ComponentJVMConfig(files.ComponentType, overrides, restAuth, metrics);
  if (!jvm) return std::unexpected(jvm.error());
  auto log4j = ParseLog4jTemplate(files.Log4jTemplate, overrides.Log4j);
  if (!log4j) return std::unexpected(log4j.error());
  auto props = properties();
  if (!props) return std::unexpected(props.error());
  auto exporter = JmxPrometheusExporterYaml(metrics.Prometheus);
  if (!exporter) return std::unexpected(exporter.error());
  auto jolokia = JolokiaConfig(metrics.Jolokia);
  if (!jolokia) return std::unexpected(jolokia.error());
  out[std::string(files.PropertiesKey)] = std::move(*props);
  out[JVMConfigKeyName] = std::move(*jvm);
  out[JMXExporterConfigKey] = std::move(*exporter);
  out[Log4jConfigKey] = std::move(*log4j);
  if (!jolokia->empty()) out[JolokiaConfigKey] = std::move(*jolokia);
  if (extra) {
    if (auto r = extra(out); !r) return std::unexpected(r.error());
  }
  auto jaas = RestServerPropertyJaaSSetting(files.RestAuthDir, restAuth);
  if (!jaas) return std::unexpected(jaas.error());
  if (!jaas->empty()) out[JaaSConfigFileKey] = std::move(*jaas);
  return out;
}

errors::Status AppendAll(std::string& out,
                         std::initializer_list<std::function<errors::Result<std::string>()>> steps) {
  for (const auto& step : steps) {
    auto part = step();
    if (!part) return std::unexpected(part.error());
    out += *part;
  }
  return {};
}

json::Raw PodSettings(const kube::ObjectMeta& meta, const v1beta1::ClusterDomain& domain) {
  json::Value settings = json::Value::object();
  settings["namespace"] = meta.namespace_;
  settings["k8sClusterDomain"] = K8sInternalDomain(domain);
  return json::Raw(std::move(settings));
}

errors::Result<Files> ComponentPodFiles(std::string_view programPath, const json::Raw& settings,
                                        const kube::ObjectMeta& meta) {
  tf::MaintenanceModeSettings maintenance{controller_pkg::annotations::GetPodsOnMaintenanceMode(meta.annotations),
                                          meta.name};
  return ParseJsonnetTemplate(programPath, settings, maintenance);
}

errors::Result<std::string> TollanPublicKeyPath(const tf::TollanToken& token) {
  const auto* pair = std::get_if<cred::TollanKeyPair>(&token.Object);
  if (pair == nullptr) return std::unexpected(errors::E(errors::KindInputValidationError, "tollan token key pair is missing"));
  return pair->TollanPublicKeyFileAbsolutePath;
}

errors::Result<RbacTemplate> NewRbacTemplate(const tf::TollanVanthDependencyConfig& tollan, bool fips) {
  auto key = TollanPublicKeyPath(tollan.TollanToken);
  if (!key) return std::unexpected(key.error());
  RbacTemplate t;
  t.FIPS = fips;
  t.TollanEndpoint = tollan.TollanEndpoint;
  t.TollanCredentialFullPath = TollanCredentialMountPath(tollan.TollanAuth);
  t.TollanPublicKeyPath = std::move(*key);
  t.AuthenticationType = tollan.TollanAuth.Type;
  t.TLS = tollan.TollanTLS.Enabled;
  t.CA = tollan.TollanTLS.CA;
  t.JksPasswordPath = tollan.TollanTLS.JksPasswordPath;
  t.TrustStorePath = tollan.TollanTLS.TrustStorePath;
  t.BouncyCastleTrustStorePath = tollan.TollanTLS.BouncyCastleTrustStorePath;
  t.OAuthSettings = GetOAuthSettings(tollan.TollanAuth);
  t.SsoProtocol = tollan.SsoProtocol;
  return t;
}

errors::Result<std::string> RenderRbac(std::string_view path, const tf::TollanVanthDependencyConfig& tollan, bool fips,
                                       const std::function<void(RbacTemplate&)>& adjust) {
  if (!tollan.Enabled) return std::string();
  auto t = NewRbacTemplate(tollan, fips);
  if (!t) return std::unexpected(t.error());
  if (adjust) adjust(*t);
  return Render(path, tmpl::ToValue(*t));
}

errors::Result<std::string> InterceptorSettings(std::string_view templatePath,
                                                const tf::TollanVanthDependencyConfig& tollan,
                                                const tf::InterceptorDependencyConfig& interceptor, bool fips) {
  if (!interceptor.Enabled) return std::string();
  std::string clients;
  const std::pair<const char*, const std::optional<tf::KafkaClientDependency>*> parts[] = {
      {"producer", &interceptor.Producer}, {"consumer", &interceptor.Consumer}, {"", &interceptor.Global}};
  for (const auto& [name, client] : parts) {
    if (!*client) continue;
    const auto& c = **client;
    auto text = KafkaClientSettings(tollan, c.Auth, c.TLS, c.BootstrapEndpoint, fips);
    if (!text) return text;
    const std::string prefix =
        *name ? std::string(name) + ".ostrel.monitoring.interceptor" : std::string("ostrel.monitoring.interceptor");
    if (!text->empty()) clients += AppendPrefixPerLine(prefix, *text);
    if (tollan.Enabled) clients += prefix + "." + kTokenUserLoginCallbackHandler;
  }
  auto head = Render(templatePath, tmpl::ToValue(InterceptorTemplate{interceptor.PublishMs, interceptor.Configs}));
  if (!head) return head;
  return *head + clients;
}

std::optional<ServiceCredential> TollanDefaultCredential(const tf::TollanVanthDependencyConfig& tollan,
                                                         std::string_view type) {
  if (!tollan.Enabled) return std::nullopt;
  return ServiceCredential{TollanCredentialMountPath(tollan.TollanAuth),
                           type.empty() ? tollan.TollanAuth.Type : std::string(type)};
}

errors::Result<std::string> ServiceClientSettings(std::string_view templatePath, std::string_view service,
                                                  const std::string& url, const tf::AuthenticationConfig& restAuth,
                                                  const tf::TLSConfig& restTLS,
                                                  const std::optional<ServiceCredential>& fallback,
                                                  const std::vector<std::string>& tlsPrefixes, bool fips) {
  ServiceClientTemplate t;
  bool mtls = false;
  if (fallback) {
    t.MountPath = fallback->MountPath;
    t.AuthenticationType = fallback->AuthenticationType;
  }
  if (restAuth.Enabled) {
    if (std::holds_alternative<cred::MutualTLS>(restAuth.Object)) {
      if (!restTLS.Enabled)
        return errors::Fail("missing tls configuration for mutual authentication for " + std::string(service));
      mtls = true;
    } else if (const auto* b = std::get_if<cred::BasicAuthentication>(&restAuth.Object)) {
      t.MountPath = b->FileAbsolutePath;
      t.AuthenticationType = b->Type;
    } else if (const auto* o = std::get_if<cred::OAuthRestAuthentication>(&restAuth.Object)) {
      t.MountPath = o->FileAbsolutePath;
      t.AuthenticationType = "oauth";
      t.OAuthSettings = o->OAuthSettings;
    } else {
      return errors::Fail(" " + restAuth.Type + " auth type for " + std::string(service) + " not supported");
    }
  }
  std::string tlsLines;
  if (restTLS.Enabled) {
    auto text = RestTLSClientSideSetting(mtls, restTLS, fips);
    if (!text) return text;
    for (const auto& prefix : tlsPrefixes) tlsLines += AppendPrefixPerLine(prefix, *text);
  }
  t.URL = url;
  auto head = Render(templatePath, tmpl::ToValue(t));
  if (!head) return head;
  return *head + tlsLines;
}

std::string BootstrapEndpointWithProtocol(bool tollan, std::string_view endpoint, const tf::AuthenticationConfig& auth,
                                          const tf::TLSConfig& tls) {
  const std::string bootstrap = KafkaBootstrapEndpoint(tollan, endpoint);
  const std::string protocol =
      tollan ? (tls.Enabled ? "SASL_SSL" : "SASL_PLAINTEXT") : KafkaSecurityProtocol(auth, tls);
  std::string out;
  for (const auto& part : gotext::Split(bootstrap, ',')) {
    if (!out.empty()) out += ',';
    out += protocol + "://" + part;
  }
  return out;
}

ExternalEndpointParts SplitExternalEndpoints(std::string_view endpoints, std::int32_t replicas) {
  const auto parts = gotext::Split(endpoints, ',');
  ExternalEndpointParts out;
  if (static_cast<std::int64_t>(parts.size()) < replicas) return out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const size_t colon = p.rfind(':');
    if (i > 0) {
      out.Hosts += ',';
      out.Ports += ',';
    }
    out.Hosts += colon == std::string::npos ? p : p.substr(0, colon);
    if (colon != std::string::npos) out.Ports += p.substr(colon + 1);
  }
  return out;
}

}  // namespace ostrel::config::common

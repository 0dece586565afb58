#include "platform/base64/base64.h"
#include "pkg/config/common/common.h"
#include "pkg/config/common/internal.h"

#include <cstdio>

#include "api/v1beta1/codec.h"
#include "pkg/common/settings.h"
#include "pkg/config/overrides/overrides.h"
#include "platform/json/json.h"

namespace ostrel::config::common {

using detail::FromTLS;
using detail::TlsTemplate;

namespace {

struct JvmTemplate {
  std::string HeapSize, ComponentType, Jolokia;
  tf::JMXAuthenticationConfig JMXAuthentication;
  tf::AccessControlConfig JMXAccessControl;
};
OSTREL_TEMPLATE_FIELDS(JvmTemplate, HeapSize, ComponentType, Jolokia, JMXAuthentication, JMXAccessControl)

// The TLS record's fields at top level, with the endpoint's mutual switch.
struct ExporterTemplate {
  std::string Rules, Whitelist, Blacklist;
  bool TLS = false;
};
OSTREL_TEMPLATE_FIELDS(ExporterTemplate, Rules, Whitelist, Blacklist, TLS)

struct DiskTemplate {
  std::string DiskData, ServiceName;
};
OSTREL_TEMPLATE_FIELDS(DiskTemplate, DiskData, ServiceName)

struct TelemetryTemplate {
  bool NotKafka = false;
  std::string MountPath, VersionPath;
  bool ProxyEnabled = false, ProxyCredentialRequired = false;
};
OSTREL_TEMPLATE_FIELDS(TelemetryTemplate, NotKafka, MountPath, VersionPath, ProxyEnabled, ProxyCredentialRequired)

struct MaintenanceTemplate {
  std::vector<std::string> Pods;  // JSON string literals
  std::string CrName;
};
OSTREL_TEMPLATE_FIELDS(MaintenanceTemplate, Pods, CrName)

struct Empty {};
OSTREL_TEMPLATE_FIELDS(Empty)

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string Base64(std::string_view in) { return base64::Encode(in); }

}  // namespace

const errors::ErrorValue& ErrorMissingTLS() {
  static const errors::ErrorValue e = errors::New("missing TLS configuration");
  return e;
}

errors::Result<std::string> JVMSettings(std::string_view componentType, std::string_view heapSize,
                                        const tf::MetricsConfig& metrics) {
  auto jolokia = JolokiaConfig(metrics.Jolokia);
  if (!jolokia) return std::unexpected(jolokia.error());
  JvmTemplate t{std::string(heapSize), std::string(componentType), *jolokia, metrics.JMX.Authentication,
                metrics.JMX.AccessControl};
  auto out = Render("common/templates/jvm.tmpl", tmpl::ToValue(t));
  if (!out) return out;
  auto jmx = JMXSettings(metrics.JMX);
  if (!jmx) return std::unexpected(jmx.error());
  if (!jmx->empty()) *out += *jmx;
  return out;
}

errors::Result<std::string> JMXSettings(const tf::JMXConfig& jmx) {
  return Render("common/templates/jmx.tmpl", tmpl::ToValue(FromTLS(jmx.TLS, jmx.MTLS)));
}

bool CheckIfHeapSizeParamsConfiguredToBeRemoved(const std::vector<std::string>& jvmOverrides) {
  for (const auto& o : jvmOverrides)
    if (o == "---Xmx" || o == "---Xms") return true;
  return false;
}

bool CheckIfHeapSizeIsConfiguredThroughOverrides(const std::vector<std::string>& jvmOverrides) {
  for (const auto& o : jvmOverrides) {
    if (o.find("-Xmx") != std::string::npos && o.find("---Xmx") == std::string::npos) return true;
    if (o.find("-Xms") != std::string::npos && o.find("---Xms") == std::string::npos) return true;
  }
  return false;
}

bool ShouldNotSetHeapSize(const std::vector<std::string>& jvmOverrides) {
  return CheckIfHeapSizeParamsConfiguredToBeRemoved(jvmOverrides) ||
         CheckIfHeapSizeIsConfiguredThroughOverrides(jvmOverrides);
}

std::string JvmAuthLoginJaaSSetting(const tf::AuthenticationConfig& auth, std::string_view path) {
  if (!auth.Enabled) return "";
  if (!std::holds_alternative<cred::BasicAuthentication>(auth.Object) &&
      !std::holds_alternative<cred::LdapAuthentication>(auth.Object))
    return "";
  return "-Djava.security.auth.login.config=" + std::string(path) + "\n";
}

std::string getJaaSMountPath(const std::optional<cred::JaaSPassThrough>& passThrough,
                             const std::optional<cred::JaaSConfig>& jaasConfig) {
  std::string path;
  if (cred::IsJaaSConfigSecretRef(jaasConfig)) path = jaasConfig->FileAbsolutePath;
  if (passThrough && passThrough->DirectoryPathEnabled) path = passThrough->DirectoryAbsolutePath;
  if (passThrough && cred::IsJaaSConfigSecretRef(passThrough->JaaSConfig)) path = passThrough->JaaSConfig->FileAbsolutePath;
  return path;
}

errors::Result<std::string> ZkJvmJaaSSetting(const tf::AuthenticationConfig& auth) {
  if (!auth.Enabled || auth.Type == "mtls") return std::string();
  const auto* digest = std::get_if<cred::DigestAuthentication>(&auth.Object);
  if (digest == nullptr) return std::string();
  std::string path = getJaaSMountPath(digest->JaaSPassThrough, digest->JaaSConfig);
  if (path.empty()) return std::string();
  return "-Djava.security.auth.login.config=" + path + "\n";
}

errors::Result<std::string> JmxPrometheusExporterYaml(const tf::PrometheusConfig& prometheus) {
  ExporterTemplate t;
  try {
    if (!prometheus.Whitelist.empty()) t.Whitelist = json::Marshal(json::Value(prometheus.Whitelist));
    if (!prometheus.Blacklist.empty()) t.Blacklist = json::Marshal(json::Value(prometheus.Blacklist));
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
  if (!prometheus.Rules.empty()) t.Rules = json::ToString(prometheus.Rules);
  t.TLS = prometheus.TLS.Enabled;
  return Render("common/templates/jmx-prometheus-exporter.tmpl", tmpl::ToValue(t));
}

errors::Result<std::string> JolokiaConfig(const tf::JolokiaConfig& jolokia) {
  TlsTemplate t = FromTLS(jolokia.TLS, jolokia.MTLS);
  t.AccessControl = jolokia.AccessControl;
  auto out = Render("common/templates/jolokia.tmpl", tmpl::ToValue(t));
  if (!out) return out;
  return std::string(TrimSpace(*out));
}

std::string JolokiaAccessControlConfig(std::string_view path) {
  auto out = Render(path, tmpl::ToValue(Empty{}));
  return out ? std::string(TrimSpace(*out)) : std::string();
}

std::string JMXAccessControlConfig(std::string_view path) {
  auto out = Render(path, tmpl::ToValue(Empty{}));
  if (!out) {
    std::fprintf(stderr,
                 "ERROR: Failed to load JMX access control template from %.*s: %s. This will result in an empty JMX "
                 "access control file and JVM startup failure.\n",
                 static_cast<int>(path.size()), path.data(), out.error().Text().c_str());
    return "";
  }
  return std::string(TrimSpace(*out));
}

bool JMXRequiresSecrets(const tf::JMXConfig& jmx) { return jmx.Authentication.Enabled || jmx.AccessControl.Enabled; }

errors::Result<std::string> ParseLog4jTemplate(std::string_view path, const std::vector<std::string>& log4jOverrides) {
  auto text = Render(path, tmpl::ToValue(Empty{}));
  if (!text) return text;
  auto merged = overrides::Apply(*text, log4jOverrides, overrides::Log4jConfigBlackList);
  if (!merged) return merged;
  return *merged + "\n";
}

errors::Result<std::string> DiskAgentSetting(std::string_view serviceName, std::string_view dataMountPath) {
  return Render("common/templates/disk-usage.tmpl",
                tmpl::ToValue(DiskTemplate{std::string(dataMountPath), std::string(serviceName)}));
}

errors::Result<std::string> CreateOstrelTelemetryProperty(bool isKafka, const tf::OstrelTelemetryConfig& telemetry) {
  if (!telemetry.Enabled) return std::string();
  TelemetryTemplate t{!isKafka, telemetry.FileAbsolutePath, "/mnt/config/init/" + OperatorConfigKey,
                      telemetry.ProxyEnabled, telemetry.ProxyCredentialRequired};
  return Render("common/templates/telemetry.tmpl", tmpl::ToValue(t));
}

errors::Result<std::string> PasswordEncoderSetting(const tf::PasswordEncoderConfig* encoder) {
  if (encoder == nullptr) return std::unexpected(errors::New("password encoder settings are required"));
  return Render("common/templates/password-encoder.tmpl", tmpl::ToValue(*encoder));
}

errors::Result<std::string> GetMaintenanceModeSettings(const tf::MaintenanceModeSettings& maintenance) {
  MaintenanceTemplate t;
  t.CrName = maintenance.CrName;
  for (const auto& pod : maintenance.Pods) {
    if (!pod.starts_with(maintenance.CrName))
      return std::unexpected(errors::New("pod name " + pod + " in maintenanceModeSettings should start with " +
                                         maintenance.CrName));
    // Pod names come from a user annotation: written as JSON strings so that a
    // quote or backslash cannot break the document.
    try {
      t.Pods.push_back(json::Marshal(json::Value(pod)));
    } catch (const std::exception& e) {
      return std::unexpected(errors::New(e.what()));
    }
  }
  return Render("common/templates/maintenance-mode.tmpl", tmpl::ToValue(t));
}

std::string OperatorConfigs() {
  return "version=" + ostrel::common::OperatorVersion() + "\nk8sVersion=" + ostrel::common::KubernetesVersion();
}

errors::Result<Files> ParseJsonnetTemplate(std::string_view path, const json::Raw& settings,
                                           const tf::MaintenanceModeSettings& maintenance) {
  auto program = Render(path, tmpl::ToValue(Empty{}));
  if (!program) return std::unexpected(program.error());
  std::string data;
  try {
    data = json::Marshal(settings.Get());
  } catch (const std::exception&) {
    return std::unexpected(errors::New("error marshalling jsonnet data"));
  }
  auto mm = GetMaintenanceModeSettings(maintenance);
  if (!mm) return std::unexpected(mm.error());
  Files files;
  files[JsonnetTemplateKey] = Base64(*program);
  files[JsonnetDataKey] = Base64(data);
  files[OperatorConfigKey] = OperatorConfigs();
  files[MaintenanceModeConfigKey] = std::move(*mm);
  return files;
}

}  // namespace ostrel::config::common

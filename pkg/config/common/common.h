#pragma once
// Configuration fragments every component builder shares: JVM options with
// JMX, the JMX exporter, Jolokia, access-control files, log4j, the disk-usage
// agent, telemetry, the password encoder, the JAAS path rules and the pod
// settings package of the init ConfigMap.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/transformed/transformed.h"
#include "pkg/config/config.h"
#include "pkg/errors/errors.h"
#include "platform/json/raw.h"

namespace ostrel::config::common {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// File names of the shared and init ConfigMaps.
inline const std::string JVMConfigKeyName = "jvm.config";
inline const std::string Log4jConfigKey = "log4j.properties";
inline const std::string JMXExporterConfigKey = "jmx-exporter.yaml";
inline const std::string JolokiaConfigKey = "jolokia.config";
inline const std::string DiskUsageAgentConfigKey = "disk-usage-agent.properties";
inline const std::string JaaSConfigFileKey = "jaas-config.file";
inline const std::string OperatorConfigKey = "operator.config";
inline const std::string MaintenanceModeConfigKey = "maintenance_mode.config";
inline const std::string JsonnetTemplateKey = "template.jsonnet";
inline const std::string JsonnetDataKey = "data.json";
inline const std::string JMXAccessControlDefaultFile = "common/templates/jmx-access-control.tmpl";
inline const std::string BasicAuthJaaSFilePath = "/mnt/config/shared/" + JaaSConfigFileKey;

// "missing TLS configuration": mutual TLS asked for without TLS.
const errors::ErrorValue& ErrorMissingTLS();

// JVM options (one a line) with the JMX lines; callers append their own lines,
// merge with the JVM overrides and add a final newline.
errors::Result<std::string> JVMSettings(std::string_view componentType, std::string_view heapSize,
                                        const tf::MetricsConfig& metrics);
errors::Result<std::string> JMXSettings(const tf::JMXConfig& jmx);

bool CheckIfHeapSizeParamsConfiguredToBeRemoved(const std::vector<std::string>& jvmOverrides);
bool CheckIfHeapSizeIsConfiguredThroughOverrides(const std::vector<std::string>& jvmOverrides);
bool ShouldNotSetHeapSize(const std::vector<std::string>& jvmOverrides);

// "-Djava.security.auth.login.config=<path>\n" for basic or LDAP logins, else "".
std::string JvmAuthLoginJaaSSetting(const tf::AuthenticationConfig& auth, std::string_view path);
// The same line for a ZooKeeper digest login with a mounted JAAS file.
errors::Result<std::string> ZkJvmJaaSSetting(const tf::AuthenticationConfig& auth);
// The mounted JAAS file path; the last rule that applies wins.
std::string getJaaSMountPath(const std::optional<cred::JaaSPassThrough>& passThrough,
                             const std::optional<cred::JaaSConfig>& jaasConfig);

errors::Result<std::string> JmxPrometheusExporterYaml(const tf::PrometheusConfig& prometheus);
// Jolokia agent options, trimmed; empty when neither TLS nor a policy is set.
errors::Result<std::string> JolokiaConfig(const tf::JolokiaConfig& jolokia);
// Access-control files: never fail; a failure gives the empty text (the JMX
// variant reports it on standard error).
std::string JolokiaAccessControlConfig(std::string_view path);
std::string JMXAccessControlConfig(std::string_view path);
bool JMXRequiresSecrets(const tf::JMXConfig& jmx);

// The component's log4j file merged with the log4j overrides, newline-ended.
errors::Result<std::string> ParseLog4jTemplate(std::string_view path, const std::vector<std::string>& log4jOverrides);
errors::Result<std::string> DiskAgentSetting(std::string_view serviceName, std::string_view dataMountPath);
errors::Result<std::string> CreateOstrelTelemetryProperty(bool isKafka, const tf::OstrelTelemetryConfig& telemetry);
// Requires a present record.
errors::Result<std::string> PasswordEncoderSetting(const tf::PasswordEncoderConfig* encoder);

// The pod settings package of the init ConfigMap: "template.jsonnet" (base64
// of the program), "data.json" (base64 of the settings' JSON), "operator.config"
// and "maintenance_mode.config".
errors::Result<Files> ParseJsonnetTemplate(std::string_view path, const json::Raw& settings,
                                           const tf::MaintenanceModeSettings& maintenance);
errors::Result<std::string> GetMaintenanceModeSettings(const tf::MaintenanceModeSettings& maintenance);
// "version=<operator version>\nk8sVersion=<Kubernetes version>", the versions
// the manager's start-up records (pkg/common/settings.h).
std::string OperatorConfigs();

}  // namespace ostrel::config::common

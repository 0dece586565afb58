#pragma once
// What the dynamic configuration workflow and the Kafka reconciler share:
// the broker settings that change without a restart ("kafka-dynamic.properties"
// of the shared ConfigMap), the TLS Secrets their file paths point into, the
// annotations that record those Secrets and the last applied state, the
// switches of the check after each broker update, and reading a Secret's
// hash record and the brokers' client listener settings.
//
// Setting an annotation changes the resource (its JSON document) in memory
// only; the caller stores it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::workflow::configure::util {

inline constexpr char DynamicConfigsFileName[] = "kafka-dynamic.properties";
inline constexpr char DynamicConfigsSecretsAnnotation[] = "platform.ostrel.example/dynamic-configs-secrets";
inline constexpr char DynamicConfigsLastAppliedAnnotation[] = "platform.ostrel.example/dynamic-configs-last-applied";
inline constexpr char BrokerPostCheckAnnotation[] = "platform.ostrel.example/broker-postcheck";
inline constexpr char BrokerPostCheckDelayAnnotation[] = "platform.ostrel.example/broker-postcheck-delay-seconds";
inline constexpr std::int64_t DefaultBrokerValidationDelayInSeconds = 60;
inline constexpr char SSLCertsMountPath[] = "/mnt/sslcerts";

using ConfigMap = std::map<std::string, std::string>;

// The settings of "kafka-dynamic.properties"; none for an absent ConfigMap.
errors::Result<ConfigMap> GetDynamicConfigs(const nlohmann::ordered_json* sharedConfigMap);
// The Secrets the settings' file paths point into, each once, sorted.
errors::Result<std::vector<std::string>> GetSecretsForDynamicConfigs(const ConfigMap& configs, bool generatedCerts,
                                                                     std::string_view name);
// With dynamic configuration on, records those Secrets (joined with ",")
// under DynamicConfigsSecretsAnnotation; an empty list changes nothing.
errors::Status SetAnnotationForDynamicConfigsSecrets(const nlohmann::ordered_json* sharedConfigMap,
                                                     bool generatedCerts, nlohmann::ordered_json& resource,
                                                     const log::Logger& log);
// Whether a changed Secret is one of the dynamic settings' (then it does
// not roll the brokers); never one of the resource's own global key stores.
bool IsDynamicConfigSecret(const nlohmann::ordered_json& resource, std::string_view secretName);
bool DynamicConfigAlreadyApplied(const nlohmann::ordered_json& resource, const std::vector<std::string>& expected);
void SetLastAppliedDynamicConfigs(nlohmann::ordered_json& resource, const std::vector<std::string>& expected);
bool ShouldValidateBrokers(const nlohmann::ordered_json& resource);
std::int64_t GetBrokerValidationDelay(const nlohmann::ordered_json& resource);
// The "secretHash" of the Secret's "secretHash.json".
errors::Result<std::string> GetSecretHashForSecret(const kube::Reader& c, std::string_view ns, std::string_view name);
// The "listenerConfigs" of the Secret's "kafka-go.json".
errors::Result<ConfigMap> GetListenerConfigDataFromSecret(const kube::Reader& c, std::string_view ns,
                                                          std::string_view name);
// "<name>-generated-jks" with generated certificates, else "<name>-pkcs12".
std::string GetGlobalTLSSecretName(bool generatedCerts, std::string_view name);

// The file path of a setting's value ("${file:path:key}" or a plain path).
errors::Result<std::string> configPath(std::string_view value);

}  // namespace ostrel::workflow::configure::util

#pragma once
// The telemetry collaborator: whether a component reports usage metrics to
// the maker's collector and where its pods find the credentials. When the
// operator keeps its credentials Secret in its own namespace and the resource
// lives elsewhere, the Secret is copied into the resource's namespace and kept
// current.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/v1beta1/types.h"
#include "pkg/common/settings.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::telemetry {

namespace tf = ::ostrel::common::transformed;

class OstrelTelemetry {
 public:
  virtual ~OstrelTelemetry() = default;

  virtual errors::Result<tf::OstrelTelemetryConfig> LoadTelemetry(
      const std::optional<v1beta1::OstrelTelemetry>& section, const std::map<std::string, std::string>& annotations) = 0;
};

inline constexpr char TelemetrySecretAnnotation[] = "zephon.platform.ostrel.example/vanth-telemetry-secret";
inline constexpr char TelemetryProxyEnabledAnnotation[] = "zephon.platform.ostrel.example/vanth-telemetry-proxy-enabled";
inline constexpr char TelemetryProxyCredentialRequiredAnnotation[] =
    "zephon.platform.ostrel.example/vanth-telemetry-proxy-credential-required";
inline constexpr char TelemetryKey[] = "telemetry.txt";
inline constexpr char TelemetryMountPath[] = "/mnt/secrets/telemetry";

// The process-wide values the collaborator reads.
struct Settings {
  common::TelemetrySettings telemetry;
  std::string operatorNamespace;
};
// The values read at start-up (common::Telemetry(), common::OperatorNamespace()).
Settings ProcessSettings();

class telemetry final : public OstrelTelemetry {
 public:
  telemetry(const kube::Writer& client, secrets::Resource obj, log::Logger log, Settings settings = ProcessSettings())
      : client_(client), obj_(std::move(obj)), log_(std::move(log)), settings_(std::move(settings)) {}

  errors::Result<tf::OstrelTelemetryConfig> LoadTelemetry(const std::optional<v1beta1::OstrelTelemetry>& section,
                                                          const std::map<std::string, std::string>& annotations) override;
  // The data of the operator's telemetry Secret in the namespace.
  errors::Result<std::map<std::string, std::string>> getTelemetryData(const std::string& ns) const;

 private:
  // Creates or refreshes the copy of the operator's Secret in the resource's
  // namespace.
  errors::Status CopyOperatorSecret(const std::string& name) const;

  const kube::Writer& client_;
  secrets::Resource obj_;
  log::Logger log_;
  Settings settings_;
};

// `client` must outlive the collaborator.
std::unique_ptr<OstrelTelemetry> New(const kube::Writer& client, secrets::Resource obj, log::Logger log);

}  // namespace ostrel::transformers::telemetry

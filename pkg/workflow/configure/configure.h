#pragma once
// The dynamic configuration workflow's interface: with dynamic configuration
// on for a running Kafka cluster, changed broker settings that point into
// TLS Secrets are applied without a restart once every broker sees the new
// Secrets (configure/kafka implements it).

#include <string>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "platform/json/raw.h"

namespace ostrel::workflow::configure {

inline constexpr char ClusterConfigureCondition[] = "platform.ostrel.example/cluster-configure";
// The reasons of the Kafka reconciler's enable-dynamic-configs condition.
inline const std::string ConfigureDisabledReason =
    "annotation platform.ostrel.example/enable-dynamic-configs value is not true";
inline const std::string ConfigureEnabledReason =
    "annotation platform.ostrel.example/enable-dynamic-configs value is true";

class Configure {
 public:
  virtual ~Configure() = default;
  virtual v1beta1::Condition GetCondition() const = 0;
  // Both take the Kafka resource (its JSON document).
  virtual errors::Status HandleConfigure(const http::RequestContext& ctx, nlohmann::ordered_json& kafka) = 0;
  virtual errors::Status SetupConfigure(const http::RequestContext& ctx, nlohmann::ordered_json& kafka) = 0;
};

}  // namespace ostrel::workflow::configure

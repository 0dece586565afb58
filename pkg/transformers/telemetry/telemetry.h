#pragma once
// The telemetry collaborator: the telemetry reporter settings of a component.
// It may create or update the telemetry Secret in the resource's namespace.

#include <map>
#include <optional>
#include <string>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"

namespace ostrel::transformers::telemetry {

namespace tf = ::ostrel::common::transformed;

class OstrelTelemetry {
 public:
  virtual ~OstrelTelemetry() = default;

  virtual errors::Result<tf::OstrelTelemetryConfig> LoadTelemetry(
      const std::optional<v1beta1::OstrelTelemetry>& section, const std::map<std::string, std::string>& annotations) = 0;
};

}  // namespace ostrel::transformers::telemetry

#pragma once
// The metrics collaborator: the JMX, Jolokia and Prometheus endpoints of a
// component.

#include <optional>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"

namespace ostrel::transformers::metrics {

namespace tf = ::ostrel::common::transformed;

class Metrics {
 public:
  virtual ~Metrics() = default;

  // serverTLS is the global TLS of the endpoints' client-side TLS; without a
  // section every field is zero.
  virtual errors::Result<tf::MetricsConfig> ConfigureMetrics(const std::optional<v1beta1::Metrics>& section,
                                                             const tf::TLSConfig& serverTLS) = 0;
};

}  // namespace ostrel::transformers::metrics

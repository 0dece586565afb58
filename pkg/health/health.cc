/*
 * Each checker is a stateless lambda that counts the probe and answers with an empty string,
 * whatever the request holds.
 */
#include "pkg/health/health.h"

#include "pkg/metrics/metrics.h"

namespace ostrel::health {

ctrl::Checker GetLivenessCheck() {
  return [](const ctrl::HttpRequest&) {
    metrics::LivenessProbeCounter.Add(1);
    return std::string();
  };
}

ctrl::Checker GetReadinessCheck() {
  return [](const ctrl::HttpRequest&) {
    metrics::ReadinessProbeCounter.Add(1);
    return std::string();
  };
}

}  // namespace ostrel::health

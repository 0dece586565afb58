#include "pkg/health/health.h"

namespace ostrel::health {

ctrl::Checker GetLivenessCheck() {
  return [](const ctrl::HttpRequest&) { return std::string(); };
}

ctrl::Checker GetReadinessCheck() {
  return [](const ctrl::HttpRequest&) { return std::string(); };
}

}  // namespace ostrel::health

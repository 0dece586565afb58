#pragma once
// The manager's liveness and readiness checks: both always healthy; each
// call adds 1 to its probe counter.

#include "platform/ctrl/healthz.h"

namespace ostrel::health {

ctrl::Checker GetLivenessCheck();
ctrl::Checker GetReadinessCheck();

}  // namespace ostrel::health

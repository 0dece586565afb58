#pragma once
// The operator's profiling server on ":6060" (handlers of platform/pprof).

#include "pkg/log/log.h"

namespace ostrel::pprof {

// Starts the profiling task and returns at once. The task logs "PPROF
// started" at debug level and serves until the process ends; when the port is
// taken or the server stops, only the task ends, without a record.
void Register(const log::Logger& log);

}  // namespace ostrel::pprof

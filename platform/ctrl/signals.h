#pragma once
// SIGINT/SIGTERM handling: the first signal requests a stop of the returned
// source; a second one ends the process at once with exit code 1.

#include <stop_token>

namespace ostrel::ctrl {

// Installs the handlers (once per process) and returns the source the first
// signal stops.
std::stop_source SetupSignalHandler();

}  // namespace ostrel::ctrl

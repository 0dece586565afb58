#pragma once
// Profiling handlers under "/debug/pprof/": the index, the command line, a CPU
// profile over N seconds and a heap profile (gperftools formats, read by
// pprof/google-pprof), symbol lookup, and a dump of the process's threads.
// CPU and heap profiles need gperftools, which sanitizer builds leave out; there
// those two answer 501.

#include "platform/ctrl/http_server.h"

namespace ostrel::pprof {

// Registers the handlers on the server.
void Install(ctrl::HttpServer& srv);

// Whether CPU and heap profiles are available in this build.
bool ProfilesAvailable();

}  // namespace ostrel::pprof

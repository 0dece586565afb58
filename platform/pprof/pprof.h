#pragma once
// Profiling handlers under "/debug/pprof/": the index, the command line, a CPU
// profile over N seconds and a heap profile (gperftools formats, read by
// pprof/google-pprof), symbol lookup, and a dump of the process's threads.
// CPU and heap profiles need gperftools, which sanitizer builds leave out; there
// those two answer 501.

#include <cstddef>

#include "platform/ctrl/http_server.h"

namespace ostrel::pprof {

// Registers the handlers on the server.
void Install(ctrl::HttpServer& srv);

// Whether CPU and heap profiles are available in this build.
bool ProfilesAvailable();

// Settings of gperftools' allocator for a long-running process that holds
// caches: pages freed to its page heap go back to the system at once (not
// kept for reuse), and the threads' own free lists share at most
// `threadCacheBytes` (the library's default is 32 MiB, which many threads
// fill with freed memory that no other thread can use). A no-op in builds
// without gperftools. Environment settings of the library win
// (TCMALLOC_AGGRESSIVE_DECOMMIT, TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES).
void TuneAllocator(std::size_t threadCacheBytes = 4u << 20);

}  // namespace ostrel::pprof

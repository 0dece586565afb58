#pragma once
// Profiling handlers under "/debug/pprof/": the index, the command line, a CPU
// profile over N seconds and a heap profile (gperftools formats, read by
// pprof/google-pprof), symbol lookup, a dump of the process's threads and a
// trace of them (trace.cc). CPU and heap profiles need gperftools, which
// sanitizer builds leave out; there those two answer 501. Beside them
// "/debug/vars" (the process's variables as JSON) and, to callers on a
// loopback address only (others get 403), "/debug/requests" and
// "/debug/events" (what the HTTP layers recorded in platform/httptrace).
// There is no authentication: whoever reaches the port reads them.

#include <cstddef>
#include <string_view>

#include "platform/ctrl/http_server.h"

namespace ostrel::pprof {

// Registers the handlers on the server.
void Install(ctrl::HttpServer& srv);

// "/debug/pprof/trace?seconds=N" (a decimal number; default 1): every 10 ms
// the processor time of each thread of the process, the intervals in which
// it grew as "running" slices, and the HTTP requests recorded in the window
// on the threads that made or served them; Trace Event Format JSON (the
// trace viewers' format). One trace at a time; another answers 500.
ctrl::HttpResponse Trace(const ctrl::HttpRequest& req);
// "/debug/vars": the command line, memory statistics (the kernel's and the
// allocator's), process statistics (threads, open files, processor time,
// faults), the API requests sent by verb and the HTTP requests by family.
ctrl::HttpResponse Vars(const ctrl::HttpRequest& req);
// "/debug/requests" and "/debug/events": text pages, 403 to callers whose
// address is not a loopback address.
ctrl::HttpResponse RequestsPage(const ctrl::HttpRequest& req);
ctrl::HttpResponse EventsPage(const ctrl::HttpRequest& req);
// Whether a peer address ("127.0.0.1", "::1", "[::1]", "::ffff:127.0.0.1")
// is a loopback address; names are not resolved.
bool IsLoopback(std::string_view address);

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

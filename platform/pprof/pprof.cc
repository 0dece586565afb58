/*
 * Answers the profiling requests and registers the whole set of debug pages on a server. Install
 * is the entry point: it binds paths to the handlers here and to Trace, Vars, RequestsPage and
 * EventsPage, which are defined in the sibling files. Profile and Heap exist in two forms, chosen
 * by OSTREL_HAVE_GPERFTOOLS, under the same names, so the registration does not depend on the
 * build. The handlers build their answer afresh per request; the state they share here is the lock
 * that admits one CPU profile at a time.
 */
#include "platform/pprof/pprof.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#ifdef OSTREL_HAVE_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace ostrel::pprof {
namespace {

// An unreadable file gives "". Threads relies on this: a thread can end between the directory
// listing and the reads, and is then listed with an empty name and the state '?'.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ctrl::HttpResponse Text(std::string body, int status = 200) {
  ctrl::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ctrl::HttpResponse Index(const ctrl::HttpRequest&) {
  ctrl::HttpResponse r;
  r.content_type = "text/html; charset=utf-8";
  // The links without a leading slash are relative, so they resolve under "/debug/pprof/" because
  // that path ends in a slash.
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n"
      "<tr><td><a href='cmdline'>cmdline</a></td><td>The command line of the program</td></tr>\n"
      "<tr><td><a href='goroutine?debug=1'>goroutine</a></td><td>The threads of the program and their states</td></tr>\n"
      "<tr><td><a href='heap'>heap</a></td><td>A sampling of live memory allocations</td></tr>\n"
      "<tr><td><a href='profile'>profile</a></td><td>CPU profile; ?seconds=N sets the duration (default 30)</td></tr>\n"
      "<tr><td><a href='symbol'>symbol</a></td><td>Symbol lookup of program addresses</td></tr>\n"
      "<tr><td><a href='trace'>trace</a></td><td>What each thread ran and the HTTP requests made or served; "
      "?seconds=N sets the duration (default 1)</td></tr>\n"
      "</table>\n<br>\n<a href='/debug/vars'>/debug/vars</a>: the process's variables<br>\n"
      "<a href='/debug/requests'>/debug/requests</a>, <a href='/debug/events'>/debug/events</a>: "
      "recent HTTP requests and events (local callers only)\n</body></html>\n";
  return r;
}

ctrl::HttpResponse Cmdline(const ctrl::HttpRequest&) {
  std::string raw = ReadFile("/proc/self/cmdline");
  // The final NUL goes, while those between the arguments stay, so a reader can still split the
  // line where an argument contains blanks.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return Text(raw);
}

// One line per thread: id, name and state, in the manner of a task dump.
ctrl::HttpResponse Threads(const ctrl::HttpRequest&) {
  std::string out;
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm = ReadFile(base + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::string stat = ReadFile(base + "/stat");
      auto paren = stat.rfind(')');
      // The state letter follows ") " after the thread name. Searching from the end matters
      // because a name may contain ')': in "12 (a) b) S 1" the last one leads to 'S'.
      char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
      out += "thread " + std::string(e->d_name) + " [" + comm + "] state " + state + "\n";
      ++count;
    }
    closedir(d);
  }
  return Text("threads: total " + std::to_string(count) + "\n" + out);
}

ctrl::HttpResponse Symbol(const ctrl::HttpRequest& req) {
  // GET: tell that symbols are served; with ?addr=0x... (one or more, "+"-separated) resolve them.
  auto it = req.params.find("addr");
  // A count above 0 tells pprof tools that they may ask this address for symbols.
  if (it == req.params.end()) return Text("num_symbols: 1\n");
  std::string out;
  std::stringstream ss(it->second);
  std::string item;
  while (std::getline(ss, item, '+')) {
    // Base 16 accepts the digits with or without "0x". Text that is no hex number becomes address
    // 0.
    void* addr = reinterpret_cast<void*>(std::strtoull(item.c_str(), nullptr, 16));
    Dl_info info{};
    const char* name = dladdr(addr, &info) && info.dli_sname ? info.dli_sname : "??";
    out += item + " " + name + "\n";
  }
  return Text(out);
}

#ifdef OSTREL_HAVE_GPERFTOOLS
std::mutex cpu_mu;  // one CPU profile per process at a time

ctrl::HttpResponse Profile(const ctrl::HttpRequest& req) {
  int seconds = 30;
  if (auto it = req.params.find("seconds"); it != req.params.end()) {
    // atoi gives 0 for text that is no number, which falls back to 30 like a negative value does;
    // "1.5" gives 1.
    seconds = std::atoi(it->second.c_str());
    if (seconds <= 0) seconds = 30;
  }
  // Not waiting for the lock means a second caller learns at once that a profile is running. The
  // lock is held until the return, so it also covers reading and removing the file.
  std::unique_lock lock(cpu_mu, std::try_to_lock);
  if (!lock) return Text("Could not enable CPU profiling: profiling already in use\n", 500);
  // mkstemp writes the chosen name over the X's, so this must be a writable array. The descriptor
  // is closed straight away because the profiler opens the file by name.
  char path[] = "/tmp/ostrel-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Text("Could not enable CPU profiling: no temporary file\n", 500);
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    return Text("Could not enable CPU profiling\n", 500);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes out the samples still in memory, so it has to come before the file is read,
  // and the file can be removed after that.
  ProfilerStop();
  ctrl::HttpResponse r;
  r.content_type = "application/octet-stream";
  r.headers["Content-Disposition"] = "attachment; filename=\"profile\"";
  r.body = ReadFile(path);
  unlink(path);
  return r;
}

ctrl::HttpResponse Heap(const ctrl::HttpRequest&) {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  ctrl::HttpResponse r;
  r.content_type = "application/octet-stream";
  r.headers["Content-Disposition"] = "attachment; filename=\"heap\"";
  r.body = sample;
  return r;
}
#else
ctrl::HttpResponse Profile(const ctrl::HttpRequest&) {
  return Text("CPU profiles are not available in this build\n", 501);
}
ctrl::HttpResponse Heap(const ctrl::HttpRequest&) {
  return Text("heap profiles are not available in this build\n", 501);
}
#endif

}  // namespace

bool ProfilesAvailable() {
#ifdef OSTREL_HAVE_GPERFTOOLS
  return true;
#else
  return false;
#endif
}

void Install(ctrl::HttpServer& srv) {
  srv.Handle("/debug/pprof/cmdline", Cmdline);
  srv.Handle("/debug/pprof/profile", Profile);
  srv.Handle("/debug/pprof/heap", Heap);
  srv.Handle("/debug/pprof/symbol", Symbol);
  // Go's pprof asks for "goroutine" and "threadcreate"; here both names give the list of native
  // threads.
  srv.Handle("/debug/pprof/goroutine", Threads);
  srv.Handle("/debug/pprof/threadcreate", Threads);
  srv.Handle("/debug/pprof/trace", Trace);
  srv.Handle("/debug/pprof/", Index);
  srv.Handle("/debug/vars", Vars);
  srv.Handle("/debug/requests", RequestsPage);
  srv.Handle("/debug/events", EventsPage);
}

void TuneAllocator(std::size_t threadCacheBytes) {
#ifdef OSTREL_HAVE_GPERFTOOLS
  MallocExtension* m = MallocExtension::instance();
  // The mere presence of the variable counts: one set to an empty string also keeps the library's
  // own setting.
  if (std::getenv("TCMALLOC_AGGRESSIVE_DECOMMIT") == nullptr)
    m->SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") == nullptr)
    m->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", threadCacheBytes);
#else
  (void)threadCacheBytes;
#endif
}

}  // namespace ostrel::pprof

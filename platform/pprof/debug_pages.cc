// "/debug/vars" (the process's variables as JSON) and, for callers on a
// loopback address only, "/debug/requests" and "/debug/events" (what the
// HTTP layers recorded in platform/httptrace, as text).
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/httptrace/httptrace.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "platform/pprof/pprof.h"

#ifdef OSTREL_HAVE_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#endif

namespace ostrel::pprof {
namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives "".
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Skipping names that begin with a dot drops "." and "..". A directory that cannot be opened
// counts as 0.
std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The kernel ends arguments with a NUL, so "a\0b\0" gives ["a", "b"]: the first piece ends at 1,
// the next starts at 2, and at 4 the text is used up. An empty argument stays as "", and a last
// piece without its NUL runs to the end of the text.
json::Value CommandLine() {
  json::Value out = json::Value::array();
  const std::string raw = ReadAll("/proc/self/cmdline");
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t nul = raw.find('\0', at);
    const std::size_t end = nul == std::string::npos ? raw.size() : nul;
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The kernel's view of the process's memory ("/proc/self/status", in bytes)
// and the allocator's own.
json::Value MemoryStatistics() {
  json::Value out = json::Value::object();
  std::istringstream status(ReadAll("/proc/self/status"));
  static constexpr std::pair<const char*, const char*> kKernel[] = {
      {"VmSize", "virtualBytes"}, {"VmRSS", "residentBytes"},     {"VmHWM", "residentPeakBytes"},
      {"RssAnon", "residentAnonymousBytes"}, {"RssFile", "residentFileBytes"}, {"VmData", "dataBytes"}};
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The whole text before the colon has to equal the key. The kernel gives these values in kB:
    // for "VmRSS:  1234 kB" strtoull skips the blanks, stops after the digits, and 1234 * 1024
    // gives 1263616 bytes. A key the kernel does not list is absent from the result, not 0.
    for (const auto& [key, name] : kKernel)
      if (line.compare(0, colon, key) == 0) out[name] = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024;
  }
#ifdef OSTREL_HAVE_GPERFTOOLS
  out["allocator"] = "tcmalloc";
  static constexpr std::pair<const char*, const char*> kTcmalloc[] = {
      {"generic.current_allocated_bytes", "allocatedBytes"},
      {"generic.heap_size", "heapBytes"},
      {"tcmalloc.pageheap_free_bytes", "pageHeapFreeBytes"},
      {"tcmalloc.pageheap_unmapped_bytes", "pageHeapUnmappedBytes"},
      {"tcmalloc.central_cache_free_bytes", "centralCacheFreeBytes"},
      {"tcmalloc.current_total_thread_cache_bytes", "threadCacheBytes"}};
  for (const auto& [property, name] : kTcmalloc) {
    std::size_t v = 0;
    // A property this tcmalloc does not know is left out, so a reader can tell "unknown" from 0.
    if (MallocExtension::instance()->GetNumericProperty(property, &v)) out[name] = v;
  }
#else
  out["allocator"] = "malloc";
  const struct mallinfo2 mi = mallinfo2();
  // Blocks that malloc maps directly with mmap are counted in `hblkhd`, outside both `uordblks`
  // and `arena`. Without adding it here and to the heap size, large allocations would be missing
  // from both figures.
  out["allocatedBytes"] = mi.uordblks + mi.hblkhd;
  out["heapBytes"] = mi.arena + mi.hblkhd;
  out["freeBytes"] = mi.fordblks;
#endif
  return out;
}

json::Value ProcessStatistics() {
  json::Value out = json::Value::object();
  out["pid"] = getpid();
  out["threads"] = CountEntries("/proc/self/task");
  // The count includes the descriptor that opendir itself holds while the directory is read.
  out["openFiles"] = CountEntries("/proc/self/fd");
  // Field 22 of "stat" is the start, in clock ticks after boot.
  const std::string stat = ReadAll("/proc/self/stat");
  double uptime = 0;
  if (std::sscanf(ReadAll("/proc/uptime").c_str(), "%lf", &uptime) == 1) {
    // Field 2 is the thread name in parentheses and may itself hold blanks and ')', so splitting
    // starts after the last ')'. Two characters on is field 3, the state, hence the loop's count
    // from 3. An unreadable file leaves `startTicks` at 0 and "uptimeSeconds" out.
    const auto paren = stat.rfind(')');
    std::istringstream fields(paren == std::string::npos ? std::string() : stat.substr(paren + 2));
    std::string f;
    unsigned long long startTicks = 0;
    for (int i = 3; fields >> f; ++i)
      if (i == 22) {
        startTicks = std::strtoull(f.c_str(), nullptr, 10);
        break;
      }
    // With an uptime of 5000.25 s, a start at tick 450000 and 100 ticks a second, the process has
    // run 5000.25 - 4500 = 500.25 s. Rounding to hundredths removes the binary noise of the
    // subtraction from the JSON text.
    if (startTicks > 0)
      // Both readings step by hundredths of a second.
      out["uptimeSeconds"] =
          std::round((uptime - static_cast<double>(startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK))) * 100) / 100;
  }
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    out["userSeconds"] = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    out["systemSeconds"] = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    out["minorFaults"] = ru.ru_minflt;
    out["majorFaults"] = ru.ru_majflt;
    out["voluntaryContextSwitches"] = ru.ru_nvcsw;
    out["involuntaryContextSwitches"] = ru.ru_nivcsw;
  }
  return out;
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  // Seconds and fraction come from one microsecond count, so they cannot disagree: 1000042 gives
  // second 1 and the fraction 42, padded to ".000042". The result is UTC, through the reentrant
  // gmtime_r because handlers can run on several threads.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

ctrl::HttpResponse NotAllowed() {
  ctrl::HttpResponse r;
  r.status = 403;
  r.body = "not allowed\n";
  return r;
}

}  // namespace

// Takes off one pair of brackets, then tries the text as IPv4 and as IPv6. Whatever parses as
// neither, such as a host name, an address with a port or "", is not loopback, so the pages that
// depend on this refuse an unknown peer.
bool IsLoopback(std::string_view address) {
  std::string a(address);
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 caller of a dual-stack socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

ctrl::HttpResponse Vars(const ctrl::HttpRequest&) {
  json::Value doc = json::Value::object();
  doc["cmdline"] = CommandLine();
  doc["memstats"] = MemoryStatistics();
  doc["process"] = ProcessStatistics();
  json::Value kube = json::Value::object();
  const kube::RequestCounts sent = kube::RequestsSent();
  // The index doubles as the enum value, so the verbs must be numbered from 0 without gaps, up to
  // `kVerbCount`. Verbs not yet used appear with the count 0.
  for (std::size_t i = 0; i < kube::kVerbCount; ++i)
    kube[std::string(kube::String(static_cast<kube::Verb>(i)))] = sent.byVerb[i];
  doc["kubeRequests"] = std::move(kube);
  json::Value http = json::Value::object();
  for (const auto& c : httptrace::Counts()) http[c.family] = {{"requests", c.requests}, {"errors", c.errors}};
  doc["httpRequests"] = std::move(http);
  ctrl::HttpResponse r;
  r.content_type = "application/json; charset=utf-8";
  r.body = json::MarshalIndent(doc, "", "  ") + "\n";
  return r;
}

ctrl::HttpResponse RequestsPage(const ctrl::HttpRequest& req) {
  // The check comes before the recorded requests are read, and a refused caller gets nothing but
  // the 403.
  if (!IsLoopback(req.remote_addr)) return NotAllowed();
  std::string out = "requests since the process started, by family: requests, failed (no answer, or 500 and above)\n";
  char line[512];
  for (const auto& c : httptrace::Counts()) {
    std::snprintf(line, sizeof line, "  %-32s %10llu %10llu\n", c.family.c_str(),
                  static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.errors));
    out += line;
  }
  // One snapshot serves both the heading and the loop, so the number announced matches the lines
  // below it.
  const auto recent = httptrace::Requests();
  out += "\nthe " + std::to_string(recent.size()) + " most recent requests, newest first\n";
  for (const auto& r : recent) {
    // snprintf cuts this part at 511 characters, which a long target can reach. The outcome, peer
    // and thread are therefore appended to `out` directly and survive the cut.
    std::snprintf(line, sizeof line, "%s %12.3fms %s %-20s %s %s", Timestamp(r.start).c_str(),
                  std::chrono::duration<double, std::milli>(r.duration).count(),
                  std::string(httptrace::String(r.side)).c_str(), r.family.c_str(), r.method.c_str(), r.target.c_str());
    out += line;
    if (!r.error.empty()) {
      out += " failed: " + r.error;
    } else {
      out += " " + std::to_string(r.status);
    }
    if (!r.peer.empty()) out += " from " + r.peer;
    out += " thread " + std::to_string(r.thread) + "\n";
  }
  ctrl::HttpResponse r;
  r.body = std::move(out);
  return r;
}

ctrl::HttpResponse EventsPage(const ctrl::HttpRequest& req) {
  if (!IsLoopback(req.remote_addr)) return NotAllowed();
  const auto events = httptrace::Events();
  std::string out = "the " + std::to_string(events.size()) + " most recent events, newest first\n";
  // An event marked as an error carries " ERROR " between family and text, so that failures can be
  // found by a plain text search.
  for (const auto& e : events)
    out += Timestamp(e.time) + " " + e.family + (e.error ? " ERROR " : " ") + e.text + " thread " +
           std::to_string(e.thread) + "\n";
  ctrl::HttpResponse r;
  r.body = std::move(out);
  return r;
}

}  // namespace ostrel::pprof

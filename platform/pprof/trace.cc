// "/debug/pprof/trace": what the process's threads did for a number of
// seconds. A C++ process has no runtime that logs its scheduling, so the
// trace is sampled from the kernel's own per-thread accounting: every 10 ms
// the handler reads each thread's time on a processor
// ("/proc/self/task/<tid>/schedstat", in nanoseconds), and the intervals in
// which it grew become "running" slices of that thread. The HTTP requests
// the process recorded in the window (platform/httptrace) are added on the
// threads that made or served them. The answer is the Trace Event Format of
// the trace viewers (chrome://tracing, Perfetto): JSON, times in
// microseconds from the start of the window.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/httptrace/httptrace.h"
#include "platform/json/json.h"
#include "platform/pprof/pprof.h"

namespace ostrel::pprof {
namespace {

constexpr std::chrono::milliseconds kSampleInterval{10};

std::mutex trace_mu;  // one trace per process at a time

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// One thread's track: its accounting file, held open between samples.
struct Track {
  int fd = -1;
  std::string name;
  std::int64_t runNs = 0;  // at the last sample
  bool running = false;    // an open slice
  std::int64_t sliceStartUs = 0, sliceEndUs = 0, sliceCpuNs = 0;
};

struct Slice {
  pid_t tid;
  std::int64_t startUs, endUs, cpuNs;
};

std::optional<std::int64_t> RunNanos(int fd) {
  char buf[128];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  char* end = nullptr;
  const long long v = std::strtoll(buf, &end, 10);
  if (end == buf) return std::nullopt;
  return v;
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return out;
}

class Sampler {
 public:
  ~Sampler() {
    for (auto& [tid, t] : tracks_)
      if (t.fd >= 0) close(t.fd);
  }

  // One sample at `nowUs` (from the start of the window).
  void Sample(std::int64_t nowUs) {
    for (pid_t tid : ThreadIds()) {
      if (tracks_.contains(tid)) continue;
      Track t;
      t.fd = open(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
      if (t.fd < 0) continue;
      auto run = RunNanos(t.fd);
      if (!run) {
        close(t.fd);
        continue;
      }
      t.name = ThreadName(tid);
      t.runNs = *run;
      tracks_.emplace(tid, std::move(t));
    }
    for (auto& [tid, t] : tracks_) {
      if (t.fd < 0) continue;
      auto run = RunNanos(t.fd);
      if (!run) {  // the thread has ended
        End(tid, t);
        close(t.fd);
        t.fd = -1;
        continue;
      }
      const std::int64_t delta = *run - t.runNs;
      t.runNs = *run;
      if (delta > 0) {
        if (!t.running) {
          t.running = true;
          t.sliceStartUs = lastUs_;
          t.sliceCpuNs = 0;
        }
        t.sliceCpuNs += delta;
        t.sliceEndUs = nowUs;
      } else {
        End(tid, t);
      }
    }
    lastUs_ = nowUs;
  }

  void Finish() {
    for (auto& [tid, t] : tracks_) End(tid, t);
  }

  const std::map<pid_t, Track>& tracks() const { return tracks_; }
  const std::vector<Slice>& slices() const { return slices_; }

 private:
  void End(pid_t tid, Track& t) {
    if (!t.running) return;
    t.running = false;
    slices_.push_back({tid, t.sliceStartUs, t.sliceEndUs, t.sliceCpuNs});
  }

  std::map<pid_t, Track> tracks_;
  std::vector<Slice> slices_;
  std::int64_t lastUs_ = 0;
};

// The window's length: `seconds` as a decimal number; missing, malformed or
// not above 0 gives one second.
std::chrono::nanoseconds Window(const ctrl::HttpRequest& req) {
  double seconds = 1;
  if (auto it = req.params.find("seconds"); it != req.params.end() && !it->second.empty()) {
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (end != nullptr && *end == '\0' && std::isfinite(v) && v > 0) seconds = v;
  }
  // Beyond any request's patience, short of the clock's range.
  seconds = std::min(seconds, 1e9);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace

ctrl::HttpResponse Trace(const ctrl::HttpRequest& req) {
  std::unique_lock lock(trace_mu, std::try_to_lock);
  if (!lock) {
    ctrl::HttpResponse r;
    r.status = 500;
    r.body = "Could not enable tracing: tracing is already enabled\n";
    return r;
  }
  const auto window = Window(req);
  const auto wallStart = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + window;
  auto sinceStart = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start).count();
  };
  Sampler sampler;
  sampler.Sample(0);
  for (auto next = start + kSampleInterval;; next += kSampleInterval) {
    const auto at = std::min(next, end);
    std::this_thread::sleep_until(at);
    sampler.Sample(sinceStart(std::chrono::steady_clock::now()));
    if (at == end) break;
  }
  sampler.Finish();
  const auto wallEnd = wallStart + (std::chrono::steady_clock::now() - start);

  const int pid = getpid();
  json::Value events = json::Value::array();
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"tid", pid},
                    {"args", {{"name", ThreadName(pid)}}}});
  for (const auto& [tid, t] : sampler.tracks())
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", t.name}}}});
  for (const Slice& s : sampler.slices())
    events.push_back({{"name", "running"},
                      {"cat", "cpu"},
                      {"ph", "X"},
                      {"pid", pid},
                      {"tid", s.tid},
                      {"ts", s.startUs},
                      {"dur", s.endUs - s.startUs},
                      {"args", {{"cpuMicros", s.cpuNs / 1000}}}});
  for (const auto& r : httptrace::Requests()) {
    if (r.start < wallStart || r.start > wallEnd) continue;
    json::Value args = {{"family", r.family}, {"status", r.status}};
    if (!r.error.empty()) args["error"] = r.error;
    if (!r.peer.empty()) args["peer"] = r.peer;
    events.push_back({{"name", r.method + " " + r.target},
                      {"cat", "http." + std::string(httptrace::String(r.side))},
                      {"ph", "X"},
                      {"pid", pid},
                      {"tid", r.thread},
                      {"ts", std::chrono::duration_cast<std::chrono::microseconds>(r.start - wallStart).count()},
                      {"dur", std::chrono::duration_cast<std::chrono::microseconds>(r.duration).count()},
                      {"args", std::move(args)}});
  }
  json::Value doc = {
      {"displayTimeUnit", "ms"},
      {"otherData",
       {{"seconds", std::chrono::duration<double>(window).count()},
        {"sampleIntervalMicros", std::chrono::duration_cast<std::chrono::microseconds>(kSampleInterval).count()},
        {"source", "per-thread processor time of /proc/self/task/<tid>/schedstat"}}},
      {"traceEvents", std::move(events)}};
  ctrl::HttpResponse r;
  r.content_type = "application/json";
  r.headers["Content-Disposition"] = "attachment; filename=\"trace.json\"";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.body = json::Marshal(doc);
  return r;
}

}  // namespace ostrel::pprof

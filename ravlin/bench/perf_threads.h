// perf_threads.h: the CPU time of each thread of this process, for the
// benchmark programs' reports (read from /proc/self/task before the client
// is destroyed, while its threads still run).
#ifndef RAVLIN_BENCH_PERF_THREADS_H
#define RAVLIN_BENCH_PERF_THREADS_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace perf_threads {

/* Thread name -> user+system seconds, summed over threads of one name. */
inline std::map<std::string, double> Read() {
  std::map<std::string, double> out;
  DIR *d = opendir("/proc/self/task");
  if (!d) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // pid (comm) state ... utime is field 14, stime 15; comm may hold spaces.
    char *open = std::strchr(buf, '(');
    char *close = std::strrchr(buf, ')');
    if (!open || !close) continue;
    std::string name(open + 1, close);
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) continue;
    out[name] += static_cast<double>(utime + stime) / tick;
  }
  closedir(d);
  return out;
}

/* " name=seconds ..." for a report line. */
inline std::string Format(const std::map<std::string, double> &m) {
  std::string s;
  char b[160];
  for (const auto &[k, v] : m) {
    std::snprintf(b, sizeof b, " %s=%.2f", k.c_str(), v);
    s += b;
  }
  return s;
}

}  // namespace perf_threads

#endif /* RAVLIN_BENCH_PERF_THREADS_H */

// The library's one logging path, its two ready-made log callbacks, the
// clock and the crash report.
#include <syslog.h>
#include <time.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ravlin_dump.h"
#include "core/ravlin_handle.h"
#include "ravlin_int.h"
#include "core/ravlin_op.h"

thread_local char ravlin_thread_name[64] = "app";

int64_t ravlin_wallclock_ms(int64_t now) {
  // The pair (monotonic, wall) of this thread's last wall clock reading.
  thread_local int64_t base_mono = 0;
  thread_local int64_t base_wall_us = 0;
  if (now - base_mono >= 1000 || now < base_mono) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    base_wall_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    base_mono = now;
  }
  return (base_wall_us + (now - base_mono)) / 1000;
}

void ravlin_log0(const ravlin_log_conf_t* conf, const ravlin_t* rk, const char* extra, int level,
                 int ctx, const char* fac, const char* fmt, ...) {
  if (level > conf->log_level) return;

  char buf[2048];
  size_t of = 0;
  buf[0] = '\0';
  bool fits = true;
  auto put = [&](int r) {
    // snprintf reports what it wanted to write; a piece that did not fit ends the line.
    if (r < 0) return;
    if (static_cast<size_t>(r) >= sizeof buf - of) {
      of = sizeof buf - 1;
      fits = false;
    } else {
      of += static_cast<size_t>(r);
    }
  };
  if (conf->log_thread_name) put(std::snprintf(buf + of, sizeof buf - of, "[thrd:%s]: ", ravlin_thread_name));
  if (fits && extra) put(std::snprintf(buf + of, sizeof buf - of, "%s: ", extra));
  if (fits) {
    va_list ap;
    va_start(ap, fmt);
    put(std::vsnprintf(buf + of, sizeof buf - of, fmt, ap));
    va_end(ap);
  }

  if (rk && conf->log_queue) {
    // Lines go to the application's thread through the log queue; before the
    // handle has one there is nowhere to send them.
    if (!rk->log_q) return;
    ravlin_log_enq(rk->log_q, level, fac, buf, ctx);
    return;
  }
  if (conf->log_cb) conf->log_cb(rk, level, fac, buf);
}

extern "C" void ravlin_log_print(const ravlin_t* rk, int level, const char* fac, const char* buf) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(stderr, "%%%i|%u.%03u|%s|%s| %s\n", level, static_cast<unsigned>(ts.tv_sec),
               static_cast<unsigned>(ts.tv_nsec / 1000000), fac, rk ? rk->name : "", buf);
}

extern "C" void ravlin_log_syslog(const ravlin_t* rk, int level, const char* fac, const char* buf) {
  openlog("ravlin", LOG_CONS | LOG_PID, LOG_USER);
  syslog(level, "%s: %s: %s", fac, rk ? rk->name : "", buf);
}

extern "C" void ravlin_set_logger(ravlin_t* rk, void (*func)(const ravlin_t* rk, int level,
                                                             const char* fac, const char* buf)) {
  rk->conf.log.log_cb = func;
}

extern "C" void ravlin_set_log_level(ravlin_t* rk, int level) { rk->conf.log.log_level = level; }

extern "C" const char* ravlin_get_debug_contexts(void) {
  return "all,generic,broker,topic,metadata,feature,queue,msg,protocol,cgrp,security,fetch,"
         "interceptor,plugin,consumer,admin,eos,mock,assignor,conf";
}

void ravlin_crash(const char* file, int line, const char* function, ravlin_t* rk,
                  const char* reason) {
  std::fprintf(stderr, "*** %s:%i:%s: %s ***\n", file, line, function, reason);
  if (rk) ravlin_dump0(stderr, rk, false);
  std::fflush(stderr);
  std::abort();
}

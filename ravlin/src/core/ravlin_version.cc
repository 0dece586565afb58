#include <cstdio>

#include "ravlin.h"

extern "C" int ravlin_version(void) { return RAVLIN_VERSION; }

extern "C" const char* ravlin_version_str(void) {
  // Built once per thread, as callers may keep the pointer while other threads call it.
  thread_local char buf[32];
  thread_local bool built = false;
  if (!built) {
    int v = RAVLIN_VERSION;
    int prel = v & 0xff;
    if (prel == 0xff) {
      std::snprintf(buf, sizeof buf, "%d.%d.%d", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff);
    } else {
      std::snprintf(buf, sizeof buf, "%d.%d.%d-pre%d", (v >> 24) & 0xff, (v >> 16) & 0xff,
                    (v >> 8) & 0xff, prel);
    }
    built = true;
  }
  return buf;
}

#include "platform/ctrl/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace ostrel::ctrl {
namespace {

std::atomic<int> g_signals{0};
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  if (g_signals.fetch_add(1) >= 1) _exit(1);
  char c = 1;
  ssize_t n = write(g_pipe[1], &c, 1);
  (void)n;
}

}  // namespace

std::stop_source SetupSignalHandler() {
  static std::stop_source* source = [] {
    auto* s = new std::stop_source();  // lives for the whole process
    if (pipe(g_pipe) != 0) return s;
    std::thread([s] {
      char c;
      while (read(g_pipe[0], &c, 1) < 0) {
      }
      s->request_stop();
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return s;
  }();
  return *source;
}

}  // namespace ostrel::ctrl

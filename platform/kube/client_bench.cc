// Figures of the API client alone against the local control plane (not a
// timed test): what 22 watches, each after its list, as the manager's caches
// make them, add to the process's resident memory and heap, and how many
// sockets the process then holds.
//   kube_client_bench   (KUBECONFIG names the server)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/client.h"

using namespace ostrel::kube;
using namespace std::chrono_literals;

static long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

static int Sockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

int main() {
  auto cfg = GetConfig();
  if (!cfg) {
    std::fprintf(stderr, "kube_client_bench: %s\n", cfg.error().c_str());
    return 1;
  }
  auto c = Client::New(*cfg);
  if (!c) {
    std::fprintf(stderr, "kube_client_bench: %s\n", c.error().Text().c_str());
    return 1;
  }
  if (auto v = (*c)->ServerVersion(); !v) {
    std::fprintf(stderr, "kube_client_bench: %s\n", v.error().Text().c_str());
    return 1;
  }
  constexpr int kWatches = 22;
  const GroupVersionResource kinds[] = {Pods,         Services,     ConfigMaps,           Secrets,
                                        PersistentVolumeClaims,     Events,               ServiceAccounts,
                                        StatefulSets, Deployments,  PodDisruptionBudgets, Leases};
  const std::string ns = "kube-system";
  malloc_trim(0);
  const long rss0 = RssKiB();
  const std::size_t heap0 = mallinfo2().uordblks;
  {
    std::vector<std::jthread> lists;
    for (int i = 0; i < kWatches; ++i)
      lists.emplace_back([&, i] { (void)(*c)->List(kinds[i % std::size(kinds)], ns); });
  }
  std::vector<std::unique_ptr<Watcher>> watches;
  for (int i = 0; i < kWatches; ++i) {
    ListOptions o;
    o.resourceVersion = "0";
    auto w = (*c)->StartWatch(kinds[i % std::size(kinds)], ns, o);
    if (!w) return 1;
    watches.push_back(std::move(*w));
  }
  std::this_thread::sleep_for(3s);
  for (auto& w : watches)
    while (true) {
      auto ev = w->NextFor(1ms);
      if (!ev || !*ev) break;
    }
  malloc_trim(0);
  std::printf("%d watches after their lists: resident +%ld KiB, heap in use +%zu KiB, sockets %d\n", kWatches,
              RssKiB() - rss0, (mallinfo2().uordblks - heap0) / 1024, Sockets());
  for (auto& w : watches) w->Stop();
}

// The plain driver of the operator's fuzz targets in the sanitizer tree
// (build/asan): it replays every input of the corpus it is given, then runs
// a bounded number of random mutations of those inputs through the same
// LLVMFuzzerTestOneInput that the libFuzzer build of the targets links. The
// flags are libFuzzer's, so scripts run both alike:
//
//   <target> [-runs=N] [-seed=S] [-max_len=L] [-timeout=S] [-malloc_limit_mb=M]
//            [-artifact_prefix=P] FILE|DIR...
//
// -runs=0 only replays. A mutation run is the same for the same seed and
// corpus, so a failure found here is found again with the seed it printed.
// A crash or sanitizer report, an input running past -timeout seconds, or a
// single allocation above -malloc_limit_mb fails the run; the input is then
// written to P followed by "crash-", "timeout-" or "malloc-" and its hash.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Sanitizer hooks (AddressSanitizer's runtime defines them).
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

// UndefinedBehaviorSanitizer ends the process with an abort, so that the
// abort handler keeps the input (its plain exit calls no death callback).
// UBSAN_OPTIONS may still say otherwise.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1"; }

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Settings {
  std::uint64_t runs = 0;
  std::uint64_t seed = 1;
  std::size_t maxLen = 65536;
  unsigned timeout = 10;
  std::size_t mallocLimit = std::size_t{2048} << 20;
  std::string artifactPrefix = "./";
  std::vector<std::string> paths;
};

// What the signal and death handlers write out: the input being run. Set
// before each run; the handlers only read it.
const Bytes* current = nullptr;
std::string artifactPrefix;
std::size_t mallocLimit = 0;
std::atomic<bool> dumped{false};

// FNV-1a, for artifact names.
std::uint64_t Hash(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Writes the current input with write(2) only, so that it may run from a
// signal handler.
void Dump(const char* why) {
  if (current == nullptr || dumped.exchange(true)) return;
  char name[4096];
  std::snprintf(name, sizeof name, "%s%s-%016llx", artifactPrefix.c_str(), why,
                static_cast<unsigned long long>(Hash(*current)));
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::size_t off = 0;
    while (off < current->size()) {
      ssize_t n = ::write(fd, current->data() + off, current->size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  char line[4200];
  int n = std::snprintf(line, sizeof line, "fuzz: the input (%zu bytes) is in %s\n", current->size(), name);
  if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
}

void OnDeath() { Dump("crash"); }

void OnAlarm(int) {
  static const char msg[] = "fuzz: an input ran past the time-out\n";
  (void)!::write(2, msg, sizeof msg - 1);
  Dump("timeout");
  ::_exit(70);
}

void OnSignal(int sig) {
  Dump("crash");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void OnMalloc(const volatile void*, std::size_t size) {
  if (mallocLimit == 0 || size <= mallocLimit) return;
  char line[200];
  int n = std::snprintf(line, sizeof line, "fuzz: an allocation of %zu bytes is above the limit of %zu MB\n", size,
                        mallocLimit >> 20);
  if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
  Dump("malloc");
  std::abort();
}
void OnFree(const volatile void*) {}

// xorshift64*: small, fast and the same everywhere.
struct Random {
  std::uint64_t s;
  explicit Random(std::uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  std::uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  std::size_t Below(std::size_t n) { return n ? static_cast<std::size_t>(Next() % n) : 0; }
};

// Texts that parsers of this tree give meaning to; inserted as they are.
constexpr std::string_view kTokens[] = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "-1", "0", "1e309", "9223372036854775808",
    "\\u0000", "\\ud800", "\n", "\r\n", "  ", "- ", ": ", "&a", "*a", "<<", "!!", "---", "#", "=", "{{", "}}",
    "{{.}}", "$", "%", "Ki", "Mi", "m", "E", "\x30\x82", "\xff", "\x00", "-----BEGIN CERTIFICATE-----\n",
    "-----END CERTIFICATE-----\n", "-----BEGIN PRIVATE KEY-----\n", "-----END PRIVATE KEY-----\n"};

// One random change of the input, within maxLen; `others` is the corpus,
// for splicing.
void Mutate(Bytes& b, Random& rnd, const std::vector<Bytes>& others, std::size_t maxLen) {
  auto pos = [&](std::size_t extra) { return rnd.Below(b.size() + extra); };
  switch (rnd.Below(b.empty() ? 3 : 10)) {
    case 0: {  // insert a token
      std::string_view t = kTokens[rnd.Below(std::size(kTokens))];
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos(1)), t.begin(), t.end());
      break;
    }
    case 1: {  // insert random bytes
      std::size_t n = 1 + rnd.Below(8), at = pos(1);
      for (std::size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rnd.Next() & 0xff);
      break;
    }
    case 2: {  // splice a piece of another input
      const Bytes& o = others[rnd.Below(others.size())];
      if (o.empty()) break;
      std::size_t from = rnd.Below(o.size()), n = 1 + rnd.Below(std::min<std::size_t>(o.size() - from, 64));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos(1)), o.begin() + static_cast<std::ptrdiff_t>(from),
               o.begin() + static_cast<std::ptrdiff_t>(from + n));
      break;
    }
    case 3:  // flip a bit
      b[pos(0)] ^= static_cast<std::uint8_t>(1u << rnd.Below(8));
      break;
    case 4:  // set a byte
      b[pos(0)] = static_cast<std::uint8_t>(rnd.Next());
      break;
    case 5: {  // erase a range
      std::size_t at = pos(0), n = 1 + rnd.Below(std::min<std::size_t>(b.size() - at, 16));
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 6: {  // repeat a range
      std::size_t at = pos(0), n = 1 + rnd.Below(std::min<std::size_t>(b.size() - at, 32));
      Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      std::size_t times = 1 + rnd.Below(rnd.Below(4) == 0 ? 256 : 4);
      for (std::size_t i = 0; i < times && b.size() + piece.size() <= maxLen; ++i)
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
      break;
    }
    case 7: {  // copy a range over another place
      std::size_t from = pos(0), n = 1 + rnd.Below(std::min<std::size_t>(b.size() - from, 16)), to = pos(0);
      for (std::size_t i = 0; i < n && to + i < b.size(); ++i) b[to + i] = b[from + i];
      break;
    }
    case 8: {  // a decimal digit run, often at an edge of a range
      static constexpr std::string_view kNumbers[] = {"0", "1", "-1", "127", "128", "255", "256", "32767", "65535",
                                                      "2147483647", "2147483648", "4294967296", "-9223372036854775809"};
      std::string_view t = kNumbers[rnd.Below(std::size(kNumbers))];
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos(1)), t.begin(), t.end());
      break;
    }
    default:  // cut the tail
      b.resize(pos(0));
      break;
  }
  if (b.size() > maxLen) b.resize(maxLen);
}

bool ReadFile(const fs::path& p, Bytes& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void RunOne(const Bytes& input, unsigned timeout) {
  current = &input;
  if (timeout) ::alarm(timeout);
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  if (timeout) ::alarm(0);
  current = nullptr;
}

bool Flag(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.size() <= name.size() + 2 || arg.substr(0, 1) != "-" || arg.substr(1, name.size()) != name ||
      arg[name.size() + 1] != '=')
    return false;
  value = std::string(arg.substr(name.size() + 2));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    if (Flag(a, "runs", v)) {
      s.runs = std::strtoull(v.c_str(), nullptr, 10);
    } else if (Flag(a, "seed", v)) {
      s.seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (Flag(a, "max_len", v)) {
      s.maxLen = std::strtoull(v.c_str(), nullptr, 10);
    } else if (Flag(a, "timeout", v)) {
      s.timeout = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (Flag(a, "malloc_limit_mb", v)) {
      s.mallocLimit = std::strtoull(v.c_str(), nullptr, 10) << 20;
    } else if (Flag(a, "artifact_prefix", v)) {
      s.artifactPrefix = v;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fuzz: flag %s is not known (this driver takes -runs, -seed, -max_len, -timeout, "
                           "-malloc_limit_mb, -artifact_prefix)\n", argv[i]);
      return 2;
    } else {
      s.paths.emplace_back(a);
    }
  }
  artifactPrefix = s.artifactPrefix;
  mallocLimit = s.mallocLimit;
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
  if (__sanitizer_install_malloc_and_free_hooks) __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  std::signal(SIGALRM, OnAlarm);
  // The sanitizer's own handlers report faults (a stack overflow among them,
  // on their alternate stack) and then call OnDeath; without one, ours keep
  // the input. Aborts (failed checks) are ours either way.
  std::signal(SIGABRT, OnSignal);
  if (!__sanitizer_set_death_callback) {
    static char altstack[1 << 16];
    stack_t ss{};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof altstack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<fs::path> files;
  for (const auto& p : s.paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.emplace_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Bytes> corpus;
  for (const auto& f : files) {
    Bytes b;
    if (!ReadFile(f, b)) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
      return 2;
    }
    if (b.size() > s.maxLen) b.resize(s.maxLen);
    corpus.push_back(std::move(b));
  }
  for (const auto& b : corpus) RunOne(b, s.timeout);
  if (corpus.empty()) corpus.emplace_back();

  Random rnd(s.seed);
  Bytes b;
  for (std::uint64_t i = 0; i < s.runs; ++i) {
    b = corpus[rnd.Below(corpus.size())];
    for (std::size_t n = 1 + rnd.Below(4); n > 0; --n) Mutate(b, rnd, corpus, s.maxLen);
    RunOne(b, s.timeout);
  }
  std::fprintf(stderr, "fuzz: %zu input(s) replayed, %llu mutation(s) run (seed %llu), no failure\n", files.size(),
               static_cast<unsigned long long>(s.runs), static_cast<unsigned long long>(s.seed));
  return 0;
}

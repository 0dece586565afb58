// GCC's block coverage for libFuzzer. GCC instruments with
// -fsanitize-coverage=trace-pc (one call per basic block) but not with the
// counters clang writes, and libFuzzer no longer reads trace-pc calls. The
// fuzz targets of build/fuzz-operator link with --wrap=__sanitizer_cov_trace_pc,
// so each call lands here: the caller's address, hashed, bumps one of 2^18
// eight-bit counters, which are handed to libFuzzer as one module's inline
// counters (with a table of stand-in PCs, one per counter, so that it counts
// coverage). Colliding blocks share a counter; the engine only needs the
// counters to change when new code runs.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];
std::uintptr_t pcs[2 * kCounters];  // (PC, flags) pairs

__attribute__((constructor(101))) void Register() {
  for (std::size_t i = 0; i < kCounters; ++i) {
    pcs[2 * i] = i + 1;
    pcs[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::size_t slot = (pc ^ (pc >> 18)) & (kCounters - 1);
  std::uint8_t c = counters[slot];
  counters[slot] = c == 0xff ? c : c + 1;
}

// GCC's comparison coverage also reports floating-point comparisons, which
// the engine has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

// UndefinedBehaviorSanitizer ends the process with an abort, which libFuzzer
// catches to write the input (its plain exit calls no death callback).
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1"; }

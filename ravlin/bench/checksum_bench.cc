// Throughput of the byte arithmetic that runs over every record batch:
// CRC-32C on both paths, and the partitioners' key hashes.
#include <vector>

#include <benchmark/benchmark.h>

#include "kes/crc32c.h"
#include "kes/kesmurmur2.h"

namespace {

// A fixed pattern, so every run works on the same bytes. The cast keeps the low 8 bits: index 8
// gives 255, and index 9 gives 286 - 256 = 30.
std::vector<unsigned char> Data(size_t n) {
  std::vector<unsigned char> d(n);
  for (size_t i = 0; i < n; i++) d[i] = static_cast<unsigned char>(i * 31 + 7);
  return d;
}

void BM_Crc32cSoftware(benchmark::State &state) {
  auto d = Data(static_cast<size_t>(state.range(0)));
  // DoNotOptimize counts as a use of the result; without it the compiler could drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(crc32c_sw(0, d.data(), d.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cSoftware)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cHardware(benchmark::State &state) {
  // Tested before the first call, since running an instruction the processor lacks would end the
  // whole program.
  if (!kes_crc32c_hw_available()) {
    state.SkipWithError("no CRC-32C instruction");
    return;
  }
  auto d = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32c_hw(0, d.data(), d.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The same sizes as the software path, up to 1 MiB, so the two can be compared row by row.
BENCHMARK(BM_Crc32cHardware)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Murmur2(benchmark::State &state) {
  auto d = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kes_murmur2(d.data(), d.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Murmur2)->Arg(16)->Arg(256);

void BM_Fnv1a(benchmark::State &state) {
  auto d = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kes_fnv1a(d.data(), d.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Fnv1a)->Arg(16)->Arg(256);

}  // namespace

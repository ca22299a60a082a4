#include <array>
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "velkaro/replayfilter.h"

// What one connection pays the replay filter: its client's IV checked and both IVs remembered,
// at the default capacity, with the generations turning over as they do in a long run.
static void BM_RememberConnection(benchmark::State &state) {
  velkaro::ReplayFilter filter(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 16> client{}, server{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(client.data(), &n, sizeof n);
    server = client;
    server[15] = 1;
    benchmark::DoNotOptimize(filter.Remember(client, server));
  }
}
BENCHMARK(BM_RememberConnection)->Arg(1'000'000)->Arg(10'000);

BENCHMARK_MAIN();

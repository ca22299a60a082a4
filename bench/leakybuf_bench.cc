#include <benchmark/benchmark.h>

#include "velkaro/leakybuf.h"

// Get and Put once per connection buffer: what a connection pays for its four buffers.
static void BM_LeakyBufGetPut(benchmark::State &state) {
  for (auto _ : state) {
    velkaro::Buffer b = velkaro::leakyBuf.Get();
    benchmark::DoNotOptimize(b.data());
    velkaro::leakyBuf.Put(std::move(b));
  }
}
BENCHMARK(BM_LeakyBufGetPut)->ThreadRange(1, 4);

BENCHMARK_MAIN();

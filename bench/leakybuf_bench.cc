#include <benchmark/benchmark.h>

#include "velkaro/leakybuf.h"
#include "velkaro/threadcontext.h"

// Get and Put once: what a tunnel pays for a buffer per burst it moves.
static void BM_LeakyBufGetPut(benchmark::State &state) {
  for (auto _ : state) {
    velkaro::Buffer b = velkaro::ThreadContext::buffers().Get();
    benchmark::DoNotOptimize(b.data());
    velkaro::ThreadContext::buffers().Put(std::move(b));
  }
}
BENCHMARK(BM_LeakyBufGetPut)->ThreadRange(1, 4);

BENCHMARK_MAIN();

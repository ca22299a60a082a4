#include <array>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "velkaro/encrypt.h"

namespace {

using namespace velkaro;

// What every tunnel pays for its cipher before the first byte moves: a copy of the port's
// template, the decrypting stream on the client's IV and the encrypting stream on a fresh one.
void BM_ConnectionCipher(benchmark::State &state, const char *method) {
  Result<std::shared_ptr<Cipher>> port = NewCipher(method, "benchmark");
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  const std::array<std::uint8_t, 32> clientIV{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    std::shared_ptr<Cipher> c = (*port)->Copy();
    if (c->ivLen() > 0) {
      if (c->initDecrypt(std::span(clientIV).first(c->ivLen())))
        state.SkipWithError("initDecrypt failed");
      if (!c->initEncrypt())
        state.SkipWithError("initEncrypt failed");
    }
    benchmark::DoNotOptimize(c);
  }
}

BENCHMARK_CAPTURE(BM_ConnectionCipher, aes_256_cfb, "aes-256-cfb");
BENCHMARK_CAPTURE(BM_ConnectionCipher, chacha20, "chacha20");
BENCHMARK_CAPTURE(BM_ConnectionCipher, rc4_md5, "rc4-md5");

} // namespace

BENCHMARK_MAIN();

// What one datagram costs its cipher: a client's datagram opened (IV, address part, payload) and
// a reply sealed, at the sizes the UDP rows of the bench send.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velkaro/datagram.h"
#include "velkaro/encrypt.h"

namespace {

using namespace velkaro;

velkaro::DatagramCipher cipherFor(const std::string &method) {
  auto tmpl = NewCipher(method, "benchmark password");
  if (!tmpl) {
    std::fprintf(stderr, "%s\n", tmpl.error().message().c_str());
    std::exit(1);
  }
  auto cipher = DatagramCipher::Make(**tmpl);
  if (!cipher) {
    std::fprintf(stderr, "%s\n", cipher.error().message().c_str());
    std::exit(1);
  }
  return std::move(*cipher);
}

// A datagram of payload bytes to 127.0.0.1:53, sealed by one cipher and opened by another, with
// spare bytes behind it in its buffer as the relay's slots have, or none.
void BM_SealThenOpen(benchmark::State &state, const std::string &method) {
  DatagramCipher sealer = cipherFor(method);
  DatagramCipher opener = cipherFor(method);
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const std::size_t spare = static_cast<std::size_t>(state.range(1));
  const std::size_t part = sealer.ivLen();
  std::vector<std::uint8_t> buffer(part + 7 + payload + spare, 0x5a);
  const Bytes datagram = Bytes(buffer).first(part + 7 + payload);
  for (auto _ : state) {
    const std::uint8_t address[7] = {1, 127, 0, 0, 1, 0, 53};
    std::copy(std::begin(address), std::end(address), datagram.begin() + part);
    if (sealer.Seal(datagram, spare))
      state.SkipWithError("seal");
    auto opened = OpenDatagram(opener, datagram, spare);
    if (!opened)
      state.SkipWithError("open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}

} // namespace

BENCHMARK_CAPTURE(BM_SealThenOpen, aes_256_cfb, std::string("aes-256-cfb"))
    ->ArgsProduct({{64, 1200}, {0, 64}});
BENCHMARK_CAPTURE(BM_SealThenOpen, chacha20, std::string("chacha20"))
    ->ArgsProduct({{64, 1200}, {0, 64}});
BENCHMARK_CAPTURE(BM_SealThenOpen, salsa20, std::string("salsa20"))
    ->ArgsProduct({{64, 1200}, {0, 64}});

BENCHMARK_MAIN();

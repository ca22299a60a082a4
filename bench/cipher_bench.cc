// Cipher::encrypt on pieces of the relay's size, each method next to the bare library call on the
// same data; the set-up of one connection's cipher; the cost of deriving a port's table.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "velkaro/encrypt.h"
#include "velkaro/leakybuf.h"
#include "velkaro/streams.h"

namespace {

using namespace velkaro;

// What one relay read holds: the ceiling of one connection through one thread is this rate.
constexpr std::size_t pieceSize = leakyBufSize;

// Successive bytes are 7, 138, then 13 (2 * 131 + 7 = 269, less 256). Because 131 is odd, 256
// bytes in a row take 256 different values, so a table lookup on them is not confined to a few
// entries.
std::vector<std::uint8_t> piece() {
  std::vector<std::uint8_t> bytes(pieceSize);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// exit does not return, which lets callers use a Result straight after the check that calls this.
[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The template, the copy and the IV are made before the timed loop, so the loop measures encrypt
// alone. One cipher serves the whole run, and size must not exceed pieceSize, the length of both
// buffers.
void encryptPieces(benchmark::State &state, const std::string &method, std::size_t size) {
  auto tmpl = NewCipher(method, "benchmark password");
  if (!tmpl)
    fail(tmpl.error().message());
  auto cipher = (*tmpl)->Copy();
  // Methods with an IV need their encrypting stream started before encrypt; those with ivLen 0
  // skip this step.
  if (cipher->ivLen() > 0 && !cipher->initEncrypt())
    fail("initEncrypt");
  const auto src = piece();
  std::vector<std::uint8_t> dst(pieceSize);
  const ConstBytes in = ConstBytes(src).first(size);
  const Bytes out = Bytes(dst).first(size);
  for (auto _ : state) {
    cipher->encrypt(out, in);
    // These two calls make the compiler treat dst as read, so that it cannot drop the writes being
    // measured.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["piece_bytes"] = static_cast<double>(size);
}

void BM_Encrypt(benchmark::State &state, const std::string &method) {
  encryptPieces(state, method, pieceSize);
}

// Pieces one byte short of the relay's start inside a keystream block, so Salsa20 works them in a
// pooled buffer.
void BM_EncryptOddPieces(benchmark::State &state, const std::string &method) {
  // With 4096-byte pieces this is 4095: the second piece starts 63 bytes into a 64-byte block, the
  // third 62 bytes in. One piece in 64 falls on a block boundary again.
  encryptPieces(state, method, pieceSize - 1);
}

// A name outside the map makes at() throw, so BM_Raw handles salsa20 and table before it comes
// here. rc4-md5 shares plain RC4, so its raw figure is the cost of RC4 alone.
const EVP_CIPHER *evpCipherOf(const std::string &method) {
  static const std::map<std::string, const EVP_CIPHER *(*)()> ciphers = {
      {"aes-128-cfb", EVP_aes_128_cfb128},
      {"aes-192-cfb", EVP_aes_192_cfb128},
      {"aes-256-cfb", EVP_aes_256_cfb128},
      {"des-cfb", EVP_des_cfb64},
      {"bf-cfb", EVP_bf_cfb64},
      {"cast5-cfb", EVP_cast5_cfb64},
      {"rc4", EVP_rc4},
      {"rc4-md5", EVP_rc4},
      {"chacha20", EVP_chacha20},
  };
  return ciphers.at(method)();
}

// Keys one context before the loop and lets the stream run on through the iterations, as
// encryptPieces does, so that the two figures compare.
void rawEVP(benchmark::State &state, const std::string &method) {
  const EVP_CIPHER *cipher = evpCipherOf(method);
  const auto key = evpBytesToKey("benchmark password", EVP_CIPHER_get_key_length(cipher));
  const std::vector<std::uint8_t> iv(EVP_CIPHER_get_iv_length(cipher), 0x24);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // RC4 has an IV length of 0, which leaves iv empty; a null pointer then stands for no IV.
  if (EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr) != 1)
    fail("EVP_EncryptInit_ex2 " + method);
  const auto src = piece();
  std::vector<std::uint8_t> dst(pieceSize);
  for (auto _ : state) {
    int written = 0;
    EVP_EncryptUpdate(ctx, dst.data(), &written, src.data(), static_cast<int>(src.size()));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
}

void rawSalsa20(benchmark::State &state) {
  const auto key = evpBytesToKey("benchmark password", 32);
  const std::array<std::uint8_t, 8> nonce{};
  const auto src = piece();
  std::vector<std::uint8_t> dst(pieceSize);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // counter counts bytes while the library wants 64-byte blocks: after one 4096-byte piece it
    // passes 64. The piece must stay a multiple of 64, or the division would round down and repeat
    // keystream.
    crypto_stream_salsa20_xor_ic(dst.data(), src.data(), src.size(), nonce.data(), counter / 64,
                                 key.data());
    counter += src.size();
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

// The plain lookup loop: the vectoriser turns this one into a slower byte gather.
__attribute__((optimize("no-tree-vectorize"))) void rawTable(benchmark::State &state) {
  const tablePair tables = newTableCipher(evpBytesToKey("benchmark password", 16));
  // The pointer looks into tables, which must therefore outlive the loop.
  const std::uint8_t *table = tables.enc.table.data();
  const auto srcBytes = piece();
  std::vector<std::uint8_t> dstBytes(pieceSize);
  const std::uint8_t *src = srcBytes.data();
  std::uint8_t *dst = dstBytes.data();
  for (auto _ : state) {
    for (std::size_t j = 0; j < pieceSize; ++j)
      dst[j] = table[src[j]];
    benchmark::DoNotOptimize(dstBytes.data());
    benchmark::ClobberMemory();
  }
}

void BM_Raw(benchmark::State &state, const std::string &method) {
  if (method == "salsa20")
    rawSalsa20(state);
  else if (method == "table")
    rawTable(state);
  else
    rawEVP(state, method);
  // The three raw loops each handle pieceSize bytes per iteration, so one calculation here serves
  // them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieceSize));
}

// What every accepted connection pays before its first byte: Copy and one direction's IV.
void BM_ConnectionSetup(benchmark::State &state, const std::string &method) {
  // The template is made outside the loop, which keeps the work of NewCipher out of the
  // per-connection figure.
  auto tmpl = NewCipher(method, "benchmark password");
  if (!tmpl)
    fail(tmpl.error().message());
  for (auto _ : state) {
    auto cipher = (*tmpl)->Copy();
    if (cipher->ivLen() > 0)
      benchmark::DoNotOptimize(cipher->initEncrypt());
    benchmark::DoNotOptimize(cipher);
  }
}

// What a port pays once, when its first connection arrives.
void BM_TableDerivation(benchmark::State &state) {
  for (auto _ : state) {
    // Here NewCipher itself is timed, so it sits inside the loop.
    auto cipher = NewCipher("table", "benchmark password");
    benchmark::DoNotOptimize(cipher);
  }
}

} // namespace

int main(int argc, char **argv) {
  InitCrypto();
  // Benchmarks run in the order of registration, which puts a method's Encrypt and Raw results
  // next to each other. A method added to cipherMethod also needs a branch in BM_Raw or an entry
  // in evpCipherOf.
  for (const auto &[method, info] : cipherMethod) {
    benchmark::RegisterBenchmark(("BM_Encrypt/" + method).c_str(), BM_Encrypt, method);
    benchmark::RegisterBenchmark(("BM_Raw/" + method).c_str(), BM_Raw, method);
  }
  benchmark::RegisterBenchmark("BM_EncryptOddPieces/salsa20", BM_EncryptOddPieces, "salsa20");
  for (const auto &[method, info] : cipherMethod)
    benchmark::RegisterBenchmark(("BM_ConnectionSetup/" + method).c_str(), BM_ConnectionSetup,
                                 method);
  benchmark::RegisterBenchmark("BM_TableDerivation", BM_TableDerivation)
      ->Unit(benchmark::kMillisecond);
  // Initialize takes the flags it knows out of argv, so whatever is left for the next check is a
  // mistake.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

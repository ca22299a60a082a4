/*
 * Encrypts the same pattern piece over and over on the calling thread for about the requested
 * time, then prints the rate as one JSON line; cipher errors go to stderr with status 1.
 */
#include "cipher_limit.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pattern.h"
#include "velkaro/encrypt.h"
#include "velkaro/leakybuf.h"

namespace velkaro::bench {

int RunCipherLimit(const std::string &method, double seconds) {
  auto tmpl = NewCipher(method, "tunnel-bench");
  if (!tmpl) {
    fmt::print(stderr, "tunnel-bench: {}\n", tmpl.error().message());
    return 1;
  }
  auto cipher = (*tmpl)->Copy();
  if (!cipher->hasEncrypter()) {
    if (auto iv = cipher->initEncrypt(); !iv) {
      fmt::print(stderr, "tunnel-bench: {}\n", iv.error().message());
      return 1;
    }
  }
  auto plain = Pattern::Get().At(0, leakyBufSize);
  std::vector<std::uint8_t> wire(leakyBufSize);
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t bytes = 0;
  Clock::time_point now;
  // The test comes last, so one batch runs even when seconds is 0.
  do {
    // The clock is read once per 64 pieces, 262144 bytes at 4096 each, so its cost hardly shows.
    for (int i = 0; i < 64; ++i)
      cipher->encrypt(wire, plain);
    bytes += 64 * wire.size();
    now = Clock::now();
  } while (now < end);
  // The last batch overruns the deadline, so the rate uses the time that really passed.
  double elapsed = std::chrono::duration<double>(now - start).count();
  fmt::print("{}\n", nlohmann::json{{"method", method},
                                    {"piece", leakyBufSize},
                                    {"mb_per_s", static_cast<double>(bytes) / elapsed / 1e6}}
                         .dump());
  return 0;
}

} // namespace velkaro::bench

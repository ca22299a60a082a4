#include "velkaro-server/sharedbloom.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "velkaro-server/rediscommand.h"
#include "velkaro/encrypt.h"

namespace velkaro::server {
namespace {

// The local filter's rate for one full generation.
constexpr double falsePositiveRate = 4.6e-7;
// Redis keeps a string in one allocation of its length plus 10 bytes of header and terminator;
// at this length that is exactly 64 KiB, an allocator size class, so no memory goes to
// rounding; and a filter's last slice rounds it up by at most 64 KiB.
constexpr std::size_t maxSliceBytes = 64 * 1024 - 10;

constexpr char kdfContext[crypto_kdf_CONTEXTBYTES] = {'v', 'k', 'r', 'e', 'p', 'l', 'a', 'y'};

std::uint64_t u64(const std::uint8_t *bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// An index in [0, n) from 64 uniform bits, without the bias of a remainder.
std::size_t below(std::uint64_t bits, std::size_t n) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(bits) * n) >> 64);
}

} // namespace

SharedBloom::SharedBloom(std::string_view secret, std::size_t capacity) {
  InitCrypto();
  std::uint8_t master[crypto_kdf_KEYBYTES];
  crypto_generichash(master, sizeof master, reinterpret_cast<const std::uint8_t *>(secret.data()),
                     secret.size(), nullptr, 0);
  crypto_kdf_derive_from_key(positionKey_.data(), positionKey_.size(), 1, kdfContext, master);
  crypto_kdf_derive_from_key(nodeKey_.data(), nodeKey_.size(), 2, kdfContext, master);

  const double bitsPerItem = -std::log(falsePositiveRate) / (std::log(2.0) * std::log(2.0));
  hashCount_ = static_cast<int>(std::lround(bitsPerItem * std::log(2.0)));
  const auto bytes = static_cast<std::size_t>(
      std::ceil(static_cast<double>(std::max<std::size_t>(capacity, 1)) * bitsPerItem / 8));
  slices_ = (bytes + maxSliceBytes - 1) / maxSliceBytes;
  sliceBytes_ = slices_ == 1 ? bytes : maxSliceBytes;

  std::uint8_t fingerprint[crypto_kdf_KEYBYTES];
  crypto_kdf_derive_from_key(fingerprint, sizeof fingerprint, 3, kdfContext, master);
  sodium_memzero(master, sizeof master);
  keyPrefix_ =
      fmt::format("velkaro:replay:{:02x}:{}x{}x{}", fmt::join(fingerprint, fingerprint + 4, ""),
                  slices_, sliceBytes_, hashCount_);
}

SharedBloom::Probe SharedBloom::Locate(ConstBytes iv, std::span<const std::string> nodes) const {
  Probe probe;
  // Rendezvous: the node whose keyed hash with the IV is highest. A node added or removed moves
  // only the IVs it wins or won.
  std::uint64_t best = 0;
  std::vector<std::uint8_t> input;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    input.assign(iv.begin(), iv.end());
    input.insert(input.end(), nodes[i].begin(), nodes[i].end());
    std::uint8_t score[crypto_shorthash_BYTES];
    crypto_shorthash(score, input.data(), input.size(), nodeKey_.data());
    if (const std::uint64_t value = u64(score); i == 0 || value > best) {
      best = value;
      probe.node = i;
    }
  }

  std::uint8_t hash[24];
  crypto_generichash(hash, sizeof hash, iv.data(), iv.size(), positionKey_.data(),
                     positionKey_.size());
  probe.slice = below(u64(hash), slices_);
  // Enhanced double hashing: over a slice of millions of bits, as good as independent hashes.
  const std::uint64_t sliceBits = std::uint64_t{sliceBytes_} * 8;
  std::uint64_t position = u64(hash + 8) % sliceBits;
  std::uint64_t step = u64(hash + 16) % sliceBits;
  probe.bits.reserve(static_cast<std::size_t>(hashCount_));
  for (int i = 0; i < hashCount_; ++i) {
    probe.bits.push_back(position);
    position = (position + step) % sliceBits;
    step = (step + static_cast<std::uint64_t>(i) + 1) % sliceBits;
  }
  return probe;
}

std::string SharedBloom::Key(std::uint64_t generation, std::size_t slice) const {
  return fmt::format("{}:{}:{}", keyPrefix_, generation, slice);
}

// KEYS: the slice of the current generation, the same slice of the previous one. ARGV: the unix
// time the current one expires at, the count n of BITFIELD subcommands that follow, those n,
// then the BITFIELD_RO subcommands. The first BITFIELD subcommand only touches the slice's last
// bit, so its answer is skipped. The calls come made, as Lua building them took four times as
// long as the calls themselves.
const std::string &SharedBloom::Script() {
  static const std::string script = R"(local current, previous = KEYS[1], KEYS[2]
local n = tonumber(ARGV[2])
local old = redis.call('BITFIELD', current, unpack(ARGV, 3, 2 + n))
redis.call('EXPIREAT', current, ARGV[1])
local seen = 1
for i = 2, #old do
  if old[i] == 0 then seen = 0; break end
end
if seen == 1 then return 1 end
for _, bit in ipairs(redis.call('BITFIELD_RO', previous, unpack(ARGV, 3 + n))) do
  if bit == 0 then return 0 end
end
return 1
)";
  return script;
}

const std::string &SharedBloom::ScriptSHA1() {
  static const std::string sha1 = [] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(Script().data(), Script().size(), digest, &length, EVP_sha1(), nullptr);
    return fmt::format("{:02x}", fmt::join(digest, digest + length, ""));
  }();
  return sha1;
}

std::string SharedBloom::Check(const Probe &probe, std::uint64_t generation,
                               std::uint64_t window) const {
  constexpr std::uint64_t setWords = 4;
  RedisCommand command;
  command.Arg("EVALSHA")
      .Arg(ScriptSHA1())
      .Arg("2")
      .Arg(Key(generation, probe.slice))
      .Arg(Key(generation - 1, probe.slice))
      .Arg((generation + 2) * window) // every server names the same time for a generation
      .Arg(setWords * (1 + probe.bits.size()));
  // Adding 0 to the slice's last bit writes nothing, but makes a new slice whole at once: a bit
  // set past the end would grow the string by doubling.
  command.Arg("INCRBY").Arg("u1").Arg(std::uint64_t{sliceBytes_} * 8 - 1).Arg("0");
  for (std::uint64_t bit : probe.bits)
    command.Arg("SET").Arg("u1").Arg(bit).Arg("1");
  for (std::uint64_t bit : probe.bits)
    command.Arg("GET").Arg("u1").Arg(bit);
  return std::move(command).Formatted();
}

} // namespace velkaro::server

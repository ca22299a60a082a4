#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro::server {

// The replay memory a fleet shares: for each generation of replay_redis_window seconds, a Bloom
// filter on each Redis node, in slices of one Redis string each. An IV belongs to one node by
// rendezvous hashing and to one slice of it; its bits are all in that slice, so that a check
// touches one key per generation. Every choice comes from hashes keyed by the fleet's secret, so
// nobody outside can aim IVs at the same bits or the same node.
class SharedBloom {
public:
  // Bits for capacity IVs per generation at the local filter's false-positive rate.
  SharedBloom(std::string_view secret, std::size_t capacity);

  struct Probe {
    std::size_t node = 0;  // index into the node names given
    std::size_t slice = 0; // which string of the generation
    std::vector<std::uint64_t> bits;
  };
  // Where iv belongs among nodes (their names as the fleet configures them: the choice depends
  // on the names, not on their order) and its bits there.
  Probe Locate(ConstBytes iv, std::span<const std::string> nodes) const;

  // The generation that the unix time now falls into.
  std::uint64_t Generation(std::uint64_t unixSeconds, std::uint64_t window) const {
    return unixSeconds / window;
  }
  // The Redis key of one slice of one generation. It names the filter's shape and the secret's
  // fingerprint, so that servers that disagree on either never share bits.
  std::string Key(std::uint64_t generation, std::size_t slice) const;

  std::size_t slices() const { return slices_; }
  std::size_t sliceBytes() const { return sliceBytes_; }
  int hashCount() const { return hashCount_; }

  // The script that tests and sets an IV's bits, and its SHA-1 in hex, by which EVALSHA calls
  // it. It answers 1 when every bit was set already in the current generation or in the
  // previous one, else 0, and leaves them set in the current one.
  static const std::string &Script();
  static const std::string &ScriptSHA1();
  // The EVALSHA of one check, formatted for the wire (RedisCommand): the slices of the current
  // and the previous generation, and the subcommands of the BITFIELD that sets the bits and of
  // the BITFIELD_RO that reads them, made here so that the script has only to pass them on.
  std::string Check(const Probe &probe, std::uint64_t generation, std::uint64_t window) const;

private:
  std::array<std::uint8_t, 32> positionKey_;
  std::array<std::uint8_t, 16> nodeKey_;
  std::string keyPrefix_;
  std::size_t slices_;
  std::size_t sliceBytes_;
  int hashCount_;
};

} // namespace velkaro::server

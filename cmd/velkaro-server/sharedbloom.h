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

  // The commands of one check, pipelined in one round trip: setBits sets the IV's bits in the
  // slice of the current generation, atomically, and answers the value of the slice's last bit
  // and then the bits' old values; expire has the slice go two windows after its generation
  // began; readPrevious answers the bits in the previous generation. The IV was seen when every
  // old bit was set, or every bit of the previous generation.
  struct CheckCommands {
    std::vector<std::string> setBits, expire, readPrevious;
  };
  CheckCommands Commands(const Probe &probe, std::uint64_t generation, std::uint64_t window) const;

private:
  std::array<std::uint8_t, 32> positionKey_;
  std::array<std::uint8_t, 16> nodeKey_;
  std::string keyPrefix_;
  std::size_t slices_;
  std::size_t sliceBytes_;
  int hashCount_;
};

} // namespace velkaro::server

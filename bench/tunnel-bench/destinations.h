#pragma once

#include <cstdint>

#include <netinet/in.h>

namespace velkaro::bench {

// Every destination acknowledges what `sink` has received and verified, this often, with the
// running count as 8 bytes, most significant first: the upload rate is measured end to end.
inline constexpr std::uint64_t sinkAckEvery = 128 * 1024;

struct DestinationOptions {
  sockaddr_in bind{};
  int threads = 4;
};

// Runs the three destination servers until the process is stopped, after printing their ports
// as one JSON line: `sink` counts, verifies and acknowledges what it receives, `source` streams
// the pattern from the first byte on, `echo` sends back everything it receives.
int RunDestinations(const DestinationOptions &options);

} // namespace velkaro::bench

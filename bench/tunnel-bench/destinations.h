#pragma once

#include <cstdint>

#include <netinet/in.h>

namespace velkaro::bench {

struct DestinationOptions {
  sockaddr_in bind{};
  int threads = 4;
};

// Runs the destination servers until the process is stopped, after printing their ports as one
// JSON line: `sink` verifies and counts what it receives and resets a stream that differs from
// the pattern, `source` streams the pattern from the first byte on, `echo` sends back everything
// it receives, and `stats` answers every connection with the count of bytes all sinks have
// verified (8 bytes, most significant first), so that the upload rate is what arrived.
int RunDestinations(const DestinationOptions &options);

} // namespace velkaro::bench

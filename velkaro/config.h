#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkaro/addressrules.h"
#include "velkaro/error.h"

namespace velkaro {

// The library-wide read time-out; zero arms no read deadline. Written by the main task while
// every connection reads it, so it is one atomic value.
inline std::atomic<std::chrono::nanoseconds> readTimeout{std::chrono::nanoseconds::zero()};

// Sets readTimeout to the given number of seconds; a count too large for the duration saturates
// instead of wrapping round to a short or negative time-out.
void storeReadTimeout(std::int64_t seconds);

// The largest "replay_capacity": some 390 MB of filter bits per generation, whose bit positions
// still fit the 32-bit halves of the filter's hash.
inline constexpr std::int64_t maxReplayCapacity = 100'000'000;

// The configuration record. Server and the last field are settings of a client of the tunnel,
// carried so that one file serves both sides.
struct Config {
  nlohmann::json Server; // null when absent, otherwise any JSON value as read
  std::int64_t ServerPort = 0;
  std::int64_t LocalPort = 0;
  std::string Password;
  std::string Method;
  std::map<std::string, std::string> PortPassword; // port text to password; empty when absent
  std::int64_t Timeout = 0;                        // seconds; 0 means no read time-out
  std::vector<std::vector<std::string>> ServerPassword;
  // Protections of a server exposed to the open internet; keys of the file only.
  bool ReplayFilterEnabled = true;         // "replay_filter"
  std::int64_t ReplayCapacity = 1'000'000; // "replay_capacity": IVs per filter generation
  std::string ReplayFile;                  // "replay_file": none when empty
  bool ProbeResistance = false;            // "probe_resistance"
  AddressRules ForbiddenDestinations;      // "forbidden_destinations"

  // The server addresses: none, the one text, or the texts of a list of texts.
  Result<std::vector<std::string>> GetServerArray() const;
};

// Reads the JSON file at path into a fresh record and sets readTimeout from it. A missing file
// fails with the code std::errc::no_such_file_or_directory, so callers can tell it apart from a
// file that exists but cannot be read or decoded.
Result<Config> ParseConfig(const std::string &path);

// Lets the set values of newConfig (the command line's) win over old (the file's), empties a
// "table" method and always takes newConfig's Timeout; then sets readTimeout.
void UpdateConfig(Config &old, const Config &newConfig);

} // namespace velkaro

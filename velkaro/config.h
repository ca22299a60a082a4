#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkaro/error.h"

namespace velkaro {

// The library-wide read time-out; zero arms no read deadline. Written by the main task while
// every connection reads it, so it is one atomic value.
inline std::atomic<std::chrono::nanoseconds> readTimeout{std::chrono::nanoseconds::zero()};

// Sets readTimeout to the given number of seconds; a count too large for the duration saturates
// instead of wrapping round to a short or negative time-out.
void storeReadTimeout(std::int64_t seconds);

// The configuration record. Server, LocalPort, ServerPassword and LocalAddress are settings of a
// client of the tunnel, carried so that one file serves both sides.
struct Config {
  nlohmann::json Server; // null when absent, otherwise any JSON value as read
  std::int64_t ServerPort = 0;
  std::int64_t LocalPort = 0;
  std::string Password;
  std::string Method;
  std::map<std::string, std::string> PortPassword; // port text to password; empty when absent
  std::int64_t Timeout = 0;                        // seconds; 0 means no read time-out
  std::vector<std::vector<std::string>> ServerPassword;
  std::string LocalAddress; // where a client listens; empty when not given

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

// What a command starts with: the file at path with cmdConfig merged over it by UpdateConfig, or,
// when no file of that name exists, cmdConfig alone with readTimeout set from it. Any other
// failure to read or decode the file is the error; the options are no fallback then.
Result<Config> LoadConfig(const std::string &path, const Config &cmdConfig);

} // namespace velkaro

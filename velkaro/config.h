#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkaro/error.h"

namespace velkaro {

// The library-wide read time-out; zero arms no read deadline. Written by the main task while
// every connection reads it, so it is one atomic value.
inline std::atomic<std::chrono::nanoseconds> readTimeout{std::chrono::nanoseconds::zero()};

// The time a client has to deliver its IV and whole request header; zero arms no deadline.
// Atomic for the same reason as readTimeout.
inline std::atomic<std::chrono::nanoseconds> requestTimeout{std::chrono::nanoseconds::zero()};

// A time-out of that many seconds; a count too large to represent saturates to zero, which
// means none, rather than wrapping round to a short or negative one. Negative counts are
// refused before they get here and also give none.
std::chrono::nanoseconds timeoutOf(std::int64_t seconds);

// "invalid timeout N: must not be negative": a negative time-out would fail every read at once.
Error negativeTimeout(std::int64_t seconds);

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
  std::optional<std::int64_t> RequestTimeout; // seconds for the IV and header; absent: Timeout
  std::string LocalAddress;                   // where a client listens; empty when not given

  // The server addresses: none, the one text, or the texts of a list of texts.
  Result<std::vector<std::string>> GetServerArray() const;
};

// Sets readTimeout from config's Timeout, and requestTimeout from its RequestTimeout or, when
// the file gives none, from Timeout.
void storeTimeouts(const Config &config);

// The largest configuration file read; a file with ten thousand ports is well under 1 MiB.
inline constexpr std::size_t maxConfigSize = 16 << 20;

// Reads the JSON file at path into a fresh record and sets the time-outs from it. A missing file
// fails with the code std::errc::no_such_file_or_directory, so callers can tell it apart from a
// file that exists but cannot be read or decoded. Only a regular file of at most maxConfigSize
// bytes is read, and opening it never blocks. Decoder errors never repeat the file's bytes, as a
// password may be among them.
Result<Config> ParseConfig(const std::string &path);

// Lets the set values of newConfig (the command line's) win over old (the file's), empties a
// "table" method and always takes newConfig's Timeout; then sets the time-outs.
void UpdateConfig(Config &old, const Config &newConfig);

// What a command starts with: the file at path with cmdConfig merged over it by UpdateConfig, or,
// when no file of that name exists, cmdConfig alone with the time-outs set from it. Any other
// failure to read or decode the file is the error; the options are no fallback then.
Result<Config> LoadConfig(const std::string &path, const Config &cmdConfig);

} // namespace velkaro

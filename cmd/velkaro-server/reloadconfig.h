#pragma once

#include <string>
#include <variant>

#include "velkaro/config.h"

namespace velkaro::server {

// Why a reload would change nothing.
struct ReloadRefusal {
  // The reason in a few words, for the service manager's status line.
  std::string reason;
  // The line a reload logs; empty for a file without any port, which unifyPortPassword has
  // already told on standard error.
  std::string logLine;
};

// What a reload takes from the file at path: the record as written, an empty method made
// "aes-256-cfb", the method known to the cipher table, every port a port number and the port map
// built, or why it would refuse the file. velkaro-check judges a file by this alone, so that
// what it accepts is what a reload accepts.
std::variant<Config, ReloadRefusal> readReloadConfig(const std::string &path);

} // namespace velkaro::server

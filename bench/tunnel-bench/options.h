#pragma once

#include <optional>
#include <string>
#include <variant>

#include "client.h"
#include "destinations.h"

namespace velkaro::bench {

struct CipherLimitOptions {
  std::string method = "aes-256-cfb";
  double seconds = 1;
};

using Command = std::variant<DestinationOptions, ClientOptions, CipherLimitOptions>;

// The command line: a sub-command and its options. On a mistake it writes the reason and the
// usage to standard error and returns nullopt.
std::optional<Command> ParseCommandLine(int argc, char **argv);

} // namespace velkaro::bench

#pragma once

#include <optional>
#include <variant>

#include "client.h"
#include "destinations.h"

namespace velkaro::bench {

using Command = std::variant<DestinationOptions, ClientOptions>;

// The command line: a sub-command and its options. On a mistake it writes the reason and the
// usage to standard error and returns nullopt.
std::optional<Command> ParseCommandLine(int argc, char **argv);

} // namespace velkaro::bench

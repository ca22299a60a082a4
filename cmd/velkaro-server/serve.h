#pragma once

#include <cstdint>

namespace velkaro::server {

// Serves the configured ports until SIGINT or SIGTERM, then ends the process with its exit
// status. Start-up calls it with SIGHUP blocked, so a hang-up during start-up stays pending
// instead of killing the process; RunServer unblocks it once its own handling of SIGHUP is
// installed. At most `core` threads run the server's tasks when core > 0, one otherwise.
int RunServer(std::int64_t core);

} // namespace velkaro::server

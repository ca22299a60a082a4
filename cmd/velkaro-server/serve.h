#pragma once

#include <cstdint>

namespace velkaro::server {

class Server;

// Serves the ports of server's configuration until SIGINT or SIGTERM, then ends the process with
// its exit status; a port that cannot be listened on ends it with status 1. Start-up calls it
// with SIGHUP blocked, so a hang-up during start-up stays pending instead of killing the process;
// RunServer unblocks it once its own handling of SIGHUP is installed. At most `core` threads run
// the server's tasks when core > 0, one otherwise.
[[noreturn]] void RunServer(Server &server, std::int64_t core);

// Ends the process at once with status, without the destructors that the I/O threads, still
// running, would race.
[[noreturn]] void endProcess(int status);

} // namespace velkaro::server

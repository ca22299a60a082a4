#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "velkaro-server/metrics.h"
#include "velkaro/conn.h"

namespace velkaro::server {

class Server;

// Carries one client connection through its life: request header, connect, relay both ways; it
// is counted in server meanwhile. The task ends once the relays run; they end the connection's
// life on their own. The connection is closed exactly once, and nothing is written to the client
// before the relay. What happens to it is counted in the port's stats, in the counters of the
// thread it runs on; its accept was counted there already.
asio::awaitable<void> handleConnection(Server &server, std::shared_ptr<Connection> conn,
                                       std::shared_ptr<PortStats> stats);

} // namespace velkaro::server

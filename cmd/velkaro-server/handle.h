#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "velkaro/conn.h"

namespace velkaro::server {

class Server;

// Carries one client connection through its life: request header, connect, relay both ways; it
// is counted in server meanwhile. The task ends once the relays run; they end the connection's
// life on their own. The connection is closed exactly once, and nothing is written to the client
// before the relay.
asio::awaitable<void> handleConnection(Server &server, std::shared_ptr<Connection> conn);

} // namespace velkaro::server

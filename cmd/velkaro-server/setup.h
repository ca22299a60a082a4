#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "velkaro-server/conncount.h"
#include "velkaro-server/handover.h"
#include "velkaro/conn.h"

namespace velkaro::server {

// Carries one client connection through its life: request header, connect, relay both ways; it
// is counted in the handover's connections meanwhile. The task ends once the relays run; they
// end the connection's life on their own. The connection is closed exactly once, and nothing is
// written to the client before the relay. What happens to it is counted in tally's counters, of
// the port and the thread it runs on; its accept was counted already.
asio::awaitable<void> handleConnection(const Handover &handover, std::shared_ptr<Connection> conn,
                                       ConnectionTally tally);

} // namespace velkaro::server

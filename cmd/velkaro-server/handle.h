#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "velkaro-server/metrics.h"
#include "velkaro/conn.h"

namespace velkaro::server {

// Connections whose handler has started and not yet finished.
extern std::atomic<std::int64_t> connCnt;

// Counts one more connection; returns the threshold that the count has just reached, to be
// logged, or 0. Each threshold is returned once, 100 higher than the one before.
std::int64_t countConnection();

// Carries one client connection through its life: request header, connect, relay both ways.
// The task ends once the relays run; they end the connection's life on their own. The connection
// is closed exactly once, and nothing is written to the client before the relay. What happens
// to it is counted in the port's stats, in the counters of the thread it runs on; its accept
// was counted there already.
asio::awaitable<void> handleConnection(std::shared_ptr<Connection> conn,
                                       std::shared_ptr<PortStats> stats);

} // namespace velkaro::server

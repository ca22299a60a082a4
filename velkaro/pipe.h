#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "velkaro/conn.h"

namespace velkaro {

// Arms c's read deadline at now plus readTimeout; with readTimeout 0 it leaves c untouched.
void SetReadTimeout(Connection &c);

// Relays src to dst until a read fails or ends, or a write fails, then closes dst; src stays
// open. When readTimeout is not 0 it also bounds each write, so a peer that stopped reading
// cannot hold the relay. The caller keeps src and dst alive until it returns.
asio::awaitable<void> PipeThenClose(Connection &src, Connection &dst);

// The same, keeping both connections alive for as long as the relay runs: for a relay started
// in a task of its own.
asio::awaitable<void> PipeThenClose(std::shared_ptr<Connection> src,
                                    std::shared_ptr<Connection> dst);

} // namespace velkaro

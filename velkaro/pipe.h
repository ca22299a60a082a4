#pragma once

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velkaro/conn.h"
#include "velkaro/counter.h"

namespace velkaro {

// A source that always has data and a destination that always has room would let a relay run
// on without ever waiting, starving every other connection of its thread; after this many
// pieces it lets them have their turn.
inline constexpr int piecesPerTurn = 32;

// Arms c's read deadline at now plus readTimeout; with readTimeout 0 it leaves c untouched.
void SetReadTimeout(Connection &c);

// Relays src to dst until a read fails or ends, or a write fails, then closes dst and calls
// then; src stays open. Every byte dst takes is added to relayed, when given, which the relay
// keeps alive until it ended; no other thread may write it. When readTimeout is not 0 it also
// bounds each write, so a peer that stopped reading cannot hold the relay. Returns at once: the
// relay runs as completion handlers on executor, which must be the connections' own, and keeps both
// connections alive until it ended.
void PipeThenClose(const asio::any_io_executor &executor, std::shared_ptr<Connection> src,
                   std::shared_ptr<Connection> dst, std::function<void()> then = {},
                   std::shared_ptr<Counter> relayed = nullptr);

// The same relay, for a task that waits for its end; the caller keeps src and dst alive.
asio::awaitable<void> PipeThenClose(Connection &src, Connection &dst);

} // namespace velkaro

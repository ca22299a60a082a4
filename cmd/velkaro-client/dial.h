#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/error.h"

namespace velkaro::client {

struct Dialled {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
};

// Connects to host (an address or a name, resolved on the resolver's own thread) and port on the
// calling task's executor. A server that does not answer would hold a connect for minutes of
// SYN retries, so it gives up with "i/o timeout" after bound.
asio::awaitable<Result<Dialled>> dial(const std::string &host, std::uint16_t port,
                                      std::chrono::steady_clock::duration bound);

} // namespace velkaro::client

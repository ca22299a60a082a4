#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/error.h"

namespace velkaro {

// The connection that won a race, and where it leads.
struct Connected {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint peer;
};

// RFC 8305's wait before the next attempt while the one before is still under way.
inline constexpr std::chrono::milliseconds attemptDelay{250};

// The order in which a name's addresses are tried: the resolver's order with the two families
// taking turns, starting with the family of its first; with ipv4First, every IPv4 address before
// the IPv6 ones.
std::vector<asio::ip::tcp::endpoint> RaceOrder(const std::vector<asio::ip::address> &addresses,
                                               std::uint16_t port, bool ipv4First);

// Connects to one of candidates, tried in turn as RFC 8305 races them: the next attempt starts
// attemptDelay after the one before or as soon as an attempt fails, the first to connect wins
// and every other is closed at once. Each attempt comes from outbound's address of its family.
// With a timeout other than zero, the race fails with the time-out error once it has passed;
// else with the last attempt's error.
asio::awaitable<Result<Connected>> RaceConnect(std::vector<asio::ip::tcp::endpoint> candidates,
                                               const std::vector<asio::ip::address> &outbound,
                                               std::chrono::nanoseconds timeout);

} // namespace velkaro

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "velkaro/error.h"

namespace velkaro {

// Four decimal numbers without leading zeros, separated by ".".
std::string IPv4Text(std::span<const std::uint8_t, 4> ip);

// Eight lower-case hex groups with the first longest run of two or more zero groups written "::";
// an IPv4-mapped address is written as its dotted IPv4 form.
std::string IPv6Text(std::span<const std::uint8_t, 16> ip);

// host ":" port, with the host in square brackets when it holds a ":" or a "%".
std::string JoinHostPort(std::string_view host, std::string_view port);

// A listening address written host:port: a name or IPv4 address, or an IPv6 address in square
// brackets, and a port from 1 to 65535.
struct HostPort {
  std::string host; // without the brackets
  std::uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view text);

// host:port of an endpoint; an IPv4 peer seen through a dual-stack socket prints as plain IPv4.
std::string AddrText(const asio::ip::tcp::endpoint &endpoint);
std::string AddrText(const asio::ip::udp::endpoint &endpoint);

} // namespace velkaro

template <> struct fmt::formatter<asio::ip::tcp::endpoint> : fmt::formatter<std::string_view> {
  auto format(const asio::ip::tcp::endpoint &endpoint, format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(velkaro::AddrText(endpoint), ctx);
  }
};

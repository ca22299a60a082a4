#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "velkaro/encrypt.h"

namespace velkaro::server {

// The longest version 1 header, its CRLF included.
inline constexpr std::size_t proxyV1MaxLength = 107;
// A version 2 header is this long before its addresses.
inline constexpr std::size_t proxyV2FixedLength = 16;

// What the start of a connection from a load balancer says, as far as it has arrived.
struct ProxyParse {
  enum Status { Complete, Incomplete, Invalid } status = Incomplete;
  // Complete: the header's length. Incomplete: how many bytes to have before trying again,
  // always more than were given.
  std::size_t length = 0;
  // Complete: the client the balancer passed on; none when the header names none that a TCP
  // server can use (a health check of the balancer's own, UNKNOWN, UNIX or UDP), so that the
  // connection's own peer stands.
  std::optional<asio::ip::tcp::endpoint> source;
  std::string reason; // Invalid: why
};

// Reads a PROXY protocol header, version 1 (text) or 2 (binary), at the start of data, which
// may hold bytes beyond it. Never reads past data.
ProxyParse ParseProxyHeader(ConstBytes data);

} // namespace velkaro::server

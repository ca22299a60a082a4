#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "velkaro/conn.h"
#include "velkaro/error.h"

namespace velkaro::server {

inline constexpr std::uint8_t addrTypeIPv4 = 1;
inline constexpr std::uint8_t addrTypeDomain = 3;
inline constexpr std::uint8_t addrTypeIPv6 = 4;

// One more than the longest header, a 255-byte domain name.
inline constexpr std::size_t requestBufSize = 260;

// The destination a client asked for, and the payload that came with its header. An address
// stays as the client sent it, binary, up to the connect; its text is made only for a log line.
struct Request {
  std::optional<asio::ip::address> address; // an IPv4-mapped IPv6 address as its IPv4 address
  std::string hostName;                     // a name exactly as sent, when no address was
  std::uint16_t port = 0;
  std::vector<std::uint8_t> buf; // holds the header and, behind it, extra
  std::size_t reqLen = 0;        // header length
  std::size_t n = 0;             // bytes read into buf

  ConstBytes extra() const { return ConstBytes(buf).subspan(reqLen, n - reqLen); }
  // host:port, as the log lines show the destination.
  std::string host() const;
};

// Reads exactly the request header from a fresh client connection within limit (0: none); bytes
// that came behind it in the same read stay in buf as extra, and nothing further is read.
asio::awaitable<Result<Request>> getRequest(Connection &conn, std::chrono::nanoseconds limit);

} // namespace velkaro::server
